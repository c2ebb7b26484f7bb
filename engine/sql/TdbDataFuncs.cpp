// The function library: its list, typing and computing. The contract is in
// TdbDataFuncs.h.
#include "engine/sql/TdbDataFuncs.h"

#include <algorithm>
#include <cmath>

#include "engine/sql/TdbSqlFunctionValues.h"
#include "engine/storage/TdbCommon.h"
#include "platform/Calendar.h"
#include "platform/Text.h"

namespace tdb {

namespace {

constexpr int16_t kLevel = 6;

// Builds the table that List() holds. Each row gives the id, class name, SQL name, parameter
// column types, the number of arguments that must be given, and the result column type. List
// promises TTdbDataFuncId order, and the rows follow it. Parameters past the minimum are filled
// with defaults by the SQL node, so TimeStr's precision and MakeTime's seconds and milliseconds
// are optional.
std::vector<TTdbDataFunc> MakeList() {
  const int16_t F = tctFloat, W = tctWideString, L = tctLongInt, I = tctInt64, B = tctByte,
                S = tctInt16, D = tctDate, T = tctTime, DT = tctDateTime, Str = tctString;
  return {
      {dfiSin, u"Math", u"Sin", {F}, 1, F},
      {dfiCos, u"Math", u"Cos", {F}, 1, F},
      {dfiAtan, u"Math", u"ArcTan", {F}, 1, F},
      {dfiAscii, u"String", u"Ascii", {W}, 1, L},
      {dfiPos, u"String", u"Pos", {W, W}, 2, L},
      {dfiScan, u"String", u"Scan", {W, W}, 2, L},
      {dfiLeftStr, u"String", u"LeftStr", {W, L}, 2, W},
      {dfiRightStr, u"String", u"RightStr", {W, L}, 2, W},
      {dfiFillStr, u"String", u"FillStr", {W, L}, 2, W},
      {dfiHexStr, u"String", u"HexStr", {L, I}, 1, W},
      {dfiYear, u"DateTime", u"Year", {D}, 1, S},
      {dfiMonth, u"DateTime", u"Month", {D}, 1, B},
      {dfiWeek, u"DateTime", u"Week", {D}, 1, B},
      {dfiDayOfWeek, u"DateTime", u"DayOfWeek", {D}, 1, W},
      {dfiWeekDayNo, u"DateTime", u"WeekDayNo", {D}, 1, B},
      {dfiDay, u"DateTime", u"Day", {D}, 1, B},
      {dfiHour, u"DateTime", u"Hour", {DT}, 1, B},
      {dfiMinute, u"DateTime", u"Minute", {DT}, 1, B},
      {dfiSecond, u"DateTime", u"Second", {DT}, 1, B},
      {dfiMillisecond, u"DateTime", u"Millisecond", {DT}, 1, S},
      {dfiCombineDateTime, u"DateTime", u"CombineDateTime", {D, T}, 2, DT},
      {dfiMakeTime, u"DateTime", u"MakeTime", {B, B, B, S}, 2, T},
      {dfiMakeDate, u"DateTime", u"MakeDate", {S, B, B}, 3, D},
      {dfiMakeTimeStamp, u"DateTime", u"MakeDateTime", {S, B, B, B, B, B, S}, 5, DT},
      {dfiTimeStr, u"DateTime", u"TimeStr", {T, B}, 1, Str},
      {dfiDateStr, u"DateTime", u"DateStr", {D}, 1, Str},
      {dfiDateTimeStr, u"DateTime", u"DateTimeStr", {DT, B}, 1, Str},
      {dfiNewGuid, u"", u"NewGuid", {}, 0, tctGuid},
  };
}

// These are the four integer column types. WorkType widens all of them to Int64.
bool IsIntegerCode(int16_t Code) {
  return Code == tctByte || Code == tctInt16 || Code == tctLongInt || Code == tctInt64;
}

// The type a parameter is read in: integers as Int64 and texts unbounded,
// so that a range check, not the conversion, refuses a value.
const TTdbDataType* WorkType(int16_t Code) {
  if (IsIntegerCode(Code)) return TTdbDataType::GetDataType(tctInt64, true, kLevel);
  switch (Code) {
    case tctFloat:
      return TTdbDataType::GetFloatType(true, 0, kLevel);
    case tctWideString:
      return TTdbDataType::GetStringType(tctWideMemo, true, INT32_MAX, u"", kLevel);
    case tctDate:
    case tctDateTime:
      return TTdbDataType::GetDateTimeType(Code, true, 4, false, kLevel);
    case tctTime:
      return TTdbDataType::GetDateTimeType(tctTime, true, 4, true, kLevel);
    // Parameter indices past the last one arrive here as -1 and get no work type. AcceptsArgument
    // then answers false and Calculate throws 177.
    default:
      return nullptr;
  }
}

// Gives a nullable string type of the given code and length. It is used for the fixed-size text
// results and for the wide-string parameter type.
const TTdbDataType* TextResult(int16_t Code, int32_t Length) {
  return TTdbDataType::GetStringType(Code, true, Length, u"", kLevel);
}

// Converts N to decimal digits in UTF-16, used only to build the error messages below.
std::u16string Num(int64_t N) { return plat::FromUtf8(std::to_string(N)); }

// Refuses with 137 a year outside 1..9999, a month outside 1..12, or a day outside
// 1..DaysInMonth(Y, M). The check runs on the raw Int64 values. Because || short-circuits, the
// int32 casts for DaysInMonth happen only after Y and M have passed their range checks. The
// message joins the three numbers with hyphens, without padding.
void CheckDate(int64_t Y, int64_t M, int64_t D) {
  if (Y < 1 || Y > 9999 || M < 1 || M > 12 || D < 1 ||
      D > DaysInMonth(static_cast<int32_t>(Y), static_cast<int32_t>(M)))
    throw ETdbEngine(137, Num(Y) + u"-" + Num(M) + u"-" + Num(D));
}

// Refuses with 140 any field outside a clock's range: hours 0..23, minutes and seconds 0..59,
// milliseconds 0..999. The message is "h:m:s.ms", unpadded.
void CheckTime(int64_t H, int64_t M, int64_t S, int64_t Ms) {
  if (H < 0 || H > 23 || M < 0 || M > 59 || S < 0 || S > 59 || Ms < 0 || Ms > 999)
    throw ETdbEngine(140, Num(H) + u":" + Num(M) + u":" + Num(S) + u"." + Num(Ms));
}

// Returns the milliseconds since midnight. For 1, 2, 3, 4 the result is ((1*60+2)*60+3)*1000+4 =
// 3723004. Callers run CheckTime first, so the result stays below one day.
int64_t TimeMs(int64_t H, int64_t M, int64_t S, int64_t Ms) {
  return ((H * 60 + M) * 60 + S) * 1000 + Ms;
}

// A stored date that decodes to no date (a damaged record) is refused, not read.
void SplitDate(int32_t Code, int32_t& Y, int32_t& M, int32_t& D) {
  if (!DecodeDate(Code, Y, M, D)) throw ETdbEngine(137, Num(Code));
}

// Maps the precision argument: 0 becomes 3, 1 and every negative value become 2, values 2 to 4
// stay as they are, and anything above 4 becomes 4. For example, 7 gives 4.
int16_t TimePrecision(int64_t P) {
  if (P == 0) return 3;
  if (P < 2) return 2;
  return P > 4 ? 4 : static_cast<int16_t>(P);
}

// Sets a text result, refusing one longer than the type holds.
void SetText(const TTdbDataType& T, TTdbDataValue& Result, const std::u16string& S,
             const char16_t* Name) {
  // Only string types carry a maximum length, so any other result type is set without a check. The
  // length counts UTF-16 code units, and the function's name goes into the 171 message.
  if (auto* st = dynamic_cast<const TTdbStringType*>(&T))
    if (static_cast<int64_t>(S.size()) > st->FMaxLength) throw ETdbEngine(171, Name);
  T.SetWideString(Result, S);
}

}  // namespace

// This is a function-local static, so C++ builds it once even under concurrent first calls. The
// vector is never changed afterwards, so the pointers that FindDataFunc hands out stay valid for
// the life of the process.
const std::vector<TTdbDataFunc>& TTdbDataFunc::List() {
  static const std::vector<TTdbDataFunc> list = MakeList();
  return list;
}

// Searches linearly. Names of a different length are skipped before any characters are compared.
// The case fold maps only ASCII a-z to A-Z, so any other letters must match exactly. On a miss,
// DataFunc is set to null as well as returning false.
bool TTdbDataFunc::FindDataFunc(const std::u16string& Name, const TTdbDataFunc*& DataFunc) {
  for (const TTdbDataFunc& f : List()) {
    if (f.FName.size() != Name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < Name.size(); ++i) {
      char16_t a = Name[i], b = f.FName[i];
      if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
      if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
      same = a == b;
    }
    if (same) {
      DataFunc = &f;
      return true;
    }
  }
  DataFunc = nullptr;
  return false;
}

int16_t TTdbDataFunc::GetParameterColumnType(int16_t ParamIndex) const {
  // A negative or past-the-end index yields -1, which GetParameterType and WorkType turn into "no
  // type".
  if (ParamIndex < 0 || ParamIndex >= GetMaxParams()) return -1;
  return FParameterColumnTypes[static_cast<size_t>(ParamIndex)];
}

// Builds the declared type. Wide strings become a one-character text; time, date and date-time use
// the same arguments as WorkType; floats become a float. Every other code, including integers at
// their declared width (unlike WorkType), goes through GetDataType, and -1 gives null.
const TTdbDataType* TTdbDataFunc::GetParameterType(int16_t ParamIndex) const {
  const int16_t code = GetParameterColumnType(ParamIndex);
  if (code == tctWideString) return TextResult(tctWideString, 1);
  if (code == tctTime) return TTdbDataType::GetDateTimeType(tctTime, true, 4, true, kLevel);
  if (code == tctDate || code == tctDateTime)
    return TTdbDataType::GetDateTimeType(code, true, 4, false, kLevel);
  if (code == tctFloat) return TTdbDataType::GetFloatType(true, 0, kLevel);
  return code < 0 ? nullptr : TTdbDataType::GetDataType(code, true, kLevel);
}

// An argument fits when the work type (Int64 or unbounded text) converts from it, or when it
// converts to the work type. Range errors are left to Calculate.
bool TTdbDataFunc::AcceptsArgument(int16_t ParamIndex, const TTdbDataType& Type) const {
  const TTdbDataType* w = WorkType(GetParameterColumnType(ParamIndex));
  return w && (w->CanConvertFrom(Type) || Type.CanConvertTo(*w));
}

const TTdbDataType* TTdbDataFunc::CalcResultType(
    const std::vector<const TTdbDataType*>& ParameterTypes) const {
  switch (FId) {
    case dfiLeftStr:
    case dfiRightStr:
    case dfiFillStr: {
      // The first argument's type where it is a text, else an unbounded one.
      const TTdbDataType* t = ParameterTypes.empty() ? nullptr : ParameterTypes[0];
      // A text argument other than a char column keeps its own type, made nullable. For LeftStr
      // and RightStr the result is never longer than the input. For FillStr, Calculate caps the
      // fill at this type's length. Char, non-text or missing arguments fall through to an
      // unbounded wide memo.
      if (t && t->IsText() && t->FColumnType != tctChar) return t->GetNullableType(true);
      return TextResult(tctWideMemo, INT32_MAX);
    }
    // The text results get fixed maximum lengths. For DayOfWeek and the three ...Str functions,
    // SetText refuses a longer result with 171 instead of cutting it.
    case dfiHexStr:
      return TextResult(tctWideString, 16);
    case dfiDayOfWeek:
      return TextResult(tctWideString, 20);
    case dfiTimeStr:
      return TextResult(tctString, 20);
    case dfiDateStr:
      return TextResult(tctString, 40);
    case dfiDateTimeStr:
      return TextResult(tctString, 60);
    // This is the one result that is not nullable, as the header states.
    case dfiNewGuid:
      return TTdbDataType::GetDataType(tctGuid, false, kLevel);
    case dfiMakeTime:
      return TTdbDataType::GetDateTimeType(tctTime, true, 4, true, kLevel);
    case dfiMakeDate:
      return TTdbDataType::GetDateTimeType(tctDate, true, 4, false, kLevel);
    case dfiCombineDateTime:
    case dfiMakeTimeStamp:
      return TTdbDataType::GetDateTimeType(tctDateTime, true, 4, false, kLevel);
    case dfiSin:
    case dfiCos:
    case dfiAtan:
      return TTdbDataType::GetFloatType(true, 0, kLevel);
    default:
      // The remaining functions use the table's result code, made nullable: Year is Int16, Month
      // is Byte, Ascii is LongInt.
      return TTdbDataType::GetDataType(FResultColumnType, true, kLevel);
  }
}

void TTdbDataFunc::Calculate(const std::vector<TTdbDataValue>& Parameters,
                             const std::vector<const TTdbDataType*>& ParameterTypes,
                             const TTdbDataType& ResultType, TTdbDataValue& Result) const {
  // Each parameter read as its declared kind.
  auto work = [&](size_t i, TTdbDataValue& V) -> const TTdbDataType& {
    // Converts argument i to its work type in V and returns that type for the getters below. It
    // throws 177 when i is past the declared parameters or past the values or types that were
    // passed. ParameterTypes[i] is dereferenced, so it must not be null.
    const TTdbDataType* w = WorkType(GetParameterColumnType(static_cast<int16_t>(i)));
    if (!w || i >= Parameters.size() || i >= ParameterTypes.size())
      throw ETdbEngine(177);  // fewer values than the function needs
    TTdbDataType::Convert(Parameters[i], V, *ParameterTypes[i], *w, true);
    return *w;
  };
  // Each getter converts into a fresh local value, so a parameter that is read twice is converted
  // twice.
  auto num = [&](size_t i) {
    TTdbDataValue v;
    const TTdbDataType& t = work(i, v);
    return t.GetDouble(v);
  };
  auto integer = [&](size_t i) {
    TTdbDataValue v;
    const TTdbDataType& t = work(i, v);
    return t.GetInteger(v);
  };
  auto text = [&](size_t i) {
    TTdbDataValue v;
    const TTdbDataType& t = work(i, v);
    return t.GetWideString(v);
  };
  auto date = [&](size_t i) {
    TTdbDataValue v;
    const TTdbDataType& t = work(i, v);
    return t.GetDate(v);
  };
  // A date-time parameter as (date code, milliseconds of the day).
  auto stamp = [&](size_t i) {
    TTdbDataValue v;
    const TTdbDataType& t = work(i, v);
    return t.GetTimeStamp(v);
  };
  auto days = [&](size_t i) {
    int32_t y, m, d;
    // The date code is validated by SplitDate before DateToDays sees it, so a damaged date throws
    // 137 instead of giving a day count.
    const int32_t code = date(i);
    SplitDate(code, y, m, d);
    return DateToDays(code);
  };
  const TTdbDataType& R = ResultType;
  switch (FId) {
    case dfiSin:
      return R.SetDouble(Result, std::sin(num(0)));
    case dfiCos:
      return R.SetDouble(Result, std::cos(num(0)));
    case dfiAtan:
      return R.SetDouble(Result, std::atan(num(0)));
    case dfiAscii: {
      const std::u16string s = text(0);
      // Empty text gives null. Otherwise the result is the first UTF-16 code unit, so a character
      // outside the BMP yields its high surrogate.
      if (s.empty()) return R.SetNull(Result);
      return R.SetInteger(Result, s[0]);
    }
    case dfiPos:
      return R.SetInteger(Result, SqlPos(text(0), text(1)));
    case dfiScan:
      return R.SetInteger(Result, SqlScan(text(0), text(1)));
    case dfiLeftStr:
    case dfiRightStr: {
      const std::u16string s = text(0);
      // The count is clamped to 0..length. For "abcdef", 10 gives the whole text and -3 gives "".
      // RightStr with 2 takes substr(4), which is "ef".
      const int64_t n = std::clamp<int64_t>(integer(1), 0, static_cast<int64_t>(s.size()));
      const size_t k = static_cast<size_t>(n);
      return R.SetWideString(Result, FId == dfiLeftStr ? s.substr(0, k) : s.substr(s.size() - k));
    }
    case dfiFillStr: {
      // The text filled up with blanks to the count.
      auto* st = dynamic_cast<const TTdbStringType*>(&R);
      // The fill cap is the result type's maximum length, but never more than 1 << 20 = 1048576
      // code units. A non-string result type gets that cap alone.
      const size_t limit = st ? static_cast<size_t>(std::min<int32_t>(st->FMaxLength, 1 << 20))
                              : static_cast<size_t>(1 << 20);
      return R.SetWideString(Result, SqlFillStr(text(0), u" ", integer(1), limit, u"FillStr"));
    }
    case dfiHexStr:
      return R.SetWideString(Result, SqlHexStr(integer(0), integer(1)));
    case dfiYear:
    case dfiMonth:
    case dfiDay: {
      int32_t y, m, d;
      SplitDate(date(0), y, m, d);
      // Year, Month and Day share one decode and pick their field by FId.
      return R.SetInteger(Result, FId == dfiYear ? y : FId == dfiMonth ? m : d);
    }
    case dfiWeek:
      return R.SetInteger(Result, SqlIsoWeek(days(0)));
    case dfiWeekDayNo:
      return R.SetInteger(Result, SqlWeekDay(days(0)));
    case dfiDayOfWeek:
      return SetText(R, Result, plat::LongDayName(SqlWeekDay(days(0))), u"DayOfWeek");
    case dfiHour:
    case dfiMinute:
    case dfiSecond:
    case dfiMillisecond: {
      // Time, milliseconds of the day, is scaled to ticks. Each field divides by its unit's tick
      // count and takes the remainder within the next larger unit. The hour is not reduced.
      const int64_t t = static_cast<int64_t>(stamp(0).Time) * kTicksPerMs;
      const int64_t v = FId == dfiHour     ? t / 36000000000
                        : FId == dfiMinute ? (t / 600000000) % 60
                        : FId == dfiSecond ? (t / 10000000) % 60
                                           : (t / 10000) % 1000;
      return R.SetInteger(Result, v);
    }
    case dfiCombineDateTime: {
      // The date is validated. The time argument is read as ticks and truncated to whole
      // milliseconds for the stamp.
      const int32_t d = date(0);
      int32_t y, m, dd;
      SplitDate(d, y, m, dd);
      TTdbDataValue v;
      const int64_t ticks = work(1, v).GetTime(v);
      return R.SetTimeStamp(Result, {d, static_cast<int32_t>(ticks / kTicksPerMs)});
    }
    case dfiMakeTime: {
      const int64_t h = integer(0), m = integer(1), s = integer(2), ms = integer(3);
      // The range check runs on the Int64 values before TimeMs, so the product cannot overflow.
      // For example, 13, 5, 0, 0 gives 47100000 ms.
      CheckTime(h, m, s, ms);
      return R.SetTime(Result, TimeMs(h, m, s, ms) * kTicksPerMs);
    }
    case dfiMakeDate: {
      const int64_t y = integer(0), m = integer(1), d = integer(2);
      // After CheckDate every field fits in int32, so the casts for EncodeDate lose nothing.
      CheckDate(y, m, d);
      return R.SetDate(Result, EncodeDate(static_cast<int32_t>(y), static_cast<int32_t>(m),
                                          static_cast<int32_t>(d)));
    }
    case dfiMakeTimeStamp: {
      const int64_t y = integer(0), m = integer(1), d = integer(2), h = integer(3), mi = integer(4),
                    s = integer(5), ms = integer(6);
      // The date is checked before the time, so an impossible date is the one reported even when
      // the time is wrong too.
      CheckDate(y, m, d);
      CheckTime(h, mi, s, ms);
      return R.SetTimeStamp(Result, {EncodeDate(static_cast<int32_t>(y), static_cast<int32_t>(m),
                                                static_cast<int32_t>(d)),
                                     static_cast<int32_t>(TimeMs(h, mi, s, ms))});
    }
    case dfiTimeStr: {
      TTdbDataValue v;
      const int64_t ticks = work(0, v).GetTime(v);
      // The second argument picks the precision through TimePrecision. The text may hold up to the
      // 20 characters set in CalcResultType.
      return SetText(R, Result, TimeToText(ticks, TimePrecision(integer(1))), u"TimeStr");
    }
    case dfiDateStr: {
      int32_t y, m, d;
      const int32_t code = date(0);
      SplitDate(code, y, m, d);
      return SetText(R, Result, DateToText(code), u"DateStr");
    }
    case dfiDateTimeStr: {
      const TTdbTimeStamp ts = stamp(0);
      int32_t y, m, d;
      // The date part is validated before printing. The date and time texts are joined by "_".
      SplitDate(ts.Date, y, m, d);
      return SetText(
          R, Result,
          DateToText(ts.Date) + u"_" +
              TimeToText(static_cast<int64_t>(ts.Time) * kTicksPerMs, TimePrecision(integer(1))),
          u"DateTimeStr");
    }
    case dfiNewGuid: {
      uint8_t b[16];
      // The 16 bytes filled by the platform call become the GUID through ReadGuid.
      plat::NewGuidBytes(b);
      return R.SetGuid(Result, ReadGuid(b));
    }
  }
}

}  // namespace tdb
