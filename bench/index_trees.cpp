// Random inserts, then random finds, of 12-byte keys in our B-tree and B+
// tree, next to SQLite keeping an index on the same keys.
//
//   index_trees [KEYS] [RUNS]     (defaults 1000000 and 3)
//
// Ours: a version-6 B-tree (page size by the page-size rule) and a B+ tree
// of 4096-byte pages, under a page cache of 40 MB (a database's default),
// flushed at the end of the inserts. Keys order bytewise. SQLite: a table of
// one blob column with an index on it, filled in one transaction, finds by
// a prepared "SELECT k FROM t WHERE k = ?" (answered from the index) inside
// one read transaction,
// synchronous=OFF and a 256 MB cache, so that it never reads a page twice; a
// WITHOUT ROWID table (the index alone) is shown too. Runs alternate; medians are compared. Ratio
// below 1 means we are faster.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/index/TdbBPlusTree.h"
#include "engine/index/TdbBTree.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {

using bench::Median;
using bench::Now;
using bench::OpenNewSqlite;
using bench::Sql;

constexpr int kKeySize = 12;

bool Less(const void* X, const void* Y, const void*, uint32_t, bool&) {
  return std::memcmp(X, Y, kKeySize) < 0;
}

struct Times {
  double Insert = 0, Find = 0;
};

Times RunOurs(const fs::path& Dir, bool BPlus, const std::vector<uint8_t>& Keys,
              const std::vector<uint32_t>& Order) {
  const size_t n = Keys.size() / kKeySize;
  fs::remove(Dir / "bench.idx");
  TdwOSFileSystem osfs(plat::FromUtf8(Dir.string()));
  TTdbClientStorage st(&osfs, u"bench.idx", 1);
  std::unique_ptr<TTdbTreeBase> tree;
  int32_t pageSize = 4096;
  if (BPlus) {
    tree = std::make_unique<TTdbBPlusTree>(&st, 6, Less);
  } else {
    auto b = std::make_unique<TTdbBTree>(&st, 6, 6, Less);
    b->SetItemSize(kKeySize);
    pageSize = TTdbBTree::PageSizeFor(6, kKeySize, static_cast<int32_t>(n));
    tree = std::move(b);
  }
  st.SetPageSize(pageSize);
  st.NewStorage();
  tree->New(pageSize, nullptr);
  Times t;
  double start = Now();
  for (size_t i = 0; i < n; ++i) tree->Insert(&Keys[i * kKeySize], kKeySize);
  tree->Flush();
  t.Insert = Now() - start;

  uint8_t found[kKeySize];
  start = Now();
  for (const uint32_t i : Order) {
    const uint8_t* k = &Keys[size_t{i} * kKeySize];
    if (tree->Find(k, found, kKeySize) != 0 || std::memcmp(found, k, kKeySize) != 0) {
      std::fprintf(stderr, "key %u not found\n", i);
      std::exit(2);
    }
  }
  t.Find = Now() - start;
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  if (count != static_cast<int32_t>(n) || wrong != 0) {
    std::fprintf(stderr, "check: %d entries, %d out of order\n", count, wrong);
    std::exit(3);
  }
  tree->Close();
  st.Close();
  fs::remove(Dir / "bench.idx");
  return t;
}

Times RunSqlite(const fs::path& Path, bool WithoutRowid, const std::vector<uint8_t>& Keys,
                const std::vector<uint32_t>& Order) {
  const size_t n = Keys.size() / kKeySize;
  sqlite3* db = OpenNewSqlite(Path);
  Sql(db, "PRAGMA cache_size=-262144");  // 256 MB: the whole database stays cached
  if (WithoutRowid) {
    Sql(db, "CREATE TABLE t (k BLOB PRIMARY KEY) WITHOUT ROWID");
  } else {
    Sql(db, "CREATE TABLE t (k BLOB)");
    Sql(db, "CREATE INDEX ik ON t (k)");
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &ins, nullptr);
  Times t;
  double start = Now();
  Sql(db, "BEGIN");
  for (size_t i = 0; i < n; ++i) {
    sqlite3_bind_blob(ins, 1, &Keys[i * kKeySize], kKeySize, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(6);
    sqlite3_reset(ins);
  }
  Sql(db, "COMMIT");
  t.Insert = Now() - start;
  sqlite3_finalize(ins);

  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT k FROM t WHERE k = ?", -1, &sel, nullptr);
  start = Now();
  Sql(db, "BEGIN");  // one read transaction: no file lock per find
  for (const uint32_t i : Order) {
    const uint8_t* k = &Keys[size_t{i} * kKeySize];
    sqlite3_bind_blob(sel, 1, k, kKeySize, SQLITE_STATIC);
    if (sqlite3_step(sel) != SQLITE_ROW || std::memcmp(sqlite3_column_blob(sel, 0), k, kKeySize)) {
      std::fprintf(stderr, "sqlite: key %u not found\n", i);
      std::exit(7);
    }
    sqlite3_reset(sel);
  }
  Sql(db, "COMMIT");
  t.Find = Now() - start;
  sqlite3_finalize(sel);
  sqlite3_close(db);
  fs::remove(Path);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t count = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  TTdbPageManager::Instance().RegisterClient(1, 40960);
  const fs::path dir =
      fs::temp_directory_path() / ("index_trees_bench_" + std::to_string(plat::CurrentProcessId()));
  fs::create_directories(dir);

  // Distinct random keys, and a random order to find them in.
  std::mt19937_64 rng(20261213);
  std::vector<uint8_t> keys(static_cast<size_t>(count) * kKeySize);
  for (auto& b : keys) b = static_cast<uint8_t>(rng());
  std::vector<uint32_t> order(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  std::shuffle(order.begin(), order.end(), rng);

  std::vector<double> bi, bf, pi, pf, si, sf, wi, wf;
  for (int r = 0; r < runs; ++r) {
    const Times b = RunOurs(dir, false, keys, order);
    const Times s = RunSqlite(dir / "bench.sqlite", false, keys, order);
    const Times p = RunOurs(dir, true, keys, order);
    const Times w = RunSqlite(dir / "bench.sqlite", true, keys, order);
    bi.push_back(b.Insert), bf.push_back(b.Find);
    pi.push_back(p.Insert), pf.push_back(p.Find);
    si.push_back(s.Insert), sf.push_back(s.Find);
    wi.push_back(w.Insert), wf.push_back(w.Find);
  }
  fs::remove_all(dir);
  const double sI = Median(si), sF = Median(sf), wI = Median(wi), wF = Median(wf);
  auto line = [&](const char* What, const char* Tree, double Ours, double Sqlite, double Without) {
    std::printf(
        "%s %d 12-byte keys, %s: ours %.3f s, SQLite indexed table %.3f s, ratio %.2f; "
        "SQLite without rowid %.3f s, ratio %.2f (median of %d)\n",
        What, count, Tree, Ours, Sqlite, Ours / Sqlite, Without, Ours / Without, runs);
  };
  line("insert", "B-tree", Median(bi), sI, wI);
  line("find", "B-tree", Median(bf), sF, wF);
  line("insert", "B+ tree", Median(pi), sI, wI);
  line("find", "B+ tree", Median(pf), sF, wF);
  return 0;
}
