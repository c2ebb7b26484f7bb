// Appending records to a table inside a single-file database, next to the
// same table in a folder. Both runs build the same table (record id, name,
// index on the name) through the stored-table layer and append N records in
// one session, in bursts of 10000 under one write lock; rounds alternate so
// both meet the same machine state. The container's time includes closing
// it, when its changes reach the disk.
//
//   container_append [N] [ROUNDS] [container|folder]     (defaults 1000000 and 3)
//
// Naming one side runs only that side, for profiling it alone; no ratio then.
//
// Prints per round both times and at the end
//   append 1000000 records: container X s, folder Y s, ratio R (median of 3)
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCompoundFile.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

TTdbColumnDefs Columns() {
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  return defs;
}

// Seconds to create the table and append N records on Fs (lock files on LockFs).
double Append(TdwFileSystem& Fs, TdwFileSystem& LockFs, const std::u16string& Name, int32_t N) {
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.SessionName = u"bench";
  session.ConnectionId = plat::CurrentProcessId();
  session.LockFileSystem = &LockFs;
  const double t0 = bench::Now();
  TTdbBaseTable t(session);
  t.SetFileSystem(&Fs);
  t.SetFileName(Name);
  t.SetLevel(6);
  t.SetCapacity(N + 10);
  t.ColumnDefs() = Columns();
  if (t.NewFile(&Fs, {}, {}, {}) != 0) {
    std::fprintf(stderr, "cannot create: %s\n", plat::ToUtf8(err.FLastErrorMsg).c_str());
    std::exit(1);
  }
  if (t.CreateIndex(u"ByName", u"Name", false) < 0) std::exit(1);
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  TTdbDataValue v;
  // Appends in bursts under one write lock each, as a loading program does.
  for (int32_t i = 1; i <= N; ++i) {
    if (i % 10000 == 1 && t.BeginWrite() < 0) std::exit(1);
    t.InitRecord(rec.data(), true);
    t.Columns()[1]->SetReference(v, rec.data());
    t.Columns()[1]->DataType->SetWideString(
        v, u"n" + plat::FromUtf8(std::to_string(static_cast<int64_t>(i) * 7919 % N)));
    if (t.AppendRecord(rec.data()) != i) {
      std::fprintf(stderr, "append %d failed: %s\n", i, plat::ToUtf8(err.FLastErrorMsg).c_str());
      std::exit(1);
    }
    if (i % 10000 == 0 || i == N) t.EndWrite();
  }
  t.Close();
  return bench::Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const bool runBox = only != "folder", runFolder = only != "container";
  // The cache a session's catalog registers by default.
  TTdbPageManager::Instance().RegisterClient(1, 40960);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("container_append_" + std::to_string(plat::CurrentProcessId()));
  std::vector<double> inBox, inFolder, cpuBox, cpuFolder;
  const auto cpu = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder");
    const std::u16string base = plat::FromUtf8(dir.string());
    if (runBox) {
      TdwOSFileSystem lockFs(base);
      TdwCompoundFileIntf box(base + u"/db.tdbd");
      box.NewFile();
      box.Open();
      const double t0 = bench::Now(), c0 = cpu();
      Append(box, lockFs, u"t.tdbt", n);
      box.Close();  // the container's changes reach the disk here
      inBox.push_back(bench::Now() - t0);
      cpuBox.push_back(cpu() - c0);
    }
    if (runFolder) {
      TdwOSFileSystem fs(base + u"/folder");
      const double c0 = cpu();
      inFolder.push_back(Append(fs, fs, u"t.tdbt", n));
      cpuFolder.push_back(cpu() - c0);
    }
    if (!runBox || !runFolder) {
      std::printf("round %d: %.3f s (cpu %.3f s)\n", r + 1, runBox ? inBox.back() : inFolder.back(),
                  runBox ? cpuBox.back() : cpuFolder.back());
      continue;
    }
    std::printf("round %d: container %.3f s (cpu %.3f s), folder %.3f s (cpu %.3f s)\n", r + 1,
                inBox.back(), cpuBox.back(), inFolder.back(), cpuFolder.back());
  }
  std::filesystem::remove_all(dir);
  if (!runBox || !runFolder) return 0;
  const double a = bench::Median(inBox), b = bench::Median(inFolder);
  std::printf("append %d records: container %.3f s, folder %.3f s, ratio %.2f (median of %d)\n", n,
              a, b, a / b, rounds);
  std::printf("append %d records, processor time: container %.3f s, folder %.3f s, ratio %.2f\n", n,
              bench::Median(cpuBox), bench::Median(cpuFolder),
              bench::Median(cpuBox) / bench::Median(cpuFolder));
  return 0;
}
