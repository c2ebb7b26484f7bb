// Field values of the table dataset: the column types and their mappings,
// every stored type written through fields and read back after a reopen at
// every level, time rounding, dates, enumerations, link and relation texts,
// and the checks before a write.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "components/TdbFields.h"
#include "tests/components/FieldTables.h"

using namespace fieldtest;

namespace {

TEST(FieldTypes, EachComponentTypeMapsToItsFieldAndEngineType) {
  struct Row {
    ds::TTdbDataType Type;
    TFieldType Field;
    int16_t Engine;
  } rows[] = {
      {dtUnknown, TFieldType::ftUnknown, -1},
      {dtString, TFieldType::ftString, 1},
      {dtInteger, TFieldType::ftInteger, 16},
      {dtSmallInt, TFieldType::ftSmallint, 2},
      {dtFloat, TFieldType::ftFloat, 3},
      {dtByte, TFieldType::ftByte, 4},
      {dtBoolean, TFieldType::ftBoolean, 5},
      {dtDate, TFieldType::ftDate, 6},
      {dtMemo, TFieldType::ftMemo, 7},
      {dtEnum, TFieldType::ftWideString, 8},
      {dtAutoInc, TFieldType::ftAutoInc, 9},
      {dtLink, TFieldType::ftWideString, 10},
      {dtBlob, TFieldType::ftBlob, 11},
      {dtTime, TFieldType::ftTime, 13},
      {dtRelation, TFieldType::ftWideString, 12},
      {dtDateTime, TFieldType::ftDateTime, 17},
      {dtWideString, TFieldType::ftWideString, 18},
      {dtWideMemo, TFieldType::ftWideMemo, 19},
      {dtLargeInt, TFieldType::ftLargeint, 20},
      {dtGuid, TFieldType::ftGuid, 21},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // The enumerator's number must equal its row index, so the rows list every component type in
    // declaration order and reordering the enumeration fails here.
    EXPECT_EQ(static_cast<size_t>(r.Type), i) << "stored numbers keep their order";
    EXPECT_EQ(FieldTypeOf(r.Type), r.Field) << i;
    EXPECT_EQ(EngineTypeOf(r.Type), r.Engine) << i;
    // dtUnknown has engine code -1, which has no reverse mapping, so only real engine codes are
    // looked up again.
    if (r.Engine >= 0) {
      EXPECT_EQ(DataTypeOfEngineType(r.Engine), r.Type) << i;
    }
  }
  // The rows hold twenty types, numbered 0 to 19, so 20 is one past the last and must map to the
  // engine code -1.
  EXPECT_EQ(EngineTypeOf(static_cast<ds::TTdbDataType>(20)), -1);
  // Codes without a type of their own, with the high byte of the type word.
  for (int16_t code : {0, 6, 14, 15, 22}) EXPECT_EQ(DataTypeOfEngineType(code), dtDate) << code;
  // 0x0210 has the low byte 0x10, which is 16, dtInteger's engine code, so the high byte is
  // ignored in the lookup.
  EXPECT_EQ(DataTypeOfEngineType(0x0210), dtInteger);

  // Field types without a component type of their own map to the nearest stored type, and
  // ftVariant maps to dtUnknown; ftAutoInc checks that a direct mapping also works backwards.
  const std::pair<TFieldType, ds::TTdbDataType> defs[] = {
      {TFieldType::ftFixedChar, dtString}, {TFieldType::ftWord, dtInteger},
      {TFieldType::ftCurrency, dtFloat},   {TFieldType::ftBCD, dtFloat},
      {TFieldType::ftBytes, dtBlob},       {TFieldType::ftVarBytes, dtBlob},
      {TFieldType::ftGraphic, dtBlob},     {TFieldType::ftTypedBinary, dtBlob},
      {TFieldType::ftFmtMemo, dtMemo},     {TFieldType::ftFixedWideChar, dtWideString},
      {TFieldType::ftVariant, dtUnknown},  {TFieldType::ftAutoInc, dtAutoInc},
  };
  for (const auto& [field, type] : defs)
    EXPECT_EQ(DataTypeOfFieldType(field), type) << static_cast<int>(field);
}

// One value per column of Alles, as written and as read back.
struct Value {
  const char16_t* Column;
  TVariant V;
  std::optional<TTimeStamp> T;  // date and time columns
};

// There is no entry for Id, which the table fills itself, or for Bl, whose bytes are written
// separately; I64 has magnitude 2^53+1, which a double cannot hold exactly, so a trip through a
// floating value would change it.
std::vector<Value> AllesValues() {
  return {
      {u"S", std::u16string(u"Grüße"), {}},
      {u"W", std::u16string(u"Ωmega ✓"), {}},
      {u"I16", int64_t{-32768}, {}},
      {u"I32", int64_t{2147483647}, {}},
      {u"I64", int64_t{-9007199254740993}, {}},
      {u"F", 3.25, {}},
      {u"By", int64_t{255}, {}},
      {u"Bo", true, {}},
      {u"D", {}, TTimeStamp{EncodeDayNumber(2024, 2, 29), 0}},
      {u"T2", {}, TTimeStamp{0, (13 * 60 + 45) * 60000}},
      {u"T4", {}, TTimeStamp{0, 45296789}},
      {u"DT", {}, TTimeStamp{EncodeDayNumber(1999, 12, 31), 45296789}},
      {u"E", std::u16string(u"grün"), {}},
      {u"G", std::u16string(u"{0123ABCD-4567-89EF-0011-223344556677}"), {}},
      {u"M", std::u16string(u"Notiz äöü"), {}},
      {u"WM", std::u16string(u"Breit ✓ 𝄞"), {}},
      {u"L", std::u16string(u"Bert"), {}},
  };
}

class FieldRoundTrip : public FieldFixture {};

TEST_F(FieldRoundTrip, EveryColumnTypeAtEveryLevelReadsBackWhatWasWritten) {
  // Each level gets its own table, Alles2 to Alles6, so levels never share rows.
  for (int16_t level = 2; level <= 6; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::u16string name = u"Alles" + U(std::to_string(level));
    Make(name, level, [&](TTdbColumnDefs& C) { AllesColumns(C, level); });
    const std::vector<uint8_t> blob = {0, 1, 2, 0xFF, 0x80, 7};
    {
      auto t = Table(name);
      t->Open();
      t->Append();
      // Seventeen value columns plus Id and Bl make 19; at level 2 six of them do not exist, and
      // FindField returns null for those below.
      ASSERT_EQ(t->FieldCount(), level == 2 ? 13 : 19);
      for (const Value& v : AllesValues()) {
        TField* f = t->FindField(v.Column);
        if (!f) continue;  // a type the level has not
        if (v.T)
          f->SetAsTimeStamp(*v.T);
        else
          f->SetAsVariant(v.V);
      }
      // The bytes include 0, 0x80 and 0xFF, so a blob cut at a zero byte or stored as signed text
      // would not compare equal.
      static_cast<TBlobField*>(t->FieldByName(u"Bl"))->SetAsBytes(blob);
      t->Post();
      // A second record with every column left empty.
      t->Append();
      t->Post();
    }
    // Reconnecting makes the values below come from storage rather than from record buffers kept
    // by the first table object.
    Reconnect();
    auto t = Table(name);
    t->Open();
    ASSERT_EQ(t->RecordCount(), 2);
    for (const Value& v : AllesValues()) {
      TField* f = t->FindField(v.Column);
      if (!f) continue;
      SCOPED_TRACE(plat::ToUtf8(v.Column));
      ASSERT_FALSE(f->IsNull());
      if (v.T) {
        TTimeStamp want = *v.T;
        // Level 2-4 headers keep no precision: a 4-byte time column reads
        // back as one of seconds, and the milliseconds round.
        if (f->FieldName() == u"T4" && level <= 4) want.Time = 45297000;
        EXPECT_EQ(f->AsTimeStamp(), want);
      } else {
        EXPECT_EQ(f->AsVariant(), v.V);
      }
    }
    EXPECT_EQ(t->FieldDefs()[t->FieldDefs().IndexOf(u"T4")].Precision, level <= 4 ? 3 : 4);
    EXPECT_EQ(static_cast<TBlobField*>(t->FieldByName(u"Bl"))->AsBytes(), blob);
    // L was written as the text "Bert" and reads as an integer 2, the id of the linked record.
    EXPECT_EQ(t->FieldByName(u"L")->AsInteger(), 2) << "the link's record id";
    EXPECT_EQ(t->FieldByName(u"Id")->AsInteger(), 1);

    t->Next();
    // Field 0 is Id, which always has a value, so the loop starts at 1.
    for (int i = 1; i < t->FieldCount(); ++i) {
      TField* f = t->Fields(i);
      // At levels 2 and 3 the string columns S and W are not null even when left empty, so they
      // are left out of the null check.
      const bool nullable = !(level <= 3 && (f->FieldName() == u"S" || f->FieldName() == u"W"));
      if (nullable) {
        EXPECT_TRUE(f->IsNull()) << plat::ToUtf8(f->FieldName());
      }
    }
    // At every level an empty string column reads as the empty text, whether or not it is null.
    EXPECT_EQ(t->FieldByName(u"S")->AsString(), u"");
  }
}

// Values that change on the way: a time rounded to its column's precision,
// and the edges of the date and time ranges.
TEST_F(FieldRoundTrip, TimesRoundHalfUpToTheColumnPrecisionAndWrapAtMidnight) {
  Make(u"Zeiten", 6, [](TTdbColumnDefs& C) {
    // Precision 1 is defined here but refused on write, as checked further down; 2, 3 and 4 give
    // minutes, seconds and milliseconds.
    for (int16_t p : {1, 2, 3, 4})
      C.Add(Column(u"T" + U(std::to_string(p)),
                   tdb::TTdbDataType::GetDateTimeType(tctTime, true, p, true, 6), 6));
  });
  // Builds a time of day in milliseconds, e.g. ms(12, 34, 56, 789) is 45296789.
  auto ms = [](int h, int m, int s, int z) { return ((h * 60 + m) * 60 + s) * 1000 + z; };
  struct Case {
    const char16_t* Column;
    int32_t In, Out;
  } cases[] = {
      {u"T3", ms(12, 34, 56, 789), ms(12, 34, 57, 0)},
      {u"T3", ms(12, 34, 56, 499), ms(12, 34, 56, 0)},
      {u"T3", ms(12, 34, 56, 500), ms(12, 34, 57, 0)},
      {u"T4", ms(12, 34, 56, 789), ms(12, 34, 56, 789)},
      {u"T2", ms(12, 34, 56, 789), ms(12, 35, 0, 0)},
      {u"T2", ms(12, 34, 29, 999), ms(12, 34, 0, 0)},
      {u"T3", ms(23, 59, 59, 999), 0},
      {u"T2", ms(23, 59, 30, 0), 0},
  };
  auto t = Table(u"Zeiten");
  t->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Column) + " " + std::to_string(c.In));
    t->Append();
    // The date part is 0 because a time column only keeps the time of day.
    t->FieldByName(c.Column)->SetAsTimeStamp({0, c.In});
    // Rounding happens as the value is written, so the buffer already holds the rounded time
    // before Post.
    EXPECT_EQ(t->FieldByName(c.Column)->AsTimeStamp().Time, c.Out) << "in the buffer";
    t->Post();
  }
  // The refused write leaves an appended record open, which Cancel discards so the reopened table
  // holds exactly the cases in order.
  EXPECT_EQ(Raised([&] {
              t->Append();
              t->FieldByName(u"T1")->SetAsTimeStamp({0, 3600000});
            }),
            "This precision is not allowed for a Tdb time field");
  t->Cancel();

  Reconnect();
  t = Table(u"Zeiten");
  t->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.Column) + " " + std::to_string(c.In));
    TField* f = t->FieldByName(c.Column);
    // A time rounded or wrapped to 0 is stored as a value and reads back as midnight.
    EXPECT_FALSE(f->IsNull()) << "midnight is a time, not null";
    EXPECT_EQ(f->AsTimeStamp().Time, c.Out);
    t->Next();
  }
}

TEST_F(FieldRoundTrip, DatesCountDaysFromTheFirstOfJanuaryOfYearOne) {
  Make(u"Tage", 6, [](TTdbColumnDefs& C) {
    C.Add(Column(u"D", tdb::TTdbDataType::GetDataType(tctDate, true, 6), 6));
    C.Add(Column(u"DT", tdb::TTdbDataType::GetDataType(tctDateTime, true, 6), 6));
  });
  auto t = Table(u"Tage");
  t->Open();
  t->Append();
  t->FieldByName(u"D")->SetAsTimeStamp({1, 0});
  // Day 1 with time 1 ms checks that the smallest date keeps a time part in a date-time column.
  t->FieldByName(u"DT")->SetAsTimeStamp({1, 1});
  // The stored date code of 1 January 0001 (level 6: no presence byte).
  const std::vector<uint8_t> code = t->FieldBytes(0);
  ASSERT_EQ(code.size(), 4u);
  // The bytes are little endian; 545 is 1*512 + 1*32 + 1, the same year*512 + month*32 + day
  // packing that the next test writes.
  EXPECT_EQ(code[0] | code[1] << 8 | code[2] << 16 | code[3] << 24, 545);
  // Day 0 lies before 1 January 0001 and is refused.
  EXPECT_EQ(Raised([&] {
              t->FieldByName(u"D")->SetAsTimeStamp({0, 0});
            }),
            "Invalid date for field 'D'");
  // 31 December 9999 is day 3652059 when 1 January 0001 is day 1, so 3652060 is the first day out
  // of range.
  EXPECT_EQ(Raised([&] {
              t->FieldByName(u"D")->SetAsTimeStamp({3652060, 0});
            }),
            "Invalid date for field 'D'");
  // The refused writes left D at day 1, which the reopened table confirms.
  t->Post();
  Reconnect();
  t = Table(u"Tage");
  t->Open();
  EXPECT_EQ(t->FieldByName(u"D")->AsTimeStamp().Date, 1);
  EXPECT_EQ(t->FieldByName(u"DT")->AsTimeStamp(), (TTimeStamp{1, 1}));
  // The date reads as text in the form day.month.year, with a four-digit year.
  EXPECT_EQ(t->FieldByName(u"D")->AsString(), u"01.01.0001");
}

// A date code written by another program as the table stores it.
TEST_F(FieldRoundTrip, DateCodesOfTheTableReadAsDayNumbers) {
  // Level 5 is used here, and the four code bytes are set directly as the field's raw bytes.
  Make(u"Roh", 5, [](TTdbColumnDefs& C) {
    C.Add(Column(u"D", tdb::TTdbDataType::GetDataType(tctDate, true, 5), 5));
  });
  auto t = Table(u"Roh");
  t->Open();
  struct Case {
    int32_t Code;
    bool Present;
    int32_t Day;
  } cases[] = {
      {545, true, 1},
      {2000 * 512 + 3 * 32 + 1, true, EncodeDayNumber(2000, 3, 1)},
      {0, false, -1},                        // null: the buffer stays as it was
      {2000 * 512 + 2 * 32 + 30, false, 1},  // 30 February
  };
  for (const Case& c : cases) {
    t->Append();
    // The code is written low byte first, as the table stores it.
    t->SetFieldBytes(0, {static_cast<uint8_t>(c.Code), static_cast<uint8_t>(c.Code >> 8),
                         static_cast<uint8_t>(c.Code >> 16), static_cast<uint8_t>(c.Code >> 24)});
    // day starts at -1 so the check shows whether GetData wrote the buffer at all.
    int32_t day = -1;
    EXPECT_EQ(t->FieldByName(u"D")->GetData(&day), c.Present) << c.Code;
    EXPECT_EQ(day, c.Day) << c.Code;
    // Cancel drops each appended record so every case starts from a fresh one.
    t->Cancel();
  }
}

// Times and time stamps written by another program: a time of day outside
// one day is no value, rather than a negative time or a shifted date.
TEST_F(FieldRoundTrip, StoredTimesOutsideOneDayReadAsNull) {
  Make(u"Uhr", 6, [](TTdbColumnDefs& C) {
    C.Add(Column(u"T2", tdb::TTdbDataType::GetDateTimeType(tctTime, true, 2, true, 6), 6));
    C.Add(Column(u"T4", tdb::TTdbDataType::GetDateTimeType(tctTime, true, 4, true, 6), 6));
    C.Add(Column(u"DT", tdb::TTdbDataType::GetDataType(tctDateTime, true, 6), 6));
  });
  auto t = Table(u"Uhr");
  t->Open();
  // Writes V low byte first in Width bytes, keeping only the low bytes, so -1 becomes all 0xFF and
  // marks an out-of-range time.
  const auto le = [](int64_t V, int Width) {
    std::vector<uint8_t> b;
    for (int i = 0; i < Width; ++i) b.push_back(static_cast<uint8_t>(V >> (8 * i)));
    return b;
  };
  // Packed date codes for 1 March 2000 and 31 December 9999, in the year*512 + month*32 + day
  // form.
  const int32_t march = 2000 * 512 + 3 * 32 + 1, last = 9999 * 512 + 12 * 32 + 31;
  const int64_t day = 86400000;
  struct Case {
    int Column;
    int64_t Stored;  // minutes, milliseconds, or time << 32 | date code
    bool Present;
    int32_t Ms;  // time of day read
  } cases[] = {
      {0, 1439, true, 1439 * 60000},
      {0, 1440, false, 0},
      {0, -1, false, 0},
      {1, 0, true, 0},
      {1, day - 1, true, static_cast<int32_t>(day - 1)},
      {1, day, false, 0},
      {1, -1, false, 0},
      {2, (day - 1) << 32 | march, true, static_cast<int32_t>(day - 1)},
      {2, day << 32 | march, false, 0},
      {2, int64_t{-1} << 32 | march, false, 0},
      {2, int64_t{INT32_MAX} << 32 | last, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Column) + ": " + std::to_string(c.Stored));
    t->Append();
    // Widths follow the columns: 2 bytes of minutes for T2, 4 of milliseconds for T4 and 8 for DT.
    const size_t width = c.Column == 0 ? 2 : c.Column == 1 ? 4 : 8;
    std::vector<uint8_t> bytes = le(c.Stored, static_cast<int>(width));
    // The presence byte comes first at level 6.
    if (t->FieldBytes(c.Column).size() > width) bytes.insert(bytes.begin(), 1);
    t->SetFieldBytes(c.Column, bytes);
    TField* f = t->Fields(c.Column);
    EXPECT_EQ(f->IsNull(), !c.Present);
    if (c.Present) {
      EXPECT_EQ(f->AsTimeStamp().Time, c.Ms);
      if (c.Column == 2) {
        // The date half of the stored word reads back unchanged as 1 March 2000.
        EXPECT_EQ(f->AsTimeStamp().Date, EncodeDayNumber(2000, 3, 1));
      }
    }
    t->Cancel();
  }
}

class FieldWrites : public FieldFixture {
 protected:
  // Each test starts with a level 6 Alles table that is open but neither editing nor inserting.
  void SetUp() override {
    FieldFixture::SetUp();
    Make(u"Alles", 6, [](TTdbColumnDefs& C) { AllesColumns(C, 6); });
    T = Table(u"Alles");
    T->Open();
  }
  std::unique_ptr<TTdbTable> T;
};

TEST_F(FieldWrites, EnumTextsMustNameAnItem) {
  T->Append();
  TField* e = T->FieldByName(u"E");
  // A text matching an item regardless of case is stored in the item's own spelling, here "blau".
  e->SetAsString(u"BLAU");
  EXPECT_EQ(e->AsString(), u"blau") << "items are found ignoring case";
  EXPECT_EQ(Raised([&] { e->SetAsString(u"lila"); }),
            "'lila' is not a valid enumeration value for this field");
  EXPECT_EQ(e->AsString(), u"blau") << "a refused text changes nothing";
  // The empty text does not need to name an item; it clears the field to null.
  e->SetAsString(u"");
  EXPECT_TRUE(e->IsNull());
}

TEST_F(FieldWrites, LinkTextsResolveToRecordIdsOrAreRefused) {
  T->Append();
  auto* link = T->FieldByName(u"L");
  link->SetAsString(u"Carl");
  // GetLinkData gives the record id behind the text, here 3 for Carl.
  EXPECT_EQ(T->GetLinkData(link), 3);
  link->SetAsInteger(1);
  EXPECT_EQ(link->AsString(), u"Anna");
  // A record id that no record has shows as the number.
  T->SetLinkData(link, 99);
  EXPECT_EQ(link->AsString(), u"(99)");
  link->SetAsString(u"");
  EXPECT_TRUE(link->IsNull());

  // Without a handler, both an unknown text and a mere beginning of a name are refused with the
  // same message.
  EXPECT_EQ(Raised([&] { link->SetAsString(u"Zora"); }),
            "\"Zora\" is no valid entry for field \"L\"");
  // The beginning of a text is no exact match: the handler decides.
  EXPECT_EQ(Raised([&] { link->SetAsString(u"Be"); }), "\"Be\" is no valid entry for field \"L\"");
  std::vector<std::u16string> asked;
  T->OnResolveLink = [&](TTdbDataSet&, int32_t FieldNo, const std::u16string& Text,
                         int32_t& RecordId, bool& Cancel) {
    asked.push_back(Text);
    EXPECT_EQ(FieldNo, 19);
    // The engine passes its own proposal in RecordId; the handler accepts "Be" only if that
    // proposal is 2, Bert's record id.
    if (Text == u"Be") Cancel = RecordId != 2;  // the engine's proposal
    // A handler may also set another id and accept, so the unknown text "Zora" ends up linking to
    // record 1, Anna.
    if (Text == u"Zora") RecordId = 1, Cancel = false;
    if (Text == u"Carl") Cancel = false;
  };
  link->SetAsString(u"Be");
  EXPECT_EQ(link->AsString(), u"Bert");
  link->SetAsString(u"Zora");
  EXPECT_EQ(link->AsString(), u"Anna");
  link->SetAsString(u"Carl");
  // "Carl" matches a name exactly, so the handler is not called for it while ResolveAlways is
  // false.
  EXPECT_EQ(asked, (std::vector<std::u16string>{u"Be", u"Zora"})) << "exact texts need no handler";
  // With ResolveAlways set, the handler is called even for exact texts.
  T->ResolveAlways = true;
  link->SetAsString(u"Carl");
  EXPECT_EQ(asked.back(), u"Carl");

  TField* other = T->FieldByName(u"I32");
  // Link data may only be read or set on link fields; any other field raises.
  EXPECT_EQ(Raised([&] { T->GetLinkData(other); }), "Field I32 is not a link field");
  EXPECT_EQ(Raised([&] { T->SetLinkData(other, 1); }), "Field I32 is not a link field");
}

TEST_F(FieldWrites, ChecksComeBeforeTheValueAndFailuresGoToTheHandler) {
  TField* i32 = T->FieldByName(u"I32");
  // Setting a value is refused unless the dataset is editing or inserting.
  EXPECT_EQ(Raised([&] { i32->SetAsInteger(1); }),
            "Datenmenge weder im Editier- noch im Einfügemodus");
  T->Append();
  EXPECT_EQ(Raised([&] { T->FieldByName(u"Id")->SetAsInteger(5); }),
            "Feld 'Id' kann nicht verändert werden");
  i32->SetRequired(true);
  // Clearing a required field is refused before anything is written.
  EXPECT_EQ(Raised([&] { i32->Clear(); }), "Feld 'I32' muss einen Wert haben");
  int changes = 0;
  i32->OnChange = [&](TField&) { ++changes; };
  i32->SetAsInteger(7);
  EXPECT_EQ(changes, 1);
  // The successful write fires OnChange once and marks the field as modified.
  EXPECT_TRUE(i32->Modified());

  TField* e = T->FieldByName(u"E");
  TDataAction next = daAbort;
  int told = 0;
  // The handler is called with Action set to daFail and the exception of the refused write; the
  // action it leaves decides what follows.
  T->OnWriteFieldError = [&](TTdbDataSet&, TField* F, const std::exception& Ex,
                             TDataAction& Action) {
    ++told;
    EXPECT_EQ(F, e);
    EXPECT_EQ(Action, daFail);
    EXPECT_STREQ(Ex.what(), "'lila' is not a valid enumeration value for this field");
    Action = next;
  };
  int enumChanges = 0;
  e->OnChange = [&](TField&) { ++enumChanges; };
  e->SetAsString(u"lila");
  // With daAbort the write ends without an exception and without OnChange.
  EXPECT_EQ(enumChanges, 0) << "abort ends silently";
  next = daRetry;
  e->SetAsString(u"lila");
  // With daRetry, OnChange fires as after a successful write.
  EXPECT_EQ(enumChanges, 1) << "retry goes on as if written";
  next = daFail;
  EXPECT_NE(Raised([&] { e->SetAsString(u"lila"); }), "no exception");
  // The handler was called for each of the three refused writes, including the one that raised.
  EXPECT_EQ(told, 3);
}

TEST_F(FieldWrites, LargeIntegersTakeVariantsAsSixtyFourBits) {
  T->Append();
  TField* f = T->FieldByName(u"I64");
  ASSERT_NE(dynamic_cast<TTdbLargeIntField*>(f), nullptr);
  // A text is parsed as a 64-bit number, 2.5 reads back as 2 and true as 1, and INT64_MIN and
  // INT64_MAX both fit.
  const std::pair<TVariant, int64_t> cases[] = {
      {int64_t{INT64_MIN}, INT64_MIN},
      {std::u16string(u"9223372036854775807"), INT64_MAX},
      {2.5, 2},
      {true, 1},
  };
  for (const auto& [in, out] : cases) {
    f->SetAsVariant(in);
    EXPECT_EQ(f->AsLargeInt(), out);
  }
  // A text beyond the 64-bit range and 1e300 are both refused.
  EXPECT_NE(Raised([&] { f->SetAsVariant(std::u16string(u"99999999999999999999")); }),
            "no exception");
  EXPECT_NE(Raised([&] { f->SetAsVariant(1e300); }), "no exception");
  // An empty variant clears the field to null.
  f->SetAsVariant(TVariant{});
  EXPECT_TRUE(f->IsNull());
}

// Numbers asked of text, enumeration, link and GUID fields: the framework
// fills its 8-byte number buffer with integer types only, so the others are
// refused before their longer values are fetched.
TEST_F(FieldWrites, NumbersOfTextFieldsAreRefusedAndNullReadsAsZero) {
  T->Append();
  T->FieldByName(u"S")->SetAsString(u"zwanzig Zeichen lang");
  T->FieldByName(u"W")->SetAsString(u"zwanzig Zeichen lang");
  T->FieldByName(u"E")->SetAsString(u"grün");
  T->FieldByName(u"G")->SetAsString(u"{0123ABCD-4567-89EF-0011-223344556677}");
  T->FieldByName(u"L")->SetAsString(u"Bert");
  for (const char16_t* name : {u"S", u"W", u"E", u"G", u"L"}) {
    TField* f = T->FieldByName(name);
    // The message names type Integer for AsFloat as well as for AsLargeInt.
    const std::string refused = "Cannot access field '" + plat::ToUtf8(name) + "' as type Integer";
    EXPECT_EQ(Raised([&] { f->AsLargeInt(); }), refused);
    EXPECT_EQ(Raised([&] { f->AsFloat(); }), refused);
  }
  // A null GUID field reads as zero instead of being refused.
  T->FieldByName(u"G")->Clear();
  EXPECT_EQ(T->FieldByName(u"G")->AsLargeInt(), 0);
  EXPECT_EQ(T->FieldByName(u"G")->AsFloat(), 0.0);
}

class RelationTexts : public FieldFixture {
 protected:
  void SetUp() override {
    FieldFixture::SetUp();
    // Level is virtual and SetUp runs after construction, so a derived fixture's override picks
    // the level the table is made at.
    const int16_t level = Level();
    Make(u"Kunde", level, [level](TTdbColumnDefs& C) {
      C.Add(CreateColumnDef(u"Id", tdb::TTdbDataType::GetDataType(tctRecordId, false, level), 0));
      C.Add(Adl(u"Betreuer", tctRelation, u"Person", level));
    });
    T = Table(u"Kunde");
    T->Open();
    T->Append();
    R = T->FieldByName(u"Betreuer");
  }
  std::vector<int32_t> Ids() {
    // Collects the new record ids of the field's relation list in order; with no list the result
    // is empty.
    std::vector<int32_t> ids;
    if (const TRelations* l = T->RelationsOf(R))
      for (const TRelation& r : *l) ids.push_back(r.NewRecordId);
    return ids;
  }
  virtual int16_t Level() const { return 6; }
  std::unique_ptr<TTdbTable> T;
  TField* R = nullptr;
};

TEST_F(RelationTexts, ItemsResolveInOrderUntilOneDoesNot) {
  EXPECT_TRUE(R->IsNull()) << "no list, no value";
  R->SetAsString(u"Carl/Anna");
  EXPECT_EQ(R->AsString(), u"Carl/Anna");
  // Carl is record 3 and Anna record 1, listed in the order the text names them.
  EXPECT_EQ(Ids(), (std::vector<int32_t>{3, 1}));

  // The second item matches nothing: the first stays, the rest is dropped,
  // and nothing is raised.
  R->SetAsString(u"Bert/Xaver/Carl");
  EXPECT_EQ(R->AsString(), u"Bert");
  // The list still holds two entries after the unresolved item: Bert's id 2 and then 0.
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 0}));

  T->OnResolveLink = [](TTdbDataSet&, int32_t, const std::u16string& Text, int32_t& RecordId,
                        bool& Cancel) {
    // Once the handler resolves Xaver to record 1, all three items are kept and read back with the
    // linked records' names.
    if (Text == u"Xaver") RecordId = 1, Cancel = false;
  };
  R->SetAsString(u"Bert/Xaver/Carl");
  EXPECT_EQ(R->AsString(), u"Bert/Anna/Carl");
  R->Clear();
  EXPECT_EQ(R->AsString(), u"Bert/Anna/Carl") << "null changes nothing";
}

// The links are kept in the relation table: they come back after the
// database is opened again, each record with its own, in link order.
class RelationLinks : public RelationTexts, public testing::WithParamInterface<int16_t> {
 protected:
  int16_t Level() const override { return GetParam(); }
};

TEST_P(RelationLinks, SurvivePostAndReopen) {
  R->SetAsString(u"Carl/Anna");
  T->Post();
  T->Append();
  R->SetAsString(u"Bert");
  T->Post();
  // R is looked up again after each Open so it refers to a field of the reopened table.
  const auto reopen = [&] {
    T->Close();
    Reconnect();
    T->Open();
    R = T->FieldByName(u"Betreuer");
  };
  reopen();
  EXPECT_EQ(R->AsString(), u"Carl/Anna");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{3, 1}));
  T->Next();
  EXPECT_EQ(R->AsString(), u"Bert");

  // Shorter, longer and changed lists: rows change in place, go and come.
  const struct {
    const char16_t* Text;
    std::vector<int32_t> Ids;
  } steps[] = {{u"Anna", {1}}, {u"Anna/Bert/Carl", {1, 2, 3}}, {u"Carl/Bert", {3, 2}}, {u"", {}}};
  for (const auto& step : steps) {
    T->First();
    T->Edit();
    R->SetAsString(step.Text);
    T->Post();
    reopen();
    EXPECT_EQ(R->AsString(), step.Text);
    EXPECT_EQ(Ids(), step.Ids) << plat::ToUtf8(step.Text);
    T->Next();
    EXPECT_EQ(R->AsString(), u"Bert") << "the other record keeps its link";
  }
  T->First();
  T->Edit();
  R->SetAsString(u"Anna");
  T->Cancel();
  // The links from before the edit remain: the last step left the first record with none.
  EXPECT_EQ(R->AsString(), u"") << "a cancelled edit leaves the links";
  reopen();
  EXPECT_EQ(R->AsString(), u"");

  // A deleted record takes its links along.
  T->Next();
  T->Delete();
  T->Close();
  // At level 6 the relation table is named after the table and column; at lower levels it is a
  // separate file named after the column.
  auto rel = Table(Level() == 6 ? u"Kunde!rel_Betreuer" : u"Betreuer.rel");
  rel->Open();
  EXPECT_EQ(rel->RecordCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, RelationLinks, testing::Values<int16_t>(2, 3, 4, 5, 6));

// Calculated fields live behind the record image of each buffer: filled by
// OnCalcFields for every record read and after each change while editing,
// never stored, absent while filtering.
TEST_F(FieldFixture, CalculatedFieldsFollowTheirRecord) {
  auto p = Table(u"Person");
  // Calculated fields are added before Open, and OnCalcFields fills them for each record.
  p->AddCalcField(u"Laenge", TFieldType::ftInteger);
  p->AddCalcField(u"Gruss", TFieldType::ftWideString, 12);
  int calls = 0;
  p->OnCalcFields = [&](TDataSet& D) {
    ++calls;
    const std::u16string name = D.FieldByName(u"Name")->AsString();
    D.FieldByName(u"Laenge")->SetAsInteger(static_cast<int32_t>(name.size()));
    // Bert gets no greeting, which shows whether an unset value is carried over from the previous
    // record.
    if (name != u"Bert") D.FieldByName(u"Gruss")->SetAsString(u"Hallo " + name);
  };
  p->Open();
  TField* len = p->FieldByName(u"Laenge");
  TField* gruss = p->FieldByName(u"Gruss");
  // A calculated field has field number 0, as it has no column in the record.
  EXPECT_EQ(len->FieldNo(), 0);
  EXPECT_EQ(len->AsInteger(), 4);
  EXPECT_EQ(gruss->AsString(), u"Hallo Anna");
  p->Next();
  EXPECT_EQ(len->AsInteger(), 4);
  EXPECT_TRUE(gruss->IsNull()) << "a value left unset is null, not the last record's";
  // Calculated fields, like stored ones, are refused outside edit or insert state.
  EXPECT_EQ(Raised([&] { len->SetAsInteger(1); }),
            "Datenmenge weder im Editier- noch im Einfügemodus");

  p->Edit();
  p->FieldByName(u"Name")->SetAsString(u"Bernhard");
  EXPECT_EQ(len->AsInteger(), 8) << "recalculated after the change";
  // "Hallo Bernhard" has 14 characters and the field holds 12, so it keeps "Hallo Bernha".
  EXPECT_EQ(gruss->AsString(), u"Hallo Bernha") << "cut to the field's size";
  p->Post();
  EXPECT_EQ(p->FieldByName(u"Name")->AsString(), u"Bernhard");

  bool seenInFilter = true;
  // The filter handler records whether the calculated field had a value; it must not while
  // filtering.
  p->SetOnFilterRecord([&](TDataSet&, bool& Accept) {
    seenInFilter = !len->IsNull();
    Accept = true;
  });
  p->SetFiltered(true);
  EXPECT_FALSE(seenInFilter);
  p->SetFiltered(false);

  p->Close();
  Reconnect();
  auto q = Table(u"Person");
  q->Open();
  // Only the two stored columns remain in a new table object after the reconnect.
  EXPECT_EQ(q->FieldCount(), 2) << "nothing of them is stored";
  q->Next();
  EXPECT_EQ(q->FieldByName(u"Name")->AsString(), u"Bernhard");
  // OnCalcFields ran for each record read and again after the edit, so more than four calls add
  // up.
  EXPECT_GT(calls, 4);
  // A blob has no fixed size, so it cannot be a calculated field.
  EXPECT_EQ(Raised([&] { p->AddCalcField(u"Bild", TFieldType::ftBlob); }),
            "Calculated field 'Bild' needs a type of fixed size");
}

}  // namespace
