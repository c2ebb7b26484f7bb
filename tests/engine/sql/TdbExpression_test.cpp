// Condition and expression trees over one bare record: arithmetic chains and
// their printing, three-valued comparisons, the EqualNull folding, jokers
// and the literals refused when a condition is prepared.
#include "engine/sql/TdbExpression.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/TdbSqlCondition.h"
#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

// One record of x, y (nullable LongInt), Name (nullable String 30) and
// Tag (WideString 10, not null).
struct Record {
  TTdbColumnDefs Columns;
  std::vector<uint8_t> Bytes;
  // Shared with every condition built by Prepared, so each condition sees the one source added in
  // the constructor.
  std::shared_ptr<TTdbConditionContext> Context = std::make_shared<TTdbConditionContext>();

  Record() {
    Columns.Add(CreateColumnDef(u"x", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
    Columns.Add(CreateColumnDef(u"y", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
    Columns.Add(CreateStringColumnDef(u"Name", tctString, 30, true, u"", 6, cdoNullable));
    Columns.Add(CreateStringColumnDef(u"Tag", tctWideString, 10, false, u"", 6, 0));
    // The buffer is sized from the column definitions, so it has to be sized after all four
    // columns are added.
    Bytes.assign(static_cast<size_t>(Columns.GetRecordSize()), 0);
    auto s = std::make_unique<TTdbConditionSource>();
    s->RltnIdx = 1;
    s->Name.assign(1, u't');  // (assigning a literal trips a GCC 12 false warning)
    s->Columns = &Columns;
    // The lambda holds this and hands out Bytes on each call, so a prepared condition reads the
    // values as they are now. A Record must stay where it was built while its context is in use.
    s->CurrentRecord = [this] { return Bytes.data(); };
    Context->Add(std::move(s));
    // Relation 1 matches the source's RltnIdx above and the 1 that Prepared passes to Prepare.
    Context->FPrimaryRltnIdx = 1;
  }
  // Sets column No (from 1) to N, or null.
  void Int(int No, std::optional<int64_t> N) {
    // No counts from 1 while Columns counts from 0, so Int(1, …) writes x and Int(2, …) writes y.
    const TTdbColumnDef& c = *Columns[No - 1];
    TTdbDataValue v;
    // The value is made to refer into Bytes, so SetInteger or SetNull writes the record itself and
    // not a copy.
    c.SetReference(v, Bytes.data());
    if (N)
      c.DataType->SetInteger(v, *N);
    else
      c.DataType->SetNull(v);
  }
  // The string counterpart of Int; the tests use it for column 3, Name.
  void Text(int No, std::optional<std::u16string> S) {
    const TTdbColumnDef& c = *Columns[No - 1];
    TTdbDataValue v;
    c.SetReference(v, Bytes.data());
    if (S)
      c.DataType->SetWideString(v, *S);
    else
      c.DataType->SetNull(v);
  }
  // Options go to Prepare unchanged, so tpoUseJokers can be switched on. A text the engine refuses
  // throws ETdbEngine out of Prepare, before any evaluation.
  std::unique_ptr<TTdbSqlCondition> Prepared(const std::u16string& Text, uint32_t Options = 0) {
    auto c = std::make_unique<TTdbSqlCondition>(Context, Text);
    c->Prepare(1, Options);
    return c;
  }
  // Gives the three-valued result, where Evaluate gives only a bool.
  TTdbTruth Truth(const std::u16string& Text, uint32_t Options = 0) {
    return Prepared(Text, Options)->EvaluateTruth();
  }
};

// The engine reason a condition raises when it is prepared, 0 when none.
int16_t PrepareReason(Record& R, const std::u16string& Text, std::u16string* Message = nullptr) {
  // Only ETdbEngine is caught; any other exception leaves the test. The message is kept only when
  // the caller asks for it.
  try {
    R.Prepared(Text);
  } catch (const ETdbEngine& e) {
    if (Message) *Message = e.Message();
    return e.FCode;
  }
  return 0;
}

// Reads a bare expression with no record behind it. ParseEnd is called after ParseExpression, so a
// text with tokens left over throws instead of being cut short.
std::unique_ptr<TTdbExpression> Expression(const std::u16string& Text) {
  TSqlParser p;
  p.FStatementText = Text;
  p.InitParsing();
  auto e = p.ParseExpression();
  p.ParseEnd();
  return e;
}

// The prepare scope is empty, so only expressions made of literals can be used here. Prepare must
// come first, because it sets the FDataType that GetInteger reads.
int64_t Value(const std::u16string& Text) {
  auto e = Expression(Text);
  TTdbPrepareScope scope;
  e->Prepare(scope);
  TTdbDataValue v;
  e->Calculate(v);
  return e->FDataType->GetInteger(v);
}

TEST(SqlExpression, ChainsComputeFromLeftToRight) {
  struct Case {
    const char16_t* Text;
    int64_t Value;
    // The printed form shows how a chain is regrouped: "10 - 4 + 1" prints as "10 - (4 - 1)", and
    // both give 10 - 3 = 7.
    const char16_t* Sql;
  } cases[] = {
      {u"8 / 4 / 2", 1, u"8/4/2"},         {u"8 / 4 * 2", 4, u"8/4*2"},
      {u"10 - 4 + 1", 7, u"10 - (4 - 1)"}, {u"10 - 4 - 1", 5, u"10 - (4 + 1)"},
      {u"2 + 3 * 4", 14, u"2 + 3*4"},      {u"(2 + 3) * 4", 20, u"(2 + 3)*4"},
      {u"-3 * -2", 6, u"-3*-2"},           {u"17 MOD 5 + 7 DIV 2", 5, u"17 MOD 5 + 7 DIV 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    EXPECT_EQ(Value(c.Text), c.Value);
    // A fresh parse is printed here, without preparing it.
    EXPECT_EQ(plat::ToUtf8(Expression(c.Text)->GetSqlText()), plat::ToUtf8(c.Sql));
  }
}

TEST(SqlExpression, ANullOperandGivesNullAndMismatchedTypesAreRefused) {
  Record r;
  // x is null and y is 3 for every check below.
  r.Int(1, std::nullopt);
  r.Int(2, 3);
  EXPECT_EQ(r.Truth(u"x + 1 IS NULL"), ttTrue);
  EXPECT_EQ(r.Truth(u"y * 2 = 6"), ttTrue);
  EXPECT_EQ(r.Truth(u"y + NULL IS NULL"), ttTrue);
  std::u16string msg;
  // The same msg is overwritten by each call, so only the last message is checked for the name.
  EXPECT_EQ(PrepareReason(r, u"x = 'abc'", &msg), 46);
  EXPECT_EQ(PrepareReason(r, u"x + Name > 1", &msg), 44);
  EXPECT_EQ(PrepareReason(r, u"Name LIKE 5", &msg), 44);
  // z is no column of the record, so preparing refuses it and the message names z.
  EXPECT_EQ(PrepareReason(r, u"z = 1", &msg), 50);
  EXPECT_NE(msg.find(u"z"), std::u16string::npos);
}

TEST(SqlCondition, ComparisonsWithNullAreUnknownAndNotKeepsUnknown) {
  Record r;
  struct Case {
    std::optional<int64_t> X, Y;
    const char16_t* Text;
    TTdbTruth Truth;
  } cases[] = {
      {5, 5, u"x = NULL", ttUnknown},
      {std::nullopt, 5, u"x = y", ttUnknown},
      {std::nullopt, std::nullopt, u"x = y", ttUnknown},
      {std::nullopt, 5, u"x <> y", ttUnknown},
      {std::nullopt, 0, u"NOT (x > 5)", ttUnknown},
      {std::nullopt, 0, u"NOT (x IS NULL)", ttFalse},
      {std::nullopt, 0, u"x IS NULL", ttTrue},
      {std::nullopt, 0, u"NOT x > 5 OR y = 0", ttTrue},
      {std::nullopt, 0, u"x > 5 AND y = 1", ttFalse},
      {std::nullopt, 0, u"x > 5 AND y = 0", ttUnknown},
      {std::nullopt, 0, u"x > 5 OR y = 1", ttUnknown},
      {2, 0, u"x IN (1, NULL)", ttUnknown},
      {2, 0, u"x IN (NULL, 1)", ttUnknown},
      {1, 0, u"x IN (1, NULL)", ttTrue},
      {2, 0, u"x IN (1, 3)", ttFalse},
      {2, 0, u"x NOT IN (1, 3)", ttTrue},
      {std::nullopt, 0, u"x BETWEEN 1 AND 3", ttUnknown},
      {2, 0, u"x BETWEEN 1 AND 3", ttTrue},
      {2, 0, u"x NOT BETWEEN 1 AND 3", ttFalse},
      {3, 0, u"x BETWEEN y AND 3", ttTrue},
  };
  // r is reused, so both x and y are set on every case and nothing carries over from the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    // Example: for "NOT x > 5 OR y = 0" with x null and y 0, x > 5 is unknown, NOT keeps it
    // unknown, and unknown OR true is true. For "x IN (1, NULL)" with x 2, no member matches and
    // the NULL member is unknown, so the result is unknown in either order.
    r.Int(1, c.X);
    r.Int(2, c.Y);
    // For the BETWEEN case with x 3 and y 0, 0 <= 3 <= 3 gives true.
    EXPECT_EQ(r.Truth(c.Text), c.Truth);
    // Only true counts for the caller.
    EXPECT_EQ(r.Prepared(c.Text)->Evaluate(), c.Truth == ttTrue);
  }
}

TEST(SqlCondition, BetweenWithBoundsTheWrongWayRoundHoldsForNoValue) {
  Record r;
  // x is never null here, so the result is false and not unknown: no value is both at least 10 and
  // at most 1.
  for (int64_t x : {-5, 0, 1, 5, 10, 11}) {
    r.Int(1, x);
    EXPECT_EQ(r.Truth(u"x BETWEEN 10 AND 1"), ttFalse) << x;
  }
}

TEST(SqlCondition, EqualOrBothNullBecomesOneComparisonThatHoldsForTwoNulls) {
  Record r;
  for (const char16_t* text :
       {u"x = y OR (x IS NULL AND y IS NULL)", u"x = y OR (y IS NULL AND x IS NULL)",
        u"NOT x <> y OR (x IS NULL AND y IS NULL)", u"((x = y) OR (x IS NULL AND y IS NULL))"}) {
    SCOPED_TRACE(plat::ToUtf8(text));
    // Prepared once and evaluated again for each row below; the record is read again on every
    // Evaluate.
    auto c = r.Prepared(text);
    TTdbSearchCondition& s = *c->SearchCondition();
    // After folding there is a single factor: no OR, and the one term has no further term linked.
    ASSERT_FALSE(s.HasOr());
    ASSERT_EQ(s.FBooleanTerm->FBooleanTerm, nullptr);
    EXPECT_EQ(s.FBooleanTerm->FBooleanFactor->FComparisonOperator, tcoEqualNull);
    struct Row {
      std::optional<int64_t> X, Y;
      bool Holds;
    } rows[] = {{std::nullopt, std::nullopt, true},
                {1, 1, true},
                {1, 2, false},
                {std::nullopt, 1, false},
                {1, std::nullopt, false}};
    for (const Row& row : rows) {
      r.Int(1, row.X);
      r.Int(2, row.Y);
      EXPECT_EQ(c->Evaluate(), row.Holds);
    }
  }
  // Other shapes stay as they are.
  for (const char16_t* text : {u"x = y OR (x IS NULL AND x IS NULL)", u"x = y OR x IS NULL"}) {
    auto c = r.Prepared(text);
    EXPECT_TRUE(c->SearchCondition()->HasOr()) << plat::ToUtf8(text);
  }
}

// With jokers a trailing * matches any name starting with "Mei". Without them the text must equal
// "Mei*" itself, so only the name "Mei*" holds both ways. "Me" is shorter than the prefix and
// fails either way.
TEST(SqlCondition, JokersTurnATrailingStarIntoAPrefixMatch) {
  Record r;
  struct Case {
    const char16_t* Name;
    bool WithJokers, Without;
  } cases[] = {{u"Meier", true, false},
               {u"Meister", true, false},
               {u"Mei*", true, true},
               {u"Mai", false, false},
               {u"Me", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Name));
    r.Text(3, c.Name);
    EXPECT_EQ(r.Prepared(u"Name = 'Mei*'", tpoUseJokers)->Evaluate(), c.WithJokers);
    EXPECT_EQ(r.Prepared(u"Name = 'Mei*'")->Evaluate(), c.Without);
  }
  // A null Name does not match the prefix even with jokers.
  r.Text(3, std::nullopt);
  EXPECT_FALSE(r.Prepared(u"Name = 'Mei*'", tpoUseJokers)->Evaluate());
}

// _ stands for one character and % for any run, so 'Mei' without a wildcard must match the whole
// name. With ESCAPE '!', the '!%' is a literal percent sign. HAS tests for a substring.
TEST(SqlCondition, LikeHasAndTextComparisons) {
  Record r;
  struct Case {
    const char16_t* Name;
    const char16_t* Text;
    bool Holds;
  } cases[] = {
      {u"Meier", u"Name LIKE 'M_ier'", true},
      {u"Meier", u"Name LIKE '%er'", true},
      {u"Meier", u"Name LIKE '%%e%%r%'", true},
      {u"Meier", u"Name LIKE 'Mei'", false},
      {u"100%", u"Name LIKE '100!%' ESCAPE '!'", true},
      {u"1000", u"Name LIKE '100!%' ESCAPE '!'", false},
      {u"Meier", u"Name HAS 'eie'", true},
      {u"Meier", u"Name HAS 'x'", false},
      // A text literal longer than the column is not cut to its width.
      {u"Meier", u"Name = 'Meierxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'", false},
      {u"Meier", u"Name < 'Meierxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'", true},
      {u"O'Neil", u"Name = 'O''Neil'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    r.Text(3, c.Name);
    EXPECT_EQ(r.Prepared(c.Text)->Evaluate(), c.Holds);
  }
}

// Each kind of literal has its own reason. For example, 31 April is no date of the calendar, while
// 30 April is.
TEST(SqlCondition, LiteralsThatAreNoValueOfTheirTypeAreRefusedWhenPrepared) {
  Record r;
  struct Case {
    const char16_t* Text;
    int16_t Reason;
  } cases[] = {
      {u"DATE '31.4.2020' IS NULL", 137},
      {u"TIME '25:00' IS NULL", 140},
      {u"TIMESTAMP '31.4.2020_10:00' IS NULL", 158},
      {u"DATE '30.4.2020' IS NOT NULL", 0},
      {u"x = 1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareReason(r, c.Text), c.Reason) << plat::ToUtf8(c.Text);
  // The same date unquoted is refused while reading.
  std::u16string msg;
  // Unquoted, the same text fails while it is being read, with a different reason, and the message
  // quotes the text.
  EXPECT_EQ(PrepareReason(r, u"x = 31.4.2020", &msg), 25);
  EXPECT_NE(msg.find(u"31.4.2020"), std::u16string::npos);
}

TEST(SqlCondition, EmptyConditionHoldsAndAnUnpreparedOneIsRefused) {
  Record r;
  // A blank text prepares to a condition that holds for the record.
  EXPECT_TRUE(r.Prepared(u"  ")->Evaluate());
  // Built but never prepared; Evaluate must throw ETdbEngine with code 7, and FAIL is reached only
  // if it does not.
  TTdbSqlCondition c(r.Context, u"x = 1");
  try {
    c.Evaluate();
    FAIL() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 7);
  }
}

TEST(SqlCondition, PrintsAsSqlAndInTheEnginesConditionLanguage) {
  Record r;
  struct Case {
    const char16_t* Text;
    const char16_t* Sql;
    // GetSqlText puts column names in brackets. GetEasyText writes ${name}, maps _ and % to ? and
    // *, turns IN lists into brackets, BETWEEN into VON … BIS and IS NULL into IsUndef. It writes
    // = '' as NOT ${Name} and <> '' as ${Name}.
    const char16_t* Easy;
  } cases[] = {
      {u"x = 1 AND Name LIKE 'M_i%'", u"[x] = 1 AND [Name] LIKE 'M_i%'",
       u"${x} = 1 AND ${Name} LIKE \"M?i*\""},
      {u"x IN (1, 2) OR NOT y IS NULL", u"[x] IN (1, 2) OR NOT [y] IS NULL",
       u"${x} in [1, 2] OR NOT IsUndef(${y})"},
      {u"x BETWEEN 1 AND 5", u"[x] BETWEEN 1 AND 5", u"${x} VON 1 BIS 5"},
      {u"Name = ''", u"[Name] = ''", u"NOT ${Name}"},
      {u"Name <> ''", u"[Name] <> ''", u"${Name}"},
      {u"x IS NOT NULL", u"[x] IS NOT NULL", u"NOT IsUndef (${x})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Text));
    auto p = r.Prepared(c.Text);
    EXPECT_EQ(plat::ToUtf8(p->SearchCondition()->GetSqlText()), plat::ToUtf8(c.Sql));
    EXPECT_EQ(plat::ToUtf8(p->SearchCondition()->GetEasyText()), plat::ToUtf8(c.Easy));
  }
  // A < comparison with '' has no form in the engine's condition language, so printing it throws.
  EXPECT_THROW(r.Prepared(u"Name < ''")->SearchCondition()->GetEasyText(), ETdbEngine);
}

TEST(SqlCondition, AppendFactorAndsTwoConditionsAsParenthesisedFactors) {
  Record r;
  auto a = ParseSqlCondition(u"x = 1 OR y = 1", false);
  auto b = ParseSqlCondition(u"Name IS NULL", false);
  // Each side is wrapped in parentheses before the AND, so the OR in a still binds inside its own
  // factor.
  auto both = a->AppendFactor(*b);
  EXPECT_EQ(plat::ToUtf8(both->GetSqlText()), "([x] = 1 OR [y] = 1) AND ([Name] IS NULL)");
  // A clone compares equal to its source, while the combined condition differs from a alone.
  EXPECT_TRUE(both->Clone()->IsSyntacticallyEqual(*both));
  EXPECT_FALSE(both->IsSyntacticallyEqual(*a));
}

}  // namespace
