// A cursor's full-text operations through the handle interface: word
// filters in the active and the user slot, and marking the records a search
// finds.
#include <gtest/gtest.h>

#include "engine/session/TdbCursor.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

using Recs = std::vector<int32_t>;

// "texte" with records named by words, a full-text index "Volltext" on Name
// and its dictionary "woerter".
struct WordTable {
  // Db, S and T are declared in this order, so T is destroyed before the session and S before the
  // database it opened.
  Database Db;
  Session S;
  std::unique_ptr<Table> T;

  // The dictionary table "woerter" is built and closed first, then "texte" gets its full-text
  // index naming it and five records, and is closed again. Only then does the session open
  // "texte", so the handle sees both the index and the records.
  WordTable() {
    Db.MakeTable(TableSpec("texte", 0));
    TdwOSFileSystem fs;
    TTdbLastErrorRecord err;
    TTdbTableSession session;
    session.LastError = &err;
    {
      TTdbBaseTable d(session);
      d.SetFileSystem(&fs);
      d.SetFileName(U(Db.Path("woerter.dat")));
      d.SetLevel(6);
      d.ColumnDefs().Add(CreateStringColumnDef(u"Wort", tctString, 40, false, u"", 6, 0));
      EXPECT_EQ(d.NewFile(&fs, {}, {}, {}), 0);
      EXPECT_GE(d.CreateUserIndex(u"ByWort", u"Wort", false), 0);
      d.Close();
    }
    TTdbBaseTable t(session);
    t.SetFileSystem(&fs);
    t.SetFileName(U(Db.Path("texte.dat")));
    t.SetRights(0x010F);
    EXPECT_EQ(t.Open(false), 0);
    EXPECT_EQ(t.Setup(false), 0);
    EXPECT_EQ(t.CreateFullTextIndex(u"Volltext", {u"Name"}, u"woerter"), 0)
        << plat::ToUtf8(err.FLastErrorMsg);
    // One buffer of the table's record size is reused for every append; InitRecord resets it
    // before each name is set.
    std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
    for (const char16_t* name :
         {u"apfel rot", u"birne gelb", u"apfel gruen", u"kirsche rot", u"pflaume blau"}) {
      EXPECT_EQ(t.InitRecord(rec.data(), true), 0);
      SetName(t.Columns(), rec.data(), name);
      EXPECT_GT(t.AppendRecord(rec.data()), 0);
    }
    // The file is closed before S.Open, so the session opens it with the index and the records
    // already written.
    t.Close();
    EXPECT_EQ(S.Open(Db), 0);
    T = std::make_unique<Table>(S.OpenTable("texte"));
  }
  int32_t H() const { return T->Hdl(); }
  // Forward collects record numbers from TdbTableFirst on until a move returns a negative code, so
  // an empty view gives an empty list.
  Recs Forward() const {
    Recs r;
    for (int32_t m = TdbTableFirst(H()); m >= 0; m = TdbTableMoveBy(H(), 1))
      r.push_back(TdbTableGetRecNo(H()));
    return r;
  }
};

TEST(CursorWordFilter, ShowsTheRecordsTheSearchFinds) {
  WordTable w;
  ASSERT_GT(w.H(), 0);
  struct Case {
    const char16_t* Filter;
    Recs Shown;
  };
  // Records are numbered in append order: 1 "apfel rot", 2 "birne gelb", 3 "apfel gruen", 4
  // "kirsche rot", 5 "pflaume blau". So "rot -kirsche" keeps 1 of 1 and 4, and "g*" finds 2 and 3.
  const Case cases[] = {
      {u"apfel", {1, 3}}, {u"rot -kirsche", {1}}, {u"birne+pflaume", {2, 5}},
      {u"g*", {2, 3}},    {u"", {1, 2, 3, 4, 5}},  // no filter
  };
  for (const auto& c : cases) {
    ASSERT_EQ(TdbTableSetWordFilter(w.H(), c.Filter, 1, false), 0) << plat::ToUtf8(c.Filter);
    EXPECT_EQ(w.Forward(), c.Shown) << plat::ToUtf8(c.Filter);
  }
  // Prepared in the background, in force only once activated.
  ASSERT_EQ(TdbTableSetWordFilter(w.H(), u"rot", 1, true), 0);
  EXPECT_EQ(w.Forward(), (Recs{1, 2, 3, 4, 5}));
  ASSERT_EQ(TdbTableActivateFilter(w.H(), true), 0);
  EXPECT_EQ(w.Forward(), (Recs{1, 4}));
  // A search that does not read leaves the filter as it was.
  EXPECT_EQ(TdbTableSetWordFilter(w.H(), u"rot+", 1, false), -44);
  EXPECT_EQ(w.S.LastReason(), 128);
  EXPECT_EQ(w.Forward(), (Recs{1, 4}));
}

TEST(CursorWordFilter, MarksTheRecordsFound) {
  WordTable w;
  int32_t count = -1;
  // "rot" occurs in records 1 and 4, so two records are marked.
  ASSERT_EQ(TdbTableMarkFullText(w.H(), u"Volltext", u"rot", nullptr, &count), 0);
  EXPECT_EQ(count, 2);
  // The index name is found in another case, and the column can be named explicitly. The new find
  // adds record 5 to the marks already there.
  ASSERT_EQ(TdbTableMarkFullText(w.H(), u"volltext", u"blau", u"Name", &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(TCursorTable::Instance().Get(w.H())->GetMarks(), (Recs{1, 4, 5}));
  // Neither refusal adds marks. An unknown index gives reason 36; a column the index does not
  // cover gives reason 52.
  EXPECT_EQ(TdbTableMarkFullText(w.H(), u"Fehlt", u"rot", nullptr, &count), -44);
  EXPECT_EQ(w.S.LastReason(), 36);
  EXPECT_EQ(TdbTableMarkFullText(w.H(), u"Volltext", u"rot", u"Id", &count), -44);
  EXPECT_EQ(w.S.LastReason(), 52);
}

}  // namespace
