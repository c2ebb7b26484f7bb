// The streams over file systems: the lock-file stream, the engine stream with
// its error numbers and reopen-on-demand, and the buffered file stream.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {
// Converts between the UTF-8 strings the tests write and the UTF-16 names the file system takes,
// so messages and paths can be compared as plain std::string.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
std::string A(const std::u16string& S) { return plat::ToUtf8(S); }

// Adds a per-position key to each byte, so that a unit enciphered twice or
// not at all shows.
class AddCipher : public TTdbEncryption {
 public:
  // Byte i gets 1 + i added, so the key depends on the position within the block: plain {10, 20}
  // becomes {11, 22}, and a second pass would give {12, 24}, which makes doubled or skipped
  // enciphering visible in the file.
  void EncryptBlock(uint8_t* Data, size_t Size) const override {
    for (size_t i = 0; i < Size; ++i) Data[i] = static_cast<uint8_t>(Data[i] + 1 + i);
  }
  // Exact inverse of EncryptBlock; the uint8_t cast wraps both directions modulo 256.
  void DecryptBlock(uint8_t* Data, size_t Size) const override {
    for (size_t i = 0; i < Size; ++i) Data[i] = static_cast<uint8_t>(Data[i] - 1 - i);
  }
};

// Lets a test dictate transfer and lock results.
class ScriptedFileSystem : public TdwOSFileSystem {
 public:
  // While nonzero, both transfers skip the real I/O entirely and report N - ShortBy bytes, so a
  // short transfer can be produced without any real file condition.
  int32_t ShortBy = 0;      // bytes a transfer falls short
  int32_t ShortError = 0;   // last error left by a short transfer
  int32_t LockResult = 99;  // 99: the real LockFile
  int32_t FileRead(int32_t H, int64_t Pos, void* D, int32_t N) override {
    if (ShortBy == 0) return TdwOSFileSystem::FileRead(H, Pos, D, N);
    // The last error is set before the short count is returned, so the stream, which looks at it
    // after a short transfer, sees the scripted cause.
    SetLastError(ShortError);
    return N - ShortBy;
  }
  int32_t FileWrite(int32_t H, int64_t Pos, const void* D, int32_t N) override {
    if (ShortBy == 0) return TdwOSFileSystem::FileWrite(H, Pos, D, N);
    SetLastError(ShortError);
    return N - ShortBy;
  }
  // Any value other than 99 is returned as is without touching the OS lock, letting a test script
  // success, refusal or an error code.
  int32_t LockFile(int32_t H, int64_t S, int64_t E, bool W) override {
    return LockResult == 99 ? TdwOSFileSystem::LockFile(H, S, E, W) : LockResult;
  }
};
}  // namespace

// ---------------------------------------------------------------------------
// TdwFileSystemStream

TEST(FileSystemStream, CreateOpenReadWriteSeek) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fsys;
  const std::u16string name = U(dir.File("lock.net"));
  {
    // The stream holds its handle for the whole block; leaving the block runs the destructor that
    // the exclusive open below depends on.
    TdwFileSystemStream s(name, kModeCreate, &fsys);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.Position(), 11);
    // From the end: size 11 minus 5 gives position 6, the start of "world".
    EXPECT_EQ(s.Seek(-5, TdwSeekOrigin::soEnd), 6);
    char buf[5];
    s.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    // After reading five bytes from 6 the position is 11, so -11 from the current position lands
    // at 0.
    EXPECT_EQ(s.Seek(-11, TdwSeekOrigin::soCurrent), 0);
    EXPECT_EQ(s.Read(buf, 5), 5);
    // A zero-length read returns 0 rather than failing.
    EXPECT_EQ(s.Read(buf, 0), 0);
    s.Seek(9, TdwSeekOrigin::soBeginning);
    // ReadBuffer, unlike Read, insists on the full count and throws when fewer bytes remain;
    // position 9 of 11 leaves two.
    EXPECT_THROW(s.ReadBuffer(buf, 5), EStreamError);  // only 2 bytes left
    s.SetSize(5);
    EXPECT_EQ(s.Size(), 5);
  }
  // The destructor closed the handle: an exclusive open now succeeds.
  const int32_t h = fsys.OpenFile(name, 0x12);
  EXPECT_GE(h, 0);
  fsys.CloseFile(h);
}

TEST(FileSystemStream, OpenAndCreateFailuresRaiseTheirKinds) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fsys;
  const std::string missing = dir.File("missing.net");
  try {
    // The message is built from the name exactly as given, a fixed prefix and the platform text
    // for the error number, so the test rebuilds it character for character.
    TdwFileSystemStream s(U(missing), 0x42, &fsys);
    FAIL() << "no exception";
  } catch (const EdwFileNotFoundError& e) {
    EXPECT_EQ(A(e.Message()), "Cannot open file \"" + missing + "\". " + A(plat::FileErrorText(2)));
  }
  // A missing folder is not "not found": the general open error.
  try {
    // The specific handler comes first, so the test fails if the missing folder is reported as a
    // missing file, and passes only through the general EFOpenError handler.
    TdwFileSystemStream s(U(dir.File("nodir/x.net")), 0x42, &fsys);
    FAIL() << "no exception";
  } catch (const EdwFileNotFoundError&) {
    FAIL() << "a missing folder must not read as a missing file";
  } catch (const EFOpenError&) {
  }
  // With the create mode the same missing folder raises the create error kind instead.
  EXPECT_THROW(TdwFileSystemStream(U(dir.File("nodir/x.net")), kModeCreate, &fsys), EFCreateError);
  // Relative names are reported expanded.
  TdwOSFileSystem based(U(dir.Str()));
  try {
    TdwFileSystemStream s(u"rel.net", 0x40, &based);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_NE(A(e.Message()).find(dir.File("rel.net")), std::string::npos) << A(e.Message());
  }
}

TEST(FileSystemStream, LockRangeRaisesOnlyForErrors) {
  tdbtest::TempDir dir;
  ScriptedFileSystem fsys;
  TdwFileSystemStream s(U(dir.File("l")), kModeCreate, &fsys);
  // With the real OS lock, locking and unlocking a free range both report true.
  EXPECT_TRUE(s.LockRange(0, 4, true));
  EXPECT_TRUE(s.UnlockRange(0, 4, true));
  // A result of 0 counts as a refusal: LockRange returns false without an exception.
  fsys.LockResult = 0;
  EXPECT_FALSE(s.LockRange(0, 4, true));
  // Any other result is an error and is thrown with the storage name and the number in the
  // message.
  fsys.LockResult = 1000;
  try {
    s.LockRange(0, 4, true);
    FAIL() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_EQ(A(e.Message()), "Cannot lock storage \"" + dir.File("l") + "\"; error code = 1000");
  }
}

TEST(FileSystemStream, WrapsAnOpenHandle) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fsys;
  tdbtest::WriteFileBytes(dir.File("f"), "abc");
  const int32_t h = fsys.OpenFile(U(dir.File("f")), 0x12);
  ASSERT_GE(h, 0);
  {
    // CreateFromHandle adopts a handle opened elsewhere, and the stream's destructor closes it, as
    // the open after the block checks.
    auto s = TdwFileSystemStream::CreateFromHandle(h, &fsys);
    EXPECT_EQ(s->Size(), 3);
  }
  EXPECT_EQ(fsys.OpenFile(U(dir.File("f")), 0x40) >= 0, true) << "the stream closed the handle";
}

// ---------------------------------------------------------------------------
// TdwFileSystemTdbStream

class TdbStreamTest : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  ScriptedFileSystem Fs;
  // Each test gets its own temporary directory, so the fixed file name is never shared between
  // tests.
  std::u16string Name() { return U(Dir.File("table.mov")); }
};

TEST_F(TdbStreamTest, ShortReadIsErrorTwoClosesAndTheNextCallReopens) {
  tdbtest::WriteFileBytes(Dir.File("table.mov"), "12345");
  TdwFileSystemTdbStream s(&Fs);
  // Reset opens an existing file and returns 0 on success.
  ASSERT_EQ(s.Reset(Name(), 0x42), 0);
  uint8_t buf[10];
  // Reading 10 bytes from a 5-byte file is short: the call returns -2, records error 2 and closes
  // the handle.
  EXPECT_EQ(s.ReadNBytes(0, 10, buf, false), -2);
  EXPECT_EQ(s.StreamError(), 2);
  EXPECT_FALSE(s.IsOpen());
  // The file is free now: an exclusive open succeeds.
  const int32_t h = Fs.OpenFile(Name(), 0x12);
  ASSERT_GE(h, 0);
  Fs.CloseFile(h);
  // The stream keeps its name and mode after closing, so the next transfer reopens by itself;
  // reading 4 bytes from offset 1 gives "2345".
  EXPECT_EQ(s.ReadNBytes(1, 4, buf, false), 0);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "2345");
}

TEST_F(TdbStreamTest, ClosedStreamReopensForEveryKindOfAccess) {
  TdwFileSystemTdbStream s(&Fs);
  // Rewrite on a missing file creates it, leaving size 0.
  ASSERT_EQ(s.Rewrite(Name(), 0x42, lfrReadUser | lfrWriteUser), 0);
  EXPECT_EQ(s.Size(), 0);
  // Closes first so that every call under test must reopen, and the check afterwards shows the
  // call left the stream open.
  const auto reopenAnd = [&](const char* What, const std::function<int64_t()>& Call,
                             int64_t Expected) {
    s.Close();
    EXPECT_EQ(Call(), Expected) << What;
    EXPECT_TRUE(s.IsOpen()) << What;
  };
  reopenAnd(
      "write", [&] { return s.WriteNBytes(0, 6, "abcdef", false); }, 0);
  reopenAnd(
      "size", [&] { return s.Size(); }, 6);
  // Cut(3) shortens the six bytes to "abc"; the final file content "abcz" shows that TestNBytes
  // then put "z" at offset 3.
  reopenAnd(
      "cut", [&] { return s.Cut(3); }, 0);
  uint8_t buf[3];
  reopenAnd(
      "read", [&] { return s.ReadNBytes(0, 3, buf, false); }, 0);
  reopenAnd(
      "test", [&] { return s.TestNBytes(3, 1, "z"); }, 0);
  EXPECT_EQ(tdbtest::ReadFileBytes(Dir.File("table.mov")), "abcz");
}

TEST_F(TdbStreamTest, OpenCreateAndEraseErrors) {
  TdwFileSystemTdbStream s(&Fs);
  // Reset on a missing file returns -1 with error 1, and since the stream stays closed, Size and
  // reads report -1 as well.
  EXPECT_EQ(s.Reset(Name(), 0x42), -1);
  EXPECT_EQ(s.StreamError(), 1);
  EXPECT_EQ(s.Size(), -1);
  uint8_t b;
  EXPECT_EQ(s.ReadNBytes(0, 1, &b, false), -1);
  // Close clears the recorded error.
  s.Close();
  EXPECT_EQ(s.StreamError(), 0);
  // Rewrite into a missing folder fails with -3.
  EXPECT_EQ(s.Rewrite(U(Dir.File("nodir/x.tra")), 0x12, 0), -3);
  EXPECT_EQ(s.Rewrite(Name(), 0x42, 0), 0);
  // Erase deletes the file the stream last named; a second Erase finds nothing and returns -3, and
  // Reset can no longer reopen it.
  EXPECT_EQ(s.Erase(), 0);
  EXPECT_FALSE(fs::exists(Dir.File("table.mov")));
  EXPECT_EQ(s.Erase(), -3);
  EXPECT_EQ(s.Reset(Name(), 0x42), -1);  // gone for good
}

TEST_F(TdbStreamTest, ShortTransfersAndLockViolations) {
  TdwFileSystemTdbStream s(&Fs);
  ASSERT_EQ(s.Rewrite(Name(), 0x42, 0), 0);
  ASSERT_EQ(s.WriteNBytes(0, 8, "abcdefgh", false), 0);
  uint8_t buf[8];
  // Each case pairs the transfer direction and the scripted last error with the expected result
  // and whether the handle survives.
  struct Case {
    bool Write;
    int32_t Error;
    int16_t Result;
    bool StaysOpen;
  };
  // A short read without a lock error gives -2 and closes; short writes give -3 and close whatever
  // the error; a lock violation in either direction gives -9 and keeps the handle open.
  const Case cases[] = {
      {false, 0, -2, false},
      {false, plat::kErrLockViolation, -9, true},
      {true, 0, -3, false},
      {true, plat::kErrDiskFull, -3, false},
      {true, plat::kErrLockViolation, -9, true},
  };
  for (const Case& c : cases) {
    // Reopen each round, since cases that close would otherwise leave the next one without a
    // handle.
    ASSERT_EQ(s.Reset(Name(), 0x42), 0);
    Fs.ShortBy = 1;
    Fs.ShortError = c.Error;
    const int16_t r =
        c.Write ? s.WriteNBytes(0, 8, "abcdefgh", false) : s.ReadNBytes(0, 8, buf, false);
    // Restores real I/O before the next round's Reset.
    Fs.ShortBy = 0;
    EXPECT_EQ(r, c.Result) << "write " << c.Write << " error " << c.Error;
    EXPECT_EQ(s.IsOpen(), c.StaysOpen) << "write " << c.Write << " error " << c.Error;
  }
}

TEST_F(TdbStreamTest, StaleLockViolationDoesNotTurnEndOfFileIntoErrorNine) {
  TdwFileSystemTdbStream s(&Fs);
  ASSERT_EQ(s.Rewrite(Name(), 0x42, 0), 0);
  Fs.SetLastError(plat::kErrLockViolation);  // left over from an earlier refused lock
  uint8_t buf[4];
  // The read is short only because the file is empty; the leftover lock error is not taken as its
  // cause, so the result stays -2 rather than -9.
  EXPECT_EQ(s.ReadNBytes(0, 4, buf, false), -2);
}

TEST_F(TdbStreamTest, EncryptedTransfersKeepTheCallersBytesPlain) {
  AddCipher cipher;
  TdwFileSystemTdbStream s(&Fs);
  s.SetEncryption(&cipher);
  ASSERT_EQ(s.Rewrite(Name(), 0x42, 0), 0);
  uint8_t plain[5] = {10, 20, 30, 40, 50};
  // With the flag set, the bytes are enciphered on the way to the file, but the caller's array is
  // left as given, as the next checks show.
  ASSERT_EQ(s.WriteNBytes(0, 5, plain, true), 0);
  EXPECT_EQ(plain[0], 10);
  EXPECT_EQ(plain[4], 50);
  // With the flag clear, the first two plain bytes, 10 and 20, are stored raw at offsets 5 and 6.
  ASSERT_EQ(s.WriteNBytes(5, 2, plain, false), 0);
  // 10, 20, 30, 40, 50 plus 1 through 5 gives 11, 22, 33, 44, 55, that is 0x0B to 0x37, followed
  // by the raw 0x0A and 0x14; the key restarts at each block, not at each file offset.
  EXPECT_EQ(tdbtest::ReadFileBytes(Dir.File("table.mov")),
            std::string("\x0B\x16\x21\x2C\x37\x0A\x14"));
  uint8_t back[5] = {};
  ASSERT_EQ(s.ReadNBytes(0, 5, back, true), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(plain, plain + 5));
  // A raw read returns the stored enciphered byte, 11 for plain 10.
  ASSERT_EQ(s.ReadNBytes(0, 2, back, false), 0);  // raw
  EXPECT_EQ(back[0], 11);
}

TEST_F(TdbStreamTest, WholeFileLockNestsAndIsGivenUpAtTheLastUnlock) {
  // Two streams on one file act as two users; b gets few, short retries so its refused locks
  // return quickly.
  TdwFileSystemTdbStream a(&Fs), b(&Fs);
  ASSERT_EQ(a.Rewrite(Name(), 0x42, 0), 0);
  ASSERT_EQ(b.Reset(Name(), 0x42), 0);
  b.FLockTries = 3;
  b.FLockPauseMinMs = 1;
  b.FLockPauseSpanMs = 2;
  // Lock returns 1 on success and nests: each further Lock by the holder only raises its count.
  EXPECT_EQ(a.Lock(), 1);
  EXPECT_EQ(a.Lock(), 1);
  EXPECT_EQ(a.LockCount(), 2);
  // While a holds the lock, all of b's tries fail: -9, error 9, and b's count stays 0.
  EXPECT_EQ(b.Lock(), -9);
  EXPECT_EQ(b.StreamError(), 9);
  EXPECT_EQ(b.LockCount(), 0);
  a.Unlock();
  EXPECT_EQ(b.Lock(), -9);  // still held once
  a.Unlock();
  EXPECT_EQ(a.LockCount(), 0);
  EXPECT_EQ(b.Lock(), 1);
  b.Unlock();
  // Unlock at count 0 is ignored, so the count never goes below zero.
  a.Unlock();  // one too many: nothing happens
  EXPECT_EQ(a.LockCount(), 0);
}

TEST_F(TdbStreamTest, WholeFileLockWaitsWithPausesAndReportsLockErrors) {
  TdwFileSystemTdbStream a(&Fs);
  ASSERT_EQ(a.Rewrite(Name(), 0x42, 0), 0);
  a.FLockTries = 4;
  a.FLockPauseMinMs = 20;
  a.FLockPauseSpanMs = 10;
  // A scripted 0 refuses every try, so all four tries run with a pause between each two.
  Fs.LockResult = 0;
  const uint32_t t0 = plat::TickCount();
  EXPECT_EQ(a.Lock(), -9);
  // Three pauses of 20..29 ms between four tries, read on a clock that may
  // advance in steps.
  EXPECT_GE(static_cast<uint32_t>(plat::TickCount() - t0) + plat::TickStepMs(), 60u);
  Fs.LockResult = -1;
  // A result of -1 is an error rather than a refusal and gives -6 without raising the count.
  EXPECT_EQ(a.Lock(), -6);
  EXPECT_EQ(a.LockCount(), 0);
  Fs.LockResult = 5;
  EXPECT_FALSE(a.LockRange(0, 1, true));  // an error reads as "not locked", no exception
}

TEST_F(TdbStreamTest, RangeLocksOfTheEngineStream) {
  TdwFileSystemTdbStream a(&Fs), b(&Fs);
  ASSERT_EQ(a.Rewrite(Name(), 0x42, 0), 0);
  ASSERT_EQ(b.Reset(Name(), 0x42), 0);
  // Locks bytes 10 to 14: offset 14 lies inside and 15 just past the end, as b's checks show.
  EXPECT_TRUE(a.LockRange(10, 5, true));
  EXPECT_TRUE(b.IsRangeLocked(14, 1));
  EXPECT_FALSE(b.IsRangeLocked(15, 1));
  // Another stream's range overlapping byte 12 makes the lock fail with false until a unlocks.
  EXPECT_FALSE(b.LockRange(12, 1, true));
  EXPECT_TRUE(a.UnlockRange(10, 5, true));
  EXPECT_TRUE(b.LockRange(12, 1, true));
}

// ---------------------------------------------------------------------------
// TdwBufferedFileStream

TEST(BufferedFileStream, ReadsAcrossBufferRefillsAndSeeks) {
  tdbtest::TempDir dir;
  // Byte i is i % 251, so a chunk read from the wrong offset differs from the expected bytes.
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  tdbtest::WriteFileBytes(dir.File("import.txt"), content);
  TdwBufferedFileStream s(U(dir.File("import.txt")), 0x40, 1);
  std::string got;
  char buf[700];
  // Reads 700-byte chunks until Read returns 0; the last chunk holds 5000 - 7 * 700 = 100 bytes.
  for (int32_t n; (n = s.Read(buf, 700)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, content);
  EXPECT_EQ(s.Position(), 5000);
  // From the end: 5000 - 10 = 4990.
  EXPECT_EQ(s.Seek(-10, TdwSeekOrigin::soEnd), 4990);
  EXPECT_EQ(s.Read(buf, 700), 10);
  EXPECT_EQ(std::string(buf, 10), content.substr(4990));
  EXPECT_EQ(s.Seek(1030, TdwSeekOrigin::soBeginning), 1030);
  EXPECT_EQ(s.Seek(0, TdwSeekOrigin::soCurrent), 1030);
  // Relative to the current position: 1030 - 30 = 1000.
  EXPECT_EQ(s.Seek(-30, TdwSeekOrigin::soCurrent), 1000);
  EXPECT_EQ(s.Read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), content.substr(1000, 100));
  // A negative target fails with -1 and leaves the position at 1100, where the previous read
  // ended.
  EXPECT_EQ(s.Seek(-1, TdwSeekOrigin::soBeginning), -1);
  EXPECT_EQ(s.Position(), 1100);
}

TEST(BufferedFileStream, WritesGoThroughAndAreReadBack) {
  tdbtest::TempDir dir;
  {
    TdwBufferedFileStream s(U(dir.File("out.txt")), 0xFF00, 4);
    EXPECT_EQ(s.Write("0123456789", 10), 10);
    s.Seek(0, TdwSeekOrigin::soBeginning);
    char buf[4];
    EXPECT_EQ(s.Read(buf, 4), 4);    // fills the buffer with the whole file
    // The write lands in the file at the current position 4, inside the range the buffer already
    // holds.
    EXPECT_EQ(s.Write("AB", 2), 2);  // at position 4
    // Reading continues at 6, right after the two written bytes.
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    s.Seek(0, TdwSeekOrigin::soBeginning);
    char all[10];
    EXPECT_EQ(s.Read(all, 10), 10);
    EXPECT_EQ(std::string(all, 10), "0123AB6789") << "the buffer must not serve stale bytes";
  }
  // After destruction the file holds the overwritten bytes, so the write did not stay only in the
  // buffer.
  EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("out.txt")), "0123AB6789");
}

TEST(BufferedFileStream, FailuresRaiseWithTheName) {
  tdbtest::TempDir dir;
  const std::string missing = dir.File("missing.txt");
  try {
    TdwBufferedFileStream s(U(missing), 0x40, 8);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    // This stream's message differs from TdwFileSystemStream's: no quotes around the name, a colon
    // after it and a closing period.
    EXPECT_EQ(A(e.Message()),
              "Cannot open file stream " + missing + ": " + A(plat::FileErrorText(2)) + ".");
  }
  // The mode that created out.txt above raises EFCreateError when the folder is missing.
  EXPECT_THROW(TdwBufferedFileStream(U(dir.File("nodir/x")), 0xFF00, 8), EFCreateError);
}
