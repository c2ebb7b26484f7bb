// A selective SQL filter (1 % of the records) walked with an accessor, with
// and without an index that serves it, next to SQLite's SELECT ... WHERE on
// the same rows without and with an index.
//
//   sql_filter [RECORDS] [RUNS]   (defaults 1000000 and 3)
//
// Ours: an accessor with the condition "Grp = 42 AND Num >= 0" as its filter,
// on the range of the index the condition chooses when there is one (else in
// record order), reading Num of every record found. SQLite: stepping
// SELECT Num FROM t WHERE Grp = 42 AND Num >= 0. Both get 40 MB of cache (a
// database's default). Both tables are built once, outside the timing; the
// index is added after the runs without it; runs alternate and the medians
// are compared.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/session/TdbAccessor.h"
#include "engine/sql/TdbSqlCondition.h"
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

constexpr int16_t fNum = 2, fGrp = 3;
const char16_t* kCondition = u"Grp = 42 AND Num >= 0";
const char* kSqliteQuery = "SELECT Num FROM t WHERE Grp = 42 AND Num >= 0";

int32_t NumOf(int32_t I) {
  return static_cast<int32_t>((static_cast<uint32_t>(I) * 2654435761u) % 1000003u);
}
// One record in a hundred has each group, spread over the table.
int32_t GrpOf(int32_t I) {
  return static_cast<int32_t>((static_cast<uint32_t>(I) * 40503u) % 100u);
}

struct Ours {
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::unique_ptr<TTdbBaseTable> Table;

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
    defs.Add(CreateColumnDef(u"Grp", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
    defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
    if (Table->NewFile(&Fs, {}, {}, {}) != 0) Die("create");
    Table->SetRltnIdx(1);
    std::vector<uint8_t> rec(static_cast<size_t>(Table->RecordSize()));
    for (int32_t i = 1; i <= Count; ++i) {
      Table->InitRecord(rec.data(), true);
      Table->SetInt32(rec.data(), fNum, NumOf(i), false);
      Table->SetInt32(rec.data(), fGrp, GrpOf(i), false);
      Table->SetAnsiString(rec.data(), 4, "Kunde " + std::to_string(i), false);
      if (Table->AppendRecord(rec.data()) != i) Die("append");
    }
    if (Table->Flush() != 0) Die("flush");
  }
  ~Ours() { Table->Close(); }
  void AddIndex() {
    if (Table->CreateUserIndex(u"ByGrp", u"Grp", false) < 0 || Table->Flush() != 0) Die("index");
  }
  [[noreturn]] void Die(const char* What) {
    std::fprintf(stderr, "%s: %s\n", What, plat::ToUtf8(Err.FLastErrorMsg).c_str());
    std::exit(1);
  }
};

sqlite3* BuildSqlite(const fs::path& Path, int32_t Count) {
  sqlite3* db = OpenNewSqlite(Path);
  Sql(db, "CREATE TABLE t (Id INTEGER, Num INTEGER, Grp INTEGER, Name TEXT)");
  bench::InsertRows(db, "INSERT INTO t VALUES (?,?,?,?)", Count, [](sqlite3_stmt* Ins, int32_t I) {
    const std::string name = "Kunde " + std::to_string(I);
    sqlite3_bind_int(Ins, 1, I);
    sqlite3_bind_int(Ins, 2, NumOf(I));
    sqlite3_bind_int(Ins, 3, GrpOf(I));
    sqlite3_bind_text(Ins, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  });
  return db;
}

struct Filtered {
  double Seconds;
  int64_t Check;
  bool Ranged;
};

Filtered FilterOurs(Ours& O) {
  TTdbAccessor a(*O.Table, u"bench");
  const double t0 = Now();
  auto ctx = std::make_shared<TTdbConditionContext>();
  auto src = std::make_unique<TTdbConditionSource>();
  src->RltnIdx = 1;
  src->Name = u"t";
  src->Columns = &O.Table->Columns();
  src->Relation = O.Table.get();
  src->CurrentRecord = [&a]() -> const uint8_t* { return a.GetRecordPtr(); };
  ctx->Add(std::move(src));
  auto c = std::make_unique<TTdbSqlCondition>(ctx, kCondition);
  c->Prepare(1, 0);
  if (a.SetBestAccess(*c) < 0) O.Die("best access");
  const bool ranged = a.AccessType() == tatIndex;
  a.SetFilter(std::move(c));
  int64_t check = 0;
  for (int16_t r = a.First(); r == 0; r = a.Next()) check += a.GetLongValue(fNum) + 1;
  return {Now() - t0, check, ranged};
}

Filtered FilterSqlite(sqlite3* Db) {
  const double t0 = Now();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(Db, kSqliteQuery, -1, &sel, nullptr);
  int64_t check = 0;
  while (sqlite3_step(sel) == SQLITE_ROW) check += sqlite3_column_int64(sel, 0) + 1;
  sqlite3_finalize(sel);
  return {Now() - t0, check, false};
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  TTdbPageManager::Instance().RegisterClient(1, bench::kCacheKB);
  const fs::path dir = fs::temp_directory_path();
  const std::string tag = "sql_filter_bench_" + std::to_string(plat::CurrentProcessId());

  auto ours = std::make_unique<Ours>(dir / tag, count);
  sqlite3* db = BuildSqlite(dir / (tag + ".sqlite"), count);
  std::vector<double> o[2], s[2];
  int64_t found = 0;
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed) {
      ours->AddIndex();
      Sql(db, "CREATE INDEX ByGrp ON t (Grp)");
    }
    for (int r = 0; r < runs; ++r) {
      const Filtered a = FilterOurs(*ours);
      const Filtered b = FilterSqlite(db);
      if (a.Check != b.Check || a.Ranged != (indexed == 1)) {
        std::fprintf(stderr, "filters differ: %lld vs %lld (ranged %d)\n",
                     static_cast<long long>(a.Check), static_cast<long long>(b.Check), a.Ranged);
        return 1;
      }
      found = a.Check;
      o[indexed].push_back(a.Seconds);
      s[indexed].push_back(b.Seconds);
    }
  }
  sqlite3_close(db);
  ours.reset();
  for (const char* ext : {".tdbt", ".tdbi", "!ByGrp.tdbi", ".tdbl", ".sqlite"})
    fs::remove(dir / (tag + ext));
  (void)found;
  const char* what[2] = {"without index", "with index"};
  for (int i = 0; i < 2; ++i)
    std::printf(
        "filter %s on %d records (1 %% match): ours %.4f s, SQLite %.4f s, ratio %.2f "
        "(median of %d)\n",
        what[i], count, Median(o[i]), Median(s[i]), Median(o[i]) / Median(s[i]), runs);
  return 0;
}
