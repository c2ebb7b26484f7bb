#include "platform/Drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "platform/Text.h"

namespace plat {

namespace {

bool InSet(const std::string& FsType, std::initializer_list<std::string_view> Set) {
  return std::find(Set.begin(), Set.end(), FsType) != Set.end();
}

// Undoes the octal escapes the kernel writes for space, tab, newline and '\'.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view Line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < Line.size() && Line[i] != ' ' && Line[i] != '\t') ++i;
    if (i > start) out.push_back(Line.substr(start, i - start));
  }
  return out;
}

bool ParseMajorMinor(std::string_view s, uint32_t& Major, uint32_t& Minor) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
  uint64_t v[2] = {0, 0};
  const std::string_view parts[2] = {s.substr(0, colon), s.substr(colon + 1)};
  for (int k = 0; k < 2; ++k) {
    for (char c : parts[k]) {
      if (c < '0' || c > '9') return false;
      v[k] = v[k] * 10 + static_cast<uint64_t>(c - '0');
      if (v[k] > 0xFFFFFFFFu) return false;
    }
  }
  Major = static_cast<uint32_t>(v[0]);
  Minor = static_cast<uint32_t>(v[1]);
  return true;
}

// Root lies at or below Outer (both file-system folders like "/a/b").
bool WithinFolder(const std::string& Root, const std::string& Outer) {
  if (Outer == "/" || Root == Outer) return true;
  return Root.size() > Outer.size() && Root.compare(0, Outer.size(), Outer) == 0 &&
         Root[Outer.size()] == '/';
}

LocalDateTime ToLocal(const timespec& T) {
  LocalDateTime out;
  tm parts{};
  const time_t secs = T.tv_sec;
  if (localtime_r(&secs, &parts) == nullptr) return out;
  out.Year = parts.tm_year + 1900;
  out.Month = parts.tm_mon + 1;
  out.Day = parts.tm_mday;
  out.Hour = parts.tm_hour;
  out.Minute = parts.tm_min;
  out.Second = parts.tm_sec > 59 ? 59 : parts.tm_sec;  // leap second
  return out;
}

uint32_t AttributesOf(const char* Name, const struct stat& St) {
  uint32_t a = 0;
  if (S_ISDIR(St.st_mode)) a |= kAttrDirectory;
  if (S_ISREG(St.st_mode)) a |= kAttrArchive;
  if ((St.st_mode & S_IWUSR) == 0) a |= kAttrReadOnly;
  if (Name[0] == '.' && std::strcmp(Name, ".") != 0 && std::strcmp(Name, "..") != 0) {
    a |= kAttrHidden;
  }
  return a;
}

void FillEntry(const char* Name, const struct stat& St, DirEntry& Out) {
  Out.Name = NameFromNative(Name);
  Out.Attributes = AttributesOf(Name, St);
  Out.LastWrite = ToLocal(St.st_mtim);
  Out.DeviceId = static_cast<uint64_t>(St.st_dev);
}

std::string JoinPath(const std::u16string& Folder, const std::u16string& Name) {
  std::string path = NameToNative(Folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += NameToNative(Name);
  return path;
}

std::string FolderPath(const std::u16string& Folder) {
  std::string path = NameToNative(Folder);
  return path.empty() ? std::string("/") : path;
}

bool ReadSmallFile(const std::string& Path, std::string& Out) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  Out = s.str();
  return true;
}

bool SysfsRemovable(uint32_t Major, uint32_t Minor) {
  if (Major == 0) return false;  // no block device behind it
  const std::string dev =
      "/sys/dev/block/" + std::to_string(Major) + ":" + std::to_string(Minor) + "/";
  std::string flag;
  // A partition has no flag of its own; its disk is the parent folder.
  if (!ReadSmallFile(dev + "removable", flag) && !ReadSmallFile(dev + "../removable", flag)) {
    return false;
  }
  return !flag.empty() && flag[0] == '1';
}

bool LstatMountPoint(const std::string& MountPoint, uint64_t& DeviceId, bool& IsDirectory) {
  struct stat st {};
  if (lstat(MountPoint.c_str(), &st) != 0) return false;
  DeviceId = static_cast<uint64_t>(st.st_dev);
  IsDirectory = S_ISDIR(st.st_mode);
  return true;
}

// The devices the search searches (fixed, remote and RAM disk mounts): where
// a link may lead to another device.
std::vector<uint64_t> SearchedDevices();

// The walk by descriptors: each folder is opened relative to its parent by its
// own name, so a path is never built or resolved again. A descriptor is kept
// per level of the walk, up to a budget; beyond it the shallowest levels give
// theirs back and get one again, step by step from the nearest level that
// kept its own, when their next child is due (deep trees only).
class DescriptorWalk final : public FolderWalk {
 public:
  explicit DescriptorWalk(const DriveRoot& Root) {
    rlimit lim{};
    size_t budget = 256;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      budget = std::min<size_t>(budget, lim.rlim_cur / 4);
    FBudget = std::max<size_t>(budget, 4);
    Level root;
    root.Name = NameToNative(Root.Path);
    if (root.Name.empty()) root.Name = "/";
    root.Fd = OpenFolder(AT_FDCWD, root.Name.c_str(), false, root.Listable);
    root.Device = Root.DeviceId;
    if (root.Fd >= 0) {
      ++FHeld;
      struct stat st {};
      if (fstat(root.Fd, &st) == 0) {
        root.Id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        // A root given as a link stays on the device it leads to.
        if (root.Device != 0) root.Device = static_cast<uint64_t>(st.st_dev);
      }
    }
    FLevels.push_back(std::move(root));
  }

  ~DescriptorWalk() override {
    for (Level& l : FLevels)
      if (l.Fd >= 0) close(l.Fd);
  }

  bool List(const std::u16string& Marker, const std::function<bool()>& Continue,
            std::vector<std::u16string>& Children, bool& MarkerSeen) override {
    Level& top = FLevels.back();
    top.Children.clear();
    top.Links.clear();
    Children.clear();
    MarkerSeen = false;
    const int fd = top.Fd;  // a level is listed right after it is entered
    if (fd < 0 || !top.Listable) return false;
    const std::string marker = NameToNative(Marker);
    if (FBuffer.empty()) FBuffer.resize(32768);
    for (;;) {
      const ssize_t n = getdents64(fd, FBuffer.data(), FBuffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(FBuffer.data() + pos);
        pos += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        MarkerSeen = MarkerSeen || SameAsciiNameIgnoringCase(name, marker);
        bool isDir = d->d_type == DT_DIR;
        bool isLink = d->d_type == DT_LNK;
        if (d->d_type == DT_UNKNOWN) {  // some file systems don't tell: ask
          struct stat st {};
          if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            isDir = S_ISDIR(st.st_mode);
            isLink = S_ISLNK(st.st_mode);
          }
        }
        if (isLink) {  // only a link to a folder is a way on
          struct stat st {};
          isDir = fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) {
          top.Children.emplace_back(name);
          top.Links.push_back(isLink);
          Children.push_back(NameFromNative(top.Children.back()));
        }
        if (!Continue()) return true;
      }
    }
  }

  bool Find(const std::u16string& Name, DirEntry& Out) override {
    const int fd = Reopen();
    if (fd < 0) return false;
    const std::string name = NameToNative(Name);
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    FillEntry(name.c_str(), st, Out);
    Out.Name = Name;
    return true;
  }

  bool Enter(size_t Index) override {
    if (Index >= FLevels.back().Children.size()) return false;
    const int parent = Reopen();
    if (parent < 0) return false;
    const Level& top = FLevels.back();
    Level child;
    child.Name = top.Children[Index];
    child.IsLink = top.Links[Index];
    child.Fd = OpenFolder(parent, child.Name.c_str(), !child.IsLink, child.Listable);
    if (child.Fd < 0) return false;
    struct stat st {};
    if (fstat(child.Fd, &st) != 0 || !MayEnter(st, child)) {
      close(child.Fd);
      return false;
    }
    child.Id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    ++FHeld;
    FLevels.push_back(std::move(child));
    GiveBackBeyondBudget();
    return true;
  }

  void Leave() override {
    if (FLevels.size() < 2) return;
    if (FLevels.back().Fd >= 0) {
      close(FLevels.back().Fd);
      --FHeld;
    }
    FLevels.pop_back();
    FDropFrom = std::min(FDropFrom, FLevels.size());
  }

 private:
  struct Level {
    int Fd = -1;            // -1: given back (or could not be opened)
    bool Listable = false;  // opened for reading, not only for looking into
    bool IsLink = false;    // reached through a link in its parent
    std::string Name;       // the name in its parent; the root's path
    FolderIdentity Id;      // device and inode of the folder
    uint64_t Device = 0;    // the device its subfolders must be on; 0: any
    std::vector<std::string> Children;
    std::vector<bool> Links;
  };

  // Decides on the folder St that Child (not yet on the path) opened, and
  // sets the device below it.
  bool MayEnter(const struct stat& St, Level& Child) {
    const FolderIdentity id{static_cast<uint64_t>(St.st_dev), static_cast<uint64_t>(St.st_ino)};
    // A folder already on the path: a link (or a bind mount) back up.
    for (const Level& l : FLevels)
      if (l.Id == id) return false;
    const uint64_t device = FLevels.back().Device;
    Child.Device = device;
    if (device == 0 || id.Volume == device) return true;
    // A folder on another device is another root, or not searched at all;
    // a link may lead there when the search searches that device.
    if (!Child.IsLink) return false;
    if (!FSearched) FSearched = SearchedDevices();
    if (std::find(FSearched->begin(), FSearched->end(), id.Volume) == FSearched->end())
      return false;
    Child.Device = id.Volume;
    return true;
  }

  static bool SameAsciiNameIgnoringCase(const char* Name, const std::string& Marker) {
    for (size_t i = 0; i < Marker.size(); ++i) {
      const char a = Name[i] >= 'A' && Name[i] <= 'Z' ? Name[i] + 32 : Name[i];
      const char b = Marker[i] >= 'A' && Marker[i] <= 'Z' ? Marker[i] + 32 : Marker[i];
      if (a != b || a == 0) return false;
    }
    return Name[Marker.size()] == 0;
  }

  // Opens a folder for reading or, where it may only be looked into, for that
  // (a lookup in it still works). NoFollow: a link is not taken for a folder.
  static int OpenFolder(int Parent, const char* Name, bool NoFollow, bool& Listable) {
    const int follow = NoFollow ? O_NOFOLLOW : 0;
    int fd;
    do {
      fd = openat(Parent, Name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | follow);
    } while (fd < 0 && errno == EINTR);
    Listable = fd >= 0;
    if (fd < 0 && errno == EACCES)
      fd = openat(Parent, Name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
    return fd;
  }

  // The current folder's descriptor, opened again when it was given back.
  int Reopen() {
    const size_t k = FLevels.size() - 1;
    if (FLevels[k].Fd >= 0) return FLevels[k].Fd;
    size_t from = k;
    while (from > 0 && FLevels[from].Fd < 0) --from;
    int fd = FLevels[from].Fd;
    if (fd < 0) return -1;
    for (size_t j = from + 1; j <= k; ++j) {
      // Only looked into from now on: its listing is done. It must still be
      // the folder entered then (a link may have been changed meanwhile).
      const int follow = FLevels[j].IsLink ? 0 : O_NOFOLLOW;
      int next = openat(fd, FLevels[j].Name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
      struct stat st {};
      if (next >= 0 && (fstat(next, &st) != 0 ||
                        !(FolderIdentity{static_cast<uint64_t>(st.st_dev),
                                         static_cast<uint64_t>(st.st_ino)} == FLevels[j].Id))) {
        close(next);
        next = -1;
      }
      if (j - 1 != from) close(fd);
      if (next < 0) return -1;
      fd = next;
    }
    FLevels[k].Fd = fd;
    FLevels[k].Listable = false;
    ++FHeld;
    FDropFrom = std::min(FDropFrom, k);
    GiveBackBeyondBudget();
    return fd;
  }

  // Gives back the descriptors of the shallowest levels (never the root's or
  // the current folder's) while more than the budget are open.
  void GiveBackBeyondBudget() {
    FDropFrom = std::max<size_t>(FDropFrom, 1);
    while (FHeld > FBudget && FDropFrom + 1 < FLevels.size()) {
      Level& l = FLevels[FDropFrom];
      if (l.Fd >= 0) {
        close(l.Fd);
        l.Fd = -1;
        --FHeld;
      }
      ++FDropFrom;
    }
  }

  size_t FBudget = 256;
  size_t FHeld = 0;
  size_t FDropFrom = 1;  // levels below it hold no descriptor (but the root's)
  std::vector<Level> FLevels;
  std::vector<char> FBuffer;
  std::optional<std::vector<uint64_t>> FSearched;  // asked when a link first leaves the device
};

class OsDriveSystem final : public DriveSystem {
 public:
  std::vector<DriveRoot> Roots() override {
    std::string text;
    if (!ReadSmallFile("/proc/self/mountinfo", text)) return {};
    MountProbe probe;
    probe.IsRemovable = SysfsRemovable;
    probe.StatMountPoint = LstatMountPoint;
    return DriveRootsFromMountInfo(text, probe);
  }

  bool FindEntry(const std::u16string& Folder, const std::u16string& Name, DirEntry& Out) override {
    const std::string path = JoinPath(Folder, Name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    const std::string name = NameToNative(Name);
    FillEntry(name.c_str(), st, Out);
    Out.Name = Name;
    return true;
  }

  bool List(const std::u16string& Folder,
            const std::function<bool(const DirEntry&)>& Visit) override {
    return ListImpl(Folder, Visit, false);
  }

  bool ListForWalk(const std::u16string& Folder,
                   const std::function<bool(const DirEntry&)>& Visit) override {
    return ListImpl(Folder, Visit, true);
  }

  char16_t Separator() const override { return u'/'; }

  bool FolderId(const std::u16string& Path, FolderIdentity& Out) override {
    struct stat st {};
    if (stat(FolderPath(Path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    Out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
  }

  std::unique_ptr<FolderWalk> Walk(const DriveRoot& Root) override {
    return std::make_unique<DescriptorWalk>(Root);
  }

 private:
  static bool ListImpl(const std::u16string& Folder,
                       const std::function<bool(const DirEntry&)>& Visit, bool ForWalk) {
    const std::string path = FolderPath(Folder);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return false;
    }
    bool ok = true;
    DirEntry entry;
    for (;;) {
      errno = 0;
      const dirent* d = readdir(dir);
      if (d == nullptr) {
        ok = errno == 0;
        break;
      }
      const char* name = d->d_name;
      if (ForWalk) {
        const bool dotOrDotDot =
            name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
        if (dotOrDotDot) continue;
        entry = DirEntry();
        // d_type spares the stat of every file; a directory still needs its
        // device so the walk can stay on its mount, and a link what it leads to.
        if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN && d->d_type != DT_LNK) {
          entry.Name = NameFromNative(name);
          if (!Visit(entry)) break;
          continue;
        }
      }
      struct stat st {};
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished since readdir
        // Still report the name; without a stat it can't be a directory.
        entry = DirEntry();
        entry.Name = NameFromNative(name);
        if (!Visit(entry)) break;
        continue;
      }
      if (ForWalk) {
        entry.Name = NameFromNative(name);
        struct stat target {};
        if (S_ISDIR(st.st_mode)) {
          entry.Attributes = kAttrDirectory;
          entry.DeviceId = static_cast<uint64_t>(st.st_dev);
        } else if (S_ISLNK(st.st_mode) && fstatat(fd, name, &target, 0) == 0 &&
                   S_ISDIR(target.st_mode)) {
          entry.Attributes = kAttrDirectory | kAttrReparsePoint;
          entry.DeviceId = static_cast<uint64_t>(target.st_dev);
        }
      } else {
        FillEntry(name, st, entry);
      }
      if (!Visit(entry)) break;
    }
    closedir(dir);
    return ok;
  }
};

}  // namespace

DriveType DriveTypeOfMount(const std::string& FsType, bool Removable) {
  if (InSet(FsType, {"tmpfs", "ramfs"})) return DriveType::RamDisk;
  if (InSet(FsType, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "ceph",
                     "fuse.ceph", "glusterfs", "fuse.glusterfs", "davfs", "fuse.davfs", "afs",
                     "ncpfs", "lustre"})) {
    return DriveType::Remote;
  }
  if (InSet(FsType, {"iso9660", "udf"})) return DriveType::CdRom;
  if (Removable) return DriveType::Removable;
  if (InSet(FsType, {"proc",        "sysfs",        "cgroup",     "cgroup2", "devpts",
                     "devtmpfs",    "securityfs",   "debugfs",    "tracefs", "bpf",
                     "mqueue",      "hugetlbfs",    "configfs",   "fusectl", "binfmt_misc",
                     "autofs",      "pstore",       "efivarfs",   "nsfs",    "rpc_pipefs",
                     "selinuxfs",   "smackfs",      "apparmorfs", "nfsd",    "fuse.gvfsd-fuse",
                     "fuse.portal", "fuse.lxcfs",   "rootfs",     "usbfs",   "sockfs",
                     "pipefs",      "anon_inodefs", "devfs",      "xenfs",   "overlayfs_meta"})) {
    return DriveType::NoRootDir;
  }
  return DriveType::Fixed;
}

std::vector<MountInfoEntry> ParseMountInfo(std::string_view Text) {
  std::vector<MountInfoEntry> out;
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find('\n', pos);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view line = Text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto f = SplitFields(line);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 1 >= f.size()) continue;
    MountInfoEntry e;
    if (!ParseMajorMinor(f[2], e.Major, e.Minor)) continue;
    e.Root = Unescape(f[3]);
    e.MountPoint = Unescape(f[4]);
    e.FsType = Unescape(f[dash + 1]);
    if (dash + 2 < f.size()) e.Source = Unescape(f[dash + 2]);
    if (e.MountPoint.empty() || e.MountPoint[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<DriveRoot> DriveRootsFromMountInfo(std::string_view Text, const MountProbe& Probe) {
  // A later mount on the same path hides the earlier ones.
  std::map<std::string, MountInfoEntry> byPath;  // ascending path order
  for (auto& e : ParseMountInfo(Text)) byPath[e.MountPoint] = std::move(e);

  std::vector<const MountInfoEntry*> kept;
  for (const auto& [path, e] : byPath) {
    // The same device showing the same or an enclosing folder elsewhere means
    // this mount's content is already walked there (bind mount).
    bool shown = false;
    for (const auto& [otherPath, o] : byPath) {
      if (&o == &e || o.Major != e.Major || o.Minor != e.Minor) continue;
      if (!WithinFolder(e.Root, o.Root)) continue;
      // On equal folders the first path in order stays.
      if (o.Root != e.Root || otherPath < path) {
        shown = true;
        break;
      }
    }
    if (!shown) kept.push_back(&e);
  }

  std::vector<DriveRoot> roots;
  roots.reserve(kept.size());
  for (const MountInfoEntry* e : kept) {
    DriveRoot r;
    r.Path = NameFromNative(e->MountPoint);
    const bool removable = Probe.IsRemovable && Probe.IsRemovable(e->Major, e->Minor);
    r.Type = DriveTypeOfMount(e->FsType, removable);
    r.DeviceId = static_cast<uint64_t>(makedev(e->Major, e->Minor));
    // Only roots that may be searched are asked: a stat can hang on a dead
    // network mount, and the skipped kinds never need it.
    if (Probe.StatMountPoint && (r.Type == DriveType::Fixed || r.Type == DriveType::Remote ||
                                 r.Type == DriveType::RamDisk)) {
      uint64_t dev = 0;
      bool isDir = true;
      if (Probe.StatMountPoint(e->MountPoint, dev, isDir)) {
        r.DeviceId = dev;
        if (!isDir) r.Type = DriveType::NoRootDir;
      }
    }
    roots.push_back(std::move(r));
  }
  return roots;
}

namespace {

std::vector<uint64_t> SearchedDevices() {
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", text)) return {};
  MountProbe probe;
  probe.IsRemovable = SysfsRemovable;
  probe.StatMountPoint = LstatMountPoint;
  std::vector<uint64_t> out;
  for (const DriveRoot& r : DriveRootsFromMountInfo(text, probe))
    if (r.Type == DriveType::Fixed || r.Type == DriveType::Remote || r.Type == DriveType::RamDisk)
      out.push_back(r.DeviceId);
  return out;
}

}  // namespace

std::unique_ptr<DriveSystem> CreateOsDriveSystem() { return std::make_unique<OsDriveSystem>(); }

}  // namespace plat
