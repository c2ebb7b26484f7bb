// Building an index over 1M records from scratch: ErzeugeIndexFile reading a
// level-6 heap data file next to SQLite's CREATE INDEX over a table of the
// same rows, alternately in one run, for a string column (B+ tree) and an
// integer column (B-tree). Both write their files without syncing them.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbHeapDataFile.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

using Clock = std::chrono::steady_clock;
// Record count for the whole run, also reported to the index build as the table's capacity; main
// replaces it from the first argument.
int32_t kRecords = 1000000;  // or the first argument
constexpr int kRounds = 3;

// Takes its own copy to sort. With kRounds of 3 it returns index 1, the middle sample; for an even
// count it returns the upper of the two middle values.
double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

// Gives a deterministic name of 8 + X % 17, so 8 to 24, letters. Each letter is X % 26, and X then
// takes a linear congruential step that wraps modulo 2^32. For example, X = 0 gives length 8 and
// first letter 'a'; X then becomes 12345, and 12345 % 26 = 21 gives 'v'.
std::string NameOf(uint32_t X) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  const size_t len = 8 + X % 17;
  for (size_t i = 0; i < len; ++i) {
    s += kLetters[X % 26];
    X = X * 1103515245u + 12345u;
  }
  return s;
}

// The heap data file as the table a build reads.
class HeapTable : public TTdbIndexTable {
 public:
  TdwOSFileSystem& FS;
  TTdbColumnDefs Cols;
  TTdbHeapDataFile Data;
  TTdbLastErrorRecord Err;
  // The index being built. IndexFile hands it to the build, and Build resets it after each round.
  std::unique_ptr<TTdbIndexFile> File;
  std::u16string Dir;

  // Both columns are defined at level 6, the level that TableLevel reports and that the data file
  // is created with.
  HeapTable(TdwOSFileSystem& Fs, const std::u16string& Dir)
      : FS(Fs), Data(&Err, &Fs, Dir + u"/t.tdbt"), Dir(Dir) {
    Cols.Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, 6), 0));
    Cols.Add(CreateStringColumnDef(u"Name", tctString, 30, true, u"", 6, cdoNullable));
  }
  int16_t TableLevel() override { return 6; }
  std::u16string TableName() override { return u"t"; }
  int32_t Capacity() override { return kRecords; }
  int32_t RecordCount() override { return Data.RecordCount(); }
  int32_t RecordSize() override { return Data.RecordSize(); }
  const TTdbColumnDefs& Columns() override { return Cols; }
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    return Data.ReadRecord(RecNo, Buffer);
  }
  TTdbIndexFile* IndexFile(int16_t) override { return File.get(); }
  std::unique_ptr<TTdbSortDef> SystemIndexDefinition(int16_t) override { return nullptr; }
  // The benchmark is the only user of the files, so locking does nothing and reports success.
  int16_t LockTable(bool) override { return 0; }
  void UnlockTable(bool) override {}
  std::u16string PrivateDirectory() override { return Dir; }
  TTdbLastErrorRecord* LastError() override { return &Err; }

  // Each round writes to its own file, i<Round>.tdbi, on client 1, the client that main registers
  // with the page manager. Only ErzeugeIndexFile is timed. The definition step and the file setup
  // are not timed. On failure the message is printed, but the time is still returned.
  double Build(const std::u16string& Spec, int Round) {
    const std::u16string name = u"i" + plat::FromUtf8(std::to_string(Round));
    File = std::make_unique<TTdbIndexFile>(
        &Err, 6, std::make_unique<TTdbClientStorage>(&FS, Dir + u"/" + name + u".tdbi", 1));
    File->SetName(name);
    TTdbIndexDefContext ctx;
    ctx.Columns = &Cols;
    ctx.TableLevel = 6;
    std::unique_ptr<TTdbSortDef> d;
    CalcIndexDefinition(ctx, Spec, false, d);
    File->SetIndexDefinition(*d);
    const auto t0 = Clock::now();
    const int16_t r = ErzeugeIndexFile(*this, 1, 0, false, {});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r != 0) std::printf("build failed: %d %s\n", r, plat::ToUtf8(Err.FLastErrorMsg).c_str());
    File.reset();
    return s;
  }
};

// Reports SQLite errors without stopping the run, and frees the message SQLite allocated.
void Exec(sqlite3* Db, const std::string& Sql) {
  char* err = nullptr;
  if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::printf("sqlite: %s\n", err ? err : "?");
    sqlite3_free(err);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives atoi's 0, which is raised to 1000.
  if (argc > 1) kRecords = std::max(1000, std::atoi(argv[1]));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("indexfile_build_" + std::to_string(plat::CurrentProcessId()));
  std::filesystem::create_directories(dir);
  // 65536 KiB, the same 64 MiB that the SQLite cache_size below grants.
  TTdbPageManager::Instance().RegisterClient(1, 65536);
  TdwOSFileSystem fs;
  HeapTable table(fs, plat::FromUtf8(dir.string()));

  // The same rows in both: a random integer and a name of 8 to 24 letters.
  sqlite3* db = nullptr;
  sqlite3_open((dir / "t.sqlite").string().c_str(), &db);
  // A negative cache_size is in KiB. Turning off syncing and journaling keeps SQLite from syncing,
  // which matches the tdb side.
  Exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; PRAGMA journal_mode=OFF;");
  Exec(db, "CREATE TABLE t(nr INTEGER, name TEXT)");
  Exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  if (table.Data.NewFile(6, nullptr, kRecords, u"", {}, table.Cols, {}, {}, {}) != 0) {
    std::printf("cannot create the data file\n");
    return 1;
  }
  std::vector<uint8_t> rec(table.Data.RecordSize());
  // The fixed seed gives the same rows on every run, and both stores get identical values.
  std::mt19937 rng(4711);
  for (int32_t i = 0; i < kRecords; ++i) {
    const uint32_t x = rng();
    // The second draw gives the integer column, 0 to 99,999,999.
    const int32_t nr = static_cast<int32_t>(rng() % 100000000);
    const std::string name = NameOf(x);
    // Cleared so that bytes the setters leave untouched are the same in every record.
    std::fill(rec.begin(), rec.end(), 0);
    TTdbDataValue v;
    // Binds v to this column's place in rec before the value is set. The same v is then rebound to
    // column 1.
    table.Cols[0]->SetReference(v, rec.data());
    table.Cols[0]->DataType->SetInteger(v, nr);
    table.Cols[1]->SetReference(v, rec.data());
    table.Cols[1]->DataType->SetWideString(v, plat::FromUtf8(name));
    table.Data.InsertRecord(rec.data());
    sqlite3_bind_int(ins, 1, nr);
    // SQLITE_TRANSIENT makes SQLite copy the text, because name dies at the end of the iteration.
    sqlite3_bind_text(ins, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  Exec(db, "COMMIT");
  // Flushed so that the builds read every inserted record from the file.
  table.Data.Flush();

  struct Kind {
    const char* What;
    const char16_t* Spec;
    const char* Column;
  };
  for (const Kind& k : {Kind{"string column (B+ tree)", u"Name", "name"},
                        Kind{"integer column (B-tree)", u"Nr", "nr"}}) {
    std::vector<double> ours, theirs;
    // The two builds alternate within each round.
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(table.Build(k.Spec, round));
      const auto t0 = Clock::now();
      Exec(db, std::string("CREATE INDEX i ON t(") + k.Column + ")");
      theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      // Dropped so that the next round's CREATE INDEX i does not clash with an existing index.
      Exec(db, "DROP INDEX i");
    }
    // A ratio above 1 means tdb took longer.
    const double a = Median(ours), b = Median(theirs);
    std::printf("index %d records, %s: tdb %.3f s, sqlite %.3f s, ratio %.2f (median of %d)\n",
                kRecords, k.What, a, b, a / b, kRounds);
  }
  sqlite3_close(db);
  table.Data.Close();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
