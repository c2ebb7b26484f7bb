// Dates and their text forms, comparison, conversion and arithmetic of values.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "engine/storage/dwBytes.h"
#include "platform/Locale.h"

namespace tdb {

namespace {

// Widens each char to one char16_t unit; the callers here pass digits, signs, letters and
// punctuation produced by std::to_string or snprintf, so no multi-byte handling is needed.
std::u16string Ascii(const std::string& S) { return std::u16string(S.begin(), S.end()); }

std::u16string Num(int64_t X) { return Ascii(std::to_string(X)); }

// Pads the magnitude with leading zeros to Width digits and only then adds the sign, so Pad(-7, 3)
// gives "-007". A value with more digits than Width is never cut: Pad(12345, 4) gives "12345".
std::u16string Pad(int64_t X, int Width) {
  std::string s = std::to_string(X < 0 ? -X : X);
  while (static_cast<int>(s.size()) < Width) s.insert(s.begin(), '0');
  if (X < 0) s.insert(s.begin(), '-');
  return Ascii(s);
}

bool AllDigits(std::u16string_view S) {
  // An empty component counts as not numeric, so "1..2024" or a trailing colon fails the date and
  // time parsers.
  if (S.empty()) return false;
  for (char16_t c : S)
    if (c < u'0' || c > u'9') return false;
  return true;
}

int64_t DigitsValue(std::u16string_view S) {
  // Expects text already checked with AllDigits. It has no overflow guard: each caller caps the
  // length first (at most 4, 3 or 2 digits).
  int64_t v = 0;
  for (char16_t c : S) v = v * 10 + (c - u'0');
  return v;
}

int64_t FloorDiv(int64_t A, int64_t B) {
  int64_t q = A / B;
  // C++ division truncates toward zero, so one is subtracted when there is a remainder and the
  // signs differ. FloorDiv(-1, 10) gives -1 where -1 / 10 gives 0. This places a negative
  // millisecond total on the day before.
  if ((A % B != 0) && ((A < 0) != (B < 0))) --q;
  return q;
}

// Days of the years 0 .. Year-1.
int64_t DaysBeforeYear(int64_t Year) {
  // Proleptic Gregorian count in which year 0 is a leap year; valid for Year >= 0. Year 1 gives
  // 365 + 1 - 1 + 1 = 366, and Year 5 gives 1825 + 2 - 1 + 1 = 1827 (years 0 and 4 leap).
  return 365 * Year + (Year + 3) / 4 - (Year + 99) / 100 + (Year + 399) / 400;
}

// Days before each month in a common year, indexed by month number 1..12; slot 0 only pads so that
// a month indexes directly. kMonthStart[3] is 59 (January plus February).
const int kMonthStart[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

}  // namespace

// ---------------------------------------------------------------------------
// Dates

bool IsLeapYear(int32_t Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int32_t DaysInMonth(int32_t Year, int32_t Month) {
  static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returning 0 for a bad month makes every later "Day <= DaysInMonth" test fail for any day of at
  // least 1. That is how DecodeDate and TextToDate reject month 0 or 13 without a separate check.
  if (Month < 1 || Month > 12) return 0;
  return Month == 2 && IsLeapYear(Year) ? 29 : kDays[Month - 1];
}

int32_t EncodeDate(int32_t Year, int32_t Month, int32_t Day) {
  // Packs the day into the low 5 bits, the month into the next 4 and the year above bit 9, with no
  // range check. 15.03.2024 becomes 2024*512 + 3*32 + 15 = 1036399. Fields sit most significant
  // first, so codes of valid dates order like the dates themselves.
  return Year * 512 + Month * 32 + Day;
}

bool DecodeDate(int32_t Code, int32_t& Year, int32_t& Month, int32_t& Day) {
  // Zero and negative codes are rejected at once. Otherwise the three fields are written even when
  // the function then returns false.
  if (Code <= 0) return false;
  Year = Code >> 9;
  Month = (Code >> 5) & 15;
  Day = Code & 31;
  return Year >= 1 && Year <= 9999 && Day >= 1 && Day <= DaysInMonth(Year, Month);
}

int64_t DateToDays(int32_t Code) {
  // Does not validate the code. A month outside 1..12 is clamped so that kMonthStart is never
  // indexed out of range, and the day is used as it stands. Callers that need a real date run
  // StampMs or DecodeDate first.
  const int32_t y = Code >> 9, m = (Code >> 5) & 15, d = Code & 31;
  const int mm = m < 1 ? 1 : (m > 12 ? 12 : m);
  int64_t doy = kMonthStart[mm] + d;
  if (mm > 2 && IsLeapYear(y)) ++doy;
  // Day 1 is 1 January of year 0, so 1 January of year 1 is 367. 15.03.2024 gives
  // DaysBeforeYear(2024) = 739251, plus 59 + 15, plus 1 for the leap day, which is 739326.
  return DaysBeforeYear(y) + doy;
}

int32_t DaysToDate(int64_t Days) {
  // Only day numbers from 367 (1 January of year 1) through the last day of year 9999 are
  // accepted. Anything else returns 0, which acts as the failure value because every valid code is
  // at least 512 + 32 + 1.
  if (Days <= DaysBeforeYear(1) || Days > DaysBeforeYear(10000)) return 0;
  // 365.2425 is the mean Gregorian year, so the estimate is at most a year off. The two loops then
  // settle y so that DaysBeforeYear(y) < Days <= DaysBeforeYear(y + 1). For 739326 the estimate is
  // already 2024.
  int64_t y = static_cast<int64_t>(static_cast<double>(Days - 1) / 365.2425);
  while (DaysBeforeYear(y + 1) < Days) ++y;
  while (DaysBeforeYear(y) >= Days) --y;
  int64_t doy = Days - DaysBeforeYear(y);  // 1-based
  const int32_t year = static_cast<int32_t>(y);
  int32_t m = 1;
  // Stops at the first month whose leap-adjusted end reaches the day of the year. December is left
  // as m == 12 when the loop runs out. For day of year 75 in 2024, January ends at 31 and February
  // at 60, and March (ending at 91) is the first to hold it.
  for (; m < 12; ++m) {
    const int64_t next = kMonthStart[m + 1] + (m + 1 > 2 && IsLeapYear(year) ? 1 : 0);
    if (doy <= next) break;
  }
  // Subtracting the start of the found month gives the 1-based day: 75 - 60 = 15, so 739326
  // returns the code for 15.03.2024.
  const int64_t start = kMonthStart[m] + (m > 2 && IsLeapYear(year) ? 1 : 0);
  return EncodeDate(year, m, static_cast<int32_t>(doy - start));
}

std::u16string DateToText(int32_t Code) {
  // Code 0 prints as empty text. Other codes are printed without validation as "DD.MM.YYYY", which
  // is the day-first dotted form TextToDate reads back; 1036399 gives "15.03.2024".
  if (Code == 0) return {};
  return Pad(Code & 31, 2) + u"." + Pad((Code >> 5) & 15, 2) + u"." + Pad(Code >> 9, 4);
}

std::u16string TimeToText(int64_t Ticks, int16_t Precision) {
  // Hours are not wrapped at 24. Precision 1 prints hours only; 2, 3 and 4 add minutes, seconds
  // and milliseconds in turn. 45296789 ms at precision 3 gives "12:34:56", and the ".789" appears
  // only at precision 4.
  const int64_t ms = Ticks / kTicksPerMs;
  std::u16string s = Pad(ms / 3600000, 2);
  if (Precision >= 2) s += u":" + Pad(ms / 60000 % 60, 2);
  if (Precision >= 3) s += u":" + Pad(ms / 1000 % 60, 2);
  if (Precision >= 4) s += u"." + Pad(ms % 1000, 3);
  return s;
}

std::u16string TimeStampToText(const TTdbTimeStamp& T) {
  // TTdbTimeStamp.Time holds milliseconds, so it is scaled back to ticks for TimeToText. It is
  // always printed at full precision, joined by "_", one of the two separators TextToTimeStamp
  // accepts.
  return DateToText(T.Date) + u"_" + TimeToText(static_cast<int64_t>(T.Time) * kTicksPerMs, 4);
}

bool TextToDate(std::u16string_view S, int32_t& Code) {
  // The first '.', '/' or '-' decides the layout, and the second separator must be the same
  // character, so "15.03-2024" fails. Any further separator lands in the third part and fails
  // AllDigits there.
  size_t p1 = S.find_first_of(u"./-");
  if (p1 == std::u16string_view::npos) return false;
  const char16_t sep = S[p1];
  const size_t p2 = S.find(sep, p1 + 1);
  if (p2 == std::u16string_view::npos) return false;
  const std::u16string_view a = S.substr(0, p1), b = S.substr(p1 + 1, p2 - p1 - 1),
                            c = S.substr(p2 + 1);
  if (!AllDigits(a) || !AllDigits(b) || !AllDigits(c)) return false;
  std::u16string_view ys, ms, ds;
  // '.' means day.month.year, '/' means month/day/year and '-' means year-month-day, so
  // "03/15/2024" and "2024-03-15" both give 15.03.2024.
  if (sep == u'.') {
    ds = a, ms = b, ys = c;
  } else if (sep == u'/') {
    ms = a, ds = b, ys = c;
  } else {
    ys = a, ms = b, ds = c;
  }
  // The length caps also keep DigitsValue within int32_t. A year written with three or four
  // digits, such as "0024", is taken literally.
  if (ys.size() > 4 || ms.size() > 2 || ds.size() > 2) return false;
  int32_t y = static_cast<int32_t>(DigitsValue(ys));
  const int32_t m = static_cast<int32_t>(DigitsValue(ms));
  const int32_t d = static_cast<int32_t>(DigitsValue(ds));
  // A year of one or two digits pivots at 30: "15.03.24" is 2024 and "1.1.75" is 1975.
  if (ys.size() <= 2) y += y < 30 ? 2000 : 1900;
  if (y < 1 || y > 9999 || d < 1 || d > DaysInMonth(y, m)) return false;
  Code = EncodeDate(y, m, d);
  return true;
}

bool TextToTime(std::u16string_view S, int64_t& Ticks) {
  // Missing parts stay 0, so "7" is 07:00:00 and "7:05" is 07:05:00.
  int64_t parts[3] = {0, 0, 0};
  int64_t ms = 0;
  std::u16string_view rest = S;
  // The fraction is handled first and cut off, so the colon loop below sees only "h:n:s".
  const size_t dot = rest.find(u'.');
  if (dot != std::u16string_view::npos) {
    const std::u16string_view frac = rest.substr(dot + 1);
    if (!AllDigits(frac) || frac.size() > 3) return false;
    ms = DigitsValue(frac);
    // Scales the fraction to milliseconds by its length: ".5" is 500, ".05" is 50 and ".123" is
    // 123.
    for (size_t i = frac.size(); i < 3; ++i) ms *= 10;
    rest = rest.substr(0, dot);
  }
  int n = 0;
  for (;;) {
    const size_t colon = rest.find(u':');
    const std::u16string_view part = rest.substr(0, colon);
    // The n >= 3 test runs before parts[n] is written, so a fourth colon part is rejected and
    // never written past the array. An empty part, as in "12::00", fails AllDigits.
    if (!AllDigits(part) || part.size() > 2 || n >= 3) return false;
    parts[n++] = DigitsValue(part);
    if (colon == std::u16string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  // Milliseconds belong to a full "h:n:s" time.
  if (dot != std::u16string_view::npos && n < 3) return false;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
  // "7:05" gives (7*60 + 5)*60 = 25500 seconds, then milliseconds, then ticks. The fraction is
  // added in whole milliseconds.
  Ticks = ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000 * kTicksPerMs + ms * kTicksPerMs;
  return true;
}

bool TextToTimeStamp(std::u16string_view S, TTdbTimeStamp& T) {
  // Splits at the first '_' or space. With no separator the whole text must be a date and the time
  // stays 0, i.e. midnight.
  const size_t sep = S.find_first_of(u"_ ");
  int32_t date = 0;
  if (!TextToDate(S.substr(0, sep), date)) return false;
  int64_t ticks = 0;
  if (sep != std::u16string_view::npos && !TextToTime(S.substr(sep + 1), ticks)) return false;
  // T is written only after both parts have parsed. TextToTime yields whole milliseconds, so
  // dividing back to milliseconds loses nothing.
  T.Date = date;
  T.Time = static_cast<int32_t>(ticks / kTicksPerMs);
  return true;
}

// ---------------------------------------------------------------------------
// GUID text

std::u16string GuidToString(const TTdbGuid& G) {
  // The braced 8-4-4-4-12 form is 38 characters plus the terminator, well inside 40. The first two
  // bytes of Data4 form the fourth group and the other six form the last.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.Data1,
                G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                G.Data4[5], G.Data4[6], G.Data4[7]);
  return Ascii(buf);
}

bool GuidFromString(std::u16string_view S, TTdbGuid& G) {
  // The layout is checked before any digit is read: exactly 38 characters, braces at both ends and
  // dashes at 9, 14, 19 and 24. Anything else, including text without braces, returns false.
  if (S.size() != 38 || S[0] != u'{' || S[37] != u'}' || S[9] != u'-' || S[14] != u'-' ||
      S[19] != u'-' || S[24] != u'-')
    return false;
  // Accepts hex digits in either case. Len is at most 8, so the 64-bit accumulator cannot
  // overflow.
  auto hex = [&](size_t Pos, size_t Len, uint64_t& Out) {
    Out = 0;
    for (size_t i = Pos; i < Pos + Len; ++i) {
      const char16_t c = S[i];
      int v;
      if (c >= u'0' && c <= u'9')
        v = c - u'0';
      else if (c >= u'A' && c <= u'F')
        v = c - u'A' + 10;
      else if (c >= u'a' && c <= u'f')
        v = c - u'a' + 10;
      else
        return false;
      Out = Out * 16 + static_cast<uint64_t>(v);
    }
    return true;
  };
  uint64_t d1, d2, d3, b;
  // Data1, Data2 and Data3 sit at 1..8, 10..13 and 15..18, between the braces and dashes checked
  // above.
  if (!hex(1, 8, d1) || !hex(10, 4, d2) || !hex(15, 4, d3)) return false;
  TTdbGuid g;
  g.Data1 = static_cast<uint32_t>(d1);
  g.Data2 = static_cast<uint16_t>(d2);
  g.Data3 = static_cast<uint16_t>(d3);
  // After the third dash come two bytes at 20 and 22, then the last dash at 24, then six bytes
  // from 25 to 36.
  const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, b)) return false;
    g.Data4[i] = static_cast<uint8_t>(b);
  }
  // The result is built in a local and copied out only at the end, so G is left untouched on any
  // failure.
  G = g;
  return true;
}

// ---------------------------------------------------------------------------
// Families of types for comparison, conversion and arithmetic

namespace {

// Groups column types that behave alike, so comparison, conversion and arithmetic can reason about
// a dozen kinds instead of every column type.
enum TFamily {
  fNull,
  fInt,
  fBool,
  fFloat,
  fText,
  fDate,
  fTime,
  fDateTime,
  fEnum,
  fGuid,
  fBinary,
  fRelation
};

TFamily FamilyOf(const TTdbDataType& T) {
  // Record ids and links count as plain integers. Any column type not listed falls to fRelation,
  // which conversion refuses in both directions.
  switch (T.FColumnType) {
    case tctNull:
      return fNull;
    case tctBoolean:
      return fBool;
    case tctInt16:
    case tctByte:
    case tctRecordId:
    case tctLink:
    case tctLongInt:
    case tctInt64:
      return fInt;
    case tctFloat:
      return fFloat;
    case tctChar:
    case tctString:
    case tctMemo:
    case tctWideString:
    case tctWideMemo:
      return fText;
    case tctDate:
      return fDate;
    case tctTime:
      return fTime;
    case tctDateTime:
      return fDateTime;
    case tctEnum:
      return fEnum;
    case tctGuid:
      return fGuid;
    case tctBlob:
    case tctBinary:
      return fBinary;
    default:
      return fRelation;
  }
}

// Booleans count as numeric, so they mix with integers and floats in comparison and arithmetic.
bool IsNumeric(TFamily F) { return F == fInt || F == fBool || F == fFloat; }

// Swaps less and greater so that a result computed with the operands exchanged reads for the
// original order. Equal and unknown pass through unchanged.
int Mirror(int R) { return R == tcrLess ? tcrGreater : (R == tcrGreater ? tcrLess : R); }

int FromSign(int S) { return S < 0 ? tcrLess : (S > 0 ? tcrGreater : tcrEqual); }

// Whole value as milliseconds since day 1 (for time stamps and dates).
int64_t StampMs(const TTdbTimeStamp& T) {
  // Validates the date first and throws error 137 with its text if it is not a real date. Several
  // callers call it only for this check and discard the result. The total counts milliseconds from
  // day 1, as numbered by DateToDays.
  int32_t y, m, d;
  if (!DecodeDate(T.Date, y, m, d)) throw ETdbEngine(137, DateToText(T.Date));
  return DateToDays(T.Date) * kMsPerDay + T.Time;
}

TTdbTimeStamp MsToStamp(int64_t Ms) {
  // FloorDiv keeps the time of day non-negative for any total. Totals that fall before year 1 or
  // after year 9999 give DaysToDate 0 and are reported as a DateTime range error.
  const int64_t days = FloorDiv(Ms, kMsPerDay);
  const int32_t date = DaysToDate(days);
  if (date == 0) throw ETdbEngine(43, u"DateTime");
  return {date, static_cast<int32_t>(Ms - days * kMsPerDay)};
}

bool IsAnsiText(const TTdbDataType& T) {
  // True only for the single-byte text types; the wide string and memo types are excluded.
  return T.FColumnType == tctChar || T.FColumnType == tctString || T.FColumnType == tctMemo;
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparison

bool TTdbDataType::CanCompareTo(const TTdbDataType& Other) const {
  // The base type compares only with Null. The subclasses below widen this, and Compare asks both
  // sides, so one side's acceptance is enough.
  return Other.FColumnType == tctNull;
}

int TTdbDataType::CompareTo(const TTdbDataValue& This, const TTdbDataValue& Other,
                            const TTdbDataType& OtherType, TStrCmpOptions) const {
  // Any Null operand gives tcrUnknown before the type check, so a Null never raises "cannot
  // compare".
  if (OtherType.FColumnType == tctNull || IsNull(This) || OtherType.IsNull(Other))
    return tcrUnknown;
  const TFamily a = FamilyOf(*this), b = FamilyOf(OtherType);
  if (!CanCompareTo(OtherType)) throw ETdbEngine(135, u"Cannot compare these types");
  // Either side being float decides float comparison, using a relative tolerance of 1e-15. 100 and
  // 100.00000000000001 differ by about 1.4e-14 over a sum of 200, so they compare equal. Two
  // values whose absolute sum is at most 1e-15 are always equal.
  if (a == fFloat || b == fFloat) {
    const double x = GetDouble(This), y = OtherType.GetDouble(Other);
    // Equal within 15 significant digits.
    const double sum = std::fabs(x) + std::fabs(y);
    if (sum <= 1e-15 || std::fabs(x - y) / sum <= 1e-15) return tcrEqual;
    return x < y ? tcrLess : tcrGreater;
  }
  if ((a == fInt || a == fBool) && (b == fInt || b == fBool)) {
    const int64_t x = GetInteger(This), y = OtherType.GetInteger(Other);
    return x < y ? tcrLess : (x > y ? tcrGreater : tcrEqual);
  }
  if (a == fEnum && b == fEnum) {
    const int64_t x = GetInteger(This), y = OtherType.GetInteger(Other);
    return x < y ? tcrLess : (x > y ? tcrGreater : tcrEqual);
  }
  // In this base path only the first byte of each text is compared, as an unsigned value, and an
  // empty text counts as 0. Longer texts are compared by TTdbStringType::CompareTo.
  if (a == fText && b == fText) {  // Char with Char: the unsigned byte
    const std::string x = GetAnsiString(This), y = OtherType.GetAnsiString(Other);
    const uint8_t cx = x.empty() ? 0 : static_cast<uint8_t>(x[0]);
    const uint8_t cy = y.empty() ? 0 : static_cast<uint8_t>(y[0]);
    return cx < cy ? tcrLess : (cx > cy ? tcrGreater : tcrEqual);
  }
  if (a == fGuid && b == fGuid)
    return FromSign(CompareGuidBytes(ValuePart(This.Slice()), OtherType.ValuePart(Other.Slice())));
  throw ETdbEngine(135, u"Cannot compare these types");
}

bool TTdbIntegerType::CanCompareTo(const TTdbDataType& Other) const {
  const TFamily f = FamilyOf(Other);
  // Integer and float columns compare with any numeric family, booleans included, so both reach
  // the shared numeric branches of the base CompareTo.
  return f == fNull || IsNumeric(f);
}

bool TTdbFloatType::CanCompareTo(const TTdbDataType& Other) const {
  const TFamily f = FamilyOf(Other);
  return f == fNull || IsNumeric(f);
}

bool TTdbCharType::CanCompareTo(const TTdbDataType& Other) const {
  // A Char compares directly only with Char. Char against String works because the String side
  // accepts it and Compare mirrors the result.
  return Other.FColumnType == tctNull || Other.FColumnType == tctChar;
}

bool TTdbEnumType::CanCompareTo(const TTdbDataType& Other) const {
  return Other.FColumnType == tctNull || Other.FColumnType == tctEnum;
}

bool TTdbGuidType::CanCompareTo(const TTdbDataType& Other) const {
  return Other.FColumnType == tctNull || Other.FColumnType == tctGuid;
}

bool TTdbStringType::CanCompareTo(const TTdbDataType& Other) const {
  return Other.FColumnType == tctNull || Other.IsText();
}

int TTdbStringType::CompareTo(const TTdbDataValue& This, const TTdbDataValue& Other,
                              const TTdbDataType& OtherType, TStrCmpOptions Options) const {
  if (OtherType.FColumnType == tctNull || IsNull(This) || OtherType.IsNull(Other))
    return tcrUnknown;
  if (!OtherType.IsText()) throw ETdbEngine(135, u"Cannot compare these types");
  // The column's own options are merged with the caller's, and the locale is always this
  // (left-hand) column's.
  const TStrCmpOptions opts = FStrCmpOptions | Options;
  if (IsAnsiText(*this) && IsAnsiText(OtherType)) {
    // When both sides are single-byte, a Char operand is read with GetAnsiString and other types
    // with GetPAnsiChar. Any wide operand sends both sides to the wide comparison.
    if (OtherType.FColumnType == tctChar)
      return FromSign(
          CompareAnsiStrings(GetPAnsiChar(This), OtherType.GetAnsiString(Other), FLocaleId, opts));
    return FromSign(
        CompareAnsiStrings(GetPAnsiChar(This), OtherType.GetPAnsiChar(Other), FLocaleId, opts));
  }
  return FromSign(
      CompareWideStrings(GetWideString(This), OtherType.GetWideString(Other), FLocaleId, opts));
}

bool TTdbDateTimeType::CanCompareTo(const TTdbDataType& Other) const {
  if (Other.FColumnType == tctNull) return true;
  // A Time compares only with Time, while Date and DateTime compare with each other.
  if (FColumnType == tctTime) return Other.FColumnType == tctTime;
  return Other.FColumnType == tctDate || Other.FColumnType == tctDateTime;
}

int TTdbDateTimeType::CompareTo(const TTdbDataValue& This, const TTdbDataValue& Other,
                                const TTdbDataType& OtherType, TStrCmpOptions) const {
  if (OtherType.FColumnType == tctNull || IsNull(This) || OtherType.IsNull(Other))
    return tcrUnknown;
  if (!CanCompareTo(OtherType)) throw ETdbEngine(135, u"Cannot compare these types");
  if (FColumnType == tctTime) {
    // Times compare as raw ticks.
    const int64_t x = GetTime(This), y = OtherType.GetTime(Other);
    return x < y ? tcrLess : (x > y ? tcrGreater : tcrEqual);
  }
  // Date codes order like the days they name; a date compares as its midnight.
  const TTdbTimeStamp x = GetTimeStamp(This), y = OtherType.GetTimeStamp(Other);
  // Only DateTime operands have their dates checked here, and the scratch y/m/d fields are
  // discarded. A bad date raises error 135.
  if (FColumnType == tctDateTime || OtherType.FColumnType == tctDateTime) {
    int32_t yy, mm, dd;
    if ((FColumnType == tctDateTime && !DecodeDate(x.Date, yy, mm, dd)) ||
        (OtherType.FColumnType == tctDateTime && !DecodeDate(y.Date, yy, mm, dd)))
      throw ETdbEngine(135, u"Invalid time stamp in CompareTimeStamps");
  }
  // Works because of the packing in EncodeDate: 29.02.2024 has month 2 in bits that outrank any
  // day, so its code is below that of 01.03.2024.
  if (x.Date != y.Date) return x.Date < y.Date ? tcrLess : tcrGreater;
  if (x.Time != y.Time) return x.Time < y.Time ? tcrLess : tcrGreater;
  return tcrEqual;
}

bool TTdbDataType::CanCompare(const TTdbDataType& Type1, const TTdbDataType& Type2) {
  // Either direction suffices because Compare tries both.
  return Type1.CanCompareTo(Type2) || Type2.CanCompareTo(Type1);
}

int TTdbDataType::Compare(const TTdbDataValue& Value1, const TTdbDataValue& Value2,
                          const TTdbDataType& Type1, const TTdbDataType& Type2,
                          TStrCmpOptions Options) {
  // Type1 is asked first. When only Type2 accepts, the values are swapped and the result is
  // mirrored, so Char against String returns the String comparison turned around.
  if (Type1.CanCompareTo(Type2)) return Type1.CompareTo(Value1, Value2, Type2, Options);
  if (Type2.CanCompareTo(Type1)) return Mirror(Type2.CompareTo(Value2, Value1, Type1, Options));
  throw ETdbEngine(135, u"Cannot compare these types");
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

std::u16string FloatText(double D) {
  char buf[40];
  // Prints 15 significant digits, the same precision the float comparison treats as equal. Large
  // or small values come out in exponent form such as "1e+20", which ParseFloat accepts back.
  std::snprintf(buf, sizeof buf, "%.15g", D);
  return Ascii(buf);
}

std::u16string Trim(std::u16string_view S) {
  // Only spaces and tabs are removed, from both ends.
  size_t a = 0, b = S.size();
  while (a < b && (S[a] == u' ' || S[a] == u'\t')) ++a;
  while (b > a && (S[b - 1] == u' ' || S[b - 1] == u'\t')) --b;
  return std::u16string(S.substr(a, b - a));
}

// Decimal integer with optional sign; false when it is none or overflows.
bool ParseInt(std::u16string_view S, int64_t& Out) {
  // A lone sign or empty text fails. Before each step, v > (UINT64_MAX - d) / 10 proves that v*10
  // + d still fits in 64 unsigned bits.
  size_t i = 0;
  bool neg = false;
  if (i < S.size() && (S[i] == u'+' || S[i] == u'-')) neg = S[i++] == u'-';
  if (i >= S.size()) return false;
  uint64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < u'0' || S[i] > u'9') return false;
    const uint64_t d = S[i] - u'0';
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) {
    // A negative magnitude may reach 2^63. That case maps straight to INT64_MIN, because negating
    // 2^63 as int64_t would overflow. "-9223372036854775808" parses, and "9223372036854775808"
    // fails.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    Out = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    Out = static_cast<int64_t>(v);
  }
  return true;
}

bool ParseFloat(std::u16string_view S, double& Out) {
  // The character whitelist keeps strtod from accepting things like "inf", "nan", hex forms or
  // blanks. The input must be fully consumed and finite, so "1e999" fails.
  if (S.empty() || S.size() > 64) return false;
  std::string a;
  for (char16_t c : S) {
    const bool ok =
        (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' || c == u'E';
    if (!ok) return false;
    a += static_cast<char>(c);
  }
  char* end = nullptr;
  Out = std::strtod(a.c_str(), &end);
  return end == a.c_str() + a.size() && std::isfinite(Out);
}

}  // namespace

std::u16string TTdbDataType::ConvertToString(const TTdbDataValue& V) const {
  const TFamily f = FamilyOf(*this);
  // Binary and relation types throw before the Null test, so even a Null blob cannot become text.
  // Other Null values give empty text.
  if (f == fBinary || f == fRelation) throw ETdbEngine(52, u"Cannot convert to string");
  if (IsNull(V)) return {};
  switch (f) {
    case fInt:
      return Num(GetInteger(V));
    case fBool:
      return GetInteger(V) != 0 ? u"True" : u"False";
    case fFloat:
      return FloatText(GetDouble(V));
    case fText:
      return GetWideString(V);
    case fDate:
      return DateToText(GetDate(V));
    case fTime:
      // Times print at the column's FPrecision, whereas DateTime values always print with
      // milliseconds.
      return TimeToText(GetTime(V), static_cast<const TTdbDateTimeType*>(this)->FPrecision);
    case fDateTime:
      return TimeStampToText(GetTimeStamp(V));
    case fEnum: {
      const int64_t x = GetInteger(V);
      const auto& items = static_cast<const TTdbEnumType*>(this)->FEnumItems;
      // Enum values are 1-based positions in FEnumItems, and a value outside 1..size gives empty
      // text.
      return x >= 1 && x <= static_cast<int64_t>(items.size()) ? items[x - 1].Name : u"";
    }
    case fGuid:
      return GuidToString(GetGuid(V));
    default:
      return {};
  }
}

void TTdbDataType::ConvertFromString(TTdbDataValue& V, std::u16string_view S) const {
  const TFamily f = FamilyOf(*this);
  // Text is stored exactly as given, without trimming.
  if (f == fText) {
    SetWideString(V, S.data(), S.size());
    return;
  }
  if (f == fBinary || f == fRelation) throw ETdbEngine(44, u"String->" + GetScriptName());
  // Numbers may stand between blanks; dates and times must be exact, so a
  // trailing character makes them invalid.
  const bool number = f == fInt || f == fFloat || f == fBool;
  // After trimming, empty text, or text of blanks for numbers, becomes Null.
  const std::u16string t = number ? Trim(S) : std::u16string(S);
  if (t.empty()) {
    SetNull(V);
    return;
  }
  switch (f) {
    case fInt: {
      int64_t x = 0;
      // When ParseInt fails, the text is tested again as a float and as plain digits to tell a
      // range error from a format error. "99999999999999999999" raises error 81 with the type's
      // limits, while "12a" or "1.5" raise error 46.
      if (!ParseInt(t, x)) {
        double d = 0;
        // A well-formed number too large for 64 bits is a range error.
        if (ParseFloat(t, d) && AllDigits(t[0] == u'-' || t[0] == u'+' ? t.substr(1) : t)) {
          const auto* it = static_cast<const TTdbIntegerType*>(this);
          throw ETdbEngine(81, {t, GetSqlName(), Num(it->MinValue()), Num(it->MaxValue())});
        }
        throw ETdbEngine(46, t);
      }
      SetInteger(V, x);
      return;
    }
    case fBool:
      // Only the words True and False are accepted, compared with SameIdentifier. Numeric text
      // such as "1" is reported as error 81 with False and True as the allowed values.
      if (SameIdentifier(t, u"True"))
        SetInteger(V, 1);
      else if (SameIdentifier(t, u"False"))
        SetInteger(V, 0);
      else
        throw ETdbEngine(81, {t, GetSqlName(), u"False", u"True"});
      return;
    case fFloat: {
      double d = 0;
      if (!ParseFloat(t, d)) throw ETdbEngine(46, t);
      SetDouble(V, d);
      return;
    }
    case fDate: {
      int32_t code = 0;
      if (!TextToDate(t, code)) throw ETdbEngine(137, t);
      SetDate(V, code);
      return;
    }
    case fTime: {
      int64_t ticks = 0;
      if (!TextToTime(t, ticks)) throw ETdbEngine(140, t);
      SetTime(V, ticks);
      return;
    }
    case fDateTime: {
      TTdbTimeStamp ts;
      if (!TextToTimeStamp(t, ts)) throw ETdbEngine(158, t);
      SetTimeStamp(V, ts);
      return;
    }
    case fEnum: {
      const auto* e = static_cast<const TTdbEnumType*>(this);
      // FindItem returns the 1-based item number, and 0 means no match.
      const int32_t x = e->FindItem(t);
      if (x == 0)
        throw ETdbEngine(135, TdbFormat(u"\"%s\" is not a valid enumeration value for %s.",
                                        {t, e->FName.empty() ? GetSqlName() : e->FName}));
      SetInteger(V, x);
      return;
    }
    case fGuid: {
      TTdbGuid g;
      if (!GuidFromString(t, g)) throw ETdbEngine(44, u"String->Guid");
      SetGuid(V, g);
      return;
    }
    default:
      throw ETdbEngine(44, u"String->" + GetScriptName());
  }
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

bool CanConvertTypes(const TTdbDataType& From, const TTdbDataType& To) {
  // A Null source converts to anything except a relation, relations never convert, and nothing
  // converts to Null. Text converts both ways with every family except binary, so GUIDs can be
  // parsed from text.
  const TFamily a = FamilyOf(From), b = FamilyOf(To);
  if (a == fNull) return b != fRelation;
  if (a == fRelation || b == fRelation || b == fNull) return false;
  if (a == b) return true;
  if (b == fText) return a != fBinary;
  if (a == fText) return b != fBinary;
  // Date and DateTime convert to numbers, but Date and Time never convert into each other. An enum
  // can be set only from an integer or another enum.
  switch (b) {
    case fInt:
    case fBool:
    case fFloat:
      return IsNumeric(a) || a == fDate || a == fTime || a == fDateTime || a == fEnum;
    case fDate:
      return a == fInt || a == fFloat || a == fDateTime;
    case fTime:
      return a == fInt || a == fFloat || a == fDateTime;
    case fDateTime:
      return a == fInt || a == fFloat || a == fDate || a == fTime;
    case fEnum:
      return a == fInt;
    default:
      return false;
  }
}

void ConvertValue(const TTdbDataType& FromType, const TTdbDataValue& From,
                  const TTdbDataType& ToType, TTdbDataValue& To, bool Explicitly) {
  if (!CanConvertTypes(FromType, ToType))
    throw ETdbEngine(44, FromType.GetScriptName() + u"->" + ToType.GetScriptName());
  // A Null source becomes Null when the target allows it, and otherwise the target's default
  // value.
  if (FromType.FColumnType == tctNull || FromType.IsNull(From)) {
    if (ToType.FNullable)
      ToType.SetNull(To);
    else
      ToType.GetDefault(To);
    return;
  }
  // The same type object on both sides allows a plain Assign with no conversion.
  if (&FromType == &ToType) {
    ToType.Assign(To, From);
    return;
  }
  const TFamily a = FamilyOf(FromType), b = FamilyOf(ToType);
  // Conversions to or from text go through ConvertToString and ConvertFromString, so all the
  // parsing rules there apply, including trimming of numbers.
  if (b == fText) {
    ToType.SetWideString(To, FromType.ConvertToString(From));
    return;
  }
  if (a == fText) {
    ToType.ConvertFromString(To, FromType.GetWideString(From));
    return;
  }
  switch (b) {
    case fInt:
    case fBool:
      switch (a) {
        case fInt:
        case fBool:
        case fEnum:
          ToType.SetInteger(To, FromType.GetInteger(From));
          return;
        case fFloat:
          ToType.SetDouble(To, FromType.GetDouble(From));
          return;
        case fDate:
          // Any non-Null date is true as a boolean. As an integer it is its day number, so
          // 15.03.2024 gives 739326.
          if (b == fBool) return ToType.SetInteger(To, 1);
          ToType.SetInteger(To, DateToDays(FromType.GetDate(From)));
          return;
        case fTime:
          // A time becomes whole minutes, with seconds truncated: 12:34:56 gives 754.
          ToType.SetInteger(To, FromType.GetTime(From) / kTicksPerMinute);
          return;
        case fDateTime:
          if (b == fBool) return ToType.SetInteger(To, 1);
          // StampMs validates and is never negative, so the division gives whole days, the same
          // number as the date alone.
          ToType.SetInteger(To, StampMs(FromType.GetTimeStamp(From)) / kMsPerDay);
          return;
        default:
          break;
      }
      break;
    case fFloat:
      switch (a) {
        case fFloat:
          ToType.SetDouble(To, FromType.GetDouble(From));
          return;
        case fInt:
        case fBool:
        case fEnum:
          ToType.SetDouble(To, static_cast<double>(FromType.GetInteger(From)));
          return;
        case fDate:
          ToType.SetDouble(To, static_cast<double>(DateToDays(FromType.GetDate(From))));
          return;
        case fTime:
          // Integer division runs before the cast, so the float also holds whole minutes only.
          // Time minus time, by contrast, keeps the fraction.
          ToType.SetDouble(To, static_cast<double>(FromType.GetTime(From) / kTicksPerMinute));
          return;
        case fDateTime: {
          const TTdbTimeStamp t = FromType.GetTimeStamp(From);
          StampMs(t);  // validates the date
          // Whole days plus the fraction of a day: 15.03.2024_12:00 gives 739326.5.
          ToType.SetDouble(To, static_cast<double>(DateToDays(t.Date)) +
                                   static_cast<double>(t.Time) / kMsPerDay);
          return;
        }
        default:
          break;
      }
      break;
    case fDate:
      if (a == fDate) return ToType.SetDate(To, FromType.GetDate(From));
      if (a == fDateTime) return ToType.SetDate(To, FromType.GetTimeStamp(From).Date);
      if (a == fInt || a == fFloat) {
        // Numbers become dates only in explicit conversions. The value is truncated, and the
        // 1..4e6 guard keeps the int64 cast in range before DaysToDate rejects anything outside
        // years 1..9999. 739326 gives 15.03.2024.
        if (!Explicitly)
          throw ETdbEngine(44, FromType.GetScriptName() + u"->" + ToType.GetScriptName());
        const double d = std::trunc(FromType.GetDouble(From));
        const int32_t code = (d >= 1 && d <= 4e6) ? DaysToDate(static_cast<int64_t>(d)) : 0;
        if (code == 0) throw ETdbEngine(137, FromType.ConvertToString(From));
        return ToType.SetDate(To, code);
      }
      break;
    case fTime:
      if (a == fDateTime)
        return ToType.SetTime(To,
                              static_cast<int64_t>(FromType.GetTimeStamp(From).Time) * kTicksPerMs);
      if (a == fInt || a == fFloat) {
        // The number counts minutes, so 90 gives 01:30. A negative value, a value beyond
        // kMaxTimeTicks, or NaN (every comparison false) raises error 140.
        const double ticks = FromType.GetDouble(From) * static_cast<double>(kTicksPerMinute);
        if (!(ticks >= 0 && ticks <= static_cast<double>(kMaxTimeTicks)))
          throw ETdbEngine(140, FromType.ConvertToString(From));
        return ToType.SetTime(To, static_cast<int64_t>(ticks));
      }
      if (a == fTime) return ToType.SetTime(To, FromType.GetTime(From));
      break;
    case fDateTime:
      if (a == fDate) return ToType.SetTimeStamp(To, {FromType.GetDate(From), 0});
      if (a == fTime)
        return ToType.SetTimeStamp(
            To, {kDefaultDate, static_cast<int32_t>(FromType.GetTime(From) / kTicksPerMs)});
      if (a == fInt || a == fFloat) {
        const double d = FromType.GetDouble(From);
        // floor rather than trunc, so the fraction is always the positive part of a day: 739326.25
        // gives 15.03.2024_06:00:00.000.
        const double days = std::floor(d);
        const int32_t code =
            (days >= 1 && days <= 4e6) ? DaysToDate(static_cast<int64_t>(days)) : 0;
        if (code == 0) throw ETdbEngine(158, FromType.ConvertToString(From));
        int32_t ms = static_cast<int32_t>(std::llround((d - days) * kMsPerDay));
        // Rounding can give a full day for fractions just under 1. Clamping to the last
        // millisecond keeps the result on the same date.
        if (ms >= kMsPerDay) ms = kMsPerDay - 1;
        return ToType.SetTimeStamp(To, {code, ms});
      }
      if (a == fDateTime) return ToType.SetTimeStamp(To, FromType.GetTimeStamp(From));
      break;
    case fEnum:
      if (a == fInt || a == fEnum) return ToType.SetInteger(To, FromType.GetInteger(From));
      break;
    case fGuid:
      return ToType.SetGuid(To, FromType.GetGuid(From));
    case fBinary:
      // Blob to Blob with equal data size is a raw Assign; every other binary pair is copied
      // through GetBytes and SetBytes.
      if (FromType.FColumnType == tctBlob && FromType.GetDataSize() == ToType.GetDataSize() &&
          ToType.FColumnType == tctBlob) {
        ToType.Assign(To, From);
        return;
      }
      return ToType.SetBytes(To, FromType.GetBytes(From));
    default:
      break;
  }
  throw ETdbEngine(44, FromType.GetScriptName() + u"->" + ToType.GetScriptName());
}

}  // namespace

bool TTdbDataType::CanConvertTo(const TTdbDataType& To) const { return CanConvertTypes(*this, To); }
bool TTdbDataType::CanConvertFrom(const TTdbDataType& From) const {
  return CanConvertTypes(From, *this);
}
void TTdbDataType::ConvertTo(const TTdbDataValue& From, TTdbDataValue& To,
                             const TTdbDataType& ToType, bool Explicitly) const {
  ConvertValue(*this, From, ToType, To, Explicitly);
}
void TTdbDataType::ConvertFrom(TTdbDataValue& To, const TTdbDataValue& From,
                               const TTdbDataType& FromType, bool Explicitly) const {
  ConvertValue(FromType, From, *this, To, Explicitly);
}

void TTdbDataType::Convert(const TTdbDataValue& FromValue, TTdbDataValue& ToValue,
                           const TTdbDataType& FromType, const TTdbDataType& ToType,
                           bool Explicitly) {
  // The target type is asked first and the source second, and both consult CanConvertTypes.
  if (ToType.CanConvertFrom(FromType))
    ToType.ConvertFrom(ToValue, FromValue, FromType, Explicitly);
  else if (FromType.CanConvertTo(ToType))
    FromType.ConvertTo(FromValue, ToValue, ToType, Explicitly);
  else
    throw ETdbEngine(44, FromType.GetScriptName() + u"->" + ToType.GetScriptName());
}

// ---------------------------------------------------------------------------
// Arithmetic

namespace {

const TTdbDataType* Int64Type(bool Nullable, int16_t Level) {
  // Integer results are always widened to Int64 with the operands' nullability and level.
  return TTdbDataType::GetDataType(tctInt64, Nullable, Level);
}
const TTdbDataType* FloatType(bool Nullable, int16_t Level) {
  return TTdbDataType::GetFloatType(Nullable, 0, Level);
}

// Being noreturn lets the switch defaults in CalculateWith end without a return value.
[[noreturn]] void NoOperation() {
  throw ETdbEngine(135, u"Cannot perform this operation on these data types.");
}

void CheckOverflow(bool Overflow) {
  // Takes the flag produced by the GCC/Clang __builtin_*_overflow checks.
  if (Overflow) throw ETdbEngine(43, u"BigInt");
}

}  // namespace

const TTdbDataType* TTdbDataType::GetSuperType() const {
  // Integers widen to Int64 and text widens to a wide memo of maximum length, keeping nullability
  // and level. Every other type is its own super type.
  const TFamily f = FamilyOf(*this);
  if (f == fInt) return Int64Type(FNullable, FLevel);
  if (f == fText) return GetStringType(tctWideMemo, FNullable, INT32_MAX, u"", FLevel);
  return this;
}

// A nullptr result means the operator is not supported, and CalculateWith throws on it. Minus and
// Not on a boolean give Int64 and Boolean respectively. Time and Boolean have no increment.
const TTdbDataType* TTdbDataType::GetResultDataType(TTdbUnaryOperator Op) const {
  const TFamily f = FamilyOf(*this);
  switch (Op) {
    case duoMinus:
      if (f == fInt || f == fBool) return Int64Type(FNullable, FLevel);
      if (f == fFloat) return this;
      return nullptr;
    case duoNot:
      if (f == fBool) return this;
      if (f == fInt) return Int64Type(FNullable, FLevel);
      return nullptr;
    case duoInc:
      if (f == fInt) return Int64Type(FNullable, FLevel);
      if (f == fFloat || f == fDate || f == fEnum || f == fDateTime) return this;
      return nullptr;
    case duoStringUpper:
    case duoStringLower:
      return f == fText ? this : nullptr;
  }
  return nullptr;
}

const TTdbDataType* TTdbDataType::GetResultDataTypeWith(TTdbBinaryOperator Op,
                                                        const TTdbDataType& Other) const {
  const TFamily a = FamilyOf(*this), b = FamilyOf(Other);
  // The result is nullable when either operand is, and takes the higher level of the two.
  const bool n = FNullable || Other.FNullable;
  const int16_t lv = FLevel > Other.FLevel ? FLevel : Other.FLevel;
  if (a == fNull && b == fNull) return this;
  // A Null operand yields the other operand's type made nullable.
  if (a == fNull) return Other.GetNullableType(true);
  if (b == fNull) return GetNullableType(true);
  const bool ia = a == fInt || a == fBool, ib = b == fInt || b == fBool;
  const bool na = IsNumeric(a), nb = IsNumeric(b);
  switch (Op) {
    case dboPlus:
    case dboMinus:
      if (ia && ib) return Int64Type(n, lv);
      if (na && nb) return FloatType(n, lv);
      // Date minus Date counts days as Int64, Date plus or minus an integer stays a Date, and
      // integer plus Date is allowed but integer minus Date is not.
      if (a == fDate && b == fDate && Op == dboMinus) return Int64Type(n, lv);
      if (a == fDate && ib) return GetNullableType(n);
      if (ia && b == fDate && Op == dboPlus) return Other.GetNullableType(n);
      // A fractional shift turns a Date or DateTime into a DateTime of precision 4.
      if ((a == fDate || a == fDateTime) && b == fFloat)
        return GetDateTimeType(tctDateTime, n, 4, false, lv);
      if (a == fFloat && (b == fDate || b == fDateTime) && Op == dboPlus)
        return GetDateTimeType(tctDateTime, n, 4, false, lv);
      if (a == fDateTime && ib) return GetNullableType(n);
      if (ia && b == fDateTime && Op == dboPlus) return Other.GetNullableType(n);
      // DateTime minus DateTime or Date gives a float count of days, and Time minus Time gives
      // float minutes.
      if (a == fDateTime && (b == fDateTime || b == fDate) && Op == dboMinus)
        return FloatType(n, lv);
      if (a == fTime && nb) return GetNullableType(n);
      if (na && b == fTime && Op == dboPlus) return Other.GetNullableType(n);
      if (a == fTime && b == fTime && Op == dboMinus) return FloatType(n, lv);
      if (a == fText && b == fText && Op == dboPlus) {
        const auto& x = static_cast<const TTdbDataType&>(*this);
        // The result is wide if either side is wide, and memo if either side is memo. It is also
        // memo if the summed length exceeds 16382 wide or 32764 single-byte characters. A Char
        // counts as length 1, so String(20) + Char gives String(21), while WideString(10000) +
        // WideString(8000) gives WideMemo.
        const bool wide = x.FColumnType == tctWideString || x.FColumnType == tctWideMemo ||
                          Other.FColumnType == tctWideString || Other.FColumnType == tctWideMemo;
        const bool memo = x.FColumnType == tctMemo || x.FColumnType == tctWideMemo ||
                          Other.FColumnType == tctMemo || Other.FColumnType == tctWideMemo;
        auto len = [](const TTdbDataType& T) -> int64_t {
          return T.FColumnType == tctChar ? 1 : static_cast<const TTdbStringType&>(T).FMaxLength;
        };
        const int64_t total = len(*this) + len(Other);
        // The collation comes from the left operand only; a Char on the left gives none.
        const std::u16string coll =
            FColumnType == tctChar ? u"" : static_cast<const TTdbStringType*>(this)->FCollationName;
        if (memo || total > (wide ? 16382 : 32764))
          return GetStringType(wide ? tctWideMemo : tctMemo, n, INT32_MAX, coll, lv);
        return GetStringType(wide ? tctWideString : tctString, n, static_cast<int32_t>(total), coll,
                             lv);
      }
      return nullptr;
    case dboMultiply:
      if (ia && ib) return Int64Type(n, lv);
      if (na && nb) return FloatType(n, lv);
      return nullptr;
    case dboDivide:
      // Division always gives a float, even for two integers; Div and Mod are integer-only.
      return na && nb ? FloatType(n, lv) : nullptr;
    case dboDiv:
    case dboMod:
      return ia && ib ? Int64Type(n, lv) : nullptr;
    case dboAnd:
    case dboOr:
      // Two booleans keep And and Or logical. Once any integer takes part, they become bitwise on
      // Int64.
      if (a == fBool && b == fBool) return GetDataType(tctBoolean, n, lv);
      if (ia && ib) return Int64Type(n, lv);
      return nullptr;
  }
  return nullptr;
}

void TTdbDataType::CalculateWith(TTdbBinaryOperator Op, const TTdbDataValue& This,
                                 const TTdbDataType& OtherType, const TTdbDataValue& Other,
                                 const TTdbDataType& ResultType, TTdbDataValue& Result) const {
  // Unsupported pairs are rejected before the Null test, so even Null operands of wrong types
  // throw.
  if (GetResultDataTypeWith(Op, OtherType) == nullptr) NoOperation();
  if (FColumnType == tctNull || OtherType.FColumnType == tctNull || IsNull(This) ||
      OtherType.IsNull(Other)) {
    if (ResultType.FNullable)
      ResultType.SetNull(Result);
    else
      Result.InitValue();
    return;
  }
  // The result family, not the operands, picks the branch below.
  const TFamily a = FamilyOf(*this), b = FamilyOf(OtherType), r = FamilyOf(ResultType);
  const bool minus = Op == dboMinus;
  // Integer results.
  if (r == fInt || r == fBool) {
    // Date difference in days, after both dates are validated: 04.04.2024 - 15.03.2024 is 20.
    if (a == fDate && b == fDate) {
      StampMs({GetDate(This), 0});
      StampMs({OtherType.GetDate(Other), 0});
      return ResultType.SetInteger(
          Result, DateToDays(GetDate(This)) - DateToDays(OtherType.GetDate(Other)));
    }
    const int64_t x = GetInteger(This), y = OtherType.GetInteger(Other);
    int64_t v = 0;
    switch (Op) {
      case dboPlus:
        CheckOverflow(__builtin_add_overflow(x, y, &v));
        break;
      case dboMinus:
        CheckOverflow(__builtin_sub_overflow(x, y, &v));
        break;
      case dboMultiply:
        CheckOverflow(__builtin_mul_overflow(x, y, &v));
        break;
      case dboDiv:
      case dboMod:
        if (y == 0) throw ETdbEngine(178);
        // INT64_MIN / -1 does not fit, so Div throws while Mod gives its true value 0. Otherwise
        // C++ truncation applies: -7 Div 2 is -3 and -7 Mod 2 is -1.
        if (x == INT64_MIN && y == -1) {
          if (Op == dboDiv) throw ETdbEngine(43, u"BigInt");
          v = 0;
        } else {
          v = Op == dboDiv ? x / y : x % y;
        }
        break;
      case dboAnd:
        v = r == fBool ? ((x != 0 && y != 0) ? 1 : 0) : (x & y);
        break;
      case dboOr:
        v = r == fBool ? ((x != 0 || y != 0) ? 1 : 0) : (x | y);
        break;
      default:
        NoOperation();
    }
    return ResultType.SetInteger(Result, v);
  }
  if (r == fFloat) {
    // Time difference in minutes with fraction: 12:00:30 - 12:00:00 gives 0.5.
    if (a == fTime && b == fTime) {
      return ResultType.SetDouble(
          Result, static_cast<double>(GetTime(This) - OtherType.GetTime(Other)) / kTicksPerMinute);
    }
    if (a == fDateTime || a == fDate) {
      // Both sides are validated through StampMs, and the difference is in days with fraction:
      // 16.03.2024_06:00 minus 15.03.2024 gives 1.25.
      const int64_t d = StampMs(GetTimeStamp(This)) - StampMs(OtherType.GetTimeStamp(Other));
      return ResultType.SetDouble(Result, static_cast<double>(d) / kMsPerDay);
    }
    const double x = GetDouble(This), y = OtherType.GetDouble(Other);
    double v = 0;
    switch (Op) {
      case dboPlus:
        v = x + y;
        break;
      case dboMinus:
        v = x - y;
        break;
      case dboMultiply:
        v = x * y;
        break;
      case dboDivide:
        // Only an exact zero divisor throws error 178.
        if (y == 0) throw ETdbEngine(178);
        v = x / y;
        break;
      default:
        NoOperation();
    }
    return ResultType.SetDouble(Result, v);
  }
  if (r == fText) {
    // Text addition concatenates both text forms, so operands of any text kind mix.
    std::u16string s = ConvertToString(This) + OtherType.ConvertToString(Other);
    return ResultType.SetWideString(Result, s);
  }
  // Operand order does not matter for sums: put the date/time side first.
  const bool swap = (b == fDate || b == fDateTime || b == fTime) && a != b && IsNumeric(a);
  const TTdbDataType& dt = swap ? OtherType : *this;
  const TTdbDataValue& dv = swap ? Other : This;
  const TTdbDataType& nt = swap ? *this : OtherType;
  const TTdbDataValue& nv = swap ? This : Other;
  const TFamily da = FamilyOf(dt), nb = FamilyOf(nt);
  if (r == fDate) {
    const int64_t days = nt.GetInteger(nv);
    StampMs({dt.GetDate(dv), 0});
    // The 0..4e6 guard keeps the day count in range for DaysToDate. 15.03.2024 + 20 is day 739346,
    // which is 04.04.2024.
    const int64_t res = DateToDays(dt.GetDate(dv)) + (minus ? -days : days);
    const int32_t code = (res > 0 && res < 4000000) ? DaysToDate(res) : 0;
    if (code == 0) throw ETdbEngine(43, u"Date");
    return ResultType.SetDate(Result, code);
  }
  if (r == fDateTime) {
    const int64_t base = StampMs(dt.GetTimeStamp(dv));
    double shiftDays = nb == fFloat ? nt.GetDouble(nv) : static_cast<double>(nt.GetInteger(nv));
    if (minus) shiftDays = -shiftDays;
    // Shifts of 4e6 days or more, and NaN, are rejected before llround. MsToStamp then throws if
    // the sum leaves years 1..9999. 15.03.2024_00:00 + 1.5 gives 16.03.2024_12:00.
    if (!(std::fabs(shiftDays) < 4e6)) throw ETdbEngine(43, u"DateTime");
    const int64_t shift = std::llround(shiftDays * kMsPerDay);
    (void)da;
    return ResultType.SetTimeStamp(Result, MsToStamp(base + shift));
  }
  if (r == fTime) {
    // The number counts minutes, and the result wraps around midnight in both directions: 23:30 +
    // 90 gives 01:00, and 00:15 - 30 gives a shift of -15 minutes, which wraps to 23:45.
    double minutes = nt.GetDouble(nv);
    if (minus) minutes = -minutes;
    if (!std::isfinite(minutes)) throw ETdbEngine(43, u"Time");
    // Whole days do not move a time of day; what is left fits the ticks.
    minutes = std::fmod(minutes, 1440.0);
    const int64_t shift =
        std::llround(minutes * static_cast<double>(kTicksPerMinute)) % kTicksPerDay;
    int64_t t = (dt.GetTime(dv) + shift) % kTicksPerDay;
    if (t < 0) t += kTicksPerDay;
    // Whole units of the target's precision: writing truncates.
    return ResultType.SetTime(Result, t);
  }
  NoOperation();
}

void TTdbDataType::CalculateWith(TTdbUnaryOperator Op, const TTdbDataValue& This,
                                 const TTdbDataType& ResultType, TTdbDataValue& Result) const {
  if (GetResultDataType(Op) == nullptr)
    throw ETdbEngine(135, u"Cannot perform the operation on this data type.");
  // Null handling matches the binary form: a nullable result becomes Null, and otherwise Result is
  // only initialized.
  if (IsNull(This)) {
    if (ResultType.FNullable)
      ResultType.SetNull(Result);
    else
      Result.InitValue();
    return;
  }
  const TFamily f = FamilyOf(*this);
  switch (Op) {
    case duoMinus:
      if (f == fFloat) return ResultType.SetDouble(Result, -GetDouble(This));
      {
        const int64_t x = GetInteger(This);
        // Negating INT64_MIN would overflow, so it throws a BigInt range error.
        if (x == INT64_MIN) throw ETdbEngine(43, u"BigInt");
        return ResultType.SetInteger(Result, -x);
      }
    case duoNot:
      if (f == fBool) return ResultType.SetInteger(Result, GetInteger(This) != 0 ? 0 : 1);
      // Booleans flip logically, while integers are complemented bitwise: Not 5 gives -6.
      return ResultType.SetInteger(Result, ~GetInteger(This));
    case duoInc:
      switch (f) {
        case fFloat:
          return ResultType.SetDouble(Result, GetDouble(This) + 1);
        case fDate: {
          StampMs({GetDate(This), 0});
          // Validates first; the day after 31.12.9999 gives DaysToDate 0 and a Date range error.
          const int32_t code = DaysToDate(DateToDays(GetDate(This)) + 1);
          if (code == 0) throw ETdbEngine(43, u"Date");
          return ResultType.SetDate(Result, code);
        }
        case fDateTime:
          return ResultType.SetTimeStamp(Result,
                                         MsToStamp(StampMs(GetTimeStamp(This)) + kMsPerDay));
        case fEnum: {
          const int64_t x = GetInteger(This) + 1;
          // Moves to the next item number and throws once it passes the item count.
          if (x > static_cast<int64_t>(static_cast<const TTdbEnumType*>(this)->FEnumItems.size()))
            throw ETdbEngine(135, u"Enum overflow");
          return ResultType.SetInteger(Result, x);
        }
        default: {
          const int64_t x = GetInteger(This);
          if (x == INT64_MAX) throw ETdbEngine(43, u"BigInt");
          return ResultType.SetInteger(Result, x + 1);
        }
      }
    case duoStringUpper:
    case duoStringLower: {
      std::u16string s = GetWideString(This);
      // Each UTF-16 unit is mapped on its own, so the length never changes.
      for (auto& c : s) c = Op == duoStringUpper ? plat::UpperCaseChar(c) : plat::LowerCaseChar(c);
      return ResultType.SetWideString(Result, s);
    }
  }
}

}  // namespace tdb
