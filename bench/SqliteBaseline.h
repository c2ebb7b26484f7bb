#pragma once
// The SQLite side of the benches that compare against it. A failure ends the
// program: a bench without its baseline has nothing to report.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bench {

// Runs S; prints SQLite's message and exits with 5 when it fails.
inline void Sql(sqlite3* Db, const char* S) {
  char* err = nullptr;
  if (sqlite3_exec(Db, S, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(5);
  }
}

// A new database at Path (an old file there is removed) with synchronous=OFF,
// as our files do not sync either. Exits with 5 when it cannot be opened.
inline sqlite3* OpenNewSqlite(const std::filesystem::path& Path) {
  std::filesystem::remove(Path);
  sqlite3* db = nullptr;
  if (sqlite3_open(Path.string().c_str(), &db) != SQLITE_OK) std::exit(5);
  Sql(db, "PRAGMA synchronous=OFF");
  return db;
}

}  // namespace bench
