// Text forms of values, conversions between types and arithmetic.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "platform/Text.h"

namespace tdb {
namespace {

// The reason and message an action raises; reason 0 when it raises none.
std::pair<int, std::u16string> Raised(const std::function<void()>& F) {
  // Runs F and catches only ETdbEngine, so any other exception escapes and fails the test. When
  // nothing is raised it returns reason 0 with empty text, which is why the case tables below use
  // 0 for "accepted".
  try {
    F();
  } catch (const ETdbEngine& e) {
    return {e.FCode, e.Message()};
  }
  return {0, u""};
}

// Shorthand for a plain type at level 6. GetDataType gives no plain type for String, Enum,
// WideString or Binary (see the other test file), so T is used only for codes of fixed shape;
// those four are built with their own factories.
const TTdbDataType* T(int16_t Code, bool Nullable = false) {
  return TTdbDataType::GetDataType(Code, Nullable, 6);
}

// The cases show the three forms d.m.y, m/d/y and y-m-d. A two-digit year below 30 lands in the
// 2000s and one of 30 or more in the 1900s (25→2025, 29→2029, 30→1930). A one-digit 0 is such a
// short year (1.2.0 → 2000), but a written four-digit year 0000 is refused. Leading blanks, signs,
// trailing characters and empty parts all fail.
TEST(DateText, ParsesTheThreeFormsAndRefusesImpossibleDays) {
  struct {
    const char16_t* Text;
    int32_t Code;  // 0: invalid
  } cases[] = {
      {u"1.2.25", EncodeDate(2025, 2, 1)},
      {u"1.2.30", EncodeDate(1930, 2, 1)},
      {u"01.02.29", EncodeDate(2029, 2, 1)},
      {u"2/1/2025", EncodeDate(2025, 2, 1)},
      {u"2025-02-01", EncodeDate(2025, 2, 1)},
      {u"29.2.2000", EncodeDate(2000, 2, 29)},
      {u"31.12.9999", kMaxDate},
      {u"1.1.0001", kDefaultDate},
      {u"31.4.2020", 0},
      {u"29.2.2100", 0},
      {u"29.2.2023", 0},
      {u"0.1.2020", 0},
      {u"1.13.2020", 0},
      {u"1.2.2025x", 0},
      {u"1..2025", 0},
      {u"1.2", 0},
      {u"1-2.2025", 0},
      {u"a.b.c", 0},
      {u"1.2.12345", 0},
      {u"1.2.0", EncodeDate(2000, 2, 1)},
      {u"1.2.0000", 0},
      {u"", 0},
      {u" 1.2.2025", 0},
      {u"+1.2.2025", 0},
  };
  for (const auto& c : cases) {
    int32_t code = 0;
    // TextToDate reports success as bool; the code it writes is compared only when the case
    // expects success, because its value after a failure is not part of the contract tested here.
    EXPECT_EQ(TextToDate(c.Text, code), c.Code != 0) << plat::ToUtf8(c.Text);
    if (c.Code != 0) {
      EXPECT_EQ(code, c.Code) << plat::ToUtf8(c.Text);
    }
  }
}

TEST(DateText, TextFormsOfDatesTimesAndStamps) {
  // 13:05:09.007 in ticks: (13·60+5)·60+9 = 47109 s, ·1000 = 47109000 ms, +7 = 47109007 ms, then
  // scaled by kTicksPerMs. The same 47109007 is the Time of the stamp below, so a stamp keeps
  // milliseconds since midnight while a Time value keeps ticks.
  const int64_t t = ((13 * 60 + 5) * 60 + 9) * 1000 * kTicksPerMs + 7 * kTicksPerMs;
  EXPECT_EQ(DateToText(EncodeDate(2025, 2, 1)), u"01.02.2025");
  EXPECT_EQ(DateToText(0), u"");
  // The second argument picks how many parts are printed: 1 hours, 2 adds minutes, 3 seconds, 4
  // milliseconds with three digits.
  EXPECT_EQ(TimeToText(t, 1), u"13");
  EXPECT_EQ(TimeToText(t, 2), u"13:05");
  EXPECT_EQ(TimeToText(t, 3), u"13:05:09");
  EXPECT_EQ(TimeToText(t, 4), u"13:05:09.007");
  // A stamp prints as date, '_', then the time at full millisecond precision.
  EXPECT_EQ(TimeStampToText({EncodeDate(2025, 2, 1), 47109007}), u"01.02.2025_13:05:09.007");

  // Hours must stay below 24 and minutes below 60; a fraction is allowed only after seconds and
  // with at most three digits, and it is read as decimal seconds, so "0.5" is 500 ms. Ticks -1
  // marks a text that must be refused.
  struct {
    const char16_t* Text;
    int64_t Ticks;  // -1: invalid
  } times[] = {{u"13", 13 * 60 * kTicksPerMinute},
               {u"13:05", (13 * 60 + 5) * kTicksPerMinute},
               {u"13:05:09.007", t},
               {u"0:0:0.5", 500 * kTicksPerMs},
               {u"24:00", -1},
               {u"12:60", -1},
               {u"12:00.5", -1},
               {u"1:2:3.4567", -1},
               {u"1:2:3:4", -1},
               {u"", -1}};
  for (const auto& c : times) {
    int64_t ticks = 0;
    EXPECT_EQ(TextToTime(c.Text, ticks), c.Ticks >= 0) << plat::ToUtf8(c.Text);
    if (c.Ticks >= 0) {
      EXPECT_EQ(ticks, c.Ticks);
    }
  }
  TTdbTimeStamp ts;
  // A space works as the separator as well as '_'; missing seconds count as zero, so 13:05 is
  // 47100000 ms.
  ASSERT_TRUE(TextToTimeStamp(u"1.2.2025 13:05", ts));
  EXPECT_EQ(ts, (TTdbTimeStamp{EncodeDate(2025, 2, 1), 47100000}));
  ASSERT_TRUE(TextToTimeStamp(u"01.02.2025_13:05:09.007", ts));
  EXPECT_EQ(ts.Time, 47109007);
  // A date without a time part is a valid stamp at midnight.
  ASSERT_TRUE(TextToTimeStamp(u"2025-02-01", ts));
  EXPECT_EQ(ts.Time, 0);
  // A bad time part makes the whole stamp fail even though the date part is valid.
  EXPECT_FALSE(TextToTimeStamp(u"1.2.2025_25:00", ts));
}

// Years 100, 1900 and 2100 are not leap while 4, 400, 2000 and 2024 are; DaysInMonth supplies the
// last day, so 29 Feb of leap years is covered too.
TEST(DateArithmetic, SerialDaysRoundTripWithTheLeapRule) {
  for (int32_t y : {1, 4, 99, 100, 400, 1900, 2000, 2024, 2100, 9999})
    for (int32_t m = 1; m <= 12; ++m)
      for (int32_t d : {1, 28, DaysInMonth(y, m)}) {
        const int32_t code = EncodeDate(y, m, d);
        EXPECT_EQ(DaysToDate(DateToDays(code)), code) << y << "-" << m << "-" << d;
      }
  // 2000 is divisible by 400, so 28 Feb to 1 Mar spans 29 Feb (2 days); 2100 is divisible by 100
  // only, so the same span is 1 day.
  EXPECT_EQ(DateToDays(EncodeDate(2000, 3, 1)) - DateToDays(EncodeDate(2000, 2, 28)), 2);
  EXPECT_EQ(DateToDays(EncodeDate(2100, 3, 1)) - DateToDays(EncodeDate(2100, 2, 28)), 1);
  // With 366 days in year 0 and 1 Jan of year 1 at 367, day 1 is 1 Jan of year 0.
  EXPECT_EQ(DateToDays(EncodeDate(1, 1, 1)), 367);  // year 0 is a leap year
  // Stepping past kMaxDate yields code 0, the invalid code, instead of a date in year 10000.
  EXPECT_EQ(DaysToDate(DateToDays(kMaxDate) + 1), 0);
}

// Boolean takes only True/False in any case and prints them canonically; integers tolerate
// surrounding blanks but dates do not; an out-of-range number raises 81 while non-numeric text
// raises 46; Float takes exponents but not a decimal comma or "inf"; Time prints at its own
// precision, so precision 1 shows only the hour; Guid needs braces and prints hex in upper case;
// an enum matches any case and prints its declared spelling; Char keeps the first character and a
// String of length 3 truncates instead of raising.
TEST(ConvertFromString, EveryTypeReadsItsTextOrRaisesItsError) {
  const auto* e = TTdbDataType::GetEnumType(u"Farbe", {u"rot", u"gruen"}, false, false, 6);
  struct {
    const TTdbDataType* Type;
    const char16_t* Text;
    int Reason;            // 0: accepted
    const char16_t* Back;  // text form after reading (when accepted)
  } cases[] = {
      {T(tctBoolean), u"True", 0, u"True"},
      {T(tctBoolean), u"fALSE", 0, u"False"},
      {T(tctBoolean), u"yes", 81, nullptr},
      {T(tctBoolean), u"1", 81, nullptr},
      {T(tctInt16), u" -42 ", 0, u"-42"},
      {T(tctInt16), u"32768", 81, nullptr},
      {T(tctInt64), u"-9223372036854775808", 0, u"-9223372036854775808"},
      {T(tctInt64), u"99999999999999999999", 81, nullptr},
      {T(tctByte), u"4x", 46, nullptr},
      {T(tctFloat), u"1.5e3", 0, u"1500"},
      {T(tctFloat), u"0.1", 0, u"0.1"},
      {T(tctFloat), u"1,5", 46, nullptr},
      {T(tctFloat), u"inf", 46, nullptr},
      {T(tctDate), u"1.2.25", 0, u"01.02.2025"},
      {T(tctDate), u"31.4.2020", 137, nullptr},
      {T(tctDate), u"1.2.2025 ", 137, nullptr},
      {TTdbDataType::GetDateTimeType(tctTime, false, 3, false, 6), u"7:30", 0, u"07:30:00"},
      {TTdbDataType::GetDateTimeType(tctTime, false, 1, false, 6), u"7:30", 0, u"07"},
      {T(tctTime), u"7h", 140, nullptr},
      {T(tctDateTime), u"2/1/2025 7:30", 0, u"01.02.2025_07:30:00.000"},
      {T(tctDateTime), u"2/1/2025_x", 158, nullptr},
      {T(tctGuid), u"{01234567-89ab-CDEF-0123-456789ABCDEF}", 0,
       u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {T(tctGuid), u"01234567-89ab-CDEF-0123-456789ABCDEF", 44, nullptr},
      {e, u"GRUEN", 0, u"gruen"},
      {e, u"blau", 135, nullptr},
      {T(tctChar), u"xyz", 0, u"x"},
      {TTdbDataType::GetStringType(tctString, false, 3, u"", 6), u"abcdef", 0, u"abc"},
  };
  for (const auto& c : cases) {
    TTdbDataValue v;
    // A fresh value per case, so nothing from an earlier case can leak into the read-back text.
    const auto r = Raised([&] { c.Type->ConvertFromString(v, c.Text); });
    EXPECT_EQ(r.first, c.Reason) << plat::ToUtf8(c.Type->GetSqlName()) << " "
                                 << plat::ToUtf8(c.Text) << ": " << plat::ToUtf8(r.second);
    // The round trip runs only when acceptance was expected and actually happened, so a wrong
    // error is reported once rather than also as a text mismatch.
    if (c.Reason == 0 && r.first == 0) {
      EXPECT_EQ(c.Type->ConvertToString(v), c.Back);
    }
  }
  TTdbDataValue v;
  EXPECT_EQ(Raised([&] { T(tctBoolean)->ConvertFromString(v, u"yes"); }).second,
            u"Value yes of type Boolean exceeds the allowed range from False to True");
  EXPECT_EQ(Raised([&] { e->ConvertFromString(v, u"blau"); }).second,
            u"\"blau\" is not a valid enumeration value for Farbe.");
  // Writing integer 3 into a two-value enum fails with the same text as an unknown name, so
  // integer writes are checked against the value count.
  EXPECT_EQ(Raised([&] { e->SetInteger(v, 3); }).second,
            u"\"3\" is not a valid enumeration value for Farbe.");
  // A Guid text of the wrong shape is reported as a mismatch from String rather than a range or
  // date error.
  EXPECT_EQ(Raised([&] { T(tctGuid)->ConvertFromString(v, u"{x}"); }).second,
            u"Type mismatch: String->Guid");
  EXPECT_EQ(Raised([&] { T(tctDate)->ConvertFromString(v, u"29.2.2100"); }).second,
            u"\"29.2.2100\" is not a valid date");
  // Empty text is null, which a nullable type takes.
  T(tctDate, true)->ConvertFromString(v, u"");
  // An empty text stores null in a nullable type.
  EXPECT_TRUE(T(tctDate, true)->IsNull(v));
  // The same empty text into a type that is not nullable raises 47, the reason SetNull gives on
  // such a type.
  EXPECT_EQ(Raised([&] { T(tctInt16)->ConvertFromString(v, u""); }).first, 47);
}

// Binary has no text form, so ConvertToString raises 52 with a generic message instead of
// returning hex.
TEST(ConvertToString, TypesWithoutTextFormRaise52) {
  TTdbDataValue v;
  const auto* bin = TTdbDataType::GetBinaryType(tctBinary, false, 4, 6);
  bin->SetBytes(v, {1});
  EXPECT_EQ(Raised([&] { bin->ConvertToString(v); }),
            (std::pair<int, std::u16string>{52, u"Unknown error: Cannot convert to string"}));
  TTdbDataValue n;
  T(tctDate, true)->SetNull(n);
  // A null value prints as empty text rather than raising.
  EXPECT_EQ(T(tctDate, true)->ConvertToString(n), u"");
}

// Converts From (set by SetFrom) into To and returns To's text form, or the
// raised reason as "error N".
std::u16string ConvertText(const TTdbDataType* From, std::function<void(TTdbDataValue&)> SetFrom,
                           const TTdbDataType* To, bool Explicitly = false) {
  // b starts empty and Convert fills it. The null check comes before ConvertToString because a
  // null prints as empty text, and "null" keeps it apart from a genuinely empty result.
  TTdbDataValue a, b;
  SetFrom(a);
  try {
    TTdbDataType::Convert(a, b, *From, *To, Explicitly);
  } catch (const ETdbEngine& e) {
    return u"error " + plat::FromUtf8(std::to_string(e.FCode));
  }
  if (To->IsNull(b)) return u"null";
  return To->ConvertToString(b);
}

// Null into a type that is not nullable becomes its default (0, or 01.01.0001 00:00 for stamps).
// Floats truncate toward zero and any non-zero number or date is True. Dates become their serial
// day number, but an integer becomes a date only when the conversion is explicit (44 otherwise).
// Time converts to and from minutes, and a full day of 1440 minutes is out of range (140). Stamps
// convert to and from days with the time as a fraction: noon is .5, and .25 is 06:00.
TEST(Convert, BetweenTypesWithTheirRules) {
  const int32_t feb1 = EncodeDate(2025, 2, 1);
  const std::u16string feb1Days = plat::FromUtf8(std::to_string(DateToDays(feb1)));
  auto date = [&](TTdbDataValue& v) { T(tctDate)->SetDate(v, feb1); };
  auto noon = [&](TTdbDataValue& v) { T(tctDateTime)->SetTimeStamp(v, {feb1, kMsPerDay / 2}); };
  auto time = [&](TTdbDataValue& v) {
    // 90 minutes plus a 30-second part; converting to Int16 keeps only whole minutes, giving 90.
    T(tctTime)->SetTime(v, 90 * kTicksPerMinute + 30 * 10000000LL);
  };
  // The inner lambdas capture X and Ty by value because they are called after the outer lambda has
  // returned.
  auto num = [](double X) { return [X](TTdbDataValue& v) { T(tctFloat)->SetDouble(v, X); }; };
  auto i64 = [](int64_t X) { return [X](TTdbDataValue& v) { T(tctInt64)->SetInteger(v, X); }; };
  auto null = [](const TTdbDataType* Ty) { return [Ty](TTdbDataValue& v) { Ty->SetNull(v); }; };
  // A five-character VARCHAR, so a date's ten-character text is cut to "01.02".
  const auto* str5 = TTdbDataType::GetStringType(tctString, false, 5, u"", 6);

  struct {
    const char* Name;
    std::u16string Got, Want;
  } cases[] = {
      {"null into nullable",
       ConvertText(T(tctInt16, true), null(T(tctInt16, true)), T(tctInt64, true)), u"null"},
      {"null into not nullable",
       ConvertText(T(tctInt16, true), null(T(tctInt16, true)), T(tctInt64)), u"0"},
      {"null date default", ConvertText(T(tctDate, true), null(T(tctDate, true)), T(tctDateTime)),
       u"01.01.0001_00:00:00.000"},
      {"integer range", ConvertText(T(tctInt64), i64(40000), T(tctInt16)), u"error 81"},
      {"integer fits", ConvertText(T(tctInt64), i64(-7), T(tctInt16)), u"-7"},
      {"float truncates", ConvertText(T(tctFloat), num(2.7), T(tctLongInt)), u"2"},
      {"float range", ConvertText(T(tctFloat), num(1e20), T(tctLongInt)), u"error 81"},
      {"float to boolean", ConvertText(T(tctFloat), num(0.1), T(tctBoolean)), u"True"},
      {"integer to boolean", ConvertText(T(tctInt64), i64(-3), T(tctBoolean)), u"True"},
      {"date to integer", ConvertText(T(tctDate), date, T(tctLongInt)), feb1Days},
      {"date to boolean", ConvertText(T(tctDate), date, T(tctBoolean)), u"True"},
      {"integer to date implicitly", ConvertText(T(tctInt64), i64(DateToDays(feb1)), T(tctDate)),
       u"error 44"},
      {"integer to date explicitly",
       ConvertText(T(tctInt64), i64(DateToDays(feb1)), T(tctDate), true), u"01.02.2025"},
      {"time to minutes", ConvertText(T(tctTime), time, T(tctInt16)), u"90"},
      {"minutes to time", ConvertText(T(tctFloat), num(90.5), T(tctTime)), u"01:30:30.000"},
      {"minutes beyond a day", ConvertText(T(tctFloat), num(1440), T(tctTime)), u"error 140"},
      {"stamp to float", ConvertText(T(tctDateTime), noon, T(tctFloat)), feb1Days + u".5"},
      {"float to stamp", ConvertText(T(tctFloat), num(DateToDays(feb1) + 0.25), T(tctDateTime)),
       u"01.02.2025_06:00:00.000"},
      {"stamp to date", ConvertText(T(tctDateTime), noon, T(tctDate)), u"01.02.2025"},
      {"stamp to time", ConvertText(T(tctDateTime), noon, T(tctTime)), u"12:00:00.000"},
      {"date to stamp", ConvertText(T(tctDate), date, T(tctDateTime)), u"01.02.2025_00:00:00.000"},
      {"time to stamp", ConvertText(T(tctTime), time, T(tctDateTime)), u"01.01.0001_01:30:30.000"},
      {"date to text", ConvertText(T(tctDate), date, str5), u"01.02"},
      {"text to boolean",
       ConvertText(
           str5, [&](auto& v) { str5->SetAnsiString(v, "yes"); }, T(tctBoolean)),
       u"error 81"},
      {"guid to integer",
       ConvertText(
           T(tctGuid), [](auto& v) { T(tctGuid)->SetGuid(v, {}); }, T(tctLongInt)),
       u"error 44"},
  };
  // All conversions already ran while the array was built; the loop only compares, naming each
  // case on failure.
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;

  TTdbDataValue a, b;
  // Explicit conversion does not allow Guid to integer either; the message names LongInt as
  // "Integer".
  T(tctGuid)->SetGuid(a, {});
  EXPECT_EQ(Raised([&] { TTdbDataType::Convert(a, b, *T(tctGuid), *T(tctLongInt), true); }).second,
            u"Type mismatch: Guid->Integer");
}

// Only nullability, level, precision or scale differ here, and the value survives: a Float with
// scale 2 still reads 1.25 at scale 0, a Time of precision 4 prints at precision 2 and drops its
// seconds, and a String(9) truncates into a WideString(3).
TEST(Convert, SameCodeOfAnotherShapeKeepsTheValue) {
  const auto* e1 = TTdbDataType::GetEnumType(u"E", {u"a", u"b"}, false, true, 5);
  const char16_t* guid = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
  struct {
    const TTdbDataType* From;
    const TTdbDataType* To;
    const char16_t* Text;
    const char16_t* Want;
  } cases[] = {
      {TTdbDataType::GetFloatType(true, 2, 5), TTdbDataType::GetFloatType(false, 0, 6), u"1.25",
       u"1.25"},
      {TTdbDataType::GetDataType(tctDate, true, 5), T(tctDate), u"1.2.2025", u"01.02.2025"},
      {TTdbDataType::GetDateTimeType(tctDate, true, 4, true, 5), T(tctDate), u"1.2.2025",
       u"01.02.2025"},
      {TTdbDataType::GetDataType(tctInt16, true, 5), T(tctInt16), u"-3", u"-3"},
      {TTdbDataType::GetDataType(tctGuid, true, 5), T(tctGuid), guid, guid},
      {TTdbDataType::GetDataType(tctChar, true, 5), T(tctChar), u"x", u"x"},
      {TTdbDataType::GetDateTimeType(tctTime, true, 4, true, 5),
       TTdbDataType::GetDateTimeType(tctTime, false, 2, false, 6), u"7:30:10", u"07:30"},
      {TTdbDataType::GetDataType(tctDateTime, true, 5), T(tctDateTime), u"1.2.2025_7:30",
       u"01.02.2025_07:30:00.000"},
      {e1, e1->GetNullableType(false)->GetLevelType(6), u"b", u"b"},
      {TTdbDataType::GetStringType(tctString, true, 9, u"", 5),
       TTdbDataType::GetStringType(tctWideString, false, 3, u"", 6), u"abcdef", u"abc"},
  };
  for (const auto& c : cases) {
    TTdbDataValue a, b;
    c.From->ConvertFromString(a, c.Text);
    TTdbDataType::Convert(a, b, *c.From, *c.To, false);
    EXPECT_EQ(c.To->ConvertToString(b), c.Want)
        << plat::ToUtf8(c.From->GetSqlName()) << " -> " << plat::ToUtf8(c.To->GetSqlName());
  }
}

// Calculates A Op B and returns the result's text form (or "null", "error N").
std::u16string Calc(TTdbBinaryOperator Op, const TTdbDataType* TA,
                    std::function<void(TTdbDataValue&)> SetA, const TTdbDataType* TB,
                    std::function<void(TTdbDataValue&)> SetB, const char16_t* ResultSql = nullptr) {
  // GetResultDataTypeWith decides support: nullptr means the operator does not apply to these
  // types, and the values are never touched. When ResultSql is given, the chosen result type's SQL
  // name is checked too.
  TTdbDataValue a, b, r;
  SetA(a);
  SetB(b);
  const TTdbDataType* rt = TA->GetResultDataTypeWith(Op, *TB);
  if (rt == nullptr) return u"unsupported";
  if (ResultSql) {
    EXPECT_EQ(rt->GetSqlName(), ResultSql);
  }
  try {
    // The result is written into r, shaped by rt, not by either operand's type.
    TA->CalculateWith(Op, a, *TB, b, *rt, r);
  } catch (const ETdbEngine& e) {
    return u"error " + plat::FromUtf8(std::to_string(e.FCode));
  }
  // A null result is told apart from an empty text as in ConvertText.
  return rt->IsNull(r) ? u"null" : rt->ConvertToString(r);
}

TEST(Arithmetic, OperatorsOnNumbersDatesTimesAndTexts) {
  // Each helper returns a setter for one operand; captures are by value because Calc calls them
  // after the helper has returned.
  auto i = [](int16_t Code, int64_t X) {
    return [=](TTdbDataValue& v) { T(Code)->SetInteger(v, X); };
  };
  auto f = [](double X) { return [=](TTdbDataValue& v) { T(tctFloat)->SetDouble(v, X); }; };
  auto d = [](int y, int m, int dd) {
    return [=](TTdbDataValue& v) { T(tctDate)->SetDate(v, EncodeDate(y, m, dd)); };
  };
  auto dt = [](int y, int m, int dd, int32_t ms) {
    return [=](TTdbDataValue& v) { T(tctDateTime)->SetTimeStamp(v, {EncodeDate(y, m, dd), ms}); };
  };
  auto tm = [](int64_t Minutes) {
    return [=](TTdbDataValue& v) { T(tctTime)->SetTime(v, Minutes * kTicksPerMinute); };
  };
  auto s = [](const char16_t* X) {
    return [=](TTdbDataValue& v) {
      TTdbDataType::GetStringType(tctString, false, 10, u"", 6)->SetWideString(v, X);
    };
  };
  // A null Int16 operand, used with a nullable Int16 type.
  auto nul = [](TTdbDataValue& v) { T(tctInt16, true)->SetNull(v); };
  const auto* S10 = TTdbDataType::GetStringType(tctString, false, 10, u"", 6);

  // Int16 plus LongInt widens to BigInt so 60000 fits, but a product beyond Int64 raises 43. Div
  // truncates toward zero (-7 div 2 = -3) and Mod takes the dividend's sign (-1); division by zero
  // raises 178 for Div and Divide alike, and Divide on integers yields DOUBLE. Or on integers
  // works bitwise (5|2 = 7), and a null operand gives null.
  struct {
    const char* Name;
    std::u16string Got, Want;
  } cases[] = {
      {"int plus",
       Calc(dboPlus, T(tctInt16), i(tctInt16, 30000), T(tctLongInt), i(tctLongInt, 30000),
            u"BigInt"),
       u"60000"},
      {"int overflow",
       Calc(dboMultiply, T(tctInt64), i(tctInt64, INT64_MAX), T(tctInt16), i(tctInt16, 2)),
       u"error 43"},
      {"int div", Calc(dboDiv, T(tctInt16), i(tctInt16, -7), T(tctInt16), i(tctInt16, 2)), u"-3"},
      {"int mod", Calc(dboMod, T(tctInt16), i(tctInt16, -7), T(tctInt16), i(tctInt16, 2)), u"-1"},
      {"int div zero", Calc(dboDiv, T(tctInt16), i(tctInt16, 1), T(tctInt16), i(tctInt16, 0)),
       u"error 178"},
      {"int divide is float",
       Calc(dboDivide, T(tctInt16), i(tctInt16, 7), T(tctInt16), i(tctInt16, 2), u"DOUBLE"),
       u"3.5"},
      {"float divide zero", Calc(dboDivide, T(tctFloat), f(1), T(tctFloat), f(0)), u"error 178"},
      {"mixed", Calc(dboMinus, T(tctFloat), f(0.5), T(tctByte), i(tctByte, 2)), u"-1.5"},
      {"boolean and",
       Calc(dboAnd, T(tctBoolean), i(tctBoolean, 1), T(tctBoolean), i(tctBoolean, 0), u"Boolean"),
       u"False"},
      {"bits or", Calc(dboOr, T(tctInt16), i(tctInt16, 5), T(tctInt16), i(tctInt16, 2)), u"7"},
      {"null operand", Calc(dboPlus, T(tctInt16, true), nul, T(tctInt16), i(tctInt16, 1)), u"null"},
      {"date minus date", Calc(dboMinus, T(tctDate), d(2025, 3, 1), T(tctDate), d(2024, 3, 1)),
       u"365"},
      {"date plus days",
       Calc(dboPlus, T(tctDate), d(2024, 2, 28), T(tctInt16), i(tctInt16, 2), u"Date"),
       u"01.03.2024"},
      {"days plus date", Calc(dboPlus, T(tctInt16), i(tctInt16, 1), T(tctDate), d(2024, 12, 31)),
       u"01.01.2025"},
      {"date minus days", Calc(dboMinus, T(tctDate), d(2025, 1, 1), T(tctInt16), i(tctInt16, 1)),
       u"31.12.2024"},
      {"date beyond 9999", Calc(dboPlus, T(tctDate), d(9999, 12, 31), T(tctInt16), i(tctInt16, 1)),
       u"error 43"},
      {"date plus fraction",
       Calc(dboPlus, T(tctDate), d(2025, 2, 1), T(tctFloat), f(1.5), u"TimeStamp"),
       u"02.02.2025_12:00:00.000"},
      {"stamp minus fraction",
       Calc(dboMinus, T(tctDateTime), dt(2025, 2, 1, 0), T(tctFloat), f(0.25)),
       u"31.01.2025_18:00:00.000"},
      {"stamp plus days",
       Calc(dboPlus, T(tctDateTime), dt(2025, 2, 1, 5), T(tctInt16), i(tctInt16, 3)),
       u"04.02.2025_00:00:00.005"},
      {"stamp minus stamp",
       Calc(dboMinus, T(tctDateTime), dt(2025, 2, 2, 0), T(tctDateTime),
            dt(2025, 2, 1, kMsPerDay / 4), u"DOUBLE"),
       u"0.75"},
      {"time wraps forward", Calc(dboPlus, T(tctTime), tm(23 * 60), T(tctInt16), i(tctInt16, 90)),
       u"00:30:00.000"},
      {"time wraps backward", Calc(dboMinus, T(tctTime), tm(30), T(tctFloat), f(60.5)),
       u"23:29:30.000"},
      {"time plus many days", Calc(dboPlus, T(tctTime), tm(30), T(tctFloat), f(1440.0 * 1e9 + 15)),
       u"00:45:00.000"},
      {"time minus time", Calc(dboMinus, T(tctTime), tm(30), T(tctTime), tm(120), u"DOUBLE"),
       u"-90"},
      {"concatenation", Calc(dboPlus, S10, s(u"ab"), S10, s(u"\u00E4\u00DF"), u"VARCHAR(20)"),
       u"ab\u00E4\u00DF"},
      {"guids",
       Calc(
           dboPlus, T(tctGuid), [](auto& v) { T(tctGuid)->SetGuid(v, {}); }, T(tctGuid),
           [](auto& v) { T(tctGuid)->SetGuid(v, {}); }),
       u"unsupported"},
      {"text times", Calc(dboMultiply, S10, s(u"a"), S10, s(u"b")), u"unsupported"},
  };
  // The calculations already ran while the array was built; this loop only compares.
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;

  TTdbDataValue a, b, r;
  T(tctGuid)->SetGuid(a, {});
  T(tctGuid)->SetGuid(b, {});
  // Calling CalculateWith directly, skipping the result-type check, raises a generic message for
  // the unsupported pair.
  EXPECT_EQ(
      Raised([&] { T(tctGuid)->CalculateWith(dboPlus, a, *T(tctGuid), b, *T(tctGuid), r); }).second,
      u"Cannot perform this operation on these data types.");
}

TEST(Arithmetic, UnaryOperators) {
  const auto* e = TTdbDataType::GetEnumType(u"E", {u"a", u"b"}, false, false, 6);
  const auto* w = TTdbDataType::GetStringType(tctWideString, false, 10, u"", 6);
  TTdbDataValue v, r;
  // Integer 1 is the first enum value "a"; duoInc steps to the next declared value, giving "b".
  e->SetInteger(v, 1);
  e->CalculateWith(duoInc, v, *e->GetResultDataType(duoInc), r);
  EXPECT_EQ(e->ConvertToString(r), u"b");
  // Incrementing the last value raises instead of wrapping to the first; v is the output here.
  EXPECT_EQ(Raised([&] { e->CalculateWith(duoInc, r, *e, v); }).second, u"Enum overflow");

  // Upper casing maps Greek and Latin-1 letters but leaves ß as one ß, so the length does not
  // change; lowering reverses it exactly.
  w->SetWideString(v, u"Stra\u00DFe \u00E4\u03B1");
  w->CalculateWith(duoStringUpper, v, *w, r);
  EXPECT_EQ(w->GetWideString(r), u"STRA\u00DFE \u00C4\u0391");
  w->CalculateWith(duoStringLower, r, *w, v);
  EXPECT_EQ(w->GetWideString(v), u"stra\u00DFe \u00E4\u03B1");

  T(tctBoolean)->SetInteger(v, 1);
  T(tctBoolean)->CalculateWith(duoNot, v, *T(tctBoolean), r);
  EXPECT_EQ(T(tctBoolean)->GetInteger(r), 0);
  // Negating INT64_MIN has no Int64 result and raises 43, the same reason as the multiply overflow
  // above.
  T(tctInt64)->SetInteger(v, INT64_MIN);
  EXPECT_EQ(Raised([&] { T(tctInt64)->CalculateWith(duoMinus, v, *T(tctInt64), r); }).first, 43);
  T(tctGuid)->SetGuid(v, {});
  // The unary message differs from the binary one for the same Guid type.
  EXPECT_EQ(Raised([&] { T(tctGuid)->CalculateWith(duoMinus, v, *T(tctGuid), r); }).second,
            u"Cannot perform the operation on this data type.");
}

}  // namespace
}  // namespace tdb
