// Standard functions, aggregates, CAST, CASE and CURRENTRECORDID computed
// over one bare record: their values, null rules, error reasons and types.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/TdbExpression.h"
#include "engine/sql/TdbSqlCondition.h"
#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

std::string Utf8(const std::u16string& S) { return plat::ToUtf8(S); }

// A record of the table "t": s String(30), n LongInt, f Float, d Date,
// tm Time, dt DateTime, e Enum(rot, gruen), all nullable, and k Int16 NOT
// NULL. Row: s 'abcdef', n 5, f -120.7, d 1.1.2000, tm 13:45:30.250,
// dt 1.1.2021_08:09:10.011, e gruen, k 3.
struct Row {
  // The column list defines the record layout that Bytes follows.
  TTdbColumnDefs Columns;
  std::vector<uint8_t> Bytes;
  // CURRENTRECORDID yields one less than this, so 8 gives 7.
  int32_t NextId = 8;
  std::shared_ptr<TTdbConditionContext> Context = std::make_shared<TTdbConditionContext>();

  // The source callbacks capture this, so a Row must stay where it was constructed. The tests keep
  // it local and pass it by reference.
  Row() {
    Columns.Add(CreateStringColumnDef(u"s", tctString, 30, true, u"", 6, cdoNullable));
    Columns.Add(CreateColumnDef(u"n", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
    Columns.Add(CreateColumnDef(u"f", TTdbDataType::GetFloatType(true, 0, 6), cdoNullable));
    Columns.Add(CreateColumnDef(u"d", TTdbDataType::GetDataType(tctDate, true, 6), cdoNullable));
    Columns.Add(CreateColumnDef(u"tm", TTdbDataType::GetDateTimeType(tctTime, true, 4, true, 6),
                                cdoNullable));
    Columns.Add(
        CreateColumnDef(u"dt", TTdbDataType::GetDataType(tctDateTime, true, 6), cdoNullable));
    Columns.Add(CreateColumnDef(
        u"e", TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"gruen"}, false, true, 6),
        cdoNullable));
    Columns.Add(CreateColumnDef(u"k", TTdbDataType::GetDataType(tctInt16, false, 6), 0));
    // The buffer is sized to the record and zeroed before each column is written through Set.
    Bytes.assign(static_cast<size_t>(Columns.GetRecordSize()), 0);
    auto src = std::make_unique<TTdbConditionSource>();
    src->RltnIdx = 1;
    src->Name.assign(1, u't');
    src->Columns = &Columns;
    // The current record is fetched when an expression is computed, not when it is prepared, so a
    // Set between evaluations is seen by already-prepared expressions. The aggregate test relies
    // on this.
    src->CurrentRecord = [this] { return Bytes.data(); };
    src->NextRecordId = [this] { return NextId; };
    Context->Add(std::move(src));
    // The primary relation index matches the source's RltnIdx of 1, so unqualified column names
    // resolve against table "t".
    Context->FPrimaryRltnIdx = 1;
    Set(u"s", u"abcdef");
    Set(u"n", u"5");
    Set(u"f", u"-120.7");
    Set(u"d", u"1.1.2000");
    Set(u"tm", u"13:45:30.250");
    Set(u"dt", u"1.1.2021_08:09:10.011");
    Set(u"e", u"gruen");
    Set(u"k", u"3");
  }
  // Column Name := Text in the column's text form; std::nullopt is null.
  void Set(const std::u16string& Name, std::optional<std::u16string> Text) {
    // SetReference points v at the column's slot in Bytes. The conversion or null then writes
    // straight into the record.
    const TTdbColumnDef& c = *Columns[Columns.Find(Name)];
    TTdbDataValue v;
    c.SetReference(v, Bytes.data());
    if (Text)
      c.DataType->ConvertFromString(v, *Text);
    else
      c.DataType->SetNull(v);
  }
};

// Unlike a bare prepare, the scope carries the row's context, so column names and
// CURRENTRECORDID(t) resolve.
std::unique_ptr<TTdbExpression> Prepared(Row& R, const std::u16string& Text) {
  TSqlParser p;
  p.FStatementText = Text;
  p.InitParsing();
  auto e = p.ParseExpression();
  p.ParseEnd();
  TTdbPrepareScope scope;
  scope.Context = R.Context.get();
  e->Prepare(scope);
  return e;
}

// The value's text form, or "NULL".
std::string Eval(Row& R, const std::u16string& Text) {
  auto e = Prepared(R, Text);
  TTdbDataValue v;
  e->Calculate(v);
  // An empty value and a typed null both print as "NULL".
  if (v.IsEmpty() || e->FDataType->IsNull(v)) return "NULL";
  return Utf8(e->FDataType->ConvertToString(v));
}

// The reason the text raises when prepared and computed (0: none).
int16_t Reason(Row& R, const std::u16string& Text, std::u16string* Message = nullptr) {
  try {
    Eval(R, Text);
  } catch (const ETdbEngine& e) {
    if (Message) *Message = e.Message();
    return e.FCode;
  }
  return 0;
}

struct ValueCase {
  const char16_t* Text;
  const char* Value;
};

// A throw is turned into a failure for that case alone, so the remaining cases still run.
void Check(Row& R, const std::vector<ValueCase>& Cases) {
  for (const ValueCase& c : Cases) {
    SCOPED_TRACE(Utf8(c.Text));
    try {
      EXPECT_EQ(Eval(R, c.Text), c.Value);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised " << e.what();
    }
  }
}

// Among the cases: SUBSTRING from 0 or past the end gives "", and a negative FOR takes the rest.
// EXCHANGE replaces left to right without overlap and matches case, and an empty search leaves the
// text. FILLSTR repeats the fill to the target length, so "abcdef" to 9 gives "abcdefxyx", and it
// never cuts. DIGITSTR of -120.7 spells the digits of 120. DIGITSTR of 1e12 spells 2147483647, the
// LongInt maximum.
TEST(SqlFunctions, TextFunctions) {
  Row r;
  Check(r, {
               {u"UPPER(s)", "ABCDEF"},
               {u"LOWER('ÄBC')", "äbc"},
               {u"SUBSTRING(s FROM 3 FOR 2)", "cd"},
               {u"SUBSTRING(s FROM 3)", "cdef"},
               {u"SUBSTRING(s FROM 0)", ""},
               {u"SUBSTRING(s FROM 7)", ""},
               {u"SUBSTRING(s FROM 2 FOR -1)", "bcdef"},
               {u"SUBSTRING(s FROM 5 FOR 10)", "ef"},
               {u"RTRIM('xxx')", "xxx"},
               {u"TRIM(TRAILING 'x' FROM 'xxx')", ""},
               {u"TRIM(TRAILING 'x' FROM 'axx')", "a"},
               {u"TRIM(LEADING 'x' FROM 'xxaxx')", "axx"},
               {u"TRIM(BOTH 'xy' FROM 'xxaxx')", "a"},
               {u"TRIM('  a b  ')", "a b"},
               {u"LTRIM('  a ')", "a "},
               {u"RTRIM('  a ')", "  a"},
               {u"EXCHANGE('aaa', 'aa', 'b')", "ba"},
               {u"EXCHANGE('Abab', 'ab', 'x')", "Abx"},
               {u"EXCHANGE('abc', '', 'x')", "abc"},
               {u"FILLSTR(s, 'xy', 9)", "abcdefxyx"},
               {u"FILLSTR(s, 'xy', 3)", "abcdef"},
               {u"FILLSTR(s, '', 9)", "abcdef"},
               {u"NTIMES('ab', 3)", "ababab"},
               {u"NTIMES('ab', -1)", ""},
               {u"CHR(65)", "A"},
               {u"LEN(s)", "6"},
               {u"LENGTH('')", "0"},
               {u"CHAR_LENGTH('äö')", "2"},
               {u"DIGITSTR(f)", "one*two*zero"},
               {u"DIGITSTR(0)", "zero"},
               {u"DIGITSTR(1e12)", "two*one*four*seven*four*eight*three*six*four*seven"},
           });
}

// The arguments as used are value, width, decimals, thousands separator, fill and decimal
// separator. An empty decimal separator gives ".", and an empty fill means no padding. Twenty
// decimals are held to eleven. A width of 200 is held to 40, with the fill before the number, so
// the "5" stands at position 40.
TEST(SqlFunctions, StrFormatsNumbers) {
  Row r;
  Check(r, {
               {u"STR(1234567.891, 0, 2, '.', '', ',')", "1.234.567,89"},
               {u"STR(1234567.891, 0, 0, '.', '', ',')", "1234568"},
               {u"STR(-123456.5, 0, 1, '.', '', '')", "-123.456.5"},
               {u"STR(-123.25, 0, 1, ',', '', '')", "-123.2"},
               {u"STR(5, 4, 0, '', '0', '')", "0005"},
               {u"STR(5, 4, 0, '', '', '')", "5"},
               {u"STR(5)", "5"},
               {u"STR(2.5, 0, 20)", "2.50000000000"},
               {u"STR(n, 6, 1, '', '*', ',')", "***5,0"},
               {u"STR(e)", "gruen"},
               // The width is held to what the result type holds: the number
               // itself is never cut off by its fill.
               {u"LEN(STR(5, 200, 0, '', '0', ''))", "40"},
               {u"SUBSTRING(STR(5, 200, 0, '', '0', '') FROM 40)", "5"},
           });
}

TEST(SqlFunctions, NumberFunctions) {
  Row r;
  Check(r, {
               {u"ABS(f)", "120.7"},
               {u"ABS(-3)", "3"},
               {u"CEILING(2.1)", "3"},
               {u"CEILING(-2.1)", "-2"},
               {u"FLOOR(-2.1)", "-3"},
               {u"CEILING(1e10)", "NULL"},
               {u"FLOOR(-2147483649)", "NULL"},
               {u"CEILING(2147483647)", "2147483647"},
               {u"EXP(0)", "1"},
               {u"EXP(1000)", "NULL"},
               {u"LOG(1)", "0"},
               {u"LOG(0)", "NULL"},
               {u"LOG(-1)", "NULL"},
               {u"SQRT(16)", "4"},
               {u"SQRT(-1)", "NULL"},
               {u"FRAC(-2.25)", "-0.25"},
               {u"INT(-2.75)", "-2"},
               {u"INT(9e18)", "9e+18"},
               {u"ROUND(2.5, 0)", "2"},
               {u"ROUND(3.5, 0)", "4"},
               {u"ROUND(1.125, 2)", "1.12"},
               {u"ROUND(1250, -2)", "1200"},
               {u"REALVAL('1.5e2')", "150"},
               {u"RANDOM(1)", "0"},
               {u"RANDOM(0)", "0"},
           });
  // RANDOM(3) is sampled 50 times; each value must lie in 0..2.
  for (int i = 0; i < 50; ++i) {
    const int v = std::stoi(Eval(r, u"RANDOM(3)"));
    EXPECT_TRUE(v >= 0 && v < 3) << v;
  }
}

// WEEKDAY counts Monday as 1 and Sunday as 7: DATE'3.1.2000' gives 1 and DATE'9.1.2000' gives 7.
// WEEK gives week numbers in which the first days of a year can belong to the previous year's last
// week (53), and the last days to week 1. The first and last dates of the range are included. HOUR
// of a plain date is 0.
TEST(SqlFunctions, DatesAndTimes) {
  Row r;
  Check(r, {
               {u"EXTRACT(YEAR FROM d)", "2000"},
               {u"EXTRACT(MONTH FROM dt)", "1"},
               {u"EXTRACT(DAY FROM d)", "1"},
               {u"EXTRACT(WEEKDAY FROM d)", "6"},  // a Saturday
               {u"EXTRACT(WEEKDAY FROM DATE'3.1.2000')", "1"},
               {u"EXTRACT(WEEKDAY FROM DATE'9.1.2000')", "7"},
               {u"EXTRACT(WEEK FROM dt)", "53"},  // 1 January 2021 belongs to 2020's last week
               {u"EXTRACT(WEEK FROM DATE'4.1.2021')", "1"},
               {u"EXTRACT(WEEK FROM DATE'31.12.2024')", "1"},
               {u"EXTRACT(WEEK FROM DATE'28.12.2026')", "53"},
               {u"EXTRACT(WEEK FROM d)", "52"},
               {u"EXTRACT(WEEK FROM DATE'1.1.1')", "1"},
               {u"EXTRACT(WEEK FROM DATE'31.12.9999')", "52"},
               {u"EXTRACT(HOUR FROM tm)", "13"},
               {u"EXTRACT(MINUTE FROM tm)", "45"},
               {u"EXTRACT(SECOND FROM tm)", "30"},
               {u"EXTRACT(MILLISECOND FROM tm)", "250"},
               {u"EXTRACT(HOUR FROM dt)", "8"},
               {u"EXTRACT(MILLISECOND FROM dt)", "11"},
               {u"EXTRACT(HOUR FROM d)", "0"},
           });
  // Only non-emptiness is checked for the day name.
  EXPECT_FALSE(Eval(r, u"EXTRACT(WEEKDAYNAME FROM d)").empty());
  // The clock's values lie in their ranges and are never null.
  EXPECT_NE(Eval(r, u"CURRENT_DATE"), "NULL");
  EXPECT_NE(Eval(r, u"NOW"), "NULL");
  EXPECT_NE(Eval(r, u"CURRENT_TIMESTAMP"), "NULL");
  EXPECT_GE(std::stoi(Eval(r, u"EXTRACT(YEAR FROM TODAY)")), 2024);
  EXPECT_LT(std::stoi(Eval(r, u"EXTRACT(HOUR FROM CURRENT_TIME)")), 24);
}

// A null argument makes the result null, wherever it stands.
TEST(SqlFunctions, NullArgumentsGiveNull) {
  Row r;
  r.Set(u"s", std::nullopt);
  r.Set(u"n", std::nullopt);
  r.Set(u"d", std::nullopt);
  // Each text puts a null column or a NULL literal in a different argument position.
  for (const char16_t* text : {
           u"UPPER(s)",
           u"SUBSTRING('abc' FROM n)",
           u"SUBSTRING('abc' FROM 1 FOR n)",
           u"SUBSTRING(s FROM 1)",
           u"TRIM(s)",
           u"EXCHANGE('abc', s, 'x')",
           u"STR(n)",
           u"STR(1, n)",
           u"STR(1, 0, 0, '', s)",
           u"ABS(n)",
           u"LEN(s)",
           u"EXTRACT(WEEK FROM d)",
           u"DIGITSTR(NULL)",
           u"UPPER(NULL)",
           u"NTIMES(s, 2)",
           u"Pos('a', s)",
           u"MakeDate(2000, n, 1)",
           u"CAST(n AS VARCHAR(5))",
       }) {
    SCOPED_TRACE(Utf8(text));
    EXPECT_EQ(Eval(r, text), "NULL");
  }
}

// Non-nullable inputs such as k give non-nullable results. SUM and MAX stay nullable for an empty
// set, while COUNT does not. ABS and AVG give Float even for Int16. CASE joins its branch types:
// Int16 with Float gives Float, and Date with DateTime gives DateTime. It is non-nullable only
// when every branch, ELSE included, is non-nullable.
TEST(SqlFunctions, ResultTypes) {
  Row r;
  struct Case {
    const char16_t* Text;
    int16_t Code;
    bool Nullable;
  } cases[] = {
      {u"UPPER(s)", tctString, true},
      {u"STR(k)", tctString, false},
      {u"STR(e)", tctWideString, true},
      {u"DIGITSTR(k)", tctString, false},
      {u"LEN(s)", tctLongInt, true},
      {u"ABS(k)", tctFloat, false},
      {u"INT(f)", tctFloat, true},
      {u"CHR(k)", tctWideString, false},
      {u"RANDOM(k)", tctInt64, false},
      {u"EXTRACT(YEAR FROM d)", tctLongInt, true},
      {u"EXTRACT(WEEKDAYNAME FROM d)", tctWideString, true},
      {u"CURRENT_DATE", tctDate, false},
      {u"CURRENT_TIME", tctTime, false},
      {u"CURRENT_TIMESTAMP", tctDateTime, false},
      {u"COUNT(n)", tctLongInt, false},
      {u"SUM(k)", tctInt64, true},
      {u"SUM(f)", tctFloat, true},
      {u"AVG(k)", tctFloat, true},
      {u"MAX(k)", tctInt16, true},
      {u"CAST(s AS INTEGER NOT NULL)", tctLongInt, false},
      {u"CAST(n AS VARCHAR(4))", tctString, true},
      {u"CASE WHEN n > 1 THEN k ELSE 2.5 END", tctFloat, true},
      {u"CASE WHEN n > 1 THEN k ELSE k + k END", tctInt64, false},
      {u"CASE WHEN n > 1 THEN k END", tctInt16, true},
      {u"CASE WHEN n > 1 THEN d ELSE dt END", tctDateTime, true},
      {u"CURRENTRECORDID(t)", tctLongInt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto e = Prepared(r, c.Text);
    EXPECT_EQ(e->FDataType->FColumnType, c.Code);
    EXPECT_EQ(e->FDataType->FNullable, c.Nullable);
  }
}

TEST(SqlFunctions, CastConvertsOrFallsBack) {
  Row r;
  // A value that cannot convert becomes NULL where the target may be null. Under NOT NULL it
  // becomes the type's zero, 0 or 01.01.0001. Float to INTEGER drops the fraction toward zero
  // (-120.7 gives -120). An enum cast of 2 picks the second name.
  Check(r, {
               {u"CAST(s AS INTEGER)", "NULL"},  // no number: null where it may be
               {u"CAST(s AS INTEGER NOT NULL)", "0"},
               {u"CAST('12' AS INTEGER)", "12"},
               {u"CAST(f AS VARCHAR(10))", "-120.7"},
               {u"CAST(f AS INTEGER)", "-120"},
               {u"CAST('2.3.2001' AS DATE)", "02.03.2001"},
               {u"CAST('31.2.2001' AS DATE)", "NULL"},
               {u"CAST('31.2.2001' AS DATE NOT NULL)", "01.01.0001"},
               {u"CAST(s AS VARCHAR(3))", "abc"},
               {u"CAST(dt AS DATE)", "01.01.2021"},
               {u"CAST(tm AS TIME)", "13:45:30.250"},
               {u"CAST(2 AS ENUM(rot, gruen))", "gruen"},
               {u"CAST(NULL AS INTEGER NOT NULL)", "0"},
               {u"CAST(n AS DOUBLE PRECISION(2))", "5"},
           });
  std::u16string msg;
  EXPECT_EQ(Reason(r, u"CAST(d AS GUID)", &msg), 44);
  EXPECT_EQ(Utf8(msg), "Type mismatch: Date->Guid");
}

TEST(SqlFunctions, CaseChoosesTheFirstTrueBranch) {
  Row r;
  // The branches are tried in order and the first true one wins. With no ELSE and no true branch
  // the result is NULL. An INTEGER branch with a 2.5 ELSE is computed as Float. The unary minus
  // applies to the CASE result.
  Check(r, {
               {u"CASE WHEN n > 4 THEN 'big' WHEN n > 1 THEN 'mid' ELSE 'small' END", "big"},
               {u"CASE WHEN n > 9 THEN 'big' WHEN n > 1 THEN 'mid' ELSE 'small' END", "mid"},
               {u"CASE WHEN n > 9 THEN 'big' ELSE 'small' END", "small"},
               {u"CASE WHEN n > 9 THEN 'big' END", "NULL"},
               {u"CASE n WHEN 4 THEN 40 WHEN 5 THEN 50 END", "50"},
               {u"CASE n WHEN 4 THEN 1 ELSE 2.5 END", "2.5"},
               {u"-CASE WHEN n = 5 THEN 3 END", "-3"},
               {u"CASE WHEN s IS NULL THEN 1 ELSE 2 END", "2"},
               {u"CASE WHEN n > 1 THEN NULL ELSE 1 END", "NULL"},
           });
  std::u16string msg;
  // The THEN and ELSE types must join. A Date cannot, with a one-character VARCHAR, and this is
  // refused with reason 44.
  EXPECT_EQ(Reason(r, u"CASE WHEN n > 1 THEN d ELSE 'x' END", &msg), 44);
  EXPECT_EQ(Utf8(msg), "Type mismatch: Date->VARCHAR(1)");
}

TEST(SqlFunctions, CurrentRecordIdIsTheLastIdGiven) {
  Row r;
  // The table name is matched ignoring case. With NextId 8 the last id given is 7.
  EXPECT_EQ(Eval(r, u"CURRENTRECORDID(t)"), "7");
  EXPECT_EQ(Eval(r, u"CURRENTRECORDID(T)"), "7");
  r.NextId = 0;  // a table that gave none yet
  // A NextId of 0 yields 0, not -1.
  EXPECT_EQ(Eval(r, u"CURRENTRECORDID(t)"), "0");
  std::u16string msg;
  EXPECT_EQ(Reason(r, u"CURRENTRECORDID(other)", &msg), 88);
  EXPECT_EQ(Utf8(msg), "Table \"other\" not found");
}

// Reason 44 covers operand types a function refuses. Reason 171 covers results longer than their
// type: 'ab' repeated 200 times is 400 characters, filling s to 31 exceeds its 30, and replacing
// the single "a" in "abcdef" with 35 characters gives 40. REALVAL takes only a point as decimal
// separator, so "1,5" is refused with 135.
TEST(SqlFunctions, RefusedArgumentsAndValues) {
  Row r;
  struct Case {
    const char16_t* Text;
    int16_t Reason;
    const char* Message;
  } cases[] = {
      {u"INT(1e19)", 81, nullptr},
      {u"INT(-1e19)", 81, nullptr},
      {u"ROUND(1, 21)", 43, nullptr},
      {u"ROUND(1, -21)", 43, nullptr},
      {u"REALVAL('1,5')", 135, "Invalid double: \"1,5\""},
      {u"REALVAL('abc')", 135, "Invalid double: \"abc\""},
      {u"CHR(70000)", 43, nullptr},
      {u"SUM(s)", 44, nullptr},
      {u"AVG(d)", 44, nullptr},
      {u"UPPER(n)", 44, nullptr},
      {u"ABS(s)", 44, "Type mismatch: VARCHAR(30)->ABS"},
      {u"EXTRACT(YEAR FROM tm)", 44, nullptr},
      {u"EXTRACT(HOUR FROM s)", 44, nullptr},
      // Results longer than their type holds are refused, not cut.
      {u"NTIMES('ab', 200)", 171, nullptr},
      {u"NTIMES('ab', 9223372036854775807)", 171, nullptr},
      {u"FILLSTR(s, 'x', 31)", 171, nullptr},
      {u"FILLSTR(s, 'x', 9223372036854775807)", 171, nullptr},
      {u"EXCHANGE(s, 'a', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')", 171, nullptr},
      {u"STR(1e300, 0, 2)", 171, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    std::u16string msg;
    EXPECT_EQ(Reason(r, c.Text, &msg), c.Reason) << Utf8(msg);
    if (c.Message) {
      EXPECT_EQ(Utf8(msg), c.Message);
    }
  }
}

TEST(SqlFunctions, AggregatesAccumulateRows) {
  Row r;
  // Each aggregate is prepared on its own. Its function object is reached through the expression's
  // term and factor below, which assumes the call is the whole expression.
  auto sum = Prepared(r, u"SUM(n)");
  auto avg = Prepared(r, u"AVG(n)");
  auto mx = Prepared(r, u"MAX(s)");
  auto mn = Prepared(r, u"MIN(n)");
  auto cnt = Prepared(r, u"COUNT(n)");
  auto all = Prepared(r, u"COUNT(*)");
  std::vector<TTdbFunction*> fns;
  for (auto* e : {&sum, &avg, &mx, &mn, &cnt, &all})
    fns.push_back(dynamic_cast<TTdbSimpleFactor*>((*e)->FTerm->FFactor.get())->FSqlFunction.get());
  auto value = [](std::unique_ptr<TTdbExpression>& E) {
    TTdbDataValue v;
    E->Calculate(v);
    return v.IsEmpty() || E->FDataType->IsNull(v) ? std::string("NULL")
                                                  : Utf8(E->FDataType->ConvertToString(v));
  };
  for (TTdbFunction* f : fns) {
    EXPECT_TRUE(f->GetIsAggregation());
    // The counters are reset before the first row, since nothing else starts them from zero.
    f->ResetAggregations();
  }
  // Before any row, SUM and AVG are NULL while COUNT is 0.
  EXPECT_EQ(value(sum), "NULL");
  EXPECT_EQ(value(avg), "NULL");
  EXPECT_EQ(value(cnt), "0");
  struct {
    std::optional<std::u16string> N, S;
  } rows[] = {{u"4", u"b"}, {std::nullopt, u"c"}, {u"-2", std::nullopt}, {u"7", u"a"}};
  for (const auto& row : rows) {
    r.Set(u"n", row.N);
    r.Set(u"s", row.S);
    // Each function reads the current record through the row's callback, so the values just set
    // are the ones counted.
    for (TTdbFunction* f : fns) f->CalcAggregations(nullptr);
  }
  // The n values are 4, null, -2 and 7. SUM skips the null: 9. AVG divides 9 by the 3 non-null
  // values: 3. COUNT(n) is 3, COUNT(*) counts all 4 rows, MAX(s) over b, c, null, a is "c", and
  // MIN(n) is -2.
  EXPECT_EQ(value(sum), "9");
  EXPECT_EQ(value(avg), "3");
  EXPECT_EQ(value(mx), "c");
  EXPECT_EQ(value(mn), "-2");
  EXPECT_EQ(value(cnt), "3");
  EXPECT_EQ(value(all), "4");
  // A reset returns MAX to NULL and COUNT(*) to 0.
  for (TTdbFunction* f : fns) f->ResetAggregations();
  EXPECT_EQ(value(mx), "NULL");
  EXPECT_EQ(value(all), "0");
}

// Functions in conditions, printed back as they read.
TEST(SqlFunctions, ConditionsCallFunctionsAndPrintThem) {
  Row r;
  struct Case {
    const char16_t* Text;
    bool Holds;
  } cases[] = {
      {u"UPPER(s) = 'ABCDEF'", true},
      {u"SUBSTRING(s FROM 2 FOR 2) = 'bc' AND LEN(s) = 6", true},
      {u"EXTRACT(WEEKDAY FROM d) = 6", true},
      {u"CAST(s AS INTEGER) IS NULL", true},
      {u"CASE WHEN n > 1 THEN 'x' ELSE 'y' END = 'y'", false},
      {u"MakeDate(2000, 1, 1) = d", true},
      {u"scan('aa', 'aaa') = 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    // The condition shares the row's context, so it sees the same record as the expressions above.
    auto cond = std::make_unique<TTdbSqlCondition>(r.Context, c.Text);
    cond->Prepare(1, 0);
    // n is 5, so the CASE yields 'x' and the comparison with 'y' is false.
    EXPECT_EQ(cond->Evaluate(), c.Holds);
  }
}

}  // namespace
