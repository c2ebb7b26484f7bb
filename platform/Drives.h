#pragma once
// Search roots and directory listings for the finder's walk.
//
// Windows: the drive letters C..Z with the type of their root. POSIX: the mount
// points of /proc/self/mountinfo in ascending path order, each given the
// Windows drive type that matches it; the same mount (bind mounts) appears
// once. Tests replace both the drive table and the listing with fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Windows drive types (GetDriveTypeW).
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

struct DriveRoot {
  // "C:" on Windows (no separator); the mount point on POSIX ("/" for the root).
  std::u16string Path;
  DriveType Type = DriveType::Unknown;
  uint64_t DeviceId = 0;  // POSIX: st_dev of the mount point; a walk never leaves it. 0: unknown
};

// Local date and time (the listing converts UTC to local time with the
// time-zone rules of that date).
struct LocalDateTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0;
};

struct DirEntry {
  std::u16string Name;
  uint32_t Attributes = 0;  // Windows attribute bits; 0x10 = directory
  LocalDateTime LastWrite;  // 30.12.1899 00:00:00 when the conversion failed
  uint64_t DeviceId = 0;    // POSIX: st_dev as lstat sees it (0 on Windows)
};

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
// A symbolic link or junction (on Windows: a name-surrogate reparse point).
constexpr uint32_t kAttrReparsePoint = 0x400;

// Which folder a path leads to, links followed: POSIX st_dev and st_ino,
// Windows the volume serial number and the file index.
struct FolderIdentity {
  uint64_t Volume = 0;
  uint64_t File = 0;
  bool operator==(const FolderIdentity& O) const { return Volume == O.Volume && File == O.File; }
};

// One depth-first walk through the folders of one root, a folder at a time:
// the current folder is listed, looked into and left for its subfolders.
// Names are those of the system (on POSIX any bytes; see NameFromNative for
// their text), and a subfolder is opened by its own name relative to its
// folder, so neither names that are no UTF-8 nor a depth beyond the longest
// path the system takes stop the walk. Not thread-safe.
//
// Links to folders are followed as the user would follow them, but never
// into a folder already on the current path (compared by FolderIdentity),
// so that no link makes a loop. A subfolder on another device than its
// folder is not entered (another mount is a root of its own); a link may
// lead to another device when that device is one the search searches
// (fixed, remote or RAM disk), and below it the walk stays on that device.
class FolderWalk {
 public:
  virtual ~FolderWalk() = default;
  // Lists the current folder once: Children gets the names of the subfolders
  // and links to folders the walk may enter (never "." or "..", nor folders on
  // another device than the root's when it is known), in listing order; MarkerSeen tells
  // whether an entry is named Marker, ASCII letters in either case. Continue
  // is asked before each further entry; false ends the listing early. False
  // when the folder can't be listed (it may still be looked into).
  virtual bool List(const std::u16string& Marker, const std::function<bool()>& Continue,
                    std::vector<std::u16string>& Children, bool& MarkerSeen) = 0;
  // Looks up Name (no wildcards) in the current folder, as lstat sees it.
  virtual bool Find(const std::u16string& Name, DirEntry& Out) = 0;
  // Makes the Index-th child of the last List the current folder. False when
  // it can't be opened (vanished, no access, another device, a link back to
  // a folder on the current path): the current folder stays.
  virtual bool Enter(size_t Index) = 0;
  // Makes the folder that the last successful Enter left current again.
  virtual void Leave() = 0;
};

// Source of roots and listings. The real one talks to the operating system;
// tests construct their own.
class DriveSystem {
 public:
  virtual ~DriveSystem() = default;
  // All roots in search order, each with its type.
  virtual std::vector<DriveRoot> Roots() = 0;
  // Looks up one entry: Folder + separator + Name (no wildcards). False when
  // it does not exist or can't be read.
  virtual bool FindEntry(const std::u16string& Folder, const std::u16string& Name,
                         DirEntry& Out) = 0;
  // Lists a folder entry by entry (including "." and ".." where the system
  // has them); Visit returns false to stop early. False when the folder can't
  // be listed. Entries are reported as lstat sees them: a link is never a
  // directory.
  virtual bool List(const std::u16string& Folder,
                    const std::function<bool(const DirEntry&)>& Visit) = 0;
  // Like List, but reports only what a folder walk needs and may skip the
  // rest: Name, the directory bit of Attributes, and DeviceId of directories.
  // A link to a folder is reported as a directory with kAttrReparsePoint, and
  // the device of the folder it leads to. "." and ".." are left out; other
  // attribute bits and LastWrite may be missing. Faster on POSIX (no stat
  // call per file). The default runs List.
  virtual bool ListForWalk(const std::u16string& Folder,
                           const std::function<bool(const DirEntry&)>& Visit) {
    return List(Folder, Visit);
  }
  // The identity of the folder at Path, links followed. False when it can't
  // be told; the default never can (a walk then follows no link).
  virtual bool FolderId(const std::u16string& Path, FolderIdentity& Out);
  // The path separator: u'\\' on Windows, u'/' on POSIX.
  virtual char16_t Separator() const = 0;
  // A walk starting at Root.Path, which stays on Root.DeviceId (when not 0).
  // The default walks by paths through ListForWalk and FindEntry; the
  // operating system's walk opens each folder relative to its parent.
  virtual std::unique_ptr<FolderWalk> Walk(const DriveRoot& Root);
};

// The operating system's drives and listings.
std::unique_ptr<DriveSystem> CreateOsDriveSystem();

// POSIX only, exposed for tests: the drive type of a mount from its file
// system type and the sysfs removable flag of its block device.
DriveType DriveTypeOfMount(const std::string& FsType, bool Removable);

// One line of /proc/self/mountinfo, with the octal escapes (\040 ...) of the
// paths undone.
struct MountInfoEntry {
  std::string Root;        // the folder of the file system shown at MountPoint
  std::string MountPoint;  // UTF-8 path
  std::string FsType;      // "ext4", "fuse.sshfs", ...
  std::string Source;
  uint32_t Major = 0, Minor = 0;  // the device of the file system
};

// Parses mountinfo text; lines that don't have the mountinfo form are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view Text);

// What DriveRootsFromMountInfo asks the system; an empty function means "no".
struct MountProbe {
  // The sysfs removable flag of the block device or, for a partition, its disk.
  std::function<bool(uint32_t Major, uint32_t Minor)> IsRemovable;
  // lstat of a mount point: its st_dev and whether it is a directory. False
  // when it can't be asked (the mountinfo device and a directory are assumed).
  std::function<bool(const std::string& MountPoint, uint64_t& DeviceId, bool& IsDirectory)>
      StatMountPoint;
};

// The search roots of mountinfo text: one per visible mount (a later mount on
// the same path hides the earlier one), in ascending path order, typed by
// DriveTypeOfMount (a mount point that is not a directory has NoRootDir).
// A mount whose content another root already shows (same device, same or an
// enclosing folder of the file system: bind mounts) is left out. DeviceId is
// the lstat st_dev of the mount point when the probe answers, else the
// mountinfo device (encoded as st_dev).
std::vector<DriveRoot> DriveRootsFromMountInfo(std::string_view Text, const MountProbe& Probe);

}  // namespace plat
