// The B+ data file against the heap data file and SQLite: appending records,
// scanning them in record order, looking records up by record id and
// deleting records, the same values and the same random ids for all three.
//
//   bplus_datafile [RECORDS] [RUNS]     (defaults 1000000 and 3)
//
// Records are 100 bytes: a record id and a 96-byte text. The data files are
// flushed every 8192 changes and at the end, under a page cache of 40 MB (a
// database's default). The heap file's record numbers are its ids while
// nothing is deleted; a delete moves the last record into the hole, as its
// table does. SQLite: the id as INTEGER PRIMARY KEY, one transaction per
// phase, prepared statements, synchronous=OFF (our flush does not sync
// either), the same 40 MB of cache. Lookups and deletes touch a tenth of the
// records each, in a fixed random order. Runs alternate; the medians are
// compared.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBPlusDataFile.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;
namespace fs = std::filesystem;

namespace {

using bench::Median;
using bench::Now;
using bench::OpenNewSqlite;
using bench::Sql;

constexpr int kPhases = 4;
const char* kPhaseNames[kPhases] = {"append", "scan", "look up by record id", "delete"};

struct Times {
  double T[kPhases] = {};
  int64_t Check = 0;
};

std::string Text(int32_t Id) {
  std::string s = "Fall " + std::to_string(Id) + " ";
  s.resize(90, 'x');
  return s;
}

// The ids looked up, and those deleted (distinct), from a fixed seed.
struct Plan {
  std::vector<int32_t> Lookups, Deletes;
  explicit Plan(int32_t Count) {
    std::mt19937 rng(37);
    for (int32_t i = 0; i < Count / 10; ++i)
      Lookups.push_back(1 + static_cast<int32_t>(rng() % Count));
    std::vector<int32_t> all(static_cast<size_t>(Count));
    std::iota(all.begin(), all.end(), 1);
    std::shuffle(all.begin(), all.end(), rng);
    Deletes.assign(all.begin(), all.begin() + Count / 10);
  }
};

TTdbColumnDefs Columns(bool BPlus) {
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(BPlus ? u"_XXX" : u"Id",
                           TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  defs.Add(CreateStringColumnDef(u"Text", tctString, 94, false, u"", 6, 0));
  return defs;
}

Times RunOurs(const fs::path& Path, int32_t Count, const Plan& P, bool BPlus) {
  fs::remove(Path);
  TdwOSFileSystem osfs;
  const TTdbColumnDefs defs = Columns(BPlus);
  std::unique_ptr<TTdbDataFile> f;
  if (BPlus)
    f = std::make_unique<TTdbBPlusDataFile>(nullptr, &osfs, plat::FromUtf8(Path.string()));
  else
    f = std::make_unique<TTdbHeapDataFile>(nullptr, &osfs, plat::FromUtf8(Path.string()));
  if (f->NewFile(6, nullptr, 1, u"", {}, defs, {}, {}, {}) != 0) {
    std::fprintf(stderr, "cannot create %s\n", Path.string().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> rec(f->RecordSize());
  TTdbDataValue text;
  defs[1]->SetReference(text, rec.data());
  Times t;
  int changes = 0;
  auto flushNow = [&]() {
    if (++changes % 8192 == 0 && f->Flush() != 0) std::exit(3);
  };

  double start = Now();
  for (int32_t i = 1; i <= Count; ++i) {
    WriteLE32(rec.data(), static_cast<uint32_t>(i));
    const std::string s = Text(i);
    defs[1]->DataType->SetAnsiString(text, s.data(), s.size());
    if (f->InsertRecord(rec.data()) != i) std::exit(2);
    flushNow();
  }
  if (f->Flush() != 0) std::exit(3);
  t.T[0] = Now() - start;

  start = Now();
  for (int32_t n = f->GetFirstRecordNo(); n > 0; n = f->GetNextRecordNo(n)) {
    if (f->ReadRecord(n, rec.data()) != 0) std::exit(4);
    t.Check += ReadLEI32(rec.data());
  }
  t.T[1] = Now() - start;

  start = Now();
  for (const int32_t id : P.Lookups) {
    if (f->ReadRecord(id, rec.data()) != 0) std::exit(4);
    t.Check += static_cast<int64_t>(defs[1]->DataType->GetPAnsiChar(text).size());
  }
  t.T[2] = Now() - start;

  // The heap file finds a record by id where its table keeps it: a deleted
  // record's slot takes the last record, whose id then names another slot.
  std::vector<int32_t> slotOf, idAt;
  if (!BPlus) {
    slotOf.resize(static_cast<size_t>(Count) + 1);
    idAt.resize(static_cast<size_t>(Count) + 1);
    std::iota(slotOf.begin(), slotOf.end(), 0);
    std::iota(idAt.begin(), idAt.end(), 0);
  }
  std::vector<uint8_t> last(f->RecordSize());
  start = Now();
  for (const int32_t id : P.Deletes) {
    if (BPlus) {
      if (f->DeleteRecord(id) != 0) std::exit(5);
    } else {
      const int32_t n = slotOf[static_cast<size_t>(id)];
      const int32_t c = f->RecordCount();
      if (n != c) {
        if (f->ReadRecord(c, last.data()) != 0 || f->WriteRecord(n, last.data()) != 0) std::exit(5);
        const int32_t moved = idAt[static_cast<size_t>(c)];
        slotOf[static_cast<size_t>(moved)] = n;
        idAt[static_cast<size_t>(n)] = moved;
      }
      if (f->DeleteRecord(c) != 0) std::exit(5);
    }
    flushNow();
  }
  if (f->Flush() != 0) std::exit(3);
  t.T[3] = Now() - start;
  t.Check += f->RecordCount();
  f->Close();
  fs::remove(Path);
  return t;
}

Times RunSqlite(const fs::path& Path, int32_t Count, const Plan& P) {
  sqlite3* db = OpenNewSqlite(Path);
  Sql(db, "CREATE TABLE t (Id INTEGER PRIMARY KEY, Text TEXT)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?)", -1, &ins, nullptr);
  Times t;
  double start = Now();
  Sql(db, "BEGIN");
  for (int32_t i = 1; i <= Count; ++i) {
    const std::string s = Text(i);
    sqlite3_bind_int(ins, 1, i);
    sqlite3_bind_text(ins, 2, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(6);
    sqlite3_reset(ins);
  }
  Sql(db, "COMMIT");
  t.T[0] = Now() - start;
  sqlite3_finalize(ins);

  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT Id, Text FROM t ORDER BY Id", -1, &sel, nullptr);
  start = Now();
  while (sqlite3_step(sel) == SQLITE_ROW) {
    t.Check += sqlite3_column_int(sel, 0);
    sqlite3_column_text(sel, 1);
  }
  t.T[1] = Now() - start;
  sqlite3_finalize(sel);

  sqlite3_prepare_v2(db, "SELECT Text FROM t WHERE Id = ?", -1, &sel, nullptr);
  start = Now();
  for (const int32_t id : P.Lookups) {
    sqlite3_bind_int(sel, 1, id);
    if (sqlite3_step(sel) != SQLITE_ROW) std::exit(6);
    sqlite3_column_text(sel, 0);
    t.Check += sqlite3_column_bytes(sel, 0);
    sqlite3_reset(sel);
  }
  t.T[2] = Now() - start;
  sqlite3_finalize(sel);

  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE Id = ?", -1, &del, nullptr);
  start = Now();
  Sql(db, "BEGIN");
  for (const int32_t id : P.Deletes) {
    sqlite3_bind_int(del, 1, id);
    if (sqlite3_step(del) != SQLITE_DONE) std::exit(6);
    sqlite3_reset(del);
  }
  Sql(db, "COMMIT");
  t.T[3] = Now() - start;
  sqlite3_finalize(del);
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &sel, nullptr);
  if (sqlite3_step(sel) == SQLITE_ROW) t.Check += sqlite3_column_int(sel, 0);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  fs::remove(Path);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  TTdbPageManager::Instance().RegisterClient(1, bench::kCacheKB);
  const Plan plan(count);
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "bplus_bench_" + std::to_string(plat::CurrentProcessId());
  std::vector<double> bplus[kPhases], heap[kPhases], lite[kPhases];
  for (int r = 0; r < runs; ++r) {
    const Times b = RunOurs(dir / (stem + ".tdbt"), count, plan, true);
    const Times h = RunOurs(dir / (stem + ".dat"), count, plan, false);
    const Times s = RunSqlite(dir / (stem + ".sqlite"), count, plan);
    if (b.Check != s.Check || h.Check != s.Check) {
      std::fprintf(stderr, "results differ: %lld, %lld, %lld\n", static_cast<long long>(b.Check),
                   static_cast<long long>(h.Check), static_cast<long long>(s.Check));
      return 1;
    }
    for (int p = 0; p < kPhases; ++p) {
      bplus[p].push_back(b.T[p]);
      heap[p].push_back(h.T[p]);
      lite[p].push_back(s.T[p]);
    }
  }
  std::printf("%d records of 100 bytes, %d lookups, %d deletes; median of %d runs\n", count,
              count / 10, count / 10, runs);
  for (int p = 0; p < kPhases; ++p) {
    const double b = Median(bplus[p]), h = Median(heap[p]), s = Median(lite[p]);
    std::printf("%-22s B+ %.3f s, heap %.3f s, SQLite %.3f s; B+/heap %.2f, B+/SQLite %.2f\n",
                kPhaseNames[p], b, h, s, b / h, b / s);
  }
  return 0;
}
