// Function calls and CASE in expression trees: their tables of names,
// copies, comparisons and text forms (typing and computing them is in
// TdbSqlStdFunctions.cpp and TdbSqlCallNodes.cpp). The contract is in
// TdbExpression.h.
#include <iterator>
#include <string>
#include <typeinfo>

#include "engine/sql/TdbExpression.h"
#include "engine/storage/TdbCommon.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// Function names with their ids and two counts per row. Lookups scan the table linearly and
// compare names with SameIdentifier. Several names share an id (TODAY with CURRENT_DATE, NOW with
// CURRENT_TIME, LENGTH with LEN). FindFunction returns the first row, so the first name is the one
// written back as text.
const TSqlFunctionRow kFunctions[] = {
    {u"ABS", sftAbs, 1, 1},
    {u"AVG", sftAvg, 1, 1},
    {u"CAST", sftCast, 1, 1},
    {u"CEILING", sftCeiling, 1, 1},
    {u"CHAR_LENGTH", sftChar_Length, 1, 1},
    {u"CHR", sftChr, 1, 1},
    {u"COUNT", sftCount, 1, 1},
    {u"CURRENT_DATE", sftCurrent_Date, 0, 0},
    {u"TODAY", sftCurrent_Date, 0, 0},
    {u"CURRENT_TIME", sftCurrent_Time, 0, 0},
    {u"NOW", sftCurrent_Time, 0, 0},
    {u"CURRENT_TIMESTAMP", sftCurrent_Timestamp, 0, 0},
    {u"CURRENTRECORDID", sftCurrentRecordId, 1, 0},
    {u"DIGITSTR", sftDigitStr, 1, 1},
    {u"EXCHANGE", sftExchange, 3, 3},
    {u"EXP", sftExp, 1, 1},
    {u"EXTRACT", sftExtract, 1, 1},
    {u"FILLSTR", sftFillStr, 3, 3},
    {u"FIRST", sftFirst, 1, 1},
    {u"FLOOR", sftFloor, 1, 1},
    {u"FRAC", sftFrac, 1, 1},
    {u"INT", sftInt, 1, 1},
    {u"LAST", sftLast, 1, 1},
    {u"LEN", sftLen, 1, 1},
    {u"LENGTH", sftLen, 1, 1},
    {u"LOG", sftLog, 1, 1},
    {u"LOWER", sftLower, 1, 1},
    {u"LTRIM", sftTrimLeading, 1, 2},
    {u"MAX", sftMax, 1, 1},
    {u"MIN", sftMin, 1, 1},
    {u"NTIMES", sftNTimes, 2, 2},
    {u"RANDOM", sftRandom, 1, 1},
    {u"REALVAL", sftRealVal, 1, 1},
    {u"ROUND", sftRound, 2, 2},
    {u"RTRIM", sftTrimTrailing, 1, 1},
    {u"SQRT", sftSqrt, 1, 1},
    {u"STR", sftStr, 1, 6},
    {u"SUM", sftSum, 1, 1},
    {u"SUBSTRING", sftSubString, 1, 2},
    {u"TRIM", sftTrim, 1, 1},
    {u"UPPER", sftUpper, 1, 1},
};

// One SQL type name and the type it maps to; several names map to sqlDouble.
struct TypeRow {
  const char16_t* Name;
  TTdbSqlType Type;
};
// Alphabetical; the first row of a type names it.
const TypeRow kTypes[] = {
    {u"AUTOINC", sqlAutoInc},
    {u"BIGINT", sqlBigInt},
    {u"BOOLEAN", sqlBoolean},
    {u"BYTE", sqlByte},
    {u"CHAR", sqlChar},
    {u"DATE", sqlDate},
    {u"DECIMAL", sqlDouble},
    {u"DOUBLE", sqlDouble},
    {u"ENUM", sqlEnum},
    {u"FLOAT", sqlDouble},
    {u"GUID", sqlGuid},
    {u"INTEGER", sqlInteger},
    {u"LINK", sqlLink},
    {u"LONGVARBINARY", sqlLongVarBinary},
    {u"LONGVARCHAR", sqlLongVarChar},
    {u"LONGVARWCHAR", sqlLongVarWChar},
    {u"REAL", sqlDouble},
    {u"RELATION", sqlRelation},
    {u"SMALLINT", sqlSmallInt},
    {u"TIME", sqlTime},
    {u"TIMESTAMP", sqlTimeStamp},
    {u"VARCHAR", sqlVarChar},
    {u"VARWCHAR", sqlVarWChar},
    {u"WCHAR", sqlWChar},
};

// Gives the word EXTRACT writes for each of its part ids. Every other id gives null, which lets
// callers test whether an id is an EXTRACT part.
const char16_t* ExtractWord(TFunctionId Id) {
  switch (Id) {
    case sftExtractYear:
      return u"YEAR";
    case sftExtractMonth:
      return u"MONTH";
    case sftExtractDay:
      return u"DAY";
    case sftExtractWeekDay:
      return u"WEEKDAY";
    case sftExtractWeekDayName:
      return u"WEEKDAYNAME";
    case sftExtractWeek:
      return u"WEEK";
    case sftExtractHour:
      return u"HOUR";
    case sftExtractMinute:
      return u"MINUTE";
    case sftExtractSecond:
      return u"SECOND";
    case sftExtractMillisecond:
      return u"MILLISECOND";
    default:
      return nullptr;
  }
}

// Decimal text of N as UTF-16, used for sizes and precisions.
std::u16string Num(int64_t N) { return plat::FromUtf8(std::to_string(N)); }

}  // namespace

// Returns null for a name not in the table; an alias resolves to its own row.
const TSqlFunctionRow* FindFunctionRow(const std::u16string& Name) {
  for (const TSqlFunctionRow& r : kFunctions)
    if (SameIdentifier(Name, r.Name)) return &r;
  return nullptr;
}

// Gives the index of the first row with Function, or -1. TRIM BOTH and the EXTRACT parts have no
// row.
int32_t FindFunction(TFunctionId Function) {
  for (size_t i = 0; i < std::size(kFunctions); ++i)
    if (kFunctions[i].Function == Function) return static_cast<int32_t>(i);
  return -1;
}

// Gives sqlNone for an unknown name.
TTdbSqlType FindSqlType(const std::u16string& Name) {
  for (const TypeRow& r : kTypes)
    if (SameIdentifier(Name, r.Name)) return r.Type;
  return sqlNone;
}

// Returns the first row for the type: sqlDouble gives "DECIMAL", since DECIMAL precedes DOUBLE,
// FLOAT and REAL. A type with no row gives an empty string.
std::u16string GetSqlTypeName(TTdbSqlType SqlType) {
  for (const TypeRow& r : kTypes)
    if (r.Type == SqlType) return r.Name;
  return u"";
}

// Gives the engine column type for an SQL type. Fixed and varying lengths share one engine type
// (CHAR and VARCHAR both give tctString), and an unmapped type gives -1.
int16_t GetTdbType(TTdbSqlType SqlType) {
  switch (SqlType) {
    case sqlAutoInc:
      return tctRecordId;
    case sqlBigInt:
      return tctInt64;
    case sqlBoolean:
      return tctBoolean;
    case sqlByte:
      return tctByte;
    case sqlChar:
    case sqlVarChar:
      return tctString;
    case sqlDate:
      return tctDate;
    case sqlDouble:
      return tctFloat;
    case sqlEnum:
      return tctEnum;
    case sqlGuid:
      return tctGuid;
    case sqlInteger:
      return tctLongInt;
    case sqlLink:
      return tctLink;
    case sqlLongVarBinary:
      return tctBlob;
    case sqlLongVarChar:
      return tctMemo;
    case sqlLongVarWChar:
      return tctWideMemo;
    case sqlRelation:
      return tctRelation;
    case sqlSmallInt:
      return tctInt16;
    case sqlTime:
      return tctTime;
    case sqlTimeStamp:
      return tctDateTime;
    case sqlWChar:
    case sqlVarWChar:
      return tctWideString;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------
// Function calls

TTdbFunction::~TTdbFunction() = default;

// Compares only the arguments, pairwise and in order; the overrides check which function it is.
bool TTdbFunction::IsSyntacticallyEqual(const TTdbFunction& Other) const {
  if (FArgumentList.size() != Other.FArgumentList.size()) return false;
  for (size_t i = 0; i < FArgumentList.size(); ++i)
    if (!FArgumentList[i]->IsSyntacticallyEqual(*Other.FArgumentList[i])) return false;
  return true;
}

// Prepares the arguments in list order.
void TTdbFunction::Prepare(const TTdbPrepareScope& Scope) {
  for (auto& a : FArgumentList) a->Prepare(Scope);
}

std::u16string TTdbFunction::GetEasyText() const { return GetSqlText(); }

// A function with no arguments counts as constant here; TSqlStdFunction excludes the functions
// whose value changes.
bool TTdbFunction::GetIsConstant() const {
  for (const auto& a : FArgumentList)
    if (!a->GetIsConstant()) return false;
  return true;
}

// Copies deeply: each argument is cloned and appended to Copy's list, so Copy should start with no
// arguments. Subclasses call this and then copy their own fields.
void TTdbFunction::CopyTo(TTdbFunction& Copy) const {
  Copy.FRaise = FRaise;
  Copy.FDecimalChar = FDecimalChar;
  for (const auto& a : FArgumentList) Copy.FArgumentList.push_back(a->Clone());
}

// Joins the arguments with ", ", each in SQL or easy text as asked.
std::u16string TTdbFunction::ArgumentsText(bool Easy) const {
  std::u16string s;
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    if (i) s += u", ";
    s += Easy ? FArgumentList[i]->GetEasyText() : FArgumentList[i]->GetSqlText();
  }
  return s;
}

// Falls back for ids missing from the table: TRIM BOTH writes as TRIM and the EXTRACT parts as
// EXTRACT. An unknown id gives empty text.
std::u16string TSqlStdFunction::FunctionName(TFunctionId Id) {
  const int32_t row = FindFunction(Id);
  if (row >= 0) return kFunctions[row].Name;
  if (Id == sftTrimBoth) return u"TRIM";
  return ExtractWord(Id) ? u"EXTRACT" : u"";
}

std::unique_ptr<TTdbFunction> TSqlStdFunction::Clone() const {
  auto f = std::make_unique<TSqlStdFunction>(FSqlFunction);
  CopyTo(*f);
  return f;
}

// The typeid test keeps a subclass, such as a CAST, from equalling a plain function with the same
// id.
bool TSqlStdFunction::IsSyntacticallyEqual(const TTdbFunction& Other) const {
  auto* o = dynamic_cast<const TSqlStdFunction*>(&Other);
  return o && typeid(*o) == typeid(*this) && o->FSqlFunction == FSqlFunction &&
         TTdbFunction::IsSyntacticallyEqual(Other);
}

// Random values, the current date, time, timestamp and record id, and the aggregates are never
// constant, whatever their arguments. Every other function is constant when all its arguments are.
bool TSqlStdFunction::GetIsConstant() const {
  switch (FSqlFunction) {
    case sftRandom:
    case sftCurrent_Date:
    case sftCurrent_Time:
    case sftCurrent_Timestamp:
    case sftCurrentRecordId:
    case sftMax:
    case sftMin:
    case sftMaxN:
    case sftMinN:
    case sftFirst:
    case sftLast:
    case sftAvg:
    case sftSum:
    case sftCount:
      return false;
    default:
      return TTdbFunction::GetIsConstant();
  }
}

std::u16string TSqlStdFunction::GetSqlText() const { return Text(false); }
std::u16string TSqlStdFunction::GetEasyText() const { return Text(true); }

// A missing argument writes as empty text rather than failing.
std::u16string TSqlStdFunction::Text(bool Easy) const {
  auto arg = [&](size_t i) -> std::u16string {
    if (i >= FArgumentList.size()) return u"";
    return Easy ? FArgumentList[i]->GetEasyText() : FArgumentList[i]->GetSqlText();
  };
  const size_t n = FArgumentList.size();
  // EXTRACT parts write as EXTRACT(part FROM arg), e.g. EXTRACT(YEAR FROM d).
  if (const char16_t* word = ExtractWord(FSqlFunction))
    return u"EXTRACT(" + std::u16string(word) + u" FROM " + arg(0) + u")";
  switch (FSqlFunction) {
    case sftSubString:
      // Writes SUBSTRING(s FROM p), or SUBSTRING(s FROM p FOR n) when a third argument exists.
      return u"SUBSTRING(" + arg(0) + u" FROM " + arg(1) + (n > 2 ? u" FOR " + arg(2) : u"") + u")";
    case sftTrimBoth:
      // The characters to trim are the second argument but are written first.
      return u"TRIM(BOTH " + arg(1) + u" FROM " + arg(0) + u")";
    case sftTrimTrailing:
      // RTRIM takes one argument; the characters to remove need the long form.
      if (n > 1) return u"TRIM(TRAILING " + arg(1) + u" FROM " + arg(0) + u")";
      break;
    default:
      break;
  }
  const std::u16string name = FunctionName(FSqlFunction);
  // A function without arguments writes as its bare name, e.g. CURRENT_DATE with no parentheses.
  if (n == 0) return name;
  return name + u"(" + ArgumentsText(Easy) + u")";
}

// Writes the type as in a column definition. Double precision is written only when it is not 4.
// Text types always carry their size and, when set, their collation. Link and relation types name
// their target in brackets.
std::u16string TTdbSqlColumnDefinition::GetSqlText() const {
  std::u16string s = GetSqlTypeName(FSqlType);
  switch (FSqlType) {
    case sqlDouble:
      if (FPrecision != 4) s += u"(" + Num(FPrecision) + u")";
      break;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      s += u"(" + Num(FSize) + u")";
      if (!FStringParam.empty()) s += u" COLLATE " + FStringParam;
      break;
    case sqlTime:
      if (FPrecision) s += u"(" + Num(FPrecision) + u")";
      break;
    case sqlLink:
    case sqlRelation:
      s += u"([" + FStringParam + u"])";
      break;
    case sqlEnum: {
      std::u16string items = FStringParam;
      // Puts a space after each comma of the enum items, so "a,b,c" becomes "a, b, c"; p advances
      // by 2 to step past the inserted space.
      for (size_t p = 0; (p = items.find(u',', p)) != std::u16string::npos; p += 2)
        items.replace(p, 1, u", ");
      s += u"(" + items + u")";
      break;
    }
    default:
      break;
  }
  // AUTOINC columns never get NOT NULL written.
  if (!FMayBeNull && FSqlType != sqlAutoInc) s += u" NOT NULL";
  return s;
}

// Copies the arguments through CopyTo, then the target type and the reverse conversion.
std::unique_ptr<TTdbFunction> TSqlCastFunction::Clone() const {
  auto f = std::make_unique<TSqlCastFunction>();
  CopyTo(*f);
  f->FTargetType = FTargetType;
  f->FReverseConversion = FReverseConversion;
  return f;
}

// Equal only with the same target type, and then after the same checks as a plain function.
bool TSqlCastFunction::IsSyntacticallyEqual(const TTdbFunction& Other) const {
  auto* o = dynamic_cast<const TSqlCastFunction*>(&Other);
  return o && o->FTargetType == FTargetType && TSqlStdFunction::IsSyntacticallyEqual(Other);
}

// An empty argument list writes as CAST( AS type).
std::u16string TSqlCastFunction::GetSqlText() const {
  return u"CAST(" + (FArgumentList.empty() ? u"" : FArgumentList[0]->GetSqlText()) + u" AS " +
         FTargetType.GetSqlText() + u")";
}

std::unique_ptr<TTdbFunction> TSqlCurrentRecordIdFunction::Clone() const {
  auto f = std::make_unique<TSqlCurrentRecordIdFunction>();
  CopyTo(*f);
  return f;
}

// ---------------------------------------------------------------------------
// CASE

TTdbSqlCaseOperation::TTdbSqlCaseOperation() = default;
TTdbSqlCaseOperation::~TTdbSqlCaseOperation() = default;

// WHEN conditions and THEN expressions pair by position, so they must be added in step. A THEN
// beyond the last WHEN becomes the ELSE.
void TTdbSqlCaseOperation::AddWhenCondition(std::unique_ptr<TTdbSearchCondition> C) {
  FWhenConditions.push_back(std::move(C));
}

void TTdbSqlCaseOperation::AddThenExpression(std::unique_ptr<TTdbExpression> E) {
  FThenExpressions.push_back(std::move(E));
}

// Copies the sign and deep clones every condition and expression.
std::unique_ptr<TTdbFactor> TTdbSqlCaseOperation::Clone() const {
  auto c = std::make_unique<TTdbSqlCaseOperation>();
  c->FSign = FSign;
  for (const auto& w : FWhenConditions) c->FWhenConditions.push_back(w->Clone());
  for (const auto& t : FThenExpressions) c->FThenExpressions.push_back(t->Clone());
  return c;
}

// Equal only with the same sign and the same counts, and with each WHEN and each THEN pairwise
// equal.
bool TTdbSqlCaseOperation::IsSyntacticallyEqual(const TTdbFactor& Other) const {
  auto* o = dynamic_cast<const TTdbSqlCaseOperation*>(&Other);
  if (!o || o->FSign != FSign || o->FWhenConditions.size() != FWhenConditions.size() ||
      o->FThenExpressions.size() != FThenExpressions.size())
    return false;
  for (size_t i = 0; i < FWhenConditions.size(); ++i)
    if (!FWhenConditions[i]->IsSyntacticallyEqual(*o->FWhenConditions[i])) return false;
  for (size_t i = 0; i < FThenExpressions.size(); ++i)
    if (!FThenExpressions[i]->IsSyntacticallyEqual(*o->FThenExpressions[i])) return false;
  return true;
}

// Example: two WHENs and three THENs write "CASE WHEN c1 THEN e1 WHEN c2 THEN e2 ELSE e3 END". A
// minus or plus sign is written before CASE.
std::u16string TTdbSqlCaseOperation::GetSqlText() const {
  std::u16string s = FSign == sfsMinus ? u"-CASE" : FSign == sfsPlus ? u"+CASE" : u"CASE";
  for (size_t i = 0; i < FThenExpressions.size(); ++i) {
    if (i < FWhenConditions.size())
      s += u" WHEN " + FWhenConditions[i]->GetSqlText() + u" THEN ";
    else
      s += u" ELSE ";
    s += FThenExpressions[i]->GetSqlText();
  }
  return s + u" END";
}

std::u16string TTdbSqlCaseOperation::GetEasyText() const { return GetSqlText(); }

// Never constant, whatever its parts.
bool TTdbSqlCaseOperation::GetIsConstant() const { return false; }

}  // namespace tdb
