// The OS file system: path resolution, positioned I/O, sizes, enumeration,
// copies and the directory helpers.
#include "engine/storage/dwFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <thread>

#include "engine/storage/TdbCommon.h"
#include "platform/Files.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {
// Converts between the UTF-8 strings of the tests and the UTF-16 names of the file system.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
std::string A(const std::u16string& S) { return plat::ToUtf8(S); }

// Byte i is i * 7 + 3 cut to a char, e.g. 3, 10, 17 for the first three, so a lost, repeated or
// shifted chunk changes the content.
std::string Pattern(size_t N) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}
}  // namespace

// Each case is resolved by ExpandFileName against the base given to the constructor.
TEST(PathResolution, RelativePathsFollowTheBaseDirectory) {
  struct Case {
    const char16_t* Base;
    const char16_t* Path;
    const char16_t* Expected;
  };
  // ".." drops one level per step and stops at the root, an absolute path ignores the base, and an
  // empty path yields the base with a trailing separator; e.g. "/a/b/c" with "../../x" drops c and
  // b, giving "/a/x".
  const Case cases[] = {
      {u"/a/b/c", u"../../x", u"/a/x"},
      {u"/a/b/c", u"./x", u"/a/b/c/x"},
      {u"/a/b/c", u"/x", u"/x"},
      {u"/a/b/c", u"x/y.dat", u"/a/b/c/x/y.dat"},
      {u"/a/b/c", u"", u"/a/b/c/"},
      {u"/a/b/c/", u"x", u"/a/b/c/x"},
      {u"/a/b/c", u"../x", u"/a/b/x"},
      {u"/a/b/c", u"./../x", u"/a/b/x"},  // one "./", then "../"
      {u"/a", u"../../../x", u"/x"},      // never above the root
      {u"/", u"x", u"/x"},
      {u"/a/b/c", u"E:x", u"/a/b/c/E:x"},  // no drives on POSIX
      {u"", u"x/y", u"x/y"},               // no base: as given
      {u"", u"../y", u"../y"},
  };
  // On Windows a name with another drive letter is returned as given, a leading backslash is kept
  // as is, and "/" separates as well as "\".
  const Case windowsCases[] = {
      {u"C:\\a\\b\\c", u"..\\..\\x", u"C:\\a\\x"},
      {u"C:\\a\\b\\c", u".\\x", u"C:\\a\\b\\c\\x"},
      {u"C:\\a\\b\\c", u"\\x", u"\\x"},
      {u"C:\\a\\b\\c", u"x\\y.dat", u"C:\\a\\b\\c\\x\\y.dat"},
      {u"C:\\a\\b\\c", u"", u"C:\\a\\b\\c\\"},
      {u"C:\\a\\b\\c\\", u"x", u"C:\\a\\b\\c\\x"},
      {u"C:\\a\\b\\c", u"..\\x", u"C:\\a\\b\\x"},
      {u"C:\\a\\b\\c", u".\\..\\x", u"C:\\a\\b\\x"},
      {u"C:\\a", u"..\\..\\..\\x", u"C:\\x"},  // never above the drive
      {u"C:\\", u"x", u"C:\\x"},
      {u"C:\\a\\b\\c", u"E:x", u"E:x"},           // another drive
      {u"C:\\a\\b\\c", u"../x", u"C:\\a\\b\\x"},  // "/" separates, too
      {u"", u"x\\y", u"x\\y"},
  };
  // Only one table runs, chosen by platform, since separators and drive rules differ.
  for (const Case& c :
       plat::RunsOnWindows() ? std::span<const Case>(windowsCases) : std::span<const Case>(cases)) {
    TdwOSFileSystem fsys(c.Base);
    EXPECT_EQ(A(fsys.ExpandFileName(c.Path)), A(c.Expected))
        << "base '" << A(c.Base) << "' path '" << A(c.Path) << "'";
  }
}

TEST(PathResolution, OperationsResolveAgainstTheBase) {
  tdbtest::TempDir dir;
  // Every name below is relative and resolved against the temporary directory; the std::filesystem
  // checks use full paths to see where each operation landed.
  TdwOSFileSystem fsys(U(dir.Str()));
  ASSERT_TRUE(fsys.CreateDir(u"sub"));
  const int32_t h = fsys.CreateFile(u"sub/f.dat");
  ASSERT_GE(h, 0);
  fsys.CloseFile(h);
  EXPECT_TRUE(fs::exists(dir.File("sub/f.dat")));
  // A leading "./" resolves to the same file.
  EXPECT_TRUE(fsys.FileExists(u"./sub/f.dat"));
  EXPECT_TRUE(fsys.RenameFile(u"sub/f.dat", u"sub/g.dat"));
  EXPECT_TRUE(fsys.DeleteFile(u"sub/g.dat"));
  EXPECT_TRUE(fsys.RemoveDir(u"sub"));
  EXPECT_FALSE(fs::exists(dir.File("sub")));
}

class OsFileSystemTest : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  std::u16string P(const std::string& Name) { return U(Dir.File(Name)); }
};

TEST_F(OsFileSystemTest, PositionedReadsAndWrites) {
  const int32_t h = Fs.CreateFile(P("f"));
  ASSERT_GE(h, 0);
  // Writing at offset 10 of an empty file extends it; bytes 0 to 9 read back as zero.
  EXPECT_EQ(Fs.FileWrite(h, 10, "abc", 3), 3);  // a hole before is zero-filled
  EXPECT_EQ(Fs.FileWrite(h, 0, "xy", 2), 2);
  // 10 + 3 = 13; the write at 0 lies inside the file and leaves the size alone.
  EXPECT_EQ(Fs.GetFileSize(h), 13);
  char buf[20] = {};
  // From 9 only bytes 9 to 12 exist: one hole byte, then "abc".
  EXPECT_EQ(Fs.FileRead(h, 9, buf, 20), 4);  // short at the end
  EXPECT_EQ(std::string(buf, 4), std::string("\0abc", 4));
  EXPECT_EQ(Fs.FileRead(h, 13, buf, 5), 0);
  // A negative position reads 0 bytes instead of failing.
  EXPECT_EQ(Fs.FileRead(h, -1, buf, 5), 0);  // unreachable position
  // EndOfFile is true at the size and false one byte before it.
  EXPECT_TRUE(Fs.EndOfFile(h, 13));
  EXPECT_FALSE(Fs.EndOfFile(h, 12));
  Fs.CloseFile(h);
  // "xy" overwrote the first two hole bytes, and eight zeros remain before "abc".
  EXPECT_EQ(tdbtest::ReadFileBytes(Dir.File("f")), std::string("xy\0\0\0\0\0\0\0\0abc", 13));
}

TEST_F(OsFileSystemTest, CreateTruncatesAnExistingFile) {
  tdbtest::WriteFileBytes(Dir.File("f"), "old content");
  const int32_t h = Fs.CreateFile(P("f"));
  ASSERT_GE(h, 0);
  EXPECT_EQ(Fs.GetFileSize(h), 0);
  Fs.CloseFile(h);
}

TEST_F(OsFileSystemTest, SetFileSizeOnlyShortens) {
  tdbtest::WriteFileBytes(Dir.File("f"), "0123456789");
  const int32_t h = Fs.OpenFile(P("f"), 0x42);
  ASSERT_GE(h, 0);
  // A size larger than the file leaves it unchanged; only a smaller size cuts.
  Fs.SetFileSize(h, 100);
  EXPECT_EQ(Fs.GetFileSize(h), 10);
  Fs.SetFileSize(h, 10);
  EXPECT_EQ(Fs.GetFileSize(h), 10);
  Fs.SetFileSize(h, 4);
  EXPECT_EQ(Fs.GetFileSize(h), 4);
  Fs.CloseFile(h);
  EXPECT_EQ(tdbtest::ReadFileBytes(Dir.File("f")), "0123");
}

// Each failed call leaves its error number, which GetLastError then reports.
TEST_F(OsFileSystemTest, FailuresReportHandleMinusOneAndTheErrorNumber) {
  EXPECT_EQ(Fs.OpenFile(P("missing"), 0x40), -1);
  EXPECT_EQ(Fs.GetLastError(), plat::kErrFileNotFound);
  // A missing folder gives path-not-found, distinct from a missing file in an existing folder.
  EXPECT_EQ(Fs.OpenFile(P("nodir/missing"), 0x40), -1);
  EXPECT_EQ(Fs.GetLastError(), plat::kErrPathNotFound);
  EXPECT_EQ(Fs.CreateFile(P("nodir/new")), -1);
  EXPECT_EQ(Fs.GetLastError(), plat::kErrPathNotFound);
  EXPECT_TRUE(Fs.CreateDir(P("d")));
  EXPECT_FALSE(Fs.CreateDir(P("d")));
  EXPECT_EQ(Fs.GetLastError(), plat::kErrAlreadyExists);
  EXPECT_EQ(Fs.OpenFile(P("d"), 0x40), -1);  // a directory is no file
  EXPECT_FALSE(Fs.DeleteFile(P("missing")));
  EXPECT_EQ(Fs.GetLastError(), plat::kErrFileNotFound);
  // SetLastError stores any value unchanged.
  Fs.SetLastError(1234);
  EXPECT_EQ(Fs.GetLastError(), 1234);
  Fs.CloseFile(-1);  // ignored
}

// The value set here must survive the other thread's failing open, so the last error is kept per
// thread.
TEST_F(OsFileSystemTest, LastErrorBelongsToTheCallingThread) {
  Fs.SetLastError(77);
  std::thread t([this] {
    Fs.OpenFile(P("missing"), 0x40);
    EXPECT_EQ(Fs.GetLastError(), plat::kErrFileNotFound);
  });
  t.join();
  EXPECT_EQ(Fs.GetLastError(), 77);
}

TEST_F(OsFileSystemTest, SizeQueryAndCutFailuresRaise) {
  try {
    // An unknown handle makes the size query throw; the message carries the system's error number
    // in parentheses.
    Fs.GetFileSize(12345);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(A(e.Message()), "Windows cannot determine file size (6).");
  }
  tdbtest::WriteFileBytes(Dir.File("f"), "0123456789");
  const int32_t h = Fs.OpenFile(P("f"), 0x40);  // read-only: cutting fails
  ASSERT_GE(h, 0);
  // The failed cut throws EInOutError and all 10 bytes remain.
  EXPECT_THROW(Fs.SetFileSize(h, 2), EInOutError);
  Fs.CloseFile(h);
  EXPECT_EQ(tdbtest::ReadFileBytes(Dir.File("f")).size(), 10u);
}

TEST_F(OsFileSystemTest, RenameNeverReplacesAnExistingFile) {
  tdbtest::WriteFileBytes(Dir.File("a"), "A");
  tdbtest::WriteFileBytes(Dir.File("b"), "B");
  // An existing target makes the rename fail with already-exists, and the target keeps its
  // content.
  EXPECT_FALSE(Fs.RenameFile(P("a"), P("b")));
  EXPECT_EQ(Fs.GetLastError(), plat::kErrAlreadyExists);
  EXPECT_EQ(tdbtest::ReadFileBytes(Dir.File("b")), "B");
}

TEST_F(OsFileSystemTest, ErrorMessagesOfTheFileSystem) {
  // Numbers the system knows get the platform text; 1000 has its own text and 1001 the fallback.
  EXPECT_EQ(A(Fs.GetErrorMessage(2)), A(plat::FileErrorText(2)));
  EXPECT_EQ(A(Fs.GetErrorMessage(1000)), "No locking support");
  EXPECT_EQ(A(Fs.GetErrorMessage(1001)), "Unknown reason");
  // SetPageSize has no effect here, the size stays 8192; Clear returns 0 and exclusive files are
  // reported as supported.
  EXPECT_EQ(Fs.GetPageSize(), 8192);
  Fs.SetPageSize(4096);
  EXPECT_EQ(Fs.GetPageSize(), 8192);
  EXPECT_EQ(Fs.Clear(), 0);
  EXPECT_TRUE(Fs.SupportsExclusiveFiles());
}

TEST_F(OsFileSystemTest, EnumerationFiltersDirectoriesAndMatchesWildcards) {
  tdbtest::WriteFileBytes(Dir.File("personen.dat"), "12345");
  tdbtest::WriteFileBytes(Dir.File("personen.net"), "");
  tdbtest::WriteFileBytes(Dir.File("other.dat"), "");
  fs::create_directory(Dir.File("sub.dat"));
  // Collects every name the search yields, closes the search only when one was opened, and sorts
  // so the comparison does not depend on enumeration order.
  auto list = [&](const std::string& Pattern, int32_t Attr) {
    std::vector<std::string> names;
    TdwFindFileRec f;
    if (Fs.FindFirstFile(P(Pattern), Attr, f)) {
      do names.push_back(A(f.Name));
      while (Fs.FindNextFile(f));
      Fs.FindFileClose(f);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  using V = std::vector<std::string>;
  // With attribute 0 the directory sub.dat is left out although it matches; kFaDirectory adds it.
  EXPECT_EQ(list("*.dat", 0), (V{"other.dat", "personen.dat"}));
  EXPECT_EQ(list("*.dat", kFaDirectory), (V{"other.dat", "personen.dat", "sub.dat"}));
  EXPECT_EQ(list("personen.*", 0), (V{"personen.dat", "personen.net"}));
  EXPECT_EQ(list("?ther.dat", 0), (V{"other.dat"}));
  // With directories included, "*.*" also yields "." and "..".
  EXPECT_EQ(list("*.*", kFaDirectory),
            (V{".", "..", "other.dat", "personen.dat", "personen.net", "sub.dat"}));
  // Names are as case-sensitive as the system.
  EXPECT_EQ(list("PERSONEN.DAT", 0), plat::RunsOnWindows() ? V{"personen.dat"} : V{});
  // A pattern in a missing folder yields nothing rather than failing.
  EXPECT_EQ(list("nodir/*", kFaDirectory), V{});

  TdwFindFileRec f;
  ASSERT_TRUE(Fs.FindFirstFile(P("personen.dat"), 0, f));
  // The found record carries the file's size, 5 bytes, and no directory bit.
  EXPECT_EQ(f.Size, 5);
  EXPECT_EQ(f.Attr & kFaDirectory, 0);
  EXPECT_GE(f.Time >> 25, 40u);  // a date after 2020
  Fs.FindFileClose(f);
}

TEST_F(OsFileSystemTest, FileAndDirectoryExistence) {
  tdbtest::WriteFileBytes(Dir.File("f"), "x");
  fs::create_directory(Dir.File("d"));
  // A link counts as what it points to (where the system lets a test make links).
  std::error_code noLinks;
  // With an error_code the link calls report failure instead of throwing; the directory link is
  // tried only after the file link worked, and the loop skips the link cases when either failed.
  fs::create_symlink(Dir.File("f"), Dir.File("lf"), noLinks);
  if (!noLinks) fs::create_directory_symlink(Dir.File("d"), Dir.File("ld"), noLinks);
  struct Case {
    std::string Name;
    bool File, Directory;
  };
  // "d/" with a trailing separator is still a directory; a name under a missing folder is neither
  // a file nor a directory.
  const Case cases[] = {
      {"f", true, false},        {"d", false, true},          {"d/", false, true},
      {"missing", false, false}, {"missing/f", false, false}, {"lf", true, false},
      {"ld", false, true},
  };
  for (const Case& c : cases) {
    if (noLinks && c.Name[0] == 'l') continue;
    EXPECT_EQ(Fs.FileExists(P(c.Name)), c.File) << c.Name;
    EXPECT_EQ(Fs.DirectoryExists(P(c.Name)), c.Directory) << c.Name;
  }
  // The root counts as an existing directory.
  EXPECT_TRUE(Fs.DirectoryExists(u"/"));
}

// ---------------------------------------------------------------------------
// Copies

namespace {
// Counts open handles and can cut writes short, to see CopyFile's bookkeeping.
class CountingFileSystem : public TdwOSFileSystem {
 public:
  // Raised for each valid handle CreateFile or OpenFile returns and lowered for each valid one
  // closed, so 0 after a copy means every handle was closed.
  int32_t OpenHandles = 0;
  int32_t WriteLimit = -1;  // bytes a write may move; -1: all
  int32_t CreateFile(const std::u16string& P) override {
    return Count(TdwOSFileSystem::CreateFile(P));
  }
  int32_t OpenFile(const std::u16string& P, int32_t M) override {
    return Count(TdwOSFileSystem::OpenFile(P, M));
  }
  void CloseFile(int32_t H) override {
    if (IsValidHandle(H)) --OpenHandles;
    TdwOSFileSystem::CloseFile(H);
  }
  int32_t FileWrite(int32_t H, int64_t Pos, const void* D, int32_t N) override {
    // Passes on at most WriteLimit bytes, so FileWrite reports less than asked and CopyFile meets
    // a short write.
    return TdwOSFileSystem::FileWrite(H, Pos, D, WriteLimit >= 0 ? std::min(N, WriteLimit) : N);
  }

 private:
  int32_t Count(int32_t H) {
    if (IsValidHandle(H)) ++OpenHandles;
    return H;
  }
};
}  // namespace

TEST(CopyFile, CopiesWholeFilesAtChunkBoundaries) {
  tdbtest::TempDir dir;
  CountingFileSystem fsys;
  // Sizes of 0, 1, and one below, at and one above 4096 and 8192 cover the empty copy, a partial
  // last chunk and exact multiples.
  for (const size_t size : {0u, 1u, 4095u, 4096u, 8192u, 8193u}) {
    // The same source and target are reused each round, so every copy must replace the previous
    // target's content.
    const std::string src = dir.File("src"), dst = dir.File("dst");
    tdbtest::WriteFileBytes(src, Pattern(size));
    EXPECT_TRUE(fsys.CopyFile(U(src), U(dst))) << size;
    EXPECT_EQ(tdbtest::ReadFileBytes(dst), Pattern(size)) << size;
    EXPECT_EQ(fsys.OpenHandles, 0);
  }
}

TEST(CopyFile, IntoADirectoryAndFailures) {
  tdbtest::TempDir dir;
  CountingFileSystem fsys;
  tdbtest::WriteFileBytes(dir.File("a.dat"), Pattern(5000));
  fs::create_directory(dir.File("into"));
  // A directory as target means a file with the source's name inside it.
  EXPECT_TRUE(fsys.CopyFile(U(dir.File("a.dat")), U(dir.File("into"))));
  EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("into/a.dat")), Pattern(5000));

  // A missing source fails without creating the target.
  EXPECT_FALSE(fsys.CopyFile(U(dir.File("missing")), U(dir.File("b.dat"))));
  EXPECT_FALSE(fs::exists(dir.File("b.dat")));
  EXPECT_FALSE(fsys.CopyFile(U(dir.File("a.dat")), U(dir.File("nodir/b.dat"))));
  fsys.WriteLimit = 100;  // a short write ends the copy with false
  EXPECT_FALSE(fsys.CopyFile(U(dir.File("a.dat")), U(dir.File("b.dat"))));
  // Even after the failed copies, every handle CopyFile opened was closed.
  EXPECT_EQ(fsys.OpenHandles, 0);
}

TEST(CopyFrom, CopiesADirectoryTree) {
  tdbtest::TempDir dir;
  fs::create_directories(dir.File("src/sub/deeper"));
  // Empty, 32768, 32769 and 70000-byte files at three depths check empty files, exact and odd
  // sizes and nesting.
  const std::pair<std::string, size_t> files[] = {
      {"src/empty", 0}, {"src/a", 32768}, {"src/sub/b", 32769}, {"src/sub/deeper/c", 70000}};
  for (const auto& [name, size] : files) tdbtest::WriteFileBytes(dir.File(name), Pattern(size));
  TdwOSFileSystem from, to;
  // CopyFrom runs on the target file system and reads through the one passed in; dst does not
  // exist beforehand and is created with the whole tree.
  to.CopyFrom(from, U(dir.File("src")), U(dir.File("dst")));
  for (const auto& [name, size] : files) {
    // Replaces the "src" prefix: "src/sub/b" becomes "dst/sub/b".
    const std::string copy = "dst" + name.substr(3);
    EXPECT_EQ(tdbtest::ReadFileBytes(dir.File(copy)), Pattern(size)) << copy;
  }
}

TEST(CopyFrom, ReportsWhatCannotBeMade) {
  tdbtest::TempDir dir;
  fs::create_directories(dir.File("src/sub"));
  tdbtest::WriteFileBytes(dir.File("src/f"), "x");
  fs::create_directory(dir.File("dst"));
  // A plain file named like the source subfolder blocks creating that folder.
  tdbtest::WriteFileBytes(dir.File("dst/sub"), "a file in the way");
  TdwOSFileSystem from, to;
  try {
    to.CopyFrom(from, U(dir.File("src")), U(dir.File("dst")));
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    // The exception names the path it could not create and carries the system error,
    // already-exists.
    EXPECT_EQ(A(e.Message()), "Cannot create directory \"" + dir.File("dst/sub") + "\".");
    EXPECT_EQ(e.FErrorCode, plat::kErrAlreadyExists);
  }
}

// ---------------------------------------------------------------------------
// Directory helpers

TEST(CreatePathDirectories, MakesEveryMissingLevel) {
  tdbtest::TempDir dir;
  // A trailing separator is accepted, and all three missing levels are made.
  EXPECT_TRUE(CreatePathDirectories(U(dir.File("a/b/c/"))));
  EXPECT_TRUE(fs::is_directory(dir.File("a/b/c")));
  // An existing path counts as success; a path through a regular file fails.
  EXPECT_TRUE(CreatePathDirectories(U(dir.File("a/b"))));  // exists
  EXPECT_TRUE(CreatePathDirectories(u"/"));
  tdbtest::WriteFileBytes(dir.File("file"), "x");
  EXPECT_FALSE(CreatePathDirectories(U(dir.File("file/sub"))));
}

class DeleteContentsTest : public ::testing::Test {
 protected:
  // Builds t/ with plain and hidden files, a dot directory, nested folders, a read-only file and,
  // where possible, links into outside/, whose content must survive every deletion.
  void SetUp() override {
    fs::create_directories(Dir.File("t/sub/deeper"));
    fs::create_directories(Dir.File("t/.keep"));
    fs::create_directories(Dir.File("outside"));
    for (const char* f :
         {"t/a.dat", "t/.hidden", "t/sub/b", "t/sub/deeper/c", "t/.keep/k", "outside/precious"})
      tdbtest::WriteFileBytes(Dir.File(f), "x");
    fs::permissions(Dir.File("t/a.dat"), fs::perms::owner_read);  // read-only goes, too
    // HasLinks is true only when both links were made; otherwise Expected drops the link names and
    // TearDown marks the test skipped.
    HasLinks = tdbtest::MakeSymlink(Dir.File("outside"), Dir.File("t/link"), true) &&
               tdbtest::MakeSymlink(Dir.File("outside/precious"), Dir.File("t/filelink"), false);
  }
  // Names expected in t/, less the links where the system makes none.
  std::vector<std::string> Expected(std::vector<std::string> Names) const {
    // Removes "link", any name starting with it, and "filelink".
    if (!HasLinks)
      std::erase_if(Names,
                    [](const std::string& n) { return n.find("link") == 0 || n == "filelink"; });
    return Names;
  }
  void TearDown() override {
    // Skipping in TearDown happens after all checks ran, so the report shows only that the link
    // part went untested.
    if (!HasLinks) GTEST_SKIP() << tdbtest::kNoSymlinks << "; all else was checked";
  }
  // Lists every entry under t/ as a sorted relative path; recursive_directory_iterator does not
  // follow directory links by default, so a link to outside/ shows only as "link".
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(Dir.File("t"));
         it != fs::recursive_directory_iterator(); ++it)
      names.push_back(it->path().lexically_relative(Dir.File("t")).generic_string());
    std::sort(names.begin(), names.end());
    return names;
  }
  tdbtest::TempDir Dir;
  bool HasLinks = false;
};

TEST_F(DeleteContentsTest,
       RecursiveDeletesFilesAndSubdirectoriesButNotDotDirectoriesOrLinkTargets) {
  // Recursive deletion removes everything except the dot directory .keep and its content; the dot
  // file .hidden and the links themselves go, while outside/precious stays.
  EXPECT_TRUE(DeleteDirectoryContents(U(Dir.File("t")), true));
  EXPECT_EQ(Left(), (std::vector<std::string>{".keep", ".keep/k"}));
  EXPECT_TRUE(fs::exists(Dir.File("outside/precious")));
}

TEST_F(DeleteContentsTest, FlatDeletesOnlyFiles) {
  // Flat deletion, given a trailing separator, removes only the files directly in t/, including
  // the read-only one, .hidden and filelink; folders and the folder link remain.
  EXPECT_TRUE(DeleteDirectoryContents(U(Dir.File("t/")), false));
  EXPECT_EQ(Left(),
            Expected({".keep", ".keep/k", "link", "sub", "sub/b", "sub/deeper", "sub/deeper/c"}));
  EXPECT_TRUE(fs::exists(Dir.File("outside/precious")));
}

TEST_F(DeleteContentsTest, RefusesPathsThatAreNotASafeDirectory) {
  // This names the real folder but is relative to the working directory, so it must still be
  // refused.
  const std::string rel = fs::relative(Dir.File("t"), fs::current_path()).string();
  const std::string root = fs::path(Dir.Str()).root_path().string();  // "/" or "C:\\"
  const bool rootLink = tdbtest::MakeSymlink(root, Dir.File("rootlink"), true);
  // Each entry must return false and delete nothing; the final listing shows t/ untouched, and an
  // empty string stands in again when no root link could be made.
  const std::string refused[] = {
      "",                                    // empty
      "t",                                   // relative
      rel,                                   // relative, but naming the real folder
      "/",                                   // root
      "//",                                  // root
      "/..",                                 // root in disguise
      "/./",                                 // root in disguise
      rootLink ? Dir.File("rootlink") : "",  // a link to the root
      "C:",
      "C:/",
      "C:\\",               // bare drives
      Dir.File("t/sub/b"),  // a file
      Dir.File("missing"),  // nothing
  };
  for (const std::string& p : refused) {
    // Flat, so that a broken refusal of the root could not reach far.
    EXPECT_FALSE(DeleteDirectoryContents(U(p), false)) << "'" << p << "'";
  }
  EXPECT_EQ(Left(), Expected({".hidden", ".keep", ".keep/k", "a.dat", "filelink", "link", "sub",
                              "sub/b", "sub/deeper", "sub/deeper/c"}));
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  TdwCriticalSection cs;
  cs.Enter(false);
  // The holder re-enters with the other flag value and TryEnter succeeds.
  EXPECT_TRUE(cs.TryEnter(true));  // the holder may enter again
  bool other = true;
  std::thread t([&] { other = cs.TryEnter(false); });
  t.join();
  EXPECT_FALSE(other);  // readers are exclusive, too
  // Each Enter is matched by a Leave; only after both does another thread's TryEnter succeed.
  cs.Leave(true);
  cs.Leave(false);
  std::thread t2([&] {
    // The thread leaves what it entered, so nothing stays held after the join.
    other = cs.TryEnter();
    if (other) cs.Leave();
  });
  t2.join();
  EXPECT_TRUE(other);
}
