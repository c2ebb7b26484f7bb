// Column formulas and default values written in SQL: computed when a record
// is started, appended and changed, each by its purpose; a formula the
// session cannot compile leaves the column as it is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/session/TdbAccessor.h"
#include "engine/sql/TdbSqlCalculation.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::unique_ptr<TTdbColumnDef> Number(const char16_t* Name, const char16_t* Calculation,
                                      uint32_t Options) {
  auto c =
      CreateColumnDef(Name, TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable | Options);
  if (Calculation) c->SetCalculationSource(Calculation);
  return c;
}

struct FormulaTable {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::unique_ptr<TTdbBaseTable> T;

  FormulaTable() {
    Session.LastError = &Err;
    Session.SessionName = u"test";
    Session.ConnectionId = 1;
    Session.MakeIndexCompiler =
        [](TTdbRelation& R) -> std::unique_ptr<TTdbIndexExpressionCompiler> {
      return TTdbSqlIndexCompiler::ForRelation(R);
    };
    T = std::make_unique<TTdbBaseTable>(Session);
    T->SetFileSystem(&Fs);
    T->SetFileName(plat::FromUtf8(Dir.File("t")));
    T->SetLevel(6);
    T->SetRltnIdx(1);
    TTdbColumnDefs d;
    d.Add(Number(u"a", nullptr, 0));
    d.Add(Number(u"Doppelt", u"a * 2", cdoFormula));                 // every change
    d.Add(Number(u"Anfang", u"a + 100", cdoFormula | cdoOnAppend));  // appends only
    d.Add(Number(u"Vorgabe", u"7", 0));                              // default value
    d.Add(Number(u"Fremd", u"IIF(a > 1; 1; 2)", cdoFormula));        // not SQL
    T->ColumnDefs() = std::move(d);
    EXPECT_EQ(T->NewFile(&Fs, {}, {}, {}), 0) << plat::ToUtf8(Err.FLastErrorMsg);
  }
};

std::string Row(TTdbAccessor& A) {
  std::string s;
  for (int16_t f = 1; f <= 5; ++f) {
    int32_t v = 0;
    s += (f > 1 ? "," : "") + (A.ReadInt32(f, v) ? std::to_string(v) : std::string("-"));
  }
  return s;
}

TEST(ColumnFormulas, ComputedByPurposeOnAppendAndChange) {
  FormulaTable t;
  TTdbAccessor a(*t.T, u"t");
  ASSERT_EQ(a.Append(), 0);
  EXPECT_EQ(Row(a), "-,-,-,7,-");  // the default is there before the record is stored
  ASSERT_EQ(a.WriteInt32(1, 5), 0);
  ASSERT_EQ(a.WriteInt32(5, 9), 0);
  ASSERT_EQ(a.Post(), 0) << plat::ToUtf8(t.Err.FLastErrorMsg);
  EXPECT_EQ(Row(a), "5,10,105,7,9");

  ASSERT_EQ(a.Edit(), 0);
  ASSERT_EQ(a.WriteInt32(1, 6), 0);
  ASSERT_EQ(a.WriteInt32(4, 1), 0);
  ASSERT_EQ(a.Post(), 0) << plat::ToUtf8(t.Err.FLastErrorMsg);
  // The append formula and the default keep what they were.
  EXPECT_EQ(Row(a), "6,12,105,1,9");
}

}  // namespace
