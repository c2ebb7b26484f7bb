#pragma once
// Several client threads, each with its own session and table handle on the
// same table, append, read and count for a while; afterwards the table must
// hold exactly what they appended. Shared by the default test run (a short
// run) and the stress program (a long one).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/engine/session/TableInterfaceFixture.h"

namespace tabletest {

inline std::u16string WorkName(int Thread, int Seq) {
  return U("t" + std::to_string(Thread) + "-" + std::to_string(Seq));
}

// Runs Threads clients for Millis milliseconds on a fresh table; failures
// are reported through gtest.
inline void RunTableWorkload(int Threads, uint32_t Millis) {
  Database db;
  db.MakeTable({"log", 0, true});
  std::atomic<int> failures{0};
  std::vector<int> appended(static_cast<size_t>(Threads), 0);
  const uint32_t start = plat::TickCount();

  auto client = [&](int k) {
    auto fail = [&](const char* What, int64_t Got) {
      if (failures++ < 20) ADD_FAILURE() << "thread " << k << ": " << What << " gave " << Got;
    };
    Session s;
    if (s.Open(db) != 0) return fail("open database", -1);
    TdbSessSetSettings(s.Hdl(), false, false, true, 5000);
    const int16_t r = s.OpenTable("log");
    if (r <= 0) return fail("open table", r);
    Table t(r, u"worker");
    const int32_t h = t.Hdl();
    if (h <= 0) return fail("table handle", h);
    std::mt19937 rnd(static_cast<uint32_t>(k) * 7919u + 1u);
    std::vector<uint8_t> rec(static_cast<size_t>(TdbTableGetRecordSize(h)));
    const auto size = static_cast<int32_t>(rec.size());
    int32_t lastCount = 0;
    int seq = 0;
    // Every client appends at least once, however late its session opened.
    while (seq == 0 || plat::TickCount() - start < Millis) {
      // append one of ours
      if (const int16_t a = TdbTableAppend(h); a != 0) return fail("append", a);
      TdbTableGetRecord(h, rec.data(), size, nullptr);
      SetName(Columns(), rec.data(), WorkName(k, seq));
      TdbTableSetRecord(h, rec.data(), size);
      if (const int16_t c = TdbTableAppendConfirm(h); c != 0) return fail("append confirm", c);
      ++seq;
      int32_t no = 0;
      if (const int16_t g = TdbTableGetRecord(h, rec.data(), size, &no); g != 0) {
        std::u16string m;
        s.LastReason(&m);
        ADD_FAILURE() << plat::ToUtf8(m) << " at " << TdbTableGetRecNo(h);
        return fail("reading the new record", g);
      }
      if (GetName(Columns(), rec.data()) != WorkName(k, seq - 1)) {
        ADD_FAILURE() << plat::ToUtf8(GetName(Columns(), rec.data())) << " at " << no;
        return fail("the new record's name", no);
      }
      // count: never below what was seen before plus our own append
      const int32_t count = TdbTableGetRecordCount(h);
      if (count < lastCount + 1) return fail("count went back", count);
      lastCount = count;
      // read a record anywhere in the table
      const int32_t any = static_cast<int32_t>(rnd() % static_cast<uint32_t>(count)) + 1;
      if (TdbTableSetRecNo(h, any) != any) return fail("jump", any);
      if (TdbTableGetRecord(h, rec.data(), size, &no) != 0 || no != any) return fail("read", any);
      if (GetName(Columns(), rec.data()).substr(0, 1) != u"t") return fail("content", any);
      // now and then walk a few records in index order
      if (seq % 16 == 0) {
        if (TdbTableSetIndex(h, u"ByName", false) != 0) return fail("set index", 0);
        int32_t m = TdbTableFirst(h);
        for (int i = 0; i < 5 && m >= 0; ++i) m = TdbTableMoveBy(h, 1);
        if (m < 0 && m != -11) return fail("index walk", m);
        if (TdbTableSetIndex(h, u"", false) != 0) return fail("clear index", 0);
      }
    }
    appended[static_cast<size_t>(k)] = seq;
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < Threads; ++k) threads.emplace_back(client, k);
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  // The model: every name each client appended, once.
  std::multiset<std::u16string> expected, found;
  int total = 0;
  for (int k = 0; k < Threads; ++k) {
    EXPECT_GT(appended[static_cast<size_t>(k)], 0) << "thread " << k << " appended nothing";
    for (int i = 0; i < appended[static_cast<size_t>(k)]; ++i) expected.insert(WorkName(k, i));
    total += appended[static_cast<size_t>(k)];
  }
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  Table t(s.OpenTable("log"));
  ASSERT_GT(t.Hdl(), 0);
  EXPECT_EQ(TdbTableGetRecordCount(t.Hdl()), total);
  std::vector<uint8_t> rec(static_cast<size_t>(TdbTableGetRecordSize(t.Hdl())));
  for (int32_t m = TdbTableFirst(t.Hdl()); m >= 0; m = TdbTableMoveBy(t.Hdl(), 1)) {
    ASSERT_EQ(TdbTableGetRecord(t.Hdl(), rec.data(), static_cast<int32_t>(rec.size()), nullptr), 0);
    found.insert(GetName(Columns(), rec.data()));
  }
  EXPECT_TRUE(found == expected) << "found " << found.size() << " records, expected "
                                 << expected.size();
  // The index holds every record, too.
  ASSERT_EQ(TdbTableSetIndex(t.Hdl(), u"ByName", false), 0);
  EXPECT_EQ(TdbTableGetRecordCount(t.Hdl()), total);
}

}  // namespace tabletest
