// SQL filters of a cursor that call functions: the standard functions, CASE,
// CAST and the function library see the cursor's records, and
// CURRENTRECORDID reads the open table's last record id.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/session/TdbCursor.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

using Recs = std::vector<int32_t>;

TEST(CursorSqlFunctions, FiltersCallFunctionsOnTheRecords) {
  Database db;
  db.MakeTable(TableSpec("personen", 12));
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  Table t(s.OpenTable("personen"));
  struct Case {
    const char16_t* Text;
    Recs Expected;
  } cases[] = {
      {u"UPPER(Name) = 'R00007'", {7}},
      {u"CAST(SUBSTRING(Name FROM 2) AS INTEGER) = Id AND LEN(Name) = 6",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {u"CASE WHEN Id > 10 THEN 'x' ELSE 'y' END = 'x'", {11, 12}},
      {u"RightStr(Name, 2) = '03' OR Pos('1', Name) = 5", {3, 10, 11, 12}},
      {u"Id = CURRENTRECORDID(personen)", {12}},
      {u"EXTRACT(YEAR FROM CURRENT_DATE) < 2000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    ASSERT_EQ(TdbTableSetSQLFilter(t.Hdl(), c.Text, 15, false), 0) << s.LastReason();
    Recs r;
    for (int32_t m = TdbTableFirst(t.Hdl()); m >= 0; m = TdbTableMoveBy(t.Hdl(), 1))
      r.push_back(TdbTableGetRecNo(t.Hdl()));
    EXPECT_EQ(r, c.Expected);
  }
  // A function refused when the filter is set: the reason is the session's.
  EXPECT_LT(TdbTableSetSQLFilter(t.Hdl(), u"CURRENTRECORDID(kunden) = 1", 15, false), 0);
  EXPECT_EQ(s.LastReason(), 88);
}

}  // namespace
