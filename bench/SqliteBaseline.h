#pragma once
// The SQLite side of the benches that compare against it. A failure ends the
// program: a bench without its baseline has nothing to report.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// Runs S; prints SQLite's message and exits with 5 when it fails.
inline void Sql(sqlite3* Db, const char* S) {
  char* err = nullptr;
  if (sqlite3_exec(Db, S, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(5);
  }
}

// KiB of page cache the benches give the engine (a database's default) and,
// so that neither side caches more, SQLite.
constexpr int32_t kCacheKB = 40960;

// A new database at Path (an old file there is removed) with synchronous=OFF,
// as our files do not sync either, and a page cache of kCacheKB. Exits with 5
// when it cannot be opened.
inline sqlite3* OpenNewSqlite(const std::filesystem::path& Path) {
  std::filesystem::remove(Path);
  sqlite3* db = nullptr;
  if (sqlite3_open(Path.string().c_str(), &db) != SQLITE_OK) std::exit(5);
  Sql(db, "PRAGMA synchronous=OFF");
  Sql(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKB)).c_str());
  return db;
}

// Runs Insert (a statement with placeholders) for rows 1..Count in one
// transaction; Bind(Statement, Row) binds a row's values. Exits with 6 when a
// row is refused.
template <typename F>
void InsertRows(sqlite3* Db, const char* Insert, int32_t Count, F&& Bind) {
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(Db, Insert, -1, &ins, nullptr) != SQLITE_OK) std::exit(5);
  Sql(Db, "BEGIN");
  for (int32_t i = 1; i <= Count; ++i) {
    Bind(ins, i);
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(6);
    sqlite3_reset(ins);
  }
  Sql(Db, "COMMIT");
  sqlite3_finalize(ins);
}

}  // namespace bench
