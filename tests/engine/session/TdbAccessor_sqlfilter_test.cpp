// SQL conditions as an accessor's filter over a stored table: the index
// chosen for them (score, bar, temporary index) and, for random conditions
// over every column type with nulls, the same records whether the walk
// evaluates each record or runs over the range of the chosen index.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/session/TdbAccessor.h"
#include "engine/sql/TdbSqlCondition.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbConditionContext.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Converts UTF-8 text to the UTF-16 strings the engine takes.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// A stored table of the given columns in a temporary folder, open exclusively.
struct StoredTable {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  TTdbLastErrorRecord Err;
  TTdbTableSession Session;
  std::unique_ptr<TTdbBaseTable> T;

  explicit StoredTable(TTdbColumnDefs Columns) {
    Session.LastError = &Err;
    Session.SessionName = u"test";
    Session.ConnectionId = 1;
    T = std::make_unique<TTdbBaseTable>(Session);
    T->SetFileSystem(&Fs);
    T->SetFileName(U(Dir.File("t")));
    T->SetLevel(6);
    T->SetCapacity(1000);
    T->ColumnDefs() = std::move(Columns);
    // A failed NewFile is reported with the session's last error, but the table object is still
    // built.
    EXPECT_EQ(T->NewFile(&Fs, {}, {}, {}), 0) << plat::ToUtf8(Err.FLastErrorMsg);
    T->SetRltnIdx(1);
  }
  void Index(const char16_t* Name, const char16_t* Spec) {
    // The spec lists column names separated by commas. A failed ASSERT here returns only from this
    // helper.
    ASSERT_GE(T->CreateUserIndex(Name, Spec, false), 0) << plat::ToUtf8(Err.FLastErrorMsg);
  }
};

// A context whose only table reads the current record of A.
std::shared_ptr<TTdbConditionContext> ContextOver(TTdbAccessor& A, bool AutoCreate) {
  auto ctx = std::make_shared<TTdbConditionContext>();
  auto s = std::make_unique<TTdbConditionSource>();
  s->RltnIdx = 1;
  s->Name.assign(u"t");
  s->Columns = &A.Relation().Columns();
  s->TableLevel = 6;
  s->Relation = &A.Relation();
  // The lambda holds A by reference, so A must outlive every condition built on this context.
  // Evaluation reads A's record buffer at the time it runs.
  s->CurrentRecord = [&A]() -> const uint8_t* { return A.GetRecordPtr(); };
  ctx->Add(std::move(s));
  ctx->FPrimaryRltnIdx = 1;
  // Lets index choice build a temporary index when none serves.
  ctx->FAutoCreateIndexes = AutoCreate;
  return ctx;
}

std::unique_ptr<TTdbSqlCondition> Condition(TTdbAccessor& A, const std::u16string& Text,
                                            bool AutoCreate = false, uint32_t Options = 0) {
  auto c = std::make_unique<TTdbSqlCondition>(ContextOver(A, AutoCreate), Text);
  // Prepared for relation 1. Text the condition refuses can throw ETdbEngine, which the random
  // test catches.
  c->Prepare(1, Options);
  return c;
}

// --- index choice

TTdbColumnDefs TwoNumbers() {
  TTdbColumnDefs d;
  d.Add(CreateColumnDef(u"a", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
  // Two nullable LongInt columns, field 1 (a) and field 2 (b).
  d.Add(CreateColumnDef(u"b", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
  return d;
}

void Fill(StoredTable& S, int N) {
  std::vector<uint8_t> rec(static_cast<size_t>(S.T->RecordSize()));
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(S.T->InitRecord(rec.data(), true), 0);
    S.T->SetInt32(rec.data(), 1, i % 10, false);
    // a = i % 10 and b = i % 7, with b null at every multiple of 13. For example, i = 26 gives a =
    // 6 and b null.
    S.T->SetInt32(rec.data(), 2, i % 7, i % 13 == 0);
    ASSERT_GT(S.T->AppendRecord(rec.data()), 0);
  }
}

std::vector<int32_t> Walk(TTdbAccessor& A) {
  std::vector<int32_t> found;
  // Stops at the first failing move or when no record is current. Sorting makes the list
  // independent of path order.
  for (int16_t r = A.First(); r == 0 && A.GetRecordNo() > 0; r = A.Next())
    found.push_back(A.GetRecordNo());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(SqlIndexChoice, AnIndexOnTheEqualColumnBeatsHalfTheCandidatesScore) {
  StoredTable s(TwoNumbers());
  Fill(s, 200);
  s.Index(u"ByA", u"a");
  s.Index(u"ByB", u"b");
  TTdbAccessor a(*s.T, u"t");
  auto c = Condition(a, u"a = 5 AND b > 3");
  std::vector<TTdbFieldRating> ratings;
  // Rates the condition's comparisons for relation 1, the input FindBestIndex scores indexes
  // against.
  TTdbSqlCondition::CalculateFieldRatings(*c->SearchCondition(), 1, 0, ratings);
  int32_t score = 0;
  const int16_t no =
      TTdbSqlCondition::FindBestIndex(*s.T, s.T->Columns(), 6, ratings, false, &score);
  EXPECT_EQ(no, s.T->GetIndexNo(u"ByA"));
  EXPECT_EQ(score, 400);  // the candidate (a, b) scores 450, so the bar is 225

  // With an index on b alone (scoring 100, under the bar) no index serves.
  StoredTable onlyB(TwoNumbers());
  Fill(onlyB, 20);
  onlyB.Index(u"ByB", u"b");
  // 255 means that no index serves.
  EXPECT_EQ(TTdbSqlCondition::FindBestIndex(*onlyB.T, onlyB.T->Columns(), 6, ratings, false), 255);

  // The walk over the range finds what the plain walk finds.
  ASSERT_EQ(a.SetBestAccess(*c), 0);
  EXPECT_EQ(a.IndexNo(), s.T->GetIndexNo(u"ByA"));
  a.SetFilter(c->Clone());
  const std::vector<int32_t> ranged = Walk(a);
  a.Reset();
  // After Reset the same condition, as its own clone, filters a plain walk. Both walks must find
  // the same records.
  a.SetFilter(c->Clone());
  EXPECT_EQ(Walk(a), ranged);
  // Guards against two empty walks agreeing: i = 5 gives a = 5 and b = 5, which matches.
  EXPECT_FALSE(ranged.empty());
}

TEST(SqlIndexChoice, WithoutIndexesATemporaryIndexIsMadeWhenTheSessionAllowsIt) {
  StoredTable s(TwoNumbers());
  Fill(s, 50);
  TTdbAccessor a(*s.T, u"t");
  int16_t no = 0;
  std::vector<uint8_t> lo, hi;
  // Without indexes and without auto-creation, no index is found.
  EXPECT_FALSE(Condition(a, u"a = 5 AND b > 3", false)->FindBestIndexAndBounds(*s.T, no, lo, hi));
  ASSERT_TRUE(Condition(a, u"a = 5 AND b > 3", true)->FindBestIndexAndBounds(*s.T, no, lo, hi));
  TTdbIndexFile* f = s.T->IndexFile(no);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind(), tikTemporary);
  // The temporary index has one level per rated column, a then b.
  ASSERT_EQ(f->IndexDef()->LevelCount, 2);
  EXPECT_EQ(f->IndexDef()->Items[0].ColumnNo, 1);
  EXPECT_EQ(f->IndexDef()->Items[1].ColumnNo, 2);
  // Asked again, the same index serves.
  int16_t again = 0;
  ASSERT_TRUE(Condition(a, u"a = 6 AND b > 1", true)->FindBestIndexAndBounds(*s.T, again, lo, hi));
  // A second condition on the same columns gets the same temporary index instead of a new one.
  EXPECT_EQ(again, no);
}

TEST(SqlIndexChoice, ConditionsThatGiveNoRangeAreNotRated) {
  StoredTable s(TwoNumbers());
  Fill(s, 20);
  s.Index(u"ByA", u"a");
  TTdbAccessor a(*s.T, u"t");
  for (const char16_t* text : {u"a = 5 OR b = 3", u"a <> 5", u"a IS NULL", u"NOT (a = 5 AND b = 1)",
                               u"a + 1 = 5", u"a = b", u"a = NULL", u"a IN (1, 2)"}) {
    SCOPED_TRACE(plat::ToUtf8(text));
    int16_t no = 0;
    std::vector<uint8_t> lo, hi;
    EXPECT_FALSE(Condition(a, text, true)->FindBestIndexAndBounds(*s.T, no, lo, hi));
  }
  // A negated comparison rates as its opposite; a parenthesised AND chain
  // rates its parts.
  for (const char16_t* text :
       {u"NOT a < 5", u"(b >= 1 AND a = 5)", u"5 <= a", u"a BETWEEN 5 AND 7"}) {
    SCOPED_TRACE(plat::ToUtf8(text));
    int16_t no = 0;
    std::vector<uint8_t> lo, hi;
    // Each of these gives a range on a, so ByA serves them without auto-creation.
    EXPECT_TRUE(Condition(a, text)->FindBestIndexAndBounds(*s.T, no, lo, hi));
    EXPECT_EQ(no, s.T->GetIndexNo(u"ByA"));
  }
}

// --- random conditions over every column type

TTdbColumnDefs EveryType() {
  TTdbColumnDefs d;
  auto nullable = [&](const char16_t* Name, int16_t Type) {
    d.Add(CreateColumnDef(Name, TTdbDataType::GetDataType(Type, true, 6), cdoNullable));
  };
  // Trailing numbers are field numbers. Id (field 1) is the only column that is not nullable, and
  // neither it nor the memo (field 15) has a Domain.
  d.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));  // 1
  d.Add(CreateStringColumnDef(u"s", tctString, 8, true, u"", 6, cdoNullable));         // 2
  d.Add(CreateStringColumnDef(u"w", tctWideString, 8, true, u"", 6, cdoNullable));     // 3
  nullable(u"i16", tctInt16);                                                          // 4
  nullable(u"f", tctFloat);                                                            // 5
  nullable(u"bt", tctByte);                                                            // 6
  nullable(u"bo", tctBoolean);                                                         // 7
  d.Add(CreateColumnDef(u"d", TTdbDataType::GetDateTimeType(tctDate, true, 4, false, 6),
                        cdoNullable));  // 8
  d.Add(CreateColumnDef(
      u"e", TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"gruen", u"blau"}, false, true, 6),
      cdoNullable));           // 9
  nullable(u"l", tctLongInt);  // 10
  d.Add(CreateColumnDef(u"t", TTdbDataType::GetDateTimeType(tctTime, true, 2, true, 6),
                        cdoNullable));  // 11
  d.Add(CreateColumnDef(u"dt", TTdbDataType::GetDateTimeType(tctDateTime, true, 4, false, 6),
                        cdoNullable));                                                // 12
  nullable(u"i64", tctInt64);                                                         // 13
  nullable(u"g", tctGuid);                                                            // 14
  d.Add(CreateStringColumnDef(u"m", tctMemo, INT32_MAX, true, u"", 6, cdoNullable));  // 15
  return d;
}

// The small domain every column draws from, as SQL literals; the records
// take the same values (the literal's text through the column's type).
struct Domain {
  int16_t FieldNo;
  // Literals may include values the column cannot hold, such as 70000 for Int16 or -1 for a byte,
  // so lists and Values need not match one to one.
  std::vector<std::u16string> Literals;  // as written in a condition
  std::vector<std::u16string> Values;    // the same as text of the column's type
};

const std::vector<Domain>& Domains() {
  static const std::vector<Domain> d = {
      {2, {u"'a'", u"'ab'", u"'B'", u"''", u"'b'"}, {u"a", u"ab", u"B", u"", u"b"}},
      {3, {u"'x'", u"'xü'", u"'Y'"}, {u"x", u"xü", u"Y"}},
      {4, {u"-2", u"0", u"3", u"70000"}, {u"-2", u"0", u"3"}},
      {5, {u"-1.5", u"0", u"2.25", u"2"}, {u"-1.5", u"0", u"2.25", u"2"}},
      {6, {u"0", u"7", u"255", u"-1"}, {u"0", u"7", u"255"}},
      {7, {u"TRUE", u"FALSE"}, {u"True", u"False"}},
      {8,
       {u"DATE '1.2.2020'", u"3.4.2021", u"'5.6.1999'"},
       {u"01.02.2020", u"03.04.2021", u"05.06.1999"}},
      {9, {u"'rot'", u"'blau'", u"2"}, {u"rot", u"gruen", u"blau"}},
      {10, {u"-5", u"0", u"5", u"2.5"}, {u"-5", u"0", u"5", u"1"}},
      {11, {u"TIME '10:00'", u"12:30", u"TIME '00:00'"}, {u"10:00", u"12:30", u"00:00"}},
      {12,
       {u"TIMESTAMP '1.2.2020_10:00'", u"1.2.2020_00:00"},
       {u"01.02.2020_10:00", u"01.02.2020_00:00"}},
      {13, {u"-9000000000", u"1", u"9000000000"}, {u"-9000000000", u"1", u"9000000000"}},
      {14,
       {u"'{00000000-0000-0000-0000-000000000001}'", u"'{00000000-0000-0000-0000-000000000002}'"},
       {u"{00000000-0000-0000-0000-000000000001}", u"{00000000-0000-0000-0000-000000000002}"}},
  };
  return d;
}

const std::vector<std::u16string>& Names() {
  // Indexed by field number. Positions 0 and 1 are empty because no condition names field 1, and
  // there is no field 0.
  static const std::vector<std::u16string> n = {u"",   u"",    u"s", u"w", u"i16", u"f",
                                                u"bt", u"bo",  u"d", u"e", u"l",   u"t",
                                                u"dt", u"i64", u"g", u"m"};
  return n;
}

struct Generator {
  std::mt19937 Rng;
  explicit Generator(uint32_t Seed) : Rng(Seed) {}
  // Uniform over [0, N - 1]. N must be at least 1.
  size_t Pick(size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(Rng); }
  // True with probability Percent in 100.
  bool Chance(int Percent) { return static_cast<int>(Pick(100)) < Percent; }

  std::u16string Comparison() {
    const Domain& d = Domains()[Pick(Domains().size())];
    const std::u16string col = Names()[static_cast<size_t>(d.FieldNo)];
    auto lit = [&] {
      // One literal in 20 is NULL, which tests comparisons against NULL.
      return Chance(5) ? std::u16string(u"NULL") : d.Literals[Pick(d.Literals.size())];
    };
    switch (Pick(10)) {
      case 0:
        return col + (Chance(50) ? u" IS NULL" : u" IS NOT NULL");
      case 1:
        return col + u" BETWEEN " + lit() + u" AND " + lit();
      case 2:
        return col + u" IN (" + lit() + u", " + lit() + u")";
      case 3:
        // LIKE only applies to the two string fields. Other fields fall through to a plain
        // comparison.
        if (d.FieldNo == 2 || d.FieldNo == 3) {
          const char16_t* pats[] = {u"'a%'", u"'%b'", u"'_'", u"'x%'", u"'A%'", u"'%'"};
          return col + u" LIKE " + pats[Pick(6)];
        }
        [[fallthrough]];
      default: {
        const char16_t* ops[] = {u" = ", u" <> ", u" < ", u" <= ", u" > ", u" >= "};
        // Puts the literal first in 15% of comparisons, which tests comparisons written in reverse
        // order.
        if (Chance(15)) return lit() + ops[Pick(6)] + col;
        return col + ops[Pick(6)] + lit();
      }
    }
  }
  std::u16string Condition(int Depth) {
    // A leaf at depth 0 or with chance 35%, negated with chance 15%. Depth 3 yields at most eight
    // comparisons.
    if (Depth == 0 || Chance(35)) return (Chance(15) ? u"NOT " : u"") + Comparison();
    const std::u16string a = Condition(Depth - 1), b = Condition(Depth - 1);
    const std::u16string op = Chance(65) ? u" AND " : u" OR ";
    // Always parenthesised. AND joins 65% of pairs, and 30% of pairs are negated as a whole.
    return Chance(30) ? u"NOT (" + a + op + b + u")" : u"(" + a + op + b + u")";
  }
};

// Conditions of the memo column, which has no index, and of the first
// levels of indexes whose further levels hold nulls.
const char16_t* kFixedConditions[] = {u"m = 'lang'",
                                      u"m LIKE 'la%' AND l > 0",
                                      u"m IS NULL",
                                      u"e = 'rot'",
                                      u"bo = FALSE",
                                      u"e = 'blau' AND t IS NULL",
                                      u"bo = TRUE AND bt IS NULL",
                                      u"e >= 2 AND t < 12:00"};

TEST(SqlFilterModel, TheRangeOfTheChosenIndexFindsWhatEveryRecordsOwnAnswerFinds) {
  StoredTable s(EveryType());
  TTdbBaseTable& t = *s.T;
  Generator gen(20261214);
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(t.InitRecord(rec.data(), true), 0);
    for (const Domain& d : Domains()) {
      // Each domain column is left null with chance 20%. The memo is set in half the records, to
      // "lang" or "kurz".
      if (gen.Chance(20)) continue;  // left null
      const std::u16string& v = d.Values[gen.Pick(d.Values.size())];
      ASSERT_EQ(t.SetAsStringW(rec.data(), d.FieldNo, v), 0) << d.FieldNo << " " << plat::ToUtf8(v);
    }
    if (gen.Chance(50)) {
      ASSERT_EQ(t.WriteMemoString(rec.data(), 15, gen.Chance(50) ? "lang" : "kurz"), 0);
    }
    ASSERT_GT(t.AppendRecord(rec.data()), 0);
  }
  // One single-column index per listed column, named after it. Three two-level indexes follow,
  // each with nulls in its second level.
  for (const char16_t* spec : {u"s", u"w", u"i16", u"f", u"d", u"l", u"dt", u"i64", u"g"})
    s.Index(spec, spec);
  s.Index(u"ByDateNum", u"d,i16");
  s.Index(u"ByEnumTime", u"e,t");
  s.Index(u"ByBoolByte", u"bo,bt");

  // reader only supplies the context for the per-record evaluation. walker carries the filters.
  TTdbAccessor walker(t, u"t"), reader(t, u"t");
  int ranged = 0;
  std::vector<std::u16string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(gen.Condition(3));
  for (const char16_t* m : kFixedConditions) texts.push_back(m);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::u16string& text = texts[i];
    SCOPED_TRACE(plat::ToUtf8(text));
    // Every fourth condition may auto-create an index, and every third compares
    // case-insensitively. Condition 0 does both.
    const bool autoCreate = i % 4 == 0;
    const uint32_t options = i % 3 == 0 ? uint32_t{tpoCaseInsensitive} : 0u;
    // Each record on its own.
    std::unique_ptr<TTdbSqlCondition> c;
    try {
      c = Condition(reader, text, autoCreate, options);
    } catch (const ETdbEngine& e) {
      // Literals out of a column's type (70000 for Int16 ...) may be refused.
      ASSERT_TRUE(e.FCode == 44 || e.FCode == 46) << e.FCode << plat::ToUtf8(e.Message());
      continue;
    }
    std::vector<int32_t> expected;
    // The expected set comes from reading each record into rec directly, without an accessor.
    for (int32_t n = 1; n <= t.RecordCount(); ++n) {
      ASSERT_EQ(t.ReadRecord(n, rec.data()), 0);
      if (c->Evaluate(1, rec.data())) expected.push_back(n);
    }
    // The filter on a walk in record order.
    walker.Reset();
    walker.SetFilter(Condition(walker, text, autoCreate, options));
    ASSERT_EQ(Walk(walker), expected);
    // The filter on the range of the index the rating chose.
    walker.Reset();
    auto filter = Condition(walker, text, autoCreate, options);
    // Access is chosen from this condition before SetFilter takes ownership of it.
    ASSERT_EQ(walker.SetBestAccess(*filter), 0) << plat::ToUtf8(s.Err.FLastErrorMsg);
    // Counts the conditions that got an index path. Those that did not repeat the record-order
    // check.
    if (walker.AccessType() == tatIndex) ++ranged;
    walker.SetFilter(std::move(filter));
    ASSERT_EQ(Walk(walker), expected);
  }
  // Enough of the conditions ran over an index range to mean something.
  EXPECT_GT(ranged, 60);
}

}  // namespace
