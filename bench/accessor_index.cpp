// Moving through a table in index order with an accessor, next to SQLite
// doing the same over an indexed column of the same rows.
//
//   accessor_index [RECORDS] [JUMP_RECORDS] [JUMPS] [RUNS]
//                  (defaults 1000000, 2000, 100000 and 3)
//
// Walk: every record of a RECORDS table in the order of an index on a number
// column, reading the number and the record id of each (ours: First, Next
// and the record read behind each entry; SQLite: stepping SELECT Num, Id ...
// ORDER BY Num, which reads the index and the row).
// Jumps: JUMPS positionings by sequence number at random places of a
// JUMP_RECORDS table (ours: GotoSequenceNo on the index path, which counts
// its way through the tree pages by their entry counts; SQLite: SELECT ...
// ORDER BY Num LIMIT 1 OFFSET n, prepared once, which steps over the rows
// before). Neither keeps a count per subtree; the jump table is kept small
// enough for SQLite's walk.
// Both get 40 MB of cache (a database's default). Both tables are built once,
// outside the timing; runs alternate and the medians are compared.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/session/TdbAccessor.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {

using bench::Median;
using bench::Now;
using bench::OpenNewSqlite;
using bench::Sql;

constexpr int16_t fId = 1, fNum = 2;

// Num of row I (1-based): a fixed shuffle with duplicates.
int32_t NumOf(int32_t I) {
  return static_cast<int32_t>((static_cast<uint32_t>(I) * 2654435761u) % 1000003u);
}

struct Ours {
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::unique_ptr<TTdbBaseTable> Table;
  int16_t Index = -1;

  Ours(const fs::path& Path, int32_t Count) {
    Session.LastError = &Err;
    Session.SessionName = u"bench";
    Table = std::make_unique<TTdbBaseTable>(Session);
    Table->SetFileSystem(&Fs);
    Table->SetFileName(plat::FromUtf8(Path.string()));
    Table->SetLevel(6);
    Table->SetCapacity(Count + 1);
    TTdbColumnDefs& defs = Table->ColumnDefs();
    defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
    defs.Add(CreateColumnDef(u"Num", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
    defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
    if (Table->NewFile(&Fs, {}, {}, {}) != 0) Die("create");
    std::vector<uint8_t> rec(static_cast<size_t>(Table->RecordSize()));
    for (int32_t i = 1; i <= Count; ++i) {
      Table->InitRecord(rec.data(), true);
      Table->SetInt32(rec.data(), fNum, NumOf(i), false);
      Table->SetAnsiString(rec.data(), 3, "Kunde " + std::to_string(i), false);
      if (Table->AppendRecord(rec.data()) != i) Die("append");
    }
    Index = Table->CreateUserIndex(u"ByNum", u"Num", false);
    if (Index < 0 || Table->Flush() != 0) Die("index");
  }
  ~Ours() { Table->Close(); }
  [[noreturn]] void Die(const char* What) {
    std::fprintf(stderr, "%s: %s\n", What, plat::ToUtf8(Err.FLastErrorMsg).c_str());
    std::exit(1);
  }
};

sqlite3* BuildSqlite(const fs::path& Path, int32_t Count) {
  sqlite3* db = OpenNewSqlite(Path);
  Sql(db, "CREATE TABLE t (Id INTEGER, Num INTEGER, Name TEXT)");
  bench::InsertRows(db, "INSERT INTO t VALUES (?,?,?)", Count, [](sqlite3_stmt* Ins, int32_t I) {
    const std::string name = "Kunde " + std::to_string(I);
    sqlite3_bind_int(Ins, 1, I);
    sqlite3_bind_int(Ins, 2, NumOf(I));
    sqlite3_bind_text(Ins, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  });
  Sql(db, "CREATE INDEX ByNum ON t (Num)");
  return db;
}

// Sums of what a walk read, so that both sides must read the same.
struct Walked {
  double Seconds;
  int64_t Check;
};

Walked WalkOurs(Ours& O) {
  TTdbAccessor a(*O.Table, u"bench");
  a.SetAccess(O.Index, false);
  const double t0 = Now();
  int64_t check = 0;
  for (int16_t r = a.First(); r == 0; r = a.Next())
    check += a.GetLongValue(fNum) * 3 + a.GetLongValue(fId);
  return {Now() - t0, check};
}

Walked WalkSqlite(sqlite3* Db) {
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(Db, "SELECT Num, Id FROM t ORDER BY Num", -1, &sel, nullptr);
  const double t0 = Now();
  int64_t check = 0;
  while (sqlite3_step(sel) == SQLITE_ROW)
    check += sqlite3_column_int64(sel, 0) * 3 + sqlite3_column_int64(sel, 1);
  const double t = Now() - t0;
  sqlite3_finalize(sel);
  return {t, check};
}

Walked JumpOurs(Ours& O, const std::vector<int32_t>& Targets) {
  TTdbAccessor a(*O.Table, u"bench");
  a.SetAccess(O.Index, false);
  const double t0 = Now();
  int64_t check = 0;
  for (int32_t s : Targets) {
    if (a.GotoSequenceNo(s) < 1) O.Die("jump");
    check += a.GetLongValue(fNum);
  }
  return {Now() - t0, check};
}

Walked JumpSqlite(sqlite3* Db, const std::vector<int32_t>& Targets) {
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(Db, "SELECT Num FROM t ORDER BY Num LIMIT 1 OFFSET ?", -1, &sel, nullptr);
  const double t0 = Now();
  int64_t check = 0;
  for (int32_t s : Targets) {
    sqlite3_bind_int(sel, 1, s - 1);
    if (sqlite3_step(sel) != SQLITE_ROW) std::exit(7);
    check += sqlite3_column_int64(sel, 0);
    sqlite3_reset(sel);
  }
  const double t = Now() - t0;
  sqlite3_finalize(sel);
  return {t, check};
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
  const int32_t jumpCount = argc > 2 ? std::max(2, std::atoi(argv[2])) : 2000;
  const int32_t jumps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100000;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  TTdbPageManager::Instance().RegisterClient(1, bench::kCacheKB);
  const fs::path dir = fs::temp_directory_path();
  const std::string tag = "accessor_bench_" + std::to_string(plat::CurrentProcessId());

  std::mt19937 rnd(20261213);
  std::vector<int32_t> targets(static_cast<size_t>(jumps));
  for (int32_t& s : targets) s = 1 + static_cast<int32_t>(rnd() % static_cast<uint32_t>(jumpCount));

  std::vector<double> ow, sw, oj, sj;
  {
    auto ours = std::make_unique<Ours>(dir / (tag + "_walk"), count);
    sqlite3* db = BuildSqlite(dir / (tag + "_walk.sqlite"), count);
    for (int r = 0; r < runs; ++r) {
      const Walked o = WalkOurs(*ours);
      const Walked s = WalkSqlite(db);
      if (o.Check != s.Check) {
        std::fprintf(stderr, "walks differ: %lld vs %lld\n", static_cast<long long>(o.Check),
                     static_cast<long long>(s.Check));
        return 1;
      }
      ow.push_back(o.Seconds);
      sw.push_back(s.Seconds);
    }
    sqlite3_close(db);
    ours.reset();
  }
  {
    auto ours = std::make_unique<Ours>(dir / (tag + "_jump"), jumpCount);
    sqlite3* db = BuildSqlite(dir / (tag + "_jump.sqlite"), jumpCount);
    for (int r = 0; r < runs; ++r) {
      const Walked o = JumpOurs(*ours, targets);
      const Walked s = JumpSqlite(db, targets);
      if (o.Check != s.Check) {
        std::fprintf(stderr, "jumps differ: %lld vs %lld\n", static_cast<long long>(o.Check),
                     static_cast<long long>(s.Check));
        return 1;
      }
      oj.push_back(o.Seconds);
      sj.push_back(s.Seconds);
    }
    sqlite3_close(db);
    ours.reset();
  }
  for (const char* suffix : {"_walk", "_jump"})
    for (const char* ext : {".tdbt", ".tdbi", "!ByNum.tdbi", ".tdbl", ".sqlite"})
      fs::remove(dir / (tag + suffix + ext));
  std::printf(
      "walk %d records in index order: ours %.3f s, SQLite %.3f s, ratio %.2f (median of %d)\n",
      count, Median(ow), Median(sw), Median(ow) / Median(sw), runs);
  std::printf(
      "%d jumps by sequence number in %d records: ours %.3f s, SQLite %.3f s, ratio %.2f "
      "(median of %d)\n",
      jumps, jumpCount, Median(oj), Median(sj), Median(oj) / Median(sj), runs);
  return 0;
}
