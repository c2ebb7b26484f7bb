/*
 * Checks the platform file layer through its public calls. A file's identity taken from an open
 * handle must match the one taken from its path, and it must tell when that file is deleted or
 * replaced. Handles may transfer bytes only as their access allows. Attributes and directory calls
 * are checked, along with packed dates and path helpers. Range locks must stay with the handle
 * that took them, even when many threads open and close the same file at once.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {
// Paths are built in UTF-8 by the test helpers and converted to the UTF-16 strings the platform
// calls take.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
}  // namespace

TEST(Files, IdentityTellsADeletedOrReplacedFile) {
  tdbtest::TempDir dir;
  const std::u16string path = U(dir.File("x.net"));
  // A negative result means the file could not be created.
  const int32_t h = plat::CreateFile(path);
  ASSERT_GE(h, 0);
  plat::FileIdentity open, onDisk;
  ASSERT_TRUE(plat::HandleIdentity(h, open));
  ASSERT_TRUE(plat::PathIdentity(path, onDisk));
  // Right after creation, the identity read through the handle and the one read through the name
  // must agree.
  EXPECT_EQ(open, onDisk);
  EXPECT_EQ(open.LinkCount, 1u);

  if (plat::RunsOnWindows()) {
    // Windows refuses to delete a file that a handle without delete sharing
    // (every handle of ours) has open; once closed, it is gone.
    EXPECT_FALSE(plat::DeleteFile(path));
    EXPECT_EQ(plat::LastFileError(), plat::kErrSharingViolation);
    ASSERT_TRUE(plat::HandleIdentity(h, onDisk));
    EXPECT_EQ(onDisk, open);
    plat::CloseFile(h);
    ASSERT_TRUE(plat::DeleteFile(path));
    EXPECT_FALSE(plat::PathIdentity(path, onDisk));
    EXPECT_EQ(plat::LastFileError(), plat::kErrFileNotFound);
    EXPECT_FALSE(plat::CloseFile(h));
    EXPECT_EQ(plat::LastFileError(), plat::kErrInvalidHandle);
    return;
  }
  // Elsewhere, deleting an open file succeeds, and the handle goes on describing the now unnamed
  // file with a link count of zero.
  ASSERT_TRUE(plat::DeleteFile(path));
  plat::FileIdentity deleted;
  ASSERT_TRUE(plat::HandleIdentity(h, deleted));
  EXPECT_EQ(deleted.LinkCount, 0u);
  EXPECT_FALSE(plat::PathIdentity(path, onDisk));
  EXPECT_EQ(plat::LastFileError(), plat::kErrFileNotFound);

  const int32_t h2 = plat::CreateFile(path);  // a new file under the old name
  ASSERT_GE(h2, 0);
  ASSERT_TRUE(plat::PathIdentity(path, onDisk));
  // A file created under the old name must not pass for the one the first handle still holds.
  EXPECT_FALSE(onDisk.SameFile(open));
  plat::CloseFile(h);
  plat::CloseFile(h2);
  // A second close of the same number fails and reports an invalid handle.
  EXPECT_FALSE(plat::CloseFile(h2));
  EXPECT_EQ(plat::LastFileError(), plat::kErrInvalidHandle);
}

TEST(Files, HandlesTransferOnlyWhatTheirAccessAllows) {
  tdbtest::TempDir dir;
  const std::u16string path = U(dir.File("f"));
  tdbtest::WriteFileBytes(dir.File("f"), "abc");
  char c = 0;
  const int32_t r = plat::OpenFile(path, plat::FileAccess::Read, plat::FileShare::DenyNone);
  const int32_t w = plat::OpenFile(path, plat::FileAccess::Write, plat::FileShare::DenyNone);
  ASSERT_GE(r, 0);
  ASSERT_GE(w, 0);
  EXPECT_EQ(plat::ReadAt(r, 0, &c, 1), 1);
  // A read-only handle cannot write; the failure returns -1 and sets the access-denied error.
  EXPECT_EQ(plat::WriteAt(r, 0, "x", 1), -1);
  EXPECT_EQ(plat::LastFileError(), plat::kErrAccessDenied);
  // Truncating also needs write access, so it fails on the read handle.
  EXPECT_FALSE(plat::SetFileEnd(r, 0));
  EXPECT_EQ(plat::WriteAt(w, 0, "x", 1), 1);
  EXPECT_EQ(plat::ReadAt(w, 0, &c, 1), -1);
  // A number that no open call returned is rejected as an invalid handle.
  EXPECT_EQ(plat::ReadAt(12345, 0, &c, 1), -1);
  EXPECT_EQ(plat::LastFileError(), plat::kErrInvalidHandle);
  plat::CloseFile(r);
  plat::CloseFile(w);
  // Only the one write through the write handle reached the file, replacing the first byte.
  EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("f")), "xbc");
}

TEST(Files, ReadOnlyAttributeAndDirectories) {
  tdbtest::TempDir dir;
  tdbtest::WriteFileBytes(dir.File("f"), "abc");
  const std::u16string path = U(dir.File("f"));
  EXPECT_EQ(plat::FileAttributes(path) & plat::kFileAttrReadOnly, 0u);
  ASSERT_TRUE(plat::SetFileAttributes(path, plat::kFileAttrReadOnly));
  EXPECT_NE(plat::FileAttributes(path) & plat::kFileAttrReadOnly, 0u);
  ASSERT_TRUE(plat::SetFileAttributes(path, 0));
  EXPECT_EQ(plat::FileAttributes(path) & plat::kFileAttrReadOnly, 0u);
  // A missing path yields the invalid-attributes value rather than zero, so callers can tell it
  // apart from a file with no attributes set.
  EXPECT_EQ(plat::FileAttributes(U(dir.File("missing"))), plat::kFileAttrInvalid);
  EXPECT_NE(plat::FileAttributes(U(dir.Str())) & plat::kFileAttrDirectory, 0u);

  ASSERT_TRUE(plat::CreateDirectory(U(dir.File("d"))));
  tdbtest::WriteFileBytes(dir.File("d/x"), "");
  // A directory that still holds a file cannot be removed, and the error says it is not empty.
  EXPECT_FALSE(plat::RemoveDirectory(U(dir.File("d"))));
  EXPECT_EQ(plat::LastFileError(), plat::kErrDirNotEmpty);
  EXPECT_FALSE(plat::DeleteFile(U(dir.File("d"))));  // no directory through DeleteFile
  EXPECT_TRUE(fs::exists(dir.File("d/x")));
  EXPECT_FALSE(plat::RemoveDirectory(path));  // a file through RemoveDirectory
  EXPECT_TRUE(fs::exists(dir.File("f")));
}

TEST(Files, PackedDateTime) {
  struct Case {
    int Y, Mo, D, H, Mi, S;
    uint32_t Packed;
  };
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x00210000},
      {1970, 6, 1, 12, 0, 0, 0x00210000},  // before the epoch of the format
      {2024, 2, 29, 23, 59, 59, (44u << 25 | 2u << 21 | 29u << 16) | (23u << 11 | 59u << 5 | 29u)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::PackDateTime(c.Y, c.Mo, c.D, c.H, c.Mi, c.S), c.Packed) << c.Y;
}

TEST(Files, TempPathAndFullPath) {
  const bool windows = plat::RunsOnWindows();
  const std::u16string t = plat::TempPath();
  ASSERT_FALSE(t.empty());
  // The temporary directory ends with a separator, so a file name can be appended directly.
  EXPECT_EQ(t.back(), plat::PathSeparator());
  const std::u16string absolute = windows ? u"C:\\a\\b" : u"/a/b";
  EXPECT_EQ(plat::FullPathName(absolute), absolute);
  const std::u16string rel = plat::FullPathName(u"x.txt");
  if (windows) {
    EXPECT_EQ(rel.substr(1, 2), u":\\");  // a drive
  } else {
    EXPECT_EQ(rel.front(), u'/');
  }
  // The relative name is resolved against a directory, so the result ends with a separator
  // followed by the five characters of x.txt, six in all.
  EXPECT_EQ(rel.substr(rel.size() - 6), plat::PathSeparator() + std::u16string(u"x.txt"));
}

TEST(Files, HandlesOfManyThreadsKeepTheirOwnLocks) {
  tdbtest::TempDir dir;
  const std::u16string path = U(dir.File("shared.net"));
  tdbtest::WriteFileBytes(dir.File("shared.net"), "");
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread locks bytes t*10 to t*10+4, so no two threads' ranges overlap and any conflict
      // comes from a thread's own two handles.
      const uint64_t start = static_cast<uint64_t>(t) * 10;
      for (int i = 0; i < 200; ++i) {
        const int32_t a =
            plat::OpenFile(path, plat::FileAccess::ReadWrite, plat::FileShare::DenyNone);
        const int32_t b =
            plat::OpenFile(path, plat::FileAccess::ReadWrite, plat::FileShare::DenyNone);
        // Failures are counted in an atomic and checked once all threads have joined.
        if (a < 0 || b < 0) ++faults;
        // LockRange returns 1 when it takes the range; the later calls expect 0 when the range is
        // held.
        if (plat::LockRange(a, start, 5) != 1) ++faults;
        // Byte start+4 lies inside the five bytes a holds, so b must be refused.
        if (plat::LockRange(b, start + 4, 1) != 0) ++faults;
        // Closing reuses descriptor numbers: b must not inherit a's bookkeeping.
        plat::CloseFile(a);
        if (plat::LockRange(b, start, 5) != 1) ++faults;
        plat::CloseFile(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}
