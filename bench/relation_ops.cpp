// Record operations of a stored table against SQLite in the same run: N
// appends into a table with a unique index on an integer key and a
// non-unique one on a name, N look-ups by the key (the record read back),
// and N / 10 deletes of records found by the key.
//
// The headline goes the way a program goes: a session of the handle
// interface opens the folder and the table, and every record passes through
// a table handle's cursor (TdbTableAppend, TdbTableSetRecord,
// TdbTableAppendConfirm; look-up and delete by TdbTableSetRange on the key
// index, then TdbTableGetRecord or TdbTableDeleteRecord). Beside it, as a
// kinder variant, the same work on the stored table directly (its index
// searched by hand, no cursor).
//
// SQLite gets its best schema for each job: the key as INTEGER PRIMARY KEY
// (the row id) and, separately, as the primary key of a WITHOUT ROWID
// table, each with the index on the name; every job is compared with the
// faster of the two. Statements are prepared once.
//
// Each phase runs in one transaction on both sides (ours: the session's
// transaction with its redo log; SQLite: BEGIN ... COMMIT). Both commits make
// the changes durable: ours syncs the page journal and the written files,
// SQLite runs with synchronous=FULL, its default, and syncs its rollback
// journal and database. Keys come in a scattered order, the same on every
// side. Every side gets a cache of 40 MiB, a session's default. Runs
// alternate, each on new files; min and median of the runs are printed.
//
// Usage: relation_ops [records] [runs] [cursor|table]   (default 1000000
// and 3; "cursor" or "table" runs only that side, without figures, for a
// profiler)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/index/TdbIndexFile.h"
#include "engine/index/TdbIndexKeys.h"
#include "engine/session/TdbCursor.h"
#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;
namespace fs = std::filesystem;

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

// The stored table t.tdbt in Dir: K LongInt, Name String(30), V LongInt;
// the unique index ByK on K and ByName on Name. The table stays open.
void MakeTable(TTdbBaseTable& T, TdwFileSystem& Fs, const fs::path& Dir,
               const std::function<void(int64_t, const char*)>& Check) {
  T.SetFileSystem(&Fs);
  T.SetFileName(plat::FromUtf8((Dir / "t.tdbt").string()));
  T.SetLevel(6);
  T.SetCapacity(gRecords);
  T.ColumnDefs().Add(CreateColumnDef(u"K", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
  T.ColumnDefs().Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  T.ColumnDefs().Add(CreateColumnDef(u"V", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
  Check(T.NewFile(&Fs, {}, {}, {}), "create");
  Check(T.CreateUserIndex(u"ByK", u"K", true), "unique index");
  Check(T.CreateUserIndex(u"ByName", u"Name", false), "name index");
}

// ---------------------------------------------------------------------------
// Ours through a session and a table handle's cursor

Times RunCursor(const fs::path& Dir) {
  {  // the empty table, made and closed before the session opens it
    TdwOSFileSystem fs(plat::FromUtf8(Dir.string()));
    TTdbLastErrorRecord err;
    TTdbTableSession maker;
    maker.LastError = &err;
    maker.SessionName = u"maker";
    TTdbBaseTable t(maker);
    MakeTable(t, fs, Dir, [&](int64_t R, const char* What) {
      if (R < 0)
        Fail(std::string(What) + ": " + std::to_string(R) + " " + plat::ToUtf8(err.FLastErrorMsg));
    });
    t.Close();
  }
  const int16_t sess = TdbCreateSession(u"");
  if (sess < 1) Fail("session");
  const auto check = [&](int64_t R, const char* What) {
    if (R >= 0) return;
    int16_t code = 0;
    char16_t msg[512] = {};
    TdbSessGetLastError(sess, &code, msg, 511);
    Fail(std::string(What) + ": " + std::to_string(R) + " " + plat::ToUtf8(msg));
  };
  const std::u16string location =
      plat::FromUtf8(Dir.string()) + std::u16string(1, plat::PathSeparator());
  check(TdbSessOpenDb(sess, location.c_str(), u"", u"", kCacheKB, 0), "open database");
  const int16_t rltn = TdbSessOpenTable(sess, u"t", u"", kTdbRightsAll, true, false);
  check(rltn, "open table");
  const int32_t h = TdbTableCreate(rltn, u"bench");
  check(h, "table handle");
  // The program fills its record image by the table's column layout.
  TTdbRelation& rel = TCursorTable::Instance().Get(h)->Relation();
  const int32_t size = TdbTableGetRecordSize(h);
  std::vector<uint8_t> rec(static_cast<size_t>(size)), key(rec.size());
  check(rel.InitRecord(rec.data(), false), "init");
  check(rel.InitRecord(key.data(), false), "init");
  // To the record with key K: a range of that one key on ByK.
  const auto seek = [&](int32_t K) {
    rel.SetInt32(key.data(), 1, K, false);
    check(TdbTableSetRange(h, key.data(), key.data(), size, 0, 0), "range");
  };

  Times times;
  times.Append = Seconds([&] {
    check(TdbSessBeginTransaction(sess), "begin");
    for (int64_t i = 0; i < gRecords; ++i) {
      check(TdbTableAppend(h), "append");
      rel.SetInt32(rec.data(), 1, KeyOf(i), false);
      rel.SetAnsiString(rec.data(), 2, NameOf(i), false);
      rel.SetInt32(rec.data(), 3, static_cast<int32_t>(i), false);
      check(TdbTableSetRecord(h, rec.data(), size), "set record");
      check(TdbTableAppendConfirm(h), "append confirm");
    }
    check(TdbSessEndTransaction(sess), "commit");
  });
  if (TdbRltnRecordCount(rltn) != gRecords) Fail("record count after the appends");

  times.Lookup = Seconds([&] {
    // Appended in record order, looked up in key order.
    check(TdbTableSetIndex(h, u"ByK", false), "index order");
    check(TdbSessBeginTransaction(sess), "begin");
    for (int64_t j = 0; j < gRecords; ++j) {
      const int64_t i = Probe(j);
      seek(KeyOf(i));
      int32_t no = 0;
      check(TdbTableGetRecord(h, rec.data(), size, &no), "read");
      int32_t v = 0;
      rel.GetInt32(rec.data(), 3, v);
      if (no < 1 || v != i) Fail("lookup read the wrong record");
    }
    check(TdbSessEndTransaction(sess), "commit");
  });

  times.Delete = Seconds([&] {
    check(TdbSessBeginTransaction(sess), "begin");
    for (int64_t j = 0; j < gRecords / 10; ++j) {
      seek(KeyOf(Probe(j)));
      if (TdbTableGetRecNo(h) < 1) Fail("delete: key not found");
      check(TdbTableDeleteRecord(h), "delete");
    }
    check(TdbSessEndTransaction(sess), "commit");
  });
  if (TdbRltnRecordCount(rltn) != gRecords - gRecords / 10) Fail("record count after the deletes");
  TdbTableDelete(h);
  TdbSessDelete(sess);
  return times;
}

// ---------------------------------------------------------------------------
// Ours on the stored table directly

Times RunTable(const fs::path& Dir) {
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
  MakeTable(t, fs, Dir, check);
  const int16_t byK = t.GetIndexNo(u"ByK");
  check(byK, "unique index");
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

// WithoutRowId: the key as the primary key of a WITHOUT ROWID table; else as
// INTEGER PRIMARY KEY, the row id.
Times RunSqlite(const fs::path& Dir, bool WithoutRowId) {
  sqlite3* db = bench::OpenNewSqlite(Dir / "t.sqlite");
  bench::Sql(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKB)).c_str());
  bench::Sql(db, "PRAGMA synchronous=FULL");  // durable commits, as ours
  bench::Sql(db, WithoutRowId ? "CREATE TABLE t(k INTEGER NOT NULL PRIMARY KEY, name TEXT NOT "
                                "NULL, v INTEGER NOT NULL) WITHOUT ROWID"
                              : "CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT NOT NULL, v "
                                "INTEGER NOT NULL)");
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

// The samples of one job on one side.
struct Samples {
  std::vector<double> Wall, Cpu;
  void Add(Span S) {
    Wall.push_back(S.Wall);
    Cpu.push_back(S.Cpu);
  }
};
struct SideSamples {
  Samples Append, Lookup, Delete;
  void Add(const Times& T) {
    Append.Add(T.Append);
    Lookup.Add(T.Lookup);
    Delete.Add(T.Delete);
  }
};

void Line(const std::string& What, int64_t Count, const Samples& Ours, const Samples& Base,
          const char* BaseName) {
  const double om = bench::Median(Ours.Wall), bm = bench::Median(Base.Wall);
  const double on = bench::Min(Ours.Wall), bn = bench::Min(Base.Wall);
  std::printf(
      "%s: ours %.3f s (%.2f us each), sqlite %s %.3f s (%.2f us each), ratio %.2f "
      "(median of %zu; min ours %.3f s, sqlite %.3f s, ratio %.2f; processor time ratio %.2f)\n",
      What.c_str(), om, om * 1e6 / static_cast<double>(Count), BaseName, bm,
      bm * 1e6 / static_cast<double>(Count), om / bm, Ours.Wall.size(), on, bn, on / bn,
      bench::Median(Ours.Cpu) / bench::Median(Base.Cpu));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRecords = std::max(10, std::atoi(argv[1]));
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const fs::path dir =
      fs::temp_directory_path() / ("relation_ops_" + std::to_string(plat::CurrentProcessId()));
  // Every run of every side on new files; the order turns each round.
  SideSamples cursor, table, rowid, noRowid;
  using Runner = std::function<void()>;
  const auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  };
  std::vector<Runner> sides = {
      [&] { cursor.Add(RunCursor(dir)); }, [&] { rowid.Add(RunSqlite(dir, false)); },
      [&] { table.Add(RunTable(dir)); }, [&] { noRowid.Add(RunSqlite(dir, true)); }};
  if (only == "cursor") sides = {sides[0]};
  if (only == "table") sides = {sides[2]};
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      fresh();
      sides[(k + static_cast<size_t>(r)) % sides.size()]();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  const int64_t n = gRecords;
  if (!only.empty()) return 0;
  // The faster SQLite schema of each job is the baseline.
  const auto best = [&](const Samples& A, const Samples& B, const char*& Name) -> const Samples& {
    const bool a = bench::Median(A.Wall) <= bench::Median(B.Wall);
    Name = a ? "(integer primary key)" : "(without rowid)";
    return a ? A : B;
  };
  const char* name = nullptr;
  struct Job {
    std::string What;
    int64_t Count;
    Samples SideSamples::*Part;
  };
  const Job jobs[] = {
      {"append " + std::to_string(n) + " records, two indexes", n, &SideSamples::Append},
      {"look up " + std::to_string(n) + " records by the unique key", n, &SideSamples::Lookup},
      {"delete " + std::to_string(n / 10) + " records found by the unique key", n / 10,
       &SideSamples::Delete}};
  for (const Job& j : jobs) {
    const Samples& base = best(rowid.*j.Part, noRowid.*j.Part, name);
    Line("cursor: " + j.What, j.Count, cursor.*j.Part, base, name);
  }
  for (const Job& j : jobs) {
    const Samples& base = best(rowid.*j.Part, noRowid.*j.Part, name);
    Line("table (no cursor): " + j.What, j.Count, table.*j.Part, base, name);
  }
  return 0;
}
