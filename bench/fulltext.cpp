// Full-text indexing and searching against SQLite FTS5 on the same texts, in
// the same run: N memo texts of about 1 KB (words drawn from a vocabulary of
// 20,000 with a skewed distribution, as natural text has), indexed from
// where each side stores them (ours: a full-text index created over a table
// holding the texts in a memo column; SQLite: an FTS5 table over a content
// table, filled by its 'rebuild' command), then 10,000 searches: single
// words, lists of three words ("a+b+c" / "a OR b OR c") and prefix patterns
// ("abc*"), each counting the records found. Both sides get the same cache
// (40 MiB) and keep their files unsynced.
//
// Usage: fulltext [texts]   (default 100000)
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SqliteBaseline.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

constexpr int32_t kCacheKB = 40960;
constexpr int kVocabulary = 20000;
constexpr int kSearches = 10000;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "fulltext: %s\n", What.c_str());
  std::exit(1);
}

std::string WordOf(int I) {
  // Letters only, 3 to 10 of them, distinct for every I.
  std::string w;
  int x = I + 1;
  while (x > 0) {
    w += static_cast<char>('a' + x % 26);
    x /= 26;
  }
  static const char* kTails[] = {"en", "er", "ung", "heit", "lich", "e", "t", ""};
  w += kTails[I % 8];
  while (w.size() < 3) w += 'x';
  return w;
}

struct Corpus {
  std::vector<std::string> Words, Texts;
};

Corpus MakeCorpus(int32_t N) {
  Corpus c;
  for (int i = 0; i < kVocabulary; ++i) c.Words.push_back(WordOf(i));
  std::mt19937 rng(20261214);
  // Zipf-like: rank r drawn with weight 1 / (r + 10).
  std::vector<double> w(kVocabulary);
  for (int i = 0; i < kVocabulary; ++i) w[i] = 1.0 / (i + 10);
  std::discrete_distribution<int> pick(w.begin(), w.end());
  const char* seps[] = {" ", " ", " ", ", ", ". ", "\n"};
  for (int32_t t = 0; t < N; ++t) {
    std::string s;
    while (s.size() < 1000) {
      if (!s.empty()) s += seps[rng() % 6];
      s += c.Words[static_cast<size_t>(pick(rng))];
    }
    c.Texts.push_back(std::move(s));
  }
  return c;
}

struct Query {
  std::string Ours, Fts;
};

std::vector<Query> MakeQueries(const Corpus& C) {
  std::vector<Query> q;
  std::mt19937 rng(4711);
  auto word = [&] { return C.Words[rng() % 2000]; };  // words that occur
  for (int i = 0; i < kSearches; ++i) {
    if (i % 3 == 0) {
      const std::string w = word();
      q.push_back({w, "\"" + w + "\""});
    } else if (i % 3 == 1) {
      const std::string a = word(), b = word(), c = word();
      q.push_back({a + "+" + b + "+" + c, "\"" + a + "\" OR \"" + b + "\" OR \"" + c + "\""});
    } else {
      const std::string p = word().substr(0, 3);
      q.push_back({p + "*", p + "*"});
    }
  }
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (n < 1) Fail("usage: fulltext [texts]");
  const Corpus corpus = MakeCorpus(n);
  const std::vector<Query> queries = MakeQueries(corpus);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tdb_bench_fulltext";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // --- ours: the texts in a memo column, a dictionary, then the index built.
  TTdbPageManager::Instance().RegisterClient(1, kCacheKB);
  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  auto path = [&](const char* Name) { return plat::FromUtf8((dir / Name).string()); };
  {
    TTdbBaseTable d(session);
    d.SetFileSystem(&fs);
    d.SetFileName(path("woerter"));
    d.SetLevel(6);
    d.SetCapacity(1000000);
    d.ColumnDefs().Add(CreateStringColumnDef(u"Wort", tctString, 40, false, u"", 6, 0));
    if (d.NewFile(&fs, {}, {}, {}) != 0 || d.CreateUserIndex(u"ByWort", u"Wort", false) < 0)
      Fail("dictionary");
    d.Close();
  }
  TTdbBaseTable t(session);
  t.SetFileSystem(&fs);
  t.SetFileName(path("texte"));
  t.SetLevel(6);
  t.SetCapacity(10000000);
  t.ColumnDefs().Add(CreateStringColumnDef(u"Inhalt", tctMemo, INT32_MAX, false, u"", 6, 0));
  if (t.NewFile(&fs, {}, {}, {}) != 0) Fail("table");
  {
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    for (int32_t i = 0; i < n; ++i) {
      t.InitRecord(rec.data(), false);
      if (t.AppendRecord(rec.data(), {TTdbBlobData{1, corpus.Texts[static_cast<size_t>(i)], {}}}) !=
          i + 1)
        Fail("append");
    }
    t.Flush();
  }
  // --- SQLite: the same texts in a content table, FTS5 over it.
  sqlite3* db = bench::OpenNewSqlite(dir / "fts.db");
  bench::Sql(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKB)).c_str());
  bench::Sql(db, "CREATE TABLE docs(body TEXT)");
  bench::InsertRows(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)", n,
                    [&](sqlite3_stmt* S, int32_t Row) {
                      sqlite3_bind_int(S, 1, Row);
                      const std::string& s = corpus.Texts[static_cast<size_t>(Row - 1)];
                      sqlite3_bind_text(S, 2, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
                    });

  // Indexing, ours then theirs.
  double t0 = bench::Now();
  if (t.CreateFullTextIndex(u"Volltext", {u"Inhalt"}, u"woerter") != 0)
    Fail("index: " + plat::ToUtf8(err.FLastErrorMsg));
  t.Flush();
  const double oursBuild = bench::Now() - t0;
  t0 = bench::Now();
  bench::Sql(db, "CREATE VIRTUAL TABLE ft USING fts5(body, content='docs', content_rowid='rowid')");
  bench::Sql(db, "INSERT INTO ft(ft) VALUES('rebuild')");
  const double ftsBuild = bench::Now() - t0;

  // Searches, alternating rounds of the same queries.
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ft WHERE ft MATCH ?", -1, &count, nullptr) !=
      SQLITE_OK)
    Fail("prepare");
  std::vector<double> ours, theirs;
  long oursFound = 0, ftsFound = 0;
  std::vector<TTdbFullTextHit> hits;
  // Three rounds, ours and theirs in turn, give a median and a minimum.
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    oursFound = ftsFound = 0;
    t0 = bench::Now();
    for (const Query& q : queries) {
      if (t.FullTextSearch(u"Volltext", plat::FromUtf8(q.Ours), {}, hits) != 0) Fail("search");
      oursFound += static_cast<long>(hits.size());
    }
    ours.push_back(bench::Now() - t0);
    t0 = bench::Now();
    for (const Query& q : queries) {
      sqlite3_bind_text(count, 1, q.Fts.data(), static_cast<int>(q.Fts.size()), SQLITE_STATIC);
      if (sqlite3_step(count) != SQLITE_ROW) Fail("fts search");
      ftsFound += sqlite3_column_int(count, 0);
      sqlite3_reset(count);
    }
    theirs.push_back(bench::Now() - t0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  t.Close();
  std::filesystem::remove_all(dir);

  std::printf("index %d memo texts of ~1 KB: suche %.3f s, fts5 %.3f s, ratio %.2f\n", n, oursBuild,
              ftsBuild, oursBuild / ftsBuild);
  const double o = bench::Median(ours), f = bench::Median(theirs);
  std::printf(
      "%d searches (words, word lists, prefix patterns): suche %.3f s, fts5 %.3f s, "
      "ratio %.2f (median of %d; fastest rounds %.3f s and %.3f s, ratio %.2f)\n",
      kSearches, o, f, o / f, rounds, bench::Min(ours), bench::Min(theirs),
      bench::Min(ours) / bench::Min(theirs));
  std::printf("records found: suche %ld, fts5 %ld\n", oursFound, ftsFound);
  return 0;
}
