// Opening a database of 20 tables and every table in it, then closing it
// again, next to the floor the sharing protocol sets for the same 20 tables:
// per table, create the lock file and the move file, open the data file,
// read its header, close, delete both files (bench::ProtocolFloor). A bare
// open + pread + close of the 20 first pages is shown beside it.
//
// Ours per round: TdbSessOpenDb (file systems, control file, catalog, unlock
// thread), 20 x TryOpenTable (header, key check, lock-file login, indexes,
// default accessor on the first record), TdbSessCloseDb. The rounds
// alternate between the two in 5 samples of 200 rounds each; the ratio is
// that of the medians.
//
//   catalog_open [rounds per sample, default 200]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbInterface.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

constexpr int kTables = 20;
constexpr int kSamples = 5;

std::u16string TableName(int I) { return u"tabelle" + plat::FromUtf8(std::to_string(I)); }

void Check(bool Ok, const char* What) {
  if (!Ok) {
    std::fprintf(stderr, "catalog_open: %s failed\n", What);
    std::exit(1);
  }
}

void CreateDatabase(int16_t Sess, const std::u16string& Folder) {
  Check(TdbSessOpenDb(Sess, Folder.c_str(), u"", u"", 40960, 0) == 0, "open");
  TTdbCatalog& cat = *TdbSessionCatalog(Sess);
  for (int i = 0; i < kTables; ++i) {
    TTdbCreateTableArgs a;
    a.StoragePath = TableName(i);
    a.ColumnDefs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
    a.ColumnDefs.Add(CreateStringColumnDef(u"Name", tctString, 40, false, u"", 6, 0));
    Check(cat.CreateTable(a) == 0, "create table");
    const int16_t idx = cat.OpenTable(a.StoragePath, u"", 15, true, false, false);
    Check(idx > 0, "open new table");
    TTdbRelation* r = cat.GetRelation(idx);
    std::vector<uint8_t> rec(static_cast<size_t>(r->RecordSize()));
    for (int k = 0; k < 50; ++k) {
      r->InitRecord(rec.data(), true);
      r->SetWideString(rec.data(), 2, u"Name " + plat::FromUtf8(std::to_string(k)), false);
      Check(r->AppendRecord(rec.data()) > 0, "append");
    }
  }
  TdbSessCloseDb(Sess);
}

double OursRounds(int16_t Sess, const std::u16string& Folder, int Rounds) {
  const double t0 = bench::Now();
  for (int n = 0; n < Rounds; ++n) {
    Check(TdbSessOpenDb(Sess, Folder.c_str(), u"", u"", 40960, 0) == 0, "open database");
    TTdbCatalog& cat = *TdbSessionCatalog(Sess);
    for (int i = 0; i < kTables; ++i)
      Check(cat.TryOpenTable(TableName(i), u"", 15, true, false) > 0, "open table");
    TdbSessCloseDb(Sess);
  }
  return bench::Now() - t0;
}

double ProtocolFloorRounds(const std::vector<std::u16string>& Files, int Rounds) {
  const double t0 = bench::Now();
  for (int n = 0; n < Rounds; ++n)
    for (const auto& f : Files) {
      const std::u16string base = f.substr(0, f.size() - 5);  // without ".tdbt"
      Check(bench::ProtocolFloor(f, base + u".tdbl", base + u".tdbv"), "protocol floor");
    }
  return bench::Now() - t0;
}

double FloorRounds(const std::vector<std::u16string>& Files, int Rounds) {
  std::vector<uint8_t> page(4096);
  long sum = 0;
  const double t0 = bench::Now();
  for (int n = 0; n < Rounds; ++n) {
    for (const auto& f : Files) {
      const int32_t h = plat::OpenFile(f, plat::FileAccess::Read, plat::FileShare::DenyNone);
      Check(h >= 0, "open file");
      sum += plat::ReadAt(h, 0, page.data(), static_cast<int64_t>(page.size()));
      plat::CloseFile(h);
    }
  }
  const double t = bench::Now() - t0;
  if (sum == 42) std::printf(" ");
  return t;
}

}  // namespace

int main(int Argc, char** Argv) {
  const int rounds = Argc > 1 ? std::max(1, std::atoi(Argv[1])) : 200;
  const std::u16string folder = plat::TempPath() + u"catalog_open_" +
                                plat::FromUtf8(std::to_string(plat::CurrentProcessId()));
  Check(plat::CreateDirectory(folder), "create folder");
  const int16_t sess = TdbCreateSession(u"");
  Check(sess > 0, "session");
  CreateDatabase(sess, folder);
  std::vector<std::u16string> files;
  for (int i = 0; i < kTables; ++i)
    files.push_back(folder + plat::PathSeparator() + TableName(i) + u".tdbt");

  // Warm both paths once.
  OursRounds(sess, folder, 5);
  FloorRounds(files, 5);
  ProtocolFloorRounds(files, 5);
  std::vector<double> ours, protocol, floor;
  for (int s = 0; s < kSamples; ++s) {
    ours.push_back(OursRounds(sess, folder, rounds));
    protocol.push_back(ProtocolFloorRounds(files, rounds));
    floor.push_back(FloorRounds(files, rounds));
  }
  const double o = bench::Median(ours), p = bench::Median(protocol), f = bench::Median(floor);
  const double perTable = 1e6 / rounds / kTables;
  std::printf(
      "open database + %d tables + close, %d rounds (median of %d, min of each beside it):\n"
      "  tdb %.1f us per table (min %.1f)\n"
      "  protocol floor %.1f us per table (min %.1f): ratio %.2f (of the minima %.2f)\n"
      "  bare open+pread+close %.1f us per table: ratio %.1f\n",
      kTables, rounds, kSamples, o * perTable, bench::Min(ours) * perTable, p * perTable,
      bench::Min(protocol) * perTable, o / p, bench::Min(ours) / bench::Min(protocol), f * perTable,
      o / f);

  TdbSessDelete(sess);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(plat::ToUtf8(folder)), ec);
  return 0;
}
