// Clients on several threads, each with its own session and table handle on
// the same table, append, read and count at once; the table ends up holding
// exactly what they appended. (The stress program runs the same for longer.)
//
// Faults these caught: a table gave up its write lock for an upgrade lock
// (or went down before waiting for a higher one) without writing its
// changes, so other tables read the files without them and appended over
// them; and a table that had only read the file cut it back to the size it
// had read when it flushed (on closing), dropping what another had stored.
#include <thread>

#include "tests/engine/session/TableWorkload.h"

namespace {

using namespace tdb;
using namespace tabletest;

TEST(TableThreads, SessionsOnThreadsAppendReadAndCountTheSameTable) { RunTableWorkload(4, 2000); }

TEST(TableThreads, StoredTablesSharingAFileSystemReadWhatTheyAppended) {
  Database db;
  db.MakeTable({"log", 0});
  TdwOSFileSystem fs;  // one file system for all, as a database's sessions share it
  std::atomic<int> failures{0};
  auto client = [&](int k) {
    TTdbLastErrorRecord err;
    TTdbTableSession ts;
    ts.LastError = &err;
    ts.SessionName = u"s";
    ts.ConnectionId = 100 + k;
    ts.ClientHdl = static_cast<int16_t>(k + 1);
    TTdbBaseTable t(ts);
    t.SetFileSystem(&fs);
    t.SetFileName(U(db.Path("log.dat")));
    t.SetRights(15);
    if (t.Open(false) != 0 || t.Setup(false) != 0) {
      ++failures;
      return;
    }
    std::atomic<bool> stop{false};
    std::thread unlocker([&] {
      while (!stop) {
        plat::SleepMs(5);
        t.CheckUnlock(plat::TickCount());
      }
    });
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    const uint32_t start = plat::TickCount();
    while (plat::TickCount() - start < 1500 && failures == 0) {
      t.InitRecord(rec.data(), true);
      const int32_t no = t.AppendRecord(rec.data());
      if (no <= 0 || t.ReadRecord(no, rec.data()) != 0) {
        ADD_FAILURE() << "thread " << k << " record " << no << ": "
                      << plat::ToUtf8(err.FLastErrorMsg);
        ++failures;
      }
    }
    stop = true;
    unlocker.join();
    t.Close();
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(client, k);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A table that only read the file closes after another one stored more:
// closing must not cut the file back to the size it once read.
TEST(TableThreads, ClosingAReaderKeepsWhatAnotherTableAppended) {
  Database db;
  db.MakeTable({"log", 0});
  TdwOSFileSystem fs;
  TTdbLastErrorRecord errA, errB;
  auto session = [](TTdbLastErrorRecord& Err, int K) {
    TTdbTableSession ts;
    ts.LastError = &Err;
    ts.SessionName = u"s";
    ts.ConnectionId = 100 + K;
    ts.ClientHdl = static_cast<int16_t>(K + 1);
    return ts;
  };
  auto open = [&](TTdbBaseTable& T) {
    T.SetFileSystem(&fs);
    T.SetFileName(U(db.Path("log.dat")));
    T.SetRights(15);
    return T.Open(false) == 0 && T.Setup(false) == 0;
  };
  TTdbTableSession sa = session(errA, 0), sb = session(errB, 1);
  TTdbBaseTable a(sa), b(sb);
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(b));
  std::vector<uint8_t> rec(static_cast<size_t>(a.RecordSize()));
  a.InitRecord(rec.data(), true);
  ASSERT_EQ(a.AppendRecord(rec.data()), 1);
  a.CheckUnlock(plat::TickCount() + 1000);  // gives its lock up
  ASSERT_EQ(a.ReadRecord(1, rec.data()), 0);
  a.CheckUnlock(plat::TickCount() + 1000);
  for (int i = 0; i < 3000; ++i) {
    b.InitRecord(rec.data(), true);
    ASSERT_EQ(b.AppendRecord(rec.data()), i + 2);
  }
  b.Close();
  a.Close();
  TTdbLastErrorRecord errC;
  TTdbTableSession sc = session(errC, 2);
  TTdbBaseTable c(sc);
  ASSERT_TRUE(open(c));
  EXPECT_EQ(c.RecordCount(), 3001);
  EXPECT_EQ(c.ReadRecord(3001, rec.data()), 0);
  c.Close();
}

}  // namespace
