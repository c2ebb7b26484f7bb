// Byte-range locks and share modes of the OS file system, between handles of
// one process and between processes.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Converts the UTF-8 paths that the test and child arguments use into the UTF-16 paths the file
// system takes.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// Waits until the child has written its marker file.
bool WaitForMarker(const std::string& Path) {
  // Polls every 10 ms for at most 1000 rounds, so it gives up and returns false after roughly ten
  // seconds.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(Path)) return true;
    plat::SleepMs(10);
  }
  return false;
}

// A child that has taken something and holds it until it is killed.
struct Holder {
  plat::ChildProcess Child;
  // Killing and then reaping the child releases whatever it holds when the Holder leaves scope,
  // before the fixture closes its own handles.
  ~Holder() {
    plat::KillChild(Child);
    plat::WaitChild(Child);
  }
};

// The marker is written only after the child has taken its lock or open, so the parent's
// WaitForMarker means the resource is held; the endless sleep leaves a kill as the only way out.
void HoldForever(const std::string& Marker) {
  tdbtest::WriteFileBytes(Marker, "ready");
  for (;;) plat::SleepMs(1000);
}

}  // namespace

// args: file, start, end, marker. Locks [start, end) and holds it.
TDB_CHILD(holdrange) {
  TdwOSFileSystem fs;
  const int32_t h = fs.OpenFile(U(args.at(0)), kOpenReadWrite | kShareDenyNone);
  if (h < 0) return 2;
  // Exit code 2 means the open failed and 3 means the lock was not granted; LockFile returns 1 on
  // success.
  if (fs.LockFile(h, std::stoll(args.at(1)), std::stoll(args.at(2)), true) != 1) return 3;
  HoldForever(args.at(3));
  return 0;
}

// args: file, mode, marker. Keeps the file open with that mode.
TDB_CHILD(holdopen) {
  TdwOSFileSystem fs;
  // The mode arrives as a decimal string and is parsed with stoi; exit code 2 means the open
  // failed.
  if (fs.OpenFile(U(args.at(0)), std::stoi(args.at(1))) < 0) return 2;
  HoldForever(args.at(2));
  return 0;
}

// args: file, mode. Exit 0 when the open succeeds, 1 when it fails with a
// sharing violation, 2 otherwise.
TDB_CHILD(tryopen) {
  TdwOSFileSystem fs;
  const int32_t h = fs.OpenFile(U(args.at(0)), std::stoi(args.at(1)));
  if (h >= 0) return 0;
  return fs.GetLastError() == plat::kErrSharingViolation ? 1 : 2;
}

class LockTest : public ::testing::Test {
 protected:
  // Two handles with shared opens on one 100-byte file, so any refusal between A and B comes from
  // byte-range locks and not from share modes.
  void SetUp() override {
    FPath = Dir.File("lock.net");
    tdbtest::WriteFileBytes(FPath, std::string(100, 'x'));
    A = Fs.OpenFile(U(FPath), kOpenReadWrite | kShareDenyNone);
    B = Fs.OpenFile(U(FPath), kOpenReadWrite | kShareDenyNone);
    ASSERT_GE(A, 0);
    ASSERT_GE(B, 0);
  }
  // A test that closes A itself sets it to -1 before this runs.
  void TearDown() override {
    Fs.CloseFile(A);
    Fs.CloseFile(B);
  }
  plat::ChildProcess SpawnHolder(int64_t Start, int64_t End) {
    // Each child gets a fresh marker name from FMarkers, so an earlier child's marker cannot
    // satisfy the wait.
    const std::string marker = Dir.File("marker" + std::to_string(FMarkers++));
    auto c = tdbtest::SpawnChild("holdrange",
                                 {FPath, std::to_string(Start), std::to_string(End), marker});
    EXPECT_TRUE(WaitForMarker(marker)) << "child did not take its lock";
    return c;
  }

  tdbtest::TempDir Dir;
  std::string FPath;
  TdwOSFileSystem Fs;
  int32_t A = -1, B = -1;
  int FMarkers = 0;
};

TEST_F(LockTest, OverlappingLocksOfTwoHandlesConflictAndLockExactlyTheRange) {
  // Bytes 30..85: 56 bytes.
  ASSERT_EQ(Fs.LockFile(A, 30, 86, true), 1);
  struct Case {
    int64_t Start, End;
    int32_t Expected;
  };
  // Ranges are half-open. 29..30 ends just before byte 30 and 86..87 starts just after byte 85, so
  // both are granted; 30..31 and 85..86 touch the first and last locked byte, and 0..200 and
  // 50..60 overlap, so all four are refused.
  const Case cases[] = {
      {29, 30, 1}, {30, 31, 0}, {85, 86, 0}, {86, 87, 1}, {0, 200, 0}, {50, 60, 0},
  };
  for (const Case& c : cases) {
    const int32_t r = Fs.LockFile(B, c.Start, c.End, false);  // read locks are exclusive, too
    EXPECT_EQ(r, c.Expected) << c.Start << ".." << c.End;
    // A granted lock is given back so that each case starts with only A's lock in place.
    if (r == 1) {
      EXPECT_EQ(Fs.UnlockFile(B, c.Start, c.End, false), 1);
    }
  }
}

TEST_F(LockTest, RefusalReturnsAtOnceWithLockViolation) {
  ASSERT_EQ(Fs.LockFile(A, 0, 4, true), 1);
  const uint32_t t0 = plat::TickCount();
  // A hundred refusals within 500 ms shows that LockFile does not wait for the holder to let go.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Fs.LockFile(B, 0, 4, true), 0);
  // The unsigned subtraction still gives the elapsed ticks if the counter wraps between the two
  // readings.
  EXPECT_LT(static_cast<uint32_t>(plat::TickCount() - t0), 500u);
  EXPECT_EQ(Fs.GetLastError(), plat::kErrLockViolation);
}

TEST_F(LockTest, LockDiesWithItsHandleButNotWithAnotherHandleOfTheFile) {
  ASSERT_EQ(Fs.LockFile(A, 10, 20, true), 1);
  // Closing an unrelated handle of the same file keeps A's lock (a plain
  // POSIX record lock would be lost here).
  const int32_t c = Fs.OpenFile(U(FPath), kOpenRead | kShareDenyNone);
  ASSERT_GE(c, 0);
  Fs.CloseFile(c);
  // B is still refused after c closes, so A's lock survived; it is freed only once A itself is
  // closed.
  EXPECT_EQ(Fs.LockFile(B, 10, 20, true), 0);
  Fs.CloseFile(A);
  A = -1;
  EXPECT_EQ(Fs.LockFile(B, 10, 20, true), 1);
}

TEST_F(LockTest, LockMayLieBeyondTheEndOfTheFile) {
  // The lock sits far past the 100-byte end, and the size check shows that taking it does not grow
  // the file.
  ASSERT_EQ(Fs.LockFile(A, 1000000, 1000001, true), 1);
  EXPECT_EQ(Fs.LockFile(B, 1000000, 1000001, true), 0);
  EXPECT_EQ(Fs.GetFileSize(A), 100);
}

TEST_F(LockTest, SameHandleCannotLockOverlapAndMustUnlockExactRange) {
  ASSERT_EQ(Fs.LockFile(A, 0, 10, true), 1);
  // 5..15 overlaps A's own 0..10 and is refused; 10..15 starts exactly where 0..10 ends.
  EXPECT_EQ(Fs.LockFile(A, 5, 15, true), 0);
  EXPECT_EQ(Fs.LockFile(A, 10, 15, true), 1);  // adjacent is fine
  // Only a whole locked range can be given back; the failed attempt frees nothing.
  EXPECT_EQ(Fs.UnlockFile(A, 0, 5, true), 0);
  EXPECT_EQ(Fs.LockFile(B, 0, 1, true), 0);
  EXPECT_EQ(Fs.UnlockFile(A, 0, 10, true), 1);
  EXPECT_EQ(Fs.LockFile(B, 0, 1, true), 1);
  EXPECT_EQ(Fs.LockFile(B, 12, 13, true), 0);  // A's second range stays
}

TEST_F(LockTest, OnlyTheLow32BitsOfThePositionsCount) {
  const int64_t high = int64_t{1} << 32;
  // With the high 32 bits dropped, high+5..high+7 is 5..7, so B's 6..7 conflicts and unlocking
  // 5..7 releases it.
  ASSERT_EQ(Fs.LockFile(A, high + 5, high + 7, true), 1);
  EXPECT_EQ(Fs.LockFile(B, 6, 7, true), 0);
  EXPECT_EQ(Fs.UnlockFile(A, 5, 7, true), 1);
  // An empty range is an error, not a refusal.
  EXPECT_EQ(Fs.LockFile(A, 5, 5, true), -1);
}

TEST_F(LockTest, IsRangeLockedSeesAnotherHandleAndLeavesFreeRangesFree) {
  TdwFileSystemStream sa(U(FPath), kOpenReadWrite | kShareDenyNone, &Fs);
  TdwFileSystemStream sb(U(FPath), kOpenReadWrite | kShareDenyNone, &Fs);
  // IsRangeLocked takes a start and a length, so (50, 10) covers bytes 50..59, which includes the
  // held byte 55.
  ASSERT_TRUE(sa.LockRange(55, 1, true));
  EXPECT_TRUE(sb.IsRangeLocked(55, 1));
  EXPECT_TRUE(sb.IsRangeLocked(50, 10));
  EXPECT_FALSE(sb.IsRangeLocked(56, 1));
  // The trial lock was given back: a third handle can take the range.
  EXPECT_EQ(Fs.LockFile(A, 56, 57, true), 1);
  // The holder itself also sees its range as taken, and keeps it.
  EXPECT_TRUE(sa.IsRangeLocked(55, 1));
  EXPECT_TRUE(sb.IsRangeLocked(55, 1));
}

TEST_F(LockTest, LockOfAnotherProcessConflictsAndDiesWhenItIsKilled) {
  // The child holds bytes 30..85, the same range the in-process overlap test uses.
  Holder h{SpawnHolder(30, 86)};
  EXPECT_EQ(Fs.LockFile(A, 85, 86, true), 0);
  EXPECT_EQ(Fs.LockFile(A, 86, 87, true), 1);
  TdwFileSystemStream s(U(FPath), kOpenReadWrite | kShareDenyNone, &Fs);
  EXPECT_TRUE(s.IsRangeLocked(30, 1));
  EXPECT_FALSE(s.IsRangeLocked(29, 1));
  plat::KillChild(h.Child);
  // 128 + 9 is the status WaitChild reports for a child ended by signal 9.
  EXPECT_EQ(plat::WaitChild(h.Child), 128 + 9);
  // (30, 56) spans exactly the child's bytes 30..85, so false here means the whole range was
  // released by the kill.
  EXPECT_FALSE(s.IsRangeLocked(30, 56));
  EXPECT_EQ(Fs.LockFile(B, 30, 86, true), 1);
}

TEST_F(LockTest, LockBeyondTheEndHoldsAcrossProcesses) {
  Holder h{SpawnHolder(5000000, 5000004)};
  // Byte 5000003 is the last one the child holds, so the next byte is free.
  EXPECT_EQ(Fs.LockFile(A, 5000003, 5000004, true), 0);
  EXPECT_EQ(Fs.LockFile(A, 5000004, 5000005, true), 1);
}

// ---------------------------------------------------------------------------
// Share modes

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPath = Dir.File("data.dat");
    // Only the file is made here; each test opens it with the modes it needs.
    tdbtest::WriteFileBytes(FPath, "content");
  }
  plat::ChildProcess SpawnOpen(int32_t Mode) {
    const std::string marker = Dir.File("open" + std::to_string(FMarkers++));
    // The mode travels to the child as a decimal string.
    auto c = tdbtest::SpawnChild("holdopen", {FPath, std::to_string(Mode), marker});
    EXPECT_TRUE(WaitForMarker(marker)) << "child could not open with mode " << Mode;
    return c;
  }
  int TryOpenInChild(int32_t Mode) {
    // Returns the child's exit code: 0 when the open succeeded, 1 on a sharing violation, 2 for
    // any other failure.
    auto c = tdbtest::SpawnChild("tryopen", {FPath, std::to_string(Mode)});
    return plat::WaitChild(c);
  }

  tdbtest::TempDir Dir;
  std::string FPath;
  TdwOSFileSystem Fs;
  int FMarkers = 0;
};

TEST_F(ShareTest, ExclusiveOpenFailsWhileAnotherProcessHasTheFileOpen) {
  for (const int32_t held : {0x40, 0x42, 0x12, 0x10}) {
    // Each holder is killed at the end of its loop pass, so every held mode is tested alone.
    Holder h{SpawnOpen(held)};
    for (const int32_t mode : {0x10, 0x12, 0x00}) {
      EXPECT_EQ(Fs.OpenFile(U(FPath), mode), -1) << "held " << held << " mode " << mode;
      EXPECT_EQ(Fs.GetLastError(), plat::kErrSharingViolation);
    }
  }
  // Once the holder is gone, the exclusive open succeeds.
  const int32_t h = Fs.OpenFile(U(FPath), 0x12);
  EXPECT_GE(h, 0);
  Fs.CloseFile(h);
}

TEST_F(ShareTest, SharedOpensOfTwoProcessesSucceedTogether) {
  Holder h{SpawnOpen(0x42)};
  // Each handle is closed before the next mode is tried, so the two opens do not meet each other.
  for (const int32_t mode : {0x40, 0x42}) {
    const int32_t f = Fs.OpenFile(U(FPath), mode);
    EXPECT_GE(f, 0) << "mode " << mode;
    Fs.CloseFile(f);
  }
}

TEST_F(ShareTest, AnotherProcessIsRefusedWhileWeHoldTheFileExclusively) {
  const int32_t f = Fs.OpenFile(U(FPath), 0x12);
  ASSERT_GE(f, 0);
  EXPECT_EQ(TryOpenInChild(0x40), 1);
  EXPECT_EQ(TryOpenInChild(0x10), 1);
  Fs.CloseFile(f);
  EXPECT_EQ(TryOpenInChild(0x10), 0);
}

TEST_F(ShareTest, ReadOnlyExclusiveOpenKeepsOthersOut) {
  const int32_t f = Fs.OpenFile(U(FPath), 0x10);
  ASSERT_GE(f, 0);
  EXPECT_EQ(TryOpenInChild(0x40), 1);
  char c = 0;
  EXPECT_EQ(Fs.FileWrite(f, 0, &c, 1), -1) << "a read-only handle must not write";
  EXPECT_EQ(Fs.GetLastError(), plat::kErrAccessDenied);
  Fs.CloseFile(f);
}

TEST_F(ShareTest, ExclusiveAndSharedHandlesOfOneProcessExcludeEachOther) {
  const int32_t s = Fs.OpenFile(U(FPath), 0x42);
  ASSERT_GE(s, 0);
  // The exclusive open is refused by a handle of the same process, while a second shared open
  // still succeeds.
  EXPECT_EQ(Fs.OpenFile(U(FPath), 0x12), -1);
  const int32_t s2 = Fs.OpenFile(U(FPath), 0x40);
  EXPECT_GE(s2, 0);
  Fs.CloseFile(s2);
  Fs.CloseFile(s);
}

TEST_F(ShareTest, CreateOfAFileOpenElsewhereFailsAndKeepsItsContent) {
  Holder h{SpawnOpen(0x42)};
  // The refused create must leave the held file's bytes untouched.
  EXPECT_EQ(Fs.CreateFile(U(FPath)), -1);
  EXPECT_EQ(Fs.GetLastError(), plat::kErrSharingViolation);
  EXPECT_EQ(tdbtest::ReadFileBytes(FPath), "content");
}

TEST_F(ShareTest, PhysicallyExclusiveFileSystemOpensUnsharedWhateverIsAsked) {
  // With this flag, the shared mode asked for below still keeps out both a child process and a
  // second TdwOSFileSystem in this process.
  Fs.FPhysicallyExclusive = true;
  const int32_t f = Fs.OpenFile(U(FPath), 0x42);
  ASSERT_GE(f, 0);
  EXPECT_EQ(TryOpenInChild(0x40), 1);
  TdwOSFileSystem other;
  EXPECT_EQ(other.OpenFile(U(FPath), 0x40), -1);
  Fs.CloseFile(f);
}

TEST_F(ShareTest, InvalidModesFailWithHandleMinusOne) {
  // Every mode in the list, -1 included, must fail with handle -1 and an invalid-parameter error
  // rather than a sharing violation.
  for (const int32_t mode : {0x03, 0x43, 0x50, 0xFF00, -1}) {
    EXPECT_EQ(Fs.OpenFile(U(FPath), mode), -1) << "mode " << mode;
    EXPECT_EQ(Fs.GetLastError(), plat::kErrInvalidParameter);
  }
}
