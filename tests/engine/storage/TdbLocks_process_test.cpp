// The lock file between real processes: a killed session and a crowd of
// sessions logging in and out while the file is deleted and created again.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/dwBytes.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

int64_t SlotId(const std::string& NetBytes, int32_t Slot) {
  const size_t off = 30 + 56 * static_cast<size_t>(Slot);
  if (NetBytes.size() < off + 56) return -1;
  return ReadLEI64(reinterpret_cast<const uint8_t*>(NetBytes.data()) + off);
}

bool WaitForFile(const std::string& Path, uint32_t Ms) {
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms; plat::SleepMs(5))
    if (std::filesystem::exists(Path)) return true;
  return false;
}

}  // namespace

// args: folder, marker file. Holds a write lock and record 4 until killed.
TDB_CHILD(holdwrite) {
  TdwOSFileSystem fs;
  TTdbLockFile f(&fs, 77, u"doomed");
  f.LogIn(U16(args.at(0) + "/personen"), 2, false);
  if (!f.LockTable(tltNone, tltWrite, true) || !f.LockRecord(4)) return 2;
  tdbtest::WriteFileBytes(args.at(1), "ready");
  for (;;) plat::SleepMs(1000);
}

TEST(LockFileProcesses, KilledWriterStopsBlockingAtTheNextCheck) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fs;
  const std::string marker = dir.File("ready");
  auto child = tdbtest::SpawnChild("holdwrite", {dir.Str(), marker});
  ASSERT_TRUE(WaitForFile(marker, 10000));

  TTdbLockFile a(&fs, 1, u"survivor");
  int hijacks = 0;
  a.FOnHijack = [&] { ++hijacks; };
  a.LogIn(U16(dir.File("personen")), 2, false);
  EXPECT_EQ(a.SessionDataPos(), 1);
  EXPECT_EQ(hijacks, 0) << "a living session is not removed";
  EXPECT_FALSE(a.LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(a.LockRecord(4));

  plat::KillChild(child);
  EXPECT_EQ(plat::WaitChild(child), 128 + 9);
  // The header still says "written" until someone looks at the slots.
  EXPECT_FALSE(a.LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(a.CheckSessions());
  EXPECT_EQ(hijacks, 1);
  const std::string bytes = tdbtest::ReadFileBytes(dir.File("personen.net"));
  EXPECT_EQ(bytes.substr(30, 55), std::string(55, '\0')) << "the slot reads as free";
  EXPECT_TRUE(a.LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(a.LockRecord(4));
  TTdbTableUsage u;
  a.GetLockInfo(u);
  EXPECT_EQ(u.UserCount, 1);
  EXPECT_EQ(u.WriteCount, 0);
  EXPECT_EQ(u.ReadCount, 1);

  TTdbLockFile b(&fs, 2, u"next");
  b.LogIn(U16(dir.File("personen")), 2, false);
  EXPECT_EQ(b.SessionDataPos(), 0) << "the freed slot is reused";
  EXPECT_FALSE(a.CheckSessions());
}

// A holder that dies while another session already waits for the table is
// found during the wait, not only when the wait gives up.
TEST(LockFileProcesses, KilledWriterIsFoundWhileOthersWait) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fs;
  const std::string marker = dir.File("ready");
  auto child = tdbtest::SpawnChild("holdwrite", {dir.Str(), marker});
  ASSERT_TRUE(WaitForFile(marker, 10000));
  TTdbLockFile a(&fs, 1, u"waiter");
  a.LogIn(U16(dir.File("personen")), 2, false);  // finds the holder alive
  a.SetWaitLimit(15000);
  plat::KillChild(child);
  EXPECT_EQ(plat::WaitChild(child), 128 + 9);
  const uint32_t t0 = plat::TickCount();
  EXPECT_TRUE(a.LockTable(tltNone, tltWrite, false));
  EXPECT_LT(plat::TickCount() - t0, 5000u) << "found only when the wait gave up";
}

// args: folder, cycles. Logs in and out; after each login checks that the
// session's slot is in the file found at the path (not in a deleted one).
TDB_CHILD(loginloop) {
  TdwOSFileSystem fs;
  const std::u16string base = U16(args.at(0) + "/personen");
  const std::string net = args.at(0) + "/personen.net";
  const int cycles = std::stoi(args.at(1));
  int failures = 0;
  for (int i = 0; i < cycles; ++i) {
    const int64_t id = static_cast<int64_t>(plat::CurrentProcessId()) * 100000 + i + 1;
    try {
      TTdbLockFile f(&fs, id, u"loop");
      f.LogIn(base, 2, false);
      if (SlotId(tdbtest::ReadFileBytes(net), f.SessionDataPos()) != id) {
        std::cerr << "cycle " << i << ": logged into a file that is not at the path\n";
        ++failures;
      }
      // Holding the header lock when logging out as the last session lets
      // others open the file and queue up on it before it is deleted.
      if (i % 3 == 0 && f.LockExclusive()) plat::SleepMs(1);
      f.LogOut();
    } catch (const Exception& e) {
      std::cerr << "cycle " << i << ": " << e.what() << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

TEST(LockFileProcesses, CrowdLoggingInAndOutNeverFailsNorUsesADeletedFile) {
  tdbtest::TempDir dir;
  std::vector<plat::ChildProcess> children;
  for (int i = 0; i < 4; ++i)
    children.push_back(tdbtest::SpawnChild("loginloop", {dir.Str(), "1000"}));
  for (auto& c : children) EXPECT_EQ(plat::WaitChild(c), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("personen.net")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("personen.mov")));
}
