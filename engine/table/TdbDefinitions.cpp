// Column definitions and the column list of a table.
#include "engine/table/TdbDefinitions.h"

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

namespace {

// Memo, blob and wide memo columns hold only a 4-byte slot in the record, whatever their type's
// data size, and they never get the presence-byte option.
bool IsBlockColumn(int16_t Code) {
  return Code == tctMemo || Code == tctBlob || Code == tctWideMemo;
}

// Little stream helpers for SaveToStream / LoadFromStream.
void Put16(std::vector<uint8_t>& Out, uint16_t V) {
  // Little-endian, low byte first, the same order in which Get16 reads it back through ReadLE16.
  Out.push_back(static_cast<uint8_t>(V));
  Out.push_back(static_cast<uint8_t>(V >> 8));
}
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
// A 16-bit unit count, then the units. Text longer than 65535 units is cut without notice, so a
// loaded name or calculation can be shorter than the one that was saved.
void PutStr(std::vector<uint8_t>& Out, const std::u16string& S) {
  const size_t n = S.size() > 65535 ? 65535 : S.size();
  Put16(Out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) Put16(Out, S[i]);
}
// Each Get helper returns false and leaves P where it was when too few bytes remain. LoadColumnDef
// relies on this to turn a short stream into a null result.
bool Get8(const uint8_t*& P, const uint8_t* End, uint8_t& V) {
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
  // Comparing against half the remaining bytes, rounded down, ignores a lone trailing byte. For
  // example, with 5 bytes left and n = 3, 5/2 = 2 < 3, so the read fails and S is left untouched.
  if ((End - P) / 2 < n) return false;
  S.resize(n);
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
  // The width depends on the data type only. Position stays unset here until the owning
  // TTdbColumnDefs recomputes positions.
  Size = static_cast<int16_t>(IsBlockColumn(DataType->FColumnType) ? 4 : DataType->GetDataSize());
  UpdateNullByteOption();
}

// The copy gets its own calculation object through Clone. All other members, Position included,
// are copied as they stand.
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

// Every subclass overrides Clone with its own type, so copying a TTdbColumnDefs keeps each
// column's dynamic type and extra members.
std::unique_ptr<TTdbColumnDef> TTdbColumnDef::Clone() const {
  return std::unique_ptr<TTdbColumnDef>(new TTdbColumnDef(*this));
}

// The option is cleared first, so after a type change it follows the current type and not the
// previous one.
void TTdbColumnDef::UpdateNullByteOption() {
  Options &= ~cdoHasNullByte;
  if (!IsBlockColumn(DataType->FColumnType) && DataType->GetHasNullByte())
    Options |= cdoHasNullByte;
}

// Size may change here, but later columns keep their old positions. TTdbColumnDefs::SetTableLevel
// therefore recomputes all positions after it has changed every column.
void TTdbColumnDef::SetTableLevel(int16_t Level) {
  DataType = DataType->GetLevelType(Level);
  // The presence byte may come or go with the level (Date and DateTime lose
  // it at level 6), so width and option follow the new type.
  Size = static_cast<int16_t>(IsBlockColumn(DataType->FColumnType) ? 4 : DataType->GetDataSize());
  UpdateNullByteOption();
}

void TTdbColumnDef::SetNullable(bool Value, int16_t TableLevel) {
  const TTdbDataType* t = DataType->GetNullableType(Value);
  // The nullable variant may come back at another level, so it is brought to the table's level
  // before it is used.
  if (t->FLevel != TableLevel) t = t->GetLevelType(TableLevel);
  DataType = t;
  Size = static_cast<int16_t>(IsBlockColumn(DataType->FColumnType) ? 4 : DataType->GetDataSize());
  // Making a column not nullable clears both the nullable and presence-byte options. As with
  // SetTableLevel, a change of Size is not passed on to the positions of later columns.
  Options &= ~(cdoHasNullByte | cdoNullable);
  if (Value) {
    Options |= cdoNullable;
    if (!IsBlockColumn(DataType->FColumnType) && DataType->GetHasNullByte())
      Options |= cdoHasNullByte;
  }
}

// With neither a compiled calculation nor source text, the result is clpNone. Without cdoFormula,
// a calculation only initializes the value. With cdoFormula, cdoOnAppend chooses appending over
// updating.
TTdbCalculationPurpose TTdbColumnDef::CalculationPurpose() const {
  if (!FCalculation && FCalculationSource.empty()) return clpNone;
  if (!(Options & cdoFormula)) return clpInitialization;
  return (Options & cdoOnAppend) ? clpAppending : clpUpdating;
}

const std::u16string& TTdbColumnDef::CalculationSource() const {
  // The compiled calculation's own source wins over the stored text when both exist.
  return FCalculation ? FCalculation->GetSource() : FCalculationSource;
}

bool TTdbColumnDef::IsNull(const uint8_t* Record) const {
  TTdbDataValue v;
  // The value is referenced in place at Position, so Record must hold the whole record in its
  // current layout. The const_cast only serves SetReference; the value is only read here.
  DataType->SetReference(v, const_cast<uint8_t*>(Record) + Position);
  return DataType->IsNull(v);
}

// The layout is: type code, level, nullable byte, name, options, calculation source, the two base
// numbers, the range record, then a tail that depends on the type. Subclasses append their own
// members after this. LoadColumnDef reads the same order, so any change here must be made there
// too.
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
  // The range length is stored in one byte, so a range record longer than 255 bytes is saved cut
  // to its first 255.
  Out.push_back(static_cast<uint8_t>(FRangeRecord.size() > 255 ? 255 : FRangeRecord.size()));
  Out.insert(Out.end(), FRangeRecord.begin(),
             FRangeRecord.begin() + (FRangeRecord.size() > 255 ? 255 : FRangeRecord.size()));
  // Char and the other unlisted types write no tail. On loading they take LoadColumnDef's default
  // branch, which builds them from code, nullability and level alone.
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

// The base class has nothing after the common part. TTdbAdlColumnDef and TTdbRecordIdColumnDef
// override this to read their appended members.
bool TTdbColumnDef::LoadFromStream(const uint8_t*&, const uint8_t*) { return true; }

// Returns null for a short stream, a level outside 1-6, a type code with no definition, or a data
// type factory that raises ETdbEngine. P is not restored on failure, so it may already point into
// the middle of the entry.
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
  if (!Get8(P, End, rangeSize) || End - P < rangeSize) return nullptr;
  std::vector<uint8_t> range(P, P + rangeSize);
  P += rangeSize;
  const int16_t c = static_cast<int16_t>(code);
  const int16_t lv = static_cast<int16_t>(level);
  if (lv < 1 || lv > 6) return nullptr;
  const TTdbDataType* t = nullptr;
  // Only ETdbEngine from the factories becomes a null result; any other exception passes to the
  // caller.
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
        t = TTdbDataType::GetDataType(c, nullable != 0, lv);
        break;
    }
  } catch (const ETdbEngine&) {
    return nullptr;
  }
  if (t == nullptr) return nullptr;
  auto def = CreateColumnDef(name, t, options);
  if (!def) return nullptr;
  // The constructor has already recomputed cdoHasNullByte from the type. Assigning the stored
  // options again keeps every bit exactly as it was saved.
  def->Options = options;
  def->SetCalculationSource(source);
  def->BaseRltnIdx = static_cast<int16_t>(base1);
  def->BaseFieldNo = static_cast<int16_t>(base2);
  def->FRangeRecord = std::move(range);
  // The call is virtual, so the subclass that CreateColumnDef chose reads its own tail from the
  // same cursor.
  if (!def->LoadFromStream(P, End)) return nullptr;
  return def;
}

// ---------------------------------------------------------------------------
// Subclasses

TTdbTextColumnDef::TTdbTextColumnDef(const std::u16string& Name, const TTdbDataType* DataType,
                                     uint32_t Options)
    : TTdbColumnDef(Name, DataType, Options) {
  // Char columns keep an empty collation name; only the string types are cast to TTdbStringType.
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
// The appended fields must stay in the order that LoadFromStream below reads them.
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
// Index text, start value, then the option byte, matching LoadFromStream below.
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
  if (DataType == nullptr) return nullptr;
  // The type code alone picks the class. Codes listed in none of the cases give null, which Add
  // and Insert then ignore.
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

std::unique_ptr<TTdbColumnDef> CreateStringColumnDef(const std::u16string& Name, int16_t ColumnType,
                                                     int32_t MaxLength, bool Nullable,
                                                     const std::u16string& CollationName,
                                                     int16_t Level, uint32_t Options) {
  // A null type from the factory means null here, so the caller gets no definition rather than an
  // exception raised in this function.
  const TTdbDataType* t =
      TTdbDataType::GetStringType(ColumnType, Nullable, MaxLength, CollationName, Level);
  if (t == nullptr) return nullptr;
  return CreateColumnDef(Name, t, Options);
}

// ---------------------------------------------------------------------------
// TTdbColumnDefs

TTdbColumnDefs::TTdbColumnDefs(const TTdbColumnDefs& Other) { *this = Other; }

TTdbColumnDefs& TTdbColumnDefs::operator=(const TTdbColumnDefs& Other) {
  // Without this guard, clear would destroy the source columns before they could be cloned.
  if (this == &Other) return *this;
  FColumns.clear();
  FColumns.reserve(Other.FColumns.size());
  for (const auto& c : Other.FColumns) FColumns.push_back(c->Clone());
  return *this;
}

int32_t TTdbColumnDefs::Add(std::unique_ptr<TTdbColumnDef> Def) {
  // A null definition is rejected with -1. Otherwise the new column is placed right after the end
  // of its predecessor, and its index is returned.
  if (!Def) return -1;
  FColumns.push_back(std::move(Def));
  const int32_t i = Count() - 1;
  ColumnDefChanged(i);
  return i;
}

void TTdbColumnDefs::Insert(int32_t Index, std::unique_ptr<TTdbColumnDef> Def) {
  if (!Def) return;
  // Out-of-range indexes are clamped, so -3 inserts first and any index past the end appends.
  if (Index < 0) Index = 0;
  if (Index > Count()) Index = Count();
  FColumns.insert(FColumns.begin() + Index, std::move(Def));
  ColumnDefChanged(Index);
}

void TTdbColumnDefs::Replace(int32_t Index, std::unique_ptr<TTdbColumnDef> Def) {
  // A null definition or an out-of-range index is ignored without an error.
  if (!Def || Index < 0 || Index >= Count()) return;
  FColumns[static_cast<size_t>(Index)] = std::move(Def);
  ColumnDefChanged(Index);
}

void TTdbColumnDefs::Delete(int32_t Index) {
  if (Index < 0 || Index >= Count()) return;
  FColumns.erase(FColumns.begin() + Index);
  // After removing the last column Index equals Count(), so no position moves.
  ColumnDefChanged(Index);
}

// Columns from Index onward are packed back to back, starting at the end of the column before
// Index. For example, with sizes 4, 2 and 8, inserting a column of size 3 at index 1 puts it at 4,
// the 2-byte column at 7 and the 8-byte column at 9, so the record size is 17.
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
  for (auto& c : FColumns) c->SetTableLevel(Level);
  // Every width may have changed, so positions are rebuilt from the first column.
  ColumnDefChanged(0);
}

int32_t TTdbColumnDefs::GetRecordSize() const {
  // An empty list gives 0. Otherwise the result is the end of the last column, which is right only
  // while positions are current.
  if (FColumns.empty()) return 0;
  const TTdbColumnDef* last = FColumns.back().get();
  return last->Position + last->Size;
}

int32_t TTdbColumnDefs::Find(std::u16string_view Name) const {
  // The first match under SameIdentifier wins, so a repeated name finds only its earliest column.
  for (int32_t i = 0; i < Count(); ++i)
    if (SameIdentifier(Get(i)->Name, Name)) return i;
  return -1;
}

TTdbColumnDef* TTdbColumnDefs::FindFirst(int16_t ColumnType) const {
  for (const auto& c : FColumns)
    if (c->ColumnType() == ColumnType) return c.get();
  return nullptr;
}

int16_t TTdbColumnDefs::CheckLimits() const {
  // -59 covers both too many columns and too wide a record; 0 means both limits hold.
  if (Count() > kMaxColumnCount || GetRecordSize() > kMaxRecordSize) return -59;
  return 0;
}

}  // namespace tdb
