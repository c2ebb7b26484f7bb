// Data type flyweights, their record layouts and the typed value accessors.
#include "engine/types/TdbData.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Codes

bool IsKnownColumnType(int16_t ColumnType) {
  return (ColumnType >= 0 && ColumnType <= 13) || (ColumnType >= 16 && ColumnType <= 22);
}

std::u16string ColumnTypeName(int16_t ColumnType) {
  switch (ColumnType) {
    case tctChar:
      return u"Char";
    case tctString:
      return u"String";
    case tctInt16:
      return u"Int16";
    case tctFloat:
      return u"Float";
    case tctByte:
      return u"Byte";
    case tctBoolean:
      return u"Boolean";
    case tctDate:
      return u"Date";
    case tctMemo:
      return u"Memo";
    case tctEnum:
      return u"Enum";
    case tctRecordId:
      return u"RecordId";
    case tctLink:
      return u"Link";
    case tctBlob:
      return u"Blob";
    case tctRelation:
      return u"Relation";
    case tctTime:
      return u"Time";
    case tctLongInt:
      return u"LongInt";
    case tctDateTime:
      return u"DateTime";
    case tctWideString:
      return u"WideString";
    case tctWideMemo:
      return u"WideMemo";
    case tctInt64:
      return u"Int64";
    case tctGuid:
      return u"Guid";
    default:
      return {};
  }
}

bool MayHaveNullByte(int16_t ColumnType, int16_t Level) {
  if (ColumnType == tctRecordId) return false;
  if (Level <= 3)
    return ColumnType != tctChar && ColumnType != tctString && ColumnType != tctWideString;
  return true;
}

bool EncodesNullInValue(int16_t ColumnType) {
  switch (ColumnType) {
    case tctDate:
    case tctMemo:
    case tctEnum:
    case tctLink:
    case tctBlob:
    case tctRelation:
    case tctDateTime:
    case tctWideMemo:
      return true;
    default:
      return false;
  }
}

int32_t StringLengthFromSize(int16_t ColumnType, bool HasNullByte, int32_t Size) {
  const int32_t p = Size - (HasNullByte ? 1 : 0);
  if (ColumnType == tctWideString) return p >= 4 ? (p - 2) / 2 : 0;
  if (ColumnType != tctString) return 0;
  if (p < 2) return 0;
  return p <= 256 ? p - 1 : p - 2;
}

// ---------------------------------------------------------------------------
// GUIDs

void WriteGuid(uint8_t* P, const TTdbGuid& G) {
  WriteLE32(P, G.Data1);
  WriteLE16(P + 4, G.Data2);
  WriteLE16(P + 6, G.Data3);
  std::memcpy(P + 8, G.Data4.data(), 8);
}

TTdbGuid ReadGuid(const uint8_t* P) {
  TTdbGuid g;
  g.Data1 = ReadLE32(P);
  g.Data2 = ReadLE16(P + 4);
  g.Data3 = ReadLE16(P + 6);
  std::memcpy(g.Data4.data(), P + 8, 8);
  return g;
}

int CompareGuidBytes(const uint8_t* A, const uint8_t* B) {
  const uint32_t a1 = ReadLE32(A), b1 = ReadLE32(B);
  if (a1 != b1) return a1 < b1 ? -1 : 1;
  for (int off = 4; off <= 8; off += 2) {
    const uint16_t a = ReadLE16(A + off), b = ReadLE16(B + off);
    if (a != b) return a < b ? -1 : 1;
  }
  for (int i = 15; i >= 10; --i)
    if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Values

TTdbDataValue::TTdbDataValue(const TTdbDataValue& Other) { *this = Other; }

TTdbDataValue& TTdbDataValue::operator=(const TTdbDataValue& Other) {
  if (this == &Other) return *this;
  ColumnType = Other.ColumnType;
  FRef = Other.FRef;
  FBytes = Other.FBytes;
  FContent = Other.FContent;
  FWContent = Other.FWContent;
  FHasContent = Other.FHasContent;
  FObject = Other.FObject;
  return *this;
}

void TTdbDataValue::InitValue() {
  ColumnType = 0;
  FRef = nullptr;
  FBytes.clear();
  FContent.clear();
  FWContent.clear();
  FHasContent = false;
  FObject = nullptr;
}

// ---------------------------------------------------------------------------
// Registry of the flyweights

class TTdbTypeRegistry {
 public:
  // Returns the registered type with Candidate's key, registering Candidate
  // when there is none.
  template <typename T>
  static const T* Intern(std::unique_ptr<T> Candidate) {
    const std::u16string key = static_cast<const TTdbDataType*>(Candidate.get())->Key();
    std::lock_guard<std::mutex> guard(Lock());
    auto& all = Types();
    auto it = all.find(key);
    if (it != all.end()) return static_cast<const T*>(it->second.get());
    const T* result = Candidate.get();
    all.emplace(key, std::move(Candidate));
    return result;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  // Lives until the process ends: types are handed out as raw pointers.
  static std::unordered_map<std::u16string, std::unique_ptr<TTdbDataType>>& Types() {
    static auto* m = new std::unordered_map<std::u16string, std::unique_ptr<TTdbDataType>>();
    return *m;
  }
};

namespace {

int16_t CheckLevel(int16_t Level) { return Level < 1 ? 1 : (Level > 6 ? 6 : Level); }

std::u16string Num(int64_t X) {
  std::u16string s;
  const std::string a = std::to_string(X);
  s.assign(a.begin(), a.end());
  return s;
}

}  // namespace

const TTdbDataType* TTdbDataType::GetDataType(int16_t ColumnType, bool Nullable, int16_t Level) {
  Level = CheckLevel(Level);
  switch (ColumnType) {
    case tctInt16:
    case tctByte:
    case tctBoolean:
    case tctRecordId:
    case tctLink:
    case tctLongInt:
    case tctInt64:
      return TTdbTypeRegistry::Intern(
          std::make_unique<TTdbIntegerType>(ColumnType, Nullable, Level));
    case tctChar:
      return TTdbTypeRegistry::Intern(std::make_unique<TTdbCharType>(Nullable, Level));
    case tctFloat:
      return GetFloatType(Nullable, 0, Level);
    case tctDate:
    case tctDateTime:
      return GetDateTimeType(ColumnType, Nullable, 4, false, Level);
    case tctTime:
      return GetDateTimeType(ColumnType, Nullable, 4, Nullable, Level);
    case tctMemo:
    case tctWideMemo:
      return GetStringType(ColumnType, Nullable, INT32_MAX, u"", Level);
    case tctBlob:
      return GetBinaryType(tctBlob, Nullable, 0, Level);
    case tctRelation:
      return TTdbTypeRegistry::Intern(std::make_unique<TTdbRelationType>(Nullable, Level));
    case tctGuid:
      return TTdbTypeRegistry::Intern(std::make_unique<TTdbGuidType>(Nullable, Level));
    default:
      return nullptr;  // 1, 8, 18, 22 need more; 14, 15 and others are no types
  }
}

const TTdbDataType* TTdbDataType::GetDataType(int16_t ColumnType, bool Nullable, int32_t Size,
                                              int16_t Level) {
  Level = CheckLevel(Level);
  if (ColumnType == tctString || ColumnType == tctWideString) {
    const bool nullByte = Nullable && MayHaveNullByte(ColumnType, Level);
    const int32_t len = StringLengthFromSize(ColumnType, nullByte, Size);
    return GetStringType(ColumnType, Nullable, len, u"", Level);
  }
  if (ColumnType == tctBinary) {
    const int32_t maxSize = Size - 4 - (Nullable && MayHaveNullByte(ColumnType, Level) ? 1 : 0);
    if (maxSize < 0) return nullptr;
    return GetBinaryType(tctBinary, Nullable, maxSize, Level);
  }
  return GetDataType(ColumnType, Nullable, Level);
}

const TTdbStringType* TTdbDataType::GetStringType(int16_t ColumnType, bool Nullable,
                                                  int32_t MaxLength,
                                                  const std::u16string& CollationName,
                                                  int16_t Level) {
  Level = CheckLevel(Level);
  if (ColumnType == tctMemo || ColumnType == tctWideMemo) {
    MaxLength = INT32_MAX;
  } else if (ColumnType == tctString || ColumnType == tctWideString) {
    const int32_t hi = ColumnType == tctString ? 32764 : 16382;
    if (MaxLength < 1 || MaxLength > hi) throw ETdbEngine(189, {MaxLength, 1, hi});
  } else {
    return nullptr;
  }
  const TTdbCollation coll = ParseCollationName(CollationName);
  if (ColumnType == tctString || ColumnType == tctMemo)
    return TTdbTypeRegistry::Intern(std::make_unique<TTdbAnsiStringType>(
        ColumnType, Nullable, MaxLength, CollationName, coll, Level));
  return TTdbTypeRegistry::Intern(std::make_unique<TTdbWideStringType>(
      ColumnType, Nullable, MaxLength, CollationName, coll, Level));
}

const TTdbFloatType* TTdbDataType::GetFloatType(bool Nullable, int16_t Scale, int16_t Level) {
  if (Scale < 0) Scale = 0;
  if (Scale > 15) Scale = 15;
  return TTdbTypeRegistry::Intern(
      std::make_unique<TTdbFloatType>(Nullable, Scale, CheckLevel(Level)));
}

const TTdbDateTimeType* TTdbDataType::GetDateTimeType(int16_t ColumnType, bool Nullable,
                                                      int16_t Precision, bool HasNullByte,
                                                      int16_t Level) {
  Level = CheckLevel(Level);
  if (ColumnType != tctDate && ColumnType != tctTime && ColumnType != tctDateTime) return nullptr;
  if (ColumnType != tctTime) Precision = 4;
  if (Precision < 1) Precision = 1;
  if (Precision > 4) Precision = 4;
  bool nullByte = HasNullByte && Nullable;
  if (ColumnType != tctTime && Level >= 6) nullByte = false;
  return TTdbTypeRegistry::Intern(
      std::make_unique<TTdbDateTimeType>(ColumnType, Nullable, Precision, nullByte, Level));
}

const TTdbEnumType* TTdbDataType::GetEnumType(const std::u16string& Name,
                                              const std::vector<std::u16string>& ItemNames,
                                              bool Flags, bool Nullable, int16_t Level) {
  return TTdbTypeRegistry::Intern(
      std::make_unique<TTdbEnumType>(Name, ItemNames, Flags, Nullable, CheckLevel(Level)));
}

const TTdbBinaryType* TTdbDataType::GetBinaryType(int16_t ColumnType, bool Nullable,
                                                  int32_t MaxSize, int16_t Level) {
  if (ColumnType != tctBlob && ColumnType != tctBinary) return nullptr;
  if (ColumnType == tctBlob) MaxSize = 0;
  // The record holds MaxSize + 4 bytes at most 32 KB.
  if (MaxSize < 0 || MaxSize > 32760) throw ETdbEngine(189, {MaxSize, 0, 32760});
  return TTdbTypeRegistry::Intern(
      std::make_unique<TTdbBinaryType>(ColumnType, Nullable, MaxSize, CheckLevel(Level)));
}

const TTdbDataType* TTdbDataType::GetNullType() {
  return TTdbTypeRegistry::Intern(std::make_unique<TTdbNullType>());
}

// ---------------------------------------------------------------------------
// Base type

TTdbDataType::TTdbDataType(int16_t ColumnType, bool Nullable, int16_t Level)
    : FLevel(Level), FColumnType(ColumnType), FNullable(Nullable) {}

std::u16string TTdbDataType::Key() const {
  return Num(FColumnType) + u"|" + Num(FLevel) + (FNullable ? u"|N" : u"|-");
}

bool TTdbDataType::GetHasNullByte() const {
  return FNullable && MayHaveNullByte(FColumnType, FLevel) && !EncodesNullInValue(FColumnType);
}

std::u16string TTdbDataType::GetSqlName() const {
  switch (FColumnType) {
    case tctNull:
      return u"<null type>";
    case tctChar:
      return u"CHAR(1)";
    case tctInt16:
      return u"SmallInt";
    case tctFloat:
      return u"DOUBLE";
    case tctByte:
      return u"Byte";
    case tctBoolean:
      return u"Boolean";
    case tctDate:
      return u"Date";
    case tctMemo:
      return u"LONGVARCHAR";
    case tctEnum:
      return u"<enumeration>";
    case tctRecordId:
      return u"RecordId";
    case tctLink:
      return u"Link";
    case tctBlob:
      return u"Blob";
    case tctRelation:
      return u"Relation";
    case tctTime:
      return u"Time";
    case tctLongInt:
      return u"Integer";
    case tctDateTime:
      return u"TimeStamp";
    case tctWideMemo:
      return u"LONGVARWCHAR";
    case tctInt64:
      return u"BigInt";
    case tctGuid:
      return u"Guid";
    case tctBinary:
      return u"LONGVARBINARY";
    default:
      return ColumnTypeName(FColumnType);
  }
}

std::u16string TTdbDataType::GetScriptName() const {
  switch (FColumnType) {
    case tctInt16:
    case tctByte:
    case tctBoolean:
    case tctRecordId:
    case tctLink:
    case tctLongInt:
    case tctInt64:
    case tctEnum:
      return u"Integer";
    case tctFloat:
      return u"Real";
    case tctDate:
      return u"Date";
    case tctTime:
      return u"Time";
    case tctDateTime:
      return u"DateTime";
    case tctChar:
    case tctString:
    case tctWideString:
    case tctMemo:
    case tctWideMemo:
      return u"String";
    case tctGuid:
      return u"Guid";
    case tctBlob:
    case tctBinary:
      return u"Blob";
    case tctRelation:
      return u"Relation";
    default:
      return u"Null";
  }
}

bool TTdbDataType::IsText() const {
  return FColumnType == tctChar || FColumnType == tctString || FColumnType == tctMemo ||
         FColumnType == tctWideString || FColumnType == tctWideMemo;
}

bool TTdbDataType::IsInteger() const {
  switch (FColumnType) {
    case tctInt16:
    case tctByte:
    case tctBoolean:
    case tctRecordId:
    case tctLink:
    case tctLongInt:
    case tctInt64:
      return true;
    default:
      return false;
  }
}

const uint8_t* TTdbDataType::ValuePart(const uint8_t* Slice) const {
  return (FLevel >= 6 && GetHasNullByte()) ? Slice + 1 : Slice;
}
uint8_t* TTdbDataType::ValuePart(uint8_t* Slice) const {
  return (FLevel >= 6 && GetHasNullByte()) ? Slice + 1 : Slice;
}
uint8_t* TTdbDataType::NullBytePtr(uint8_t* Slice) const {
  return FLevel >= 6 ? Slice : Slice + GetDataSize() - 1;
}
const uint8_t* TTdbDataType::NullBytePtr(const uint8_t* Slice) const {
  return FLevel >= 6 ? Slice : Slice + GetDataSize() - 1;
}

void TTdbDataType::Fail(const char16_t* Text) const { throw ETdbEngine(135, Text); }

uint8_t* TTdbDataType::WritableSlice(TTdbDataValue& V) const {
  if (V.IsReference()) return V.FRef;
  const size_t size = static_cast<size_t>(GetDataSize());
  if (V.ColumnType != FColumnType + 1 || V.FBytes.size() != size) {
    V.InitValue();
    V.FBytes.assign(size, 0);
    V.ColumnType = static_cast<int16_t>(FColumnType + 1);
  }
  return V.FBytes.data();
}

uint8_t* TTdbDataType::BeginWrite(TTdbDataValue& V) const {
  uint8_t* s = WritableSlice(V);
  if (GetHasNullByte()) *NullBytePtr(s) = 1;
  return ValuePart(s);
}

const uint8_t* TTdbDataType::ReadPart(const TTdbDataValue& V) const {
  if (V.IsEmpty()) return nullptr;
  if (!V.IsReference() && V.FBytes.size() < static_cast<size_t>(GetDataSize())) return nullptr;
  return ValuePart(V.Slice());
}

bool TTdbDataType::PresenceSaysNull(const TTdbDataValue& V) const {
  if (V.IsEmpty()) return true;
  // An owned value too short for this type (written by another type) has
  // nothing to read: it counts as null rather than being read past its end.
  if (!V.IsReference() && V.FBytes.size() < static_cast<size_t>(GetDataSize())) return true;
  if (!GetHasNullByte()) return false;
  return *NullBytePtr(V.Slice()) == 0;
}

void TTdbDataType::GetDefault(TTdbDataValue& V) const {
  V.InitValue();
  BeginWrite(V);
}

void TTdbDataType::GetMaximum(TTdbDataValue& V) const { GetDefault(V); }

void TTdbDataType::GetMinimum(TTdbDataValue& V) const {
  // A null sorts before every value at levels 4-6, so it is the lowest bound.
  if (FNullable && GetHasNullByte() && FLevel >= 4) {
    V.InitValue();
    SetNull(V);
    return;
  }
  GetDefault(V);
}

int32_t TTdbDataType::GetSize(const TTdbDataValue& V) const {
  if (!V.IsReference() && V.FHasContent) {
    const size_t n = V.FContent.size() + 2 * V.FWContent.size();
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  }
  return GetDataSize();
}

void TTdbDataType::CopyTo(const TTdbDataValue& V, uint8_t* Dest) const {
  const size_t size = static_cast<size_t>(GetDataSize());
  if (V.IsEmpty()) {
    // An empty value is written as null (all zero: no presence, no value).
    std::memset(Dest, 0, size);
    return;
  }
  if (!V.IsReference() && V.FBytes.size() != size) {
    // Owned memo or blob content, or a value of another shape, has no record
    // form here; refuse rather than overwrite the slice with something else.
    throw ETdbEngine(44, GetScriptName() + u"->" + GetScriptName());
  }
  if (V.Slice() != Dest) std::memmove(Dest, V.Slice(), size);
}

void TTdbDataType::SetReference(TTdbDataValue& V, uint8_t* Bytes) const {
  V.InitValue();
  V.FRef = Bytes;
  V.ColumnType = static_cast<int16_t>((FColumnType + 1) | TTdbDataValue::kReference);
}

void TTdbDataType::SetReference(TTdbDataValue& V, TTdbDataValue& Other) const {
  if (Other.IsReference()) {
    SetReference(V, Other.FRef);
  } else if (!Other.IsEmpty() && Other.FBytes.size() == static_cast<size_t>(GetDataSize()) &&
             !Other.FHasContent) {
    SetReference(V, Other.FBytes.data());
  } else {
    V = Other;
  }
}

void TTdbDataType::DoneValue(TTdbDataValue& V) const { V.InitValue(); }

void TTdbDataType::Assign(TTdbDataValue& Dest, const TTdbDataValue& Src) const {
  if (&Dest == &Src) return;
  if (Dest.IsReference()) {
    if (Src.IsEmpty()) {
      SetNull(Dest);
      return;
    }
    CopyTo(Src, Dest.FRef);
    return;
  }
  if (Src.IsReference()) {
    Dest.InitValue();
    Dest.ColumnType = static_cast<int16_t>(Src.ColumnType & ~TTdbDataValue::kReference);
    Dest.FBytes.assign(Src.FRef, Src.FRef + GetDataSize());
    return;
  }
  Dest = Src;
}

bool TTdbDataType::IsNull(const TTdbDataValue& V) const { return PresenceSaysNull(V); }

void TTdbDataType::SetNull(TTdbDataValue& V) const {
  if (!FNullable) throw ETdbEngine(47, GetSqlName());
  uint8_t* s = WritableSlice(V);
  std::memset(s, 0, static_cast<size_t>(GetDataSize()));
}

void TTdbDataType::SetInteger(TTdbDataValue&, int64_t) const { Fail(u"Cannot assign integer."); }
int64_t TTdbDataType::GetInteger(const TTdbDataValue&) const { Fail(u"Is not an integer."); }
void TTdbDataType::SetDouble(TTdbDataValue&, double) const { Fail(u"Cannot assign double."); }
double TTdbDataType::GetDouble(const TTdbDataValue&) const {
  throw ETdbEngine(44, GetScriptName() + u"->Double");
}
void TTdbDataType::SetGuid(TTdbDataValue&, const TTdbGuid&) const { Fail(u"Cannot assign GUID."); }
TTdbGuid TTdbDataType::GetGuid(const TTdbDataValue&) const { Fail(u"Is not a GUID."); }
void TTdbDataType::SetTime(TTdbDataValue&, int64_t) const { Fail(u"Cannot assign time."); }
int64_t TTdbDataType::GetTime(const TTdbDataValue&) const { Fail(u"Is not a time."); }
void TTdbDataType::SetDate(TTdbDataValue&, int32_t) const { Fail(u"Cannot assign date."); }
int32_t TTdbDataType::GetDate(const TTdbDataValue&) const { Fail(u"Is not a date."); }
void TTdbDataType::SetTimeStamp(TTdbDataValue&, const TTdbTimeStamp&) const {
  Fail(u"Cannot assign time stamp.");
}
TTdbTimeStamp TTdbDataType::GetTimeStamp(const TTdbDataValue&) const { Fail(u"Is not a date."); }
void TTdbDataType::SetAnsiString(TTdbDataValue& V, const std::string& X) const {
  SetAnsiString(V, X.data(), X.size());
}
void TTdbDataType::SetAnsiString(TTdbDataValue&, const char*, size_t) const {
  Fail(u"Cannot assign ANSI string.");
}
void TTdbDataType::SetAnsiStringRef(TTdbDataValue& V, const std::string& X) const {
  if (!IsText()) Fail(u"Cannot assign ANSI string reference.");
  SetAnsiString(V, X);
}
std::string TTdbDataType::GetAnsiString(const TTdbDataValue&) const {
  Fail(u"Is not an ANSI string.");
}
std::string_view TTdbDataType::GetPAnsiChar(const TTdbDataValue&) const {
  Fail(u"Is not an ANSI string.");
}
void TTdbDataType::SetWideString(TTdbDataValue& V, const std::u16string& X) const {
  SetWideString(V, X.data(), X.size());
}
void TTdbDataType::SetWideString(TTdbDataValue&, const char16_t*, size_t) const {
  Fail(u"Cannot assign Unicode string.");
}
std::u16string TTdbDataType::GetWideString(const TTdbDataValue&) const {
  Fail(u"Is not a wide string.");
}
void TTdbDataType::SetObject(TTdbDataValue&, void*) const { Fail(u"Cannot assign object."); }
void* TTdbDataType::GetObject(const TTdbDataValue&) const { Fail(u"Is not a class."); }
void TTdbDataType::SetBytes(TTdbDataValue&, const std::vector<uint8_t>&) const {
  Fail(u"Cannot assign bytes.");
}
std::vector<uint8_t> TTdbDataType::GetBytes(const TTdbDataValue&) const {
  Fail(u"Is not a binary.");
}

// ---------------------------------------------------------------------------
// Null type

void TTdbNullType::SetReference(TTdbDataValue&, uint8_t*) const {
  Fail(u"Null type cannot be a reference.");
}
void TTdbNullType::SetReference(TTdbDataValue&, TTdbDataValue&) const {
  Fail(u"Null type cannot be a reference.");
}

// ---------------------------------------------------------------------------
// Integers

const TTdbDataType* TTdbIntegerType::GetNullableType(bool Nullable) const {
  return GetDataType(FColumnType, Nullable, FLevel);
}
const TTdbDataType* TTdbIntegerType::GetLevelType(int16_t Level) const {
  return GetDataType(FColumnType, FNullable, Level);
}

int32_t TTdbIntegerType::GetDataSize() const {
  int32_t n = 0;
  switch (FColumnType) {
    case tctInt16:
      n = 2;
      break;
    case tctByte:
    case tctBoolean:
      n = 1;
      break;
    case tctInt64:
      n = 8;
      break;
    default:
      n = 4;
      break;
  }
  return n + (GetHasNullByte() ? 1 : 0);
}

int64_t TTdbIntegerType::MinValue() const {
  switch (FColumnType) {
    case tctInt16:
      return INT16_MIN;
    case tctLongInt:
      return INT32_MIN;
    case tctInt64:
      return INT64_MIN;
    default:
      return 0;
  }
}

int64_t TTdbIntegerType::MaxValue() const {
  switch (FColumnType) {
    case tctInt16:
      return INT16_MAX;
    case tctByte:
      return 255;
    case tctBoolean:
      return 1;
    case tctInt64:
      return INT64_MAX;
    default:
      return INT32_MAX;
  }
}

void TTdbIntegerType::GetMaximum(TTdbDataValue& V) const { SetInteger(V, MaxValue()); }
void TTdbIntegerType::GetMinimum(TTdbDataValue& V) const {
  if (FNullable && GetHasNullByte() && FLevel >= 4) {
    V.InitValue();
    SetNull(V);
    return;
  }
  V.InitValue();
  SetInteger(V, MinValue());
}

bool TTdbIntegerType::IsNull(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return true;
  // RecordId and Link hold null as the value 0.
  if (FNullable && (FColumnType == tctRecordId || FColumnType == tctLink))
    return ReadLE32(ReadPart(V)) == 0;
  return false;
}

void TTdbIntegerType::SetNull(TTdbDataValue& V) const { TTdbDataType::SetNull(V); }

void TTdbIntegerType::SetInteger(TTdbDataValue& V, int64_t X) const {
  if (FColumnType == tctBoolean) {
    X = X != 0 ? 1 : 0;
  } else if (X < MinValue() || X > MaxValue()) {
    throw ETdbEngine(81, {Num(X), GetSqlName(), Num(MinValue()), Num(MaxValue())});
  }
  uint8_t* p = BeginWrite(V);
  switch (FColumnType) {
    case tctInt16:
      WriteLE16(p, static_cast<uint16_t>(X));
      break;
    case tctByte:
    case tctBoolean:
      p[0] = static_cast<uint8_t>(X);
      break;
    case tctInt64:
      WriteLE64(p, static_cast<uint64_t>(X));
      break;
    default:
      WriteLE32(p, static_cast<uint32_t>(X));
      break;
  }
}

int64_t TTdbIntegerType::GetInteger(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return 0;
  const uint8_t* p = ReadPart(V);
  switch (FColumnType) {
    case tctInt16:
      return ReadLEI16(p);
    case tctByte:
      return p[0];
    case tctBoolean:
      return p[0] != 0 ? 1 : 0;
    case tctInt64:
      return ReadLEI64(p);
    default:
      return ReadLEI32(p);
  }
}

void TTdbIntegerType::SetDouble(TTdbDataValue& V, double X) const {
  const double t = std::trunc(X);
  if (FColumnType == tctBoolean) {
    SetInteger(V, X != 0 ? 1 : 0);
    return;
  }
  // Compare in double before converting: out-of-range conversion is undefined.
  if (!(t >= static_cast<double>(MinValue()) && t <= static_cast<double>(MaxValue())) ||
      (FColumnType == tctInt64 && t >= 9223372036854775808.0)) {
    std::u16string x;
    const std::string a = std::to_string(X);
    x.assign(a.begin(), a.end());
    throw ETdbEngine(81, {x, GetSqlName(), Num(MinValue()), Num(MaxValue())});
  }
  SetInteger(V, static_cast<int64_t>(t));
}

double TTdbIntegerType::GetDouble(const TTdbDataValue& V) const {
  return static_cast<double>(GetInteger(V));
}

// ---------------------------------------------------------------------------
// Float

std::u16string TTdbFloatType::Key() const { return TTdbDataType::Key() + u"|" + Num(FScale); }
const TTdbDataType* TTdbFloatType::GetNullableType(bool Nullable) const {
  return GetFloatType(Nullable, FScale, FLevel);
}
const TTdbDataType* TTdbFloatType::GetLevelType(int16_t Level) const {
  return GetFloatType(FNullable, FScale, Level);
}
void TTdbFloatType::GetMaximum(TTdbDataValue& V) const { SetDouble(V, 1e16); }
void TTdbFloatType::GetMinimum(TTdbDataValue& V) const {
  if (FNullable && FLevel >= 4) {
    V.InitValue();
    SetNull(V);
    return;
  }
  SetDouble(V, -1e16);
}
void TTdbFloatType::SetInteger(TTdbDataValue& V, int64_t X) const {
  SetDouble(V, static_cast<double>(X));
}
int64_t TTdbFloatType::GetInteger(const TTdbDataValue& V) const {
  const double d = std::trunc(GetDouble(V));
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    std::u16string x;
    const std::string a = std::to_string(d);
    x.assign(a.begin(), a.end());
    throw ETdbEngine(81, {x, u"BigInt", Num(INT64_MIN), Num(INT64_MAX)});
  }
  return static_cast<int64_t>(d);
}
void TTdbFloatType::SetDouble(TTdbDataValue& V, double X) const { WriteLEDouble(BeginWrite(V), X); }
double TTdbFloatType::GetDouble(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return 0.0;
  return ReadLEDouble(ReadPart(V));
}

// ---------------------------------------------------------------------------
// Char

const TTdbDataType* TTdbCharType::GetNullableType(bool Nullable) const {
  return GetDataType(tctChar, Nullable, FLevel);
}
const TTdbDataType* TTdbCharType::GetLevelType(int16_t Level) const {
  return GetDataType(tctChar, FNullable, Level);
}
void TTdbCharType::GetMaximum(TTdbDataValue& V) const {
  V.InitValue();
  BeginWrite(V)[0] = 0xFF;
}
void TTdbCharType::SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const {
  uint8_t c = Len > 0 ? static_cast<uint8_t>(P[0]) : 0;
  if (FLevel == 1) c = AnsiToOemChar(c);
  BeginWrite(V)[0] = c;
}
std::string TTdbCharType::GetAnsiString(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return {};
  uint8_t c = ReadPart(V)[0];
  if (c == 0) return {};
  if (FLevel == 1) c = OemToAnsiChar(c);
  return std::string(1, static_cast<char>(c));
}
std::string_view TTdbCharType::GetPAnsiChar(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return {};
  const uint8_t* p = ReadPart(V);
  // Level 1 stores OEM bytes, which have no ANSI form in place.
  if (p[0] == 0 || FLevel == 1) return {};
  return std::string_view(reinterpret_cast<const char*>(p), 1);
}
void TTdbCharType::SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const {
  const char c = Len > 0 ? static_cast<char>(WideCharToAnsi(P[0])) : '\0';
  SetAnsiString(V, &c, Len > 0 ? 1 : 0);
}
std::u16string TTdbCharType::GetWideString(const TTdbDataValue& V) const {
  return AnsiToWide(GetAnsiString(V));
}

// ---------------------------------------------------------------------------
// Strings

TTdbStringType::TTdbStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                               const std::u16string& CollationName, const TTdbCollation& Collation,
                               int16_t Level)
    : TTdbDataType(ColumnType, Nullable, Level),
      FMaxLength(MaxLength),
      FCollationName(CollationName),
      FLocaleId(Collation.LocaleId),
      FStrCmpOptions(Collation.Options) {}

std::u16string TTdbStringType::Key() const {
  return TTdbDataType::Key() + u"|" + Num(FMaxLength) + u"|" + FCollationName;
}
const TTdbDataType* TTdbStringType::GetNullableType(bool Nullable) const {
  return GetStringType(FColumnType, Nullable, FMaxLength, FCollationName, FLevel);
}
const TTdbDataType* TTdbStringType::GetLevelType(int16_t Level) const {
  return GetStringType(FColumnType, FNullable, FMaxLength, FCollationName, Level);
}

int32_t TTdbStringType::PrefixSize() const {
  if (FColumnType == tctWideString) return 2;
  return FMaxLength < 256 ? 1 : 2;
}

int32_t TTdbStringType::GetDataSize() const {
  if (IsUnbounded()) return 4;
  const int32_t n = FColumnType == tctWideString ? 2 * FMaxLength : FMaxLength;
  return PrefixSize() + n + (GetHasNullByte() ? 1 : 0);
}

std::u16string TTdbStringType::GetSqlName() const {
  if (IsUnbounded()) return TTdbDataType::GetSqlName();
  std::u16string s =
      (FColumnType == tctWideString ? u"VARWCHAR(" : u"VARCHAR(") + Num(FMaxLength) + u")";
  if (!FCollationName.empty()) s += u" COLLATE " + FCollationName;
  return s;
}

void TTdbStringType::GetMaximum(TTdbDataValue& V) const {
  V.InitValue();
  if (IsUnbounded()) {
    GetDefault(V);
    return;
  }
  const size_t n = static_cast<size_t>(FMaxLength);
  if (FColumnType == tctWideString) {
    SetWideString(V, std::u16string(n, FLocaleId == 0 ? u'\x7F' : u'\xFFFF'));
  } else {
    SetAnsiString(V, std::string(n, FLocaleId == 0 ? '\x7F' : '\xB5'));
  }
}

bool TTdbStringType::IsNull(const TTdbDataValue& V) const {
  if (V.IsEmpty()) return true;
  if (IsUnbounded()) {
    if (V.IsReference()) return ReadLE32(V.FRef) == 0;
    return !V.FHasContent && (V.FBytes.size() < 4 || ReadLE32(V.FBytes.data()) == 0);
  }
  return PresenceSaysNull(V);
}

void TTdbStringType::SetNull(TTdbDataValue& V) const {
  if (IsUnbounded() && !V.IsReference()) {
    if (!FNullable) throw ETdbEngine(47, GetSqlName());
    V.InitValue();
    V.ColumnType = static_cast<int16_t>(FColumnType + 1);
    V.FBytes.assign(4, 0);
    return;
  }
  TTdbDataType::SetNull(V);
}

void TTdbStringType::SetInteger(TTdbDataValue& V, int64_t X) const {
  if (!IsUnbounded()) Fail(u"Cannot assign integer.");
  if (X < 0 || X > INT32_MAX) throw ETdbEngine(81, {Num(X), GetSqlName(), u"0", Num(INT32_MAX)});
  WriteLE32(WritableSlice(V), static_cast<uint32_t>(X));
}

int64_t TTdbStringType::GetInteger(const TTdbDataValue& V) const {
  if (!IsUnbounded()) Fail(u"Is not an integer.");
  if (V.IsEmpty() || (!V.IsReference() && V.FBytes.size() < 4)) return 0;
  return ReadLE32(V.Slice());
}

namespace {

// Unbounded content goes into the value itself, not into the record slice.
void SetContent(TTdbDataValue& V, int16_t Code, std::string A, std::u16string W, bool Wide) {
  if (V.IsReference()) throw ETdbEngine(135, u"Cannot assign ANSI string.");
  V.InitValue();
  V.ColumnType = static_cast<int16_t>(Code + 1);
  V.FHasContent = true;
  if (Wide)
    V.FWContent = std::move(W);
  else
    V.FContent = std::move(A);
}

}  // namespace

void TTdbAnsiStringType::SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const {
  if (IsUnbounded()) {
    SetContent(V, FColumnType, std::string(P, Len), {}, false);
    return;
  }
  const int32_t prefix = PrefixSize();
  const int32_t cap = GetDataSize() - (GetHasNullByte() ? 1 : 0) - prefix;
  const size_t n = Len > static_cast<size_t>(cap) ? static_cast<size_t>(cap) : Len;
  uint8_t* p = BeginWrite(V);
  if (prefix == 1)
    p[0] = static_cast<uint8_t>(n);
  else
    WriteLE16(p, static_cast<uint16_t>(n));
  if (n > 0) std::memcpy(p + prefix, P, n);
}

std::string_view TTdbAnsiStringType::GetPAnsiChar(const TTdbDataValue& V) const {
  if (IsUnbounded()) {
    if (V.IsReference() || !V.FHasContent) {
      if (IsNull(V)) return {};
      Fail(u"Is not an ANSI string.");
    }
    return V.FContent;
  }
  if (PresenceSaysNull(V)) return {};
  const uint8_t* p = ReadPart(V);
  const int32_t prefix = PrefixSize();
  const int32_t cap = GetDataSize() - (GetHasNullByte() ? 1 : 0) - prefix;
  size_t n = prefix == 1 ? p[0] : ReadLE16(p);
  // A damaged length never reads past the slice.
  if (n > static_cast<size_t>(cap)) n = static_cast<size_t>(cap);
  return std::string_view(reinterpret_cast<const char*>(p + prefix), n);
}

std::string TTdbAnsiStringType::GetAnsiString(const TTdbDataValue& V) const {
  return std::string(GetPAnsiChar(V));
}
void TTdbAnsiStringType::SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const {
  const std::string a = WideToAnsi(std::u16string_view(P, Len));
  SetAnsiString(V, a.data(), a.size());
}
std::u16string TTdbAnsiStringType::GetWideString(const TTdbDataValue& V) const {
  return AnsiToWide(GetPAnsiChar(V));
}

void TTdbWideStringType::SetWideString(TTdbDataValue& V, const char16_t* P, size_t Len) const {
  if (IsUnbounded()) {
    SetContent(V, FColumnType, {}, std::u16string(P, Len), true);
    return;
  }
  const size_t cap = static_cast<size_t>(FMaxLength);
  size_t n = Len > cap ? cap : Len;
  // Never split a surrogate pair at the cut.
  if (n < Len && n > 0 && P[n - 1] >= 0xD800 && P[n - 1] <= 0xDBFF) --n;
  uint8_t* p = BeginWrite(V);
  WriteLE16(p, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) WriteLE16(p + 2 + 2 * i, P[i]);
}

std::u16string TTdbWideStringType::GetWideString(const TTdbDataValue& V) const {
  if (IsUnbounded()) {
    if (V.IsReference() || !V.FHasContent) {
      if (IsNull(V)) return {};
      Fail(u"Is not a wide string.");
    }
    return V.FWContent;
  }
  if (PresenceSaysNull(V)) return {};
  const uint8_t* p = ReadPart(V);
  size_t n = ReadLE16(p);
  if (n > static_cast<size_t>(FMaxLength)) n = static_cast<size_t>(FMaxLength);
  return ReadWideChars(p + 2, n);
}

void TTdbWideStringType::SetAnsiString(TTdbDataValue& V, const char* P, size_t Len) const {
  const std::u16string w = AnsiToWide(std::string_view(P, Len));
  SetWideString(V, w.data(), w.size());
}
std::string TTdbWideStringType::GetAnsiString(const TTdbDataValue& V) const {
  return WideToAnsi(GetWideString(V));
}

// ---------------------------------------------------------------------------
// Date, Time, DateTime

std::u16string TTdbDateTimeType::Key() const {
  return TTdbDataType::Key() + u"|" + Num(FPrecision) + (FHasNullByte ? u"|B" : u"|-");
}
const TTdbDataType* TTdbDateTimeType::GetNullableType(bool Nullable) const {
  // A Time column gets its presence byte together with nullability.
  const bool nullByte = FColumnType == tctTime ? Nullable : (Nullable && FHasNullByte);
  return GetDateTimeType(FColumnType, Nullable, FPrecision, nullByte, FLevel);
}
const TTdbDataType* TTdbDateTimeType::GetLevelType(int16_t Level) const {
  return GetDateTimeType(FColumnType, FNullable, FPrecision, FHasNullByte, Level);
}

int32_t TTdbDateTimeType::GetDataSize() const {
  int32_t n = 4;
  if (FColumnType == tctDateTime) n = 8;
  if (FColumnType == tctTime && FPrecision <= 2) n = 2;
  return n + (FHasNullByte ? 1 : 0);
}

void TTdbDateTimeType::GetDefault(TTdbDataValue& V) const {
  V.InitValue();
  if (FColumnType == tctTime)
    SetTime(V, 0);
  else if (FColumnType == tctDate)
    SetDate(V, kDefaultDate);
  else
    SetTimeStamp(V, {kDefaultDate, 0});
}

void TTdbDateTimeType::GetMaximum(TTdbDataValue& V) const {
  V.InitValue();
  if (FColumnType == tctTime)
    SetTime(V, kMaxTimeTicks);
  else if (FColumnType == tctDate)
    SetDate(V, kMaxDate);
  else
    SetTimeStamp(V, {kMaxDate, kMsPerDay - 1});
}

void TTdbDateTimeType::GetMinimum(TTdbDataValue& V) const {
  V.InitValue();
  if (FColumnType == tctTime) {
    if (FNullable && FHasNullByte && FLevel >= 4)
      SetNull(V);
    else
      SetTime(V, 0);
    return;
  }
  // Date code 0 (no date) is the lowest stored code.
  uint8_t* s = WritableSlice(V);
  std::memset(s, 0, static_cast<size_t>(GetDataSize()));
  if (!FNullable) {
    if (FColumnType == tctDate)
      SetDate(V, kDefaultDate);
    else
      SetTimeStamp(V, {kDefaultDate, 0});
  }
}

bool TTdbDateTimeType::IsNull(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return true;
  if (FHasNullByte || FColumnType == tctTime) return false;
  const uint8_t* p = ReadPart(V);
  if (FColumnType == tctDate) return ReadLE32(p) == 0;
  return ReadLE32(p) == 0 && ReadLE32(p + 4) == 0;
}

void TTdbDateTimeType::SetNull(TTdbDataValue& V) const { TTdbDataType::SetNull(V); }

void TTdbDateTimeType::SetTime(TTdbDataValue& V, int64_t Ticks) const {
  if (FColumnType == tctDate) Fail(u"Cannot assign time.");
  if (Ticks < 0 || Ticks > kMaxTimeTicks) {
    throw ETdbEngine(140, TimeToText(Ticks < 0 ? 0 : Ticks % kTicksPerDay, 4));
  }
  if (FColumnType == tctDateTime) {
    TTdbTimeStamp t = IsNull(V) ? TTdbTimeStamp{kDefaultDate, 0} : GetTimeStamp(V);
    t.Time = static_cast<int32_t>(Ticks / kTicksPerMs);
    SetTimeStamp(V, t);
    return;
  }
  uint8_t* p = BeginWrite(V);
  if (FPrecision <= 2)
    WriteLE16(p, static_cast<uint16_t>(Ticks / kTicksPerMinute));
  else
    WriteLE32(p, static_cast<uint32_t>(Ticks / kTicksPerMs));
}

int64_t TTdbDateTimeType::GetTime(const TTdbDataValue& V) const {
  if (FColumnType == tctDate) Fail(u"Is not a time.");
  if (PresenceSaysNull(V)) return 0;
  const uint8_t* p = ReadPart(V);
  if (FColumnType == tctDateTime) return static_cast<int64_t>(ReadLEI32(p + 4)) * kTicksPerMs;
  if (FPrecision <= 2) return static_cast<int64_t>(ReadLEI16(p)) * kTicksPerMinute;
  return static_cast<int64_t>(ReadLEI32(p)) * kTicksPerMs;
}

void TTdbDateTimeType::SetDate(TTdbDataValue& V, int32_t Code) const {
  if (FColumnType == tctTime) Fail(u"Cannot assign date.");
  if (FColumnType == tctDateTime) {
    SetTimeStamp(V, {Code, 0});
    return;
  }
  WriteLE32(BeginWrite(V), static_cast<uint32_t>(Code));
}

int32_t TTdbDateTimeType::GetDate(const TTdbDataValue& V) const {
  if (FColumnType == tctTime) Fail(u"Is not a date.");
  if (PresenceSaysNull(V)) return 0;
  return ReadLEI32(ReadPart(V));
}

void TTdbDateTimeType::SetTimeStamp(TTdbDataValue& V, const TTdbTimeStamp& X) const {
  if (FColumnType == tctTime) {
    SetTime(V, static_cast<int64_t>(X.Time) * kTicksPerMs);
    return;
  }
  if (FColumnType == tctDate) {
    SetDate(V, X.Date);
    return;
  }
  if (X.Time < 0 || X.Time >= kMsPerDay) throw ETdbEngine(158, TimeStampToText(X));
  uint8_t* p = BeginWrite(V);
  WriteLE32(p, static_cast<uint32_t>(X.Date));
  WriteLE32(p + 4, static_cast<uint32_t>(X.Time));
}

TTdbTimeStamp TTdbDateTimeType::GetTimeStamp(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return {};
  const uint8_t* p = ReadPart(V);
  if (FColumnType == tctDate) return {ReadLEI32(p), 0};
  if (FColumnType == tctTime) return {kDefaultDate, static_cast<int32_t>(GetTime(V) / kTicksPerMs)};
  return {ReadLEI32(p), ReadLEI32(p + 4)};
}

// ---------------------------------------------------------------------------
// Enum

TTdbEnumType::TTdbEnumType(const std::u16string& Name, const std::vector<std::u16string>& ItemNames,
                           bool Flags, bool Nullable, int16_t Level)
    : TTdbDataType(tctEnum, Nullable, Level), FName(Name), FFlags(Flags) {
  int32_t v = 0;
  for (const auto& n : ItemNames) FEnumItems.push_back({n, ++v});
}

std::u16string TTdbEnumType::Key() const {
  std::u16string k = TTdbDataType::Key() + u"|" + FName + (FFlags ? u"|F" : u"|-");
  for (const auto& i : FEnumItems) k += u"\n" + i.Name;
  return k;
}
const TTdbDataType* TTdbEnumType::GetNullableType(bool Nullable) const {
  std::vector<std::u16string> names;
  for (const auto& i : FEnumItems) names.push_back(i.Name);
  return GetEnumType(FName, names, FFlags, Nullable, FLevel);
}
const TTdbDataType* TTdbEnumType::GetLevelType(int16_t Level) const {
  std::vector<std::u16string> names;
  for (const auto& i : FEnumItems) names.push_back(i.Name);
  return GetEnumType(FName, names, FFlags, FNullable, Level);
}

void TTdbEnumType::GetDefault(TTdbDataValue& V) const {
  V.InitValue();
  if (FEnumItems.empty()) {
    WritableSlice(V);
    return;
  }
  SetInteger(V, FEnumItems.front().Value);
}
void TTdbEnumType::GetMaximum(TTdbDataValue& V) const {
  V.InitValue();
  uint8_t* s = WritableSlice(V);
  s[0] = static_cast<uint8_t>(FEnumItems.size() > 255 ? 255 : FEnumItems.size());
}
void TTdbEnumType::GetMinimum(TTdbDataValue& V) const {
  V.InitValue();
  uint8_t* s = WritableSlice(V);
  s[0] = FNullable || FEnumItems.empty() ? 0 : 1;
}
bool TTdbEnumType::IsNull(const TTdbDataValue& V) const {
  if (V.IsEmpty()) return true;
  const uint8_t* p = ReadPart(V);
  return p == nullptr || p[0] == 0;
}
void TTdbEnumType::SetNull(TTdbDataValue& V) const { TTdbDataType::SetNull(V); }

void TTdbEnumType::SetInteger(TTdbDataValue& V, int64_t X) const {
  if (X < 1 || X > static_cast<int64_t>(FEnumItems.size()) || X > 255) {
    throw ETdbEngine(135, TdbFormat(u"\"%d\" is not a valid enumeration value for %s.",
                                    {X, FName.empty() ? GetSqlName() : FName}));
  }
  WritableSlice(V)[0] = static_cast<uint8_t>(X);
}
int64_t TTdbEnumType::GetInteger(const TTdbDataValue& V) const {
  if (IsNull(V)) return 0;
  return ReadPart(V)[0];
}
int32_t TTdbEnumType::FindItem(std::u16string_view Name) const {
  for (const auto& i : FEnumItems)
    if (SameIdentifier(i.Name, Name)) return i.Value;
  return 0;
}

// ---------------------------------------------------------------------------
// Guid

const TTdbDataType* TTdbGuidType::GetNullableType(bool Nullable) const {
  return GetDataType(tctGuid, Nullable, FLevel);
}
const TTdbDataType* TTdbGuidType::GetLevelType(int16_t Level) const {
  return GetDataType(tctGuid, FNullable, Level);
}
void TTdbGuidType::GetMaximum(TTdbDataValue& V) const {
  V.InitValue();
  std::memset(BeginWrite(V), 0xFF, 16);
}
void TTdbGuidType::SetGuid(TTdbDataValue& V, const TTdbGuid& X) const {
  WriteGuid(BeginWrite(V), X);
}
TTdbGuid TTdbGuidType::GetGuid(const TTdbDataValue& V) const {
  if (PresenceSaysNull(V)) return {};
  return ReadGuid(ReadPart(V));
}

// ---------------------------------------------------------------------------
// Binary

std::u16string TTdbBinaryType::Key() const { return TTdbDataType::Key() + u"|" + Num(FMaxSize); }
const TTdbDataType* TTdbBinaryType::GetNullableType(bool Nullable) const {
  return GetBinaryType(FColumnType, Nullable, FMaxSize, FLevel);
}
const TTdbDataType* TTdbBinaryType::GetLevelType(int16_t Level) const {
  return GetBinaryType(FColumnType, FNullable, FMaxSize, Level);
}
int32_t TTdbBinaryType::GetDataSize() const {
  if (FColumnType == tctBlob) return 4;
  return FMaxSize + 4 + (GetHasNullByte() ? 1 : 0);
}
bool TTdbBinaryType::IsNull(const TTdbDataValue& V) const {
  if (V.IsEmpty()) return true;
  if (FColumnType == tctBlob) {
    if (!V.IsReference() && V.FHasContent) return false;
    if (!V.IsReference() && V.FBytes.size() < 4) return true;
    return ReadLE32(V.Slice()) == 0;
  }
  return PresenceSaysNull(V);
}
void TTdbBinaryType::SetNull(TTdbDataValue& V) const {
  if (FColumnType == tctBlob && !V.IsReference()) {
    if (!FNullable) throw ETdbEngine(47, GetSqlName());
    V.InitValue();
    V.ColumnType = static_cast<int16_t>(FColumnType + 1);
    V.FBytes.assign(4, 0);
    return;
  }
  TTdbDataType::SetNull(V);
}
void TTdbBinaryType::SetInteger(TTdbDataValue& V, int64_t X) const {
  if (FColumnType != tctBlob) Fail(u"Cannot assign integer.");
  if (X < 0 || X > INT32_MAX) throw ETdbEngine(81, {Num(X), GetSqlName(), u"0", Num(INT32_MAX)});
  WriteLE32(WritableSlice(V), static_cast<uint32_t>(X));
}
int64_t TTdbBinaryType::GetInteger(const TTdbDataValue& V) const {
  if (FColumnType != tctBlob) Fail(u"Is not an integer.");
  if (V.IsEmpty() || (!V.IsReference() && V.FBytes.size() < 4)) return 0;
  return ReadLE32(V.Slice());
}
void TTdbBinaryType::SetBytes(TTdbDataValue& V, const std::vector<uint8_t>& X) const {
  if (FColumnType == tctBlob) {
    if (V.IsReference()) Fail(u"Cannot assign bytes.");
    V.InitValue();
    V.ColumnType = static_cast<int16_t>(FColumnType + 1);
    V.FHasContent = true;
    V.FContent.assign(X.begin(), X.end());
    return;
  }
  if (X.size() > static_cast<size_t>(FMaxSize))
    throw ETdbEngine(81, {Num(static_cast<int64_t>(X.size())), GetSqlName(), u"0", Num(FMaxSize)});
  uint8_t* p = BeginWrite(V);
  WriteLE32(p, static_cast<uint32_t>(X.size()));
  if (!X.empty()) std::memcpy(p + 4, X.data(), X.size());
}
std::vector<uint8_t> TTdbBinaryType::GetBytes(const TTdbDataValue& V) const {
  if (FColumnType == tctBlob) {
    if (!V.IsReference() && V.FHasContent) return {V.FContent.begin(), V.FContent.end()};
    if (IsNull(V)) return {};
    Fail(u"Is not a binary.");
  }
  if (PresenceSaysNull(V)) return {};
  const uint8_t* p = ReadPart(V);
  uint32_t n = ReadLE32(p);
  if (n > static_cast<uint32_t>(FMaxSize)) n = static_cast<uint32_t>(FMaxSize);
  return std::vector<uint8_t>(p + 4, p + 4 + n);
}

// ---------------------------------------------------------------------------
// Relation

const TTdbDataType* TTdbRelationType::GetNullableType(bool Nullable) const {
  return GetDataType(tctRelation, Nullable, FLevel);
}
const TTdbDataType* TTdbRelationType::GetLevelType(int16_t Level) const {
  return GetDataType(tctRelation, FNullable, Level);
}

}  // namespace tdb
