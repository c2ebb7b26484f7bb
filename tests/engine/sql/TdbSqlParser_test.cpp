// Reading conditions and expressions: what each text becomes, and the
// reason, expected token and place of the texts that are refused.
#include "engine/sql/TdbSqlParser.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

using namespace tdb;

namespace {

std::string Utf8(const std::u16string& S) { return plat::ToUtf8(S); }

// Reads a whole condition. Local switches on FAllowLocalFormats, which the decimal comma test
// depends on.
std::unique_ptr<TTdbSearchCondition> Condition(const std::u16string& Text, bool Local = false) {
  TSqlParser p;
  p.FStatementText = Text;
  p.FAllowLocalFormats = Local;
  return p.ParseCondition();
}

TEST(SqlParser, ConditionsReadAsTheirTrees) {
  struct Case {
    const char16_t* Text;
    const char16_t* Sql;
  } cases[] = {
      {u"a-b = 1", u"[a-b] = 1"},
      {u"a - b = 1", u"[a] - [b] = 1"},
      {u"[Date] = 1", u"[Date] = 1"},
      {u"\"x y\" = 'it''s'", u"[x y] = 'it's'"},
      {u"(a + 1) * 2 > 3", u"([a] + 1)*2 > 3"},
      {u"((a + 1) * 2) > 3", u"(([a] + 1)*2) > 3"},
      {u"(a > 1) OR b = 2", u"([a] > 1) OR [b] = 2"},
      {u"a = 1 b = 2", u"[a] = 1"},  // the rest is not read
      {u"a NOT LIKE 'x%' AND NOT b IS NOT NULL", u"NOT [a] LIKE 'x%' AND NOT [b] IS NOT NULL"},
      {u"a IN (1,2)", u"[a] IN (1, 2)"},
      {u"a != 1 OR a <> 2", u"[a] <> 1 OR [a] <> 2"},
      {u"a || 'x' = 'yx'", u"[a] + 'x' = 'yx'"},
      {u"\"personen.dat\".Name = 'x'", u"[personen.Name] = 'x'"},
      {u"\"C:\\daten\\personen.dat\".Name = 'x'", u"[personen.Name] = 'x'"},
      {u"$Name = 'x' -- comment\n", u"[Name] = 'x'"},
      {u"/* c */ a /* d */ = TRUE", u"[a] = TRUE"},
      {u"a = 1.2.2025", u"[a] = DATE'1.2.2025'"},
      {u"a = 1.2.2025_12:30", u"[a] = TIMESTAMP'1.2.2025_12:30'"},
      {u"a = 12:30", u"[a] = TIME'12:30'"},
      {u"a = DATE '31.4.2020'", u"[a] = DATE'31.4.2020'"},
      {u"a = 1e5 OR a = 1E+5", u"[a] = 1e5 OR [a] = 1E+5"},
      {u"a = NUMERIC", u"[a] = NULL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8(Condition(c.Text)->GetSqlText()), Utf8(c.Sql)) << Utf8(c.Text);
}

// Function names read as calls with their own argument rules; a name in
// brackets stays a column.
TEST(SqlParser, FunctionCallsReadWithTheirForms) {
  struct Case {
    const char16_t* Text;
    const char16_t* Sql;
  } cases[] = {
      {u"[Len] = Len(a) OR [Len] = Len", u"[Len] = LEN([a]) OR [Len] = LEN"},
      {u"a = CURRENT_DATE OR a = today", u"[a] = CURRENT_DATE OR [a] = CURRENT_DATE"},
      {u"LTRIM(a, 'x') = RTRIM(b)", u"LTRIM([a], 'x') = RTRIM([b])"},
      {u"COUNT(*) > 1", u"COUNT(1) > 1"},
      {u"ROUND(a, 2) = Str(a, 5, 2)", u"ROUND([a], 2) = STR([a], 5, 2)"},
      {u"EXTRACT(weekday FROM d) = 2", u"EXTRACT(WEEKDAY FROM [d]) = 2"},
      {u"SUBSTRING(s FROM 2) = SUBSTRING(s FROM 1 FOR 3)",
       u"SUBSTRING([s] FROM 2) = SUBSTRING([s] FROM 1 FOR 3)"},
      {u"TRIM(s) = TRIM(LEADING 'x' FROM s)", u"TRIM(BOTH ' ' FROM [s]) = LTRIM([s], 'x')"},
      {u"TRIM(TRAILING FROM s) = 'x'", u"TRIM(TRAILING ' ' FROM [s]) = 'x'"},
      {u"CAST(a AS varchar(10) COLLATE de) = CAST(b AS DOUBLE PRECISION(2) NOT NULL)",
       u"CAST([a] AS VARCHAR(10) COLLATE de) = CAST([b] AS DECIMAL(2) NOT NULL)"},
      {u"CAST(a AS FLOAT(1.5)) = CAST(b AS ENUM(rot grün, blau))",
       u"CAST([a] AS DECIMAL) = CAST([b] AS ENUM(rot, grün, blau))"},
      {u"CAST(t AS TIME(3)) = CAST(l AS LINK(Kunden))",
       u"CAST([t] AS TIME(3)) = CAST([l] AS LINK([Kunden]))"},
      {u"CASE WHEN a > 1 THEN 'x' ELSE 'y' END = 'x'",
       u"CASE WHEN [a] > 1 THEN 'x' ELSE 'y' END = 'x'"},
      {u"-CASE a WHEN 1 THEN 2 WHEN 3 THEN 4 END = 2",
       u"-CASE WHEN [a] = 1 THEN 2 WHEN [a] = 3 THEN 4 END = 2"},
      {u"CURRENTRECORDID(t) = 3", u"CURRENTRECORDID([t]) = 3"},
      {u"UPPER(LOWER(s) || 'x') = 'AX'", u"UPPER(LOWER([s]) + 'x') = 'AX'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8(Condition(c.Text)->GetSqlText()), Utf8(c.Sql)) << Utf8(c.Text);
}

TEST(SqlParser, NumbersBecomeLiteralsOfTheirKind) {
  struct Case {
    const char16_t* Text;
    int16_t Type;
  } cases[] = {
      {u"10", tctInt64},      {u"12345678901234567890", tctFloat}, {u"1.5", tctFloat},
      {u"1.2.2025", tctDate}, {u"1.2.2025_12:30", tctDateTime},    {u"12:30", tctTime},
      {u"1e5", tctFloat},
  };
  for (const Case& c : cases) {
    TSqlParser p;
    p.FStatementText = c.Text;
    p.InitParsing();
    auto e = p.ParseExpression();
    // A lone literal is a single factor; its FDataType holds the kind the parser chose.
    auto* f = e->SingleFactor();
    ASSERT_NE(f, nullptr) << Utf8(c.Text);
    EXPECT_EQ(f->FDataType->FColumnType, c.Type) << Utf8(c.Text);
  }
}

// With local formats, "1,2" reads as one number with a decimal comma, so the IN list has a single
// member. A space after the comma keeps two members, and without local formats there are always
// two.
TEST(SqlParser, LocalFormatsReadADecimalComma) {
  auto local = Condition(u"x IN (1,2)", true);
  EXPECT_EQ(local->FBooleanTerm->FBooleanFactor->FValueSet->FExpressions.size(), 1u);
  auto spaced = Condition(u"x IN (1, 2)", true);
  EXPECT_EQ(spaced->FBooleanTerm->FBooleanFactor->FValueSet->FExpressions.size(), 2u);
  auto plain = Condition(u"x IN (1,2)", false);
  EXPECT_EQ(plain->FBooleanTerm->FBooleanFactor->FValueSet->FExpressions.size(), 2u);
}

TEST(SqlParser, RefusedTextsNameTheReasonAndThePlace) {
  struct Case {
    const char16_t* Text;
    int16_t Reason;
    const char16_t* Desc;  // the argument: the text named, or the token expected
    // Row and Column count from 1. In "a = 12abc" the named "a" is the seventh character.
    int32_t Row, Column;
  } cases[] = {
      {u"a = 12abc", 45, u"a", 1, 7},
      {u"a = 1.2.3.4", 41, u"1.2.3.4", 1, 5},
      {u"a = 1_000", 158, u"1_000", 1, 5},
      {u"a = 31.4.2020", 158, u"31.4.2020", 1, 5},
      {u"a = Date 5", 56, u"<string>", 1, 10},
      {u"[a]] = 1", 45, u"]", 1, 4},
      {u"a = :1", 45, u"1", 1, 6},
      {u"a = ?", 45, u"?", 1, 5},
      {u"a # 1", 45, u"#", 1, 3},
      {u"a = 'open", 56, u"'", 1, 9},
      {u"a 1", 56, u"=", 1, 3},
      {u"a = 1 AND\n  b ==", 56, u"<identifier>", 2, 6},
      {u"CURRENT_DATE() = a", 56, u"=", 1, 13},
      {u"ROUND(a) = 1", 56, u",", 1, 8},
      {u"RTRIM(a, 'x') = 'y'", 56, u")", 1, 8},
      {u"Len(b = 1", 56, u")", 1, 7},
      {u"Abs() = 1", 56, u"<identifier>", 1, 5},
      {u"EXTRACT(decade FROM d) = 1", 50, u"decade", 1, 9},
      {u"CAST(a AS NUMBER) = 1", 56, u"<data type>", 1, 11},
      {u"CAST(a AS 5) = 1", 56, u"<identifier>", 1, 11},
      {u"CAST(a AS VARCHAR(x)) = 1", 56, u"<number>", 1, 19},
      {u"CURRENTRECORDID(a + 1) = 1", 135,
       u"Argument to CurrentRecordId must be a table name literal", 1, 17},
      {u"CASE WHEN a THEN 1 END = 1", 56, u"=", 1, 13},
      {u"CASE a THEN 1 END = 1", 56, u"WHEN", 1, 8},
      {u"a LIKE 'x' ESCAPE 'ab'", 25, u"ab", 1, 19},
      {u"a = ", 56, u"<identifier>", 1, 5},
      {u"a IN (1, 2", 56, u")", 1, 11},
      {u"a IS 1", 56, u"NULL", 1, 6},
      {u"EXISTS (SELECT 1)", 56, u"<identifier>", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    // Only ESqlParser is caught; a different exception leaves the test, and a text read without
    // error is a failure.
    try {
      Condition(c.Text);
      ADD_FAILURE() << "read without error";
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.FCode, c.Reason);
      EXPECT_EQ(Utf8(e.FDesc), Utf8(c.Desc));
      EXPECT_EQ(e.FErrorLineNo, c.Row);
      EXPECT_EQ(e.FErrorCharNo, c.Column);
    }
  }
}

TEST(SqlParser, AnExpressionMustEndWithTheText) {
  TSqlParser p;
  p.FStatementText = u"1 2";
  p.InitParsing();
  // Reads only the literal 1 and stops before the 2.
  p.ParseExpression();
  try {
    // ParseEnd throws because a token is left over: FDesc names the end that was expected and
    // FTokenFound the 2 that was met.
    p.ParseEnd();
    FAIL();
  } catch (const ETdbSqlUnexpectedToken& e) {
    EXPECT_EQ(Utf8(e.FDesc), "<end of statement>");
    EXPECT_EQ(Utf8(e.FTokenFound), "2");
  }
}

TEST(SqlParser, OdbcParametersAreNumberedInOrder) {
  TSqlParser p;
  p.FIsOdbcCompatible = true;
  // In ODBC mode each ? becomes a named parameter, numbered from 1 in the order it appears.
  // Without that mode, "a = ?" is refused.
  p.FStatementText = u"a = ? AND b = ?";
  auto c = p.ParseCondition();
  EXPECT_EQ(Utf8(c->GetSqlText()), "[a] = :Param1 AND [b] = :Param2");
}

// Nesting deep enough to exhaust the stack is refused instead.
TEST(SqlParser, DeepNestingIsRefused) {
  // 100000 opening parentheses, and below 100000 minus signs; both must throw ESqlParser.
  std::u16string deep(100000, u'(');
  EXPECT_THROW(Condition(deep + u"a = 1"), ESqlParser);
  std::u16string minus(100000, u'-');
  EXPECT_THROW(Condition(u"a = " + minus + u"1"), ESqlParser);
}

// Parentheses are read as a condition first and again as an expression; a
// text nesting them with conditions inside CASE would double the work with
// every level. The work is bounded: such a text is refused, not waited for.
TEST(SqlParser, TextsThatWouldBeReadAgainAndAgainAreRefused) {
  std::u16string text;
  // Thirty levels, each wrapping a CASE in a parenthesis, so doubling the work at every level
  // would make 2 to the 30th readings.
  for (int i = 0; i < 30; ++i) text += u"(CASE WHEN ";
  text += u"a = 1";
  for (int i = 0; i < 30; ++i) text += u" THEN 1 END";
  try {
    Condition(text + u" = 1");
    FAIL() << "read";
  } catch (const ESqlParser& e) {
    EXPECT_EQ(e.FCode, 25);
  }
}

}  // namespace
