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
  std::u16string Path;  // "C:" on Windows (no separator); the mount point on POSIX ("/" for the root)
  DriveType Type = DriveType::Unknown;
  uint64_t DeviceId = 0;  // POSIX: st_dev of the mount point; a walk never leaves it. 0: unknown
};

// Local date and time (the listing converts UTC to local time with the time-zone rules of that date).
struct LocalDateTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0;
};

struct DirEntry {
  std::u16string Name;
  uint32_t Attributes = 0;  // Windows attribute bits; 0x10 = directory
  LocalDateTime LastWrite;  // 30.12.1899 00:00:00 when the conversion failed
  uint64_t DeviceId = 0;    // POSIX: st_dev as lstat sees it (0 on Windows)
};

constexpr uint32_t kAttrDirectory = 0x10;

// Source of roots and listings. The real one talks to the operating system;
// tests construct their own.
class DriveSystem {
 public:
  virtual ~DriveSystem() = default;
  // All roots in search order, each with its type.
  virtual std::vector<DriveRoot> Roots() = 0;
  // Looks up one entry: Folder + separator + Name (no wildcards). False when
  // it does not exist or can't be read.
  virtual bool FindEntry(const std::u16string& Folder, const std::u16string& Name, DirEntry& Out) = 0;
  // Lists a folder entry by entry (including "." and ".." where the system
  // has them); Visit returns false to stop early. False when the folder can't
  // be listed. Entries are reported as lstat sees them: a link is never a
  // directory.
  virtual bool List(const std::u16string& Folder, const std::function<bool(const DirEntry&)>& Visit) = 0;
  // The path separator: u'\\' on Windows, u'/' on POSIX.
  virtual char16_t Separator() const = 0;
};

// The operating system's drives and listings.
std::unique_ptr<DriveSystem> CreateOsDriveSystem();

// POSIX only, exposed for tests: the drive type of one mountinfo line's file
// system type, source and sysfs removable flag (ignored elsewhere).
DriveType DriveTypeOfMount(const std::string& FsType, bool Removable);

}  // namespace plat
