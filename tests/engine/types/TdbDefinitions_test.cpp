// Column definitions: record positions, option bits and the presence byte.
#include "engine/types/TdbDefinitions.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace tdb {
namespace {

// At level 6: Id takes 4 bytes, the nullable String(30) 32, the nullable Date 4, the nullable
// Float 9, the Memo 4 and the Int16 2.
TTdbColumnDefs SampleColumns(int16_t Level) {
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, Level), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, true, u"", Level, cdoNullable));
  defs.Add(
      CreateColumnDef(u"Geboren", TTdbDataType::GetDataType(tctDate, true, Level), cdoNullable));
  defs.Add(CreateColumnDef(u"Betrag", TTdbDataType::GetFloatType(true, 2, Level), cdoNullable));
  defs.Add(CreateColumnDef(u"Notiz", TTdbDataType::GetDataType(tctMemo, true, Level), cdoNullable));
  defs.Add(CreateColumnDef(u"Stück", TTdbDataType::GetDataType(tctInt16, false, Level), 0));
  return defs;
}

TEST(ColumnDefs, PositionsAreContiguousAndRecordSizeAddsUp) {
  TTdbColumnDefs defs = SampleColumns(6);
  // Each pair is position and size, and each position is the previous position plus size: 0+4,
  // 4+32=36, 36+4=40, 40+9=49, 49+4=53, and the record is 53+2=55.
  const int32_t want[][2] = {{0, 4}, {4, 32}, {36, 4}, {40, 9}, {49, 4}, {53, 2}};
  ASSERT_EQ(defs.Count(), 6);
  for (int i = 0; i < defs.Count(); ++i) {
    EXPECT_EQ(defs[i]->Position, want[i][0]) << i;
    EXPECT_EQ(defs[i]->Size, want[i][1]) << i;
  }
  EXPECT_EQ(defs.GetRecordSize(), 55);

  // Replacing or removing a column moves everything behind it.
  defs.Replace(1, CreateStringColumnDef(u"Name", tctString, 300, true, u"", 6, cdoNullable));
  // A String(300) takes 303 bytes, so Geboren moves to 4 + 303 = 307.
  EXPECT_EQ(defs[1]->Size, 303);
  EXPECT_EQ(defs[2]->Position, 307);
  defs.Delete(1);
  // Deleting Name moves Geboren back to 4 and shrinks the record by Name's 32 bytes.
  EXPECT_EQ(defs[1]->Position, 4);
  EXPECT_EQ(defs.GetRecordSize(), 55 - 32);
}

TEST(ColumnDefs, CreateSetsThePresenceByteOptionFromTheType) {
  struct {
    const TTdbDataType* Type;
    bool NullByte;
  } cases[] = {
      {TTdbDataType::GetDataType(tctInt16, true, 5), true},
      {TTdbDataType::GetDataType(tctInt16, false, 5), false},
      {TTdbDataType::GetDataType(tctDate, true, 5), false},
      {TTdbDataType::GetDateTimeType(tctDate, true, 4, true, 5), true},
      {TTdbDataType::GetDataType(tctMemo, true, 6), false},
      {TTdbDataType::GetDataType(tctBlob, true, 6), false},
      {TTdbDataType::GetStringType(tctString, true, 5, u"", 3), false},
      {TTdbDataType::GetStringType(tctString, true, 5, u"", 4), true},
  };
  // A nullable Int16 gets the presence byte, but a nullable Date from GetDataType at level 5 does
  // not. Memo and Blob never get it, and a nullable String gets it only from level 4 up.
  for (const auto& c : cases) {
    // A stale 0x08 bit is cleared, a missing one is set.
    for (uint32_t given : {0u, cdoHasNullByte}) {
      auto def = CreateColumnDef(u"c", c.Type, given | cdoNullable);
      EXPECT_EQ((def->Options & cdoHasNullByte) != 0, c.NullByte)
          << plat::ToUtf8(c.Type->GetSqlName());
      // The column size always equals the type's data size, whatever option bits were passed.
      EXPECT_EQ(def->Size, c.Type->GetDataSize());
    }
  }
}

TEST(ColumnDefs, SubclassFollowsTheCodeAndUnusedCodesGetNone) {
  auto text = CreateColumnDef(u"t", TTdbDataType::GetDataType(tctChar, false, 6), 0);
  EXPECT_NE(dynamic_cast<TTdbTextColumnDef*>(text.get()), nullptr);
  auto link = CreateColumnDef(u"l", TTdbDataType::GetDataType(tctLink, false, 6), 0);
  EXPECT_NE(dynamic_cast<TTdbAdlColumnDef*>(link.get()), nullptr);
  auto rel = CreateColumnDef(u"r", TTdbDataType::GetDataType(tctRelation, false, 6), 0);
  EXPECT_NE(dynamic_cast<TTdbAdlColumnDef*>(rel.get()), nullptr);
  // A Relation column takes no bytes in the record.
  EXPECT_EQ(rel->Size, 0);
  auto id = CreateColumnDef(u"i", TTdbDataType::GetDataType(tctRecordId, false, 6), 0);
  EXPECT_NE(dynamic_cast<TTdbRecordIdColumnDef*>(id.get()), nullptr);
  auto time = CreateColumnDef(u"z", TTdbDataType::GetDateTimeType(tctTime, false, 2, false, 6), 0);
  EXPECT_EQ(static_cast<TTdbTimeColumnDef*>(time.get())->FPrecision, 2);
  // Binary types, the null type and a null type pointer all yield no definition.
  EXPECT_EQ(CreateColumnDef(u"b", TTdbDataType::GetBinaryType(tctBinary, false, 8, 6), 0), nullptr);
  EXPECT_EQ(CreateColumnDef(u"n", TTdbDataType::GetNullType(), 0), nullptr);
  EXPECT_EQ(CreateColumnDef(u"x", nullptr, 0), nullptr);
}

TEST(ColumnDefs, SetNullableSwapsTypeSizeAndBits) {
  auto def = CreateColumnDef(u"n", TTdbDataType::GetDataType(tctInt16, false, 5), cdoFormula);
  // At level 5, making an Int16 nullable grows it from 2 to 3 bytes and adds both nullable bits
  // while keeping cdoFormula; SetNullable(false) undoes both.
  def->SetNullable(true, 5);
  EXPECT_TRUE(def->DataType->FNullable);
  EXPECT_EQ(def->Size, 3);
  EXPECT_EQ(def->Options, cdoFormula | cdoNullable | cdoHasNullByte);
  def->SetNullable(false, 5);
  EXPECT_EQ(def->Size, 2);
  EXPECT_EQ(def->Options, cdoFormula);

  // A Memo stays 4 bytes and never gets the presence-byte bit.
  auto memo = CreateColumnDef(u"m", TTdbDataType::GetDataType(tctMemo, false, 6), 0);
  memo->SetNullable(true, 6);
  EXPECT_EQ(memo->Size, 4);
  EXPECT_EQ(memo->Options, cdoNullable);
}

TEST(ColumnDefs, LevelSixDropsThePresenceByteOfDatesAndMovesPositions) {
  TTdbColumnDefs defs;
  defs.Add(
      CreateColumnDef(u"d", TTdbDataType::GetDateTimeType(tctDate, true, 4, true, 5), cdoNullable));
  defs.Add(CreateColumnDef(u"s", TTdbDataType::GetDataType(tctDateTime, true, 5), cdoNullable));
  defs.Add(CreateColumnDef(u"i", TTdbDataType::GetDataType(tctInt16, true, 5), cdoNullable));
  EXPECT_EQ(defs[0]->Size, 5);
  EXPECT_NE(defs[0]->Options & cdoHasNullByte, 0u);
  EXPECT_EQ(defs[1]->Position, 5);
  // Level 6 removes the date's presence byte (5 to 4 bytes), so "s" moves to 4. The nullable
  // DateTime ends at 12, the nullable Int16 keeps its presence byte, and the record is 4 + 8 + 3 =
  // 15.
  defs.SetTableLevel(6);
  EXPECT_EQ(defs[0]->Size, 4);
  EXPECT_EQ(defs[0]->Options & cdoHasNullByte, 0u);
  EXPECT_EQ(defs[0]->DataType->FLevel, 6);
  EXPECT_EQ(defs[1]->Position, 4);
  EXPECT_EQ(defs[2]->Position, 12);
  EXPECT_NE(defs[2]->Options & cdoHasNullByte, 0u);
  EXPECT_EQ(defs.GetRecordSize(), 15);
}

TEST(ColumnDefs, FindUsesTheEngineCollationCaseAndLigatureInsensitively) {
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(u"Name", TTdbDataType::GetDataType(tctInt16, false, 6), 0));
  defs.Add(CreateColumnDef(u"Straße", TTdbDataType::GetDataType(tctInt16, false, 6), 0));
  defs.Add(CreateColumnDef(u"Größe", TTdbDataType::GetDataType(tctInt16, false, 6), 0));
  // Find returns the index or -1. It ignores case and matches ß as "ss" and ö as "o", but a prefix
  // or a longer name does not match.
  EXPECT_EQ(defs.Find(u"NAME"), 0);
  EXPECT_EQ(defs.Find(u"name"), 0);
  EXPECT_EQ(defs.Find(u"STRASSE"), 1);
  EXPECT_EQ(defs.Find(u"Strasse"), 1);
  EXPECT_EQ(defs.Find(u"grosse"), 2);
  EXPECT_EQ(defs.Find(u"Strass"), -1);
  EXPECT_EQ(defs.Find(u"Namen"), -1);
  // FindFirst returns the first column of that type code, or nullptr when none has it.
  EXPECT_EQ(defs.FindFirst(tctInt16), defs[0]);
  EXPECT_EQ(defs.FindFirst(tctGuid), nullptr);
}

TEST(ColumnDefs, CalculationPurposeFollowsTheOptionBits) {
  auto def = CreateColumnDef(u"c", TTdbDataType::GetDataType(tctInt16, false, 6), 0);
  // No source gives none and a source gives initialization. cdoFormula turns that into updating,
  // and cdoOnAppend on top gives appending.
  EXPECT_EQ(def->CalculationPurpose(), clpNone);
  def->SetCalculationSource(u"1 + 1");
  EXPECT_EQ(def->CalculationPurpose(), clpInitialization);
  def->Options |= cdoFormula;
  EXPECT_EQ(def->CalculationPurpose(), clpUpdating);
  def->Options |= cdoOnAppend;
  EXPECT_EQ(def->CalculationPurpose(), clpAppending);
}

TEST(ColumnDefs, LimitsOfColumnsAndRecordSize) {
  TTdbColumnDefs defs;
  for (int i = 0; i < 1000; ++i)
    defs.Add(CreateColumnDef(u"c", TTdbDataType::GetDataType(tctInt16, false, 6), 0));
  // 1000 columns pass, and the 1001st is refused with -59.
  EXPECT_EQ(defs.CheckLimits(), 0);
  defs.Add(CreateColumnDef(u"c", TTdbDataType::GetDataType(tctByte, false, 6), 0));
  EXPECT_EQ(defs.CheckLimits(), -59);

  TTdbColumnDefs wide;
  wide.Add(CreateStringColumnDef(u"a", tctString, 32764, true, u"", 6, cdoNullable));
  // A nullable string of 32764 characters fills the record; one more byte-sized column goes over
  // the limit, also with -59.
  EXPECT_EQ(wide.CheckLimits(), 0);
  wide.Add(CreateColumnDef(u"b", TTdbDataType::GetDataType(tctByte, false, 6), 0));
  EXPECT_EQ(wide.CheckLimits(), -59);
}

TEST(ColumnDefs, CopiesAndStreamsKeepEveryAttribute) {
  TTdbColumnDefs defs = SampleColumns(5);
  auto link = CreateColumnDef(u"Partner", TTdbDataType::GetDataType(tctLink, true, 5), cdoNullable);
  static_cast<TTdbAdlColumnDef*>(link.get())->LinkedTable = u"personen";
  defs.Add(std::move(link));
  static_cast<TTdbRecordIdColumnDef*>(defs[0])->IndexSpec = u"Id";
  static_cast<TTdbRecordIdColumnDef*>(defs[0])->StartValue = 17;
  static_cast<TTdbRecordIdColumnDef*>(defs[0])->IdOptions = 0xA5;
  defs[2]->FRangeRecord.assign(16, 0x3C);
  defs.Add(CreateColumnDef(
      u"Farbe", TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"blau"}, false, false, 5), 0));
  defs.Add(CreateColumnDef(u"Zeit", TTdbDataType::GetDateTimeType(tctTime, true, 2, true, 5),
                           cdoNullable));

  // The copy is taken before streaming, so both the copy and the reloaded list are checked against
  // the same source.
  const TTdbColumnDefs copy = defs;
  std::vector<uint8_t> bytes;
  for (const auto& c : defs.FColumns) c->SaveToStream(bytes);
  TTdbColumnDefs loaded;
  const uint8_t* p = bytes.data();
  while (p < bytes.data() + bytes.size()) {
    // LoadColumnDef advances p past each definition it reads until the buffer is used up.
    auto def = LoadColumnDef(p, bytes.data() + bytes.size());
    ASSERT_NE(def, nullptr);
    loaded.Add(std::move(def));
  }
  for (const TTdbColumnDefs* other : {&copy, static_cast<const TTdbColumnDefs*>(&loaded)}) {
    ASSERT_EQ(other->Count(), defs.Count());
    for (int i = 0; i < defs.Count(); ++i) {
      EXPECT_EQ((*other)[i]->Name, defs[i]->Name);
      // Types are compared by pointer, so a copy or reload must yield the very same type object.
      EXPECT_EQ((*other)[i]->DataType, defs[i]->DataType) << i;
      EXPECT_EQ((*other)[i]->Options, defs[i]->Options);
      EXPECT_EQ((*other)[i]->Position, defs[i]->Position);
    }
    EXPECT_EQ(static_cast<TTdbAdlColumnDef*>((*other)[6])->LinkedTable, u"personen");
    EXPECT_EQ(static_cast<TTdbRecordIdColumnDef*>((*other)[0])->StartValue, 17);
    EXPECT_EQ(static_cast<TTdbRecordIdColumnDef*>((*other)[0])->IdOptions, 0xA5);
    EXPECT_EQ((*other)[2]->FRangeRecord, std::vector<uint8_t>(16, 0x3C));
  }

  // Every cut of a definition is refused, never read past.
  std::vector<uint8_t> one;
  defs[6]->SaveToStream(one);
  // Every proper prefix of the Partner definition must come back as nullptr.
  for (size_t n = 0; n < one.size(); ++n) {
    std::vector<uint8_t> cut(one.begin(), one.begin() + static_cast<long>(n));
    const uint8_t* q = cut.data();
    EXPECT_EQ(LoadColumnDef(q, cut.data() + cut.size()), nullptr) << n;
  }
}

TEST(ColumnDefs, ColumnValuesAreReadInPlaceFromTheRecord) {
  TTdbColumnDefs defs = SampleColumns(6);
  // The record starts zero-filled, and both values are bound by reference to positions inside it.
  std::vector<uint8_t> rec(defs.GetRecordSize(), 0);
  TTdbDataValue name, amount;
  defs[1]->SetReference(name, rec.data());
  defs[3]->SetReference(amount, rec.data());
  // A zero presence byte reads as null.
  EXPECT_TRUE(defs[1]->IsNull(rec.data()));
  defs[1]->DataType->SetAnsiString(name, "Meier");
  defs[3]->DataType->SetDouble(amount, 12.5);
  EXPECT_FALSE(defs[1]->IsNull(rec.data()));
  EXPECT_EQ(rec[4], 1);  // level 6: presence byte first
  EXPECT_EQ(rec[5], 5);  // then the length
  // Setting the Float also sets Betrag's presence byte at position 40.
  EXPECT_EQ(rec[40], 1);
  EXPECT_EQ(defs[1]->DataType->GetAnsiString(name), "Meier");
}

}  // namespace
}  // namespace tdb
