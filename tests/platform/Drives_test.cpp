/*
 * Tests the platform drive layer against fixed mount-table text, a scratch folder tree and the
 * real machine. The areas covered are mapping filesystem types to drive types, parsing mount info
 * into sorted, unescaped and deduplicated roots, listing folders and looking up single entries,
 * and the folder walk. Listings are gathered into maps keyed by name so each entry's attributes,
 * device id and local write time can be checked. WalkAll drives a FolderWalk depth first through
 * List, Find, Enter and Leave, and WalkTree seeds it with the root's device id. Many tests skip or
 * change their expectations on Windows, where roots are drive letters and entries carry no device
 * ids.
 */
#include "platform/Drives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using plat::DriveType;

namespace {

// One row of the type table: the filesystem name and removability flag given to DriveTypeOfMount,
// and the drive type it must return.
struct TypeCase {
  const char* FsType;
  bool Removable;
  DriveType Expected;
};

// One name can map two ways by removability: ext4 is Removable with the flag and Fixed without it.
// udf stays CdRom although flagged removable, and an unlisted fuse type falls back to Fixed.
const TypeCase kTypes[] = {
    {"tmpfs", false, DriveType::RamDisk},        {"ramfs", false, DriveType::RamDisk},
    {"nfs", false, DriveType::Remote},           {"nfs4", false, DriveType::Remote},
    {"cifs", false, DriveType::Remote},          {"smb3", false, DriveType::Remote},
    {"fuse.sshfs", false, DriveType::Remote},    {"9p", false, DriveType::Remote},
    {"iso9660", false, DriveType::CdRom},        {"udf", true, DriveType::CdRom},
    {"ext4", true, DriveType::Removable},        {"vfat", true, DriveType::Removable},
    {"proc", false, DriveType::NoRootDir},       {"sysfs", false, DriveType::NoRootDir},
    {"cgroup2", false, DriveType::NoRootDir},    {"devpts", false, DriveType::NoRootDir},
    {"devtmpfs", false, DriveType::NoRootDir},   {"autofs", false, DriveType::NoRootDir},
    {"ext4", false, DriveType::Fixed},           {"xfs", false, DriveType::Fixed},
    {"btrfs", false, DriveType::Fixed},          {"overlay", false, DriveType::Fixed},
    {"fuse.unknownfs", false, DriveType::Fixed},
};

TEST(MountTypes, MapToWindowsDriveTypes) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows has no mount table: its roots are drive letters";
  for (const auto& c : kTypes) {
    // Each row is checked on its own, so a failure names its filesystem type and flag.
    EXPECT_EQ(plat::DriveTypeOfMount(c.FsType, c.Removable), c.Expected)
        << c.FsType << " removable " << c.Removable;
  }
}

std::map<std::string, plat::DriveRoot> ByPath(const std::vector<plat::DriveRoot>& Roots) {
  std::map<std::string, plat::DriveRoot> out;
  // A later root with the same path overwrites an earlier one, so tests that must prove uniqueness
  // or order use Paths instead.
  for (const auto& r : Roots) out[plat::ToUtf8(r.Path)] = r;
  return out;
}

std::vector<std::string> Paths(const std::vector<plat::DriveRoot>& Roots) {
  std::vector<std::string> out;
  // Keeps the order the parser returned, which the order assertions compare against.
  for (const auto& r : Roots) out.push_back(plat::ToUtf8(r.Path));
  return out;
}

// Devices 8:16 (disk) and 8:17 (its partition) are removable.
plat::MountProbe FakeProbe() {
  plat::MountProbe p;
  // Only removability is faked, keyed on the major:minor pair from the third field of a mount
  // line.
  p.IsRemovable = [](uint32_t Major, uint32_t Minor) {
    return Major == 8 && (Minor == 16 || Minor == 17);
  };
  return p;
}

TEST(MountInfo, RootsAreTypedUnescapedAndInPathOrder) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows has no mount table: its roots are drive letters";
  // The mount point is the fifth field and uses octal escapes, which the expected paths show
  // decoded as a space, a tab and a backslash; the filesystem type follows the lone "-" field.
  const std::string text =
      "36 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 36 0:5 / /proc rw,nosuid - proc proc rw\n"
      "41 36 0:40 / /run rw,nosuid shared:5 master:2 - tmpfs tmpfs rw,size=10%\n"
      "45 36 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
      "46 36 11:0 / /media/cd rw - iso9660 /dev/sr0 ro\n"
      "47 36 0:50 / /net/share rw - nfs4 server:/export rw\n"
      "48 36 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "49 36 0:51 / /mnt/tab\\011and\\134back rw - xfs /dev/x rw\n";
  const auto roots = plat::DriveRootsFromMountInfo(text, FakeProbe());
  // Expected order is byte order of the unescaped paths, e.g. "/media/cd" before "/media/usb
  // stick" and "/net/share" before "/proc", not the order of the lines.
  EXPECT_EQ(Paths(roots),
            (std::vector<std::string>{"/", "/home", "/media/cd", "/media/usb stick",
                                      "/mnt/tab\tand\\back", "/net/share", "/proc", "/run"}));
  auto m = ByPath(roots);
  EXPECT_EQ(m["/"].Type, DriveType::Fixed);
  EXPECT_EQ(m["/home"].Type, DriveType::Fixed);
  EXPECT_EQ(m["/media/cd"].Type, DriveType::CdRom);
  // The vfat line is device 8:17, which FakeProbe calls removable, so it is Removable rather than
  // Fixed.
  EXPECT_EQ(m["/media/usb stick"].Type, DriveType::Removable);
  EXPECT_EQ(m["/net/share"].Type, DriveType::Remote);
  EXPECT_EQ(m["/proc"].Type, DriveType::NoRootDir);
  EXPECT_EQ(m["/run"].Type, DriveType::RamDisk);
  // The probe has no StatMountPoint here, yet 8:1 and 8:2 still get distinct nonzero ids, so the
  // id is taken from the mount line.
  EXPECT_NE(m["/"].DeviceId, 0u);
  EXPECT_NE(m["/"].DeviceId, m["/home"].DeviceId);
}

TEST(MountInfo, EachMountIsWalkedOnce) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows has no mount table: its roots are drive letters";
  const std::string text =
      // sda1 at / and again, whole, at /mnt/again: / stays (first in order).
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:1 / /mnt/again rw - ext4 /dev/sda1 rw\n"
      // A folder of sda1 bound elsewhere is already walked below /.
      "3 1 8:1 /srv/data /data rw - ext4 /dev/sda1 rw\n"
      // Two disjoint folders of one device, neither mounted whole: both stay.
      "4 1 8:2 /a /x rw - ext4 /dev/sda2 rw\n"
      "5 1 8:2 /b /y rw - ext4 /dev/sda2 rw\n"
      // /a/deeper of sda2 lies inside /x's folder.
      "6 1 8:2 /a/deeper /z rw - ext4 /dev/sda2 rw\n"
      // "/ab" is not inside "/a".
      "7 1 8:2 /ab /w rw - ext4 /dev/sda2 rw\n"
      // A second mount on /tmp hides the first.
      "8 1 0:30 / /tmp rw - ext4 /dev/old rw\n"
      "9 8 0:31 / /tmp rw - tmpfs tmpfs rw\n";
  const auto roots = plat::DriveRootsFromMountInfo(text, {});
  EXPECT_EQ(Paths(roots), (std::vector<std::string>{"/", "/tmp", "/w", "/x", "/y"}));
  // The surviving /tmp is the tmpfs one, so its type is RamDisk rather than the Fixed of the
  // hidden ext4 mount.
  EXPECT_EQ(ByPath(roots)["/tmp"].Type, DriveType::RamDisk);
}

TEST(MountInfo, ProbeGivesDeviceAndRejectsNonFolderMountPoints) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows has no mount table: its roots are drive letters";
  // /etc/hostname is a bind of a file from sda1 and sits inside /'s folder, so it is dropped
  // unstat'ed; /etc/hosts comes from sda3, which has no whole mount, so it is kept and stat'ed.
  const std::string text =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:1 /etc/hostname /etc/hostname rw - ext4 /dev/sda1 rw\n"
      "3 1 0:5 / /proc rw - proc proc rw\n"
      "4 1 8:3 /hosts /etc/hosts rw - ext4 /dev/sda3 rw\n";
  std::vector<std::string> asked;
  plat::MountProbe probe;
  // Ids are numbered by call order, so DeviceId 1001 proves / was stat'ed first and that the stat
  // result replaces the device from the mount line.
  probe.StatMountPoint = [&](const std::string& Path, uint64_t& Dev, bool& IsDir) {
    asked.push_back(Path);
    Dev = 1000 + asked.size();
    // Reporting /etc/hosts as not a folder is what turns that root into NoRootDir.
    IsDir = Path != "/etc/hosts";
    return true;
  };
  const auto roots = plat::DriveRootsFromMountInfo(text, probe);
  auto m = ByPath(roots);
  EXPECT_EQ(m["/"].Type, DriveType::Fixed);
  EXPECT_EQ(m["/"].DeviceId, 1001u);
  EXPECT_EQ(m["/etc/hosts"].Type, DriveType::NoRootDir);
  EXPECT_EQ(m.count("/etc/hostname"), 0u);  // inside /'s device folder
  // Skipped kinds are never stat'ed (a dead network mount would hang there).
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/etc/hosts"}));
}

TEST(MountInfo, MalformedLinesAreSkipped) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows has no mount table: its roots are drive letters";
  // Dropped lines: the empty one, one with too few fields, a non-numeric minor, no "-" separator,
  // a relative mount point, no type after "-", and a major too large for the device number.
  const std::string text =
      "\n"
      "garbage\n"
      "1 0 8:1 / /ok rw - ext4 /dev/sda1 rw\n"
      "2 0 8:x / /badmajor rw - ext4 /dev/sda1 rw\n"
      "3 0 8:2 / /nodash rw ext4 /dev/sda2 rw\n"
      "4 0 8:3 / relative rw - ext4 /dev/sda3 rw\n"
      "5 0 8:4 / /notype rw -\n"
      "6 0 99999999999:1 / /huge rw - ext4 x rw\n"
      "7 0 8:5 / /trailing\\04 rw - ext4 /dev/sda5";  // no final newline, cut escape
  const auto roots = plat::DriveRootsFromMountInfo(text, {});
  // The last line lacks its trailing fields and newline yet is kept, and its cut escape stays as
  // literal text.
  EXPECT_EQ(Paths(roots), (std::vector<std::string>{"/ok", "/trailing\\04"}));
}

TEST(MountInfo, ThisMachinesRootsAreSortedAndUnique) {
  // Reads the real machine, so only properties that hold everywhere are checked.
  const auto roots = plat::CreateOsDriveSystem()->Roots();
  ASSERT_FALSE(roots.empty());
  const auto paths = Paths(roots);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // A set the same size as the list proves no path repeats.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  // Windows: the letters C: to Z:.
  EXPECT_EQ(paths.front(), plat::RunsOnWindows() ? "C:" : "/");
  if (plat::RunsOnWindows()) {
    // C: to Z: is 26 letters less A and B, hence 24.
    EXPECT_EQ(paths.size(), 24u);
  }
}

// ---- listings ---------------------------------------------------------------

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds two folders, one dot-named, and four files including a non-ASCII name and one with
    // every write bit removed.
    fs::create_directory(Dir.Path() / "sub");
    fs::create_directory(Dir.Path() / ".hiddendir");
    tdbtest::WriteFileBytes(Dir.File("file.txt"), "x");
    tdbtest::WriteFileBytes(Dir.File(".hidden"), "x");
    tdbtest::WriteFileBytes(Dir.File("Grüße.dat"), "x");
    tdbtest::WriteFileBytes(Dir.File("readonly"), "x");
    fs::permissions(Dir.File("readonly"), fs::perms::owner_read | fs::perms::group_read);
    // Link creation can fail on some systems, so HasLink records it and each test adjusts its
    // expectations.
    HasLink = tdbtest::MakeSymlink(Dir.File("sub"), Dir.File("linktosub"), true);
    Folder = plat::FromUtf8(Dir.Str());
  }

  std::map<std::u16string, plat::DirEntry> ListAll(bool ForWalk) {
    std::map<std::u16string, plat::DirEntry> out;
    auto visit = [&](const plat::DirEntry& e) {
      // A false from emplace means a name was listed twice; returning true lets the listing
      // continue.
      EXPECT_TRUE(out.emplace(e.Name, e).second) << plat::ToUtf8(e.Name);
      return true;
    };
    EXPECT_TRUE(ForWalk ? Drives->ListForWalk(Folder, visit) : Drives->List(Folder, visit));
    return out;
  }

  tdbtest::TempDir Dir;
  bool HasLink = false;
  // The scratch folder's path as UTF-16, the form every DriveSystem call takes.
  std::u16string Folder;
  std::unique_ptr<plat::DriveSystem> Drives = plat::CreateOsDriveSystem();
};

TEST_F(Listing, ReportsEntriesAsLstatSeesThem) {
  auto m = ListAll(false);
  ASSERT_EQ(m.size(), HasLink ? 9u : 8u);  // 7 entries, "." and ".."
  struct Expect {
    const char16_t* Name;
    uint32_t Attributes;
  };
  // Attribute words are compared whole, so any extra bit in an entry fails the test.
  const Expect kExpected[] = {
      {u".", 0x10},         {u"..", 0x10},      {u"sub", 0x10},       {u".hiddendir", 0x12},
      {u"file.txt", 0x20},  {u".hidden", 0x22}, {u"Grüße.dat", 0x20}, {u"readonly", 0x21},
      {u"linktosub", 0x00},  // a link is never a directory
  };
  // Windows: a leading dot does not hide, and a link is a reparse point.
  const Expect kWindows[] = {
      {u".", 0x10},          {u"..", 0x10},       {u"sub", 0x10},
      {u".hiddendir", 0x10}, {u"file.txt", 0x20}, {u".hidden", 0x20},
      {u"Grüße.dat", 0x20},  {u"readonly", 0x21}, {u"linktosub", 0x400},
  };
  for (const auto& e : plat::RunsOnWindows() ? kWindows : kExpected) {
    if (!HasLink && std::u16string(e.Name) == u"linktosub") continue;
    ASSERT_EQ(m.count(e.Name), 1u) << plat::ToUtf8(e.Name);
    EXPECT_EQ(m[e.Name].Attributes, e.Attributes) << plat::ToUtf8(e.Name);
  }
  if (!plat::RunsOnWindows()) {  // Windows has no device ids: a walk stays on its drive
    EXPECT_NE(m[u"sub"].DeviceId, 0u);
    // sub and file.txt share the scratch folder's device, so their ids must match.
    EXPECT_EQ(m[u"sub"].DeviceId, m[u"file.txt"].DeviceId);
  }
  // Skipping only after all checks reports the missing link without hiding the other results.
  if (!HasLink) GTEST_SKIP() << tdbtest::kNoSymlinks << "; all else was checked";
}

TEST_F(Listing, WalkListingAgreesOnNamesFoldersAndDevices) {
  auto full = ListAll(false);
  auto walk = ListAll(true);
  // The walk listing leaves out "." and "..", so they are removed before the sizes are compared.
  full.erase(u".");
  full.erase(u"..");
  ASSERT_EQ(walk.size(), full.size());
  for (const auto& [name, e] : full) {
    ASSERT_EQ(walk.count(name), 1u) << plat::ToUtf8(name);
    // A link to a folder is a folder for the walk, on the device it leads to.
    const bool link = name == u"linktosub";
    const bool dir = (e.Attributes & plat::kAttrDirectory) != 0 || link;
    EXPECT_EQ((walk[name].Attributes & plat::kAttrDirectory) != 0, dir) << plat::ToUtf8(name);
    EXPECT_EQ((walk[name].Attributes & plat::kAttrReparsePoint) != 0, link) << plat::ToUtf8(name);
    if (dir) {
      // For the link, the walk must report the device of sub, its target, not that of the link.
      EXPECT_EQ(walk[name].DeviceId, (link ? full[u"sub"] : e).DeviceId) << plat::ToUtf8(name);
    }
  }
}

TEST_F(Listing, VisitCanStopEarly) {
  for (bool forWalk : {false, true}) {
    int seen = 0;
    // Returns true on the first call (1 < 2) and false on the second, so each listing must stop
    // after exactly two entries.
    auto visit = [&](const plat::DirEntry&) { return ++seen < 2; };
    // Stopping early through the visitor is still a successful listing.
    EXPECT_TRUE(forWalk ? Drives->ListForWalk(Folder, visit) : Drives->List(Folder, visit));
    EXPECT_EQ(seen, 2);
  }
}

TEST_F(Listing, MissingOrUnreadableFolderCannotBeListed) {
  auto none = [](const plat::DirEntry&) { return true; };
  plat::DirEntry e;
  EXPECT_FALSE(Drives->List(Folder + u"/missing", none));
  EXPECT_FALSE(Drives->ListForWalk(Folder + u"/missing", none));
  // A file given as a folder cannot be listed.
  EXPECT_FALSE(Drives->List(Folder + u"/file.txt", none));
  EXPECT_FALSE(Drives->FindEntry(Folder, u"missing", e));

  fs::permissions(Dir.Path() / "sub", fs::perms::none);
  std::error_code ec;
  // Whether removing the bits really blocks reading is tested directly; root or Windows can still
  // open the folder, and then the test skips.
  fs::directory_iterator probe(Dir.Path() / "sub", ec);
  if (!ec)
    GTEST_SKIP() << (plat::RunsOnWindows() ? "Windows has no permission bits to take away"
                                           : "permission bits don't stop this user (root?)");
  EXPECT_FALSE(Drives->List(Folder + u"/sub", none));
  EXPECT_FALSE(Drives->ListForWalk(Folder + u"/sub", none));
}

TEST_F(Listing, FindEntryGivesLocalLastWriteTimeByThatDatesRules) {
  // Central European time: +1 h in winter, +2 h in summer.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  // The POSIX rule gives UTC+1, with UTC+2 from the last Sunday of March until the last Sunday of
  // October at 03:00 local time.
  if (!plat::SetProcessTimeZone("CET-1CEST,M3.5.0,M10.5.0/3")) {
    // The system's zone then: the Windows test run sets Central European time.
    time_t winter = 1610705045, summer = 1625133845;
    const int winterHour = std::localtime(&winter)->tm_hour;
    // Both instants are 10:04:05 UTC, so the wanted zone shows hour 11 in winter and 12 in summer.
    if (winterHour != 11 || std::localtime(&summer)->tm_hour != 12)
      GTEST_SKIP() << "the time zone is the system's here, and it is not Central European time";
  }

  struct TimeCase {
    time_t Utc;
    plat::LocalDateTime Local;
  };
  // The last two cases are one second apart in UTC, yet local time jumps from 01:59:59 to 03:00:00
  // because that hour does not exist locally.
  const TimeCase kTimes[] = {
      {1610705045, {2021, 1, 15, 11, 4, 5}},   // 2021-01-15 10:04:05 UTC
      {1625133845, {2021, 7, 1, 12, 4, 5}},    // 2021-07-01 10:04:05 UTC
      {1616893199, {2021, 3, 28, 1, 59, 59}},  // last second before the change
      {1616893200, {2021, 3, 28, 3, 0, 0}},    // first second after it
  };
  for (const auto& c : kTimes) {
    // last_write_time takes the filesystem clock, so the UTC instant is converted from the system
    // clock first.
    fs::last_write_time(Dir.File("file.txt"), std::chrono::file_clock::from_sys(
                                                  std::chrono::system_clock::from_time_t(c.Utc)));
    plat::DirEntry e;
    ASSERT_TRUE(Drives->FindEntry(Folder, u"file.txt", e));
    EXPECT_EQ(e.Name, u"file.txt");
    EXPECT_EQ(e.Attributes, 0x20u);
    const auto& t = e.LastWrite;
    EXPECT_EQ((std::vector<int>{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second}),
              (std::vector<int>{c.Local.Year, c.Local.Month, c.Local.Day, c.Local.Hour,
                                c.Local.Minute, c.Local.Second}))
        << c.Utc;
  }
  // A trailing separator on the folder (the root "/") joins with one.
  plat::DirEntry e;
  // Folder + "/" must join with "sub" without a doubled separator, as the root "/" does.
  EXPECT_TRUE(Drives->FindEntry(Folder + u"/", u"sub", e));
  EXPECT_EQ(e.Attributes & plat::kAttrDirectory, plat::kAttrDirectory);
  if (HasLink) {
    EXPECT_TRUE(Drives->FindEntry(Folder, u"linktosub", e));
    // Like the listing, FindEntry reports the link itself, so no directory bit appears.
    EXPECT_EQ(e.Attributes & plat::kAttrDirectory, 0u);
  }

  // Puts back the saved zone so later tests see the original one.
  plat::SetProcessTimeZone(savedTz);
}

// The walk's view of a tree: every folder it reaches (as text) and whether the
// marker was looked up there with success, depth first.
struct Walked {
  // Every folder path reached; WalkTree sorts it, so visiting order does not matter.
  std::vector<std::u16string> Folders;
  // Folders where the marker lookup succeeded.
  std::vector<std::u16string> Markers;
  // Greatest depth reached, with the root at 0.
  size_t Deepest = 0;
};

void WalkAll(plat::FolderWalk& Walk, std::u16string& Path, Walked& Out, size_t Depth = 0) {
  // Path is extended in place for each child and cut back to length after it returns, so one
  // buffer serves the whole recursion.
  Out.Folders.push_back(Path);
  Out.Deepest = std::max(Out.Deepest, Depth);
  std::vector<std::u16string> children;
  bool markerSeen = false;
  // Fills children with the names of the subfolders to enter by index and sets markerSeen if the
  // marker name came up; the callback given always returns true.
  const bool listed = Walk.List(
      u"personen.dat", [] { return true; }, children, markerSeen);
  plat::DirEntry e;
  // Find runs only if the listing saw the marker or failed, and it decides on case, so a name seen
  // in another case may still be rejected.
  if ((markerSeen || !listed) && Walk.Find(u"personen.dat", e)) Out.Markers.push_back(Path);
  const size_t length = Path.size();
  for (size_t i = 0; i < children.size(); ++i) {
    // Enter may refuse a child; those are skipped, and Leave runs only after an Enter that
    // succeeded, keeping the two paired.
    if (!Walk.Enter(i)) continue;
    Path += u'/' + children[i];
    WalkAll(Walk, Path, Out, Depth + 1);
    Path.resize(length);
    Walk.Leave();
  }
}

Walked WalkTree(const fs::path& Root, plat::DriveSystem* Drives = nullptr) {
  std::unique_ptr<plat::DriveSystem> os;
  // Without a given drive system, one for the OS is made and kept alive in os for this call.
  if (!Drives) Drives = (os = plat::CreateOsDriveSystem()).get();
  plat::DirEntry rootEntry;
  // The root's device id is taken from its entry in the parent folder and passed to Walk as the
  // starting device.
  Drives->FindEntry(Root.parent_path().u16string(), Root.filename().u16string(), rootEntry);
  auto walk = Drives->Walk({Root.u16string(), DriveType::Fixed, rootEntry.DeviceId});
  Walked out;
  std::u16string path = Root.u16string();
  WalkAll(*walk, path, out);
  std::sort(out.Folders.begin(), out.Folders.end());
  std::sort(out.Markers.begin(), out.Markers.end());
  return out;
}

// The system's listings under the walk by paths, which drive systems without
// a walk of their own get (Windows).
class ByPaths : public plat::DriveSystem {
 public:
  // Forwards every call to the OS drive system but leaves Walk as the base class gives it, so the
  // walk by paths is exercised.
  std::vector<plat::DriveRoot> Roots() override { return {}; }
  bool FindEntry(const std::u16string& Folder, const std::u16string& Name,
                 plat::DirEntry& Out) override {
    return FOs->FindEntry(Folder, Name, Out);
  }
  bool List(const std::u16string& Folder,
            const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FOs->List(Folder, Visit);
  }
  bool ListForWalk(const std::u16string& Folder,
                   const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FOs->ListForWalk(Folder, Visit);
  }
  bool FolderId(const std::u16string& Path, plat::FolderIdentity& Out) override {
    return FOs->FolderId(Path, Out);
  }
  char16_t Separator() const override { return FOs->Separator(); }

 private:
  std::unique_ptr<plat::DriveSystem> FOs = plat::CreateOsDriveSystem();
};

TEST(Walk, OpensFoldersByTheirOwnBytesAndFollowsLinks) {
  tdbtest::TempDir dir;
  // Windows names are UTF-16 text, so none lacks one there; a name outside
  // ASCII must still arrive whole.
  const bool windows = plat::RunsOnWindows();
  // Outside Windows the folder name holds a byte used as it stands; the walk must open it by those
  // bytes and show it as UTF-16 text.
  const std::string latin1 = dir.Str() + (windows ? "/Latin1_\xc3\xa4" : "/Latin1_\xe4");
  fs::create_directories(tdbtest::PathOf(latin1 + "/unter"));
  // Listed in capitals, it only counts as a marker where file names ignore case.
  tdbtest::WriteFileBytes(latin1 + "/PERSONEN.DAT", "x");  // seen; the lookup decides on case
  tdbtest::WriteFileBytes(latin1 + "/unter/personen.dat", "x");
  if (windows)
    tdbtest::MakeSymlink(latin1, dir.File("link"), true);  // Wine makes none
  else
    fs::create_directory_symlink(latin1, dir.Path() / "link");
  tdbtest::WriteFileBytes(dir.File("file"), "x");
  const Walked w = WalkTree(dir.Path());
  const std::u16string root = dir.Path().u16string();
  const std::u16string latin1Text = root + (windows ? u"/Latin1_\u00e4" : u"/Latin1_\xDCE4");
  const std::u16string link = root + u"/link";
  // Checked on disk, since the Windows link helper may make nothing.
  const bool hasLink = fs::is_symlink(dir.Path() / "link");
  std::vector<std::u16string> folders{root, latin1Text, latin1Text + u"/unter"};
  // The link leads to a folder not on the walked path, so it is walked as a second copy.
  if (hasLink) folders.insert(folders.end(), {link, link + u"/unter"});
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(w.Folders, folders);
  std::vector<std::u16string> markers{latin1Text + u"/unter"};
  if (plat::FileNamesIgnoreCase()) markers.push_back(latin1Text);
  if (hasLink) markers.push_back(link + u"/unter");
  if (hasLink && plat::FileNamesIgnoreCase()) markers.push_back(link);
  std::vector<std::u16string> seen = w.Markers;
  std::sort(markers.begin(), markers.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, markers);
  if (!windows) {
    // Turning the walk's text back into native form must give the original bytes.
    EXPECT_EQ(plat::NameToNative(latin1Text), latin1);
  }
}

TEST(Walk, FollowsLinksToFoldersButNeverBackUpItsPath) {
  tdbtest::TempDir dir, outside;
  const fs::path root = dir.Path();
  for (const char* data : {"a", "c"}) {
    fs::create_directories(root / data);
    tdbtest::WriteFileBytes(tdbtest::Utf8(root / data / "personen.dat"), "x");
  }
  fs::create_directories(root / "a/b");
  fs::create_directories(outside.Path() / "versteckt");
  tdbtest::WriteFileBytes(outside.File("versteckt/personen.dat"), "x");
  struct Link {
    const char* Name;
    fs::path Target;
  };
  // Expected: oben, selbst and a/b/a lead to folders on the current path and are not entered;
  // seite leads aside to c and is walked; zurueck in c and in seite leads back to the root and is
  // refused.
  const Link links[] = {
      {"a/b/oben", root},                        // the root: a loop
      {"a/b/selbst", root / "a/b"},              // itself
      {"a/b/a", root / "a"},                     // a folder on the path
      {"a/b/seite", root / "c"},                 // aside: walked there as well
      {"c/zurueck", root},                       // from c, and from a/b/seite, back to the root
      {"aussen", outside.Path() / "versteckt"},  // a data folder found only through the link
  };
  // A missing link would change the expected tree, so any failed link skips the test.
  for (const Link& l : links)
    if (!tdbtest::MakeSymlink(tdbtest::Utf8(l.Target), tdbtest::Utf8(root / l.Name), true))
      GTEST_SKIP() << tdbtest::kNoSymlinks;
  const std::u16string r = root.u16string();
  const auto sorted = [](std::vector<std::u16string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto folders =
      sorted({r, r + u"/a", r + u"/a/b", r + u"/a/b/seite", r + u"/aussen", r + u"/c"});
  const auto markers = sorted({r + u"/a", r + u"/a/b/seite", r + u"/aussen", r + u"/c"});
  ByPaths byPaths;
  for (plat::DriveSystem* drives :
       {static_cast<plat::DriveSystem*>(nullptr), static_cast<plat::DriveSystem*>(&byPaths)}) {
    const char* which = drives ? "walk by paths" : "the system's walk";
    const Walked w = WalkTree(root, drives);
    EXPECT_EQ(w.Folders, folders) << which;
    EXPECT_EQ(w.Markers, markers) << which;
  }
}

TEST(Walk, ALinkLeadsToAnotherDeviceOnlyWhereTheSearchGoes) {
  if (plat::RunsOnWindows()) GTEST_SKIP() << "Windows has no devices to tell apart";
  tdbtest::TempDir dir;
  const fs::path root = dir.Path();
  fs::create_directories(root / "hier");
  std::error_code ec;
  // /proc is never searched: a link into it is not followed (it holds links
  // to every folder of the machine).
  fs::create_directory_symlink("/proc/self", root / "prozess", ec);
  ASSERT_FALSE(ec);
  // /dev/shm is a RAM disk, which is searched: a link there is followed.
  auto os = plat::CreateOsDriveSystem();
  plat::DirEntry shmEntry, rootEntry;
  const fs::path inShm =
      fs::path("/dev/shm") / ("suche-" + std::to_string(plat::CurrentProcessId()));
  const bool ramDisk =
      os->FindEntry(u"/dev", u"shm", shmEntry) &&
      os->FindEntry(root.parent_path().u16string(), root.filename().u16string(), rootEntry) &&
      shmEntry.DeviceId != rootEntry.DeviceId && fs::create_directories(inShm / "unten", ec);
  if (ramDisk) {
    tdbtest::WriteFileBytes(tdbtest::Utf8(inShm / "personen.dat"), "x");
    fs::create_directory_symlink(inShm, root / "ram");
  }
  const Walked w = WalkTree(root);
  // Removed before the checks, so failing expectations leave nothing behind.
  fs::remove_all(inShm, ec);
  const std::u16string r = root.u16string();
  std::vector<std::u16string> folders{r, r + u"/hier"};
  if (ramDisk) folders.insert(folders.end(), {r + u"/ram", r + u"/ram/unten"});
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(w.Folders, folders);
  if (!ramDisk) GTEST_SKIP() << "no RAM disk at /dev/shm to link to; the rest was checked";
  // The marker is found only through the RAM disk link; /proc is never entered.
  EXPECT_EQ(w.Markers, std::vector<std::u16string>{r + u"/ram"});
}

// The form of Path in which Windows takes it beyond MAX_PATH; Path elsewhere.
fs::path Extended(const fs::path& Path) {
  if (!plat::RunsOnWindows()) return Path;
  // The "\\?\" prefix needs an absolute path with backslashes.
  return fs::path(u"\\\\?\\") += fs::absolute(Path).make_preferred();
}

// A chain of Depth folders "ordner" below Root, made and removed level by
// level, as its paths are far longer than a path may be.
class Chain {
 public:
  // Outside Windows each level is made from inside its parent by changing the working folder, so
  // every call uses a short relative name; FCwd restores the start folder.
  Chain(const fs::path& Root, size_t Depth) : FRoot(Root), FDepth(Depth), FCwd(fs::current_path()) {
    if (plat::RunsOnWindows()) {
      // No working folder there may be longer than MAX_PATH: whole extended paths.
      fs::path p = Extended(Root);
      for (size_t i = 0; i < Depth; ++i) {
        fs::create_directory(p /= "ordner");
        // At i == 10, p already ends in 11 "ordner" levels, matching the sibling path the deep
        // test expects.
        if (i == 10) fs::create_directory(p / "seite");
        if (i == 10) std::ofstream(p / "seite" / "personen.dat") << "x";
      }
      std::ofstream(p / "personen.dat") << "x";
      return;
    }
    fs::current_path(Root);
    for (size_t i = 0; i < Depth; ++i) {
      fs::create_directory("ordner");
      fs::current_path("ordner");
      // Created after moving into level 11, the same place the Windows branch uses.
      if (i == 10) fs::create_directory("seite");  // a sibling due after the deep part
      if (i == 10) tdbtest::WriteFileBytes("seite/personen.dat", "x");
    }
    tdbtest::WriteFileBytes("personen.dat", "x");
    fs::current_path(FCwd);
  }
  ~Chain() {
    if (plat::RunsOnWindows()) {
      // Bottom up, one entry at a time: the C++ library's remove_all misses
      // extended paths there.
      std::vector<fs::path> levels{Extended(FRoot) / "ordner"};
      while (levels.size() < FDepth) levels.push_back(levels.back() / "ordner");
      std::error_code ec;
      // Deepest level first, since a folder can be removed only once it is empty; errors are kept
      // in ec and ignored.
      for (size_t i = levels.size(); i-- > 0;) {
        fs::remove(levels[i] / "personen.dat", ec);
        fs::remove(levels[i] / "seite" / "personen.dat", ec);
        fs::remove(levels[i] / "seite", ec);
        fs::remove(levels[i], ec);
      }
      return;
    }
    fs::current_path(FRoot);
    // Goes down to level FDepth - 1, so each remove_all below deletes only one level, and what
    // lies inside it, before climbing.
    for (size_t i = 0; i + 1 < FDepth; ++i) fs::current_path("ordner");
    for (size_t i = 0; i < FDepth; ++i) {
      fs::remove_all("ordner");
      fs::current_path("..");
    }
    fs::current_path(FCwd);
  }

 private:
  fs::path FRoot;
  size_t FDepth;
  fs::path FCwd;
};

TEST(Walk, ReachesTheBottomOfTreesDeeperThanAnyPathAndComesBack) {
  tdbtest::TempDir dir;
  // 4,200 bytes of path, more descriptors than the walk keeps. Windows: past
  // MAX_PATH (Wine maps every path to one of the host, and no host path may
  // be 4,200 bytes long).
  const size_t depth = plat::RunsOnWindows() ? 60 : 600;
  Chain chain(dir.Path(), depth);
  Walked w = WalkTree(dir.Path());
  // Sorted longest first, so the bottom marker comes before the side one.
  std::sort(w.Markers.begin(), w.Markers.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(w.Deepest, depth);
  // The chain's levels plus the root and "seite" make depth + 2.
  EXPECT_EQ(w.Folders.size(), depth + 2);
  ASSERT_EQ(w.Markers.size(), 2u);
  // The bottom marker's path is the root plus 7 characters per level.
  EXPECT_EQ(w.Markers[0].size(), dir.Path().u16string().size() + 7 * depth);
  std::u16string side = dir.Path().u16string();
  // Eleven "/ordner" steps, i from 0 to 10, reach the folder that holds "seite".
  for (int i = 0; i <= 10; ++i) side += u"/ordner";
  EXPECT_EQ(w.Markers[1], side + u"/seite");  // reached again after the deep part
}

}  // namespace
