/*
 * Gives a table's records typed, value and text access to their fields, reads and writes memo and
 * blob chains, checks uniqueness, constraints and references, finds keys in indexes and tells
 * listeners of changes; TTdbVirtualRelation is a view over another relation. A field is named by
 * its 1-based number, resolved through GetColumnDef or Column. RefTo then builds a value over the
 * field's bytes in the caller's record buffer, and the column's data type reads or writes it in
 * place. ColumnsChanged caches facts about the columns (record-id field, memo, blob and link
 * flags, calculation purposes, record buffer) and must run whenever the column set changes. Errors
 * take two forms: Column throws ETdbEngine, while most other methods return a negative code
 * through RelFail or the last-error record.
 */
#include "engine/table/TdbRelation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/index/TdbIndexFile.h"
#include "engine/index/TdbIndexKeys.h"
#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/TdbCodePages.h"

namespace tdb {

namespace {

// Memo, blob and wide memo fields hold only a block number in the record; their contents live in
// the memo or blob file.
bool IsBlockColumn(int16_t T) { return T == tctMemo || T == tctBlob || T == tctWideMemo; }

// A value referring to the field's bytes in Buffer.
TTdbDataValue RefTo(const TTdbColumnDef& C, const uint8_t* Buffer) {
  TTdbDataValue v;
  // The value points into Buffer at the column's place and is not a copy, so a setter writes the
  // record directly; the const_cast lets getters use it too, and they only call read methods on
  // it.
  C.SetReference(v, const_cast<uint8_t*>(Buffer));
  return v;
}

std::string Ansi(std::u16string_view S) { return WideToAnsi(S); }

// A number written with "." as decimal point, nothing else around it but
// blanks. False for anything else, also for infinities and NaN.
bool ParseNumber(const std::string& S, double& Out) {
  // Only spaces are trimmed, at both ends: "  12.5 " is read as "12.5".
  size_t b = 0, e = S.size();
  while (b < e && S[b] == ' ') ++b;
  while (e > b && S[e - 1] == ' ') --e;
  // An empty or all-blank string is no number.
  if (b == e) return false;
  const std::string t = S.substr(b, e - b);
  // strtod would accept "0x10", "inf" or "nan"; this character filter rejects them before it is
  // called, because x, i and n are not allowed.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  // strtod reads "." in the C locale, which the engine never changes.
  char* end = nullptr;
  // strtod sets errno only on failure, so it is cleared first to tell a fresh ERANGE from an old
  // one.
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  // The end check refuses text strtod stops inside, such as "1.2.3" or "1 2"; ERANGE refuses
  // "1e999" and also underflow such as "1e-400".
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(d)) return false;
  Out = d;
  return true;
}

// Trims spaces like ParseNumber but reads a base-10 integer only: "12.0" and "1e3" fail here, and
// " 9223372036854775808" fails with ERANGE.
bool ParseInt64(const std::string& S, int64_t& Out) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] == ' ') ++b;
  while (e > b && S[e - 1] == ' ') --e;
  if (b == e) return false;
  const std::string t = S.substr(b, e - b);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || errno == ERANGE) return false;
  Out = v;
  return true;
}

// The number rounded half away from zero, when it fits [Lo, Hi].
bool RoundedInRange(double D, int64_t Lo, int64_t Hi, int64_t& Out) {
  // std::round goes half away from zero: 2.5 gives 3 and -2.5 gives -3. The test is written
  // negated so that NaN fails it. For the Int16 range, 32767.4 gives 32767, while 32767.5 rounds
  // to 32768 and is refused.
  const double r = std::round(D);
  if (!(r >= static_cast<double>(Lo) && r <= static_cast<double>(Hi))) return false;
  Out = static_cast<int64_t>(r);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

TTdbRelation::TTdbRelation() = default;
TTdbRelation::~TTdbRelation() = default;

// Without a last-error record the reason comes back negated, so 52 gives -52.
int16_t TTdbRelation::RelFail(int16_t Reason, const std::u16string& Argument) {
  if (TTdbLastErrorRecord* e = LastError()) return e->SetLastError(Reason, Argument);
  return static_cast<int16_t>(-Reason);
}

// ---------------------------------------------------------------------------
// Columns

const TTdbColumnDef* TTdbRelation::GetColumnDef(int32_t FieldNo) {
  const TTdbColumnDefs& c = Columns();
  // Field numbers start at 1: FieldNo 3 is c[2], and 0 or anything beyond the count gives null.
  if (FieldNo < 1 || FieldNo > c.Count()) return nullptr;
  return c[FieldNo - 1];
}

const TTdbColumnDef& TTdbRelation::Column(int32_t FieldNo) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  // The typed getters and setters rely on this throw, so an unknown field number raises ETdbEngine
  // 52 instead of returning a code.
  if (!c) throw ETdbEngine(52, u"field number " + AnsiToWide(std::to_string(FieldNo)));
  return *c;
}

// For an unknown field this and the next three getters give a neutral answer (empty name, position
// -1, size 0, tctNull) instead of failing.
std::u16string TTdbRelation::GetFieldName(int32_t FieldNo) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  return c ? c->Name : std::u16string();
}

int32_t TTdbRelation::GetFieldPos(int32_t FieldNo) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  return c ? c->Position : -1;
}

int32_t TTdbRelation::GetFieldSize(int32_t FieldNo) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  return c ? c->Size : 0;
}

int16_t TTdbRelation::GetDataType(int32_t FieldNo) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  return c ? c->ColumnType() : tctNull;
}

bool TTdbRelation::IsOptionSet(int32_t FieldNo, uint32_t Option) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  // Every bit of Option must be set; an Option of 0 is true for any existing field.
  return c && (c->Options & Option) == Option;
}

int32_t TTdbRelation::FindColumn(std::u16string_view S, bool CaseSensitive) {
  const TTdbColumnDefs& c = Columns();
  for (int32_t i = 0; i < c.Count(); ++i) {
    // Returns the 1-based number of the first match and 0 when none matches; without CaseSensitive
    // the names are compared by SameIdentifier.
    if (CaseSensitive ? c[i]->Name == S : SameIdentifier(c[i]->Name, S)) return i + 1;
  }
  return 0;
}

void TTdbRelation::ColumnsChanged() {
  const TTdbColumnDefs& c = Columns();
  // Every cached fact is reset first, so that a column removed since the last call leaves no flag
  // behind.
  FRecordIdFieldNo = 0;
  FHasMemo = FHasBlob = FHasLinkField = false;
  FCalculationPurposes = 0;
  for (int32_t i = 0; i < c.Count(); ++i) {
    const int16_t t = c[i]->ColumnType();
    // Only the first record-id column counts; a later one is ignored.
    if (t == tctRecordId && FRecordIdFieldNo == 0) FRecordIdFieldNo = static_cast<int16_t>(i + 1);
    if (t == tctMemo) FHasMemo = true;
    if (t == tctBlob || t == tctWideMemo) FHasBlob = true;
    if (t == tctLink) FHasLinkField = true;
    // Sets bit p for each column's purpose p, so the mask gathers the purposes of all columns.
    FCalculationPurposes |= static_cast<TTdbCalculationPurposes>(1u << c[i]->CalculationPurpose());
  }
  // The scratch record is zero-filled and at least one byte long, even for a record size of 0.
  FRecBuffer.assign(static_cast<size_t>(std::max(c.GetRecordSize(), 1)), 0);
}

// ---------------------------------------------------------------------------
// Typed field access

#define TDB_GET_PRELUDE(Zero)               \
  const TTdbColumnDef& c = Column(FieldNo); \
  const TTdbDataValue v = RefTo(c, Buffer); \
  if (c.DataType->IsNull(v)) {              \
    Value = Zero;                           \
    return false;                           \
  }

namespace {

// Whether a setter with Undefined stores null: fields with a presence byte
// and DateTime (0/0); the others keep the value given.
bool StoresNull(const TTdbColumnDef& C, bool Undefined) {
  return Undefined && ((C.Options & cdoHasNullByte) != 0 || C.ColumnType() == tctDateTime);
}

}  // namespace

// Like each getter below, answers false with Value set to zero or empty when the field is null,
// and true with the converted value otherwise.
bool TTdbRelation::GetAnsiString(const uint8_t* Buffer, int32_t FieldNo, std::string& Value) {
  TDB_GET_PRELUDE(std::string())
  Value = c.DataType->GetAnsiString(v);
  return true;
}

void TTdbRelation::SetAnsiString(uint8_t* Buffer, int32_t FieldNo, const std::string& Value,
                                 bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  // An empty string given to a Char field is stored as a single blank: "" becomes " ".
  if (c.ColumnType() == tctChar && Value.empty()) return c.DataType->SetAnsiString(v, " ", 1);
  c.DataType->SetAnsiString(v, Value);
}

bool TTdbRelation::GetWideString(const uint8_t* Buffer, int32_t FieldNo, std::u16string& Value) {
  TDB_GET_PRELUDE(std::u16string())
  Value = c.DataType->GetWideString(v);
  return true;
}

void TTdbRelation::SetWideString(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Value,
                                 bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  // As in SetAnsiString, an empty text for a Char field is stored as one blank.
  if (c.ColumnType() == tctChar && Value.empty()) return c.DataType->SetWideString(v, u" ", 1);
  c.DataType->SetWideString(v, Value);
}

bool TTdbRelation::GetBoolean(const uint8_t* Buffer, int32_t FieldNo, bool& Value) {
  TDB_GET_PRELUDE(false)
  Value = c.DataType->GetInteger(v) != 0;
  return true;
}

void TTdbRelation::SetBoolean(uint8_t* Buffer, int32_t FieldNo, bool Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetInteger(v, Value ? 1 : 0);
}

bool TTdbRelation::GetUInt8(const uint8_t* Buffer, int32_t FieldNo, uint8_t& Value) {
  TDB_GET_PRELUDE(0)
  Value = static_cast<uint8_t>(c.DataType->GetInteger(v));
  return true;
}

void TTdbRelation::SetUInt8(uint8_t* Buffer, int32_t FieldNo, uint8_t Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetInteger(v, Value);
}

bool TTdbRelation::GetInt16(const uint8_t* Buffer, int32_t FieldNo, int16_t& Value) {
  TDB_GET_PRELUDE(0)
  Value = static_cast<int16_t>(c.DataType->GetInteger(v));
  return true;
}

void TTdbRelation::SetInt16(uint8_t* Buffer, int32_t FieldNo, int16_t Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetInteger(v, Value);
}

bool TTdbRelation::GetInt32(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value) {
  TDB_GET_PRELUDE(0)
  Value = c.ColumnType() == tctDate ? c.DataType->GetDate(v)
                                    : static_cast<int32_t>(c.DataType->GetInteger(v));
  return true;
}

void TTdbRelation::SetInt32(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  // A Date field takes Value as a date code through SetDate, matching GetInt32.
  if (c.ColumnType() == tctDate) return c.DataType->SetDate(v, Value);
  c.DataType->SetInteger(v, Value);
}

bool TTdbRelation::GetInt64(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value) {
  TDB_GET_PRELUDE(0)
  Value = c.DataType->GetInteger(v);
  return true;
}

void TTdbRelation::SetInt64(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetInteger(v, Value);
}

bool TTdbRelation::GetDouble(const uint8_t* Buffer, int32_t FieldNo, double& Value) {
  TDB_GET_PRELUDE(0.0)
  Value = c.DataType->GetDouble(v);
  return true;
}

void TTdbRelation::SetDouble(uint8_t* Buffer, int32_t FieldNo, double Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetDouble(v, Value);
}

bool TTdbRelation::GetTicks(const uint8_t* Buffer, int32_t FieldNo, int64_t& Value) {
  TDB_GET_PRELUDE(0)
  Value = c.DataType->GetTime(v);
  return true;
}

void TTdbRelation::SetTicks(uint8_t* Buffer, int32_t FieldNo, int64_t Value, bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetTime(v, Value);
}

bool TTdbRelation::GetTimeStamp(const uint8_t* Buffer, int32_t FieldNo, TTdbTimeStamp& Value) {
  TDB_GET_PRELUDE(TTdbTimeStamp{})
  Value = c.DataType->GetTimeStamp(v);
  return true;
}

void TTdbRelation::SetTimeStamp(uint8_t* Buffer, int32_t FieldNo, const TTdbTimeStamp& Value,
                                bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetTimeStamp(v, Value);
}

bool TTdbRelation::GetLink(const uint8_t* Buffer, int32_t FieldNo, int32_t& Value) {
  TDB_GET_PRELUDE(0)
  Value = static_cast<int32_t>(c.DataType->GetInteger(v));
  return true;
}

void TTdbRelation::SetLink(uint8_t* Buffer, int32_t FieldNo, int32_t Value, bool Undefined) {
  SetInt32(Buffer, FieldNo, Value, Undefined);
}

bool TTdbRelation::GetGuid(const uint8_t* Buffer, int32_t FieldNo, TTdbGuid& Value) {
  TDB_GET_PRELUDE(TTdbGuid{})
  Value = c.DataType->GetGuid(v);
  return true;
}

void TTdbRelation::SetGuid(uint8_t* Buffer, int32_t FieldNo, const TTdbGuid& Value,
                           bool Undefined) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  if (StoresNull(c, Undefined)) return c.DataType->SetNull(v);
  c.DataType->SetGuid(v, Value);
}

#undef TDB_GET_PRELUDE

// Null, zero, negative or over-32-bit block numbers all read as 0, so callers take any b <= 0 as
// no chain; a stored -5 gives 0.
int32_t TTdbRelation::GetBlockIdx(const uint8_t* Buffer, int32_t FieldNo) {
  const TTdbColumnDef& c = Column(FieldNo);
  const TTdbDataValue v = RefTo(c, Buffer);
  if (c.DataType->IsNull(v)) return 0;
  const int64_t b = c.DataType->GetInteger(v);
  return b > 0 && b <= INT32_MAX ? static_cast<int32_t>(b) : 0;
}

void TTdbRelation::SetBlockIdx(uint8_t* Buffer, int32_t FieldNo, int32_t BlockIdx) {
  const TTdbColumnDef& c = Column(FieldNo);
  TTdbDataValue v = RefTo(c, Buffer);
  // Unlike the typed setters, nothing here stores null: a BlockIdx of 0 is written as the number
  // 0.
  c.DataType->SetInteger(v, BlockIdx);
}

int32_t TTdbRelation::GetRecordId(const uint8_t* Buffer) {
  // Answers 0 when the table has no record-id column; a null id also gives 0, because GetInt32
  // then sets it to zero.
  if (FRecordIdFieldNo <= 0) return 0;
  int32_t id = 0;
  GetInt32(Buffer, FRecordIdFieldNo, id);
  return id;
}

void TTdbRelation::SetRecordId(uint8_t* Buffer, int32_t RecordId) {
  // Without a record-id column this does nothing.
  if (FRecordIdFieldNo > 0) SetInt32(Buffer, FRecordIdFieldNo, RecordId, false);
}

// ---------------------------------------------------------------------------
// Value access

int16_t TTdbRelation::GetValue(const uint8_t* Buffer, int32_t FieldNo, TTdbDataValue& Value,
                               const TTdbDataType& DataType) {
  // Column's throw for an unknown field is inside the try, so it becomes a returned code too. The
  // conversion goes into a separate value and is moved into Value only after it succeeds, so a
  // failure leaves Value as it was.
  try {
    const TTdbColumnDef& c = Column(FieldNo);
    const TTdbDataValue v = RefTo(c, Buffer);
    TTdbDataValue out;
    TTdbDataType::Convert(v, out, *c.DataType, DataType, false);
    Value = std::move(out);
    return 0;
  } catch (const ETdbEngine& e) {
    if (TTdbLastErrorRecord* r = LastError()) return r->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  }
}

int16_t TTdbRelation::SetValue(uint8_t* Buffer, int32_t FieldNo, const TTdbDataValue& Value,
                               const TTdbDataType& DataType) {
  try {
    const TTdbColumnDef& c = Column(FieldNo);
    // Converted into a copy first, so that a failure leaves the field alone.
    std::vector<uint8_t> slice(Buffer + c.Position, Buffer + c.Position + c.Size);
    TTdbDataValue v;
    // v refers to the copied slice, not to Buffer, so Convert writes only the copy.
    c.DataType->SetReference(v, slice.data());
    TTdbDataType::Convert(Value, v, DataType, *c.DataType, false);
    // This runs only when Convert did not throw; the field's Size bytes are then replaced in one
    // step.
    std::memcpy(Buffer + c.Position, slice.data(), slice.size());
    return 0;
  } catch (const ETdbEngine& e) {
    if (TTdbLastErrorRecord* r = LastError()) return r->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  }
}

// For each column that has a prepared calculation and whose purpose p is chosen by bit p-1 of Mode
// (purpose 2 needs Mode bit 1, value 2), computes the value and stores it in the field. The first
// failure returns its code, and fields computed before it keep their new values.
int16_t TTdbRelation::CalcFormulas(uint8_t* Buffer, uint8_t Mode) {
  if (FCalculationPurposes == 0) return 0;
  const TTdbColumnDefs& cols = Columns();
  for (int32_t i = 0; i < cols.Count(); ++i) {
    const TTdbColumnDef* c = cols[i];
    const TTdbCalculationPurpose p = c->CalculationPurpose();
    TTdbCalculation* calc = c->FCalculation.get();
    if (p == clpNone || !calc || !calc->IsPrepared() || !(Mode & (1u << (p - 1)))) continue;
    try {
      TTdbDataValue v;
      calc->Calculate(RltnIdx(), Buffer, v);
      // PutValue goes through SetValue, so a result that cannot be converted leaves the field's
      // old bytes.
      if (int16_t r = PutValue(Buffer, i + 1, v, *calc->GetResultType()); r < 0) return r;
    } catch (const ETdbEngine& e) {
      return LastError() ? LastError()->SetLastError(e) : static_cast<int16_t>(-e.FCode);
    }
  }
  return 0;
}

// Stores through SetValue with the same copy-then-commit behaviour.
int16_t TTdbRelation::PutValue(uint8_t* Buffer, int32_t FieldNo, const TTdbDataValue& Value,
                               const TTdbDataType& DataType) {
  return SetValue(Buffer, FieldNo, Value, DataType);
}

// ---------------------------------------------------------------------------
// Text access

bool TTdbRelation::GetAsStringA(const uint8_t* Buffer, int32_t FieldNo, std::string& S) {
  // Answers true only when the resulting text is non-empty; S is cleared first so that every false
  // result leaves it empty.
  S.clear();
  const TTdbColumnDef& c = Column(FieldNo);
  const TTdbDataValue v = RefTo(c, Buffer);
  const int16_t t = c.ColumnType();
  // A relation column has no text form.
  if (t == tctRelation) return false;
  if (IsBlockColumn(t)) {
    // A block field gives the word "Blob" or "Memo" (for memo and wide memo) when it has a chain,
    // never its contents; without a chain the text is empty.
    if (GetBlockIdx(Buffer, FieldNo) > 0) S = t == tctBlob ? "Blob" : "Memo";
    return !S.empty();
  }
  if (c.DataType->IsNull(v)) return false;
  switch (t) {
    case tctChar:
    case tctString:
      S = c.DataType->GetAnsiString(v);
      break;
    case tctWideString:
      S = Ansi(c.DataType->GetWideString(v));
      break;
    case tctInt16:
    case tctByte:
    case tctLongInt:
    case tctRecordId:
    case tctLink:
    case tctInt64:
      S = std::to_string(c.DataType->GetInteger(v));
      break;
    case tctFloat: {
      // A number column with a scale prints that many decimals, capped at 30: scale 2 turns
      // 3.14159 into "3.14". Without a scale, %.15g turns 0.1 into "0.1". 400 bytes hold "%.30f"
      // of any finite double, which has at most 309 integer digits plus sign, point and 30
      // decimals.
      const auto* n = dynamic_cast<const TTdbNumberColumnDef*>(&c);
      const int scale = n ? n->FScale : -1;
      char buf[400];
      if (scale >= 0)
        std::snprintf(buf, sizeof buf, "%.*f", std::min(scale, 30), c.DataType->GetDouble(v));
      else
        std::snprintf(buf, sizeof buf, "%.15g", c.DataType->GetDouble(v));
      S = buf;
      break;
    }
    case tctBoolean:
      S = c.DataType->GetInteger(v) != 0 ? "True" : "False";
      break;
    case tctDate:
      S = Ansi(DateToText(c.DataType->GetDate(v)));
      break;
    case tctTime:
      S = Ansi(TimeToText(c.DataType->GetTime(v), 4));
      break;
    case tctDateTime:
      S = Ansi(TimeStampToText(c.DataType->GetTimeStamp(v)));
      break;
    case tctEnum: {
      const auto* e = dynamic_cast<const TTdbEnumType*>(c.DataType);
      const int64_t x = c.DataType->GetInteger(v);
      // Gives the name of the item whose value matches; with duplicate values the last one wins.
      // When no item matches, or the type is no enum type, the text stays empty and the result is
      // false.
      if (e)
        for (const TTdbEnumItem& it : e->FEnumItems)
          if (it.Value == x) S = Ansi(it.Name);
      break;
    }
    case tctGuid:
      S = Ansi(GuidToString(c.DataType->GetGuid(v)));
      break;
    default:
      try {
        S = Ansi(c.DataType->ConvertToString(v));
      } catch (const ETdbEngine&) {
        S.clear();  // a type without a text form reads as empty
      }
      break;
  }
  return !S.empty();
}

bool TTdbRelation::GetAsStringW(const uint8_t* Buffer, int32_t FieldNo, std::u16string& S) {
  // Unlike GetAsStringA, every non-null field goes through ConvertToString with no special case
  // for block or relation columns, and the answer is true even when the text is empty.
  S.clear();
  const TTdbColumnDef& c = Column(FieldNo);
  const TTdbDataValue v = RefTo(c, Buffer);
  if (c.DataType->IsNull(v)) return false;
  S = c.DataType->ConvertToString(v);
  return true;
}

int16_t TTdbRelation::SetAsStringA(uint8_t* Buffer, int32_t FieldNo, bool Undefined,
                                   const std::string* S) {
  const TTdbColumnDef* cp = GetColumnDef(FieldNo);
  // An unknown field is reported as error 52 and does not throw, unlike the typed setters.
  if (!cp) return RelFail(52, u"field number " + AnsiToWide(std::to_string(FieldNo)));
  const TTdbColumnDef& c = *cp;
  const int16_t t = c.ColumnType();
  // Block, relation and binary fields are left untouched and report success.
  if (IsBlockColumn(t) || t == tctRelation || t == tctBinary) return 0;
  auto bad = [&] {
    // Every refused input gives error 55, naming the text and the target type.
    return RelFail(55, AnsiToWide(S ? *S : std::string()) + u" -> " + ColumnTypeName(t));
  };
  // The value is built in a copy of the slice, so that a failure leaves the
  // field as it was.
  std::vector<uint8_t> slice(Buffer + c.Position, Buffer + c.Position + c.Size);
  TTdbDataValue v;
  c.DataType->SetReference(v, slice.data());
  try {
    // Undefined or a null S stores null whatever the column type, unlike the typed setters, which
    // also need a null byte or DateTime.
    if (Undefined || !S) {
      c.DataType->SetNull(v);
    } else {
      const std::string& s = *S;
      double d = 0;
      int64_t i = 0;
      switch (t) {
        case tctChar:
          if (s.empty())
            c.DataType->SetAnsiString(v, " ", 1);
          else
            c.DataType->SetAnsiString(v, s);
          break;
        case tctString:
          c.DataType->SetAnsiString(v, s);
          break;
        case tctWideString:
          c.DataType->SetWideString(v, AnsiToWide(s));
          break;
        case tctInt16:
          // Text is read as a double and rounded, so "3.6" stores 4, while "40000" is refused.
          if (!ParseNumber(s, d) || !RoundedInRange(d, INT16_MIN, INT16_MAX, i)) return bad();
          c.DataType->SetInteger(v, i);
          break;
        case tctByte:
          // "255.4" stores 255; "-1" and "256" are refused.
          if (!ParseNumber(s, d) || !RoundedInRange(d, 0, 255, i)) return bad();
          c.DataType->SetInteger(v, i);
          break;
        case tctLongInt:
        case tctRecordId:
        case tctLink:
          if (!ParseNumber(s, d) || !RoundedInRange(d, INT32_MIN, INT32_MAX, i)) return bad();
          c.DataType->SetInteger(v, i);
          break;
        case tctInt64:
          // ParseInt64 keeps all 64 bits, which a double cannot hold above 2^53; as a result "1.5"
          // and "1e3" are refused here.
          if (!ParseInt64(s, i)) return bad();
          c.DataType->SetInteger(v, i);
          break;
        case tctFloat:
          if (!ParseNumber(s, d)) return bad();
          c.DataType->SetDouble(v, d);
          break;
        case tctBoolean:
          // Only exactly "Ja" or "True" gives 1; anything else, "true" and "1" included, gives 0
          // and never an error.
          c.DataType->SetInteger(v, s == "Ja" || s == "True" ? 1 : 0);
          break;
        case tctDate: {
          TTdbTimeStamp ts;
          if (!TextToTimeStamp(AnsiToWide(s), ts)) return bad();
          int32_t code = ts.Date;
          // A time of day after noon is nearer the next day.
          if (ts.Time > kMsPerDay / 2) {
            const int32_t next = DaysToDate(DateToDays(code) + 1);
            if (next == 0) return bad();
            code = next;
          }
          c.DataType->SetDate(v, code);
          break;
        }
        case tctTime: {
          TTdbTimeStamp ts;
          int64_t ticks = 0;
          // A full timestamp text gives its time of day, turned from milliseconds into ticks;
          // otherwise the text must be a time alone.
          if (TextToTimeStamp(AnsiToWide(s), ts))
            ticks = static_cast<int64_t>(ts.Time) * kTicksPerMs;
          else if (!TextToTime(AnsiToWide(s), ticks))
            return bad();
          c.DataType->SetTime(v, ticks);
          break;
        }
        case tctDateTime: {
          TTdbTimeStamp ts;
          if (!TextToTimeStamp(AnsiToWide(s), ts)) return bad();
          c.DataType->SetTimeStamp(v, ts);
          break;
        }
        case tctEnum: {
          const auto* e = dynamic_cast<const TTdbEnumType*>(c.DataType);
          const uint8_t ch = s.size() == 1 ? static_cast<uint8_t>(s[0]) : 0;
          // A one-character string whose byte is 0 to 15 or 255 is written raw into the value part
          // without any name lookup, so "\x03" stores 3; the null byte, if any, is set to 1.
          if (s.size() == 1 && (ch <= 15 || ch == 255)) {
            // The stored value itself (0 and 255 stand for no value).
            *c.DataType->ValuePart(slice.data()) = ch;
            if (c.DataType->GetHasNullByte()) *c.DataType->NullBytePtr(slice.data()) = 1;
            break;
          }
          // Any other text must name an item; a result of 0 or less, or a type that is no enum
          // type, is refused.
          const int32_t item = e ? e->FindItem(AnsiToWide(s)) : 0;
          if (item <= 0) return bad();
          c.DataType->SetInteger(v, item);
          break;
        }
        case tctGuid: {
          TTdbGuid g;
          if (!GuidFromString(AnsiToWide(s), g)) return bad();
          c.DataType->SetGuid(v, g);
          break;
        }
        default:
          // Other types parse the text with ConvertFromString; its exceptions are caught below.
          c.DataType->ConvertFromString(v, AnsiToWide(s));
          break;
      }
    }
  } catch (const ETdbEngine&) {
    // Every engine exception becomes error 55, and its own code is dropped.
    return bad();
  }
  // The record changes only here, after every step has succeeded.
  std::memcpy(Buffer + c.Position, slice.data(), slice.size());
  return 0;
}

int16_t TTdbRelation::SetAsStringW(uint8_t* Buffer, int32_t FieldNo, bool Undefined,
                                   const std::u16string* S) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  // A wide-string field is written straight into Buffer through a reference and not through a
  // copy, and keeps the full UTF-16 text.
  if (c && c->ColumnType() == tctWideString) {
    try {
      TTdbDataValue v = RefTo(*c, Buffer);
      if (Undefined || !S)
        c->DataType->SetNull(v);
      else
        c->DataType->SetWideString(v, *S);
      return 0;
    } catch (const ETdbEngine& e) {
      if (TTdbLastErrorRecord* r = LastError()) return r->SetLastError(e);
      return static_cast<int16_t>(-e.FCode);
    }
  }
  // Every other case, an unknown field included, is converted to ANSI text and takes the
  // SetAsStringA path, which also reports error 52.
  if (Undefined || !S) return SetAsStringA(Buffer, FieldNo, true, nullptr);
  const std::string a = Ansi(*S);
  return SetAsStringA(Buffer, FieldNo, false, &a);
}

// ---------------------------------------------------------------------------
// Memo and blob values

int32_t TTdbRelation::GetMemoLength(const uint8_t* Buffer, int32_t FieldNo) {
  const TTdbColumnDef& c = Column(FieldNo);
  const int32_t b = GetBlockIdx(Buffer, FieldNo);
  // A field without a chain has length 0; a missing memo file gives error 31 and a missing blob
  // file error 111.
  if (b <= 0) return 0;
  if (c.ColumnType() == tctMemo) {
    if (!Memo()) return RelFail(31, TableName());
    return Memo()->CalcMemoLength(b);
  }
  if (!Blob()) return RelFail(111, TableName());
  const int32_t n = Blob()->CalcBlobLength(b);
  // A wide memo's byte length is halved into UTF-16 units, so 10 bytes give 5. A negative result
  // from the blob file is passed on unchanged.
  return n < 0 || c.ColumnType() != tctWideMemo ? n : n / 2;
}

int16_t TTdbRelation::ReadMemoString(const uint8_t* Buffer, int32_t FieldNo, std::string& S) {
  S.clear();
  const TTdbColumnDef& c = Column(FieldNo);
  const int32_t b = GetBlockIdx(Buffer, FieldNo);
  if (b <= 0) return 0;
  if (c.ColumnType() == tctMemo) {
    if (!Memo()) return RelFail(31, TableName());
    return Memo()->ReadString(b, S);
  }
  if (c.ColumnType() == tctWideMemo) {
    std::u16string w;
    // On failure w is empty, so S ends up as the ANSI form of empty text.
    const int16_t r = ReadBlobDataWide(Buffer, FieldNo, w);
    S = Ansi(w);
    return r;
  }
  return ReadBlobData(Buffer, FieldNo, S);
}

int32_t TTdbRelation::GetBlobLength(const uint8_t* Buffer, int32_t FieldNo) {
  const TTdbColumnDef& c = Column(FieldNo);
  // Memo fields are delegated to GetMemoLength; for blob and wide memo fields the length is in
  // bytes, not halved.
  if (c.ColumnType() == tctMemo) return GetMemoLength(Buffer, FieldNo);
  const int32_t b = GetBlockIdx(Buffer, FieldNo);
  if (b <= 0) return 0;
  if (!Blob()) return RelFail(111, TableName());
  return Blob()->CalcBlobLength(b);
}

int32_t TTdbRelation::GetBlobType(const uint8_t* Buffer, int32_t FieldNo) {
  // Reads the type from the blob file for whatever block field FieldNo names, without looking at
  // its column type.
  const int32_t b = GetBlockIdx(Buffer, FieldNo);
  if (b <= 0) return 0;
  if (!Blob()) return RelFail(111, TableName());
  return Blob()->ReadBlobType(b);
}

int16_t TTdbRelation::ReadBlobData(const uint8_t* Buffer, int32_t FieldNo, std::string& Data) {
  Data.clear();
  const TTdbColumnDef& c = Column(FieldNo);
  const int32_t b = GetBlockIdx(Buffer, FieldNo);
  if (b <= 0) return 0;
  // The raw bytes of the chain come from the memo file for memo fields and from the blob file for
  // all others.
  if (c.ColumnType() == tctMemo) {
    if (!Memo()) return RelFail(31, TableName());
    return Memo()->ReadString(b, Data);
  }
  if (!Blob()) return RelFail(111, TableName());
  return Blob()->ReadString(b, Data);
}

int16_t TTdbRelation::ReadBlobDataWide(const uint8_t* Buffer, int32_t FieldNo,
                                       std::u16string& Data) {
  Data.clear();
  std::string bytes;
  const int16_t r = ReadBlobData(Buffer, FieldNo, bytes);
  if (r < 0) return r;
  // Two bytes make one unit, and an odd last byte is dropped: 7 bytes give 3 units.
  Data = ReadWideChars(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / 2);
  return 0;
}

namespace {

// Writes each unit low byte first: u'A' (0x0041) gives 0x41 then 0x00, so the result always has
// twice as many bytes as units.
std::string WideBytes(const std::u16string& W) {
  std::string b;
  b.reserve(W.size() * 2);
  for (char16_t ch : W) {
    b += static_cast<char>(ch & 0xFF);
    b += static_cast<char>(ch >> 8);
  }
  return b;
}

}  // namespace

int16_t TTdbRelation::WriteMemoString(uint8_t* Buffer, int32_t FieldNo, const std::string& S) {
  // A memo string takes the same path as blob data; WriteBlobData sends memo fields to the memo
  // file.
  return WriteBlobData(Buffer, FieldNo, S);
}

int16_t TTdbRelation::WriteBlobData(uint8_t* Buffer, int32_t FieldNo, const std::string& Data) {
  const TTdbColumnDef* c = GetColumnDef(FieldNo);
  // Only block fields can be written this way; any other field, or an unknown one, gives error 52.
  if (!c || !IsBlockColumn(c->ColumnType()))
    return RelFail(52, u"field number " + AnsiToWide(std::to_string(FieldNo)));
  if (c->ColumnType() == tctMemo && !Memo()) return RelFail(31, TableName());
  if (c->ColumnType() != tctMemo && !Blob()) return RelFail(111, TableName());
  // When BeginWrite fails, nothing is written; after it succeeds, each path below, the exception
  // path included, calls EndWrite exactly once.
  if (int16_t r = BeginWrite(true); r < 0) return r;
  // A new chain: the present one belongs to the stored record, which gives
  // it back when it is replaced.
  int32_t block;
  try {
    block = c->ColumnType() == tctMemo
                ? Memo()->WriteString(0, Data)
                : Blob()->WriteData(0, Data.data(), static_cast<int32_t>(Data.size()));
  } catch (const ETdbEngine& e) {
    EndWrite();
    if (TTdbLastErrorRecord* r = LastError()) return r->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  }
  EndWrite();
  // A negative block number counts as a failed write of the memo (31) or blob (111) file.
  if (block < 0)
    return RelFail(static_cast<int16_t>(c->ColumnType() == tctMemo ? 31 : 111), TableName());
  // The record takes the new block number only after the write succeeded, and the old number in
  // Buffer is overwritten.
  SetBlockIdx(Buffer, FieldNo, block);
  return 0;
}

int16_t TTdbRelation::WriteBlobDataWide(uint8_t* Buffer, int32_t FieldNo,
                                        const std::u16string& Data) {
  // Wide text is stored as low-byte-first pairs, twice as many bytes as units.
  return WriteBlobData(Buffer, FieldNo, WideBytes(Data));
}

// ---------------------------------------------------------------------------
// Records

int16_t TTdbRelation::DeleteRecord(int32_t RecNo) {
  // The scratch buffer is a member reused across calls, sized to the record and at least one byte
  // long, and is handed to the two-argument overload.
  FDeleteBuffer.resize(static_cast<size_t>(std::max(RecordSize(), 1)));
  return DeleteRecord(FDeleteBuffer.data(), RecNo);
}

// ---------------------------------------------------------------------------
// Checks

int16_t TTdbRelation::CheckUniqueness(const uint8_t* RecBuffer, int32_t RecNo) {
  // For each unique index the record's entry is searched from record number 0, so the search lands
  // on the first entry with the key. Up to two entries are then compared. Example: the key is held
  // by records 5 and 9 and record 5 is checked; the search finds (key, 5), which is its own, and
  // the next entry (key, 9) gives error 30.
  const int16_t slots = IndexSlotCount();
  for (int16_t i = 0; i < slots; ++i) {
    TTdbIndexFile* f = IndexFile(i);
    if (!f || !f->MustBeUnique()) continue;
    if (int16_t r = EnsureIndexOpen(i); r < 0) return r;
    if (!f->Layout()) return RelFail(95, f->Name());
    std::vector<uint8_t>& info = FUniqueEntry;
    // The entry buffer holds at least 4 bytes, more when the index's entry is larger, and it is
    // reused across calls along with FUniqueFound.
    info.assign(static_cast<size_t>(std::max(f->IndSize(), 4)), 0);
    if (int32_t r = CalcIndexEntry(RecBuffer, i, RecNo, info.data()); r < 0)
      return static_cast<int16_t>(r);
    // Record number 0 sorts before every entry of the same key.
    std::vector<uint8_t>& found = FUniqueFound;
    found = info;
    SetDateiVerweis(found.data(), 0);
    int16_t r = f->Suche_Index(found.data());
    // 0 means an entry was found; -1 or a positive result ends the scan without error; anything
    // below -1 is reported as error 95.
    if (r < -1) return RelFail(95, f->Name());
    for (int step = 0; r == 0 && step < 2; ++step) {
      if (!IsSameIndexKey(found.data(), info.data(), *f->Layout())) break;
      if (GetDateiVerweis(found.data()) != RecNo)
        return RelFail(
            30, f->IndexDef()->CalcSpecification(Columns(), true, false, 0, false, TableLevel()));
      // The record's own entry; another with the key would follow it.
      r = f->Naechster_Index(found.data());
    }
    if (r < -1) return RelFail(95, f->Name());
  }
  return 0;
}

int16_t TTdbRelation::CheckConstraints(uint8_t* RecBuffer) {
  // Conditions are checked in order and null entries skipped; the first one that is false gives
  // error 167 with its source text.
  for (const auto& cond : FCheckConditions) {
    if (!cond) continue;
    try {
      if (!cond->Evaluate(FRltnIdx, RecBuffer)) return RelFail(167, cond->GetSource());
    } catch (const ETdbEngine& e) {
      if (TTdbLastErrorRecord* r = LastError()) return r->SetLastError(e);
      return static_cast<int16_t>(-e.FCode);
    }
  }
  return 0;
}

int16_t TTdbRelation::CheckReferentialIntegrity(const uint8_t* RecBuffer) {
  // With no callback set, the check passes.
  if (!FOnCheckReferentialIntegrity) return 0;
  const int32_t n = static_cast<int32_t>(ForeignKeys().size());
  // Calls the callback once for each foreign key, k from 0, and stops at the first negative
  // result.
  for (int32_t k = 0; k < n; ++k)
    if (int16_t r = FOnCheckReferentialIntegrity(*this, k, RecBuffer); r < 0) return r;
  return 0;
}

void TTdbRelation::SetCheckConditions(std::vector<std::unique_ptr<TTdbCondition>> Conditions) {
  FCheckConditions = std::move(Conditions);
}

const TTdbCheckDefs& TTdbRelation::CheckDefs() {
  // The base definition answers a shared empty list, as ForeignKeys below does.
  static const TTdbCheckDefs kNone;
  return kNone;
}

const TTdbForeignKeyDefs& TTdbRelation::ForeignKeys() {
  static const TTdbForeignKeyDefs kNone;
  return kNone;
}

// ---------------------------------------------------------------------------
// Indexes

int16_t TTdbRelation::EnsureIndexOpen(int16_t IndexNo) {
  TTdbIndexFile* f = IndexFile(IndexNo);
  // Only checks and opens nothing: a slot without an index file gives error 95 with an empty name,
  // a closed file error 95 with its name.
  if (!f) return RelFail(95, u"");
  return f->IsOpen ? 0 : RelFail(95, f->Name());
}

int32_t TTdbRelation::CalcIndexEntry(const uint8_t* RecBuffer, int16_t IndexNo, int32_t RecNo,
                                     uint8_t* Info) {
  // Info must hold a full entry of this index; callers size it from IndSize or
  // CreateLongIndexInfo.
  if (int16_t r = EnsureIndexOpen(IndexNo); r < 0) return r;
  TTdbIndexFile* f = IndexFile(IndexNo);
  if (!f->Layout()) return RelFail(95, f->Name());
  try {
    return CalcIndexInfo(const_cast<uint8_t*>(RecBuffer), *f->Layout(), RecNo, Info, KeyHostOf());
  } catch (const ETdbEngine& e) {
    if (TTdbLastErrorRecord* r = LastError()) return r->SetLastError(e);
    return -e.FCode;
  }
}

int32_t TTdbRelation::LocateKey(int16_t IndexNo, const uint8_t* KeyRecord) {
  // Once BeginRead has succeeded, the Unlock guard calls EndRead on every return below.
  if (int16_t r = BeginRead(true); r < 0) return r;
  struct Unlock {
    TTdbRelation& R;
    ~Unlock() { R.EndRead(); }
  } unlock{*this};
  if (int16_t r = EnsureIndexOpen(IndexNo); r < 0) return r;
  TTdbIndexFile* f = IndexFile(IndexNo);
  if (!f->Layout()) return RelFail(95, f->Name());
  std::vector<uint8_t> info = f->CreateLongIndexInfo();
  // The key is built with record number 0, so the search finds the first entry with that key.
  if (int32_t r = CalcIndexEntry(KeyRecord, IndexNo, 0, info.data()); r < 0) return r;
  std::vector<uint8_t> found = info;
  const int16_t r = f->Suche_Index(found.data());
  if (r < -1) return RelFail(95, f->Name());
  // Gives the record number of the first entry whose key matches, and -19 when no entry has the
  // key.
  if (r == 0 && IsSameIndexKey(found.data(), info.data(), *f->Layout()))
    return GetDateiVerweis(found.data());
  return -19;
}

// ---------------------------------------------------------------------------
// Notification

void TTdbRelation::AddAccessor(TTdbRelationListener* Accessor) {
  // A null pointer or one already in the list is ignored, so each accessor appears at most once.
  if (Accessor && std::find(FClientAccessors.begin(), FClientAccessors.end(), Accessor) ==
                      FClientAccessors.end())
    FClientAccessors.push_back(Accessor);
}

void TTdbRelation::RemoveAccessor(TTdbRelationListener* Accessor) {
  FClientAccessors.erase(std::remove(FClientAccessors.begin(), FClientAccessors.end(), Accessor),
                         FClientAccessors.end());
}

void TTdbRelation::EnableNotifications(bool Enabled) {
  // Calls nest: two calls with false need two with true to bring the count back to where it was.
  FNotificationDisableCount += Enabled ? -1 : 1;
}

void TTdbRelation::AddListener(TTdbRelationListener* Listener) {
  if (Listener && std::find(FListeners.begin(), FListeners.end(), Listener) == FListeners.end())
    FListeners.push_back(Listener);
}

void TTdbRelation::RemoveListener(TTdbRelationListener* Listener) {
  FListeners.erase(std::remove(FListeners.begin(), FListeners.end(), Listener), FListeners.end());
}

// Copies of the lists: a listener may remove itself while it is told.
void TTdbRelation::NotifyDeleted(int32_t RecNo, int32_t MovedRecNo) {
  // Accessors are told only while NotificationsEnabled holds, while listeners are always told;
  // std::vector(...) makes the copy each loop runs over.
  if (NotificationsEnabled())
    for (TTdbRelationListener* a : std::vector(FClientAccessors))
      a->RecordDeleted(RecNo, MovedRecNo);
  for (TTdbRelationListener* l : std::vector(FListeners)) l->RecordDeleted(RecNo, MovedRecNo);
}

void TTdbRelation::NotifyChanged(int32_t RecNo) {
  if (NotificationsEnabled())
    for (TTdbRelationListener* a : std::vector(FClientAccessors)) a->RelationChanged(RecNo);
  for (TTdbRelationListener* l : std::vector(FListeners)) l->RelationChanged(RecNo);
}

void TTdbRelation::NotifyEmptied() {
  if (NotificationsEnabled())
    for (TTdbRelationListener* a : std::vector(FClientAccessors)) a->RelationEmptied();
  for (TTdbRelationListener* l : std::vector(FListeners)) l->RelationEmptied();
}

// ---------------------------------------------------------------------------
// The view

TTdbVirtualRelation::TTdbVirtualRelation(TTdbRelation& Base) : FBase(Base), FRelay(*this) {
  // Name, rights and the RelFile flag are copied once, so later changes to the base do not reach
  // these fields.
  FStdName = Base.StdName();
  FRights = Base.Rights();
  FIsRelFile = Base.IsRelFile();
  // With no own columns, Columns() here answers the base's, so the cached facts describe those.
  ColumnsChanged();
  // The relay passes the base's notifications on to the view; the destructor removes it again, so
  // the base must outlive the view.
  FBase.AddListener(&FRelay);
}

TTdbVirtualRelation::TTdbVirtualRelation(TTdbRelation& Base, TTdbColumnDefs Columns)
    : FBase(Base), FOwnColumns(true), FRelay(*this) {
  FStdName = Base.StdName();
  FRights = Base.Rights();
  FIsRelFile = Base.IsRelFile();
  // The own columns are stored before ColumnsChanged runs, so the cached facts describe them and
  // not the base's.
  FColumnDefs = std::move(Columns);
  ColumnsChanged();
  FBase.AddListener(&FRelay);
}

TTdbVirtualRelation::~TTdbVirtualRelation() { FBase.RemoveListener(&FRelay); }

const TTdbColumnDefs& TTdbVirtualRelation::Columns() {
  return FOwnColumns ? FColumnDefs : FBase.Columns();
}

}  // namespace tdb
