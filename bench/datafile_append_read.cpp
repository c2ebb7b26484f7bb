// Appending records to a heap data file and reading them back in record
// order, next to SQLite doing the same with the same values.
//
//   datafile_append_read [RECORDS] [RUNS]     (defaults 1000000 and 3)
//
// Ours: a level-6 table of six columns (100-byte records) built and read
// through the column types, flushed every 8192 records and at the end, under a
// page cache of 40 MB (a database's default). SQLite: one table of the same
// columns, one transaction, prepared statements, synchronous=OFF (our flush
// does not sync either) and the same 40 MB of cache. Runs alternate; the
// medians are compared.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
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

// One record's values, built once per insert so that both engines store identical data.
struct Row {
  int32_t Id;
  std::string Name;
  double Amount;
  int32_t Date;
  int64_t Quantity;
};

// Every field is derived from I. For example, I = 30 gives "Kunde Nummer 30", 37.5, 2005-07-03
// (30%25=5, 30%12=6, 30%28=2) and quantity 210.
Row MakeRow(int32_t I) {
  return {I, "Kunde Nummer " + std::to_string(I), I * 1.25,
          EncodeDate(2000 + I % 25, 1 + I % 12, 1 + I % 28), int64_t{I} * 7};
}
// Sixteen characters, within the 24 the Text column allows.
const char* kText = "abcdefghijklmnop";

// Check sums values read back. Both runners add the same terms, so equal sums show both engines
// returned the same data.
struct Times {
  double Append, Read;
  int64_t Check;
};

Times RunOurs(const fs::path& Path, int32_t Count) {
  // Any file left from a previous run is removed, because NewFile creates a fresh one.
  fs::remove(Path);
  TdwOSFileSystem osfs;
  TTdbColumnDefs defs;
  const int16_t level = 6;
  defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctLongInt, false, level), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 50, false, u"", level, 0));
  defs.Add(CreateColumnDef(u"Betrag", TTdbDataType::GetFloatType(false, 2, level), 0));
  defs.Add(
      CreateColumnDef(u"Datum", TTdbDataType::GetDateTimeType(tctDate, false, 4, false, level), 0));
  defs.Add(CreateColumnDef(u"Menge", TTdbDataType::GetDataType(tctInt64, false, level), 0));
  defs.Add(CreateStringColumnDef(u"Text", tctString, 24, false, u"", level, 0));
  TTdbHeapDataFile f(nullptr, &osfs, plat::FromUtf8(Path.string()));
  if (f.NewFile(level, nullptr, 1, u"", {}, defs, {}, {}, {}) != 0) {
    std::fprintf(stderr, "cannot create %s\n", Path.string().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> rec(f.RecordSize());
  TTdbDataValue v[6];
  // Each value is bound to the shared record buffer. Setters then write straight into rec, and
  // after ReadRecord the getters see the record just read.
  for (int i = 0; i < 6; ++i) defs[i]->SetReference(v[i], rec.data());
  const std::string text = kText;

  Times t{};
  double start = Now();
  for (int32_t i = 1; i <= Count; ++i) {
    const Row r = MakeRow(i);
    defs[0]->DataType->SetInteger(v[0], r.Id);
    defs[1]->DataType->SetAnsiString(v[1], r.Name.data(), r.Name.size());
    defs[2]->DataType->SetDouble(v[2], r.Amount);
    defs[3]->DataType->SetDate(v[3], r.Date);
    defs[4]->DataType->SetInteger(v[4], r.Quantity);
    defs[5]->DataType->SetAnsiString(v[5], text.data(), text.size());
    // Record numbers in a new file are expected to run 1, 2, 3 in insert order. Any other return
    // is treated as failure, and exit codes 2 to 4 tell the failing stage apart.
    if (f.InsertRecord(rec.data()) != i) std::exit(2);
    // With 1,000,000 records this flushes 122 times, plus the final flush below, which writes the
    // last 576.
    if (i % 8192 == 0 && f.Flush() != 0) std::exit(3);
  }
  if (f.Flush() != 0) std::exit(3);
  t.Append = Now() - start;

  start = Now();
  int64_t check = 0;
  // The file is walked by record number until the next number is not positive, which is the record
  // order that the SQLite query reproduces with ORDER BY rowid.
  for (int32_t n = f.GetFirstRecordNo(); n > 0; n = f.GetNextRecordNo(n)) {
    if (f.ReadRecord(n, rec.data()) != 0) std::exit(4);
    check += defs[0]->DataType->GetInteger(v[0]);
    // String columns contribute their length, not their contents. The same holds on the SQLite
    // side.
    check += static_cast<int64_t>(defs[1]->DataType->GetPAnsiChar(v[1]).size());
    // The amount is truncated toward zero on both sides, so 37.5 adds 37.
    check += static_cast<int64_t>(defs[2]->DataType->GetDouble(v[2]));
    check += defs[3]->DataType->GetDate(v[3]);
    check += defs[4]->DataType->GetInteger(v[4]);
    check += static_cast<int64_t>(defs[5]->DataType->GetPAnsiChar(v[5]).size());
  }
  t.Read = Now() - start;
  t.Check = check;
  f.Close();
  fs::remove(Path);
  return t;
}

Times RunSqlite(const fs::path& Path, int32_t Count) {
  sqlite3* db = OpenNewSqlite(Path);
  Sql(db,
      "CREATE TABLE t (Id INTEGER, Name TEXT, Betrag REAL, Datum INTEGER, Menge INTEGER, "
      "Text TEXT)");
  sqlite3_stmt* ins = nullptr;
  // One statement is prepared and reset after each step. SQLITE_STATIC is enough because Name
  // outlives the step within the iteration.
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?)", -1, &ins, nullptr);
  Times t{};
  double start = Now();
  // All inserts run in a single transaction, matching our single run of appends with periodic
  // flushes.
  Sql(db, "BEGIN");
  for (int32_t i = 1; i <= Count; ++i) {
    const Row r = MakeRow(i);
    sqlite3_bind_int(ins, 1, r.Id);
    sqlite3_bind_text(ins, 2, r.Name.data(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
    sqlite3_bind_double(ins, 3, r.Amount);
    sqlite3_bind_int(ins, 4, r.Date);
    sqlite3_bind_int64(ins, 5, r.Quantity);
    sqlite3_bind_text(ins, 6, kText, -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(6);
    sqlite3_reset(ins);
  }
  Sql(db, "COMMIT");
  t.Append = Now() - start;
  sqlite3_finalize(ins);

  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT Id, Name, Betrag, Datum, Menge, Text FROM t ORDER BY rowid", -1,
                     &sel, nullptr);
  start = Now();
  int64_t check = 0;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    check += sqlite3_column_int(sel, 0);
    // Fetching the text first makes the following byte count that of the text form, as SQLite
    // requires for a correct length.
    sqlite3_column_text(sel, 1);
    check += sqlite3_column_bytes(sel, 1);
    check += static_cast<int64_t>(sqlite3_column_double(sel, 2));
    check += sqlite3_column_int(sel, 3);
    check += sqlite3_column_int64(sel, 4);
    sqlite3_column_text(sel, 5);
    check += sqlite3_column_bytes(sel, 5);
  }
  t.Read = Now() - start;
  t.Check = check;
  sqlite3_finalize(sel);
  sqlite3_close(db);
  fs::remove(Path);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t count = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // A database registers its cache size with the page manager; so do we.
  TTdbPageManager::Instance().RegisterClient(1, bench::kCacheKB);
  const fs::path dir = fs::temp_directory_path();
  const fs::path ours =
      dir / ("datafile_bench_" + std::to_string(plat::CurrentProcessId()) + ".dat");
  const fs::path base =
      dir / ("datafile_bench_" + std::to_string(plat::CurrentProcessId()) + ".sqlite");

  std::vector<double> oa, orr, sa, sr;
  for (int r = 0; r < runs; ++r) {
    const Times o = RunOurs(ours, count);
    const Times s = RunSqlite(base, count);
    // A checksum mismatch aborts before any timing is printed, so the ratios are only reported for
    // runs that read back the same data.
    if (o.Check != s.Check) {
      std::fprintf(stderr, "results differ: %lld vs %lld\n", static_cast<long long>(o.Check),
                   static_cast<long long>(s.Check));
      return 1;
    }
    oa.push_back(o.Append);
    orr.push_back(o.Read);
    sa.push_back(s.Append);
    sr.push_back(s.Read);
  }
  // A ratio below 1 means our file was faster. Medians are used on both sides so one slow run does
  // not skew the result.
  std::printf(
      "append %d records of 100 bytes: ours %.3f s, SQLite %.3f s, ratio %.2f (median of %d)\n",
      count, Median(oa), Median(sa), Median(oa) / Median(sa), runs);
  std::printf(
      "read %d records in record order: ours %.3f s, SQLite %.3f s, ratio %.2f (median of %d)\n",
      count, Median(orr), Median(sr), Median(orr) / Median(sr), runs);
  return 0;
}
