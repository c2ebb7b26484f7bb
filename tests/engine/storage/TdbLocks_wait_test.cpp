// Every wait of a lock file ends: a session never hangs on another that keeps
// the table locked, however long that one holds on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

// Gives the lock back when the scope ends, or after Ms at the latest, so that
// a wait without a bound ends too and the test fails instead of hanging.
class TReleaseLater {
 public:
  TReleaseLater(uint32_t Ms, std::function<void()> Release)
      : FThread([this, Ms, Release = std::move(Release)] {
          std::unique_lock<std::mutex> g(FMutex);
          FWake.wait_for(g, std::chrono::milliseconds(Ms), [this] { return FDone; });
          Release();
        }) {}
  ~TReleaseLater() {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FDone = true;
    }
    FWake.notify_all();
    FThread.join();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FDone = false;
  std::thread FThread;
};

constexpr uint32_t kReleaseMs = 12000;

TEST(LockFileWaits, AnExclusiveHolderStopsALoginOnlyForTheWaitLimit) {
  struct Case {
    int32_t Limit;
    uint32_t Least;  // the header lock's wait is never cut below its minimum
  };
  const Case cases[] = {{0, kLockHeaderWaitMinMs}, {1200, 1200}};
  for (const Case& c : cases) {
    tdbtest::TempDir dir;
    TdwOSFileSystem fs;
    const std::u16string base = U16(dir.File("personen"));
    TTdbLockFile holder(&fs, 1, u"Halter");
    holder.LogIn(base, 2, false);
    ASSERT_TRUE(holder.LockExclusive());

    TTdbLockFile other(&fs, 2, u"Sucher");
    other.SetWaitLimit(c.Limit);
    int16_t code = 0;
    uint32_t took = 0;
    {
      TReleaseLater release(kReleaseMs, [&] { holder.UnlockExclusive(); });
      const uint32_t t0 = plat::TickCount();
      try {
        other.LogIn(base, 2, false);
      } catch (const ETdbEngine& e) {
        code = e.FCode;
      }
      took = plat::TickCount() - t0;
    }
    EXPECT_EQ(code, 104) << "limit " << c.Limit << ": waited " << took << " ms";
    EXPECT_GE(took + plat::TickStepMs(), c.Least) << "limit " << c.Limit;
    EXPECT_LT(took, kReleaseMs) << "limit " << c.Limit;
    EXPECT_FALSE(other.LoggedIn());
    // Once the holder is done, the same object logs in.
    other.LogIn(base, 2, false);
    EXPECT_TRUE(other.LoggedIn());
  }
}

TEST(LockFileWaits, AWriterKeepsAReaderWaitingOnlyForTheWaitLimit) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fs;
  const std::u16string base = U16(dir.File("personen"));
  TTdbLockFile writer(&fs, 1, u"Schreiber");
  writer.LogIn(base, 2, false);
  ASSERT_TRUE(writer.LockTable(tltNone, tltWrite, true));
  TTdbLockFile reader(&fs, 2, u"Leser");
  reader.LogIn(base, 2, false);
  reader.SetWaitLimit(300);

  const uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(reader.LockTable(tltNone, tltRead, false));
  const uint32_t took = plat::TickCount() - t0;
  EXPECT_GE(took + plat::TickStepMs(), 300u);
  // All the retries of a table lock take 8 s at the least: the limit ended it.
  EXPECT_LT(took, 2u * kTableLockTries) << "waited " << took << " ms";
  TTdbTableUsage u;
  writer.GetLockInfo(u);
  EXPECT_EQ(u.WaitCount, 0) << "the waiter's entries are taken back";

  writer.UnlockTable(tltWrite, tltNone);
  EXPECT_TRUE(reader.LockTable(tltNone, tltRead, false));
}

// A writer that gives the lock back and asks for it again at once would keep
// a waiting writer out for as long as it keeps writing: it queues instead.
TEST(LockFileWaits, AWriterAskingAfreshQueuesBehindAWaitingWriter) {
  tdbtest::TempDir dir;
  TdwOSFileSystem fs;
  const std::u16string base = U16(dir.File("personen"));
  TTdbLockFile busy(&fs, 1, u"Fleissig");
  busy.LogIn(base, 2, false);
  ASSERT_TRUE(busy.LockTable(tltNone, tltWrite, true));
  TTdbLockFile waiting(&fs, 2, u"Wartend");
  waiting.LogIn(base, 2, false);
  waiting.SetWaitLimit(10000);
  bool got = false;
  std::thread w([&] { got = waiting.LockTable(tltNone, tltWrite, false); });
  TTdbTableUsage u;
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < 10000; plat::SleepMs(1)) {
    busy.GetLockInfo(u);
    if (u.WaitCount > 0) break;
  }
  ASSERT_GT(u.WaitCount, 0) << "the writer never began to wait";
  busy.UnlockTable(tltWrite, tltNone);
  EXPECT_FALSE(busy.LockTable(tltNone, tltWrite, true)) << "took the lock past the waiter";
  w.join();
  EXPECT_TRUE(got);
  waiting.UnlockTable(tltWrite, tltNone);
  EXPECT_TRUE(busy.LockTable(tltNone, tltWrite, true));
  busy.UnlockTable(tltWrite, tltNone);
}

}  // namespace
