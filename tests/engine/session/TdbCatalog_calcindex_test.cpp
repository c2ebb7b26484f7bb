// A table with an index over an SQL calculation, used through the handle
// interface: the session compiles the expression, so the index is built,
// orders a cursor, follows appends, edits and deletes, opens again in a new
// session, and the table checks clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/TdbCatalog.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

TTdbCatalogSession& CatalogSession(const Session& S) {
  return dynamic_cast<TTdbCatalogSession&>(*TdbLocalSession(S.Hdl()));
}

// The names of the records in the cursor's order.
std::vector<std::string> Names(int32_t H) {
  std::vector<std::string> out;
  std::vector<uint8_t> rec(4096);
  for (int32_t r = TdbTableFirst(H); r == 1 || r == 0; r = TdbTableMoveBy(H, 1)) {
    EXPECT_EQ(TdbTableGetRecord(H, rec.data(), static_cast<int32_t>(rec.size()), nullptr), 0);
    out.push_back(plat::ToUtf8(GetName(Columns(), rec.data())));
  }
  return out;
}

void SetCurrentName(int32_t H, const char16_t* Name) {
  std::vector<uint8_t> rec(4096);
  ASSERT_EQ(TdbTableGetRecord(H, rec.data(), static_cast<int32_t>(rec.size()), nullptr), 0);
  SetName(Columns(), rec.data(), Name);
  ASSERT_EQ(TdbTableSetRecord(H, rec.data(), static_cast<int32_t>(rec.size())), 0);
}

void ExpectCheckClean(const Session& S, int16_t Rltn) {
  TTdbRelation* rel = CatalogSession(S).Catalog().GetRelation(TRelationList::GetRltnIdx(Rltn));
  auto* t = dynamic_cast<TTdbBaseTable*>(rel);
  ASSERT_NE(t, nullptr);
  std::vector<TTdbCheckFinding> found;
  ASSERT_EQ(t->Check(found), 0);
  for (const auto& f : found)
    ADD_FAILURE() << plat::ToUtf8(f.Object) << ": " << plat::ToUtf8(f.Text);
}

TEST(CalculatedIndex, ComputedThroughTheSessionAndKeptCurrent) {
  Database db;
  db.MakeTable({"personen", 3});
  {
    Session s;
    ASSERT_EQ(s.Open(db), 0);
    const int16_t rltn = s.OpenTable("personen");
    ASSERT_GT(rltn, 0);
    ASSERT_EQ(TdbRltnCreateIndex(rltn, u"ByCalc", u"('x' || Name)", false), 0) << s.LastReason();
    Table t(rltn);
    ASSERT_EQ(TdbTableSetIndex(t.Hdl(), u"ByCalc", false), 0);
    EXPECT_EQ(Names(t.Hdl()), (std::vector<std::string>{"r00001", "r00002", "r00003"}));

    ASSERT_EQ(TdbTableAppend(t.Hdl()), 0);
    SetCurrentName(t.Hdl(), u"a");
    ASSERT_EQ(TdbTableAppendConfirm(t.Hdl()), 0) << s.LastReason();
    EXPECT_EQ(Names(t.Hdl()), (std::vector<std::string>{"a", "r00001", "r00002", "r00003"}));

    ASSERT_EQ(TdbTableFirst(t.Hdl()), 1);
    ASSERT_EQ(TdbTableEdit(t.Hdl()), 0);
    SetCurrentName(t.Hdl(), u"z");
    ASSERT_EQ(TdbTableEditConfirm(t.Hdl()), 0) << s.LastReason();
    EXPECT_EQ(Names(t.Hdl()), (std::vector<std::string>{"r00001", "r00002", "r00003", "z"}));

    // Deleting record 1 moves the last record into its place.
    ASSERT_EQ(TdbTableFirst(t.Hdl()), 1);
    ASSERT_EQ(TdbTableDeleteRecord(t.Hdl()), 0) << s.LastReason();
    EXPECT_EQ(Names(t.Hdl()), (std::vector<std::string>{"r00002", "r00003", "z"}));
    ExpectCheckClean(s, rltn);
  }
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  const int16_t rltn = s.OpenTable("personen");
  ASSERT_GT(rltn, 0);
  Table t(rltn);
  ASSERT_EQ(TdbTableSetIndex(t.Hdl(), u"ByCalc", true), 0);
  EXPECT_EQ(Names(t.Hdl()), (std::vector<std::string>{"z", "r00003", "r00002"}));
  ExpectCheckClean(s, rltn);
}

}  // namespace
