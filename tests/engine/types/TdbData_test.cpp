// Record layouts of the column types: widths, presence bytes and encodings.
#include "engine/types/TdbData.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/TdbCommon.h"

namespace tdb {
namespace {

// Upper-case two-digit hex per byte, space-separated, so record slices compare as readable text.
std::string Hex(const uint8_t* P, size_t N) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < N; ++i) {
    if (i) s += ' ';
    s += d[P[i] >> 4];
    s += d[P[i] & 15];
  }
  return s;
}

// A type of each code; parameterised codes get a small fixed shape.
const TTdbDataType* TypeOf(int16_t Code, bool Nullable, int16_t Level) {
  // Parameterised codes need their own factory with a fixed shape (length 10, enum Farbe with two
  // values); every other code goes through GetDataType, which can return nullptr for codes without
  // a type.
  switch (Code) {
    case tctString:
    case tctWideString:
      return TTdbDataType::GetStringType(Code, Nullable, 10, u"", Level);
    case tctEnum:
      return TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"gruen"}, false, Nullable, Level);
    case tctBinary:
      return TTdbDataType::GetBinaryType(tctBinary, Nullable, 10, Level);
    default:
      return TTdbDataType::GetDataType(Code, Nullable, Level);
  }
}

// One expected slice width per code, split by nullability and level.
struct WidthCase {
  int16_t Code;
  int Plain;        // width when not nullable, every level
  int NullableL23;  // nullable at levels 2 and 3
  int NullableL46;  // nullable at levels 4 to 6
};

// String(10) is 11 bytes and WideString(10) is 22, a length prefix plus the characters; Binary(10)
// is 14. Nullable adds a presence byte, except that Char, String and WideString gain it only from
// level 4, and Date, Memo, Enum, RecordId, Link, Blob and DateTime never do and mark null inside
// the value. Relation takes no bytes.
const WidthCase kWidths[] = {
    {tctChar, 1, 1, 2},     {tctString, 11, 11, 12},     {tctInt16, 2, 3, 3},
    {tctFloat, 8, 9, 9},    {tctByte, 1, 2, 2},          {tctBoolean, 1, 2, 2},
    {tctDate, 4, 4, 4},     {tctMemo, 4, 4, 4},          {tctEnum, 1, 1, 1},
    {tctRecordId, 4, 4, 4}, {tctLink, 4, 4, 4},          {tctBlob, 4, 4, 4},
    {tctRelation, 0, 0, 0}, {tctTime, 4, 5, 5},          {tctLongInt, 4, 5, 5},
    {tctDateTime, 8, 8, 8}, {tctWideString, 22, 22, 23}, {tctWideMemo, 4, 4, 4},
    {tctInt64, 8, 9, 9},    {tctGuid, 16, 17, 17},       {tctBinary, 14, 15, 15},
};

TEST(RecordLayout, WidthOfEveryCodeNullableAndLevel) {
  for (const auto& c : kWidths) {
    for (int16_t level = 2; level <= 6; ++level) {
      for (bool nullable : {false, true}) {
        const TTdbDataType* t = TypeOf(c.Code, nullable, level);
        ASSERT_NE(t, nullptr) << "code " << c.Code;
        // Picks the expectation: plain width when not nullable, otherwise by level band.
        const int want = !nullable ? c.Plain : (level <= 3 ? c.NullableL23 : c.NullableL46);
        EXPECT_EQ(t->GetDataSize(), want)
            << "code " << c.Code << " nullable " << nullable << " level " << level;
      }
    }
  }
}

TEST(RecordLayout, UnusedAndParameterisedCodesHaveNoPlainType) {
  // The four parameterised codes have no plain type, and neither do codes 14, 15, 23 or -2.
  for (int16_t code : {tctString, tctEnum, tctWideString, tctBinary, int16_t(14), int16_t(15),
                       int16_t(23), int16_t(-2)})
    EXPECT_EQ(TTdbDataType::GetDataType(code, false, 6), nullptr) << code;
}

TEST(RecordLayout, DateAndTimePresenceByteFollowsTheTypeFlag) {
  // Date and DateTime carry a presence byte only when made with one, and
  // never at level 6; nullable Time always has one.
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctDate, true, 4, true, 5)->GetDataSize(), 5);
  // At level 6 the flag is ignored for Date and the width stays 4.
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctDate, true, 4, true, 6)->GetDataSize(), 4);
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctDateTime, true, 4, true, 4)->GetDataSize(), 9);
  // Without nullability the flag adds nothing, so Date needs both to gain a byte.
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctDate, false, 4, true, 5)->GetDataSize(), 4);
  // Time precision 2 takes 2 bytes and precision 3 or more takes 4; nullable Time adds its byte
  // whatever the flag says.
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctTime, false, 2, false, 6)->GetDataSize(), 2);
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctTime, true, 2, true, 6)->GetDataSize(), 3);
  EXPECT_EQ(TTdbDataType::GetDateTimeType(tctTime, true, 3, true, 6)->GetDataSize(), 5);
}

TEST(RecordLayout, StringWidthsAndLengthPrefix) {
  struct {
    int32_t MaxLength;
    bool Nullable;
    int Width;
  } cases[] = {{1, false, 2},     {255, false, 256}, {255, true, 257},
               {256, false, 258}, {256, true, 259},  {32764, true, 32767}};
  // Up to 255 characters use one length byte and 256 or more use two (256 → 258); nullable adds
  // one more, and 32764 nullable reaches 32767.
  for (const auto& c : cases) {
    const auto* t = TTdbDataType::GetStringType(tctString, c.Nullable, c.MaxLength, u"", 6);
    EXPECT_EQ(t->GetDataSize(), c.Width) << c.MaxLength << " " << c.Nullable;
    // Reading a definition back derives the same length from the width.
    EXPECT_EQ(StringLengthFromSize(tctString, c.Nullable, c.Width), c.MaxLength);
    // GetDataType with a width as third argument finds the very same shared object as
    // GetStringType.
    const auto* back = TTdbDataType::GetDataType(tctString, c.Nullable, c.Width, 6);
    EXPECT_EQ(back, t);
  }
  // 2-byte length + 100·2 bytes + presence byte = 203.
  EXPECT_EQ(TTdbDataType::GetStringType(tctWideString, true, 100, u"", 6)->GetDataSize(), 203);
  EXPECT_EQ(TTdbDataType::GetDataType(tctWideString, true, 203, 6),
            TTdbDataType::GetStringType(tctWideString, true, 100, u"", 6));
}

TEST(RecordLayout, StringLengthOutsideTheRangeIsError189) {
  // Length 0, 32765 for String and 16383 for WideString are rejected with 189, while 32764 for
  // String was accepted above.
  for (auto [code, len] : {std::pair{tctString, 0}, {tctString, 32765}, {tctWideString, 16383}}) {
    try {
      TTdbDataType::GetStringType(code, false, len, u"", 6);
      ADD_FAILURE() << "no error for length " << len;
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 189);
    }
  }
}

TEST(DataTypes, FactoriesShareOneObjectPerKeyAndSiblingsDifferInOneAttribute) {
  // Equal keys give the same pointer, so pointer comparison is type equality.
  const auto* a = TTdbDataType::GetDataType(tctInt16, true, 5);
  EXPECT_EQ(a, TTdbDataType::GetDataType(tctInt16, true, 5));
  EXPECT_NE(a, TTdbDataType::GetDataType(tctInt16, false, 5));
  EXPECT_EQ(a->GetNullableType(false), TTdbDataType::GetDataType(tctInt16, false, 5));
  EXPECT_EQ(a->GetLevelType(6), TTdbDataType::GetDataType(tctInt16, true, 6));

  const auto* s = TTdbDataType::GetStringType(tctString, false, 40, u"de-DE_CS", 6);
  // Switching nullability keeps length and collation, and the SQL name carries the collation.
  const auto* sn = static_cast<const TTdbStringType*>(s->GetNullableType(true));
  EXPECT_TRUE(sn->FNullable);
  EXPECT_EQ(sn->FMaxLength, 40);
  EXPECT_EQ(sn->FCollationName, u"de-DE_CS");
  EXPECT_EQ(sn->GetSqlName(), u"VARCHAR(40) COLLATE de-DE_CS");

  const auto* f = TTdbDataType::GetFloatType(true, 2, 4);
  // Scale survives a level change, and a different scale is a different object.
  EXPECT_EQ(static_cast<const TTdbFloatType*>(f->GetLevelType(6))->FScale, 2);
  EXPECT_NE(f, TTdbDataType::GetFloatType(true, 3, 4));

  // A Time that becomes nullable gains its presence byte.
  const auto* t = TTdbDataType::GetDateTimeType(tctTime, false, 3, false, 6);
  // Precision 3 gives 4 bytes, plus the presence byte makes 5.
  EXPECT_TRUE(t->GetNullableType(true)->GetHasNullByte());
  EXPECT_EQ(t->GetNullableType(true)->GetDataSize(), 5);
}

// Every thread asks for the same sequence of keys, so equal pointer sequences show that concurrent
// first requests end with one shared object per key.
TEST(DataTypes, ThreadsAskingForTheSameTypeShareOneObject) {
  constexpr int kThreads = 4;
  std::vector<std::vector<const TTdbDataType*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) {
        seen[t].push_back(TTdbDataType::GetStringType(tctWideString, i % 2 == 0, 100 + i % 7,
                                                      i % 3 == 0 ? u"de-DE" : u"", 6));
        // Levels 4 to 6, nullable on even i.
        seen[t].push_back(TTdbDataType::GetDataType(tctInt64, i % 2 == 0, 4 + i % 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Vector equality compares pointer by pointer against thread 0.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

// Writes X through a reference into a record at offset 3 and returns the slice.
template <typename Setter>
std::string SliceAfter(const TTdbDataType* T, Setter Set) {
  // Three 0xEE guard bytes on each side; SetReference points v into the record so the setter
  // writes record bytes directly. The guards next to the slice catch a write one byte outside it,
  // and EE inside the result shows capacity the write left untouched.
  std::vector<uint8_t> rec(3 + T->GetDataSize() + 3, 0xEE);
  TTdbDataValue v;
  T->SetReference(v, rec.data() + 3);
  Set(v);
  EXPECT_EQ(rec[2], 0xEE);
  EXPECT_EQ(rec[3 + T->GetDataSize()], 0xEE) << "wrote past the slice";
  return Hex(rec.data() + 3, T->GetDataSize());
}

// The presence byte is 01 when a value is set, and SetNull zeroes the whole slice, value bytes
// included.
TEST(RecordLayout, PresenceByteIsLastUpToLevel5AndFirstAtLevel6) {
  for (int16_t level = 2; level <= 6; ++level) {
    const auto* t = TTdbDataType::GetDataType(tctInt16, true, level);
    const std::string value = SliceAfter(t, [&](TTdbDataValue& v) { t->SetInteger(v, 0x1234); });
    const std::string null = SliceAfter(t, [&](TTdbDataValue& v) { t->SetNull(v); });
    if (level == 6) {
      EXPECT_EQ(value, "01 34 12");
    } else {
      EXPECT_EQ(value, "34 12 01") << "level " << level;
    }
    EXPECT_EQ(null, "00 00 00") << "level " << level;
  }
  const auto* s6 = TTdbDataType::GetStringType(tctString, true, 3, u"", 6);
  // At level 6 the presence byte comes before the length byte; at level 5 it sits after the unused
  // capacity.
  EXPECT_EQ(SliceAfter(s6, [&](TTdbDataValue& v) { s6->SetAnsiString(v, "ab"); }),
            "01 02 61 62 EE");
  const auto* s5 = TTdbDataType::GetStringType(tctString, true, 3, u"", 5);
  EXPECT_EQ(SliceAfter(s5, [&](TTdbDataValue& v) { s5->SetAnsiString(v, "ab"); }),
            "02 61 62 EE 01");
}

TEST(RecordLayout, ValueEncodings) {
  const int16_t L = 6;
  struct Case {
    const char* Name;
    const TTdbDataType* Type;
    std::function<void(const TTdbDataType*, TTdbDataValue&)> Set;
    std::string Bytes;
  };
  TTdbGuid g;
  g.Data1 = 0x11223344;
  g.Data2 = 0x5566;
  g.Data3 = 0x7788;
  g.Data4 = {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
  // Integers are little-endian, as the Int64 case shows with its bytes reversed. Boolean stores 1
  // for any non-zero value. Time at precision 2 keeps whole minutes (90 → 5A, the 59 s dropped)
  // and at precision 4 milliseconds (1234 → D2 04). DateTime holds the date code then the
  // milliseconds, each as four bytes. A nullable Link at level 6 has no presence byte. WideString
  // and Binary start with a length (2 and 4 bytes).
  const Case cases[] = {
      {"Int16", TTdbDataType::GetDataType(tctInt16, false, L),
       [](auto t, auto& v) { t->SetInteger(v, -2); }, "FE FF"},
      {"Byte", TTdbDataType::GetDataType(tctByte, false, L),
       [](auto t, auto& v) { t->SetInteger(v, 200); }, "C8"},
      {"Boolean stores any non-zero as 1", TTdbDataType::GetDataType(tctBoolean, false, L),
       [](auto t, auto& v) { t->SetInteger(v, 7); }, "01"},
      {"LongInt", TTdbDataType::GetDataType(tctLongInt, false, L),
       [](auto t, auto& v) { t->SetInteger(v, -1000000); }, "C0 BD F0 FF"},
      {"Int64", TTdbDataType::GetDataType(tctInt64, false, L),
       [](auto t, auto& v) { t->SetInteger(v, 0x0102030405060708); }, "08 07 06 05 04 03 02 01"},
      {"Float", TTdbDataType::GetDataType(tctFloat, false, L),
       [](auto t, auto& v) { t->SetDouble(v, 1.5); }, "00 00 00 00 00 00 F8 3F"},
      {"Date 1 Feb 2025", TTdbDataType::GetDataType(tctDate, false, L),
       [](auto t, auto& v) { t->SetDate(v, EncodeDate(2025, 2, 1)); }, "41 D2 0F 00"},
      {"Time precision 2 stores minutes",
       TTdbDataType::GetDateTimeType(tctTime, false, 2, false, L),
       [](auto t, auto& v) { t->SetTime(v, 90 * kTicksPerMinute + 59 * 10000000LL); }, "5A 00"},
      {"Time precision 4 stores ms", TTdbDataType::GetDateTimeType(tctTime, false, 4, false, L),
       [](auto t, auto& v) { t->SetTime(v, 1234 * kTicksPerMs); }, "D2 04 00 00"},
      {"DateTime", TTdbDataType::GetDataType(tctDateTime, false, L),
       [](auto t, auto& v) {
         t->SetTimeStamp(v, {545, 1000});
       },
       "21 02 00 00 E8 03 00 00"},
      {"Enum", TTdbDataType::GetEnumType(u"E", {u"a", u"b", u"c"}, false, false, L),
       [](auto t, auto& v) { t->SetInteger(v, 3); }, "03"},
      {"Guid", TTdbDataType::GetDataType(tctGuid, false, L),
       [&](auto t, auto& v) { t->SetGuid(v, g); },
       "44 33 22 11 66 55 88 77 99 AA BB CC DD EE FF 01"},
      {"Char", TTdbDataType::GetDataType(tctChar, false, L),
       [](auto t, auto& v) { t->SetAnsiString(v, "\xC4"); }, "C4"},
      {"Char at level 1 is OEM 850", TTdbDataType::GetDataType(tctChar, false, 1),
       [](auto t, auto& v) { t->SetAnsiString(v, "\xC4"); }, "8E"},
      {"WideString", TTdbDataType::GetStringType(tctWideString, false, 2, u"", L),
       [](auto t, auto& v) { t->SetWideString(v, u"\u20AC"); }, "01 00 AC 20 EE EE"},
      {"String from UTF-16 is Windows-1252",
       TTdbDataType::GetStringType(tctString, false, 3, u"", L),
       [](auto t, auto& v) { t->SetWideString(v, u"\u20AC\u00E4"); }, "02 80 E4 EE"},
      {"Link", TTdbDataType::GetDataType(tctLink, true, L),
       [](auto t, auto& v) { t->SetInteger(v, 5); }, "05 00 00 00"},
      {"Binary", TTdbDataType::GetBinaryType(tctBinary, false, 2, L),
       [](auto t, auto& v) { t->SetBytes(v, {0xAB}); }, "01 00 00 00 AB EE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SliceAfter(c.Type, [&](TTdbDataValue& v) { c.Set(c.Type, v); }), c.Bytes) << c.Name;
  }
}

TEST(Values, EveryTypeReadsBackWhatWasWritten) {
  for (int16_t level : {int16_t(4), int16_t(5), int16_t(6)}) {
    for (bool nullable : {false, true}) {
      // Each value is checked twice: in an owned value, then after CopyTo into a record at offset
      // 1 and read back through a reference, so owned and record layouts must agree.
      auto check = [&](const TTdbDataType* t, auto Set, auto Check) {
        TTdbDataValue owned;
        Set(t, owned);
        Check(t, owned);
        std::vector<uint8_t> rec(t->GetDataSize() + 2, 0);
        t->CopyTo(owned, rec.data() + 1);
        TTdbDataValue ref;
        t->SetReference(ref, rec.data() + 1);
        // A written value must never read as null, even at extremes such as kMaxDate.
        EXPECT_FALSE(t->IsNull(ref)) << plat::ToUtf8(t->GetSqlName());
        Check(t, ref);
      };
      for (int16_t code : {tctInt16, tctByte, tctLongInt, tctInt64, tctRecordId, tctLink}) {
        const auto* t = TTdbDataType::GetDataType(code, nullable, level);
        const int64_t x =
            code == tctByte ? 255 : (code == tctRecordId || code == tctLink ? 77 : -77);
        check(
            t, [&](auto t, auto& v) { t->SetInteger(v, x); },
            [&](auto t, auto& v) {
              EXPECT_EQ(t->GetInteger(v), x) << plat::ToUtf8(t->GetSqlName());
            });
      }
      check(
          TTdbDataType::GetDataType(tctFloat, nullable, level),
          [](auto t, auto& v) { t->SetDouble(v, -0.125); },
          [](auto t, auto& v) { EXPECT_EQ(t->GetDouble(v), -0.125); });
      check(
          TTdbDataType::GetDataType(tctDate, nullable, level),
          [](auto t, auto& v) { t->SetDate(v, kMaxDate); },
          [](auto t, auto& v) { EXPECT_EQ(t->GetDate(v), kMaxDate); });
      check(
          TTdbDataType::GetDateTimeType(tctTime, nullable, 4, nullable, level),
          [](auto t, auto& v) { t->SetTime(v, kMaxTimeTicks); },
          [](auto t, auto& v) {
            // Precision 4 keeps whole milliseconds, so the ticks below one millisecond are lost.
            EXPECT_EQ(t->GetTime(v), kMaxTimeTicks / kTicksPerMs * kTicksPerMs);
          });
      check(
          TTdbDataType::GetDataType(tctDateTime, nullable, level),
          [](auto t, auto& v) {
            t->SetTimeStamp(v, {kMaxDate, kMsPerDay - 1});
          },
          [](auto t, auto& v) {
            EXPECT_EQ(t->GetTimeStamp(v), (TTdbTimeStamp{kMaxDate, kMsPerDay - 1}));
          });
      TTdbGuid g;
      g.Data1 = 1;
      g.Data4[7] = 9;
      check(
          TTdbDataType::GetDataType(tctGuid, nullable, level),
          [&](auto t, auto& v) { t->SetGuid(v, g); },
          [&](auto t, auto& v) { EXPECT_EQ(t->GetGuid(v), g); });
      // 300 characters need the two-byte length prefix.
      check(
          TTdbDataType::GetStringType(tctString, nullable, 300, u"", level),
          [](auto t, auto& v) { t->SetAnsiString(v, std::string(300, 'x')); },
          [](auto t, auto& v) { EXPECT_EQ(t->GetAnsiString(v), std::string(300, 'x')); });
      check(
          TTdbDataType::GetStringType(tctWideString, nullable, 5, u"", level),
          [](auto t, auto& v) { t->SetWideString(v, u"\u00C4\u4E2Dx"); },
          [](auto t, auto& v) { EXPECT_EQ(t->GetWideString(v), u"\u00C4\u4E2Dx"); });
      check(
          TTdbDataType::GetEnumType(u"E", {u"a", u"b"}, false, nullable, level),
          [](auto t, auto& v) { t->SetInteger(v, 2); },
          [](auto t, auto& v) { EXPECT_EQ(t->GetInteger(v), 2); });
      check(
          TTdbDataType::GetDataType(tctChar, nullable, level),
          [](auto t, auto& v) { t->SetAnsiString(v, "q"); },
          [](auto t, auto& v) { EXPECT_EQ(t->GetAnsiString(v), "q"); });
      check(
          TTdbDataType::GetBinaryType(tctBinary, nullable, 4, level),
          [](auto t, auto& v) {
            t->SetBytes(v, {1, 2, 3});
          },
          [](auto t, auto& v) {
            EXPECT_EQ(t->GetBytes(v), (std::vector<uint8_t>{1, 2, 3}));
          });
    }
  }
}

TEST(Values, StringWritesTruncateAndKeepTheBytesAfterTheLength) {
  const auto* t = TTdbDataType::GetStringType(tctString, false, 255, u"", 6);
  std::vector<uint8_t> rec(t->GetDataSize(), 0x55);
  TTdbDataValue v;
  t->SetReference(v, rec.data());
  // The write is cut to the capacity of 255 and the length byte records 255.
  t->SetAnsiString(v, std::string(300, 'a'));
  EXPECT_EQ(rec[0], 255);
  EXPECT_EQ(t->GetAnsiString(v), std::string(255, 'a'));
  t->SetAnsiString(v, "bc");
  EXPECT_EQ(t->GetAnsiString(v), "bc");
  // Writing "bc" changes only the length and bytes 1 and 2; the stale 'a' at byte 3 stays, and
  // reads stop at the length.
  EXPECT_EQ(rec[3], 'a') << "bytes after the stored length are left as they were";

  // Damaged lengths never read past the slice.
  const auto* s = TTdbDataType::GetStringType(tctString, false, 4, u"", 6);
  std::vector<uint8_t> bad = {200, 'w', 'x', 'y', 'z'};
  t = s;
  t->SetReference(v, bad.data());
  // A stored length of 200 in a slice of capacity 4 is clipped to 4.
  EXPECT_EQ(t->GetAnsiString(v), "wxyz");
  const auto* w = TTdbDataType::GetStringType(tctWideString, false, 1, u"", 6);
  std::vector<uint8_t> badw = {0xFF, 0xFF, 'k', 0};
  w->SetReference(v, badw.data());
  // A wide length of 0xFFFF is clipped to the one character that fits.
  EXPECT_EQ(w->GetWideString(v), u"k");
}

TEST(Values, NullWithoutPresenceByteLivesInTheValue) {
  const auto* date = TTdbDataType::GetDataType(tctDate, true, 6);
  std::vector<uint8_t> rec = {1, 2, 3, 4};
  TTdbDataValue v;
  date->SetReference(v, rec.data());
  // A nullable level-6 Date has no presence byte, so any non-zero code is a value.
  EXPECT_FALSE(date->IsNull(v));
  date->SetNull(v);
  EXPECT_EQ(rec, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(date->IsNull(v));

  const auto* dt = TTdbDataType::GetDataType(tctDateTime, true, 6);
  std::vector<uint8_t> r2(8, 0);
  dt->SetReference(v, r2.data());
  EXPECT_TRUE(dt->IsNull(v));
  // Null needs all 8 bytes zero; a non-zero byte in the time part alone makes a value.
  r2[4] = 1;  // a time without a date is a value
  EXPECT_FALSE(dt->IsNull(v));

  const auto* link = TTdbDataType::GetDataType(tctLink, true, 6);
  std::vector<uint8_t> r3 = {0, 0, 0, 0};
  link->SetReference(v, r3.data());
  EXPECT_TRUE(link->IsNull(v));
  const auto* linkNN = TTdbDataType::GetDataType(tctLink, false, 6);
  linkNN->SetReference(v, r3.data());
  // Zero means null only for the nullable Link; the same bytes are a value under the plain type.
  EXPECT_FALSE(linkNN->IsNull(v));

  const auto* e = TTdbDataType::GetEnumType(u"E", {u"a"}, false, true, 6);
  std::vector<uint8_t> r4 = {0};
  e->SetReference(v, r4.data());
  // Byte 0 is null for a nullable enum, since its values start at 1.
  EXPECT_TRUE(e->IsNull(v));

  // Nullable Float reads as 0.0 when null.
  const auto* f = TTdbDataType::GetDataType(tctFloat, true, 5);
  TTdbDataValue fv;
  f->SetNull(fv);
  EXPECT_TRUE(f->IsNull(fv));
  EXPECT_EQ(f->GetDouble(fv), 0.0);
}

TEST(Values, MemoContentNeverOverwritesTheBlockNumberInARecord) {
  const auto* memo = TTdbDataType::GetDataType(tctMemo, true, 6);
  TTdbDataValue text;
  memo->SetAnsiString(text, "lang");
  EXPECT_EQ(memo->GetAnsiString(text), "lang");
  // The owned value holds the text itself and its size is the text length.
  EXPECT_EQ(memo->GetSize(text), 4);
  std::vector<uint8_t> rec = {7, 0, 0, 0};
  // CopyTo into a record raises and leaves the record's block number 7 untouched.
  EXPECT_THROW(memo->CopyTo(text, rec.data()), ETdbEngine);
  EXPECT_EQ(rec[0], 7);
  TTdbDataValue ref;
  memo->SetReference(ref, rec.data());
  EXPECT_EQ(memo->GetInteger(ref), 7);  // the block number
  EXPECT_FALSE(memo->IsNull(ref));
  // Through a reference the slice holds the block number, so writing text raises; SetNull is still
  // allowed.
  EXPECT_THROW(memo->SetAnsiString(ref, "x"), ETdbEngine);
  memo->SetNull(ref);
  EXPECT_TRUE(memo->IsNull(ref));
}

TEST(Values, AValueOfAnotherShapeReadsAsNullInsteadOfPastItsEnd) {
  TTdbDataValue small;
  TTdbDataType::GetDataType(tctByte, false, 6)->SetInteger(small, 9);
  const TTdbDataType* wider[] = {
      TTdbDataType::GetDataType(tctInt64, false, 6),
      TTdbDataType::GetDataType(tctDateTime, false, 6),
      TTdbDataType::GetDataType(tctGuid, false, 6),
      TTdbDataType::GetStringType(tctWideString, false, 50, u"", 6),
      TTdbDataType::GetDateTimeType(tctTime, false, 4, false, 6),
  };
  for (const auto* t : wider) {
    // A one-byte Byte value read through wider types reads as null and prints without raising.
    EXPECT_TRUE(t->IsNull(small)) << plat::ToUtf8(t->GetSqlName());
    EXPECT_NO_THROW(t->ConvertToString(small));
  }
}

TEST(Values, SetNullOnATypeThatIsNotNullableIsError47) {
  const auto* t = TTdbDataType::GetDataType(tctInt16, false, 6);
  TTdbDataValue v;
  try {
    t->SetNull(v);
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 47);
    // The message names the type by its SQL name, SmallInt for Int16.
    EXPECT_EQ(e.Message(), u"\"SmallInt\" does not accept NULL values");
  }
}

TEST(Values, IntegerWritesOutsideTheCodesRangeAreError81) {
  struct {
    int16_t Code;
    int64_t X;
  } cases[] = {{tctInt16, 32768},      {tctInt16, -32769},         {tctByte, 256},
               {tctByte, -1},          {tctLongInt, 2147483648LL}, {tctRecordId, -1},
               {tctLink, 2147483648LL}};
  for (const auto& c : cases) {
    const auto* t = TTdbDataType::GetDataType(c.Code, false, 6);
    TTdbDataValue v;
    try {
      t->SetInteger(v, c.X);
      ADD_FAILURE() << c.Code << " " << c.X;
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.FCode, 81);
    }
  }
}

TEST(Values, TypedAccessorsATypeLacksRaiseTheirTexts) {
  const auto* g = TTdbDataType::GetDataType(tctGuid, false, 6);
  const auto* i = TTdbDataType::GetDataType(tctInt16, false, 6);
  TTdbDataValue v;
  auto text = [](auto F) -> std::u16string {
    try {
      F();
    } catch (const ETdbEngine& e) {
      return e.Message();
    }
    return u"(none)";
  };
  EXPECT_EQ(text([&] { g->GetInteger(v); }), u"Is not an integer.");
  EXPECT_EQ(text([&] { i->SetGuid(v, {}); }), u"Cannot assign GUID.");
  EXPECT_EQ(text([&] { i->GetAnsiString(v); }), u"Is not an ANSI string.");
  EXPECT_EQ(text([&] { g->GetDouble(v); }), u"Type mismatch: Guid->Double");
  // A reference cannot be set on the Null type, even with a null pointer.
  EXPECT_EQ(text([&] { TTdbDataType::GetNullType()->SetReference(v, nullptr); }),
            u"Null type cannot be a reference.");
}

// Record bytes come from files shared with other programs: whatever they
// hold, reading, comparing and printing a column never reads outside its
// slice and never fails other than with an engine error.
TEST(Values, DamagedSlicesAreReadSafely) {
  // Every code from 0 to 21 that has a type, at levels 1, 3, 5 and 6, both nullable and not, plus
  // shapes with two-byte lengths and with presence flags.
  std::vector<const TTdbDataType*> types;
  for (int16_t level : {int16_t(1), int16_t(3), int16_t(5), int16_t(6)}) {
    for (bool nullable : {false, true}) {
      for (int16_t code = 0; code <= 21; ++code) {
        if (const auto* t = TypeOf(code, nullable, level)) types.push_back(t);
      }
      types.push_back(TTdbDataType::GetStringType(tctString, nullable, 300, u"de-DE", level));
      types.push_back(TTdbDataType::GetDateTimeType(tctTime, nullable, 2, nullable, level));
      types.push_back(TTdbDataType::GetDateTimeType(tctDate, nullable, 4, nullable, level));
    }
  }
  // A fixed seed makes each round's bytes repeatable.
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    for (const auto* t : types) {
      // Exactly the slice, so that ASan sees any read beyond it.
      std::vector<uint8_t> slice(static_cast<size_t>(t->GetDataSize()));
      // Every fourth round is all 0xFF, the largest possible lengths and flags; the rest are
      // random.
      for (auto& b : slice) b = round % 4 == 0 ? 0xFF : static_cast<uint8_t>(rng());
      TTdbDataValue v, w;
      t->SetReference(v, slice.data());
      // A default value gives Compare a well-formed second operand.
      t->GetDefault(w);
      // Only ETdbEngine is expected; any other exception or an out-of-slice read fails the test.
      try {
        (void)t->IsNull(v);
        (void)t->ConvertToString(v);
      } catch (const ETdbEngine&) {
      }
      try {
        (void)TTdbDataType::Compare(v, w, *t, *t, 0);
        (void)TTdbDataType::Compare(v, v, *t, *t, scoCaseSensitive);
      } catch (const ETdbEngine&) {
      }
      try {
        TTdbDataValue s;
        // An explicit conversion into nullable WideString(50) exercises the text path of every
        // type.
        TTdbDataType::Convert(v, s, *t,
                              *TTdbDataType::GetStringType(tctWideString, true, 50, u"", 6), true);
      } catch (const ETdbEngine&) {
      }
    }
  }
}

}  // namespace
}  // namespace tdb
