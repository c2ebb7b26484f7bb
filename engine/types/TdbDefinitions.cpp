// Column definitions and the column list of a table.
#include "engine/types/TdbDefinitions.h"

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"

#include <cstring>

namespace tdb {

namespace {

bool IsBlockColumn(int16_t Code) {
  return Code == tctMemo || Code == tctBlob || Code == tctWideMemo;
}

// Little stream helpers for SaveToStream / LoadFromStream.
void Put16(std::vector<uint8_t>& Out, uint16_t V) {
  // Writes the low byte first, so 0x1234 is stored as 0x34 then 0x12; LoadColumnDef and the other
  // readers expect this byte order.
  Out.push_back(static_cast<uint8_t>(V));
  Out.push_back(static_cast<uint8_t>(V >> 8));
}
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  // Writes four bytes, lowest first, so 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
void PutStr(std::vector<uint8_t>& Out, const std::u16string& S) {
  // Strings longer than 65535 code units are cut to 65535, because the length prefix is only 16
  // bits. For example, u"ab" is written as 02 00 61 00 62 00.
  const size_t n = S.size() > 65535 ? 65535 : S.size();
  Put16(Out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) Put16(Out, S[i]);
}
bool Get8(const uint8_t*& P, const uint8_t* End, uint8_t& V) {
  // Each Get helper checks the bytes left before reading and moves P only on success. A false
  // result therefore means the input was too short, and the caller abandons the whole definition.
  if (End - P < 1) return false;
  V = *P++;
  return true;
}
bool Get16(const uint8_t*& P, const uint8_t* End, uint16_t& V) {
  if (End - P < 2) return false;
  V = ReadLE16(P);
  P += 2;
  return true;
}
bool Get32(const uint8_t*& P, const uint8_t* End, uint32_t& V) {
  if (End - P < 4) return false;
  V = ReadLE32(P);
  P += 4;
  return true;
}
bool GetStr(const uint8_t*& P, const uint8_t* End, std::u16string& S) {
  uint16_t n;
  if (!Get16(P, End, n)) return false;
  // Compares whole code units rather than bytes, so 2*n never has to be computed here. With 5
  // bytes left and n = 3, 5/2 = 2 < 3 fails; a single odd trailing byte is never counted.
  if ((End - P) / 2 < n) return false;
  S.resize(n);
  // Reads each unit at offset 2*i from the unmoved P, then advances past all n units at once.
  for (uint16_t i = 0; i < n; ++i) S[i] = static_cast<char16_t>(ReadLE16(P + 2 * i));
  P += 2 * n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TTdbColumnDef

TTdbColumnDef::TTdbColumnDef(const std::u16string& Name, const TTdbDataType* DataType,
                             uint32_t Options)
    : Name(Name), DataType(DataType), Size(0), Options(Options) {
  // Block columns (Memo, Blob, WideMemo) always take a fixed 4-byte slot in the record, whatever
  // the type reports. Every other type takes its own data size. The value is narrowed to int16_t,
  // so later record positions are computed in that width.
  Size = static_cast<int16_t>(IsBlockColumn(DataType->FColumnType) ? 4 : DataType->GetDataSize());
  // Runs after Size is set so the presence-byte option agrees with the type just chosen.
  UpdateNullByteOption();
}

// The calculation is deep-copied through Clone, so the copy and the original never share one
// compiled object. Every other member is copied as it stands, including Position.
TTdbColumnDef::TTdbColumnDef(const TTdbColumnDef& Other)
    : FCalculation(Other.FCalculation ? Other.FCalculation->Clone() : nullptr),
      Name(Other.Name),
      DataType(Other.DataType),
      Size(Other.Size),
      Options(Other.Options),
      Position(Other.Position),
      BaseRltnIdx(Other.BaseRltnIdx),
      BaseFieldNo(Other.BaseFieldNo),
      FRangeRecord(Other.FRangeRecord),
      FCalculationSource(Other.FCalculationSource) {}

std::unique_ptr<TTdbColumnDef> TTdbColumnDef::Clone() const {
  // Subclasses override Clone with their own copy constructor, so copying through a base pointer
  // keeps the concrete class. TTdbColumnDefs relies on this when it copies a whole list.
  return std::unique_ptr<TTdbColumnDef>(new TTdbColumnDef(*this));
}

void TTdbColumnDef::UpdateNullByteOption() {
  // Clears the flag first, then sets it only for non-block columns whose type reports a presence
  // byte. As a result, block columns never carry cdoHasNullByte.
  Options &= ~cdoHasNullByte;
  if (!IsBlockColumn(DataType->FColumnType) && DataType->GetHasNullByte())
    Options |= cdoHasNullByte;
}

void TTdbColumnDef::SetTableLevel(int16_t Level) {
  DataType = DataType->GetLevelType(Level);
  // The presence byte may come or go with the level (Date and DateTime lose
  // it at level 6), so width and option follow the new type.
  Size = static_cast<int16_t>(IsBlockColumn(DataType->FColumnType) ? 4 : DataType->GetDataSize());
  UpdateNullByteOption();
}

void TTdbColumnDef::SetNullable(bool Value, int16_t TableLevel) {
  // First picks the nullable or non-nullable variant of the current type. If that variant belongs
  // to another level, it is moved to the table level, so the column stays consistent with its
  // table.
  const TTdbDataType* t = DataType->GetNullableType(Value);
  if (t->FLevel != TableLevel) t = t->GetLevelType(TableLevel);
  DataType = t;
  Size = static_cast<int16_t>(IsBlockColumn(DataType->FColumnType) ? 4 : DataType->GetDataSize());
  // Both flags are cleared and then set again only when Value is true. A non-nullable column
  // therefore never keeps cdoHasNullByte, even when its type has a presence byte.
  Options &= ~(cdoHasNullByte | cdoNullable);
  if (Value) {
    Options |= cdoNullable;
    if (!IsBlockColumn(DataType->FColumnType) && DataType->GetHasNullByte())
      Options |= cdoHasNullByte;
  }
}

TTdbCalculationPurpose TTdbColumnDef::CalculationPurpose() const {
  // Returns none when there is neither a compiled calculation nor source text. Without cdoFormula
  // the calculation only initializes the value. With cdoFormula, cdoOnAppend chooses appending and
  // its absence chooses updating: cdoFormula alone yields clpUpdating.
  if (!FCalculation && FCalculationSource.empty()) return clpNone;
  if (!(Options & cdoFormula)) return clpInitialization;
  return (Options & cdoOnAppend) ? clpAppending : clpUpdating;
}

const std::u16string& TTdbColumnDef::CalculationSource() const {
  // A compiled calculation's own source takes precedence over the stored text.
  return FCalculation ? FCalculation->GetSource() : FCalculationSource;
}

bool TTdbColumnDef::IsNull(const uint8_t* Record) const {
  TTdbDataValue v;
  // Points a value at this column's bytes, Position bytes into Record, and asks the type whether
  // it is null. Record must therefore hold a full record laid out by the owning column list. The
  // const_cast exists only because SetReference takes a mutable pointer.
  DataType->SetReference(v, const_cast<uint8_t*>(Record) + Position);
  return DataType->IsNull(v);
}

// Writes, in order: type code, level, nullable byte, name, options, calculation source, the two
// base indexes, the range record with a one-byte length, and a tail specific to the type.
// LoadColumnDef reads the same order, so both must change together.
void TTdbColumnDef::SaveToStream(std::vector<uint8_t>& Out) const {
  const TTdbDataType* t = DataType;
  Put16(Out, static_cast<uint16_t>(t->FColumnType));
  Put16(Out, static_cast<uint16_t>(t->FLevel));
  Out.push_back(t->FNullable ? 1 : 0);
  PutStr(Out, Name);
  Put32(Out, Options);
  PutStr(Out, CalculationSource());
  Put16(Out, static_cast<uint16_t>(BaseRltnIdx));
  Put16(Out, static_cast<uint16_t>(BaseFieldNo));
  // The range record's length must fit one byte, so at most 255 bytes are written and any further
  // bytes are not stored.
  Out.push_back(static_cast<uint8_t>(FRangeRecord.size() > 255 ? 255 : FRangeRecord.size()));
  Out.insert(Out.end(), FRangeRecord.begin(),
             FRangeRecord.begin() + (FRangeRecord.size() > 255 ? 255 : FRangeRecord.size()));
  // Only the listed families write a tail; every other code, tctChar included, writes nothing
  // after the range record. The static_casts depend on the type code matching the concrete type
  // class.
  switch (t->FColumnType) {
    case tctString:
    case tctWideString:
    case tctMemo:
    case tctWideMemo: {
      const auto* s = static_cast<const TTdbStringType*>(t);
      Put32(Out, static_cast<uint32_t>(s->FMaxLength));
      PutStr(Out, s->FCollationName);
      break;
    }
    case tctFloat:
      Put16(Out, static_cast<uint16_t>(static_cast<const TTdbFloatType*>(t)->FScale));
      break;
    case tctDate:
    case tctTime:
    case tctDateTime: {
      const auto* d = static_cast<const TTdbDateTimeType*>(t);
      Put16(Out, static_cast<uint16_t>(d->FPrecision));
      // Date and time types write their presence-byte flag explicitly, because that flag varies
      // with the level.
      Out.push_back(d->FHasNullByte ? 1 : 0);
      break;
    }
    case tctEnum: {
      const auto* e = static_cast<const TTdbEnumType*>(t);
      PutStr(Out, e->FName);
      Out.push_back(e->FFlags ? 1 : 0);
      Put16(Out, static_cast<uint16_t>(e->FEnumItems.size()));
      for (const auto& i : e->FEnumItems) PutStr(Out, i.Name);
      break;
    }
    case tctBinary:
      Put32(Out, static_cast<uint32_t>(static_cast<const TTdbBinaryType*>(t)->FMaxSize));
      break;
    default:
      break;
  }
}

// The base class reads no trailing data. Subclasses that add fields in SaveToStream override this
// to read them back in the same order.
bool TTdbColumnDef::LoadFromStream(const uint8_t*&, const uint8_t*) { return true; }

// Rebuilds a column from SaveToStream's layout. It returns nullptr on short input, a level outside
// 1 to 6, a type the factories reject, or an ETdbEngine thrown while looking up the type. P may
// already have moved when it fails.
std::unique_ptr<TTdbColumnDef> LoadColumnDef(const uint8_t*& P, const uint8_t* End) {
  uint16_t code, level, base1, base2;
  uint8_t nullable;
  uint32_t options;
  std::u16string name, source;
  if (!Get16(P, End, code) || !Get16(P, End, level) || !Get8(P, End, nullable) ||
      !GetStr(P, End, name) || !Get32(P, End, options) || !GetStr(P, End, source) ||
      !Get16(P, End, base1) || !Get16(P, End, base2))
    return nullptr;
  uint8_t rangeSize;
  // The declared range length is checked against the bytes left before anything is copied.
  if (!Get8(P, End, rangeSize) || End - P < rangeSize) return nullptr;
  std::vector<uint8_t> range(P, P + rangeSize);
  P += rangeSize;
  const int16_t c = static_cast<int16_t>(code);
  const int16_t lv = static_cast<int16_t>(level);
  // Only levels 1 to 6 are accepted; for example, a stored level of 7 makes the load fail.
  if (lv < 1 || lv > 6) return nullptr;
  const TTdbDataType* t = nullptr;
  try {
    switch (c) {
      case tctString:
      case tctWideString:
      case tctMemo:
      case tctWideMemo: {
        uint32_t len;
        std::u16string coll;
        if (!Get32(P, End, len) || !GetStr(P, End, coll)) return nullptr;
        t = TTdbDataType::GetStringType(c, nullable != 0, static_cast<int32_t>(len), coll, lv);
        break;
      }
      case tctFloat: {
        uint16_t scale;
        if (!Get16(P, End, scale)) return nullptr;
        t = TTdbDataType::GetFloatType(nullable != 0, static_cast<int16_t>(scale), lv);
        break;
      }
      case tctDate:
      case tctTime:
      case tctDateTime: {
        uint16_t prec;
        uint8_t nb;
        if (!Get16(P, End, prec) || !Get8(P, End, nb)) return nullptr;
        t = TTdbDataType::GetDateTimeType(c, nullable != 0, static_cast<int16_t>(prec), nb != 0,
                                          lv);
        break;
      }
      case tctEnum: {
        std::u16string ename;
        uint8_t flags;
        uint16_t n;
        if (!GetStr(P, End, ename) || !Get8(P, End, flags) || !Get16(P, End, n)) return nullptr;
        std::vector<std::u16string> items;
        for (uint16_t i = 0; i < n; ++i) {
          std::u16string s;
          if (!GetStr(P, End, s)) return nullptr;
          items.push_back(std::move(s));
        }
        t = TTdbDataType::GetEnumType(ename, items, flags != 0, nullable != 0, lv);
        break;
      }
      case tctBinary: {
        uint32_t maxSize;
        if (!Get32(P, End, maxSize)) return nullptr;
        t = TTdbDataType::GetBinaryType(c, nullable != 0, static_cast<int32_t>(maxSize), lv);
        break;
      }
      default:
        // Types without a tail are looked up by code, nullability and level alone.
        t = TTdbDataType::GetDataType(c, nullable != 0, lv);
        break;
    }
  } catch (const ETdbEngine&) {
    return nullptr;
  }
  if (t == nullptr) return nullptr;
  // CreateColumnDef picks the subclass for the code and returns nullptr for codes it does not
  // handle.
  auto def = CreateColumnDef(name, t, options);
  if (!def) return nullptr;
  // The constructor recomputes cdoHasNullByte from the type, so the saved options are assigned
  // again afterwards to restore exactly the bits that were stored.
  def->Options = options;
  def->SetCalculationSource(source);
  def->BaseRltnIdx = static_cast<int16_t>(base1);
  def->BaseFieldNo = static_cast<int16_t>(base2);
  def->FRangeRecord = std::move(range);
  // The virtual call reads the subclass tail, such as the link fields of TTdbAdlColumnDef, which
  // follows the base fields.
  if (!def->LoadFromStream(P, End)) return nullptr;
  return def;
}

// ---------------------------------------------------------------------------
// Subclasses

TTdbTextColumnDef::TTdbTextColumnDef(const std::u16string& Name, const TTdbDataType* DataType,
                                     uint32_t Options)
    : TTdbColumnDef(Name, DataType, Options) {
  // The collation is taken from the string type for every text code except tctChar, which keeps
  // its default collation name.
  if (DataType->FColumnType != tctChar)
    FCollationName = static_cast<const TTdbStringType*>(DataType)->FCollationName;
}
std::unique_ptr<TTdbColumnDef> TTdbTextColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbTextColumnDef(*this));
}

TTdbNumberColumnDef::TTdbNumberColumnDef(const std::u16string& Name, const TTdbDataType* DataType,
                                         uint32_t Options)
    : TTdbColumnDef(Name, DataType, Options),
      FScale(static_cast<const TTdbFloatType*>(DataType)->FScale) {}
std::unique_ptr<TTdbColumnDef> TTdbNumberColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbNumberColumnDef(*this));
}

TTdbTimeColumnDef::TTdbTimeColumnDef(const std::u16string& Name, const TTdbDataType* DataType,
                                     uint32_t Options)
    : TTdbColumnDef(Name, DataType, Options),
      FPrecision(static_cast<const TTdbDateTimeType*>(DataType)->FPrecision) {}
std::unique_ptr<TTdbColumnDef> TTdbTimeColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbTimeColumnDef(*this));
}

std::unique_ptr<TTdbColumnDef> TTdbEnumColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbEnumColumnDef(*this));
}

std::unique_ptr<TTdbColumnDef> TTdbAdlColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbAdlColumnDef(*this));
}
// The link fields are appended after the base record. LoadFromStream reads them in this exact
// order.
void TTdbAdlColumnDef::SaveToStream(std::vector<uint8_t>& Out) const {
  TTdbColumnDef::SaveToStream(Out);
  PutStr(Out, LinkedTable);
  Put16(Out, static_cast<uint16_t>(LinkedRltnIdx));
  Put16(Out, static_cast<uint16_t>(RelatedRltnIdx));
  Put16(Out, static_cast<uint16_t>(LinkIndexNo));
  Put16(Out, static_cast<uint16_t>(LinkColumnNo));
}
bool TTdbAdlColumnDef::LoadFromStream(const uint8_t*& P, const uint8_t* End) {
  uint16_t a, b, c, d;
  // Reads straight into LinkedTable, so on short input that member may already be changed even
  // though false is returned.
  if (!GetStr(P, End, LinkedTable) || !Get16(P, End, a) || !Get16(P, End, b) || !Get16(P, End, c) ||
      !Get16(P, End, d))
    return false;
  LinkedRltnIdx = static_cast<int16_t>(a);
  RelatedRltnIdx = static_cast<int16_t>(b);
  LinkIndexNo = static_cast<int16_t>(c);
  LinkColumnNo = static_cast<int16_t>(d);
  return true;
}

std::unique_ptr<TTdbColumnDef> TTdbRecordIdColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbRecordIdColumnDef(*this));
}
// Writes the index spec, the start value as 32 bits, and the single IdOptions byte, after the base
// record.
void TTdbRecordIdColumnDef::SaveToStream(std::vector<uint8_t>& Out) const {
  TTdbColumnDef::SaveToStream(Out);
  PutStr(Out, IndexSpec);
  Put32(Out, static_cast<uint32_t>(StartValue));
  Out.push_back(IdOptions);
}
bool TTdbRecordIdColumnDef::LoadFromStream(const uint8_t*& P, const uint8_t* End) {
  uint32_t start;
  if (!GetStr(P, End, IndexSpec) || !Get32(P, End, start) || !Get8(P, End, IdOptions)) return false;
  StartValue = static_cast<int32_t>(start);
  return true;
}

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<TTdbColumnDef> CreateColumnDef(const std::u16string& Name,
                                               const TTdbDataType* DataType, uint32_t Options) {
  // A null type yields no column. Otherwise the type code alone chooses the subclass.
  if (DataType == nullptr) return nullptr;
  switch (DataType->FColumnType) {
    case tctChar:
    case tctString:
    case tctMemo:
    case tctWideString:
    case tctWideMemo:
      return std::make_unique<TTdbTextColumnDef>(Name, DataType, Options);
    case tctFloat:
      return std::make_unique<TTdbNumberColumnDef>(Name, DataType, Options);
    case tctTime:
      return std::make_unique<TTdbTimeColumnDef>(Name, DataType, Options);
    case tctEnum:
      return std::make_unique<TTdbEnumColumnDef>(Name, DataType, Options);
    case tctLink:
    case tctRelation:
      return std::make_unique<TTdbAdlColumnDef>(Name, DataType, Options);
    case tctRecordId:
      return std::make_unique<TTdbRecordIdColumnDef>(Name, DataType, Options);
    case tctInt16:
    case tctByte:
    case tctBoolean:
    case tctDate:
    case tctBlob:
    case tctLongInt:
    case tctDateTime:
    case tctInt64:
    case tctGuid:
      return std::make_unique<TTdbColumnDef>(Name, DataType, Options);
    default:
      return nullptr;  // 14, 15, 22 and above, the null type
  }
}

// Looks up the string type first and returns nullptr when the lookup does; otherwise it follows
// the same path as CreateColumnDef.
std::unique_ptr<TTdbColumnDef> CreateStringColumnDef(const std::u16string& Name, int16_t ColumnType,
                                                     int32_t MaxLength, bool Nullable,
                                                     const std::u16string& CollationName,
                                                     int16_t Level, uint32_t Options) {
  const TTdbDataType* t =
      TTdbDataType::GetStringType(ColumnType, Nullable, MaxLength, CollationName, Level);
  if (t == nullptr) return nullptr;
  return CreateColumnDef(Name, t, Options);
}

// ---------------------------------------------------------------------------
// TTdbColumnDefs

TTdbColumnDefs::TTdbColumnDefs(const TTdbColumnDefs& Other) { *this = Other; }

// Copies element by element through Clone, so each column keeps its subclass. The self-assignment
// check stops clear() from emptying the source before it is read.
TTdbColumnDefs& TTdbColumnDefs::operator=(const TTdbColumnDefs& Other) {
  if (this == &Other) return *this;
  FColumns.clear();
  FColumns.reserve(Other.FColumns.size());
  for (const auto& c : Other.FColumns) FColumns.push_back(c->Clone());
  return *this;
}

// Returns the new column's index, or -1 for a null definition. Only the appended column needs its
// Position set, since earlier positions do not change.
int32_t TTdbColumnDefs::Add(std::unique_ptr<TTdbColumnDef> Def) {
  if (!Def) return -1;
  FColumns.push_back(std::move(Def));
  const int32_t i = Count() - 1;
  ColumnDefChanged(i);
  return i;
}

void TTdbColumnDefs::Insert(int32_t Index, std::unique_ptr<TTdbColumnDef> Def) {
  if (!Def) return;
  // Out-of-range indexes are clamped rather than rejected. With Count 3, Index 7 becomes 3 and the
  // column is appended; Index -2 becomes 0.
  if (Index < 0) Index = 0;
  if (Index > Count()) Index = Count();
  FColumns.insert(FColumns.begin() + Index, std::move(Def));
  // Every column from Index onward shifts, so the layout is recomputed from there.
  ColumnDefChanged(Index);
}

void TTdbColumnDefs::Replace(int32_t Index, std::unique_ptr<TTdbColumnDef> Def) {
  // A null definition or an index outside 0 to Count-1 is ignored without effect.
  if (!Def || Index < 0 || Index >= Count()) return;
  FColumns[static_cast<size_t>(Index)] = std::move(Def);
  ColumnDefChanged(Index);
}

void TTdbColumnDefs::Delete(int32_t Index) {
  if (Index < 0 || Index >= Count()) return;
  FColumns.erase(FColumns.begin() + Index);
  // After an erase of the last column, Index equals Count and nothing is relaid; otherwise the
  // followers move up.
  ColumnDefChanged(Index);
}

// Lays columns out back to back, starting at the end of column Index-1, which must already be
// placed correctly. With sizes 4, 8 and 2 and Index 1, pos starts at 0+4 = 4; column 1 gets 4 and
// column 2 gets 12.
void TTdbColumnDefs::ColumnDefChanged(int32_t Index) {
  if (Index < 0) Index = 0;
  int32_t pos = 0;
  if (Index > 0 && Index <= Count()) {
    const TTdbColumnDef* prev = Get(Index - 1);
    pos = prev->Position + prev->Size;
  }
  for (int32_t i = Index; i < Count(); ++i) {
    Get(i)->Position = pos;
    pos += Get(i)->Size;
  }
}

void TTdbColumnDefs::SetTableLevel(int16_t Level) {
  // A level change can alter every width, so all columns are changed first and the layout is then
  // rebuilt from position 0.
  for (auto& c : FColumns) c->SetTableLevel(Level);
  ColumnDefChanged(0);
}

// Depends on the positions being current: the record ends at the last column's Position plus Size,
// and an empty list gives 0.
int32_t TTdbColumnDefs::GetRecordSize() const {
  if (FColumns.empty()) return 0;
  const TTdbColumnDef* last = FColumns.back().get();
  return last->Position + last->Size;
}

// Returns the first column whose name matches under SameIdentifier, or -1.
int32_t TTdbColumnDefs::Find(std::u16string_view Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameIdentifier(Get(i)->Name, Name)) return i;
  return -1;
}

// Returns the first column of the given code, or nullptr when none has it.
TTdbColumnDef* TTdbColumnDefs::FindFirst(int16_t ColumnType) const {
  for (const auto& c : FColumns)
    if (c->ColumnType() == ColumnType) return c.get();
  return nullptr;
}

// Returns -59 when either the column count or the record size exceeds its limit, and 0 otherwise.
int16_t TTdbColumnDefs::CheckLimits() const {
  if (Count() > kMaxColumnCount || GetRecordSize() > kMaxRecordSize) return -59;
  return 0;
}

}  // namespace tdb

// ---------------------------------------------------------------------------
// Index definitions

namespace tdb {

// Tables up to level 3 use the small limits (10 levels, 512-byte entries, 40-character
// expressions). Level 4 and above allow 256, 32767 and 255.
int16_t GetMaxIndLevelCount(int16_t TableLevel) { return TableLevel <= 3 ? 10 : 256; }
int32_t GetMaxIndSize(int16_t TableLevel) { return TableLevel <= 3 ? 512 : 32767; }
int16_t GetMaxIndexExpressionLength(int16_t TableLevel) { return TableLevel <= 3 ? 40 : 255; }

// Memo, Blob, Relation and WideMemo columns cannot be index levels.
bool CanIndexColumnType(int16_t ColumnType) {
  return ColumnType != tctMemo && ColumnType != tctBlob && ColumnType != tctRelation &&
         ColumnType != tctWideMemo;
}

TTdbSortDef::TTdbSortDef(std::u16string Name) : TTdbNamedDef(std::move(Name)) {}

// Deep-copies the calculation through Clone, as TTdbColumnDef does, so copies never share one
// compiled object.
TTdbSortDef::TTdbSortDef(const TTdbSortDef& Other)
    : TTdbNamedDef(Other.Name),
      FSource(Other.FSource),
      IsUnique(Other.IsUnique),
      IsVarSize(Other.IsVarSize),
      IsCalculated(Other.IsCalculated),
      LevelCount(Other.LevelCount),
      Items(Other.Items),
      FCalculation(Other.FCalculation ? Other.FCalculation->Clone() : nullptr),
      FSize(Other.FSize),
      FSyntax(Other.FSyntax) {}

// Builds a complete copy first and only then moves it in. If Clone throws, this object is left
// unchanged.
TTdbSortDef& TTdbSortDef::operator=(const TTdbSortDef& Other) {
  if (this != &Other) {
    TTdbSortDef copy(Other);
    Name = std::move(copy.Name);
    FSource = std::move(copy.FSource);
    IsUnique = copy.IsUnique;
    IsVarSize = copy.IsVarSize;
    IsCalculated = copy.IsCalculated;
    LevelCount = copy.LevelCount;
    Items = copy.Items;
    FCalculation = std::move(copy.FCalculation);
    FSize = copy.FSize;
    FSyntax = copy.FSyntax;
  }
  return *this;
}

// Source and syntax are copied from the calculation when one is given. GetSource and GetSyntax
// still prefer the calculation while it is present.
TTdbSortDef::TTdbSortDef(std::u16string Name, std::unique_ptr<TTdbCalculation> Calculation,
                         bool Unique)
    : TTdbNamedDef(std::move(Name)),
      IsUnique(Unique),
      IsCalculated(true),
      FCalculation(std::move(Calculation)) {
  if (FCalculation) {
    FSource = FCalculation->GetSource();
    FSyntax = FCalculation->GetSyntax();
  }
}

TTdbSortDef::TTdbSortDef(std::u16string Name, std::u16string Source, bool Unique, bool Calculated)
    : TTdbNamedDef(std::move(Name)),
      FSource(std::move(Source)),
      IsUnique(Unique),
      IsCalculated(Calculated) {}

std::unique_ptr<TTdbSortDef> TTdbSortDef::Clone() const {
  return std::make_unique<TTdbSortDef>(*this);
}

// Resets everything except Name, leaving the syntax at tesTdbPL.
void TTdbSortDef::Clear() {
  FSource.clear();
  IsUnique = IsVarSize = IsCalculated = false;
  LevelCount = 0;
  Items.fill(TTdbSortItem{});
  FCalculation.reset();
  FSize = 0;
  FSyntax = tesTdbPL;
}

const std::u16string& TTdbSortDef::GetSource() const {
  return FCalculation ? FCalculation->GetSource() : FSource;
}

TTdbExpressionSyntax TTdbSortDef::GetSyntax() const {
  return FCalculation ? FCalculation->GetSyntax() : FSyntax;
}

int32_t TTdbSortDef::CalcSize(int16_t TableLevel) const {
  // An entry is 4 bytes plus its key. A calculated key uses Items[0].Size only at level 6 or above
  // with a level present; otherwise it uses 256. For example, a calculated key at level 3 gives
  // 260, and column levels of 10 and 4 give 18.
  if (IsCalculated) return 4 + (TableLevel >= 6 && LevelCount > 0 ? Items[0].Size : 256);
  int32_t size = 4;
  for (int i = 0; i < LevelCount; ++i) size += Items[static_cast<size_t>(i)].Size;
  return size;
}

namespace {

// std::to_string yields only ASCII digits and a minus sign, so widening each char gives the same
// text in UTF-16.
std::u16string NumText(int64_t N) {
  std::string s = std::to_string(N);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

// Produces text in the form CalcIndexDefinition reads back: "(expr)" for a calculated index,
// otherwise comma-separated levels.
std::u16string TTdbSortDef::CalcSpecification(const TTdbColumnDefs& Columns, bool Readable,
                                              bool FieldNumbers, int WithSize, bool Reverse,
                                              int16_t TableLevel) const {
  if (IsCalculated) {
    std::u16string s = u"(";
    // The "@" is written above level 4, which is where CalcIndexDefinition reads an unmarked
    // expression as SQL, so procedural expressions read back with the same syntax.
    if (GetSyntax() == tesTdbPL && TableLevel > 4) s += u"@";
    return s + GetSource() + u")";
  }
  std::u16string s;
  for (int i = 0; i < LevelCount; ++i) {
    const TTdbSortItem& it = Items[static_cast<size_t>(i)];
    if (i > 0) s += u", ";
    // The minus sign appears when a level's direction differs from Reverse, so asking for Reverse
    // flips the sign on every level.
    if (it.Descending != Reverse) s += u"-";
    const bool known = it.ColumnNo >= 1 && it.ColumnNo <= Columns.Count();
    // With FieldNumbers the output is "$3" for storage or "3" when readable. Otherwise an unknown
    // column is shown as "?" and a known one as its name, braced as "${Name}" for storage.
    if (FieldNumbers) {
      if (!Readable) s += u"$";
      s += NumText(it.ColumnNo);
    } else if (!known) {
      s += u"?";
    } else if (Readable) {
      s += Columns[it.ColumnNo - 1]->Name;
    } else {
      s += u"${" + Columns[it.ColumnNo - 1]->Name + u"}";
    }
    // Compares the key's size with the column's current size, which only works for a column that
    // is known.
    const bool shorter = known && it.Size != Columns[it.ColumnNo - 1]->Size;
    // WithSize 2 always adds the size, 1 adds it only when the key is shorter than the column, and
    // 0 never does. String sizes are turned into character counts: a tctString key of 21 bytes
    // prints ":20", and a tctWideString key of 42 bytes prints ":20".
    if (WithSize == 2 || (WithSize == 1 && shorter)) {
      int32_t len = it.Size;
      if (it.ColumnType == tctString)
        len = it.Size - 1;
      else if (it.ColumnType == tctWideString)
        len = it.Size / 2 - 1;
      s += u":" + NumText(len);
    }
  }
  return s;
}

// The unnamed flag is not used and Reverse always comes back false. Calculated definitions match
// only when both are calculated with equal source; column lists need equal level counts and equal
// items.
bool TTdbSortDef::Equals(const TTdbSortDef& Other, bool, bool& Reverse) const {
  Reverse = false;
  if (IsCalculated || Other.IsCalculated)
    return IsCalculated && Other.IsCalculated && GetSource() == Other.GetSource();
  if (LevelCount != Other.LevelCount) return false;
  for (int i = 0; i < LevelCount; ++i)
    if (!(Items[static_cast<size_t>(i)] == Other.Items[static_cast<size_t>(i)])) return false;
  return true;
}

// Tells whether this index can serve the order in Wanted. Wanted's levels must be a prefix of this
// index's levels with the same columns, and the directions must be either all equal or, when
// AllowReverse is set, all flipped. For example, mine (A, -B, C) and wanted (-A, B) with
// AllowReverse gives true with Reverse set.
bool TTdbSortDef::Covers(const TTdbSortDef& Wanted, bool AllowReverse, bool& Reverse) const {
  Reverse = false;
  if (IsCalculated || Wanted.IsCalculated)
    return IsCalculated && Wanted.IsCalculated && GetSource() == Wanted.GetSource();
  if (Wanted.LevelCount < 1 || LevelCount < 1) return false;
  if (Items[0].ColumnNo != Wanted.Items[0].ColumnNo) return false;
  const bool differ = Items[0].Descending != Wanted.Items[0].Descending;
  if (differ && !AllowReverse) return false;
  Reverse = differ;
  for (int i = 1; i < Wanted.LevelCount; ++i) {
    if (i >= LevelCount) {
      // Reverse is cleared on every failure, so callers never see a flip left over from a partial
      // match.
      Reverse = false;
      return false;
    }
    const TTdbSortItem& mine = Items[static_cast<size_t>(i)];
    const TTdbSortItem& want = Wanted.Items[static_cast<size_t>(i)];
    if (mine.ColumnNo != want.ColumnNo || (mine.Descending != Reverse) != want.Descending) {
      Reverse = false;
      return false;
    }
  }
  return true;
}

// Fills a fixed kSortVectorSize block that starts zeroed. A calculated index stores 0xFFFF, the
// key size, the key type, the text length and then the text at offset 6. A column list stores one
// 5-byte record per level.
void TTdbSortDef::GetVectorData(uint8_t* Vector) const {
  std::memset(Vector, 0, kSortVectorSize);
  if (IsCalculated) {
    const std::string text = WideToAnsi(GetSource());
    // A longer text would be cut on disk and read back as another expression.
    if (text.size() > static_cast<size_t>(kSortVectorExpressionMax))
      throw ETdbEngine(98, GetSource());
    // SetVectorData tests for this marker before reading any level record.
    WriteLE16(Vector, 0xFFFF);
    WriteLE16(Vector + 2, static_cast<uint16_t>(LevelCount > 0 ? Items[0].Size : 0));
    Vector[4] = LevelCount > 0 ? Items[0].ColumnType : 0;
    Vector[5] = static_cast<uint8_t>(text.size());
    std::memcpy(Vector + 6, text.data(), text.size());
    return;
  }
  // The vector has room for ten level records, so more than ten levels raise error 61.
  if (LevelCount > 10) throw ETdbEngine(61);
  // The record after the last level stays zero from the memset, which is how SetVectorData finds
  // the end. For LevelCount 2, the unique flag goes into byte 14.
  for (int i = 0; i < LevelCount; ++i) {
    const TTdbSortItem& it = Items[static_cast<size_t>(i)];
    uint8_t* r = Vector + 5 * i;
    // The column number keeps 15 bits and the top bit holds the direction, so column 3 descending
    // is stored as 0x8003.
    WriteLE16(r, static_cast<uint16_t>((it.ColumnNo & 0x7FFF) | (it.Descending ? 0x8000 : 0)));
    WriteLE16(r + 2, static_cast<uint16_t>(it.Size));
    r[4] = it.ColumnType;
  }
  // The terminator carries the unique flag; ten levels leave no room for it.
  if (LevelCount < 10) Vector[5 * LevelCount + 4] = IsUnique ? 255 : 0;
}

// The inverse of GetVectorData. Name is kept across Clear, and on invalid sizes the definition is
// left cleared, apart from its name, with false returned.
bool TTdbSortDef::SetVectorData(const uint8_t* Vector) {
  const std::u16string name = Name;
  Clear();
  Name = name;
  if (ReadLE16(Vector) == 0xFFFF) {
    IsCalculated = true;
    LevelCount = 1;
    Items[0].ColumnNo = 0;
    Items[0].Size = ReadLEI16(Vector + 2);
    Items[0].ColumnType = Vector[4];
    size_t n = Vector[5];
    // The length byte is capped at kSortVectorExpressionMax, so the read stays inside the vector.
    if (n > static_cast<size_t>(kSortVectorExpressionMax)) n = kSortVectorExpressionMax;
    FSource = AnsiToWide(std::string_view(reinterpret_cast<const char*>(Vector + 6), n));
    // The vector holds no syntax field, so a loaded expression is always taken as tesTdbPL.
    FSyntax = tesTdbPL;
    // A calculated key must be 1 to 256 bytes.
    if (Items[0].Size <= 0 || Items[0].Size > 256) {
      Clear();
      Name = name;
      return false;
    }
    // FSize is computed as for level 3 here, whatever the table's level is.
    FSize = CalcSize(3);
    return true;
  }
  // Reads up to ten 5-byte records and stops at the first with column 0, whose fifth byte holds
  // the unique flag. With ten full levels no terminator is read, so IsUnique keeps the false set
  // by Clear.
  for (int i = 0; i < 10; ++i) {
    const uint8_t* r = Vector + 5 * i;
    const uint16_t col = ReadLE16(r);
    if ((col & 0x7FFF) == 0) {
      IsUnique = r[4] == 255;
      break;
    }
    TTdbSortItem& it = Items[static_cast<size_t>(i)];
    it.ColumnNo = static_cast<int16_t>(col & 0x7FFF);
    it.Descending = (col & 0x8000) != 0;
    it.Size = ReadLEI16(r + 2);
    it.ColumnType = r[4];
    // Every level needs a positive size; a zero or negative size rejects the whole vector.
    if (it.Size <= 0) {
      Clear();
      Name = name;
      return false;
    }
    LevelCount = static_cast<int16_t>(i + 1);
  }
  FSize = CalcSize(3);
  return true;
}

// ---------------------------------------------------------------------------
// Reading and checking definitions against a table

const TTdbDataType* FitIndexResultType(const TTdbDataType* Result, int16_t TableLevel) {
  // Maps an expression's result type to the key type an index stores. Above level 5 the key is
  // nullable and narrow strings or integers can keep their own level-6 type. Below that, strings
  // widen to 255 or 127 characters and integers to Int64. Any other result yields nullptr, which
  // callers report as error 98.
  if (!Result) return nullptr;
  const bool top = TableLevel >= 6;
  switch (Result->FColumnType) {
    case tctString:
    case tctMemo:
      // A memo's slice is a block number, never its text: always the wide form.
      if (top && Result->FColumnType == tctString && Result->GetLevelType(6)->GetDataSize() < 257)
        return Result->GetLevelType(6);
      // Below level 6, or when the level-6 form would exceed 256 bytes, the key becomes a
      // 255-character string without a collation name.
      return TTdbDataType::GetStringType(tctString, top, 255, u"", TableLevel);
    case tctWideString:
    case tctWideMemo:
      if (top && Result->FColumnType == tctWideString &&
          Result->GetLevelType(6)->GetDataSize() < 257)
        return Result->GetLevelType(6);
      return TTdbDataType::GetStringType(tctWideString, top, 127, u"", TableLevel);
    case tctFloat:
      // Float keys always use scale 0.
      return TTdbDataType::GetFloatType(top, 0, TableLevel);
    case tctByte:
    case tctLongInt:
    case tctInt64:
      if (top) return Result->GetLevelType(6);
      // Below level 6 the integer families share one non-nullable Int64 key type.
      return TTdbDataType::GetDataType(tctInt64, false, TableLevel);
    default:
      return nullptr;
  }
}

namespace {

// Reports through LastError when the context has one. Otherwise it returns the negated reason, so
// reason 98 becomes -98.
int16_t Record(const TTdbIndexDefContext& C, int16_t Reason, const TdbFmtArgs& Args) {
  if (C.LastError) return C.LastError->SetLastError(Reason, Args);
  return static_cast<int16_t>(-Reason);
}

// The same rule applied to a thrown engine error, negating its FCode.
int16_t Record(const TTdbIndexDefContext& C, const ETdbEngine& E) {
  if (C.LastError) return C.LastError->SetLastError(E);
  return static_cast<int16_t>(-E.FCode);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Removes spaces, tabs, CR and LF from both ends only.
std::u16string Trim(std::u16string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return std::u16string(s.substr(a, b - a));
}

// Splits at the commas outside brackets and quotes.
std::vector<std::u16string> SplitItems(std::u16string_view s) {
  // Bracket kinds are not paired, a closer at depth 0 is ignored, and a quote ends only at the
  // same character. At least one item is always returned, so an empty spec yields one empty item.
  // For example, "a, f(b,c), 'x,y'" splits into three items.
  std::vector<std::u16string> items;
  int depth = 0;
  char16_t quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == u'(' || c == u'[' || c == u'{') {
      ++depth;
    } else if ((c == u')' || c == u']' || c == u'}') && depth > 0) {
      --depth;
    } else if (c == u',' && depth == 0) {
      items.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  items.push_back(Trim(s.substr(start)));
  return items;
}

// The column an item names: a position 1..Count first, else a name. -1.
int32_t FindItemColumn(const TTdbIndexDefContext& C, const std::u16string& Rest) {
  // Only up to nine digits are read as a number, so n cannot overflow int32. A number outside 1 to
  // Count falls back to name lookup.
  const TTdbColumnDefs& cols = *C.Columns;
  if (!Rest.empty() && Rest.size() <= 9) {
    bool digits = true;
    int32_t n = 0;
    for (char16_t ch : Rest) {
      if (ch < u'0' || ch > u'9') {
        digits = false;
        break;
      }
      n = n * 10 + (ch - u'0');
    }
    if (digits && n >= 1 && n <= cols.Count()) return n - 1;
  }
  // Without case sensitivity the lookup goes through Find; otherwise names must match exactly.
  if (!C.CaseSensitive) return cols.Find(Rest);
  for (int32_t i = 0; i < cols.Count(); ++i)
    if (cols[i]->Name == Rest) return i;
  return -1;
}

// Parses each item in turn: an optional leading "-" for descending, then the ":size" suffix is
// dropped, then a leading "$" and braces are stripped. Parsing continues after an error so every
// bad item is reported, and result keeps the last error.
int16_t ReadColumnList(const TTdbIndexDefContext& C, const std::u16string& Spec, TTdbSortDef& Def) {
  int16_t result = 0;
  const int16_t maxLevels = GetMaxIndLevelCount(C.TableLevel);
  for (std::u16string item : SplitItems(Spec)) {
    if (item.empty()) {
      result = Record(C, 98, {Spec});
      continue;
    }
    bool descending = false;
    if (item[0] == u'-') {
      descending = true;
      item.erase(0, 1);
    }
    const size_t colon = item.find(u':');
    if (colon != std::u16string::npos) item.erase(colon);
    if (item.size() > 1 && item[0] == u'$') item.erase(0, 1);
    // Takes the first and last characters as braces, so "${Name}" becomes "{Name}" after the "$"
    // is removed, and then "Name".
    if (item.size() > 1 && item[0] == u'{') item = item.substr(1, item.size() - 2);
    const int32_t col = FindItemColumn(C, item);
    // The level limit is checked before a slot is taken; at level 3 an eleventh item reports error
    // 61.
    if (Def.LevelCount >= maxLevels) {
      result = Record(C, 61, {});
      continue;
    }
    TTdbSortItem& it = Def.Items[static_cast<size_t>(Def.LevelCount++)];
    it = TTdbSortItem{};
    it.Descending = descending;
    if (col < 0) {
      result = Record(C, 98, {Spec});
      continue;
    }
    const TTdbColumnDef* cd = (*C.Columns)[col];
    it.ColumnNo = static_cast<int16_t>(col + 1);
    it.ColumnType = static_cast<uint8_t>(cd->ColumnType());
    // The key takes the column's full size; any ":size" written in the spec was dropped above.
    it.Size = cd->Size;
    // From level 6, string and wide-string levels make the whole index variable-size.
    if (C.TableLevel >= 6 && (cd->ColumnType() == tctString || cd->ColumnType() == tctWideString))
      Def.IsVarSize = true;
  }
  return result;
}

// Compiles (when needed) and prepares the expression; the fitted type, or
// null with the failure recorded in Result.
const TTdbDataType* PrepareAndFit(const TTdbIndexDefContext& C, TTdbSortDef& Def, int16_t& Result) {
  // Compiles only when no calculation is held yet, and the compiled result stays in Def even if
  // fitting fails. The calculation is prepared against the context relation just long enough to
  // read its result type, then unprepared.
  Result = 0;
  try {
    if (!Def.FCalculation) {
      if (!C.Compiler) {
        Result = Record(C, 187, {u"calculated index \"" + Def.FSource + u"\""});
        return nullptr;
      }
      Def.FCalculation = C.Compiler->Compile(Def.FSource, C.TableLevel, Def.FSyntax);
      if (!Def.FCalculation) {
        Result = Record(C, 25, {Def.FSource});
        return nullptr;
      }
    }
    Def.FCalculation->Prepare(C.RltnIdx, 0);
    const TTdbDataType* fitted =
        FitIndexResultType(Def.FCalculation->GetResultType(), C.TableLevel);
    Def.FCalculation->Unprepare();
    if (!fitted) Result = Record(C, 98, {Def.GetSource()});
    return fitted;
  } catch (const ETdbEngine& E) {
    // On a thrown error the calculation is unprepared if needed, so it never stays prepared after
    // this returns.
    if (Def.FCalculation && Def.FCalculation->IsPrepared()) Def.FCalculation->Unprepare();
    Result = Record(C, E);
    return nullptr;
  }
}

int16_t ReadCalculated(const TTdbIndexDefContext& C, TTdbSortDef& Def) {
  // The expression length limit depends on the level: 40 characters up to level 3, 255 above.
  if (static_cast<int32_t>(Def.GetSource().size()) > GetMaxIndexExpressionLength(C.TableLevel))
    return Record(C, 98, {Def.GetSource()});
  int16_t result;
  const TTdbDataType* fitted = PrepareAndFit(C, Def, result);
  if (!fitted) return result;
  // A calculated index has exactly one level, whose type and size come from the fitted key type.
  Def.LevelCount = 1;
  Def.Items[0] = TTdbSortItem{};
  Def.Items[0].ColumnType = static_cast<uint8_t>(fitted->FColumnType);
  Def.Items[0].Size = static_cast<int16_t>(fitted->GetDataSize());
  Def.IsVarSize = fitted->FColumnType == tctString || fitted->FColumnType == tctWideString;
  return 0;
}

}  // namespace

int16_t CalcIndexDefinition(const TTdbIndexDefContext& Context, TTdbSortDef& IndexDef) {
  // Clears only the derived fields; Name, FSource, IsUnique, IsCalculated and the syntax are
  // inputs and are kept.
  IndexDef.LevelCount = 0;
  IndexDef.Items.fill(TTdbSortItem{});
  IndexDef.IsVarSize = false;
  IndexDef.FSize = 0;
  const int16_t result = IndexDef.IsCalculated
                             ? ReadCalculated(Context, IndexDef)
                             : ReadColumnList(Context, IndexDef.FSource, IndexDef);
  // On failure the levels are cleared and FSize stays 0, so a half-read definition never looks
  // usable.
  if (result < 0) {
    IndexDef.LevelCount = 0;
    IndexDef.Items.fill(TTdbSortItem{});
    IndexDef.IsVarSize = false;
    return result;
  }
  IndexDef.FSize = IndexDef.CalcSize(Context.TableLevel);
  return 0;
}

// Text in parentheses becomes a calculated index and anything else a column list. IndexDef is
// reset first and set only on success, so a failure always leaves it empty.
int16_t CalcIndexDefinition(const TTdbIndexDefContext& Context,
                            const std::u16string& IndexSpecification, bool Unique,
                            std::unique_ptr<TTdbSortDef>& IndexDef) {
  IndexDef.reset();
  auto def = std::make_unique<TTdbSortDef>();
  def->IsUnique = Unique;
  // A "(" without a closing ")" at the end is rejected with error 98.
  if (!IndexSpecification.empty() && IndexSpecification[0] == u'(') {
    if (IndexSpecification.size() < 2 || IndexSpecification.back() != u')')
      return Record(Context, 98, {IndexSpecification});
    std::u16string expr = IndexSpecification.substr(1, IndexSpecification.size() - 2);
    def->IsCalculated = true;
    def->FSyntax = tesTdbPL;
    // From level 5 on an expression is SQL unless marked as procedural.
    if (Context.TableLevel >= 5) {
      if (!expr.empty() && expr[0] == u'@')
        expr.erase(0, 1);
      else
        def->FSyntax = tesTdbSQL;
    }
    def->FSource = std::move(expr);
  } else {
    def->FSource = IndexSpecification;
  }
  const int16_t result = CalcIndexDefinition(Context, *def);
  if (result < 0) return result;
  IndexDef = std::move(def);
  return 0;
}

// Formats with the context's columns and level, as CalcSpecification does.
std::u16string CalcIndexSpecification(const TTdbIndexDefContext& Context,
                                      const TTdbSortDef& IndexDef, bool Readable, bool FieldNumbers,
                                      int WithSize, bool Reverse) {
  return IndexDef.CalcSpecification(*Context.Columns, Readable, FieldNumbers, WithSize, Reverse,
                                    Context.TableLevel);
}

// Checks a stored definition against the current columns and level. It reports the first problem
// found and returns false: 98 for a bad level or key, 61 for too many levels, 117 for variable
// size below level 6, and 11 for a bad entry size.
bool CheckIndexDefinition(const TTdbIndexDefContext& Context, const TTdbSortDef& IndexDefinition) {
  const TTdbColumnDefs& cols = *Context.Columns;
  const TTdbSortDef& d = IndexDefinition;
  if (d.LevelCount < 1 || d.LevelCount > GetMaxIndLevelCount(Context.TableLevel)) {
    Record(Context, d.LevelCount < 1 ? 98 : 61, {d.Name});
    return false;
  }
  if (d.IsCalculated) {
    // Prepare a copy: the definition itself stays as the caller holds it.
    TTdbSortDef probe(d);
    int16_t result;
    const TTdbDataType* fitted = PrepareAndFit(Context, probe, result);
    if (!fitted) return false;
    const TTdbSortItem& it = d.Items[0];
    // The stored single level must equal what preparing the expression gives now: the same type,
    // the same size, and column 0.
    if (d.LevelCount != 1 || it.ColumnType != fitted->FColumnType || it.ColumnNo != 0 ||
        it.Size != fitted->GetDataSize()) {
      Record(Context, 98, {d.Name});
      return false;
    }
  } else {
    if (d.IsVarSize && Context.TableLevel < 6) {
      Record(Context, 117, {d.Name, u"Variable size"});
      return false;
    }
    for (int i = 0; i < d.LevelCount; ++i) {
      const TTdbSortItem& it = d.Items[static_cast<size_t>(i)];
      if (it.ColumnNo < 1 || it.ColumnNo > cols.Count()) {
        Record(Context, 98, {u"Level " + NumText(i + 1)});
        return false;
      }
      const TTdbColumnDef* c = cols[it.ColumnNo - 1];
      const int16_t code = c->ColumnType();
      // A tctLinkKey level accepts any indexable column; any other level must match the column's
      // current code.
      if ((it.ColumnType != tctLinkKey && it.ColumnType != code) || !CanIndexColumnType(code)) {
        Record(Context, 98, {c->Name});
        return false;
      }
      bool sizeOk;
      // A link key must be 4 bytes. A string key may be any positive length up to the column's
      // size. All other keys must match the column size exactly.
      if (it.ColumnType == tctLinkKey)
        sizeOk = it.Size == 4;
      else if (code == tctString || code == tctWideString)
        sizeOk = it.Size > 0 && it.Size <= c->Size;
      else
        sizeOk = it.Size == c->Size;
      if (!sizeOk) {
        Record(Context, 98, {c->Name});
        return false;
      }
    }
  }
  // The entry size must also hold every level, or keys would be cut short.
  const int32_t need = d.CalcSize(Context.TableLevel);
  // For example, at level 3 two levels of 10 and 4 bytes need at least 18, and FSize may not
  // exceed 512.
  if (d.FSize <= 0 || d.FSize > GetMaxIndSize(Context.TableLevel) || d.FSize < need) {
    // The message shows the readable spec, with sizes only where a key is shorter than its column.
    Record(Context, 11, {d.CalcSpecification(cols, true, false, 1, false, Context.TableLevel)});
    return false;
  }
  return true;
}

}  // namespace tdb
