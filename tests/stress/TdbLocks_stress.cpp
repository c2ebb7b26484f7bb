// Four processes take and give back read, upgrade and write locks at random
// while a fifth watches the lock file under its header lock:
//   never two writers, never a writer beside readers or an upgrade lock, at
//   most one upgrade lock, and the header's counters equal what the slots say.
// The workers also check each other through files of their own: whoever holds
// a lock publishes it, and a fresh lock must fit every published one.
//
// Run: TdbLocks_stress [--gtest_filter=...]; TDB_STRESS_SECONDS (default 20).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "engine/storage/TdbLocks.h"
#include "engine/storage/dwBytes.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Also sets how many held files the test creates and how many handles TPublished opens.
constexpr int kWorkers = 4;

// Each byte becomes one char16_t, so the result is right UTF-16 only for ASCII text.
std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

// Unset means 20; a non-numeric value makes atoi give 0, so the timed loops end at once.
uint32_t Seconds() {
  const char* s = std::getenv("TDB_STRESS_SECONDS");
  return s ? static_cast<uint32_t>(std::atoi(s)) : 20;
}

// The lock each worker holds, one byte per worker in its own file.
class TPublished {
 public:
  // Opens every worker's held file, its own included. The test writes them all before spawning, so
  // they exist by the time a worker starts.
  TPublished(TdwOSFileSystem& Fs, const std::string& Dir) : FFs(Fs) {
    for (int i = 0; i < kWorkers; ++i) {
      const std::u16string name = U16(Dir + "/held" + std::to_string(i));
      FHandles[i] = FFs.OpenFile(name, 0x42);
    }
  }
  ~TPublished() {
    for (int32_t h : FHandles) FFs.CloseFile(h);
  }
  // Writes the lock value as one byte at offset 0, which the other workers read back through Get.
  void Set(int Worker, TTdbTableLockType Lock) {
    const uint8_t b = Lock;
    FFs.FileWrite(FHandles[Worker], 0, &b, 1);
  }
  // Reads the file again on each call, so it sees another process's latest Set.
  TTdbTableLockType Get(int Worker) {
    uint8_t b = 0;
    FFs.FileRead(FHandles[Worker], 0, &b, 1);
    return static_cast<TTdbTableLockType>(b);
  }

 private:
  TdwOSFileSystem& FFs;
  int32_t FHandles[kWorkers];
};

// Read with read or with upgrade is compatible; upgrade with upgrade is not; write fits only
// beside no lock.
bool Compatible(TTdbTableLockType Mine, TTdbTableLockType Other) {
  if (Mine == tltNone || Other == tltNone) return true;
  if (Mine == tltWrite || Other == tltWrite) return false;
  return !(Mine == tltUpgrade && Other == tltUpgrade);
}

}  // namespace

// args: folder, worker index, seconds.
TDB_CHILD(worker) {
  // Arguments are the folder, this worker's index and the run length in seconds.
  const std::string dir = args.at(0);
  const int me = std::stoi(args.at(1));
  const uint32_t ms = static_cast<uint32_t>(std::stoi(args.at(2))) * 1000;
  TdwOSFileSystem fs;
  TPublished held(fs, dir);
  // The session id 1000 + index differs for each worker, so each gets its own slot in the lock
  // file.
  TTdbLockFile f(&fs, 1000 + me, U16("worker " + std::to_string(me)));
  f.LogIn(U16(dir + "/stress"), 6, false);

  long granted[4] = {}, refused[4] = {}, releases = 0, clashes = 0;
  uint32_t longestWait = 0;
  TTdbTableLockType mine = tltNone;
  // A refused lock leaves mine unchanged. A granted one is checked against every other worker's
  // published lock before its own is published. Since peers publish only after a grant and lower
  // before unlocking, a clash shows that two conflicting locks were really held.
  auto take = [&](TTdbTableLockType To, bool Immediate) {
    const uint32_t t0 = plat::TickCount();
    const bool ok = f.LockTable(mine, To, Immediate);
    longestWait = std::max<uint32_t>(longestWait, plat::TickCount() - t0);
    if (!ok) {
      ++refused[To];
      return;
    }
    ++granted[To];
    mine = To;
    for (int i = 0; i < kWorkers; ++i)
      if (i != me && !Compatible(mine, held.Get(i))) {
        ++clashes;
        std::cerr << "worker " << me << " got lock " << int(mine) << " while worker " << i
                  << " holds " << int(held.Get(i)) << "\n";
      }
    held.Set(me, mine);
  };
  // The weaker lock is published before the real unlock, so a published byte never claims more
  // than is held.
  auto give = [&](TTdbTableLockType To) {
    held.Set(me, To == tltNone ? tltNone : To);
    f.UnlockTable(mine, To);
    mine = To;
    ++releases;
  };

  // Unsigned tick subtraction keeps the elapsed time right across a tick wrap.
  for (const uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < ms;) {
    const uint32_t r = plat::RandomBelow(100);
    switch (mine) {
      case tltNone:
        // From none: r below 40 takes read, 40–59 upgrade, 60 and up write, waiting only for even
        // r. For example, r = 42 waits for an upgrade lock.
        take(r < 40 ? tltRead : (r < 60 ? tltUpgrade : tltWrite), r % 2 == 0);
        break;
      case tltRead:
        if (r < 50)
          give(tltNone);
        else
          take(r < 75 ? tltUpgrade : tltWrite, true);  // waiting here could deadlock
        break;
      case tltUpgrade:
        // r below 25 releases fully, 25–49 steps down to read, 50 and up waits for write.
        if (r < 50)
          give(r < 25 ? tltNone : tltRead);
        else
          take(tltWrite, false);
        break;
      case tltWrite:
        // r below 60 releases, 60–79 steps down to read, 80 and up to upgrade.
        give(r < 60 ? tltNone : (r < 80 ? tltRead : tltUpgrade));
        break;
    }
    // A pause of 0–2 ms lets the other processes interleave.
    plat::SleepMs(plat::RandomBelow(3));
  }
  // Ending with no lock before LogOut lets the last worker out remove the lock file, which the
  // test checks.
  if (mine != tltNone) give(tltNone);
  f.LogOut();

  std::ostringstream line;
  line << "worker " << me << ": granted read " << granted[tltRead] << ", upgrade "
       << granted[tltUpgrade] << ", write " << granted[tltWrite] << "; refused read "
       << refused[tltRead] << ", upgrade " << refused[tltUpgrade] << ", write " << refused[tltWrite]
       << "; releases " << releases << "; longest wait " << longestWait << " ms; clashes "
       << clashes << "\n";
  tdbtest::WriteFileBytes(dir + "/stats" + std::to_string(me), line.str());
  // Stats go to a file the test prints; a nonzero exit makes the test's WaitChild expectation
  // fail.
  return clashes == 0 ? 0 : 1;
}

// args: folder, seconds. Reads the whole lock file under its header lock.
TDB_CHILD(checker) {
  const std::string dir = args.at(0);
  const uint32_t ms = static_cast<uint32_t>(std::stoi(args.at(1))) * 1000;
  TdwOSFileSystem fs;
  const std::u16string name = U16(dir + "/stress.tdbl");
  int32_t h = -1;
  // Retries for up to 10 s, since the workers create the lock file.
  for (const uint32_t t0 = plat::TickCount(); h < 0 && plat::TickCount() - t0 < 10000;
       plat::SleepMs(1))
    h = fs.OpenFile(name, 0x42);
  if (h < 0) return 3;
  long checks = 0, violations = 0, withWriter = 0, withUpgradeAndReaders = 0, withWaiters = 0;
  auto fail = [&](const std::string& What) {
    // Every violation is counted, but only the first 19 are printed.
    if (++violations < 20) std::cerr << "checker: " << What << "\n";
  };
  for (const uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < ms;) {
    while (fs.LockFile(h, 0, 4, true) != 1) plat::SleepMs(1);
    uint8_t hb[30];
    const bool whole = fs.FileRead(h, 0, hb, 30) == 30;
    TTdbTableLockData hd = TTdbTableLockData::FromBytes(hb);
    int readers = 0, upgrades = 0, writers = 0, waiters = 0, writeWaiters = 0, sessions = 0;
    // Slots follow the 30-byte header at 56-byte strides, with 55 bytes read into a zeroed buffer;
    // slot 2 starts at 30 + 112 = 142.
    for (int i = 0; whole && i < hd.ItemCount; ++i) {
      uint8_t sb[56] = {};
      if (fs.FileRead(h, 30 + 56 * i, sb, 55) != 55) {
        fail("slot beyond the end");
        break;
      }
      const TTdbSessionLockData s = TTdbSessionLockData::FromBytes(sb);
      // Slots with Id 0 are skipped and not counted as sessions.
      if (s.Id == 0) continue;
      ++sessions;
      readers += s.TableLock == tltRead;
      upgrades += s.TableLock == tltUpgrade;
      writers += s.TableLock == tltWrite;
      waiters += s.DesiredLock != tltNone;
      writeWaiters += s.DesiredLock == tltWrite;
    }
    // Released before checking, so workers are not held up while the snapshot is judged.
    fs.UnlockFile(h, 0, 4, true);
    if (!whole) {
      if (checks > 0) break;  // deleted by the last worker out
      plat::SleepMs(1);       // or its creator is still writing it
      continue;
    }
    ++checks;
    if (hd.Tag != kLockFileTag) fail("tag");
    if (writers > 1) fail("two writers");
    if (writers && (readers || upgrades)) fail("writer beside other locks");
    if (upgrades > 1) fail("two upgrade locks");
    // Each header counter must equal the matching tally taken from the slots.
    if (hd.ReadLocks != readers || hd.UpgradeLocks != upgrades || hd.WriteLocks != writers ||
        hd.LockWaiters != waiters || hd.WriteWaiters != writeWaiters ||
        hd.SessionCount != sessions) {
      std::ostringstream s;
      s << "header " << hd.ReadLocks << "/" << hd.UpgradeLocks << "/" << hd.WriteLocks << "/"
        << hd.LockWaiters << "/" << hd.WriteWaiters << "/" << hd.SessionCount << " slots "
        << readers << "/" << upgrades << "/" << writers << "/" << waiters << "/" << writeWaiters
        << "/" << sessions;
      fail(s.str());
    }
    // These tallies show how often the run reached the states worth checking.
    withWriter += writers > 0;
    withUpgradeAndReaders += upgrades > 0 && readers > 0;
    withWaiters += waiters > 0;
    plat::SleepMs(plat::RandomBelow(2));
  }
  fs.CloseFile(h);
  std::ostringstream line;
  line << "checker: " << checks << " snapshots, " << withWriter << " with a writer, "
       << withUpgradeAndReaders << " with upgrade and readers, " << withWaiters
       << " with waiters; violations " << violations << "\n";
  tdbtest::WriteFileBytes(dir + "/statsc", line.str());
  return violations == 0 ? 0 : 1;
}

TEST(LockStress, RandomTableLocksKeepTheInvariants) {
  tdbtest::TempDir dir;
  for (int i = 0; i < kWorkers; ++i)
    tdbtest::WriteFileBytes(dir.File("held" + std::to_string(i)), std::string(1, '\0'));
  const std::string secs = std::to_string(Seconds());
  // The checker starts first so it is already waiting when the workers create the lock file.
  auto checker = tdbtest::SpawnChild("checker", {dir.Str(), secs});
  std::vector<plat::ChildProcess> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.push_back(tdbtest::SpawnChild("worker", {dir.Str(), std::to_string(i), secs}));
  for (auto& w : workers) EXPECT_EQ(plat::WaitChild(w), 0);
  EXPECT_EQ(plat::WaitChild(checker), 0);
  for (int i = 0; i < kWorkers; ++i)
    std::cout << tdbtest::ReadFileBytes(dir.File("stats" + std::to_string(i)));
  std::cout << tdbtest::ReadFileBytes(dir.File("statsc"));
  // The file must be gone once every worker has logged out.
  EXPECT_FALSE(std::filesystem::exists(dir.File("stress.tdbl")));
}
