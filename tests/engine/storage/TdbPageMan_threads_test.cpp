#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Two sessions of one process work on one storage at once, each on its own
// pages (neighbouring pages share tiles), while a small cache makes both of
// them sweep and refill it. Reads take no lock; writes and flushes take a
// stand-in for the table's write lock. Each page carries (page number, version) in
// every 512-byte slot; a torn or lost write shows as a mismatch.
TEST(PageManThreads, TwoSessionsReadAndWriteDifferentPagesOfOneStorage) {
  constexpr int kPages = 96;
  constexpr int kPageSize = 4096;
  constexpr int kRounds = 3000;
  tdbtest::TempDir dir;
  TdwOSFileSystem fs(plat::FromUtf8(dir.Str()));
  TTdbPageManager pm;
  pm.RegisterClient(1, 96);  // twelve tiles for 48 tiles of data
  {
    TTdbClientStorage init(pm, &fs, u"shared.tdbi", 1);
    init.SetPageSize(kPageSize);
    init.NewStorage();
    for (int n = 0; n < kPages; ++n) {
      auto site = init.NewPage(n);
      for (int off = 0; off < kPageSize; off += 512) site->WriteInt32(off, n << 16);
    }
    init.Flush();
  }

  TTdbClientStorage a(pm, &fs, u"shared.tdbi", 1);
  TTdbClientStorage b(pm, &fs, u"shared.tdbi", 2);
  a.SetPageSize(kPageSize);
  a.Open(false, false);
  b.Open(false, false);  // takes the storage's page size
  ASSERT_EQ(a.StorageHdl(), b.StorageHdl());

  std::atomic<int> failures{0};
  std::mutex tableLock;
  auto work = [&](TTdbClientStorage& st, int parity, unsigned seed) {
    std::mt19937 rnd(seed);
    std::vector<int> version(kPages, 0);
    auto site = st.CreatePageSite();
    auto held = st.ReadPage(parity);  // stays attached through every sweep
    try {
      for (int i = 0; i < kRounds; ++i) {
        const int n = static_cast<int>(rnd() % (kPages / 2)) * 2 + parity;
        if (rnd() % 4 == 0) site->UnloadPage();
        site->LoadPage(n);
        for (int off = 0; off < kPageSize; off += 512)
          if (site->ReadInt32(off) != ((n << 16) | version[n])) ++failures;
        {
          // Writers of one table take its lock; a flush writes both sessions' changes.
          std::lock_guard tl(tableLock);
          ++version[n];
          for (int off = 0; off < kPageSize; off += 512)
            site->WriteInt32(off, (n << 16) | version[n]);
          if (i % 50 == 49) st.Flush();
        }
        if (held->ReadInt32(0) != ((parity << 16) | version[parity])) ++failures;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      ++failures;
    }
    return version;
  };
  std::vector<int> va, vb;
  std::thread ta([&] { va = work(a, 0, 1); });
  std::thread tb([&] { vb = work(b, 1, 2); });
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  // The cache was swept and refilled while both worked.
  EXPECT_GT(a.ReadCount() + b.ReadCount(), kPages);

  a.Flush();
  a.Close();
  b.Close();
  TTdbClientStorage check(pm, &fs, u"shared.tdbi", 3);
  check.SetPageSize(kPageSize);
  check.Open(true, false);
  for (int n = 0; n < kPages; ++n) {
    const int v = (n % 2 == 0) ? va[n] : vb[n];
    auto site = check.ReadPage(n);
    for (int off = 0; off < kPageSize; off += 512)
      ASSERT_EQ(site->ReadInt32(off), (n << 16) | v) << "page " << n << " offset " << off;
  }
}

}  // namespace
