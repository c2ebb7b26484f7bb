// Standard functions and aggregates of the SQL dialect: typing and
// computing. The contract is in TdbExpression.h.
#include <algorithm>
#include <cmath>

#include "engine/sql/TdbExpression.h"
#include "engine/sql/TdbSqlFunctionValues.h"
#include "engine/storage/TdbCommon.h"
#include "platform/Calendar.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// The same value is passed as the last argument to every type lookup in this file, so all result
// and accumulator types here are requested with it.
constexpr int16_t kLevel = 6;
// Texts without a bound of their own (memo) are built up to this length.
constexpr size_t kMaxText = 1 << 20;

// A value counts as null when it holds nothing, when its type is the Null type, or when the type
// itself reports it null. Calculate uses this to short-circuit and CalcAggregations uses it to
// skip rows.
bool IsNullValue(const TTdbDataType& T, const TTdbDataValue& V) {
  return V.IsEmpty() || T.FColumnType == tctNull || T.IsNull(V);
}
// Null-tolerant. A null-typed argument (a literal NULL) passes every number and text check in
// Prepare.
bool IsNullType(const TTdbDataType* T) { return T && T->FColumnType == tctNull; }
// T must not be null. Integer types and Float are the only types the number checks accept.
bool IsNumber(const TTdbDataType* T) { return T->IsInteger() || T->FColumnType == tctFloat; }

// A Float type with the given nullability; the other arguments are fixed at 0 and kLevel.
const TTdbDataType* FloatType(bool Nullable) {
  return TTdbDataType::GetFloatType(Nullable, 0, kLevel);
}
const TTdbDataType* IntType(int16_t Code, bool Nullable) {
  return TTdbDataType::GetDataType(Code, Nullable, kLevel);
}
const TTdbDataType* TextType(int16_t Code, int32_t Length, bool Nullable,
                             const std::u16string& Collation = u"") {
  return TTdbDataType::GetStringType(Code, Nullable, Length, Collation, kLevel);
}

// How many characters a text of type T holds.
size_t Capacity(const TTdbDataType& T) {
  // A string type gives its declared maximum, capped at kMaxText. A Char holds one character.
  // Anything else, such as a memo, gets kMaxText, which is 1048576. For example, a string of 40
  // gives 40, and one declared with 5000000 gives 1048576.
  if (auto* s = dynamic_cast<const TTdbStringType*>(&T))
    return std::min(static_cast<size_t>(s->FMaxLength), kMaxText);
  return T.FColumnType == tctChar ? 1 : kMaxText;
}

// A number argument as an integer: Floats truncated and held in range.
int64_t IntegerOf(const TTdbDataType& T, const TTdbDataValue& V) {
  // Non-Float types convert through GetInteger. A Float is truncated toward zero, so 3.9 gives 3
  // and -3.9 gives -3. NaN gives 0.
  if (T.FColumnType != tctFloat) return T.GetInteger(V);
  const double d = std::trunc(T.GetDouble(V));
  if (std::isnan(d)) return 0;
  // 9.2233720368547758e18 is 2^63. A double at or beyond it cannot be cast to int64_t without
  // undefined behaviour, so it clamps to the nearest bound first.
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  return static_cast<int64_t>(d);
}

std::u16string DoubleText(double X) {
  char buf[64];
  // Seventeen significant digits are enough for the text to read back as the same double. It is
  // used in the error message of INT.
  std::snprintf(buf, sizeof buf, "%.17g", X);
  return plat::FromUtf8(buf);
}

// A date argument split: the date code and the ticks of the time of day.
void DateTimeParts(const TTdbDataType& T, const TTdbDataValue& V, int32_t& Date, int64_t& Ticks) {
  // Both outputs are zeroed first, so a Date argument leaves Ticks at 0 and a Time argument leaves
  // Date at 0.
  Date = 0;
  Ticks = 0;
  switch (T.FColumnType) {
    case tctDate:
      Date = T.GetDate(V);
      break;
    case tctTime:
      Ticks = T.GetTime(V);
      break;
    // Every other type is read as a timestamp. Its Time part is in milliseconds and is scaled to
    // ticks with kTicksPerMs.
    default: {
      const TTdbTimeStamp ts = T.GetTimeStamp(V);
      Date = ts.Date;
      Ticks = static_cast<int64_t>(ts.Time) * kTicksPerMs;
    }
  }
}

// The serial day number of a date code; a code that is no date (a damaged
// record) is refused.
int64_t DaysOf(int32_t Code) {
  int32_t y, m, d;
  // DecodeDate rejects a code that names no calendar day. The error carries the code as text, and
  // DateToDays is only reached for valid codes.
  if (!DecodeDate(Code, y, m, d)) throw ETdbEngine(137, plat::FromUtf8(std::to_string(Code)));
  return DateToDays(Code);
}

// The range test assumes every EXTRACT id, time parts included, lies between sftExtractYear and
// sftExtractWeek in TFunctionId. An id outside that span would miss the EXTRACT path in Prepare
// and Compute.
bool IsExtract(TFunctionId Id) { return Id >= sftExtractYear && Id <= sftExtractWeek; }
// These are the only parts a Time value can give. Prepare accepts a Time argument just for them,
// and Compute skips date decoding for them.
bool IsTimeExtract(TFunctionId Id) {
  return Id == sftExtractHour || Id == sftExtractMinute || Id == sftExtractSecond ||
         Id == sftExtractMillisecond;
}

// A nullable LongInt literal expression, used as a default argument by AddMissingArguments.
std::unique_ptr<TTdbExpression> IntLiteral(int64_t N) {
  const TTdbDataType* t = IntType(tctLongInt, true);
  TTdbDataValue v;
  t->SetInteger(v, N);
  return TTdbExpression::CreateSimple(TTdbSimpleFactor::CreateLiteral(v, *t));
}

// An empty string literal, used as a default text argument.
std::unique_ptr<TTdbExpression> EmptyText() {
  return TTdbExpression::CreateLiteral(u"", tctString);
}

}  // namespace

// Aggregates take a separate path everywhere. Prepare hands them to PrepareAggregate,
// CalcAggregations feeds them row by row, and Calculate returns their accumulated state instead of
// computing from arguments.
bool TSqlStdFunction::GetIsAggregation() const {
  switch (FSqlFunction) {
    case sftMax:
    case sftMin:
    case sftMaxN:
    case sftMinN:
    case sftFirst:
    case sftLast:
    case sftAvg:
    case sftSum:
    case sftCount:
    case sftPick:
      return true;
    default:
      return false;
  }
}

// Defaults are filled in so Prepare and Compute can index fixed positions. SUBSTRING(s, 2) gets a
// length of -1. TRIM with one argument gets an empty text, which Compute reads as a space. STR(x)
// becomes STR(x, 0, 0, '', '', ''): integers first up to three arguments, then texts up to six.
void TSqlStdFunction::AddMissingArguments() {
  switch (FSqlFunction) {
    case sftSubString:
      if (FArgumentList.size() == 2) AddArgument(IntLiteral(-1));
      break;
    case sftTrimBoth:
    case sftTrimLeading:
    case sftTrimTrailing:
      if (FArgumentList.size() == 1) AddArgument(EmptyText());
      break;
    case sftStr:
      while (FArgumentList.size() < 3) AddArgument(IntLiteral(0));
      while (FArgumentList.size() < 6) AddArgument(EmptyText());
      break;
    default:
      break;
  }
}

void TSqlStdFunction::Prepare(const TTdbPrepareScope& Scope) {
  // This must come before the base Prepare so the added literals are prepared together with the
  // written arguments.
  AddMissingArguments();
  TTdbFunction::Prepare(Scope);
  const std::u16string name = FunctionName(FSqlFunction);
  // A missing position throws 177, for example ROUND written with one argument.
  auto type = [&](size_t i) -> const TTdbDataType* {
    if (i >= FArgumentList.size()) throw ETdbEngine(177);
    return FArgumentList[i]->FDataType;
  };
  auto mismatch = [&](const TTdbDataType* T) {
    // Error 44 names the offending type and the function as "TYPE->NAME". An absent type shows as
    // "?".
    throw ETdbEngine(44, (T ? T->GetSqlName() : u"?") + u"->" + name);
  };
  auto number = [&](size_t i) {
    const TTdbDataType* t = type(i);
    if (!IsNullType(t) && !IsNumber(t)) mismatch(t);
  };
  auto text = [&](size_t i) {
    const TTdbDataType* t = type(i);
    if (!IsNullType(t) && !t->IsText()) mismatch(t);
  };
  // The first argument's type serves as the result type of most text functions, and its
  // nullability is passed on to the others.
  const TTdbDataType* first = FArgumentList.empty() ? nullptr : type(0);
  const bool nullable = first && first->FNullable;
  // Aggregates leave only after the base Prepare has typed their argument, which PrepareAggregate
  // reads.
  if (GetIsAggregation()) {
    PrepareAggregate();
    return;
  }
  if (IsExtract(FSqlFunction)) {
    const int16_t c = first ? first->FColumnType : tctNull;
    // Date and DateTime arguments serve every part; a Time argument only serves HOUR, MINUTE,
    // SECOND and MILLISECOND. A null-typed argument is accepted.
    if (c != tctNull && c != tctDate && c != tctDateTime &&
        !(c == tctTime && IsTimeExtract(FSqlFunction)))
      mismatch(first);
    if (FSqlFunction == sftExtractWeekDayName) {
      // The day name is typed with the "English" collation. If that collation is not available the
      // lookup throws ETdbEngine and the type is made without one.
      try {
        FResultType = TextType(tctWideString, 20, true, u"English");
      } catch (const ETdbEngine&) {
        // No such locale here: the built-in order.
        FResultType = TextType(tctWideString, 20, true);
      }
    } else {
      FResultType = IntType(tctLongInt, true);
    }
    return;
  }
  switch (FSqlFunction) {
    // Typed as a nullable Byte, but Compute always yields null for it.
    case sftFullTextRank:
      FResultType = IntType(tctByte, true);
      return;
    case sftUpper:
    case sftLower:
      text(0);
      // Beyond being text, the argument's type must offer the upper or lower operation. The result
      // keeps the argument's own type, collation and length included.
      if (!IsNullType(first) &&
          !first->GetResultDataType(sftUpper == FSqlFunction ? duoStringUpper : duoStringLower))
        mismatch(first);
      FResultType = first;
      return;
    // Both prefix functions keep the first argument's type. Compute uses that type's capacity to
    // cut the result.
    case sftLikeLower:
    case sftLikeUpper:
    case sftTrimBoth:
    case sftTrimLeading:
    case sftTrimTrailing:
      text(0);
      text(1);
      FResultType = first;
      return;
    case sftExchange:
      text(0);
      text(1);
      text(2);
      FResultType = first;
      return;
    case sftFillStr:
      text(0);
      text(1);
      number(2);
      FResultType = first;
      return;
    case sftSubString:
      text(0);
      number(1);
      number(2);
      FResultType = first;
      return;
    case sftChr:
      number(0);
      // CHR always yields one wide character, whatever its argument's type.
      FResultType = TextType(tctWideString, 1, nullable);
      return;
    case sftLen:
    case sftChar_Length:
      text(0);
      FResultType = IntType(tctLongInt, nullable);
      return;
    case sftRandom:
      number(0);
      FResultType = IntType(tctInt64, nullable);
      return;
    case sftStr: {
      // An enum first argument is converted by its name, hence the wide result. Every other first
      // argument must be a number.
      const bool isEnum = first && first->FColumnType == tctEnum;
      if (!isEnum) number(0);
      number(1);
      number(2);
      text(3);
      text(4);
      text(5);
      FResultType = TextType(isEnum ? tctWideString : tctString, 40, nullable);
      return;
    }
    case sftDigitStr:
      number(0);
      FResultType = TextType(tctString, 255, nullable);
      return;
    case sftNTimes:
      text(0);
      number(1);
      FResultType = TextType(tctString, 255, nullable);
      return;
    case sftCurrent_Date:
      // Current date, time and timestamp never yield null, so their types are non-nullable.
      FResultType = TTdbDataType::GetDateTimeType(tctDate, false, 4, false, kLevel);
      return;
    case sftCurrent_Time:
      FResultType = TTdbDataType::GetDateTimeType(tctTime, false, 4, false, kLevel);
      return;
    case sftCurrent_Timestamp:
      FResultType = TTdbDataType::GetDateTimeType(tctDateTime, false, 4, false, kLevel);
      return;
    case sftRealVal:
      text(0);
      FResultType = FloatType(nullable);
      return;
    case sftRound:
      number(0);
      number(1);
      FResultType = FloatType(nullable);
      return;
    case sftCeiling:
    case sftFloor:
    case sftLog:
    case sftAbs:
    case sftExp:
    case sftFrac:
    case sftInt:
    case sftSqrt:
      number(0);
      FResultType = FloatType(nullable);
      return;
    default:
      // Nodes with their own Prepare (CAST, CURRENTRECORDID) never get here.
      throw ETdbEngine(187, u"function " + name);
  }
}

void TSqlStdFunction::PrepareAggregate() {
  // An aggregate without an argument throws 177. FDataType1 types the accumulator FValue1; only
  // AVG also uses FDataType2 for its row count in FValue2.
  const TTdbDataType* a = FArgumentList.empty() ? nullptr : FArgumentList[0]->FDataType;
  if (!a) throw ETdbEngine(177);
  // This is cleared so that only AVG ends up with a second accumulator type, and ResetAggregations
  // tests for it.
  FDataType2 = nullptr;
  switch (FSqlFunction) {
    case sftAvg:
      if (!IsNullType(a) && !IsNumber(a)) throw ETdbEngine(44, a->GetSqlName() + u"->AVG");
      FResultType = FloatType(true);
      FDataType1 = FResultType;
      FDataType2 = IntType(tctLongInt, false);
      break;
    case sftSum:
      // SUM of integers accumulates in Int64, SUM of Floats in Float; any other type throws 44.
      if (IsNullType(a) || a->IsInteger())
        FResultType = IntType(tctInt64, true);
      else if (a->FColumnType == tctFloat)
        FResultType = FloatType(true);
      else
        throw ETdbEngine(44, a->GetSqlName() + u"->SUM");
      FDataType1 = FResultType;
      break;
    case sftCount:
      FResultType = IntType(tctLongInt, false);
      FDataType1 = FResultType;
      break;
    default:
      // MAX, MIN, FIRST, LAST, MAXN, MINN and PICK take the argument's type made nullable, so an
      // empty group can yield null.
      FResultType = a->GetNullableType(true);
      FDataType1 = FResultType;
  }
  ResetAggregations();
}

void TSqlStdFunction::ResetAggregations() {
  // Accumulators start empty, which CalcAggregations reads as "no value yet". COUNT and the AVG
  // row count instead start at 0, so they can be incremented directly.
  FValue1.InitValue();
  FValue2.InitValue();
  if (FSqlFunction == sftCount && FDataType1) FDataType1->SetInteger(FValue1, 0);
  if (FSqlFunction == sftAvg && FDataType2) FDataType2->SetInteger(FValue2, 0);
}

void TSqlStdFunction::CalcAggregations(TTdbRltnSet* Read) {
  // This runs once per row. Unprepared nodes and non-aggregates do nothing.
  if (!GetIsAggregation() || FArgumentList.empty() || !FDataType1) return;
  TTdbExpression& arg = *FArgumentList[0];
  TTdbDataValue v;
  arg.Calculate(v, Read);
  // Null argument values are skipped, so COUNT counts only non-null values and AVG divides by
  // their number.
  if (IsNullValue(*arg.FDataType, v)) return;
  const TTdbDataType& t = *arg.FDataType;
  // An empty accumulator means this is the first non-null value of the group.
  const bool empty = IsNullValue(*FDataType1, FValue1);
  switch (FSqlFunction) {
    case sftMax:
    case sftMin: {
      bool take = empty;
      if (!take) {
        // The accumulator is compared with the new value. MAX takes the new value when the
        // accumulator sorts lower, MIN when it sorts higher.
        const int r = TTdbDataType::Compare(FValue1, v, *FDataType1, t, 0);
        take = FSqlFunction == sftMax ? r == tcrLess : r == tcrGreater;
      }
      if (take) {
        TTdbDataValue copy;
        // The winning value is converted to the accumulator's type before it is kept.
        TTdbDataType::Convert(v, copy, t, *FDataType1, true);
        FValue1 = std::move(copy);
      }
      break;
    }
    case sftSum:
      if (FDataType1->FColumnType == tctFloat) {
        FDataType1->SetDouble(FValue1,
                              (empty ? 0.0 : FDataType1->GetDouble(FValue1)) + t.GetDouble(v));
      } else {
        int64_t s = empty ? 0 : FDataType1->GetInteger(FValue1);
        // Integer SUM throws 43 on overflow instead of wrapping; 2^62 + 2^62 already exceeds the
        // Int64 range.
        if (__builtin_add_overflow(s, t.GetInteger(v), &s)) throw ETdbEngine(43, u"BigInt");
        FDataType1->SetInteger(FValue1, s);
      }
      break;
    case sftAvg:
      // AVG keeps a running double sum and a count. For the values 1, 2 and 4 that is a sum of 7.0
      // and a count of 3.
      FDataType1->SetDouble(FValue1,
                            (empty ? 0.0 : FDataType1->GetDouble(FValue1)) + t.GetDouble(v));
      FDataType2->SetInteger(FValue2, FDataType2->GetInteger(FValue2) + 1);
      break;
    case sftCount:
      FDataType1->SetInteger(FValue1, FDataType1->GetInteger(FValue1) + 1);
      break;
    default:
      break;  // FIRST, LAST, MAXN, MINN and PICK keep nothing
  }
}

void TSqlStdFunction::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  // Error 161 is thrown when the node was never prepared.
  if (!FResultType) throw ETdbEngine(161);
  if (GetIsAggregation()) {
    Result.InitValue();
    switch (FSqlFunction) {
      case sftMax:
      case sftMin:
      case sftSum:
      case sftCount:
        Result = FValue1;
        break;
      case sftAvg: {
        // The AVG result is sum / count, for example 7.0 / 3 ≈ 2.333. With no counted rows n is 0
        // and the result stays null.
        const int64_t n = FDataType2->GetInteger(FValue2);
        if (n > 0 && !IsNullValue(*FDataType1, FValue1))
          FResultType->SetDouble(Result, FDataType1->GetDouble(FValue1) / static_cast<double>(n));
        break;
      }
      default:
        break;
    }
    return;
  }
  // Arguments are evaluated left to right. The first null one makes the result null at once, and
  // the arguments after it are not evaluated.
  std::vector<TTdbDataValue> args(FArgumentList.size());
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    FArgumentList[i]->Calculate(args[i], Read);
    if (IsNullValue(*FArgumentList[i]->FDataType, args[i])) {
      Result.InitValue();
      return;
    }
  }
  TTdbDataValue out;
  // Compute writes into a local that is then moved to Result; every argument it sees is non-null.
  Compute(args, out);
  Result = std::move(out);
}

void TSqlStdFunction::Compute(const std::vector<TTdbDataValue>& Args, TTdbDataValue& Result) {
  const TTdbDataType& R = *FResultType;
  auto T = [&](size_t i) -> const TTdbDataType& { return *FArgumentList[i]->FDataType; };
  auto dbl = [&](size_t i) { return T(i).GetDouble(Args[i]); };
  auto integer = [&](size_t i) { return IntegerOf(T(i), Args[i]); };
  auto text = [&](size_t i) { return T(i).GetWideString(Args[i]); };
  auto firstChar = [&](size_t i, char16_t Default) {
    const std::u16string s = text(i);
    return s.empty() ? Default : s[0];
  };
  auto setText = [&](const std::u16string& S) {
    // A result longer than the result type's capacity throws 171 with the function's name.
    if (S.size() > Capacity(R)) throw ETdbEngine(171, FunctionName(FSqlFunction));
    R.SetWideString(Result, S);
  };
  // A Float result; what is no finite number (EXP(1000)) is null.
  auto setFloat = [&](double X) {
    // A Float result that is not a finite number, such as EXP(1000), becomes null.
    if (std::isfinite(X))
      R.SetDouble(Result, X);
    else
      Result.InitValue();
  };
  if (IsExtract(FSqlFunction)) {
    int32_t date;
    int64_t ticks;
    DateTimeParts(T(0), Args[0], date, ticks);
    int32_t y = 0, m = 0, d = 0;
    // Date parts need a valid date code and throw 137 otherwise. Time parts never decode the date,
    // so a Time argument with date code 0 is fine.
    if (!IsTimeExtract(FSqlFunction) && !DecodeDate(date, y, m, d))
      throw ETdbEngine(137, plat::FromUtf8(std::to_string(date)));
    switch (FSqlFunction) {
      case sftExtractYear:
        return R.SetInteger(Result, y);
      case sftExtractMonth:
        return R.SetInteger(Result, m);
      case sftExtractDay:
        return R.SetInteger(Result, d);
      case sftExtractWeekDay:
        return R.SetInteger(Result, SqlWeekDay(DaysOf(date)));
      case sftExtractWeekDayName:
        return setText(plat::LongDayName(SqlWeekDay(DaysOf(date))));
      case sftExtractWeek:
        return R.SetInteger(Result, SqlIsoWeek(DaysOf(date)));
      case sftExtractHour:
        // One second is 10,000,000 ticks. For 13:45:30.250 the ticks are 495302500000, giving hour
        // 13, minute 825 % 60 = 45, second 49530 % 60 = 30 and millisecond 49530250 % 1000 = 250.
        return R.SetInteger(Result, ticks / 36000000000);
      case sftExtractMinute:
        return R.SetInteger(Result, (ticks / 600000000) % 60);
      case sftExtractSecond:
        return R.SetInteger(Result, (ticks / 10000000) % 60);
      default:
        return R.SetInteger(Result, (ticks / 10000) % 1000);
    }
  }
  switch (FSqlFunction) {
    case sftAbs:
      return setFloat(std::fabs(dbl(0)));
    case sftCeiling:
    case sftFloor: {
      const double x = dbl(0);
      // Outside the 32-bit integer range, and for NaN, CEILING and FLOOR yield null.
      if (!(x >= -2147483648.0 && x <= 2147483647.0)) return Result.InitValue();
      return setFloat(FSqlFunction == sftCeiling ? std::ceil(x) : std::floor(x));
    }
    case sftExp:
      return setFloat(std::exp(dbl(0)));
    case sftLog: {
      const double x = dbl(0);
      // LOG of zero, a negative number or NaN yields null.
      if (!(x > 0)) return Result.InitValue();
      return setFloat(std::log(x));
    }
    case sftSqrt: {
      const double x = dbl(0);
      // SQRT of a negative number yields null. NaN passes this test and becomes null in setFloat.
      if (x < 0) return Result.InitValue();
      return setFloat(std::sqrt(x));
    }
    case sftFrac: {
      const double x = dbl(0);
      // The fraction keeps the sign of x: -2.75 gives -0.75.
      return setFloat(x - std::trunc(x));
    }
    case sftInt: {
      const double x = std::trunc(dbl(0));
      // INT outside the Int64 range throws 81 with the value, the type name and both bounds.
      // Within range the truncated value is still returned as a Float.
      if (!(x >= -9.2233720368547758e18 && x < 9.2233720368547758e18))
        throw ETdbEngine(81,
                         {DoubleText(dbl(0)), u"BigInt", plat::FromUtf8(std::to_string(INT64_MIN)),
                          plat::FromUtf8(std::to_string(INT64_MAX))});
      return setFloat(x);
    }
    case sftRound: {
      // The second argument is the number of decimal places; a negative count rounds to tens,
      // hundreds and so on.
      const int64_t n = integer(1);
      // Beyond 20 places the scale factor itself is no exact number.
      if (n < -20 || n > 20) throw ETdbEngine(43, plat::FromUtf8(std::to_string(n)));
      const double x = dbl(0);
      // Powers of ten up to 1e22 are exact when multiplied up; pow and a
      // negative power (0.01) are not, and would move halves off the middle.
      double scale = 1;
      // scale is 10^|n| built by repeated multiplication.
      for (int64_t i = 0; i < (n < 0 ? -n : n); ++i) scale *= 10;
      // For example, ROUND(1234.5, -2) scales to 12.345, rounds to 12 and gives 1200. ROUND(0.125,
      // 2) scales to 12.5, rounds to 12 and gives 0.12.
      const double scaled = n >= 0 ? x * scale : x / scale;
      // When scaling overflows, the value is returned unrounded.
      if (!std::isfinite(scaled)) return setFloat(x);
      // nearbyint rounds halves to the even neighbour.
      const double r = std::nearbyint(scaled);
      return setFloat(n >= 0 ? r / scale : r * scale);
    }
    case sftRandom: {
      const int64_t n = integer(0);
      // A bound of zero or below yields 0. A bound up to UINT32_MAX takes one draw; a larger one
      // joins two 32-bit draws into 64 bits and reduces them modulo n.
      if (n <= 0) return R.SetInteger(Result, 0);
      uint64_t r;
      if (n <= static_cast<int64_t>(UINT32_MAX)) {
        r = plat::RandomBelow(static_cast<uint32_t>(n));
      } else {
        const uint64_t hi = plat::RandomBelow(UINT32_MAX), lo = plat::RandomBelow(UINT32_MAX);
        r = ((hi << 32) | lo) % static_cast<uint64_t>(n);
      }
      return R.SetInteger(Result, static_cast<int64_t>(r));
    }
    case sftRealVal: {
      const std::u16string s = text(0);
      const std::string a = plat::ToUtf8(s);
      char* stop = nullptr;
      // The text is parsed as UTF-8 with strtod. An empty text never reaches stop, because plain
      // is false for it.
      const double d = a.empty() ? 0 : std::strtod(a.c_str(), &stop);
      // Only plain numbers with "." (no hexadecimal, no "inf").
      const bool plain = !a.empty() && a.find_first_not_of("0123456789.+-eE") == std::string::npos;
      // Error 135 is thrown for anything with other characters or trailing text. "1.5e3" gives
      // 1500, while "1,5", "0x10" and "" are refused.
      if (!plain || *stop) throw ETdbEngine(135, u"Invalid double: \"" + s + u"\"");
      return setFloat(d);
    }
    case sftChr: {
      const int64_t n = integer(0);
      // The code must fit one UTF-16 unit, from 0 to 0xFFFF; any other value throws 43.
      if (n < 0 || n > 0xFFFF) throw ETdbEngine(43, plat::FromUtf8(std::to_string(n)));
      return R.SetWideString(Result, std::u16string(1, static_cast<char16_t>(n)));
    }
    case sftLen:
    case sftChar_Length:
      // The length counts UTF-16 code units, so a character outside the Basic Multilingual Plane
      // counts as 2.
      return R.SetInteger(Result, static_cast<int64_t>(text(0).size()));
    case sftUpper:
    case sftLower:
      // Case mapping is left to the argument's type, which writes the result in R.
      return T(0).CalculateWith(FSqlFunction == sftUpper ? duoStringUpper : duoStringLower, Args[0],
                                R, Result);
    case sftSubString:
      return R.SetWideString(Result, SqlSubString(text(0), integer(1), integer(2)));
    case sftTrimBoth:
    case sftTrimLeading:
    case sftTrimTrailing:
      return R.SetWideString(Result,
                             SqlTrim(text(0), firstChar(1, u' '), FSqlFunction != sftTrimTrailing,
                                     FSqlFunction != sftTrimLeading));
    case sftExchange:
      // The helpers receive the capacity and the function name, and setText checks the length once
      // more.
      return setText(SqlExchange(text(0), text(1), text(2), Capacity(R), u"EXCHANGE"));
    case sftFillStr:
      return setText(SqlFillStr(text(0), text(1), integer(2), Capacity(R), u"FILLSTR"));
    case sftNTimes:
      return setText(SqlNTimes(text(0), integer(1), Capacity(R), u"NTIMES"));
    case sftStr: {
      // An enum is rendered as its name.
      if (T(0).FColumnType == tctEnum) return setText(T(0).ConvertToString(Args[0]));
      const std::u16string fill = text(4);
      return setText(SqlStr(dbl(0), integer(1), integer(2), text(3), fill, text(5), Capacity(R)));
    }
    case sftDigitStr:
      return setText(SqlDigitStr(dbl(0)));
    case sftLikeLower:
    case sftLikeUpper: {
      // The prefix is built from the pattern and the first character of the second argument, or
      // character 0 when that text is empty.
      const std::u16string prefix = SqlLikePrefix(text(0), firstChar(1, 0));
      if (FSqlFunction == sftLikeLower) return setText(prefix.substr(0, Capacity(R)));
      // The prefix followed by the character that sorts after all others,
      // up to the type's capacity: no text that begins with it sorts above.
      const bool wide = R.FColumnType == tctWideString || R.FColumnType == tctWideMemo;
      // A one-character type with R's wideness and collation supplies the character that sorts
      // highest.
      auto* st = dynamic_cast<const TTdbStringType*>(&R);
      const TTdbDataType* one =
          TextType(wide ? tctWideString : tctString, 1, true, st ? st->FCollationName : u"");
      TTdbDataValue m;
      one->GetMaximum(m);
      const std::u16string top = one->GetWideString(m);
      std::u16string bound = prefix.substr(0, Capacity(R));
      // Padding stops at the capacity or 255 characters past the prefix, whichever is smaller.
      // With prefix "ab" and capacity 40 the bound is "ab" plus 38 top characters; with capacity
      // 1000 it is 257 characters long.
      const size_t cap = std::min(Capacity(R), prefix.size() + 255);
      if (!top.empty()) bound.resize(std::max(bound.size(), cap), top[0]);
      return R.SetWideString(Result, bound);
    }
    case sftCurrent_Date:
    case sftCurrent_Time:
    case sftCurrent_Timestamp: {
      // The clock is read once, so date and time come from the same instant. ms is milliseconds
      // since midnight, and a Time value stores it as ticks.
      const plat::LocalDateTime n = plat::LocalNow();
      const int32_t date = EncodeDate(n.Year, n.Month, n.Day);
      const int32_t ms = ((n.Hour * 60 + n.Minute) * 60 + n.Second) * 1000 + n.Millisecond;
      if (FSqlFunction == sftCurrent_Date) return R.SetDate(Result, date);
      if (FSqlFunction == sftCurrent_Time)
        return R.SetTime(Result, static_cast<int64_t>(ms) * kTicksPerMs);
      return R.SetTimeStamp(Result, {date, ms});
    }
    case sftFullTextRank:
    default:
      // FULLTEXTRANK and any function not handled above yield null here.
      Result.InitValue();
  }
}

}  // namespace tdb
