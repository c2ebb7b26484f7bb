// Condition and value-expression trees: preparing, calculating, evaluating
// and printing. The contract is in TdbExpression.h.
#include "engine/sql/TdbExpression.h"

#include <algorithm>
#include <cstdlib>

#include "engine/storage/TdbCommon.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// A value is null when it was never set or when its type reports it as null. Both cases are
// treated alike throughout this file.
bool IsNullValue(const TTdbDataType& T, const TTdbDataValue& V) {
  return V.IsEmpty() || T.IsNull(V);
}

const TTdbDataType* NullType() { return TTdbDataType::GetNullType(); }

// "?" stands for a missing type in error texts.
std::u16string TypeName(const TTdbDataType* T) { return T ? T->GetSqlName() : u"?"; }

// The string type for a text of Length characters: 8-bit when every
// character fits, else UTF-16; unbounded beyond the bounded types' limits.
const TTdbDataType* TextType(const std::u16string& Text, bool Wide) {
  // The length is at least 1, so an empty literal still gets a one-character string type. Lengths
  // past the bounded types' limits switch to the unbounded memo types.
  const int32_t n = std::max<int32_t>(1, static_cast<int32_t>(Text.size()));
  if (!Wide) {
    if (n <= 32764) return TTdbDataType::GetStringType(tctString, true, n, u"", 6);
    return TTdbDataType::GetStringType(tctMemo, true, INT32_MAX, u"", 6);
  }
  if (n <= 16382) return TTdbDataType::GetStringType(tctWideString, true, n, u"", 6);
  return TTdbDataType::GetStringType(tctWideMemo, true, INT32_MAX, u"", 6);
}

// A code unit of 256 or above does not fit an 8-bit string, so the text needs the wide type.
bool NeedsWide(const std::u16string& Text) {
  return std::any_of(Text.begin(), Text.end(), [](char16_t c) { return c >= 256; });
}

// The result type of L Op R; a null operand keeps the other side's type.
const TTdbDataType* ResultType(TTdbDataBinaryOperator Op, const TTdbDataType* L,
                               const TTdbDataType* R) {
  // Two nulls give the null type itself. With one null side, the result is the other side's type
  // made nullable, so NULL + x types as x's type.
  if (L->FColumnType == tctNull) return R->FColumnType == tctNull ? L : R->GetNullableType(true);
  if (R->FColumnType == tctNull) return L->GetNullableType(true);
  // Otherwise the left type decides together with the right. No result type means the operator
  // does not apply to these types, and 44 names both as "L->R".
  const TTdbDataType* t = L->GetResultDataTypeWith(Op, *R);
  if (!t) throw ETdbEngine(44, TypeName(L) + u"->" + TypeName(R));
  return t;
}

// Result := L Op R (null when either is null).
void Apply(TTdbDataBinaryOperator Op, const TTdbDataType& LT, const TTdbDataValue& L,
           const TTdbDataType& RT, const TTdbDataValue& R, const TTdbDataType& ResT,
           TTdbDataValue& Result) {
  // A null on either side gives a null result without calling the type's arithmetic.
  if (IsNullValue(LT, L) || IsNullValue(RT, R)) {
    Result.InitValue();
    return;
  }
  // Computing into a local keeps L intact while CalculateWith reads it. The term and expression
  // callers pass their running value as L and a separate output as Result.
  TTdbDataValue out;
  LT.CalculateWith(Op, L, RT, R, ResT, out);
  Result = std::move(out);
}

// This is the SQL spelling: * and / print without spaces, + and - with spaces.
const char16_t* SqlOperator(TTdbDataBinaryOperator Op) {
  switch (Op) {
    case dboPlus:
      return u" + ";
    case dboMinus:
      return u" - ";
    case dboMultiply:
      return u"*";
    case dboDivide:
      return u"/";
    case dboDiv:
      return u" DIV ";
    case dboMod:
      return u" MOD ";
    default:
      return u" ? ";
  }
}

// This is the condition language's spelling: lower-case div and mod, with every operator spaced.
const char16_t* EasyOperator(TTdbDataBinaryOperator Op) {
  switch (Op) {
    case dboPlus:
      return u" + ";
    case dboMinus:
      return u" - ";
    case dboMultiply:
      return u" * ";
    case dboDivide:
      return u" / ";
    case dboDiv:
      return u" div ";
    case dboMod:
      return u" mod ";
    default:
      return u" ? ";
  }
}

// A text of the engine's condition language: quoted with the quote
// character the text does not hold (double quotes first).
std::u16string EasyQuote(const std::u16string& S) {
  // For example, ab prints as "ab", while x"y, which holds a double quote, prints as 'x"y'.
  const char16_t q = S.find(u'"') == std::u16string::npos ? u'"' : u'\'';
  return q + S + q;
}

// Compares names as the engine compares identifiers. Used for column, parameter and table names
// and for TRUE and FALSE.
bool SameText(const std::u16string& A, const std::u16string& B) { return SameIdentifier(A, B); }

}  // namespace

// ---------------------------------------------------------------------------
// Simple factors

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateColumnReference(
    const std::u16string& Name) {
  // The name is resolved only by Prepare. Until then the factor has no source, field or type.
  auto f = std::make_unique<TTdbSimpleFactor>();
  f->FType = sftColumn;
  f->FColumnNameOrLiteral = Name;
  return f;
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateLiteral(const std::u16string& Text,
                                                                  int16_t ColumnType) {
  // Makes a literal from its source text. It has no value until Prepare converts the text, guided
  // by ColumnType and by any partner type.
  auto f = std::make_unique<TTdbSimpleFactor>();
  f->FType = sftLiteral;
  f->FColumnNameOrLiteral = Text;
  f->FLiteralSize = static_cast<int32_t>(Text.size());
  f->FLiteralColumnType = ColumnType;
  return f;
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateLiteral(const TTdbDataValue& Value,
                                                                  const TTdbDataType& DataType) {
  // Makes a literal that already holds its value, such as a number from the parser. Its text is
  // the value as printed by its type, or NULL. PrepareLiteral decides whether a partner type
  // replaces this value.
  auto f = std::make_unique<TTdbSimpleFactor>();
  f->FType = sftLiteral;
  f->FLiteralColumnType = DataType.FColumnType;
  f->FDataType = &DataType;
  f->FLiteralValue = Value;
  f->FLiteralHasValue = true;
  f->FColumnNameOrLiteral =
      IsNullValue(DataType, Value) ? std::u16string(u"NULL") : DataType.ConvertToString(Value);
  f->FLiteralSize = static_cast<int32_t>(f->FColumnNameOrLiteral.size());
  return f;
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateNull() {
  // A NULL literal that already has its null type and value, so Prepare leaves it as it is.
  auto f = CreateLiteral(u"NULL", tctNull);
  f->FDataType = NullType();
  f->FLiteralHasValue = true;
  return f;
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateExpression(
    std::unique_ptr<TTdbExpression> E) {
  auto f = std::make_unique<TTdbSimpleFactor>();
  f->FType = sftExpression;
  f->FExpression = std::move(E);
  return f;
}

TTdbSimpleFactor::TTdbSimpleFactor() = default;
TTdbSimpleFactor::~TTdbSimpleFactor() = default;

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateFunction(
    std::unique_ptr<TTdbFunction> F) {
  auto f = std::make_unique<TTdbSimpleFactor>();
  f->FType = sftFunction;
  f->FSqlFunction = std::move(F);
  return f;
}

// Copies only the syntax. Source, field number, bound type and type are left for the clone's own
// Prepare. A literal bound to a partner gets its value again from its text, because its old value
// was made for that partner.
std::unique_ptr<TTdbFactor> TTdbSimpleFactor::Clone() const {
  auto f = std::make_unique<TTdbSimpleFactor>();
  f->FSign = FSign;
  f->FType = FType;
  f->FColumnNameOrLiteral = FColumnNameOrLiteral;
  f->FLiteralSize = FLiteralSize;
  f->FLiteralColumnType = FLiteralColumnType;
  f->FParameterName = FParameterName;
  if (FExpression) f->FExpression = FExpression->Clone();
  if (FSqlFunction) f->FSqlFunction = FSqlFunction->Clone();
  // Number and null literals carry their value from the parser.
  if (FType == sftLiteral && FLiteralHasValue && !FBoundType) {
    f->FLiteralValue = FLiteralValue;
    f->FLiteralHasValue = true;
    f->FDataType = FDataType;
  }
  return f;
}

bool TTdbSimpleFactor::IsSyntacticallyEqual(const TTdbFactor& Other) const {
  // Different factor classes, kinds or signs are never equal. Names compare as identifiers,
  // literals by exact text and literal type, and nested parts structurally.
  auto* o = dynamic_cast<const TTdbSimpleFactor*>(&Other);
  if (!o || o->FType != FType || o->FSign != FSign) return false;
  switch (FType) {
    case sftColumn:
      return SameText(FColumnNameOrLiteral, o->FColumnNameOrLiteral);
    case sftLiteral:
      return FLiteralColumnType == o->FLiteralColumnType &&
             FColumnNameOrLiteral == o->FColumnNameOrLiteral;
    case sftParameter:
      return SameText(FParameterName, o->FParameterName);
    case sftExpression:
      return FExpression && o->FExpression && FExpression->IsSyntacticallyEqual(*o->FExpression);
    case sftFunction:
      return FSqlFunction && o->FSqlFunction &&
             FSqlFunction->IsSyntacticallyEqual(*o->FSqlFunction);
    default:
      return false;
  }
}

void TTdbSimpleFactor::SetReferenceExpression(const TTdbDataType* PartnerType) {
  // Only literals and parameters take a partner type; for columns, expressions and functions the
  // call does nothing. The partner takes effect at the next Prepare.
  if (FType == sftLiteral || FType == sftParameter) FBoundType = PartnerType;
}

void TTdbSimpleFactor::Prepare(const TTdbPrepareScope& Scope) {
  switch (FType) {
    case sftColumn:
      PrepareColumn(Scope);
      break;
    case sftLiteral:
      PrepareLiteral(Scope);
      break;
    case sftExpression:
      FExpression->Prepare(Scope);
      FDataType = FExpression->FDataType;
      break;
    case sftFunction:
      FSqlFunction->Prepare(Scope);
      FDataType = FSqlFunction->FResultType;
      break;
    case sftParameter:
      // Parameters need the variables of a statement.
      throw ETdbEngine(50, FParameterName);
    default:
      // Unknown kinds are refused with the same error as an unresolved name.
      throw ETdbEngine(50, FColumnNameOrLiteral);
  }
  // A minus sign needs a type with a unary minus result, or 44 names it as "-type". The null type
  // is exempt because a negated null stays null.
  if (FSign == sfsMinus && FDataType && FDataType->FColumnType != tctNull &&
      !FDataType->GetResultDataType(duoMinus))
    throw ETdbEngine(44, u"-" + TypeName(FDataType));
}

void TTdbSimpleFactor::PrepareColumn(const TTdbPrepareScope& Scope) {
  TTdbConditionContext* ctx = Scope.Context;
  // Column names resolve only against a condition context; outside one the name is refused with
  // 50.
  if (!ctx) throw ETdbEngine(50, FColumnNameOrLiteral);
  std::u16string table, column = FColumnNameOrLiteral;
  // A name may be qualified by its table; a column whose own name holds a
  // dot is found first.
  auto find = [&](const std::u16string& Table, const std::u16string& Column) -> bool {
    // Sources are searched in order, and the first one holding the column wins. FRltnPos is that
    // source's position counted from 1. FFieldNo is the column index counted from 1, and Calculate
    // subtracts the 1 again.
    int16_t pos = 0;
    for (const auto& s : ctx->FSources) {
      ++pos;
      if (!Table.empty() && !SameText(Table, s->Name)) continue;
      const int32_t i = s->Columns->Find(Column);
      if (i < 0) continue;
      FSource = s.get();
      FRltnPos = pos;
      FFieldNo = static_cast<int16_t>(i + 1);
      FDataType = s->Columns->Get(i)->DataType;
      return true;
    }
    return false;
  };
  // The full text is tried first, so a column literally named "T.Name" wins over column Name of
  // table T. Only the first dot splits, so "T.a.b" looks for column "a.b" in table T.
  if (find(u"", column)) return;
  const size_t dot = FColumnNameOrLiteral.find(u'.');
  if (dot != std::u16string::npos &&
      find(FColumnNameOrLiteral.substr(0, dot), FColumnNameOrLiteral.substr(dot + 1)))
    return;
  throw ETdbEngine(50, FColumnNameOrLiteral);
}

void TTdbSimpleFactor::PrepareLiteral(const TTdbPrepareScope& Scope) {
  (void)Scope;
  // Parser numbers and NULL keep their value while no partner applies, so preparing again does not
  // re-read their text.
  if (FLiteralHasValue && !FBoundType) return;  // numbers and NULL
  // An unvalued NULL literal gets the null type and an empty value.
  if (FLiteralColumnType == tctNull) {
    FDataType = NullType();
    FLiteralValue.InitValue();
    FLiteralHasValue = true;
    return;
  }
  const std::u16string& text = FColumnNameOrLiteral;
  // A text literal compared with a text keeps its own length: cutting it to
  // the partner column's width would make a longer text equal a stored one.
  int16_t target = FLiteralColumnType;
  const TTdbDataType* type = nullptr;
  const bool textLiteral = target == tctString || target == tctWideString;
  // The partner's type is taken unless it is null, or unless both the literal and the partner are
  // texts. For example, '5' against an Int16 column is parsed as an integer, while 'abc' against a
  // String column stays a text of its own length.
  if (FBoundType && FBoundType->FColumnType != tctNull && !(textLiteral && FBoundType->IsText())) {
    if (FLiteralHasValue) {
      // A number bound to a column keeps its value; comparing converts.
      return;
    }
    // Made nullable so the literal's type matches any nullable partner.
    type = FBoundType->GetNullableType(true);
    target = type->FColumnType;
  }
  TTdbDataValue v;
  switch (target) {
    case tctString:
    case tctWideString:
    case tctChar:
    case tctMemo:
    case tctWideMemo:
      // A text target keeps the partner's text type when one was taken. Otherwise the literal gets
      // a type fitted to its own length and characters.
      if (!type || !type->IsText())
        type = TextType(text, NeedsWide(text) || target == tctWideString);
      type->SetWideString(v, text);
      break;
    case tctDate: {
      int32_t code = 0;
      if (!TextToDate(text, code)) throw ETdbEngine(137, text);
      if (!type) type = TTdbDataType::GetDateTimeType(tctDate, true, 4, false, 6);
      type->SetDate(v, code);
      break;
    }
    case tctTime: {
      int64_t ticks = 0;
      if (!TextToTime(text, ticks)) throw ETdbEngine(140, text);
      if (!type) type = TTdbDataType::GetDateTimeType(tctTime, true, 4, true, 6);
      type->SetTime(v, ticks);
      break;
    }
    case tctDateTime: {
      TTdbTimeStamp ts;
      if (!TextToTimeStamp(text, ts)) throw ETdbEngine(158, text);
      if (!type) type = TTdbDataType::GetDateTimeType(tctDateTime, true, 4, false, 6);
      type->SetTimeStamp(v, ts);
      break;
    }
    case tctBoolean: {
      if (!type) type = TTdbDataType::GetDataType(tctBoolean, true, 6);
      bool b;
      // TRUE and FALSE match as identifiers. Any other text is refused with 44, naming the boolean
      // type.
      if (SameText(text, u"TRUE"))
        b = true;
      else if (SameText(text, u"FALSE"))
        b = false;
      else
        throw ETdbEngine(44, text + u"->" + type->GetSqlName());
      type->SetInteger(v, b ? 1 : 0);
      break;
    }
    case tctEnum: {
      auto* e = dynamic_cast<const TTdbEnumType*>(type);
      // The text is first looked up as an item name, where 0 means not found. Failing that, it
      // must be a whole decimal number equal to some item's value. Without an enum partner type,
      // nothing is accepted and 50 is thrown.
      int32_t item = e ? e->FindItem(text) : 0;
      if (!item) {
        const std::string a = plat::ToUtf8(text);
        char* stop = nullptr;
        const long n = std::strtol(a.c_str(), &stop, 10);
        if (a.empty() || *stop || !e ||
            std::none_of(e->FEnumItems.begin(), e->FEnumItems.end(),
                         [&](const TTdbEnumItem& I) { return I.Value == n; }))
          throw ETdbEngine(50, text);
        item = static_cast<int32_t>(n);
      }
      type->SetInteger(v, item);
      break;
    }
    case tctGuid: {
      TTdbGuid g;
      if (!GuidFromString(text, g)) throw ETdbEngine(46, text);
      type->SetGuid(v, g);
      break;
    }
    case tctFloat: {
      const std::string a = plat::ToUtf8(text);
      char* stop = nullptr;
      // strtod must consume every character, so trailing text or an empty literal is refused with
      // 46.
      const double d = std::strtod(a.c_str(), &stop);
      if (a.empty() || *stop) throw ETdbEngine(46, text);
      type->SetDouble(v, d);
      break;
    }
    case tctInt16:
    case tctByte:
    case tctLongInt:
    case tctInt64:
    case tctRecordId:
    case tctLink: {
      const std::string a = plat::ToUtf8(text);
      char* stop = nullptr;
      // errno is cleared first so that a range error from strtoll is seen. The whole text must be
      // consumed.
      errno = 0;
      const long long n = std::strtoll(a.c_str(), &stop, 10);
      if (a.empty() || *stop || errno) throw ETdbEngine(46, text);
      // Out of the column's range: compare as the wider integer instead of
      // storing a wrapped value.
      type = TTdbDataType::GetDataType(tctInt64, true, 6);
      type->SetInteger(v, n);
      break;
    }
    default:
      throw ETdbEngine(44, text + u"->" + TypeName(type));
  }
  FDataType = type;
  FLiteralValue = std::move(v);
  FLiteralHasValue = true;
}

void TTdbSimpleFactor::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  switch (FType) {
    case sftLiteral:
      // A literal yields its prepared value. One that was never given a value yields an empty,
      // null value.
      Result = FLiteralValue;
      if (!FLiteralHasValue) Result.InitValue();
      break;
    case sftColumn: {
      // Records the source's relation, masked to its low 8 bits, in the read set. The boolean
      // chains use this set to report which relations an answer depended on.
      if (Read) Read->set(static_cast<size_t>(FSource->RltnIdx) & 255);
      const uint8_t* rec = FSource->Record();
      // A source without a current record gives null rather than an error.
      if (!rec) {
        Result.InitValue();
        break;
      }
      const TTdbColumnDef& c = *FSource->Columns->Get(FFieldNo - 1);
      const int16_t code = c.ColumnType();
      if (code == tctMemo || code == tctWideMemo) {
        // The text lives in the table's memo or blob file.
        Result.InitValue();
        // A missing relation or a null column leaves the value empty. A failed read throws 161
        // with the column name.
        if (!FSource->Relation || c.IsNull(rec)) break;
        TTdbDataValue v;
        if (code == tctMemo) {
          std::string s;
          if (FSource->Relation->ReadMemoString(rec, FFieldNo, s) < 0)
            throw ETdbEngine(161, FColumnNameOrLiteral);
          c.DataType->SetAnsiString(v, s);
        } else {
          std::u16string s;
          if (FSource->Relation->ReadBlobDataWide(rec, FFieldNo, s) < 0)
            throw ETdbEngine(161, FColumnNameOrLiteral);
          c.DataType->SetWideString(v, s);
        }
        Result = std::move(v);
        break;
      }
      // A reference into the record: valid while the condition is evaluated
      // on it, which is as long as calculated values live.
      Result.InitValue();
      c.SetReference(Result, const_cast<uint8_t*>(rec));
      break;
    }
    case sftExpression:
      FExpression->Calculate(Result, Read);
      break;
    case sftFunction:
      FSqlFunction->Calculate(Result, Read);
      break;
    default:
      throw ETdbEngine(161, u":" + FParameterName);
  }
  // The sign is applied last, to every kind of factor, and a null result stays null. Prepare has
  // already checked that the type has a unary minus.
  if (FSign == sfsMinus && FDataType && !IsNullValue(*FDataType, Result)) {
    TTdbDataValue out;
    FDataType->CalculateWith(duoMinus, Result, *FDataType->GetResultDataType(duoMinus), out);
    Result = std::move(out);
  }
}

std::u16string TTdbSimpleFactor::GetSqlText() const {
  // Text-like literals print in single quotes. Dates and times print with their DATE, TIME or
  // TIMESTAMP keyword, NULL prints without a sign, and other literals print as their source text.
  // Columns print in brackets.
  std::u16string sign = FSign == sfsMinus ? u"-" : FSign == sfsPlus ? u"+" : u"";
  switch (FType) {
    case sftLiteral:
      switch (FLiteralColumnType) {
        case tctNull:
          return u"NULL";
        case tctString:
        case tctMemo:
        case tctEnum:
        case tctBlob:
        case tctWideString:
        case tctWideMemo:
          return sign + u"'" + FColumnNameOrLiteral + u"'";
        case tctDate:
          return sign + u"DATE'" + FColumnNameOrLiteral + u"'";
        case tctTime:
          return sign + u"TIME'" + FColumnNameOrLiteral + u"'";
        case tctDateTime:
          return sign + u"TIMESTAMP'" + FColumnNameOrLiteral + u"'";
        default:
          return sign + FColumnNameOrLiteral;
      }
    case sftColumn:
      return sign + u"[" + FColumnNameOrLiteral + u"]";
    case sftParameter:
      return sign + u":" + FParameterName;
    case sftExpression:
      return sign + u"(" + FExpression->GetSqlText() + u")";
    case sftFunction:
      return sign + FSqlFunction->GetSqlText();
    default:
      return sign;
  }
}

std::u16string TTdbSimpleFactor::GetEasyText() const {
  // Columns print as ${name}. Booleans print as True or False without a sign. Other literals print
  // their value through their type once they have one, otherwise their source text.
  std::u16string sign = FSign == sfsMinus ? u"-" : FSign == sfsPlus ? u"+" : u"";
  switch (FType) {
    case sftLiteral:
      switch (FLiteralColumnType) {
        case tctNull:
          return u"null";
        case tctString:
        case tctMemo:
        case tctWideString:
        case tctWideMemo:
        case tctEnum:
          return sign + EasyQuote(FColumnNameOrLiteral);
        case tctBoolean:
          return SameText(FColumnNameOrLiteral, u"TRUE") ? u"True" : u"False";
        default:
          if (FLiteralHasValue && FDataType && !IsNullValue(*FDataType, FLiteralValue))
            return sign + FDataType->ConvertToString(FLiteralValue);
          return sign + FColumnNameOrLiteral;
      }
    case sftColumn:
      return sign + u"${" + FColumnNameOrLiteral + u"}";
    case sftParameter:
      return sign + u":" + FParameterName;
    case sftExpression:
      return sign + u"(" + FExpression->GetEasyText() + u")";
    case sftFunction:
      return sign + FSqlFunction->GetEasyText();
    default:
      return sign;
  }
}

// Literals are constant, and nested parts are constant when all their pieces are. Columns and
// parameters are not.
bool TTdbSimpleFactor::GetIsConstant() const {
  switch (FType) {
    case sftLiteral:
      return true;
    case sftExpression:
      return FExpression->GetIsConstant();
    case sftFunction:
      return FSqlFunction->GetIsConstant();
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Terms

std::unique_ptr<TTdbTerm> TTdbTerm::Clone() const {
  // A term is a chain: FFactor, then FOperator joining it to the next link in FTerm.
  auto t = std::make_unique<TTdbTerm>();
  t->FFactor = FFactor->Clone();
  if (FTerm) t->FTerm = FTerm->Clone();
  t->FOperator = FOperator;
  return t;
}

bool TTdbTerm::IsSyntacticallyEqual(const TTdbTerm& Other) const {
  if (!FFactor->IsSyntacticallyEqual(*Other.FFactor)) return false;
  // Operators are compared only where both chains go on. Chains of different length are unequal.
  if (!FTerm || !Other.FTerm) return !FTerm && !Other.FTerm;
  return FOperator == Other.FOperator && FTerm->IsSyntacticallyEqual(*Other.FTerm);
}

void TTdbTerm::Prepare(const TTdbPrepareScope& Scope) {
  // FStepTypes is rebuilt on every Prepare, and Calculate indexes it by step. Calculate must
  // therefore follow a Prepare of the chain as it now stands.
  FStepTypes.clear();
  FFactor->Prepare(Scope);
  const TTdbDataType* acc = FFactor->FDataType;
  TTdbDataBinaryOperator op = FOperator;
  // The walk goes left to right: for a * b / c, step 0 has the type of a * b and step 1 that of (a
  // * b) / c. Each link's FOperator joins it to the next link, so op trails one link behind. The
  // links are never prepared as terms here, so only this head's FStepTypes is used.
  for (TTdbTerm* t = FTerm.get(); t; t = t->FTerm.get()) {
    t->FFactor->Prepare(Scope);
    acc = ResultType(op, acc, t->FFactor->FDataType);
    FStepTypes.push_back(acc);
    op = t->FOperator;
  }
  FDataType = acc;
}

void TTdbTerm::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  // Calculate follows the same walk as Prepare, using the type recorded for each step. A null at
  // any step makes every later step null through Apply.
  FFactor->Calculate(Result, Read);
  const TTdbDataType* acc = FFactor->FDataType;
  TTdbDataBinaryOperator op = FOperator;
  size_t step = 0;
  TTdbDataValue right, out;
  for (TTdbTerm* t = FTerm.get(); t; t = t->FTerm.get(), ++step) {
    t->FFactor->Calculate(right, Read);
    Apply(op, *acc, Result, *t->FFactor->FDataType, right, *FStepTypes[step], out);
    Result = std::move(out);
    acc = FStepTypes[step];
    op = t->FOperator;
  }
}

std::u16string TTdbTerm::GetSqlText() const {
  std::u16string s = FFactor->GetSqlText();
  // Prints flat, for example a*b/c, which reads the same as the left-to-right evaluation.
  if (FTerm) s += SqlOperator(FOperator) + FTerm->GetSqlText();
  return s;
}

std::u16string TTdbTerm::GetEasyText() const {
  std::u16string s = FFactor->GetEasyText();
  if (FTerm) s += EasyOperator(FOperator) + FTerm->GetEasyText();
  return s;
}

bool TTdbTerm::GetIsConstant() const {
  return FFactor->GetIsConstant() && (!FTerm || FTerm->GetIsConstant());
}

// ---------------------------------------------------------------------------
// Expressions

std::unique_ptr<TTdbExpression> TTdbExpression::CreateSimple(std::unique_ptr<TTdbFactor> Factor) {
  // Makes an expression of one term holding one factor.
  auto e = std::make_unique<TTdbExpression>();
  e->FTerm = std::make_unique<TTdbTerm>();
  e->FTerm->FFactor = std::move(Factor);
  return e;
}

std::unique_ptr<TTdbExpression> TTdbExpression::CreateLiteral(const std::u16string& Text,
                                                              int16_t ColumnType) {
  return CreateSimple(TTdbSimpleFactor::CreateLiteral(Text, ColumnType));
}

std::unique_ptr<TTdbExpression> TTdbExpression::CreateColumn(const std::u16string& Name) {
  return CreateSimple(TTdbSimpleFactor::CreateColumnReference(Name));
}

void TTdbExpression::InvertOperation() {
  // An expression is FTerm FOperator (rest), evaluated right-nested. Swapping + and - in the
  // joining operator lets a - b + c be held as a - (b - c) with the same value. An expression
  // without a rest is unchanged, and so is any other operator.
  if (!FExpression) return;
  if (FOperator == dboPlus)
    FOperator = dboMinus;
  else if (FOperator == dboMinus)
    FOperator = dboPlus;
}

std::unique_ptr<TTdbExpression> TTdbExpression::Clone() const {
  auto e = std::make_unique<TTdbExpression>();
  e->FTerm = FTerm->Clone();
  if (FExpression) e->FExpression = FExpression->Clone();
  e->FOperator = FOperator;
  return e;
}

bool TTdbExpression::IsSyntacticallyEqual(const TTdbExpression& Other) const {
  if (!FTerm->IsSyntacticallyEqual(*Other.FTerm)) return false;
  if (!FExpression || !Other.FExpression) return !FExpression && !Other.FExpression;
  return FOperator == Other.FOperator && FExpression->IsSyntacticallyEqual(*Other.FExpression);
}

void TTdbExpression::Prepare(const TTdbPrepareScope& Scope) {
  // The cached literal is cleared first, so a re-prepare whose result is no bare literal drops the
  // old value.
  FLiteral = nullptr;
  FTerm->Prepare(Scope);
  FDataType = FTerm->FDataType;
  if (FExpression) {
    FExpression->Prepare(Scope);
    // The rest is prepared on its own, and its type is combined with the term's type.
    FDataType = ResultType(FOperator, FDataType, FExpression->FDataType);
  }
  TTdbSimpleFactor* f = SingleFactor();
  // A bare, unsigned literal with a value is cached, so Value() can hand out a reference instead
  // of computing into scratch.
  if (f && f->FType == sftLiteral && f->FLiteralHasValue) FLiteral = f;
}

void TTdbExpression::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  FTerm->Calculate(Result, Read);
  if (FExpression) {
    TTdbDataValue right, out;
    FExpression->Calculate(right, Read);
    // The types passed are the same ones combined in Prepare, so FDataType matches the value Apply
    // produces.
    Apply(FOperator, *FTerm->FDataType, Result, *FExpression->FDataType, right, *FDataType, out);
    Result = std::move(out);
  }
}

std::u16string TTdbExpression::GetSqlText() const {
  std::u16string s = FTerm->GetSqlText();
  // The rest in parentheses where it is a chain itself: its first operator
  // was inverted, so it would read wrongly without them.
  if (FExpression)
    s +=
        SqlOperator(FOperator) + (FExpression->FExpression ? u"(" + FExpression->GetSqlText() + u")"
                                                           : FExpression->GetSqlText());
  return s;
}

std::u16string TTdbExpression::GetEasyText() const {
  std::u16string s = FTerm->GetEasyText();
  if (FExpression)
    s += EasyOperator(FOperator) + (FExpression->FExpression
                                        ? u"(" + FExpression->GetEasyText() + u")"
                                        : FExpression->GetEasyText());
  return s;
}

bool TTdbExpression::GetIsConstant() const {
  return FTerm->GetIsConstant() && (!FExpression || FExpression->GetIsConstant());
}

TTdbSimpleFactor* TTdbExpression::SingleFactor() const {
  // Only an expression of exactly one unsigned simple factor counts. A sign, an operator or a
  // non-simple factor gives null.
  if (FExpression || FTerm->FTerm) return nullptr;
  auto* f = dynamic_cast<TTdbSimpleFactor*>(FTerm->FFactor.get());
  return f && f->FSign == sfsNone ? f : nullptr;
}

bool TTdbExpression::GetIsLiteral() const {
  TTdbSimpleFactor* f = SingleFactor();
  return f && f->FType == sftLiteral;
}

bool TTdbExpression::GetIsColumnName() const {
  TTdbSimpleFactor* f = SingleFactor();
  return f && f->FType == sftColumn;
}

std::unique_ptr<TTdbSqlValueSet> TTdbSqlValueSet::Clone() const {
  auto v = std::make_unique<TTdbSqlValueSet>();
  // Each member is cloned unprepared, like every Clone here.
  for (const auto& e : FExpressions) v->FExpressions.push_back(e->Clone());
  return v;
}

std::u16string TTdbSqlValueSet::GetSqlText() const {
  // Value sets print as a SQL list (a, b) and in the condition language as [a, b].
  std::u16string s = u"(";
  for (size_t i = 0; i < FExpressions.size(); ++i)
    s += (i ? u", " : u"") + FExpressions[i]->GetSqlText();
  return s + u")";
}

std::u16string TTdbSqlValueSet::GetEasyText() const {
  std::u16string s = u"[";
  for (size_t i = 0; i < FExpressions.size(); ++i)
    s += (i ? u", " : u"") + FExpressions[i]->GetEasyText();
  return s + u"]";
}

// ---------------------------------------------------------------------------
// Boolean factors

std::unique_ptr<TTdbBooleanFactor> TTdbBooleanFactor::Clone() const {
  // Preparation results are not copied. FOptions comes along, but Prepare sets it again from the
  // scope.
  auto b = std::make_unique<TTdbBooleanFactor>();
  if (FExpressionLeft) b->FExpressionLeft = FExpressionLeft->Clone();
  if (FExpressionRight) b->FExpressionRight = FExpressionRight->Clone();
  if (FExpressionRightEx) b->FExpressionRightEx = FExpressionRightEx->Clone();
  if (FValueSet) b->FValueSet = FValueSet->Clone();
  if (FSearchCondition) b->FSearchCondition = FSearchCondition->Clone();
  b->FOptions = FOptions;
  b->FIsNot = FIsNot;
  b->FComparisonOperator = FComparisonOperator;
  b->FLikeEscapeChar = FLikeEscapeChar;
  return b;
}

bool TTdbBooleanFactor::IsSyntacticallyEqual(const TTdbBooleanFactor& Other) const {
  auto same = [](const auto& A, const auto& B) {
    if (!A || !B) return !A && !B;
    return A->IsSyntacticallyEqual(*B);
  };
  // FOptions and the LIKE escape character play no part in the comparison.
  if (FIsNot != Other.FIsNot || FComparisonOperator != Other.FComparisonOperator) return false;
  if (!same(FSearchCondition, Other.FSearchCondition)) return false;
  if (!same(FExpressionLeft, Other.FExpressionLeft) ||
      !same(FExpressionRight, Other.FExpressionRight) ||
      !same(FExpressionRightEx, Other.FExpressionRightEx))
    return false;
  if (!FValueSet || !Other.FValueSet) return !FValueSet && !Other.FValueSet;
  if (FValueSet->FExpressions.size() != Other.FValueSet->FExpressions.size()) return false;
  for (size_t i = 0; i < FValueSet->FExpressions.size(); ++i)
    if (!FValueSet->FExpressions[i]->IsSyntacticallyEqual(*Other.FValueSet->FExpressions[i]))
      return false;
  return true;
}

void TTdbBooleanFactor::Prepare(const TTdbPrepareScope& Scope) {
  // Keeps the scope's options for evaluation: case folding, and jokers below.
  FOptions = Scope.Options;
  // A parenthesised condition has no sides of its own.
  if (FSearchCondition) {
    FSearchCondition->Prepare(Scope);
    return;
  }
  // Sides that are not a bare literal first; then the bare ones take the
  // type of their partner.
  auto bare = [](const std::unique_ptr<TTdbExpression>& E) {
    if (!E) return false;
    TTdbSimpleFactor* f = E->SingleFactor();
    return f && (f->FType == sftLiteral || f->FType == sftParameter);
  };
  std::vector<TTdbExpression*> sides;
  if (FExpressionLeft) sides.push_back(FExpressionLeft.get());
  if (FExpressionRight) sides.push_back(FExpressionRight.get());
  if (FExpressionRightEx) sides.push_back(FExpressionRightEx.get());
  if (FValueSet)
    for (auto& e : FValueSet->FExpressions) sides.push_back(e.get());
  // First pass: every side that is not a bare literal or parameter gets its type.
  for (TTdbExpression* e : sides) {
    TTdbSimpleFactor* f = e->SingleFactor();
    if (!(f && (f->FType == sftLiteral || f->FType == sftParameter))) e->Prepare(Scope);
  }
  // The partner is the left side unless it is bare, else the right side. RightEx and value-set
  // members never serve as partner. For example, 5 = Price binds 5 to Price's type. When both
  // sides are bare there is no partner, and each literal keeps its own type.
  const TTdbDataType* partner = nullptr;
  if (FExpressionLeft && !bare(FExpressionLeft))
    partner = FExpressionLeft->FDataType;
  else if (FExpressionRight && !bare(FExpressionRight))
    partner = FExpressionRight->FDataType;
  // LIKE, HAS and CONTAINS bind nothing, so a pattern keeps its own text type.
  const bool textOp = FComparisonOperator == tcoLike || FComparisonOperator == tcoHas ||
                      FComparisonOperator == tcoContains;
  for (TTdbExpression* e : sides) {
    TTdbSimpleFactor* f = e->SingleFactor();
    if (!(f && (f->FType == sftLiteral || f->FType == sftParameter))) continue;
    if (partner && !textOp) f->SetReferenceExpression(partner);
    e->Prepare(Scope);
  }
  // Every side must have a type by now; otherwise 144 names its SQL text.
  for (TTdbExpression* e : sides)
    if (!e->FDataType) throw ETdbEngine(144, e->GetSqlText());

  // Jokers: "=" with a text ending in "*" compares as LIKE.
  if ((Scope.Options & tpoUseJokers) && FComparisonOperator == tcoEqual &&
      FExpressionLeft->FDataType->IsText() && bare(FExpressionRight) &&
      FExpressionRight->FDataType->IsText()) {
    TTdbSimpleFactor* f = FExpressionRight->SingleFactor();
    std::u16string& t = f->FColumnNameOrLiteral;
    // Only a final '*' turns into '%', so Name = 'ab*' becomes Name LIKE 'ab%', and a '*' anywhere
    // else stays text. The literal is prepared again because its value was made from the old text.
    if (!t.empty() && t.back() == u'*') {
      t.back() = u'%';
      FComparisonOperator = tcoLike;
      f->FLiteralHasValue = false;
      f->Prepare(Scope);
    }
  }

  // IS NULL and IS NOT NULL need no comparable types.
  if (FComparisonOperator == tcoIsNull || FComparisonOperator == tcoIsNotNull) return;
  if (textOp) {
    // Both sides of a text operator must be text or null; otherwise 44 names the type.
    for (TTdbExpression* e : {FExpressionLeft.get(), FExpressionRight.get()})
      if (e && !e->FDataType->IsText() && e->FDataType->FColumnType != tctNull)
        throw ETdbEngine(44, e->FDataType->GetSqlName() + u"-> String");
    return;
  }
  // Every right-hand value, including the BETWEEN bound and IN members, is checked against the
  // left type. A null on either side is always allowed.
  auto check = [&](TTdbExpression* R) {
    if (!R) return;
    const TTdbDataType& l = *FExpressionLeft->FDataType;
    const TTdbDataType& r = *R->FDataType;
    if (l.FColumnType == tctNull || r.FColumnType == tctNull) return;
    if (!TTdbDataType::CanCompare(l, r))
      throw ETdbEngine(44, r.GetSqlName() + u"->" + l.GetSqlName());
  };
  check(FExpressionRight.get());
  check(FExpressionRightEx.get());
  if (FValueSet)
    for (auto& e : FValueSet->FExpressions) check(e.get());
}

// Case is folded when the statement's options ask for it, or when the left string type is not
// case-sensitive. Non-string types fold only under the option.
bool TTdbBooleanFactor::FoldCase(const TTdbDataType& T) const {
  if (FOptions & tpoCaseInsensitive) return true;
  auto* s = dynamic_cast<const TTdbStringType*>(&T);
  return s && !(s->FStrCmpOptions & scoCaseSensitive);
}

int TTdbBooleanFactor::CompareValues(const TTdbDataValue& L, const TTdbDataType& LT,
                                     const TTdbDataValue& R, const TTdbDataType& RT) const {
  // A null operand gives tcrUnknown, which Compare turns into the unknown truth value.
  if (IsNullValue(LT, L) || IsNullValue(RT, R)) return tcrUnknown;
  // Case-insensitive texts compare under the left type's locale and options, with case sensitivity
  // removed. A left text that is not a TTdbStringType uses locale 0, with ligatures and accents
  // significant.
  if ((FOptions & tpoCaseInsensitive) && LT.IsText() && RT.IsText()) {
    auto* s = dynamic_cast<const TTdbStringType*>(&LT);
    const uint32_t locale = s ? s->FLocaleId : 0;
    const TStrCmpOptions o = static_cast<TStrCmpOptions>(
        (s ? s->FStrCmpOptions : scoLigatureSensitive | scoAccentSensitive) & ~scoCaseSensitive);
    const int c = CompareWideStrings(LT.GetWideString(L), RT.GetWideString(R), locale, o);
    return c < 0 ? tcrLess : c > 0 ? tcrGreater : tcrEqual;
  }
  return TTdbDataType::Compare(L, R, LT, RT, 0);
}

namespace {
// Moves a-z, and the code units 0xE0 to 0xFE other than 0xF7, down by 32. Everything else, 0xFF
// included, is unchanged, so LIKE and HAS fold only these characters.
char16_t Upper(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7)) return C - 32;
  return C;
}
}  // namespace

bool TTdbBooleanFactor::Like(const std::u16string& Text, const std::u16string& Pattern,
                             bool Fold) const {
  // Iterative match with one backtrack point per "%": linear memory, and
  // no recursion a long pattern could exhaust.
  auto eq = [&](char16_t A, char16_t B) { return Fold ? Upper(A) == Upper(B) : A == B; };
  // t and p walk the text and the pattern. starP and starT remember the last '%' and the text
  // position where its match began.
  size_t t = 0, p = 0, starP = std::u16string::npos, starT = 0;
  while (t < Text.size()) {
    if (p < Pattern.size()) {
      char16_t c = Pattern[p];
      // The escape character makes the next pattern character match literally. An escape as the
      // last pattern character is matched as an ordinary character.
      if (FLikeEscapeChar && c == FLikeEscapeChar && p + 1 < Pattern.size()) {
        if (eq(Pattern[p + 1], Text[t])) {
          p += 2;
          ++t;
          continue;
        }
      } else if (c == u'%') {
        // A '%' first matches nothing, and each later mismatch lets it take one more character.
        starP = p++;
        starT = t;
        continue;
      } else if (c == u'_' || eq(c, Text[t])) {
        ++p;
        ++t;
        continue;
      }
    }
    // A mismatch with no earlier '%' fails. Otherwise matching restarts just after that '%', one
    // text character further on. For example, with "abc" against "a%c", the pattern's 'c' meets
    // 'b', so '%' takes 'b', and 'c' then matches.
    if (starP == std::u16string::npos) return false;
    p = starP + 1;
    t = ++starT;
  }
  while (p < Pattern.size() && Pattern[p] == u'%') ++p;
  return p == Pattern.size();
}

const TTdbDataValue& TTdbExpression::Value(TTdbDataValue& Scratch, TTdbRltnSet* Read) {
  // The reference is either the cached literal or Scratch. It stays valid only while Scratch is
  // not reused.
  if (FLiteral) return FLiteral->FLiteralValue;
  Calculate(Scratch, Read);
  return Scratch;
}

TTdbTruth TTdbBooleanFactor::Compare(TTdbRltnSet* Read) {
  TTdbDataValue ls, rs;
  const TTdbDataType& lt = *FExpressionLeft->FDataType;
  // The left side is computed once and shared by every operator below.
  const TTdbDataValue& l = FExpressionLeft->Value(ls, Read);
  auto truth = [](bool B) { return B ? ttTrue : ttFalse; };
  switch (FComparisonOperator) {
    case tcoIsNull:
      return truth(IsNullValue(lt, l));
    case tcoIsNotNull:
      return truth(!IsNullValue(lt, l));
    case tcoIn: {
      bool unknown = false;
      // Members are computed into the same scratch in turn, and the first equal one ends the loop.
      // An empty list gives false.
      for (auto& e : FValueSet->FExpressions) {
        const TTdbDataValue& r = e->Value(rs, Read);
        const int c = CompareValues(l, lt, r, *e->FDataType);
        if (c == tcrEqual) return ttTrue;
        // Any member that cannot be compared leaves the answer open, as
        // for the SQL it stands for (x IN (a, b) is x = a OR x = b).
        if (c == tcrUnknown) unknown = true;
      }
      return unknown ? ttUnknown : ttFalse;
    }
    case tcoLike:
    case tcoHas: {
      const TTdbDataValue& r = FExpressionRight->Value(rs, Read);
      const TTdbDataType& rt = *FExpressionRight->FDataType;
      // LIKE and HAS treat a null on either side as false, not unknown, so NOT LIKE with a null
      // operand is true.
      if (IsNullValue(lt, l) || IsNullValue(rt, r)) return ttFalse;
      const std::u16string text = lt.GetWideString(l), pat = rt.GetWideString(r);
      const bool fold = FoldCase(lt);
      // HAS is a substring test. With folding, both texts go through Upper first.
      if (FComparisonOperator == tcoLike) return truth(Like(text, pat, fold));
      if (!fold) return truth(text.find(pat) != std::u16string::npos);
      std::u16string a = text, b = pat;
      for (auto& c : a) c = Upper(c);
      for (auto& c : b) c = Upper(c);
      return truth(a.find(b) != std::u16string::npos);
    }
    case tcoContains:
    case tcoFullTextRank:
    case tcoExists:
      // Resolved by the statement layer through full-text indexes and queries.
      throw ETdbEngine(187, GetSqlText());
    default:
      break;
  }
  const TTdbDataValue& r = FExpressionRight->Value(rs, Read);
  const TTdbDataType& rt = *FExpressionRight->FDataType;
  // The remaining operators compare left and right once. Unknown stays unknown for every operator
  // except tcoEqualNull.
  const int c = CompareValues(l, lt, r, rt);
  switch (FComparisonOperator) {
    case tcoEqual:
      return c == tcrUnknown ? ttUnknown : truth(c == tcrEqual);
    case tcoEqualNull:
      // Two nulls are equal, and one null gives false, so this operator never yields unknown.
      if (c == tcrUnknown) return truth(IsNullValue(lt, l) && IsNullValue(rt, r));
      return truth(c == tcrEqual);
    case tcoUnequal:
      return c == tcrUnknown ? ttUnknown : truth(c != tcrEqual);
    case tcoLess:
      return c == tcrUnknown ? ttUnknown : truth(c == tcrLess);
    case tcoLessOrEqual:
      return c == tcrUnknown ? ttUnknown : truth(c != tcrGreater);
    case tcoGreater:
      return c == tcrUnknown ? ttUnknown : truth(c == tcrGreater);
    case tcoGreaterOrEqual:
      return c == tcrUnknown ? ttUnknown : truth(c != tcrLess);
    // The upper bound sits in FExpressionRight and the lower one in FExpressionRightEx, as
    // GetSqlText prints them. A value above the upper bound is false at once; otherwise the lower
    // bound decides. For example, 5 BETWEEN 1 AND 4 is false after one comparison, and 0 is false
    // after two.
    case tcoBetween: {
      if (c == tcrUnknown) return ttUnknown;
      if (c == tcrGreater) return ttFalse;
      TTdbDataValue los;
      // A separate scratch is used, because l may still refer into ls.
      const TTdbDataValue& lo = FExpressionRightEx->Value(los, Read);
      const int d = CompareValues(l, lt, lo, *FExpressionRightEx->FDataType);
      return d == tcrUnknown ? ttUnknown : truth(d != tcrLess);
    }
    default:
      // Operators not handled above give false.
      return ttFalse;
  }
}

TTdbTruth TTdbBooleanFactor::Evaluate(TTdbRltnSet* Read) {
  TTdbTruth t = FSearchCondition ? FSearchCondition->Evaluate(Read) : Compare(Read);
  // NOT swaps true and false and leaves unknown as it is.
  if (FIsNot && t != ttUnknown) t = t == ttTrue ? ttFalse : ttTrue;
  return t;
}

namespace {
const char16_t* OperatorWord(TTdbComparisonOperator Op) {
  switch (Op) {
    case tcoEqual:
    // The null-equal comparison prints as a plain "=".
    case tcoEqualNull:
      return u"=";
    case tcoUnequal:
      return u"<>";
    case tcoLess:
      return u"<";
    case tcoLessOrEqual:
      return u"<=";
    case tcoGreater:
      return u">";
    case tcoGreaterOrEqual:
      return u">=";
    case tcoIn:
      return u"IN";
    case tcoBetween:
      return u"BETWEEN";
    case tcoLike:
      return u"LIKE";
    case tcoHas:
      return u"HAS";
    case tcoContains:
      return u"CONTAINS";
    case tcoFullTextRank:
      return u"FULLTEXTRANK";
    default:
      return u"<unknown op>";
  }
}
}  // namespace

std::u16string TTdbBooleanFactor::GetSqlText() const {
  std::u16string s = FIsNot ? u"NOT " : u"";
  if (FSearchCondition) return s + u"(" + FSearchCondition->GetSqlText() + u")";
  const std::u16string left = FExpressionLeft ? FExpressionLeft->GetSqlText() : u"";
  switch (FComparisonOperator) {
    case tcoIsNull:
      return s + left + u" IS NULL";
    case tcoIsNotNull:
      return s + left + u" IS NOT NULL";
    case tcoBetween:
      // RightEx, the lower bound, prints first.
      return s + left + u" BETWEEN " + FExpressionRightEx->GetSqlText() + u" AND " +
             FExpressionRight->GetSqlText();
    case tcoIn:
      return s + left + u" IN " + FValueSet->GetSqlText();
    default:
      return s + left + u" " + OperatorWord(FComparisonOperator) + u" " +
             (FExpressionRight ? FExpressionRight->GetSqlText() : u"");
  }
}

std::u16string TTdbBooleanFactor::GetEasyText() const {
  std::u16string s = FIsNot ? u"NOT " : u"";
  if (FSearchCondition) return s + u"(" + FSearchCondition->GetEasyText() + u")";
  // Exists prints fixed text, since it has no sides to show.
  if (FComparisonOperator == tcoExists) return s + u"Exists(1)";
  const std::u16string left = FExpressionLeft->GetEasyText();
  switch (FComparisonOperator) {
    case tcoIsNull:
      return s + (u"IsUndef(" + left + u")");
    case tcoIsNotNull:
      return s + (u"NOT IsUndef (" + left + u")");
    case tcoBetween:
      // BETWEEN prints as VON lower BIS upper.
      return s + left + u" VON " + FExpressionRightEx->GetEasyText() + u" BIS " +
             FExpressionRight->GetEasyText();
    case tcoIn:
      return s + left + u" in " + FValueSet->GetEasyText();
    case tcoLike: {
      std::u16string p = FExpressionRight->GetEasyText();
      // SQL wildcards become the language's: % turns into * and _ into ?. This applies to every
      // such character in the printed text, quoted ones included. The escape character is not
      // printed.
      for (auto& c : p) c = c == u'%' ? u'*' : c == u'_' ? u'?' : c;
      return s + left + u" LIKE " + p;
    }
    default:
      break;
  }
  // The condition language has no empty text: comparing with one asks
  // whether the value is there.
  TTdbSimpleFactor* rf = FExpressionRight->SingleFactor();
  // Only an empty text literal takes this path: = '' prints as NOT left, <> '' as left, and any
  // other operator is refused with 44.
  if (rf && rf->FType == sftLiteral && rf->FColumnNameOrLiteral.empty() &&
      (rf->FLiteralColumnType == tctString || rf->FLiteralColumnType == tctWideString)) {
    if (FComparisonOperator == tcoEqual) return s + u"NOT " + left;
    if (FComparisonOperator == tcoUnequal) return s + left;
    throw ETdbEngine(44, left + u" " + OperatorWord(FComparisonOperator) + u" NULL");
  }
  return s + left + u" " + OperatorWord(FComparisonOperator) + u" " +
         FExpressionRight->GetEasyText();
}

// ---------------------------------------------------------------------------
// AND and OR chains

std::unique_ptr<TTdbBooleanTerm> TTdbBooleanTerm::Clone() const {
  auto t = std::make_unique<TTdbBooleanTerm>();
  t->FBooleanFactor = FBooleanFactor->Clone();
  if (FBooleanTerm) t->FBooleanTerm = FBooleanTerm->Clone();
  return t;
}

bool TTdbBooleanTerm::IsSyntacticallyEqual(const TTdbBooleanTerm& Other) const {
  if (!FBooleanFactor->IsSyntacticallyEqual(*Other.FBooleanFactor)) return false;
  if (!FBooleanTerm || !Other.FBooleanTerm) return !FBooleanTerm && !Other.FBooleanTerm;
  return FBooleanTerm->IsSyntacticallyEqual(*Other.FBooleanTerm);
}

void TTdbBooleanTerm::Prepare(const TTdbPrepareScope& Scope) {
  // Every factor of the AND chain is prepared, in order.
  for (TTdbBooleanTerm* t = this; t; t = t->FBooleanTerm.get()) t->FBooleanFactor->Prepare(Scope);
}

TTdbTruth TTdbBooleanTerm::Evaluate(TTdbRltnSet* Read) {
  bool unknown = false;
  // Each factor reports its reads into its own set. A false factor ends the walk and replaces
  // *Read with its own reads alone, dropping what the caller had put there. Otherwise reads
  // accumulate and unknown is remembered, so true AND unknown is unknown.
  for (TTdbBooleanTerm* t = this; t; t = t->FBooleanTerm.get()) {
    TTdbRltnSet own;
    const TTdbTruth v = t->FBooleanFactor->Evaluate(Read ? &own : nullptr);
    if (v == ttFalse) {
      // A false part decides with what it read alone.
      if (Read) *Read = own;
      return ttFalse;
    }
    if (Read) *Read |= own;
    if (v == ttUnknown) unknown = true;
  }
  return unknown ? ttUnknown : ttTrue;
}

std::u16string TTdbBooleanTerm::GetSqlText() const {
  std::u16string s = FBooleanFactor->GetSqlText();
  if (FBooleanTerm) s += u" AND " + FBooleanTerm->GetSqlText();
  return s;
}

std::u16string TTdbBooleanTerm::GetEasyText() const {
  std::u16string s = FBooleanFactor->GetEasyText();
  if (FBooleanTerm) s += u" AND " + FBooleanTerm->GetEasyText();
  return s;
}

void TTdbBooleanTerm::Normalize() {
  // A parenthesised condition is optimised first. A lone factor inside it then replaces the
  // parentheses, with the NOTs combined: NOT (NOT x) becomes x. The loop repeats for nested
  // parentheses and stops when the inside holds more than one factor.
  for (TTdbBooleanTerm* t = this; t; t = t->FBooleanTerm.get()) {
    auto& f = t->FBooleanFactor;
    while (f->FSearchCondition) {
      TTdbSearchCondition& inner = *f->FSearchCondition;
      inner.Optimize();
      if (inner.FSearchCondition || inner.FBooleanTerm->FBooleanTerm) break;
      // A single factor in parentheses stands for itself.
      const bool isNot = f->FIsNot;
      std::unique_ptr<TTdbBooleanFactor> single = std::move(inner.FBooleanTerm->FBooleanFactor);
      single->FIsNot = single->FIsNot != isNot;
      f = std::move(single);
    }
  }
}

std::unique_ptr<TTdbSearchCondition> TTdbSearchCondition::CreateSimple(
    std::unique_ptr<TTdbBooleanTerm> Term) {
  auto s = std::make_unique<TTdbSearchCondition>();
  s->FBooleanTerm = std::move(Term);
  return s;
}

std::unique_ptr<TTdbSearchCondition> TTdbSearchCondition::Clone() const {
  auto s = std::make_unique<TTdbSearchCondition>();
  s->FBooleanTerm = FBooleanTerm->Clone();
  if (FSearchCondition) s->FSearchCondition = FSearchCondition->Clone();
  return s;
}

bool TTdbSearchCondition::IsSyntacticallyEqual(const TTdbSearchCondition& Other) const {
  if (!FBooleanTerm->IsSyntacticallyEqual(*Other.FBooleanTerm)) return false;
  if (!FSearchCondition || !Other.FSearchCondition)
    return !FSearchCondition && !Other.FSearchCondition;
  return FSearchCondition->IsSyntacticallyEqual(*Other.FSearchCondition);
}

void TTdbSearchCondition::Prepare(const TTdbPrepareScope& Scope) {
  // Every OR part is prepared, in order.
  for (TTdbSearchCondition* s = this; s; s = s->FSearchCondition.get())
    s->FBooleanTerm->Prepare(Scope);
}

TTdbTruth TTdbSearchCondition::Evaluate(TTdbRltnSet* Read) {
  bool unknown = false;
  TTdbRltnSet all;
  // The first true part ends the walk and adds only its own reads to *Read. Without a true part,
  // every part's reads are added, and any unknown part makes the result unknown.
  for (TTdbSearchCondition* s = this; s; s = s->FSearchCondition.get()) {
    TTdbRltnSet own;
    const TTdbTruth v = s->FBooleanTerm->Evaluate(Read ? &own : nullptr);
    if (v == ttTrue) {
      // A true part decides with what it read alone.
      if (Read) *Read |= own;
      return ttTrue;
    }
    all |= own;
    if (v == ttUnknown) unknown = true;
  }
  if (Read) *Read |= all;
  return unknown ? ttUnknown : ttFalse;
}

std::u16string TTdbSearchCondition::GetSqlText() const {
  std::u16string s = FBooleanTerm->GetSqlText();
  if (FSearchCondition) s += u" OR " + FSearchCondition->GetSqlText();
  return s;
}

std::u16string TTdbSearchCondition::GetEasyText() const {
  std::u16string s = FBooleanTerm->GetEasyText();
  if (FSearchCondition) s += u" OR " + FSearchCondition->GetEasyText();
  return s;
}

namespace {

// The comparison of Factor as a = b (also NOT a <> b), or null.
TTdbBooleanFactor* EqualityOf(TTdbBooleanFactor& F) {
  // Only a plain comparison that has a right side can qualify.
  if (F.FSearchCondition || !F.FExpressionRight) return nullptr;
  if (!F.FIsNot && F.FComparisonOperator == tcoEqual) return &F;
  if (F.FIsNot && F.FComparisonOperator == tcoUnequal) return &F;
  return nullptr;
}

// Matches an unnegated IS NULL test whose expression is structurally equal to E.
bool IsNullTestOf(const TTdbBooleanFactor& F, const TTdbExpression& E) {
  return !F.FSearchCondition && !F.FIsNot && F.FComparisonOperator == tcoIsNull &&
         F.FExpressionLeft->IsSyntacticallyEqual(E);
}

}  // namespace

void TTdbSearchCondition::Optimize() {
  // All AND parts are normalised first, so the checks below see unwrapped factors.
  for (TTdbSearchCondition* s = this; s; s = s->FSearchCondition.get())
    s->FBooleanTerm->Normalize();
  // A single, not negated, parenthesised condition stands for itself.
  while (!FSearchCondition && !FBooleanTerm->FBooleanTerm &&
         FBooleanTerm->FBooleanFactor->FSearchCondition && !FBooleanTerm->FBooleanFactor->FIsNot) {
    std::unique_ptr<TTdbSearchCondition> inner =
        std::move(FBooleanTerm->FBooleanFactor->FSearchCondition);
    FBooleanTerm = std::move(inner->FBooleanTerm);
    FSearchCondition = std::move(inner->FSearchCondition);
  }
  // a = b OR (a IS NULL AND b IS NULL): one comparison that holds for two nulls.
  if (FSearchCondition && !FSearchCondition->FSearchCondition && !FBooleanTerm->FBooleanTerm &&
      !FSearchCondition->FBooleanTerm->FBooleanTerm) {
    TTdbBooleanFactor* eq = EqualityOf(*FBooleanTerm->FBooleanFactor);
    TTdbBooleanFactor& other = *FSearchCondition->FBooleanTerm->FBooleanFactor;
    if (eq && other.FSearchCondition && !other.FIsNot &&
        !other.FSearchCondition->FSearchCondition) {
      TTdbBooleanTerm& both = *other.FSearchCondition->FBooleanTerm;
      if (both.FBooleanTerm && !both.FBooleanTerm->FBooleanTerm) {
        const TTdbBooleanFactor& n1 = *both.FBooleanFactor;
        const TTdbBooleanFactor& n2 = *both.FBooleanTerm->FBooleanFactor;
        const TTdbExpression& a = *eq->FExpressionLeft;
        const TTdbExpression& b = *eq->FExpressionRight;
        if ((IsNullTestOf(n1, a) && IsNullTestOf(n2, b)) ||
            (IsNullTestOf(n1, b) && IsNullTestOf(n2, a))) {
          eq->FIsNot = false;
          eq->FComparisonOperator = tcoEqualNull;
          FSearchCondition.reset();
        }
      }
    }
  }
}

std::unique_ptr<TTdbSearchCondition> TTdbSearchCondition::AppendFactor(
    const TTdbSearchCondition& Other) const {
  // Builds (this) AND (Other) from clones, leaving both inputs unchanged. The result is
  // unprepared.
  auto first = std::make_unique<TTdbBooleanFactor>();
  first->FSearchCondition = Clone();
  auto second = std::make_unique<TTdbBooleanFactor>();
  second->FSearchCondition = Other.Clone();
  auto term = std::make_unique<TTdbBooleanTerm>();
  term->FBooleanFactor = std::move(first);
  term->FBooleanTerm = std::make_unique<TTdbBooleanTerm>();
  term->FBooleanTerm->FBooleanFactor = std::move(second);
  return CreateSimple(std::move(term));
}

}  // namespace tdb
