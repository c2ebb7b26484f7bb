// CAST, CURRENTRECORDID, calls of the function library and CASE: typing and
// computing. The contract is in TdbExpression.h.
#include <algorithm>

#include "engine/sql/TdbDataFuncs.h"
#include "engine/sql/TdbExpression.h"
#include "engine/storage/TdbCommon.h"

namespace tdb {

namespace {

constexpr int16_t kLevel = 6;

// A value counts as null when it is empty, when its type is the null type, or when the type marks
// it null.
bool IsNullValue(const TTdbDataType& T, const TTdbDataValue& V) {
  return V.IsEmpty() || T.FColumnType == tctNull || T.IsNull(V);
}

// Nullable types get null; other types get their default value instead.
void SetNullOrDefault(const TTdbDataType& T, TTdbDataValue& V) {
  V.InitValue();
  if (T.FNullable)
    T.SetNull(V);
  else
    T.GetDefault(V);
}

// Maps a CAST target definition to an engine type that is nullable as the definition declares.
const TTdbDataType* CastTargetType(const TTdbSqlColumnDefinition& D) {
  const bool n = D.FMayBeNull;
  switch (D.FSqlType) {
    case sqlDouble:
      // Precision is clamped to 0..15, so DOUBLE with precision 20 becomes 15 and -3 becomes 0.
      return TTdbDataType::GetFloatType(n, static_cast<int16_t>(std::clamp(D.FPrecision, 0, 15)),
                                        kLevel);
    case sqlChar:
    case sqlVarChar:
      return TTdbDataType::GetStringType(tctString, n, D.FSize, D.FStringParam, kLevel);
    case sqlWChar:
    case sqlVarWChar:
      return TTdbDataType::GetStringType(tctWideString, n, D.FSize, D.FStringParam, kLevel);
    case sqlTime:
      // Without a precision nothing of the time is dropped.
      return TTdbDataType::GetDateTimeType(
          tctTime, n, static_cast<int16_t>(D.FPrecision <= 0 ? 4 : std::min(D.FPrecision, 4)), true,
          kLevel);
    case sqlEnum: {
      std::vector<std::u16string> items;
      std::u16string item;
      // The appended comma flushes the last item, and empty items are skipped: "a,,b," gives the
      // two items a and b. Spaces stay part of an item.
      for (char16_t c : D.FStringParam + u",") {
        if (c != u',') {
          item += c;
        } else if (!item.empty()) {
          items.push_back(item);
          item.clear();
        }
      }
      return TTdbDataType::GetEnumType(u"", items, false, n, kLevel);
    }
    default: {
      // Other SQL types go through the engine type code; a negative code or a missing type is
      // refused with reason 144 and the SQL type name.
      const int16_t code = GetTdbType(D.FSqlType);
      const TTdbDataType* t = code < 0 ? nullptr : TTdbDataType::GetDataType(code, n, kLevel);
      if (!t) throw ETdbEngine(144, GetSqlTypeName(D.FSqlType));
      return t;
    }
  }
}

// The common type of two CASE values.
const TTdbDataType* CommonType(const TTdbDataType* A, const TTdbDataType* B) {
  // When one side is the null type, the other side's type is made nullable and taken.
  if (A->FColumnType == tctNull) return B->GetNullableType(true);
  if (B->FColumnType == tctNull) return A->GetNullableType(true);
  const bool n = A->FNullable || B->FNullable;
  // Types equal apart from nullability give that type, nullable if either side was.
  if (A == B || A->GetNullableType(n) == B->GetNullableType(n)) return A->GetNullableType(n);
  const TTdbDataType* sa = A->GetSuperType();
  const TTdbDataType* sb = B->GetSuperType();
  if (sa->FColumnType == sb->FColumnType) return sa->GetNullableType(n);
  auto number = [](const TTdbDataType* T) { return T->IsInteger() || T->FColumnType == tctFloat; };
  // Two different numeric types, such as an integer and a float, meet in a float of precision 0.
  if (number(A) && number(B)) return TTdbDataType::GetFloatType(n, 0, kLevel);
  auto date = [](const TTdbDataType* T) {
    return T->FColumnType == tctDate || T->FColumnType == tctDateTime;
  };
  // A date and a datetime meet in a datetime of precision 4; any other pair is refused with reason
  // 44.
  if (date(A) && date(B)) return TTdbDataType::GetDateTimeType(tctDateTime, n, 4, false, kLevel);
  throw ETdbEngine(44, A->GetSqlName() + u"->" + B->GetSqlName());
}

}  // namespace

// ---------------------------------------------------------------------------
// CAST

void TSqlCastFunction::Prepare(const TTdbPrepareScope& Scope) {
  TTdbFunction::Prepare(Scope);
  if (FArgumentList.empty()) throw ETdbEngine(177);
  const TTdbDataType* from = FArgumentList[0]->FDataType;
  const TTdbDataType* to = CastTargetType(FTargetType);
  // The target's ConvertFrom is preferred; only when it refuses is the source's ConvertTo used,
  // and FReverseConversion records which one Calculate must call.
  if (to->CanConvertFrom(*from))
    FReverseConversion = false;
  else if (from->CanConvertTo(*to))
    FReverseConversion = true;
  else
    throw ETdbEngine(44, from->GetSqlName() + u"->" + to->GetSqlName());
  FResultType = to;
}

void TSqlCastFunction::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  if (!FResultType) throw ETdbEngine(161);
  const TTdbDataType& from = *FArgumentList[0]->FDataType;
  const TTdbDataType& to = *FResultType;
  TTdbDataValue v, out;
  FArgumentList[0]->Calculate(v, Read);
  // A null argument gives null, or the target's default when the target is not nullable.
  if (IsNullValue(from, v)) {
    SetNullOrDefault(to, out);
  } else {
    // A conversion error is not raised: the result becomes null or the default, as for a null
    // argument.
    try {
      if (FReverseConversion)
        from.ConvertTo(v, out, to, true);
      else
        to.ConvertFrom(out, v, from, true);
    } catch (const ETdbEngine&) {
      SetNullOrDefault(to, out);
    }
  }
  Result = std::move(out);
}

// ---------------------------------------------------------------------------
// CURRENTRECORDID

void TSqlCurrentRecordIdFunction::Prepare(const TTdbPrepareScope& Scope) {
  // The single argument must be a bare column name or a literal, e.g. CURRENTRECORDID(Orders) or
  // CURRENTRECORDID('Orders'); anything else is refused with reason 88.
  TTdbSimpleFactor* f = FArgumentList.size() == 1 ? FArgumentList[0]->SingleFactor() : nullptr;
  if (!f || (f->FType != sftColumn && f->FType != sftLiteral)) throw ETdbEngine(88, u"");
  const std::u16string name = f->FColumnNameOrLiteral;
  FContext = nullptr;
  if (Scope.Context)
    for (const auto& s : Scope.Context->FSources)
      if (SameIdentifier(s->Name, name)) {
        FContext = s.get();
        break;
      }
  if (!FContext) throw ETdbEngine(88, name);
  FRltnIdx = FContext->RltnIdx;
  // The table is named, not read: the argument becomes the name's text.
  FArgumentList[0] = TTdbExpression::CreateLiteral(name, tctWideString);
  // The replacement literal is prepared here because the loop that prepared the arguments does not
  // run in this Prepare.
  FArgumentList[0]->Prepare(Scope);
  FResultType = TTdbDataType::GetDataType(tctLongInt, false, kLevel);
}

void TSqlCurrentRecordIdFunction::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  if (!FResultType || !FContext) throw ETdbEngine(161);
  // The table counts as read even though none of its columns are.
  if (Read) Read->set(static_cast<size_t>(FRltnIdx) & 255);
  const int64_t next = FContext->NextRecordId ? FContext->NextRecordId() : 0;
  TTdbDataValue out;
  // The id is one below the next record id, never below 0: a next id of 10 gives 9, and a next id
  // of 0 or no callback gives 0.
  FResultType->SetInteger(out, std::max<int64_t>(next - 1, 0));
  Result = std::move(out);
}

// ---------------------------------------------------------------------------
// Calls of the function library

std::unique_ptr<TTdbFunction> TTdbPlFunction::Clone() const {
  auto f = std::make_unique<TTdbPlFunction>(FDataFunc);
  // The clone keeps the same data function; CopyTo copies the rest of the call.
  CopyTo(*f);
  return f;
}

bool TTdbPlFunction::IsSyntacticallyEqual(const TTdbFunction& Other) const {
  auto* o = dynamic_cast<const TTdbPlFunction*>(&Other);
  // Calls are equal only when they use the same data function object and the base comparison of
  // their arguments holds.
  return o && o->FDataFunc == FDataFunc && TTdbFunction::IsSyntacticallyEqual(Other);
}

void TTdbPlFunction::Prepare(const TTdbPrepareScope& Scope) {
  TTdbFunction::Prepare(Scope);
  const TTdbDataFunc& f = *FDataFunc;
  // An argument count outside FMinParameters..GetMaxParams is refused with reason 177.
  if (static_cast<int32_t>(FArgumentList.size()) > f.GetMaxParams() ||
      static_cast<int32_t>(FArgumentList.size()) < f.FMinParameters)
    throw ETdbEngine(177);
  // Missing trailing arguments are filled with literal defaults of their parameter types: a
  // function taking up to 3 called with 1 gets two defaults, each prepared like the given
  // arguments.
  for (int16_t i = static_cast<int16_t>(FArgumentList.size()); i < f.GetMaxParams(); ++i) {
    const TTdbDataType* t = f.GetParameterType(i);
    TTdbDataValue v;
    t->GetDefault(v);
    AddArgument(TTdbExpression::CreateSimple(TTdbSimpleFactor::CreateLiteral(v, *t)));
    FArgumentList.back()->Prepare(Scope);
  }
  std::vector<const TTdbDataType*> types;
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    const TTdbDataType* t = FArgumentList[i]->FDataType;
    // Null-typed arguments skip the acceptance check.
    if (t->FColumnType != tctNull && !f.AcceptsArgument(static_cast<int16_t>(i), *t))
      throw ETdbEngine(
          44, t->GetSqlName() + u"->" + f.GetParameterType(static_cast<int16_t>(i))->GetSqlName());
    types.push_back(t);
  }
  FResultType = f.CalcResultType(types);
}

void TTdbPlFunction::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  if (!FResultType) throw ETdbEngine(161);
  std::vector<TTdbDataValue> values(FArgumentList.size());
  std::vector<const TTdbDataType*> types(FArgumentList.size());
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    FArgumentList[i]->Calculate(values[i], Read);
    types[i] = FArgumentList[i]->FDataType;
    // The first null argument makes the result empty, and neither the remaining arguments nor the
    // function are computed.
    if (IsNullValue(*types[i], values[i])) {
      Result.InitValue();
      return;
    }
  }
  TTdbDataValue out;
  FDataFunc->Calculate(values, types, *FResultType, out);
  Result = std::move(out);
}

std::u16string TTdbPlFunction::GetSqlText() const {
  if (FArgumentList.empty()) return FDataFunc->FName;
  return FDataFunc->FName + u"(" + ArgumentsText(false) + u")";
}

bool TTdbPlFunction::GetIsConstant() const {
  // A call of NewGuid is never constant, whatever its arguments are.
  return FDataFunc->FId != dfiNewGuid && TTdbFunction::GetIsConstant();
}

// ---------------------------------------------------------------------------
// CASE

void TTdbSqlCaseOperation::Prepare(const TTdbPrepareScope& Scope) {
  for (auto& w : FWhenConditions) w->Prepare(Scope);
  const TTdbDataType* t = nullptr;
  for (auto& e : FThenExpressions) {
    e->Prepare(Scope);
    // The type is folded left to right over the THEN values, so an integer branch followed by a
    // float branch gives a float.
    t = t ? CommonType(t, e->FDataType) : e->FDataType;
  }
  // A CASE with no THEN values is refused with reason 161.
  if (!t) throw ETdbEngine(161);
  // Without an ELSE a CASE whose conditions all fail is null.
  if (FThenExpressions.size() <= FWhenConditions.size()) t = t->GetNullableType(true);
  FValueType = t;
  FDataType = t;
  // FValueType is the type before a leading minus and FDataType the type after it; a null-typed
  // CASE keeps its type unchanged.
  if (FSign == sfsMinus && t->FColumnType != tctNull) {
    FDataType = t->GetResultDataType(duoMinus);
    if (!FDataType) throw ETdbEngine(44, u"-" + t->GetSqlName());
  }
}

void TTdbSqlCaseOperation::Calculate(TTdbDataValue& Result, TTdbRltnSet* Read) {
  if (!FValueType) throw ETdbEngine(161);
  TTdbExpression* chosen = nullptr;
  // The first condition that evaluates to true picks its THEN value; conditions that are false or
  // unknown are passed over.
  for (size_t i = 0; i < FWhenConditions.size() && !chosen; ++i)
    if (FWhenConditions[i]->Evaluate(Read) == ttTrue) chosen = FThenExpressions[i].get();
  // The ELSE value is stored as the one extra THEN value at the end.
  if (!chosen && FThenExpressions.size() > FWhenConditions.size())
    chosen = FThenExpressions.back().get();
  TTdbDataValue out;
  if (chosen) {
    TTdbDataValue v;
    chosen->Calculate(v, Read);
    // A branch whose type differs from the common type is converted into it; a null branch value
    // stays empty.
    if (IsNullValue(*chosen->FDataType, v))
      out.InitValue();
    else if (chosen->FDataType == FValueType)
      out = std::move(v);
    else
      TTdbDataType::Convert(v, out, *chosen->FDataType, *FValueType, true);
  }
  // The minus is applied only to a value that is not null, producing a value of FDataType.
  if (FSign == sfsMinus && !IsNullValue(*FValueType, out)) {
    TTdbDataValue neg;
    FValueType->CalculateWith(duoMinus, out, *FDataType, neg);
    out = std::move(neg);
  }
  Result = std::move(out);
}

}  // namespace tdb
