// Index definitions: specification text, limits, checks, equality and the
// stored vector of levels 1-3.
#include <gtest/gtest.h>

#include <functional>

#include "engine/types/TdbDefinitions.h"

namespace tdb {
namespace {

// An expression whose result type is given; stands in for the expression layer.
class FakeCalculation : public TTdbCalculation {
 public:
  // The source, syntax and result-type pointer are stored as given, so tests can read back what
  // the compiler was handed.
  FakeCalculation(std::u16string Source, TTdbExpressionSyntax Syntax, const TTdbDataType* Type)
      : FSource(std::move(Source)), FSyntax(Syntax), FType(Type) {}
  const std::u16string& GetSource() const override { return FSource; }
  TTdbExpressionSyntax GetSyntax() const override { return FSyntax; }
  // Prepare only sets a flag, which lets a test check that a finished definition leaves its
  // expression unprepared.
  void Prepare(int16_t, uint32_t) override { FPrepared = true; }
  void Unprepare() override { FPrepared = false; }
  bool IsPrepared() const override { return FPrepared; }
  std::unique_ptr<TTdbCalculation> Clone() const override {
    // Clone copies the whole object, so a copied definition gets its own calculation; the
    // deep-copy check in EqualsAndCovers compares these pointers.
    return std::make_unique<FakeCalculation>(*this);
  }
  const TTdbDataType* GetResultType() const override { return FType; }
  // Two calculations count as the same when their source texts match, whatever their syntax or
  // type; Equals and Covers on calculated definitions depend on this.
  bool IsSame(const TTdbCalculation& O) const override { return O.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  void Calculate(int16_t, uint8_t*, TTdbDataValue&) override {}

 private:
  std::u16string FSource;
  TTdbExpressionSyntax FSyntax;
  const TTdbDataType* FType;
  bool FPrepared = false;
};

// Compiles every text to an expression of one result type; "bad" fails.
class FakeCompiler : public TTdbIndexExpressionCompiler {
 public:
  // Every compiled expression reports this result type; a test sets it before calling Def, and the
  // default is nullptr.
  const TTdbDataType* Type = nullptr;
  TTdbExpressionSyntax LastSyntax = tesTdbPL;
  std::unique_ptr<TTdbCalculation> Compile(const std::u16string& Source, int16_t,
                                           TTdbExpressionSyntax Syntax) override {
    LastSyntax = Syntax;
    // The text "bad" throws engine error 25, which CalculatedLanguageAndFailures expects back as
    // result -25.
    if (Source == u"bad") throw ETdbEngine(25, Source);
    return std::make_unique<FakeCalculation>(Source, Syntax, Type);
  }
};

// Columns: 1 Nr LongInt, 2 Name String(30) nullable, 3 "3" Int16 (a column
// named like a position), 4 Betrag Float nullable, 5 Notiz Memo, 6 Titel WideString(10).
TTdbColumnDefs Columns(int16_t Level) {
  TTdbColumnDefs c;
  c.Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, Level), 0));
  // Name is nullable and carries cdoNullable only from level 4 up, so a level-3 table gets a
  // non-nullable string.
  c.Add(CreateStringColumnDef(u"Name", tctString, 30, Level >= 4, u"", Level,
                              Level >= 4 ? cdoNullable : 0));
  // A column named "3" sits at position 3, so a spec can tell a position apart from a name.
  c.Add(CreateColumnDef(u"3", TTdbDataType::GetDataType(tctInt16, false, Level), 0));
  c.Add(CreateColumnDef(u"Betrag", TTdbDataType::GetFloatType(true, 2, Level), cdoNullable));
  c.Add(CreateColumnDef(u"Notiz", TTdbDataType::GetDataType(tctMemo, true, Level), cdoNullable));
  c.Add(CreateStringColumnDef(u"Titel", tctWideString, 10, false, u"", Level, 0));
  return c;
}

// Ctx holds pointers to this struct's own Cols, Err and Compiler, so a Table must stay where it
// was built and must not be copied or moved.
struct Table {
  TTdbColumnDefs Cols;
  TTdbLastErrorRecord Err;
  FakeCompiler Compiler;
  TTdbIndexDefContext Ctx;
  explicit Table(int16_t Level, bool WithCompiler = true) : Cols(Columns(Level)) {
    Ctx.Columns = &Cols;
    Ctx.TableLevel = Level;
    Ctx.LastError = &Err;
    // Without a compiler, Ctx.Compiler is null and any calculated spec is refused with -187.
    Ctx.Compiler = WithCompiler ? &Compiler : nullptr;
  }
  // Def builds a non-unique definition and returns null when CalcIndexDefinition fails; the raw
  // result code is written to *Result only when a pointer is passed.
  std::unique_ptr<TTdbSortDef> Def(const std::u16string& Spec, int16_t* Result = nullptr) {
    std::unique_ptr<TTdbSortDef> d;
    const int16_t r = CalcIndexDefinition(Ctx, Spec, false, d);
    if (Result) *Result = r;
    return d;
  }
};

TEST(IndexSpecification, OneDefinitionWhicheverWayTheColumnsAreWritten) {
  // At level 6 Name is a nullable String(30) with a 32-byte level, and Betrag is a nullable Float
  // with a 9-byte level.
  Table t(6);
  auto want = t.Def(u"Name, -Betrag");
  ASSERT_TRUE(want);
  EXPECT_EQ(want->LevelCount, 2);
  EXPECT_EQ(want->Items[0], (TTdbSortItem{tctString, 2, 32, false}));
  EXPECT_EQ(want->Items[1], (TTdbSortItem{tctFloat, 4, 9, true}));
  EXPECT_TRUE(want->IsVarSize);
  // FSize is 4 plus the level sizes: 4 + 32 + 9 = 45.
  EXPECT_EQ(want->FSize, 4 + 32 + 9);
  // Plain positions, $-positions, braced names with size suffixes, tab separators, and mixed case
  // with CR LF must all yield the same definition as the plain names, with the same FSize.
  for (const char16_t* spec : {u"2,-4", u"$2 , -$4", u"${Name}:10,-${Betrag}:3",
                               u"$Name,\t-$Betrag", u" name ,\r\n-BETRAG "}) {
    auto d = t.Def(spec);
    // On failure only the spec's length is printed, because the char16_t text is copied byte-wise
    // into a std::string.
    ASSERT_TRUE(d) << std::string(spec, spec + std::char_traits<char16_t>::length(spec)).size();
    bool rev;
    // Reversal is not allowed here; rev is only an out flag.
    EXPECT_TRUE(d->Equals(*want, false, rev));
    EXPECT_EQ(d->FSize, want->FSize);
  }
  // A position wins over a column that bears the number as its name.
  auto byPos = t.Def(u"4");
  ASSERT_TRUE(byPos);
  // ColumnNo 4 (Betrag) shows that "4" was read as a position.
  EXPECT_EQ(byPos->Items[0].ColumnNo, 4);
  // Case-sensitive sessions compare names exactly.
  t.Ctx.CaseSensitive = true;
  int16_t r;
  // Once CaseSensitive is set, "name" no longer matches "Name" and the result is -98.
  EXPECT_FALSE(t.Def(u"name", &r));
  EXPECT_EQ(r, -98);
  EXPECT_TRUE(t.Def(u"Name"));
}

TEST(IndexSpecification, InvalidItemsAndTooManyLevelsGiveNoDefinition) {
  struct Case {
    int16_t Level;
    std::u16string Spec;
    int16_t Result;
  } cases[] = {
      {6, u"Name,", -98},
      {6, u"Name,,Nr", -98},
      {6, u"", -98},
      {6, u"Name, Unbekannt", -98},
      {6, u"7", -98},  // a position beyond the columns is no column
      {6, u"(Nr + 1", -98},
      {3, u"1,1,1,1,1,1,1,1,1,1,1", -61},
      {3, u"Unbekannt,1,1,1,1,1,1,1,1,1,1", -61},  // the last error met is returned
      {3, u"1,1,1,1,1,1,1,1,1,1,1,Name,", -98},
  };
  // Each spec fails with the listed code, and the error record holds the same code as a positive
  // number. At level 3, eleven levels give -61; a syntax error after the eleventh level still
  // reports -98, because the last error met wins.
  for (const auto& c : cases) {
    Table t(c.Level);
    int16_t r;
    EXPECT_FALSE(t.Def(c.Spec, &r));
    EXPECT_EQ(r, c.Result) << "level " << c.Level;
    EXPECT_EQ(t.Err.FLastErrorCode, -c.Result);
  }
  Table t3(3), t4(4);
  // Ten levels is the most a level-3 table accepts, while a level-4 table takes eleven.
  auto ten = t3.Def(u"1,1,1,1,1,1,1,1,1,1");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->LevelCount, 10);
  EXPECT_TRUE(t4.Def(u"1,1,1,1,1,1,1,1,1,1,1"));
  Table t6(6);
  int16_t r;
  // The stored message quotes the failing specification word for word.
  t6.Def(u"Name,", &r);
  EXPECT_NE(t6.Err.FLastErrorMsg.find(u"Invalid index specification \"Name,\""),
            std::u16string::npos);
}

TEST(IndexSpecification, CalculatedResultIsFittedToAnIndexableType) {
  const auto F = [](bool n, int16_t l) { return TTdbDataType::GetFloatType(n, 2, l); };
  const auto S = [](int16_t code, int32_t len, bool n, int16_t l) {
    return TTdbDataType::GetStringType(code, n, len, u"", l);
  };
  const auto I = [](int16_t code, bool n, int16_t l) {
    return TTdbDataType::GetDataType(code, n, l);
  };
  struct Case {
    int16_t Level;
    const TTdbDataType* Result;
    int16_t Code;  // -1: refused
    int16_t Size;
    int32_t FSize;
    bool VarSize;
  } cases[] = {
      {5, F(false, 5), tctFloat, 8, 260, false},
      {6, F(false, 6), tctFloat, 9, 13, false},
      {6, S(tctString, 20, false, 6), tctString, 21, 25, true},
      {6, S(tctString, 300, false, 6), tctString, 257, 261, true},
      {6, S(tctMemo, 0, true, 6), tctString, 257, 261, true},
      {4, S(tctString, 20, true, 4), tctString, 256, 260, true},
      {6, S(tctWideString, 100, true, 6), tctWideString, 203, 207, true},
      {6, S(tctWideString, 200, true, 6), tctWideString, 257, 261, true},
      {5, S(tctWideMemo, 0, true, 5), tctWideString, 256, 260, true},
      {6, I(tctLongInt, true, 6), tctLongInt, 5, 9, false},
      {6, I(tctByte, false, 6), tctByte, 1, 5, false},
      {5, I(tctLongInt, true, 5), tctInt64, 8, 260, false},
      {6, I(tctInt16, false, 6), -1, 0, 0, false},
      {6, I(tctDate, true, 6), -1, 0, 0, false},
      {3, I(tctBoolean, false, 3), -1, 0, 0, false},
  };
  // At level 6, an accepted row's FSize is 4 plus the level size (String(20) gives 21 and 25), and
  // strings are capped at 257. Every accepted row below level 6 has FSize 260. A level-5 nullable
  // LongInt is widened to an 8-byte Int64, and Int16, Date and Boolean results are refused.
  for (const auto& c : cases) {
    Table t(c.Level);
    t.Compiler.Type = c.Result;
    int16_t r;
    // The fake compiler ignores the text, so only the result type set above decides the level.
    auto d = t.Def(u"(@Betrag * 2)", &r);
    SCOPED_TRACE(testing::Message()
                 << "level " << c.Level << " result code " << c.Result->FColumnType);
    if (c.Code < 0) {
      EXPECT_FALSE(d);
      EXPECT_EQ(r, -98);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->IsCalculated);
    EXPECT_EQ(d->LevelCount, 1);
    // ColumnNo 0 marks the single level as calculated rather than tied to a column.
    EXPECT_EQ(d->Items[0], (TTdbSortItem{static_cast<uint8_t>(c.Code), 0, c.Size, false}));
    EXPECT_EQ(d->FSize, c.FSize);
    EXPECT_EQ(d->IsVarSize, c.VarSize);
    EXPECT_FALSE(d->FCalculation->IsPrepared());
    // The fitted level must also pass CheckIndexDefinition against the same context.
    EXPECT_TRUE(CheckIndexDefinition(t.Ctx, *d));
  }
}

TEST(IndexSpecification, CalculatedLanguageAndFailures) {
  Table t5(5), t4(4);
  // Both tables compile to the same non-nullable Float, so only the table level and the marker
  // change the outcome.
  t5.Compiler.Type = t4.Compiler.Type = TTdbDataType::GetFloatType(false, 0, 5);
  auto pl = t5.Def(u"(@Betrag)");
  ASSERT_TRUE(pl);
  // The "@" marker selects PL syntax; the stored source drops the brackets and the marker, and
  // CalcSpecification puts them back.
  EXPECT_EQ(pl->GetSyntax(), tesTdbPL);
  EXPECT_EQ(pl->GetSource(), u"Betrag");
  EXPECT_EQ(pl->CalcSpecification(t5.Cols, true, false, 1, false, 5), u"(@Betrag)");
  auto sql = t5.Def(u"(Betrag)");
  ASSERT_TRUE(sql);
  // Without "@", a level-5 table compiles as SQL. A level-4 table compiles the same text as PL but
  // writes it back without the marker.
  EXPECT_EQ(sql->GetSyntax(), tesTdbSQL);
  EXPECT_EQ(sql->CalcSpecification(t5.Cols, true, false, 1, false, 5), u"(Betrag)");
  auto old = t4.Def(u"(Betrag)");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->GetSyntax(), tesTdbPL);
  EXPECT_EQ(old->CalcSpecification(t4.Cols, true, false, 1, false, 4), u"(Betrag)");

  int16_t r;
  EXPECT_FALSE(t5.Def(u"(bad)", &r));
  EXPECT_EQ(r, -25);
  // A 256-character expression is refused with -98 before any compile error can arise.
  EXPECT_FALSE(t5.Def(u"(" + std::u16string(256, u'x') + u")", &r));
  EXPECT_EQ(r, -98);
  // Until an expression layer is attached, calculated indexes are refused clearly.
  Table none(6, false);
  EXPECT_FALSE(none.Def(u"(Betrag)", &r));
  EXPECT_EQ(r, -187);
  EXPECT_NE(none.Err.FLastErrorMsg.find(u"not supported"), std::u16string::npos);
}

TEST(IndexSpecification, WrittenBackInEachForm) {
  Table t(6);
  auto d = t.Def(u"Name, -4, Titel");
  ASSERT_TRUE(d);
  // Once Name's level is cut to 11 bytes, WithSize 1 writes it as ":10", one less than the level
  // size.
  d->Items[0].Size = 11;  // a shorter level, as read from an index file
  struct Case {
    bool Readable, FieldNumbers;
    int WithSize;
    bool Reverse;
    std::u16string Want;
  } cases[] = {
      {true, false, 0, false, u"Name, -Betrag, Titel"},
      {true, false, 1, false, u"Name:10, -Betrag, Titel"},
      {true, false, 2, false, u"Name:10, -Betrag:9, Titel:10"},
      {false, false, 0, false, u"${Name}, -${Betrag}, ${Titel}"},
      {false, true, 0, false, u"$2, -$4, $6"},
      {true, true, 0, true, u"-2, 4, -6"},
  };
  // Readable uses bare names and otherwise ${name}. FieldNumbers switches to $n, or to bare
  // numbers when readable. WithSize 1 shows only sizes that differ from the column, WithSize 2
  // shows all of them, and Reverse flips every sign.
  for (const auto& c : cases)
    EXPECT_EQ(d->CalcSpecification(t.Cols, c.Readable, c.FieldNumbers, c.WithSize, c.Reverse, 6),
              c.Want);
  d->Items[1].ColumnNo = 99;
  // A column number outside the table is written as "?" and the other levels are still written.
  EXPECT_EQ(d->CalcSpecification(t.Cols, true, false, 0, false, 6), u"Name, -?, Titel");
}

TEST(IndexCheck, LevelsMustFitTheirColumns) {
  struct Case {
    int16_t Level;
    std::function<void(TTdbSortDef&)> Damage;
    int16_t Reason;  // 0: passes
    std::u16string Arg;
  } cases[] = {
      {6, [](TTdbSortDef&) {}, 0, u""},
      {6, [](TTdbSortDef& d) { d.Items[0].Size = 20; }, 0, u""},  // shorter string level
      {6, [](TTdbSortDef& d) { d.Items[0].Size = 33; }, 98, u"Name"},
      {6, [](TTdbSortDef& d) { d.Items[1].Size = 8; }, 98, u"Betrag"},
      {6, [](TTdbSortDef& d) { d.Items[1].ColumnType = tctInt64; }, 98, u"Betrag"},
      {6, [](TTdbSortDef& d) { d.Items[1].ColumnNo = 0; }, 98, u"Level 2"},
      {6, [](TTdbSortDef& d) { d.Items[1].ColumnNo = 7; }, 98, u"Level 2"},
      {6,
       [](TTdbSortDef& d) {
         d.Items[1] = {tctMemo, 5, 4, false};
       },
       98, u"Notiz"},
      {6,
       [](TTdbSortDef& d) {
         d.Items[1] = {tctLinkKey, 1, 4, false};
       },
       0, u""},
      {6,
       [](TTdbSortDef& d) {
         d.Items[1] = {tctLinkKey, 1, 5, false};
       },
       98, u"Nr"},
      {6, [](TTdbSortDef& d) { d.FSize = 0; }, 11, u"Name, Betrag"},
      {6, [](TTdbSortDef& d) { d.FSize = 20; }, 11, u"Name, Betrag"},  // levels do not fit
      {5, [](TTdbSortDef& d) { d.IsVarSize = true; }, 117, u"Variable size"},
      {3, [](TTdbSortDef& d) { d.FSize = 513; }, 11, u"Nr"},
  };
  // Each damage must fail with the listed code and a message naming the argument. A string level
  // may shrink but not exceed its column's 32 bytes, and a fixed level must match type and size.
  // Column numbers must lie in 1..6, and a Memo cannot be a level. A LinkKey on Nr takes exactly 4
  // bytes, a mismatched FSize gives 11, level 5 refuses variable size with 117, and a level-3
  // FSize of 513 is too big.
  for (const auto& c : cases) {
    Table t(c.Level);
    auto d = t.Def(c.Level == 3 ? u"Nr" : u"Name, Betrag");
    ASSERT_TRUE(d);
    d->Name = u"Idx";
    c.Damage(*d);
    // The error record is cleared so that its code reflects only this check.
    t.Err.ClearLastError();
    EXPECT_EQ(CheckIndexDefinition(t.Ctx, *d), c.Reason == 0) << "reason " << c.Reason;
    EXPECT_EQ(t.Err.FLastErrorCode, c.Reason);
    if (c.Reason) {
      EXPECT_NE(t.Err.FLastErrorMsg.find(c.Arg), std::u16string::npos);
    }
  }
  // A calculated level that no longer matches its expression's type.
  Table t(6);
  t.Compiler.Type = TTdbDataType::GetFloatType(true, 0, 6);
  auto calc = t.Def(u"(Betrag)");
  ASSERT_TRUE(calc);
  // The calculated level no longer matches the size fitted from the expression's type, so the
  // check fails with 98.
  calc->Items[0].Size = 8;
  EXPECT_FALSE(CheckIndexDefinition(t.Ctx, *calc));
  EXPECT_EQ(t.Err.FLastErrorCode, 98);
}

TEST(IndexDefinition, EqualsAndCovers) {
  Table t(6);
  auto idx = t.Def(u"Nr, Name, -Betrag");
  struct Case {
    std::u16string Wanted;
    bool AllowReverse;
    bool Covers, Reverse, Equals;
  } cases[] = {
      {u"Nr, Name, -Betrag", false, true, false, true},
      {u"Nr", false, true, false, false},
      {u"Nr, Name", false, true, false, false},
      {u"-Nr", false, false, false, false},
      {u"-Nr, -Name, Betrag", true, true, true, false},
      {u"-Nr, Name", true, false, false, false},  // inverted only on the first level
      {u"Nr, Betrag", false, false, false, false},
      {u"Nr, Name, -Betrag, Titel", false, false, false, false},
      {u"Name", true, false, false, false},
  };
  // Covers accepts a prefix of the index's levels. With reversal allowed, a prefix inverted on
  // every level also covers and sets rev. Equals needs the full match, returns false even for a
  // fully inverted match, and leaves rev false.
  for (const auto& c : cases) {
    auto w = t.Def(c.Wanted);
    ASSERT_TRUE(w);
    // rev starts opposite to the expected value, which proves that Covers writes it.
    bool rev = !c.Reverse;
    EXPECT_EQ(idx->Covers(*w, c.AllowReverse, rev), c.Covers);
    EXPECT_EQ(rev, c.Reverse);
    EXPECT_EQ(idx->Equals(*w, c.AllowReverse, rev), c.Equals);
    EXPECT_FALSE(rev);
  }
  t.Compiler.Type = TTdbDataType::GetFloatType(true, 0, 6);
  auto c1 = t.Def(u"(Betrag*2)"), c2 = t.Def(u"(Betrag*2)"), c3 = t.Def(u"(Betrag*3)");
  bool rev;
  // Calculated definitions compare through their expression text. A calculated index and a column
  // index never cover each other.
  EXPECT_TRUE(c1->Equals(*c2, false, rev));
  EXPECT_TRUE(c1->Covers(*c2, false, rev));
  EXPECT_FALSE(c1->Equals(*c3, false, rev));
  EXPECT_FALSE(c1->Covers(*idx, false, rev));
  EXPECT_FALSE(idx->Covers(*c1, false, rev));
  // A copy is deep and equal.
  TTdbSortDef copy(*c1);
  EXPECT_TRUE(copy.Equals(*c1, false, rev));
  EXPECT_NE(copy.FCalculation.get(), c1->FCalculation.get());
}

TEST(IndexDefinition, VectorOfOldLevelsRoundTrips) {
  Table t(3);
  for (bool unique : {false, true}) {
    // The level-3 specs include a bare "3", read as position 3, and a descending tenth level.
    for (const char16_t* spec : {u"Nr", u"Nr, -3, Betrag", u"1,2,3,4,1,2,3,4,1,-2"}) {
      std::unique_ptr<TTdbSortDef> d;
      ASSERT_EQ(CalcIndexDefinition(t.Ctx, spec, unique, d), 0);
      uint8_t v[kSortVectorSize];
      d->GetVectorData(v);
      TTdbSortDef back(u"x");
      ASSERT_TRUE(back.SetVectorData(v));
      bool rev;
      EXPECT_TRUE(back.Equals(*d, false, rev));
      EXPECT_EQ(back.FSize, d->FSize);
      // Ten levels leave no room for the unique flag.
      EXPECT_EQ(back.IsUnique, unique && d->LevelCount < 10);
    }
  }
  // Byte layout of one descending level and the terminator.
  auto d = t.Def(u"-Nr");
  d->IsUnique = true;
  uint8_t v[kSortVectorSize];
  d->GetVectorData(v);
  const uint8_t head[10] = {1, 0x80, 4, 0, tctLongInt, 0, 0, 0, 0, 255};
  EXPECT_EQ(0, memcmp(v, head, 10));

  // A calculated index keeps its type, size and up to 44 characters of text.
  TTdbSortDef calc(u"c", u"Betrag * 2", false, true);
  // The level is filled in by hand, with column number 0 as for any calculated level.
  calc.LevelCount = 1;
  calc.Items[0] = {tctFloat, 0, 8, false};
  calc.GetVectorData(v);
  EXPECT_EQ(v[0], 0xFF);
  EXPECT_EQ(v[1], 0xFF);
  EXPECT_EQ(v[2], 8);
  EXPECT_EQ(v[4], tctFloat);
  // Byte 5 holds 10, the length of "Betrag * 2".
  EXPECT_EQ(v[5], 10);
  TTdbSortDef back;
  ASSERT_TRUE(back.SetVectorData(v));
  EXPECT_TRUE(back.IsCalculated);
  EXPECT_EQ(back.FSource, u"Betrag * 2");
  // A calculated definition read back gets FSize 260, as the level-5 rows in
  // CalculatedResultIsFittedToAnIndexableType do.
  EXPECT_EQ(back.FSize, 260);
  calc.FSource = std::u16string(45, u'x');
  // 45 characters exceed the 44 that fit in the vector, so GetVectorData throws instead of cutting
  // the text.
  EXPECT_THROW(calc.GetVectorData(v), ETdbEngine);
  // A damaged vector: a level of size 0, and an expression length past the end.
  uint8_t bad[kSortVectorSize] = {1, 0, 0, 0, tctLongInt};
  // A level of size 0 rejects the whole vector and leaves no levels behind.
  EXPECT_FALSE(back.SetVectorData(bad));
  EXPECT_EQ(back.LevelCount, 0);
  uint8_t longText[kSortVectorSize] = {0xFF, 0xFF, 8, 0, tctFloat, 200};
  ASSERT_TRUE(back.SetVectorData(longText));
  // A stored length of 200 is accepted, but only 44 characters are read.
  EXPECT_EQ(back.FSource.size(), 44u);
}

}  // namespace
}  // namespace tdb
