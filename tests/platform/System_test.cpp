#include "platform/System.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/Clock.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* Name, const char* Value) : FName(Name) {
    if (const char* old = std::getenv(Name)) FOld = old;
    if (Value) {
      setenv(Name, Value, 1);
    } else {
      unsetenv(Name);
    }
  }
  ~ScopedEnv() {
    if (FOld) {
      setenv(FName, FOld->c_str(), 1);
    } else {
      unsetenv(FName);
    }
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

TEST(SpecialFolder, AppDataFollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* Xdg;
    const char* Home;
    const char16_t* Expected;
  };
  const Case kCases[] = {
      {"/cfg/here", "/home/u", u"/cfg/here/"},          {"/cfg/here/", "/home/u", u"/cfg/here/"},
      {nullptr, "/home/u", u"/home/u/.config/"},        {"", "/home/u/", u"/home/u/.config/"},
      {"relative/cfg", "/home/u", u"/home/u/.config/"},  // relative values don't count
  };
  for (const auto& c : kCases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.Xdg);
    ScopedEnv home("HOME", c.Home);
    EXPECT_EQ(plat::SpecialFolderPath(0x1A), c.Expected) << (c.Xdg ? c.Xdg : "(unset)");
  }
  EXPECT_EQ(plat::SpecialFolderPath(0x05), u"");
}

TEST(SpecialFolder, NoHomeFallsBackToPasswordDatabase) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const std::u16string p = plat::SpecialFolderPath(0x1A);
  if (p.empty()) GTEST_SKIP() << "this user has no password-database entry";
  EXPECT_EQ(p.substr(p.size() - 9), u"/.config/");
}

TEST(Identity, UserAndComputerNamesAreKnown) {
  EXPECT_FALSE(plat::CurrentUserName().empty());
  EXPECT_FALSE(plat::LocalComputerName().empty());
  EXPECT_EQ(plat::SetProcessErrorMode(1), 0);
}

// ---- running-product probe ----------------------------------------------------

// Holds the product's lock until killed; "ready" marks that it holds it.
TDB_CHILD(productrunning) {
  plat::ProductRunningMark mark;
  if (!mark.Held()) return 3;
  tdbtest::WriteFileBytes(args.at(0), "ready");
  for (;;) plat::SleepMs(1000);
}

TEST(ProductProbe, SeesAnotherProcessHoldingTheLockUntilItDies) {
  tdbtest::TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Str().c_str());
  const std::string lock = plat::ProductRunningLockPath();
  EXPECT_EQ(lock, dir.File("Tessaro is running.lock"));

  EXPECT_FALSE(plat::IsProductRunning());
  EXPECT_FALSE(fs::exists(lock)) << "the probe must not create the file";

  const std::string ready = dir.File("ready");
  auto child = tdbtest::SpawnChild("productrunning", {ready});
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) plat::SleepMs(10);
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_TRUE(plat::IsProductRunning());
  EXPECT_TRUE(plat::IsProductRunning()) << "the probe gave its lock back";
  {
    plat::ProductRunningMark second;
    EXPECT_FALSE(second.Held());
  }

  plat::KillChild(child);
  EXPECT_EQ(plat::WaitChild(child), 128 + 9);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(plat::IsProductRunning());
}

TEST(ProductProbe, MarkInThisProcessCountsAndEndsWithIt) {
  tdbtest::TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Str().c_str());
  {
    plat::ProductRunningMark mark;
    ASSERT_TRUE(mark.Held());
    EXPECT_TRUE(plat::IsProductRunning());
  }
  EXPECT_FALSE(plat::IsProductRunning());
  // A folder where the lock file can't live: nothing runs, nothing is held.
  ScopedEnv missing("XDG_RUNTIME_DIR", dir.File("missing").c_str());
  EXPECT_FALSE(plat::IsProductRunning());
  EXPECT_FALSE(plat::ProductRunningMark().Held());
}

TEST(ProductProbe, NonFileAtTheLockPathIsNotAProduct) {
  tdbtest::TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Str().c_str());
  fs::create_directory(plat::ProductRunningLockPath());
  EXPECT_FALSE(plat::IsProductRunning());
}

// ---- INI writer ---------------------------------------------------------------

struct IniCase {
  const char* What;
  std::optional<std::string> Before;  // nullopt: no file
  const char16_t* Section;
  const char16_t* Key;
  const char16_t* Value;
  std::string After;
};

const IniCase kIniCases[] = {
    {"new file", std::nullopt, u"Ordner", u"Daten", u"/x", "[Ordner]\nDaten=/x\n"},
    {"empty file", "", u"Ordner", u"Daten", u"/x", "[Ordner]\nDaten=/x\n"},
    {"value replaced, everything else kept with CRLF",
     "; Kommentar\r\n[Allgemein]\r\nA=1\r\n\r\n[Ordner]\r\nAlt = 2\r\nDaten=/old\r\nNach=3\r\n",
     u"Ordner", u"Daten", u"/neu",
     "; Kommentar\r\n[Allgemein]\r\nA=1\r\n\r\n[Ordner]\r\nAlt = 2\r\nDaten=/neu\r\nNach=3\r\n"},
    {"names compared case-insensitively", "[ ORDNER ]\n  daten = /old\nX=1", u"Ordner", u"Daten",
     u"/neu", "[ ORDNER ]\nDaten=/neu\nX=1"},
    {"key added after the section's last line", "[Ordner]\nA=1\n\n[Other]\nB=2\n", u"Ordner",
     u"Daten", u"/x", "[Ordner]\nA=1\nDaten=/x\n\n[Other]\nB=2\n"},
    {"key added to a last section without final line end", "[Ordner]\r\nA=1", u"Ordner", u"Daten",
     u"/x", "[Ordner]\r\nA=1\r\nDaten=/x\r\n"},
    {"section added at the end", "[Other]\r\nB=2\r\n", u"Ordner", u"Daten", u"/x",
     "[Other]\r\nB=2\r\n\r\n[Ordner]\r\nDaten=/x\r\n"},
    {"section added after a line without line end", "[Other]\nB=2", u"Ordner", u"Daten", u"/x",
     "[Other]\nB=2\n\n[Ordner]\nDaten=/x\n"},
    {"empty value", "[Ordner]\nDaten=/old\n", u"Ordner", u"Daten", u"", "[Ordner]\nDaten=\n"},
    {"same key in another section untouched", "[Other]\nDaten=keep\n[Ordner]\nDaten=old\n",
     u"Ordner", u"Daten", u"C:", "[Other]\nDaten=keep\n[Ordner]\nDaten=C:\n"},
    {"commented key is not the key", "[Ordner]\n;Daten=old\n", u"Ordner", u"Daten", u"/x",
     "[Ordner]\n;Daten=old\nDaten=/x\n"},
    {"UTF-8 text and a byte-order mark kept", "\xEF\xBB\xBF[Ordner]\nDaten=a\n", u"Ordner",
     u"Daten", u"/home/jürgen", "\xEF\xBB\xBF[Ordner]\nDaten=/home/j\xC3\xBCrgen\n"},
    {"first of two equal sections", "[Ordner]\nA=1\n[ordner]\nDaten=2\n", u"Ordner", u"Daten", u"3",
     "[Ordner]\nA=1\nDaten=3\n[ordner]\nDaten=2\n"},
};

std::vector<std::string> FilesIn(const fs::path& Dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(Dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IniWrite, SetsOneKeyAndKeepsEveryOtherLine) {
  for (const auto& c : kIniCases) {
    tdbtest::TempDir dir;
    const std::string path = dir.File("TessaroUser.ini");
    if (c.Before) tdbtest::WriteFileBytes(path, *c.Before);
    EXPECT_TRUE(plat::WriteIniString(plat::FromUtf8(path), c.Section, c.Key, c.Value)) << c.What;
    EXPECT_EQ(tdbtest::ReadFileBytes(path), c.After) << c.What;
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"TessaroUser.ini"}) << c.What;
  }
}

TEST(IniWrite, SecondWriteOverwritesTheFirst) {
  tdbtest::TempDir dir;
  const std::u16string path = plat::FromUtf8(dir.File("a.ini"));
  ASSERT_TRUE(plat::WriteIniString(path, u"Ordner", u"Daten", u"/eins"));
  ASSERT_TRUE(plat::WriteIniString(path, u"Ordner", u"Daten", u"/zwei"));
  EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("a.ini")), "[Ordner]\nDaten=/zwei\n");
}

TEST(IniWrite, MissingFolderFailsAndCreatesNothing) {
  tdbtest::TempDir dir;
  const std::string path = dir.File("Tessaro/TessaroUser.ini");
  EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(path), u"Ordner", u"Daten", u"/x"));
  EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

TEST(IniWrite, TextThatWouldSplitIntoLinesIsRefused) {
  struct Bad {
    const char16_t* Section;
    const char16_t* Key;
    std::u16string Value;
  };
  const Bad kBad[] = {
      {u"Ordner", u"Daten", u"/x\n[Evil]\nY=1"},
      {u"Ordner", u"Daten", u"/x\r"},
      {u"Ordner", u"Daten", std::u16string(u"/x\0y", 4)},
      {u"Ord\nner", u"Daten", u"/x"},
      {u"Ordner]", u"Daten", u"/x"},
      {u"Ordner", u"Da=ten", u"/x"},
      {u"Ordner", u"", u"/x"},
  };
  tdbtest::TempDir dir;
  const std::string path = dir.File("a.ini");
  const std::string before = "[Ordner]\nDaten=/old\n";
  tdbtest::WriteFileBytes(path, before);
  for (const auto& b : kBad) {
    EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(path), b.Section, b.Key, b.Value))
        << plat::ToUtf8(b.Value);
    EXPECT_EQ(tdbtest::ReadFileBytes(path), before);
  }
}

TEST(IniWrite, KeepsPermissionsAndFollowsLinks) {
  tdbtest::TempDir dir;
  const std::string real = dir.File("real.ini");
  tdbtest::WriteFileBytes(real, "[Ordner]\nDaten=/old\n");
  const auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(real, perms);
  fs::create_symlink("real.ini", dir.File("link.ini"));

  ASSERT_TRUE(
      plat::WriteIniString(plat::FromUtf8(dir.File("link.ini")), u"Ordner", u"Daten", u"/neu"));
  EXPECT_TRUE(fs::is_symlink(dir.File("link.ini")));
  EXPECT_EQ(tdbtest::ReadFileBytes(real), "[Ordner]\nDaten=/neu\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, perms);
}

TEST(IniWrite, UnreadableOrOddTargetFailsWithoutChange) {
  tdbtest::TempDir dir;
  fs::create_directory(dir.Path() / "folder.ini");
  EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(dir.File("folder.ini")), u"O", u"K", u"V"));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.ini"));

  fs::create_symlink("nowhere.ini", dir.File("dangling.ini"));
  EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(dir.File("dangling.ini")), u"O", u"K", u"V"));
  EXPECT_FALSE(fs::exists(dir.File("nowhere.ini")));

  // Read-only in a writable folder: refused, for the administrator too.
  const std::string readOnly = dir.File("readonly.ini");
  tdbtest::WriteFileBytes(readOnly, "[O]\nK=old\n");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(readOnly), u"O", u"K", u"new"));
  EXPECT_EQ(tdbtest::ReadFileBytes(readOnly), "[O]\nK=old\n");

  const std::string locked = dir.File("locked.ini");
  tdbtest::WriteFileBytes(locked, "[O]\nK=old\n");
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  const bool writable = [&] {
    std::error_code ec;
    fs::create_directory(dir.Path() / "probe", ec);
    return !ec;
  }();
  if (!writable) {
    EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(locked), u"O", u"K", u"new"));
    EXPECT_EQ(tdbtest::ReadFileBytes(locked), "[O]\nK=old\n");
  }
  fs::permissions(dir.Path(), fs::perms::owner_all);
}

}  // namespace
