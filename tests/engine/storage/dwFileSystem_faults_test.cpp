// The fault-injecting file system the crash tests rely on: its faults must hit
// exactly the operation asked for, look like the real file system's failures,
// and a power cut must leave exactly the last flushed content.
#include <gtest/gtest.h>

#include <string>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Files.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/FaultFileSystem.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using tdbtest::FaultAction;
using tdbtest::FaultFileSystem;

namespace {

constexpr int kChunks = 5;
constexpr int kChunkSize = 10;

// Chunk I: ten bytes of 'A' + I at offset 10 * I.
int32_t WriteChunk(TdwFileSystem& Fs, int32_t H, int I) {
  const std::string chunk(kChunkSize, static_cast<char>('A' + I));
  return Fs.FileWrite(H, int64_t{I} * kChunkSize, chunk.data(), kChunkSize);
}

// The file after chunks 0..Count-1.
std::string Chunks(int Count) {
  std::string s;
  for (int i = 0; i < Count; ++i) s += std::string(kChunkSize, static_cast<char>('A' + i));
  return s;
}

struct FaultFs : ::testing::Test {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Os{plat::FromUtf8(Dir.Str())};
  FaultFileSystem Fs{Os};
  // The file's bytes as any reader sees them. Windows refuses a second open of
  // a file held unshared, so there it is read through Held, the handle that
  // holds it, past the fault file system.
  std::string Raw(const std::string& Name, int32_t Held = -1) {
    if (Held < 0 || !plat::RunsOnWindows()) return tdbtest::ReadFileBytes(Dir.File(Name));
    const int64_t size = Os.GetFileSize(Held);
    if (size < 0 || size > (int64_t{1} << 20)) return "<size " + std::to_string(size) + ">";
    std::string s(static_cast<size_t>(size), '\0');
    if (size > 0 && Os.FileRead(Held, 0, s.data(), static_cast<int32_t>(size)) != size)
      return "<unreadable>";
    return s;
  }
};

TEST_F(FaultFs, FailsExactlyTheArmedWriteLikeAFullDisk) {
  struct Case {
    FaultAction Action;
    int N;
    std::string Expected;  // '.' marks a chunk that never reached the file
  };
  const std::string blank(kChunkSize, '\0');
  const Case cases[] = {
      {FaultAction::Fail, 1, blank + Chunks(5).substr(10)},
      {FaultAction::Fail, 3, Chunks(2) + blank + Chunks(5).substr(30)},
      {FaultAction::Fail, 5, Chunks(4)},
      {FaultAction::FailFromOn, 3, Chunks(2)},
      {FaultAction::Fail, 6, Chunks(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    const int32_t h = Fs.CreateFile(u"data.dat");
    ASSERT_GE(h, 0);
    Fs.Arm(c.N, c.Action, tdbtest::kFaultWrite);
    for (int i = 0; i < kChunks; ++i) {
      const bool fails = i + 1 == c.N || (c.Action == FaultAction::FailFromOn && i + 1 > c.N);
      Fs.SetLastError(0);
      EXPECT_EQ(WriteChunk(Fs, h, i), fails ? -1 : kChunkSize) << i;
      if (fails) {
        EXPECT_EQ(Fs.GetLastError(), plat::kErrDiskFull);
      }
    }
    EXPECT_EQ(Fs.Count(tdbtest::kFaultWrite), kChunks);
    Fs.CloseFile(h);
    EXPECT_EQ(Raw("data.dat"), c.Expected);
  }
}

TEST_F(FaultFs, CountsOnlyTheFilteredFilesAndTheArmedKinds) {
  const int32_t lock = Fs.CreateFile(u"table.lck");
  const int32_t data = Fs.CreateFile(u"table.dat");
  Fs.SetFilter(u"table.dat");
  Fs.Arm(2, FaultAction::Fail, tdbtest::kFaultTruncate);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WriteChunk(Fs, lock, i), kChunkSize);
    EXPECT_EQ(WriteChunk(Fs, data, i), kChunkSize);
  }
  Fs.SetFileSize(lock, 20);
  Fs.SetFileSize(data, 40);  // does not cut: no operation
  Fs.SetFileSize(data, 25);
  // The second cut of the data file fails as the real one does and leaves it.
  try {
    Fs.SetFileSize(data, 20);
    ADD_FAILURE() << "no fault";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.FErrorCode, plat::kErrDiskFull);
  }
  EXPECT_EQ(Fs.Count(tdbtest::kFaultWrite), 3);
  EXPECT_EQ(Fs.Count(tdbtest::kFaultTruncate), 2);
  EXPECT_EQ(Fs.Failures(), 1);
  EXPECT_EQ(Fs.GetFileSize(data), 25);
  EXPECT_EQ(Fs.GetFileSize(lock), 20);
  Fs.CloseFile(lock);
  Fs.CloseFile(data);
}

// args: folder, N, "before" or "after". Writes the five chunks through a fault
// file system armed to stop at the N-th write.
TDB_CHILD(faultstop) {
  TdwOSFileSystem os(plat::FromUtf8(args.at(0)));
  FaultFileSystem fs(os);
  const int32_t h = fs.CreateFile(u"data.dat");
  if (h < 0) return 2;
  fs.Arm(std::stoi(args.at(1)),
         args.at(2) == "before" ? FaultAction::StopBefore : FaultAction::StopAfter);
  for (int i = 0; i < kChunks; ++i)
    if (WriteChunk(fs, h, i) != kChunkSize) return 3;
  fs.CloseFile(h);
  return 0;
}

TEST(FaultFsProcess, StopAtTheNthWriteLeavesExactlyTheWritesBeforeIt) {
  for (const char* when : {"before", "after"}) {
    for (int n : {1, 3, 5}) {
      SCOPED_TRACE(std::string(when) + " " + std::to_string(n));
      tdbtest::TempDir dir;
      auto child = tdbtest::SpawnChild("faultstop", {dir.Str(), std::to_string(n), when});
      EXPECT_EQ(plat::WaitChild(child), tdbtest::kFaultStopExitCode);
      const int done = std::string(when) == "before" ? n - 1 : n;
      EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("data.dat")), Chunks(done));
    }
  }
}

TEST_F(FaultFs, PowerCutRestoresEveryFileToItsLastFlush) {
  tdbtest::WriteFileBytes(Dir.File("old.dat"), "original content");
  tdbtest::WriteFileBytes(Dir.File("recreated.dat"), "kept");
  tdbtest::WriteFileBytes(Dir.File("held.dat"), "held");
  Fs.SetPowerCutMode(true);
  const int32_t created = Fs.CreateFile(u"new.dat");
  const int32_t recreated = Fs.CreateFile(u"recreated.dat");  // truncates it
  WriteChunk(Fs, recreated, 0);
  const int32_t held = Fs.OpenFile(u"held.dat", kOpenReadWrite | kShareExclusive);
  ASSERT_GE(held, 0);
  WriteChunk(Fs, held, 1);
  const int32_t flushed = Fs.CreateFile(u"flushed.dat");
  const int32_t old = Fs.OpenFile(u"old.dat", kOpenReadWrite | kShareDenyNone);
  ASSERT_GE(old, 0);
  for (int i = 0; i < 3; ++i) {
    WriteChunk(Fs, created, i);
    WriteChunk(Fs, flushed, i);
  }
  ASSERT_TRUE(Fs.Flush(flushed));
  // After the flush: overwrite, grow and cut; all of it is lost.
  WriteChunk(Fs, flushed, 4);
  Fs.FileWrite(flushed, 0, "zz", 2);
  Fs.SetFileSize(flushed, 5);
  WriteChunk(Fs, old, 2);
  Fs.SetFileSize(old, 3);
  Fs.CloseFile(old);  // a closed file is put back, too

  Fs.PowerCut();
  EXPECT_EQ(Raw("new.dat", created), "");
  EXPECT_EQ(Raw("flushed.dat", flushed), Chunks(3));
  EXPECT_EQ(Raw("old.dat"), "original content");
  EXPECT_EQ(Raw("recreated.dat", recreated), "kept");
  EXPECT_EQ(Raw("held.dat", held), "held");

  // The dead process's last calls reach nothing; after a restart they do.
  EXPECT_EQ(WriteChunk(Fs, flushed, 0), kChunkSize);
  Fs.SetFileSize(flushed, 1);
  EXPECT_EQ(Raw("flushed.dat", flushed), Chunks(3));
  Fs.Restart();
  Fs.SetFileSize(flushed, 10);
  EXPECT_EQ(Raw("flushed.dat", flushed), Chunks(1));
  for (int32_t h : {created, flushed, recreated, held}) Fs.CloseFile(h);
}

TEST_F(FaultFs, AFailedFlushKeepsTheEarlierDurableContent) {
  Fs.SetPowerCutMode(true);
  const int32_t h = Fs.CreateFile(u"data.dat");
  WriteChunk(Fs, h, 0);
  ASSERT_TRUE(Fs.FlushAll());
  WriteChunk(Fs, h, 1);
  Fs.Arm(1, FaultAction::Fail, tdbtest::kFaultFlush);
  EXPECT_FALSE(Fs.Flush(h));
  EXPECT_EQ(Fs.GetLastError(), plat::kErrDiskFull);
  Fs.PowerCut();
  EXPECT_EQ(Raw("data.dat", h), Chunks(1));
  Fs.CloseFile(h);
}

}  // namespace
