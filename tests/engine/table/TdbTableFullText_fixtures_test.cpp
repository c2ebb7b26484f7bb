// Full-text index files laid out by the independent builder, read by the
// table: searches find what the builder put in, the check agrees with the
// records, and damaged files end in errors or findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/engine/table/TdbBaseTableFixture.h"
#include "tests/support/TdbFullTextFixture.h"

namespace {

using namespace basetable;
namespace fx = tdbfixture;

// One setup of the suite: table level, cipher, and the index page size handed to the builder.
struct Case {
  int16_t Level;
  fx::Cipher Method;
  int32_t PageSize;
};

// Words repeat across the texts so postings hold several records each; apfelmus shares the prefix
// of apfel, which the "apfel*" search needs.
const std::vector<std::string> kTexts = {"apfel birne kirsche",
                                         "birne birne pflaume",
                                         "apfel",
                                         "kirsche pflaume apfel apfel",
                                         "zitrone",
                                         "apfelmus birnenmus",
                                         "pflaume",
                                         "birne apfel zitrone kirsche"};

// Record i takes kTexts[i % 8] as its title and kTexts[(i * 3 + 1) % 8] plus " nr" and i % 17 as
// its memo text; for i = 2 that is "apfel" and "birne apfel zitrone kirsche nr2".
fx::TableSpec TextTable(const Case& C, size_t Records) {
  fx::TableSpec t;
  t.Level = C.Level;
  t.Name = "texte";
  t.Method = C.Method;
  // A key is given only to encrypted tables, and OpenTable supplies the same key with the matching
  // cipher.
  if (C.Method != fx::Cipher::None) t.Key = u"geheim";
  t.Columns = {fx::StringCol("Titel", 60), fx::Col(fx::kMemo, "Inhalt", C.Level <= 4)};
  for (size_t i = 0; i < Records; ++i) {
    const std::string& a = kTexts[i % kTexts.size()];
    const std::string& b = kTexts[(i * 3 + 1) % kTexts.size()];
    t.Records.push_back({fx::Value(U(a)), fx::Value(U(b + " nr" + std::to_string(i % 17)))});
  }
  return t;
}

class FullTextFixtures : public testing::TestWithParam<Case> {
 protected:
  // Writes the table with its index, gives the dictionary the index the
  // engine looks words up by, and opens the table.
  void SetUp() override {
    // 300 records give enough words and postings for an index tree with more than one level, which
    // the first test asserts.
    Table = TextTable(GetParam(), 300);
    Written = fx::WriteTableWithFullText(Table, "Volltext", {"Titel", "Inhalt"}, F.Dir.Str(),
                                         "worte", GetParam().PageSize);
    auto d = F.Open("worte");
    ASSERT_TRUE(d) << plat::ToUtf8(F.Err.FLastErrorMsg);
    // The engine looks words up in the dictionary through this index on Wort, which the builder
    // does not write.
    ASSERT_GE(d->CreateUserIndex(u"ByWort", u"Wort", false), 0);
    // The dictionary table is closed before the table under test opens it.
    d.reset();
  }
  // Setup runs only when Open succeeded, and the same Force value goes to both. On failure it
  // returns null and leaves the negative code in Result.
  std::unique_ptr<TTdbBaseTable> OpenTable(int16_t* Result, bool Force = false) {
    auto t = std::make_unique<TTdbBaseTable>(F.Session);
    t->SetFileSystem(&F.Fs);
    t->SetFileName(U(Written.TablePath.string()));
    t->SetRights(0x000F);
    if (GetParam().Method == fx::Cipher::Rijndael) t->SetKey(tdb::emRijndael, u"geheim");
    if (GetParam().Method == fx::Cipher::Blowfish) t->SetKey(tdb::emBlowfish, u"geheim");
    *Result = t->Open(Force);
    if (*Result == 0) *Result = t->Setup(Force);
    if (*Result < 0) return nullptr;
    return t;
  }
  // The records (from 1) the builder's postings give a word.
  std::vector<int32_t> Expected(const std::u16string& Word) {
    for (const fx::FullTextWord& w : Written.Index.Words)
      if (w.Word == Word) {
        std::vector<int32_t> r;
        for (const fx::FullTextPosting& p : w.Postings) r.push_back(p.RecordNo);
        std::sort(r.begin(), r.end());
        return r;
      }
    return {};
  }
  Folder F;
  fx::TableSpec Table;
  fx::WrittenFullText Written;
};

// A failing search comes back as a one-element list holding its negative code, which differs from
// any list of record numbers.
std::vector<int32_t> Find(TTdbBaseTable& T, const std::u16string& Expr) {
  std::vector<TTdbFullTextHit> hits;
  const int16_t r = T.FullTextSearch(u"Volltext", Expr, {}, hits);
  if (r < 0) return {r};
  std::vector<int32_t> out;
  for (const auto& h : hits) out.push_back(h.RecNo);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(FullTextFixtures, SearchesFindTheBuildersPostingsAndTheCheckAgrees) {
  int16_t r = 0;
  auto t = OpenTable(&r);
  ASSERT_TRUE(t) << r << " " << plat::ToUtf8(F.Err.FLastErrorMsg);
  ASSERT_EQ(t->FullTextIndexCount(), 1);
  ASSERT_GE(Written.Built.Height, 2) << "a tree of several levels";
  for (const fx::FullTextWord& w : Written.Index.Words)
    EXPECT_EQ(Find(*t, w.Word), Expected(w.Word)) << plat::ToUtf8(w.Word);
  // "+" joins words of which one must occur, "," terms that must all hold.
  std::set<int32_t> either, both;
  // either collects the union of the two words' records for "+", both their intersection for ",".
  for (int32_t n : Expected(u"apfel")) {
    either.insert(n);
    if (std::ranges::binary_search(Expected(u"zitrone"), n)) both.insert(n);
  }
  for (int32_t n : Expected(u"zitrone")) either.insert(n);
  EXPECT_EQ(Find(*t, u"apfel+zitrone"), std::vector<int32_t>(either.begin(), either.end()));
  EXPECT_EQ(Find(*t, u"apfel,zitrone"), std::vector<int32_t>(both.begin(), both.end()));
  // The prefix search must find the records of every word that starts with apfel, apfelmus
  // included, not only those of apfel itself.
  std::set<int32_t> prefix;
  for (const fx::FullTextWord& w : Written.Index.Words)
    if (w.Word.starts_with(u"apfel"))
      for (int32_t n : Expected(w.Word)) prefix.insert(n);
  EXPECT_EQ(Find(*t, u"apfel*"), std::vector<int32_t>(prefix.begin(), prefix.end()));

  std::vector<TTdbCheckFinding> findings;
  ASSERT_EQ(t->Check(findings), 0);
  EXPECT_TRUE(findings.empty()) << plat::ToUtf8(findings[0].Text);
}

TEST_P(FullTextFixtures, DamagedIndexFilesEndInErrorsOrFindings) {
  const std::string good = Written.Built.Bytes;
  for (fx::FullTextDamage how :
       {fx::FullTextDamage::CutInHalf, fx::FullTextDamage::ChildPastEnd,
        fx::FullTextDamage::ChildIsRoot, fx::FullTextDamage::CountPastCapacity,
        fx::FullTextDamage::Unsorted, fx::FullTextDamage::PageCountPastEnd,
        fx::FullTextDamage::HeightPastTree}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Each kind of damage starts from the builder's undamaged layout, so the damages never pile up
    // on one another.
    tdbtest::WriteFileBytes(Written.IndexPath.string(),
                            fx::DamageFullText(Written.Index, Written.Built, how));
    int16_t r = 0;
    auto t = OpenTable(&r);
    // A refused open must come with a negative code, and a forced open must still deliver the
    // table so that the check can run.
    if (!t) {
      EXPECT_LT(r, 0);
      t = OpenTable(&r, true);
      ASSERT_TRUE(t) << "a forced open still gets the table: " << r;
    }
    std::vector<TTdbCheckFinding> findings;
    EXPECT_EQ(t->Check(findings), 0);
    // Pages counted past the end hold nothing the tree reaches: the next page
    // taken extends the file, so that one is no damage to report.
    if (how != fx::FullTextDamage::PageCountPastEnd) {
      EXPECT_FALSE(findings.empty()) << "the check sees the damage";
    }
    // The search results are not compared; every search, including the negation, only has to
    // return on the damaged index.
    for (const char16_t* e : {u"apfel", u"birne+kirsche", u"pf*", u"-zitrone"}) Find(*t, e);
  }
  // The undamaged index bytes are written back once all kinds of damage have been tried.
  tdbtest::WriteFileBytes(Written.IndexPath.string(), good);
}

// Covers levels 4, 5 and 6 unencrypted, and level 6 with each cipher, at page sizes from 512 to
// 4096.
INSTANTIATE_TEST_SUITE_P(LevelsAndCiphers, FullTextFixtures,
                         testing::Values(Case{4, fx::Cipher::None, 512},
                                         Case{5, fx::Cipher::None, 1024},
                                         Case{6, fx::Cipher::None, 512},
                                         Case{6, fx::Cipher::Rijndael, 1024},
                                         Case{6, fx::Cipher::Blowfish, 4096}));

}  // namespace
