// Record operations of a stored table against SQLite with the same schema and
// indexes, in the same run: N appends with a unique and a non-unique index,
// N lookups by the unique index (the record read back), and N / 10 deletes
// found by that index. Each phase runs in one transaction on both sides (ours:
// the session's transaction with its redo log, then commit and flush; SQLite:
// BEGIN ... COMMIT). Both commits make the changes durable: ours syncs the
// page journal and the written files, SQLite runs with synchronous=FULL, its
// default, and syncs its rollback journal and database.
// Keys come in a scattered order, the same on both sides. Both get a cache
// of 40 MiB, a session's default.
//
// Usage: relation_ops [records]   (default 1000000)
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/index/TdbIndexFile.h"
#include "engine/index/TdbIndexKeys.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

int32_t gRecords = 1000000;
constexpr int32_t kCacheKB = 40960;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "relation_ops: %s\n", What.c_str());
  std::exit(1);
}

// Wall and processor seconds of F. The machine may be shared, so processor
// time is reported beside the wall time.
struct Span {
  double Wall = 0, Cpu = 0;
};
Span Seconds(const std::function<void()>& F) {
  const double t0 = bench::Now();
  const std::clock_t c0 = std::clock();
  F();
  return {bench::Now() - t0, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC};
}

// Record i's unique key: an odd multiplier scatters 0..N-1 without repeats.
int32_t KeyOf(int64_t I) {
  return static_cast<int32_t>(static_cast<uint32_t>(I) * 2654435761u >> 1);
}
// Record i's name: 50 000 distinct names, so the second index has duplicates.
std::string NameOf(int64_t I) {
  const uint32_t x = static_cast<uint32_t>(I % 50000) * 40503u;
  return "name-" + std::to_string(x % 1000003) + "-" + std::to_string(I % 50000);
}
// The order of the lookups and deletes: record j of a second scattering.
int64_t Probe(int64_t J) {
  return static_cast<int64_t>(static_cast<uint64_t>(J) * 7919 % gRecords);
}

struct Times {
  Span Append, Lookup, Delete;
};

// ---------------------------------------------------------------------------
// Ours

Times RunOurs(const std::filesystem::path& Dir) {
  TdwOSFileSystem fs(plat::FromUtf8(Dir.string()));
  TTdbPageManager::Instance().RegisterClient(1, kCacheKB);
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.SessionName = u"bench";
  const auto check = [&](int64_t R, const char* What) {
    if (R < 0)
      Fail(std::string(What) + ": " + std::to_string(R) + " " + plat::ToUtf8(err.FLastErrorMsg));
  };

  TTdbBaseTable t(session);
  t.SetFileSystem(&fs);
  t.SetFileName(plat::FromUtf8((Dir / "t.tdbt").string()));
  t.SetLevel(6);
  t.SetCapacity(gRecords);
  t.ColumnDefs().Add(CreateColumnDef(u"K", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
  t.ColumnDefs().Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  t.ColumnDefs().Add(CreateColumnDef(u"V", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
  check(t.NewFile(&fs, {}, {}, {}), "create");
  const int16_t byK = t.CreateUserIndex(u"ByK", u"K", true);
  check(byK, "unique index");
  check(t.CreateUserIndex(u"ByName", u"Name", false), "name index");
  check(t.EnsureIndexOpen(byK), "open index");
  TTdbIndexFile& index = *t.IndexFile(byK);

  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  std::vector<uint8_t> info = index.CreateLongIndexInfo();
  std::vector<uint8_t> found = info;
  // The record number of the record with key K, via the unique index.
  const auto find = [&](int32_t K) -> int32_t {
    t.SetInt32(rec.data(), 1, K, false);
    check(t.CalcIndexEntry(rec.data(), byK, 0, info.data()), "index entry");
    found = info;
    SetDateiVerweis(found.data(), 0);  // before every entry of the key
    if (index.Suche_Index(found.data()) != 0 ||
        !IsSameIndexKey(found.data(), info.data(), *index.Layout()))
      Fail("key " + std::to_string(K) + " not found");
    return GetDateiVerweis(found.data());
  };
  const auto commit = [&] {
    check(t.CommitModifications(), "commit");
    check(t.Flush(), "flush");
  };

  Times times;
  session.InTransaction = true;
  times.Append = Seconds([&] {
    for (int64_t i = 0; i < gRecords; ++i) {
      check(t.InitRecord(rec.data(), false), "init");
      t.SetInt32(rec.data(), 1, KeyOf(i), false);
      t.SetAnsiString(rec.data(), 2, NameOf(i), false);
      t.SetInt32(rec.data(), 3, static_cast<int32_t>(i), false);
      check(t.AppendRecord(rec.data()), "append");
    }
    commit();
  });
  if (t.RecordCount() != gRecords) Fail("record count after the appends");

  times.Lookup = Seconds([&] {
    for (int64_t j = 0; j < gRecords; ++j) {
      const int64_t i = Probe(j);
      const int32_t no = find(KeyOf(i));
      check(t.ReadRecord(no, rec.data()), "read");
      int32_t v = 0;
      t.GetInt32(rec.data(), 3, v);
      if (v != i) Fail("lookup read the wrong record");
    }
    commit();
  });

  times.Delete = Seconds([&] {
    for (int64_t j = 0; j < gRecords / 10; ++j)
      check(t.DeleteRecord(find(KeyOf(Probe(j)))), "delete");
    commit();
  });
  if (t.RecordCount() != gRecords - gRecords / 10) Fail("record count after the deletes");
  session.InTransaction = false;
  t.Close();
  TTdbPageManager::Instance().UnregisterClient(1, kCacheKB);
  return times;
}

// ---------------------------------------------------------------------------
// SQLite

Times RunSqlite(const std::filesystem::path& Dir) {
  sqlite3* db = bench::OpenNewSqlite(Dir / "t.sqlite");
  bench::Sql(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKB)).c_str());
  bench::Sql(db, "PRAGMA synchronous=FULL");  // durable commits, as ours
  bench::Sql(db, "CREATE TABLE t(k INTEGER NOT NULL, name TEXT NOT NULL, v INTEGER NOT NULL)");
  bench::Sql(db, "CREATE UNIQUE INDEX t_k ON t(k)");
  bench::Sql(db, "CREATE INDEX t_name ON t(name)");
  sqlite3_stmt *ins = nullptr, *sel = nullptr, *del = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(k, name, v) VALUES(?, ?, ?)", -1, &ins, nullptr) ||
      sqlite3_prepare_v2(db, "SELECT v, name FROM t WHERE k = ?", -1, &sel, nullptr) ||
      sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &del, nullptr))
    Fail("sqlite prepare");

  Times times;
  times.Append = Seconds([&] {
    bench::Sql(db, "BEGIN");
    for (int64_t i = 0; i < gRecords; ++i) {
      const std::string name = NameOf(i);
      sqlite3_bind_int(ins, 1, KeyOf(i));
      sqlite3_bind_text(ins, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 3, static_cast<int>(i));
      if (sqlite3_step(ins) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(ins);
    }
    bench::Sql(db, "COMMIT");
  });
  times.Lookup = Seconds([&] {
    bench::Sql(db, "BEGIN");
    for (int64_t j = 0; j < gRecords; ++j) {
      const int64_t i = Probe(j);
      sqlite3_bind_int(sel, 1, KeyOf(i));
      if (sqlite3_step(sel) != SQLITE_ROW || sqlite3_column_int(sel, 0) != i ||
          sqlite3_column_bytes(sel, 1) == 0)
        Fail("sqlite lookup");
      sqlite3_reset(sel);
    }
    bench::Sql(db, "COMMIT");
  });
  times.Delete = Seconds([&] {
    bench::Sql(db, "BEGIN");
    for (int64_t j = 0; j < gRecords / 10; ++j) {
      sqlite3_bind_int(del, 1, KeyOf(Probe(j)));
      if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1) Fail("sqlite delete");
      sqlite3_reset(del);
    }
    bench::Sql(db, "COMMIT");
  });
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return times;
}

void Line(const char* What, int64_t Count, Span Ours, Span Base) {
  std::printf(
      "%s: ours %.3f s (%.2f us each), sqlite %.3f s (%.2f us each), ratio %.2f "
      "(processor time ours %.3f s, sqlite %.3f s, ratio %.2f)\n",
      What, Ours.Wall, Ours.Wall * 1e6 / static_cast<double>(Count), Base.Wall,
      Base.Wall * 1e6 / static_cast<double>(Count), Ours.Wall / Base.Wall, Ours.Cpu, Base.Cpu,
      Ours.Cpu / Base.Cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRecords = std::max(10, std::atoi(argv[1]));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("relation_ops_" + std::to_string(plat::CurrentProcessId()));
  std::filesystem::create_directories(dir);
  // One run each, ours first, then SQLite: a run of a million records is long
  // enough that alternating rounds would add little but time.
  const Times ours = RunOurs(dir);
  const Times base = RunSqlite(dir);
  const int64_t n = gRecords;
  Line(("append " + std::to_string(n) + " records, two indexes").c_str(), n, ours.Append,
       base.Append);
  Line(("look up " + std::to_string(n) + " records by the unique index").c_str(), n, ours.Lookup,
       base.Lookup);
  Line(("delete " + std::to_string(n / 10) + " records found by the unique index").c_str(), n / 10,
       ours.Delete, base.Delete);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
