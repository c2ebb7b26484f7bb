/*
 * Exercises the platform system layer. It checks the config-folder lookup from XDG_CONFIG_HOME,
 * HOME and the password database, and the user and computer names and the error mode. It checks
 * the running-product mark, which a child process holds while this process probes it, and
 * WriteIniString, which must change one key and keep every other byte. ScopedEnv points
 * environment variables at per-test values and puts them back on destruction. On Windows the INI
 * results are compared by parsed values and CRLF line ends rather than byte for byte.
 */
#include "platform/System.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves the old value before overwriting it. FOld stays nullopt when the variable was unset, so
  // the destructor passes nullptr, which the tests also use to unset a variable.
  ScopedEnv(const char* Name, const char* Value) : FName(Name) {
    if (const char* old = std::getenv(Name)) FOld = old;
    plat::SetEnvironmentValue(Name, Value);
  }
  ~ScopedEnv() { plat::SetEnvironmentValue(FName, FOld ? FOld->c_str() : nullptr); }

 private:
  // Keeps the caller's pointer, not a copy, so the name string must outlive the object. Every
  // caller here passes a string literal.
  const char* FName;
  std::optional<std::string> FOld;
};

TEST(SpecialFolder, AppDataFollowsXdgConfigHomeThenHome) {
  if (plat::RunsOnWindows()) {
    // The shell knows the folder; it exists and ends in a separator.
    const std::u16string p = plat::SpecialFolderPath(0x1A);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), u'\\');
    EXPECT_NE(plat::FileAttributes(p) & plat::kFileAttrDirectory, 0u) << plat::ToUtf8(p);
    return;
  }
  struct Case {
    const char* Xdg;
    const char* Home;
    const char16_t* Expected;
  };
  // A trailing separator is added once and never doubled. When XDG_CONFIG_HOME is unset, empty or
  // relative, the path falls back to HOME plus ".config/", with HOME's own trailing slash not
  // repeated.
  const Case kCases[] = {
      {"/cfg/here", "/home/u", u"/cfg/here/"},          {"/cfg/here/", "/home/u", u"/cfg/here/"},
      {nullptr, "/home/u", u"/home/u/.config/"},        {"", "/home/u/", u"/home/u/.config/"},
      {"relative/cfg", "/home/u", u"/home/u/.config/"},  // relative values don't count
  };
  for (const auto& c : kCases) {
    // Both ScopedEnv objects end with each loop pass, in reverse order, so each case starts from
    // the original environment.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.Xdg);
    ScopedEnv home("HOME", c.Home);
    EXPECT_EQ(plat::SpecialFolderPath(0x1A), c.Expected) << (c.Xdg ? c.Xdg : "(unset)");
  }
  // Outside Windows, folder id 0x05 has no path and gives an empty string.
  EXPECT_EQ(plat::SpecialFolderPath(0x05), u"");
}

TEST(SpecialFolder, NoHomeFallsBackToPasswordDatabase) {
  if (plat::RunsOnWindows()) GTEST_SKIP() << "Windows has no HOME and no password database";
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const std::u16string p = plat::SpecialFolderPath(0x1A);
  if (p.empty()) GTEST_SKIP() << "this user has no password-database entry";
  // Only the ending is checked, because the home folder comes from the user's password-database
  // entry. The last nine characters are "/.config/".
  EXPECT_EQ(p.substr(p.size() - 9), u"/.config/");
}

TEST(Identity, UserAndComputerNamesAreKnown) {
  EXPECT_FALSE(plat::CurrentUserName().empty());
  EXPECT_FALSE(plat::LocalComputerName().empty());
  // SetProcessErrorMode returns the mode in force before the call. On Windows, setting `before`
  // back therefore returns 1, the mode just set; elsewhere the first call reports 0.
  const uint16_t before = plat::SetProcessErrorMode(1);
  if (plat::RunsOnWindows()) {
    EXPECT_EQ(plat::SetProcessErrorMode(before), 1);  // the mode set, given back
  } else {
    EXPECT_EQ(before, 0);
  }
}

// ---- running-product probe ----------------------------------------------------

// Holds the product's lock until killed; "ready" marks that it holds it.
TDB_CHILD(productrunning) {
  plat::ProductRunningMark mark;
  // Exit code 3 means the mark could not be taken. In that case "ready" is never written, and the
  // parent's ASSERT on the file fails.
  if (!mark.Held()) return 3;
  // The file is written only after the mark is held, so the parent's poll on it orders every later
  // check after the lock is taken.
  tdbtest::WriteFileBytes(args.at(0), "ready");
  for (;;) plat::SleepMs(1000);
}

TEST(ProductProbe, SeesAnotherProcessHoldingTheLockUntilItDies) {
  tdbtest::TempDir dir;
  // The lock file lives under XDG_RUNTIME_DIR. Pointing it at the temporary folder keeps a real
  // running product from affecting the results.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Str().c_str());
  // Windows marks the product with a named mutex, not a lock file.
  const bool lockFile = !plat::RunsOnWindows();
  const std::string lock = plat::ProductRunningLockPath();
  if (lockFile) {
    EXPECT_EQ(lock, dir.File("Tessaro is running.lock"));
  }

  EXPECT_FALSE(plat::IsProductRunning());
  if (lockFile) {
    EXPECT_FALSE(fs::exists(lock)) << "the probe must not create the file";
  }

  const std::string ready = dir.File("ready");
  auto child = tdbtest::SpawnChild("productrunning", {ready});
  // Polls up to 1000 times at 10 ms each, about 10 seconds, for the child to report that it holds
  // the mark.
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) plat::SleepMs(10);
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_TRUE(plat::IsProductRunning());
  // A second probe still sees the child. This shows the first probe released whatever lock it took
  // to test.
  EXPECT_TRUE(plat::IsProductRunning()) << "the probe gave its lock back";
  {
    plat::ProductRunningMark second;
    // The mark is exclusive: while the child holds it, a mark in this process is not held. The
    // scope ends the object before the kill.
    EXPECT_FALSE(second.Held());
  }

  plat::KillChild(child);
  EXPECT_EQ(plat::WaitChild(child), 128 + 9);
  if (lockFile) {
    // The lock file stays on disk after the holder dies. The next check shows that a leftover file
    // alone does not count as a running product.
    EXPECT_TRUE(fs::exists(lock));
  }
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
  // The mark counts only while its object lives. Its destruction ends the running state within the
  // same process.
  EXPECT_FALSE(plat::IsProductRunning());
  if (plat::RunsOnWindows()) return;  // a named mutex needs no folder
  // A folder where the lock file can't live: nothing runs, nothing is held.
  ScopedEnv missing("XDG_RUNTIME_DIR", dir.File("missing").c_str());
  EXPECT_FALSE(plat::IsProductRunning());
  EXPECT_FALSE(plat::ProductRunningMark().Held());
}

TEST(ProductProbe, NonFileAtTheLockPathIsNotAProduct) {
  if (plat::RunsOnWindows())
    GTEST_SKIP() << "Windows marks the product with a named mutex, no file";
  tdbtest::TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Str().c_str());
  // A directory sitting at the lock path must not be taken for a held lock.
  fs::create_directory(plat::ProductRunningLockPath());
  EXPECT_FALSE(plat::IsProductRunning());
}

// ---- INI writer ---------------------------------------------------------------

struct IniCase {
  const char* What;
  // nullopt means no file is written before the call. An empty string writes an empty file, which
  // is a separate case.
  std::optional<std::string> Before;  // nullopt: no file
  const char16_t* Section;
  const char16_t* Key;
  const char16_t* Value;
  std::string After;
};

// The cases cover several behaviours. Line ends follow the file's own style, and a missing final
// line end is added before appending. Section and key names match regardless of case and
// surrounding spaces, and the replaced line is rewritten as plain Key=Value. A new key goes after
// the section's last non-blank line, and a new section follows a blank line. Commented keys are
// ignored, a byte-order mark is kept, and only the first of two equal sections is changed.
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
  // Lists the folder's file names, sorted. The tests use it to prove a write leaves no extra or
  // temporary files behind.
  for (const auto& e : fs::directory_iterator(Dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The values of an INI text by "section/key" (names lower-cased; the first of
// equal names counts), for comparing what Windows' own writer leaves: it keeps
// every value but may lay the lines out anew.
std::map<std::string, std::string> IniValues(const std::string& Text) {
  std::map<std::string, std::string> out;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string section;
  size_t at = 0;
  // Looping while at <= size also parses the text after the last '\n'. Once at passes the size,
  // the loop ends.
  while (at <= Text.size()) {
    size_t end = Text.find('\n', at);
    if (end == std::string::npos) end = Text.size();
    // Trimming also drops a trailing '\r', so CRLF and LF files parse alike. For example, "  daten
    // = /old\r" yields the key "daten" and the value "/old".
    const std::string line = trim(Text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Section names are trimmed and lower-cased. "[ ORDNER ]" therefore becomes "ordner",
      // matching the lookup of "Ordner".
      section = lower(trim(line.substr(1, line.find(']') - 1)));
    } else if (const size_t eq = line.find('='); eq != std::string::npos) {
      // emplace leaves an existing entry in place, so the first of two equal section/key pairs
      // wins.
      out.emplace(section + "/" + lower(trim(line.substr(0, eq))), trim(line.substr(eq + 1)));
    }
  }
  return out;
}

// Every line of Text ends in CRLF: Windows' writer lays out every line so.
bool AllLinesEndInCrLf(const std::string& Text) {
  for (size_t i = 0; i < Text.size(); ++i)
    if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r')) return false;
  // Non-empty text must also end in '\n'. "A\r\nB" therefore fails even though its only line end
  // is CRLF.
  return Text.empty() || Text.back() == '\n';
}

TEST(IniWrite, SetsOneKeyAndKeepsEveryOtherLine) {
  for (const auto& c : kIniCases) {
    // rfind at position 0 is a prefix test: it is true only when the file starts with the UTF-8
    // byte-order mark.
    const bool utf8 = c.Before && c.Before->rfind("\xEF\xBB\xBF", 0) == 0;
    // Windows' writer knows ANSI and UTF-16 files only.
    if (plat::RunsOnWindows() && utf8) continue;
    tdbtest::TempDir dir;
    const std::string path = dir.File("TessaroUser.ini");
    if (c.Before) tdbtest::WriteFileBytes(path, *c.Before);
    EXPECT_TRUE(plat::WriteIniString(plat::FromUtf8(path), c.Section, c.Key, c.Value)) << c.What;
    if (plat::RunsOnWindows()) {
      const std::string after = tdbtest::ReadFileBytes(path);
      EXPECT_EQ(IniValues(after), IniValues(c.After)) << c.What;
      EXPECT_TRUE(AllLinesEndInCrLf(after)) << c.What;
    } else {
      EXPECT_EQ(tdbtest::ReadFileBytes(path), c.After) << c.What;
    }
    // Exactly one file remains, the INI itself, so the write leaves no temporary or backup file
    // beside it.
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"TessaroUser.ini"}) << c.What;
  }
}

TEST(IniWrite, SecondWriteOverwritesTheFirst) {
  tdbtest::TempDir dir;
  const std::u16string path = plat::FromUtf8(dir.File("a.ini"));
  ASSERT_TRUE(plat::WriteIniString(path, u"Ordner", u"Daten", u"/eins"));
  ASSERT_TRUE(plat::WriteIniString(path, u"Ordner", u"Daten", u"/zwei"));
  // A new file has the system's line ends.
  EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("a.ini")),
            plat::RunsOnWindows() ? "[Ordner]\r\nDaten=/zwei\r\n" : "[Ordner]\nDaten=/zwei\n");
}

// A missing parent folder makes the write fail, and nothing is created in its place, not even the
// folder.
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
  // Each entry could inject a new line, section or key if written. The cases are a line break or
  // NUL in the value, a line break or ']' in the section, '=' in the key, and an empty key. Every
  // one is refused, and the file stays byte for byte as before.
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
  // The relative target "real.ini" resolves against the link's own folder.
  if (!tdbtest::MakeSymlink("real.ini", dir.File("link.ini"), false))
    GTEST_SKIP() << tdbtest::kNoSymlinks;

  ASSERT_TRUE(
      plat::WriteIniString(plat::FromUtf8(dir.File("link.ini")), u"Ordner", u"Daten", u"/neu"));
  // The path must still be a link afterwards. The write went through to the target instead of
  // replacing the link with a plain file.
  EXPECT_NE(
      plat::FileAttributes(plat::FromUtf8(dir.File("link.ini"))) & plat::kFileAttrReparsePoint, 0u);
  if (plat::RunsOnWindows()) {
    EXPECT_EQ(IniValues(tdbtest::ReadFileBytes(real)), IniValues("[Ordner]\nDaten=/neu\n"));
    return;  // no permission bits to keep
  }
  EXPECT_EQ(tdbtest::ReadFileBytes(real), "[Ordner]\nDaten=/neu\n");
  // Masking with perms::all compares only the permission bits, which must be the same as before
  // the write.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, perms);
}

TEST(IniWrite, UnreadableOrOddTargetFailsWithoutChange) {
  tdbtest::TempDir dir;
  fs::create_directory(dir.Path() / "folder.ini");
  // A directory with an .ini name is refused and stays a directory.
  EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(dir.File("folder.ini")), u"O", u"K", u"V"));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.ini"));

  // Windows' writer creates the target of a dangling link, as every open does there.
  if (!plat::RunsOnWindows()) {
    ASSERT_TRUE(tdbtest::MakeSymlink("nowhere.ini", dir.File("dangling.ini"), false));
    // Outside Windows, writing through a dangling link is refused, and its target is not created.
    EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(dir.File("dangling.ini")), u"O", u"K", u"V"));
    EXPECT_FALSE(fs::exists(dir.File("nowhere.ini")));
  }

  // Read-only in a writable folder: refused, for the administrator too.
  const std::string readOnly = dir.File("readonly.ini");
  tdbtest::WriteFileBytes(readOnly, "[O]\nK=old\n");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(plat::WriteIniString(plat::FromUtf8(readOnly), u"O", u"K", u"new"));
  EXPECT_EQ(tdbtest::ReadFileBytes(readOnly), "[O]\nK=old\n");

  const std::string locked = dir.File("locked.ini");
  tdbtest::WriteFileBytes(locked, "[O]\nK=old\n");
  // Makes the folder read-and-enter only. The probe then tests whether this process can still
  // create entries there, for example with elevated rights. Only when it cannot is the write
  // expected to fail and leave the file unchanged.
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
  // Gives the owner full rights back, so the folder can be removed once the test ends.
  fs::permissions(dir.Path(), fs::perms::owner_all);
}

}  // namespace
