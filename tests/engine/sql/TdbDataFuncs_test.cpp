// The function library: finding functions by name, their result types,
// the defaults a call is completed with and the arguments it refuses.
#include "engine/sql/TdbDataFuncs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/sql/TdbExpression.h"
#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

std::string Utf8(const std::u16string& S) { return plat::ToUtf8(S); }

// Parses the whole text as one expression and prepares it with a default scope that has no Context
// set, so only literals and function calls resolve.
std::unique_ptr<TTdbExpression> Prepared(const std::u16string& Text) {
  TSqlParser p;
  p.FStatementText = Text;
  p.InitParsing();
  auto e = p.ParseExpression();
  p.ParseEnd();
  TTdbPrepareScope scope;
  e->Prepare(scope);
  return e;
}

TEST(DataFuncs, NamesAreFoundIgnoringCase) {
  const TTdbDataFunc* f = nullptr;
  // Lookup ignores case and goes by the listed name: "arctan" finds dfiAtan and "MAKEDATETIME"
  // finds dfiMakeTimeStamp, while the id-like "MakeTimeStamp" is not found.
  ASSERT_TRUE(TTdbDataFunc::FindDataFunc(u"arctan", f));
  EXPECT_EQ(f->FId, dfiAtan);
  ASSERT_TRUE(TTdbDataFunc::FindDataFunc(u"MAKEDATETIME", f));
  EXPECT_EQ(f->FId, dfiMakeTimeStamp);
  EXPECT_FALSE(TTdbDataFunc::FindDataFunc(u"MakeTimeStamp", f));
  // A failed lookup sets the out pointer to nullptr even though the earlier call had filled it.
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(TTdbDataFunc::FindDataFunc(u"", f));
  EXPECT_FALSE(TTdbDataFunc::FindDataFunc(u"Sinus", f));
  // The list is in the order of the ids.
  for (size_t i = 0; i < TTdbDataFunc::List().size(); ++i)
    EXPECT_EQ(static_cast<size_t>(TTdbDataFunc::List()[i].FId), i);
}

// Result types are fixed at Prepare. LeftStr takes a string type from a string first argument but
// gives tctWideMemo for a number. NewGuid is the only non-nullable case here.
TEST(DataFuncs, ResultTypes) {
  struct Case {
    const char16_t* Text;
    int16_t Code;
    bool Nullable;
  } cases[] = {
      {u"Sin(1)", tctFloat, true},
      {u"Ascii('a')", tctLongInt, true},
      {u"LeftStr('abc', 1)", tctString, true},  // the first argument's type
      {u"LeftStr(5, 1)", tctWideMemo, true},
      {u"HexStr(1)", tctWideString, true},
      {u"Year(DATE'1.1.2000')", tctInt16, true},
      {u"Month(DATE'1.1.2000')", tctByte, true},
      {u"DayOfWeek(DATE'1.1.2000')", tctWideString, true},
      {u"Millisecond(TIME'1:00')", tctInt16, true},
      {u"MakeTime(1, 2)", tctTime, true},
      {u"MakeDate(1, 2, 3)", tctDate, true},
      {u"MakeDateTime(1, 2, 3, 4, 5)", tctDateTime, true},
      {u"TimeStr(TIME'1:00')", tctString, true},
      {u"NewGuid", tctGuid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto e = Prepared(c.Text);
    EXPECT_EQ(e->FDataType->FColumnType, c.Code);
    EXPECT_EQ(e->FDataType->FNullable, c.Nullable);
  }
}

TEST(DataFuncs, CallsAreCompletedWithDefaults) {
  // Missing trailing arguments are filled in at Prepare, so GetSqlText prints them. MakeTime(1, 2)
  // gains two zeros.
  EXPECT_EQ(Utf8(Prepared(u"MakeTime(1, 2)")->GetSqlText()), "MakeTime(1, 2, 0, 0)");
  EXPECT_EQ(Utf8(Prepared(u"HexStr(255)")->GetSqlText()), "HexStr(255, 0)");
  EXPECT_EQ(Utf8(Prepared(u"TimeStr(TIME'1:00')")->GetSqlText()), "TimeStr(TIME'1:00', 0)");
  EXPECT_EQ(Utf8(Prepared(u"NewGuid")->GetSqlText()), "NewGuid");
  // NewGuid gives a new value on each call, so it is not constant, while Sin(1) of a literal is.
  EXPECT_FALSE(Prepared(u"NewGuid")->GetIsConstant());
  EXPECT_TRUE(Prepared(u"Sin(1)")->GetIsConstant());
}

TEST(DataFuncs, ArgumentsOfTheWrongKindAreRefused) {
  // A time where a date is wanted, a GUID where a number is wanted and a boolean where a time is
  // wanted are all refused with reason 44 at Prepare.
  for (const char16_t* text : {u"Year(TIME'1:00')", u"Sin(NewGuid)", u"Hour(TRUE)"}) {
    SCOPED_TRACE(Utf8(text));
    try {
      Prepared(text);
      ADD_FAILURE() << "prepared";
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 44) << Utf8(e.Message());
    }
  }
}

}  // namespace
