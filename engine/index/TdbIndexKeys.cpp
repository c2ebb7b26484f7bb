// Index entries: building keys from records, their order, and search keys.
#include "engine/index/TdbIndexKeys.h"

#include <array>
#include <climits>
#include <cstring>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

// Every index entry starts with this 4-byte little-endian signed record number; the key bytes that
// the functions below read and write always begin at offset 4.
int32_t GetDateiVerweis(const uint8_t* IndexInfo) { return ReadLEI32(IndexInfo); }
void SetDateiVerweis(uint8_t* IndexInfo, int32_t RecordNo) {
  WriteLE32(IndexInfo, static_cast<uint32_t>(RecordNo));
}

// Sizes below 14 are raised to 14, so the 2-byte mask at offset 12 is always in range; all bytes
// start at zero.
TTdbLongIndexInfo::TTdbLongIndexInfo(int32_t Size)
    : FBytes(static_cast<size_t>(Size < 14 ? 14 : Size), 0) {}
int32_t TTdbLongIndexInfo::AdlRecNo() const { return ReadLEI32(Data()); }
int32_t TTdbLongIndexInfo::ADL_Nr() const { return ReadLEI32(Data() + 4); }
int32_t TTdbLongIndexInfo::Rec_Nr() const { return ReadLEI32(Data() + 8); }
uint16_t TTdbLongIndexInfo::Mask() const { return ReadLE16(Data() + 12); }

namespace {

bool IsStringCode(int16_t Code) { return Code == tctString || Code == tctWideString; }

// Length prefix of a String level of this size (the comparison's rule).
int32_t StringPrefix(int32_t FieldSize, bool HasNullByte) {
  // One length byte is used while the characters fit in 255: 257 bytes with a presence byte leaves
  // 1 + 1 + 255, but 258 needs the two-byte prefix; without a presence byte the switch happens at
  // 257.
  return (HasNullByte && FieldSize >= 258) || (!HasNullByte && FieldSize >= 257) ? 2 : 1;
}

int32_t LevelPrefix(const TTdbKeyLevel& L) {
  // Wide strings always count their units in a two-byte prefix, whatever the level's size.
  return L.TypeCode == tctWideString ? 2 : StringPrefix(L.Size, L.HasNullByte);
}

[[noreturn]] void Corrupt(const std::u16string& Name) { throw ETdbEngine(95, Name); }

// Width of the value part a fixed type needs in a slice; 0 for strings and
// codes without a comparison.
int32_t ValueWidth(int16_t Code, int32_t DataSize) {
  // Each width here must match what CompareLevel reads for that code; widths for strings come from
  // their prefix instead.
  switch (Code) {
    case tctChar:
    case tctByte:
    case tctBoolean:
    case tctEnum:
      return 1;
    case tctInt16:
      return 2;
    case tctDate:
    case tctRecordId:
    case tctLink:
    case tctLongInt:
    case tctLinkKey:
      return 4;
    case tctTime:
      // The size decides between the two time layouts: under 4 bytes means a 2-byte value.
      return DataSize < 4 ? 2 : 4;
    case tctInt64:
    case tctFloat:
    case tctDateTime:
      return 8;
    case tctGuid:
      return 16;
    default:
      return 0;
  }
}

template <typename T>
int Cmp(T A, T B) {
  // Only -1, 0 or 1 is returned, whatever T is.
  return A < B ? -1 : (A > B ? 1 : 0);
}

// Decodes UTF-16 units stored little-endian into Buf (or Big when longer).
std::u16string_view WideView(const uint8_t* P, int32_t Units, std::array<char16_t, 256>& Buf,
                             std::u16string& Big) {
  char16_t* out = Buf.data();
  // Up to 256 units stay in the stack buffer; longer strings go to Big, so the returned view is
  // only valid while both Buf and Big live.
  if (Units > static_cast<int32_t>(Buf.size())) {
    Big.resize(static_cast<size_t>(Units));
    out = Big.data();
  }
  for (int32_t i = 0; i < Units; ++i) out[i] = static_cast<char16_t>(ReadLE16(P + 2 * i));
  return std::u16string_view(out, static_cast<size_t>(Units));
}

// Compares one level's slices of sizes Ds1 and Ds2. Where the presence byte sits depends on
// TableLevel: first at 6 and above, last at 4 and 5, and last but only as a tie-breaker at 3 and
// below. Name only labels the corruption error.
int CompareLevel(const uint8_t* V1, const uint8_t* V2, int16_t Type, int32_t Ds1, int32_t Ds2,
                 int32_t FieldSize, bool HasNullByte, uint32_t LocaleId, TStrCmpOptions Options,
                 int16_t TableLevel, const std::u16string& Name) {
  // An empty slice cannot hold even a presence byte.
  if (Ds1 < 1 || Ds2 < 1) Corrupt(Name);
  const uint8_t* a = V1;
  const uint8_t* b = V2;
  int32_t n1 = Ds1, n2 = Ds2;
  if (HasNullByte) {
    if (TableLevel >= 6) {
      // A null (0) against a value (1) gives -1, so nulls sort first; two nulls compare equal
      // without reading any value.
      if (V1[0] == 0 || V2[0] == 0) return V1[0] - V2[0];
      ++a;
      ++b;
    } else if (TableLevel >= 4) {
      if (V1[Ds1 - 1] == 0 || V2[Ds2 - 1] == 0) return V1[Ds1 - 1] - V2[Ds2 - 1];
    }
    // From here on n1 and n2 count only the value bytes.
    --n1;
    --n2;
  }
  int r = 0;
  if (Type == tctString || Type == tctWideString) {
    const int32_t pre = Type == tctWideString ? 2 : StringPrefix(FieldSize, HasNullByte);
    // The length prefix itself must lie inside both slices before it is read.
    if (n1 < pre || n2 < pre) Corrupt(Name);
    const int32_t l1 = pre == 1 ? a[0] : ReadLE16(a);
    const int32_t l2 = pre == 1 ? b[0] : ReadLE16(b);
    if (Type == tctString) {
      // A stored length longer than the bytes after the prefix means the key is damaged.
      if (l1 > n1 - pre || l2 > n2 - pre) Corrupt(Name);
      r = CompareAnsiStrings(std::string_view(reinterpret_cast<const char*>(a + pre), l1),
                             std::string_view(reinterpret_cast<const char*>(b + pre), l2), LocaleId,
                             Options);
    } else {
      // Wide lengths count UTF-16 units, two bytes each.
      if (2 * l1 > n1 - pre || 2 * l2 > n2 - pre) Corrupt(Name);
      std::array<char16_t, 256> buf1, buf2;
      std::u16string big1, big2;
      r = CompareWideStrings(WideView(a + pre, l1, buf1, big1), WideView(b + pre, l2, buf2, big2),
                             LocaleId, Options);
    }
  } else {
    // Ds1 still includes any presence byte, but the time width comes out the same: 3 bytes gives
    // 2, 5 bytes gives 4.
    const int32_t w = ValueWidth(Type, Ds1);
    if (n1 < w || n2 < w) Corrupt(Name);
    switch (Type) {
      case tctChar:
      case tctByte:
      case tctBoolean:
      case tctEnum:
        r = Cmp<int>(a[0], b[0]);
        break;
      case tctInt16:
        r = Cmp(ReadLEI16(a), ReadLEI16(b));
        break;
      case tctDate:
      case tctRecordId:
      case tctLink:
      case tctLongInt:
      case tctLinkKey:
        r = Cmp(ReadLEI32(a), ReadLEI32(b));
        break;
      case tctInt64:
        r = Cmp(ReadLEI64(a), ReadLEI64(b));
        break;
      case tctTime:
        r = w == 2 ? Cmp(ReadLEI16(a), ReadLEI16(b)) : Cmp(ReadLEI32(a), ReadLEI32(b));
        break;
      case tctDateTime:
        r = Cmp(ReadLEI32(a), ReadLEI32(b));
        // A date-time compares its first signed 32-bit half, and only on a tie its second half at
        // offset 4.
        if (r == 0) r = Cmp(ReadLEI32(a + 4), ReadLEI32(b + 4));
        break;
      case tctFloat: {
        const double x = ReadLEDouble(a), y = ReadLEDouble(b);
        // When neither less, greater nor equal holds (a NaN is involved) the result is -1.
        r = x < y ? -1 : (x > y ? 1 : (x == y ? 0 : -1));
        break;
      }
      case tctGuid:
        r = CompareGuidBytes(a, b);
        // Normalizes the GUID result to -1, 0 or 1 like the other branches.
        r = r < 0 ? -1 : (r > 0 ? 1 : 0);
        break;
      default:
        r = 0;
    }
  }
  // Levels 1-3: the presence bytes (0 in keys) order equal values.
  if (r == 0 && HasNullByte && TableLevel <= 3) r = V1[Ds1 - 1] - V2[Ds2 - 1];
  return r;
}

}  // namespace

// Gives the comparison outside this file, with an empty name in any corruption error.
int CompareFields(const uint8_t* Value1, const uint8_t* Value2, int16_t DataType, int32_t DataSize1,
                  int32_t DataSize2, int32_t FieldSize, bool HasNullByte, uint32_t LocaleId,
                  TStrCmpOptions Options, int16_t TableLevel) {
  return CompareLevel(Value1, Value2, DataType, DataSize1, DataSize2, FieldSize, HasNullByte,
                      LocaleId, Options, TableLevel, u"");
}

// ---------------------------------------------------------------------------
// Layout

void TTdbKeyLayout::Mismatch() const { throw ETdbEngine(13, FDef->Name); }

// Turns a sort definition into levels with fixed offsets and checks each against its column or
// calculated type; every inconsistency goes through Mismatch. A calculated index has exactly one
// level whose type comes from CalculatedType, from a prepared expression, or is rebuilt from code
// and size.
TTdbKeyLayout::TTdbKeyLayout(const TTdbSortDef& Def, const TTdbColumnDefs& Columns,
                             int16_t TableLevel, const TTdbDataType* CalculatedType,
                             int16_t RltnIdx)
    : FDef(&Def), FColumns(&Columns), FTableLevel(TableLevel), FRltnIdx(RltnIdx) {
  // Levels must number from 1 to kMaxSortLevels.
  if (Def.LevelCount < 1 || Def.LevelCount > kMaxSortLevels) Mismatch();
  int32_t offset = 0;
  for (int i = 0; i < Def.LevelCount; ++i) {
    const TTdbSortItem& it = Def.Items[static_cast<size_t>(i)];
    TTdbKeyLevel L;
    L.TypeCode = it.ColumnType;
    L.ColumnNo = it.ColumnNo;
    // Offset is the sum of the preceding levels' full sizes; in a key with measured levels the
    // real position can be smaller.
    L.Offset = offset;
    L.Size = it.Size;
    L.Descending = it.Descending;
    if (Def.IsCalculated) {
      if (Def.LevelCount != 1) Mismatch();
      const TTdbDataType* t = CalculatedType;
      // A prepared expression tells its own type.
      if (!t && Def.FCalculation && Def.FCalculation->IsPrepared())
        t = FitIndexResultType(Def.FCalculation->GetResultType(), TableLevel);
      // Without a known type the layout can still compare keys, but CalcIndexInfo refuses to build
      // them.
      FCanBuild = t != nullptr;
      if (t && (t->FColumnType != it.ColumnType || t->GetDataSize() != it.Size)) Mismatch();
      switch (it.ColumnType) {
        case tctFloat:
        case tctByte:
        case tctLongInt:
        case tctInt64: {
          const int32_t w = ValueWidth(it.ColumnType, it.Size);
          // The size is either the bare width or one more for a presence byte, e.g. a LongInt
          // level of 4 or 5 bytes; the larger size picks the type with a presence byte.
          if (it.Size != w && it.Size != w + 1) Mismatch();
          if (!t)
            t = it.ColumnType == tctFloat
                    ? static_cast<const TTdbDataType*>(
                          TTdbDataType::GetFloatType(it.Size > w, 0, TableLevel))
                    : TTdbDataType::GetDataType(it.ColumnType, it.Size > w, TableLevel);
          break;
        }
        case tctString:
        case tctWideString:
          // Calculated string levels must be 2 to 257 bytes in all.
          if (it.Size < 2 || it.Size > 257) Mismatch();
          break;
        default:
          Mismatch();
      }
      // A result without a presence byte has none in the key either; where the
      // type is unknown, level 6 keys begin with one.
      L.HasNullByte = t ? t->GetHasNullByte() : TableLevel >= 6;
      L.Type = t;
      L.Measured = Def.IsVarSize && IsStringCode(it.ColumnType);
      if (!t && IsStringCode(it.ColumnType)) {
        const bool wide = it.ColumnType == tctWideString;
        const int32_t len = StringLengthFromSize(it.ColumnType, L.HasNullByte, it.Size);
        // A wide value area, once any presence byte is removed, must split into whole two-byte
        // units.
        if (len < 1 || (wide && (it.Size - (L.HasNullByte ? 1 : 0)) % 2 != 0)) Mismatch();
        L.Type = TTdbDataType::GetStringType(it.ColumnType, L.HasNullByte, len, u"", TableLevel);
        // The rebuilt string type must come out at exactly the stored size, or the definition and
        // the type disagree.
        if (L.Type->GetDataSize() != it.Size) Mismatch();
      }
      if (!L.Type) Mismatch();
    } else {
      // ColumnNo is 1-based into Columns.
      if (it.ColumnNo < 1 || it.ColumnNo > Columns.Count()) Mismatch();
      const TTdbColumnDef* c = Columns[it.ColumnNo - 1];
      L.Column = c;
      L.Type = c->DataType;
      if (it.ColumnType == tctLinkKey) {
        // A link-key level is a 4-byte record number; BuildColumnKey reads the id at record offset
        // 0 or 4, so records shorter than 8 bytes cannot have one.
        if (it.Size != 4 || Columns.GetRecordSize() < 8) Mismatch();
      } else {
        if (it.ColumnType != c->ColumnType() || !CanIndexColumnType(c->ColumnType())) Mismatch();
        // A level has a presence byte only when both the column option and its type say so.
        L.HasNullByte = (c->Options & cdoHasNullByte) != 0 && c->DataType->GetHasNullByte();
        if (IsStringCode(it.ColumnType)) {
          const auto* st = static_cast<const TTdbStringType*>(c->DataType);
          L.LocaleId = st->FLocaleId;
          L.Options = st->FStrCmpOptions;
          // A string level may hold a leading part of the column, never more bytes than the
          // column.
          if (it.Size > c->Size) Mismatch();
          L.Measured = Def.IsVarSize;
          // Even a shortened string level must hold its presence byte and its length prefix.
          if (it.Size < (L.HasNullByte ? 1 : 0) + LevelPrefix(L)) Mismatch();
        } else if (it.Size != c->Size || it.Size < ValueWidth(it.ColumnType, it.Size)) {
          Mismatch();
        }
      }
    }
    if (L.Size < 1) Mismatch();
    offset += L.Size;
    FLevels.push_back(L);
  }
  // The entry must hold the 4-byte record number and every level at full size, and stay within
  // GetMaxIndSize(6).
  if (Def.FSize < 4 + offset || Def.FSize > GetMaxIndSize(6)) Mismatch();
}

// Unmeasured levels always take their full Size. For a measured ANSI level of 21 bytes with a
// presence byte, "abc" takes 1 + 1 + 3 = 5 bytes at level 6 (presence byte first) and 1 + 3 + 1 =
// 5 below; a level-6 null takes 1.
int32_t TTdbKeyLayout::SliceLength(const TTdbKeyLevel& L, const uint8_t* P) const {
  if (!L.Measured) return L.Size;
  int32_t start = 0;
  if (L.HasNullByte && FTableLevel >= 6) {
    if (P[0] == 0) return 1;
    start = 1;
  }
  const int32_t pre = LevelPrefix(L);
  const int32_t n = pre == 1 ? P[start] : ReadLE16(P + start);
  const int32_t total = start + pre + (L.TypeCode == tctWideString ? 2 * n : n) +
                        (L.HasNullByte && FTableLevel < 6 ? 1 : 0);
  // A length that would run past the level's full size means the key is damaged.
  if (total > L.Size) Corrupt(FDef->Name);
  return total;
}

// Returns the length of the key part, record number excluded, by walking each level's slice; every
// byte read is first checked against KeyLen.
int32_t TTdbKeyLayout::MeasureKey(const uint8_t* Key, int32_t KeyLen) const {
  int32_t off = 0;
  for (const TTdbKeyLevel& L : FLevels) {
    if (L.Measured) {
      // The presence byte and the length prefix must lie inside the key
      // before the length can be read.
      const int32_t lead = L.HasNullByte && FTableLevel >= 6 ? 1 : 0;
      // The first byte of a measured slice must exist, whether it is a presence byte or part of
      // the prefix.
      if (off + 1 > KeyLen) Corrupt(FDef->Name);
      // A leading null byte ends the slice, so only for a value must the prefix also fit.
      if (!(lead && Key[off] == 0) && off + lead + LevelPrefix(L) > KeyLen) Corrupt(FDef->Name);
    }
    const int32_t n = SliceLength(L, Key + off);
    if (off + n > KeyLen) Corrupt(FDef->Name);
    off += n;
  }
  return off;
}

// ---------------------------------------------------------------------------
// Building keys

namespace {

// A string value read from a column slice of a record: null, or its
// characters (bytes of ANSI text, or UTF-16 units stored little-endian).
struct StringValue {
  // Set for a null value; Chars and Count are then left empty.
  bool Null = false;
  // Points into the record slice it was read from.
  const uint8_t* Chars = nullptr;
  int32_t Count = 0;  // characters
};

// Reads a string column through its type's layout; a count larger than the column can hold is cut
// to what fits, and 0 where nothing fits.
StringValue ReadColumnString(const TTdbColumnDef& C, const uint8_t* Slice) {
  const auto* st = static_cast<const TTdbStringType*>(C.DataType);
  StringValue v;
  const bool nb = st->GetHasNullByte();
  if (nb && *st->NullBytePtr(Slice) == 0) {
    v.Null = true;
    return v;
  }
  const uint8_t* p = st->ValuePart(Slice);
  const int32_t pre = st->PrefixSize();
  // For a wide column of 22 bytes with a presence byte, room is 22 - 1 - 2 = 19 bytes and cap is 9
  // units.
  const int32_t room = C.Size - (nb ? 1 : 0) - pre;
  int32_t n = pre == 1 ? p[0] : ReadLE16(p);
  const int32_t cap = st->FColumnType == tctWideString ? room / 2 : room;
  if (n > cap) n = cap < 0 ? 0 : cap;  // a damaged record never reads past its column
  v.Chars = p + pre;
  v.Count = n;
  return v;
}

// Writes a string slice of level L: presence byte (first at level 6, last
// below), the level's length prefix and the characters that fit. Compact
// slices stop after the characters. Returns the slice length.
int32_t WriteStringSlice(uint8_t* Dst, const TTdbKeyLevel& L, int16_t TableLevel,
                         const StringValue& V, bool Compact) {
  const bool wide = L.TypeCode == tctWideString;
  const int32_t pre = LevelPrefix(L);
  const bool first = L.HasNullByte && TableLevel >= 6;
  // A compact level-6 null is the single byte 0; every other null is a zeroed slice, which also
  // gives a zero length and a zero trailing presence byte.
  if (V.Null) {
    if (first && Compact) {
      Dst[0] = 0;
      return 1;
    }
    std::memset(Dst, 0, static_cast<size_t>(L.Size));
    return L.Size;
  }
  const int32_t start = first ? 1 : 0;
  if (first) Dst[0] = 1;
  const int32_t room = L.Size - (L.HasNullByte ? 1 : 0) - pre;
  int32_t n = V.Count;
  const int32_t cap = wide ? room / 2 : room;
  // Cutting to the level's room is what makes a shortened level keep a leading part: with 6 bytes,
  // no presence byte and a one-byte prefix, "abcdefgh" is stored as "abcde".
  if (n > cap) n = cap;
  if (pre == 1)
    Dst[start] = static_cast<uint8_t>(n);
  else
    WriteLE16(Dst + start, static_cast<uint16_t>(n));
  const int32_t bytes = wide ? 2 * n : n;
  if (bytes > 0) std::memcpy(Dst + start + pre, V.Chars, static_cast<size_t>(bytes));
  int32_t len = start + pre + bytes;
  // Below level 6 the presence byte follows the characters in a compact slice, and otherwise takes
  // the last byte of the full slice.
  if (L.HasNullByte && !first) {
    if (Compact) {
      Dst[len++] = 1;
    } else {
      Dst[L.Size - 1] = 1;
    }
  }
  // Levels 1-3 keep no null information in keys.
  if (L.HasNullByte && TableLevel <= 3) Dst[(Compact ? len : L.Size) - 1] = 0;
  return Compact ? len : L.Size;
}

// Columns of any other class give relation 0.
int16_t LinkedRltnOf(const TTdbColumnDef* C) {
  const auto* adl = dynamic_cast<const TTdbAdlColumnDef*>(C);
  return adl ? adl->LinkedRltnIdx : 0;
}

// Builds a column-list entry. LinkValues, when given, supplies the link-key
// slices (search keys) instead of looking them up.
int16_t BuildColumnKey(const uint8_t* Rec, const TTdbKeyLayout& K, int32_t RecordNo, uint8_t* Info,
                       TTdbIndexKeyHost* Host, const int32_t* LinkValues) {
  SetDateiVerweis(Info, RecordNo);
  uint8_t* key = Info + 4;
  std::memset(key, 0, static_cast<size_t>(K.FSize() - 4));
  int32_t off = 0;
  const int16_t level = K.TableLevel();
  for (size_t i = 0; i < K.Levels().size(); ++i) {
    const TTdbKeyLevel& L = K.Levels()[i];
    if (L.TypeCode == tctLinkKey) {
      int32_t rn = 0;
      if (LinkValues) {
        rn = LinkValues[i];
      } else {
        // The id sits at record offset 0 for column 1 and at offset 4 otherwise; an id below 1, or
        // no Host, leaves the link value 0.
        const int32_t id = ReadLEI32(Rec + (L.ColumnNo == 1 ? 0 : 4));
        if (id >= 1 && Host) rn = Host->LinkedRecordNo(LinkedRltnOf(L.Column), id);
      }
      WriteLE32(key + off, static_cast<uint32_t>(rn));
      off += 4;
      continue;
    }
    const TTdbColumnDef& c = *L.Column;
    const uint8_t* src = Rec + c.Position;
    // Strings are rewritten only when the slice is compact or shorter than the column; otherwise
    // the column bytes are copied as they are.
    if (IsStringCode(L.TypeCode) && (L.Measured || L.Size != c.Size)) {
      off += WriteStringSlice(key + off, L, level, ReadColumnString(c, src), L.Measured);
      continue;
    }
    std::memcpy(key + off, src, static_cast<size_t>(L.Size));
    // Same rule as for strings: levels 1-3 store 0 as presence byte.
    if (L.HasNullByte && level <= 3) key[off + L.Size - 1] = 0;
    off += L.Size;
  }
  return static_cast<int16_t>(off);
}

// Writes Value (of type From) into a key slice of the fitted type To.
void StoreFitted(const TTdbDataType& From, const TTdbDataValue& Value, const TTdbDataType& To,
                 uint8_t* Dst) {
  // Converts by the target's column type: through ANSI or wide text, a double, or an integer for
  // all other types. A null becomes the target's null, or its default when the target is not
  // nullable.
  TTdbDataValue out;
  if (From.IsNull(Value)) {
    if (To.FNullable)
      To.SetNull(out);
    else
      To.GetDefault(out);
  } else if (To.FColumnType == tctString) {
    To.SetAnsiString(out, From.GetAnsiString(Value));
  } else if (To.FColumnType == tctWideString) {
    To.SetWideString(out, From.GetWideString(Value));
  } else if (To.FColumnType == tctFloat) {
    To.SetDouble(out, From.GetDouble(Value));
  } else {
    To.SetInteger(out, From.GetInteger(Value));
  }
  To.CopyTo(out, Dst);
}

}  // namespace

// Column indexes build their key directly from the record. A calculated index evaluates its
// expression on the record and stores the result, fitted to the level's type, as the whole key;
// the returned length is always the level's full size.
int16_t CalcIndexInfo(uint8_t* RecBuffer, const TTdbKeyLayout& IndexDef, int32_t RecordNo,
                      uint8_t* IndexInfo, TTdbIndexKeyHost* Host) {
  if (!IndexDef.IsCalculated())
    return BuildColumnKey(RecBuffer, IndexDef, RecordNo, IndexInfo, Host, nullptr);
  const TTdbKeyLevel& L = IndexDef.Levels()[0];
  TTdbCalculation* calc = IndexDef.Def().FCalculation.get();
  // Evaluation needs a prepared calculation and a layout whose type was known when it was built.
  if (!calc || !calc->IsPrepared() || !IndexDef.CanBuild())
    throw ETdbEngine(187, u"calculated index \"" + IndexDef.Def().Name + u"\"");
  TTdbDataValue v;
  calc->Calculate(IndexDef.RltnIdx(), RecBuffer, v);
  SetDateiVerweis(IndexInfo, RecordNo);
  // Zeroing first keeps bytes the fitted type does not write at 0.
  std::memset(IndexInfo + 4, 0, static_cast<size_t>(IndexDef.FSize() - 4));
  StoreFitted(*calc->GetResultType(), v, *L.Type, IndexInfo + 4);
  return static_cast<int16_t>(L.Size);
}

// The entry is 8 bytes: the record number, then the record id as the key.
void CalcRecordIdIndexInfo(int32_t RecordId, int32_t RecordNo, uint8_t* IndexInfo) {
  SetDateiVerweis(IndexInfo, RecordNo);
  WriteLE32(IndexInfo + 4, static_cast<uint32_t>(RecordId));
}

// ---------------------------------------------------------------------------
// Order

namespace {

// Compares the keys level by level; Levels receives how many leading levels
// were equal. Directions apply when Directed.
int CompareKeys(const uint8_t* X, const uint8_t* Y, const TTdbKeyLayout& Z, TStrCmpOptions Options,
                bool Directed, int32_t* EqualLevels) {
  const uint8_t* kx = X + 4;
  const uint8_t* ky = Y + 4;
  const int16_t level = Z.TableLevel();
  const std::u16string& name = Z.Def().Name;
  // A calculated key has one level, compared with locale 0 and the caller's options alone.
  if (Z.IsCalculated()) {
    const TTdbKeyLevel& L = Z.Levels()[0];
    const int32_t d1 = Z.SliceLength(L, kx), d2 = Z.SliceLength(L, ky);
    const int r =
        CompareLevel(kx, ky, L.TypeCode, d1, d2, L.Size, L.HasNullByte, 0, Options, level, name);
    if (EqualLevels) *EqualLevels = r == 0 ? 1 : 0;
    return r;
  }
  int32_t ox = 0, oy = 0;
  const auto& levels = Z.Levels();
  for (size_t i = 0; i < levels.size(); ++i) {
    const TTdbKeyLevel& L = levels[i];
    // Measured slices can differ in length, so each key advances by its own slice lengths and ox
    // and oy may drift apart.
    int32_t d1 = L.Size, d2 = L.Size;
    if (L.Measured) {
      d1 = Z.SliceLength(L, kx + ox);
      d2 = Z.SliceLength(L, ky + oy);
    }
    int r = CompareLevel(kx + ox, ky + oy, L.TypeCode, d1, d2, L.Size, L.HasNullByte, L.LocaleId,
                         static_cast<TStrCmpOptions>(L.Options | Options), level, name);
    if (r != 0) {
      if (EqualLevels) *EqualLevels = static_cast<int32_t>(i);
      // EqualLevels is the index of the first differing level; only the sign of the result depends
      // on Directed.
      return Directed && L.Descending ? -r : r;
    }
    ox += d1;
    oy += d2;
  }
  if (EqualLevels) *EqualLevels = static_cast<int32_t>(levels.size());
  return 0;
}

}  // namespace

// Orders entries by key with directions applied, and breaks equal keys by record number so no two
// distinct entries are equivalent. Unique is only ever cleared here, so the caller must set it
// beforehand.
bool IndexLess(const uint8_t* X, const uint8_t* Y, const TTdbKeyLayout& Z, TStrCmpOptions Options,
               bool& Unique) {
  const int r = CompareKeys(X, Y, Z, Options, true, nullptr);
  if (r != 0) return r < 0;
  Unique = false;
  return GetDateiVerweis(X) < GetDateiVerweis(Y);
}

// Builds a 64-bit value whose unsigned order agrees with the first level's comparison, for a quick
// presorting test. Calculated layouts, locale-dependent strings and codes with no case below give
// 0, the same value as an ascending null.
uint64_t IndexSortPrefix(const uint8_t* X, const TTdbKeyLayout& Z) {
  if (Z.IsCalculated() || Z.Levels().empty()) return 0;
  const TTdbKeyLevel& L = Z.Levels()[0];
  const uint8_t* v = X + 4;
  const int32_t ds = L.Measured ? Z.SliceLength(L, v) : L.Size;
  const int16_t level = Z.TableLevel();
  const std::u16string& name = Z.Def().Name;
  if (ds < 1) Corrupt(name);
  const uint8_t* a = v;
  int32_t n = ds;
  // Bit 63 marks a value, so that a null (0) sorts first as in CompareLevel.
  if (L.HasNullByte) {
    if (level >= 6) {
      // A descending null becomes all ones and so sorts last, while every descending value has bit
      // 63 cleared by the final complement.
      if (v[0] == 0) return L.Descending ? ~uint64_t{0} : 0;
      ++a;
    } else if (level >= 4 && v[ds - 1] == 0) {
      return L.Descending ? ~uint64_t{0} : 0;
    }
    --n;
  }
  // Every non-null prefix has bit 63 set, and the value is placed in the bits just below it.
  const uint64_t kValue = uint64_t{1} << 63;
  uint64_t p;
  auto fixed = [&](int32_t W) {
    if (n < W) Corrupt(name);
  };
  switch (L.TypeCode) {
    case tctString: {
      // Locale-dependent text has no byte-wise prefix here.
      if (L.LocaleId != 0) return 0;
      const int32_t pre = StringPrefix(L.Size, L.HasNullByte);
      if (n < pre) Corrupt(name);
      const int32_t len = pre == 1 ? a[0] : ReadLE16(a);
      if (len > n - pre) Corrupt(name);
      p = kValue | TdbAnsiSortPrefix(std::string_view(reinterpret_cast<const char*>(a + pre),
                                                      static_cast<size_t>(len)),
                                     L.Options);
      break;
    }
    case tctChar:
    case tctByte:
    case tctBoolean:
    case tctEnum:
      fixed(1);
      // The byte occupies bits 55 to 62.
      p = kValue | uint64_t{a[0]} << 55;
      break;
    case tctInt16:
      fixed(2);
      // Flipping the sign bit turns signed order into unsigned order: -1 (0xFFFF) becomes 0x7FFF
      // and 0 becomes 0x8000; the result occupies bits 47 to 62.
      p = kValue | uint64_t{static_cast<uint16_t>(ReadLE16(a) ^ 0x8000u)} << 47;
      break;
    case tctTime:
      if (ValueWidth(tctTime, ds) == 2) {
        fixed(2);
        p = kValue | uint64_t{static_cast<uint16_t>(ReadLE16(a) ^ 0x8000u)} << 47;
        break;
      }
      [[fallthrough]];
    case tctDate:
    case tctRecordId:
    case tctLink:
    case tctLongInt:
    case tctLinkKey:
    case tctDateTime:  // its first half decides first
      fixed(4);
      // Same sign flip for 32 bits, placed in bits 31 to 62.
      p = kValue | uint64_t{ReadLE32(a) ^ 0x80000000u} << 31;
      break;
    case tctInt64:
      fixed(8);
      // The shift drops the lowest bit, so for example 2 and 3 give equal prefixes and the full
      // comparison must still decide.
      p = kValue | (ReadLE64(a) ^ (uint64_t{1} << 63)) >> 1;
      break;
    default:
      return 0;
  }
  // Complementing reverses the order for descending levels.
  return L.Descending ? ~p : p;
}

// Counts the leading levels on which both keys agree, without directions or extra options; equal
// keys give the level count.
int32_t FindSortKeyDiff(const uint8_t* Value1, const uint8_t* Value2,
                        const TTdbKeyLayout& SortDef) {
  int32_t n = 0;
  CompareKeys(Value1, Value2, SortDef, 0, false, &n);
  return n;
}

bool IsSameIndexKey(const uint8_t* Value1, const uint8_t* Value2, const TTdbKeyLayout& IndexDef) {
  // Only keys equal on every level match; record numbers are not compared.
  return FindSortKeyDiff(Value1, Value2, IndexDef) == IndexDef.LevelCount();
}

bool IsSameIndexInfo(const uint8_t* Value1, const uint8_t* Value2, const TTdbKeyLayout& IndexDef) {
  // Beyond equal keys, the second entry must carry a nonzero record number.
  return IsSameIndexKey(Value1, Value2, IndexDef) && GetDateiVerweis(Value2) != 0;
}

// ---------------------------------------------------------------------------
// Search keys

namespace {

// Sets a column of Rec (or a calculated key slice) to its type's minimum or maximum.
void SetBound(const TTdbDataType& T, uint8_t* Slice, bool Maximum) {
  TTdbDataValue v;
  if (Maximum)
    T.GetMaximum(v);
  else
    T.GetMinimum(v);
  T.CopyTo(v, Slice);
}

// Copies the first Count levels of an entry into the columns of Rec.
// Link-key slices go to LinkValues instead.
void WriteLevels(const TTdbKeyLayout& K, const uint8_t* Info, size_t Count, uint8_t* Rec,
                 int32_t* LinkValues) {
  const uint8_t* key = Info + 4;
  int32_t off = 0;
  const int16_t level = K.TableLevel();
  for (size_t i = 0; i < K.Levels().size() && i < Count; ++i) {
    const TTdbKeyLevel& L = K.Levels()[i];
    // Each slice length is read from the key itself, so the offsets stay right after compact
    // levels.
    const int32_t n = K.SliceLength(L, key + off);
    if (L.TypeCode == tctLinkKey) {
      if (LinkValues) LinkValues[i] = ReadLEI32(key + off);
      off += n;
      continue;
    }
    const TTdbColumnDef& c = *L.Column;
    uint8_t* dst = Rec + c.Position;
    if (IsStringCode(L.TypeCode)) {
      // Read the text as the level stores it, then store it through the
      // column's type so the record holds a well-formed value.
      const uint8_t* s = key + off;
      const bool first = L.HasNullByte && level >= 6;
      // Level-6 slices mark null in their first byte and level 4-5 slices in their last; at levels
      // 1-3 a key never reads as null, since its presence bytes are 0.
      const bool null = L.HasNullByte && level >= 4 && (first ? s[0] == 0 : s[n - 1] == 0);
      TTdbDataValue v;
      c.DataType->SetReference(v, dst);
      if (null) {
        c.DataType->SetNull(v);
      } else {
        const int32_t pre = LevelPrefix(L);
        const uint8_t* p = s + (first ? 1 : 0);
        const int32_t cnt = pre == 1 ? p[0] : ReadLE16(p);
        // The room comes from the slice's actual length n, not from the level's full size.
        const int32_t room = n - (L.HasNullByte ? 1 : 0) - pre;
        if (L.TypeCode == tctWideString) {
          if (2 * cnt > room) Corrupt(K.Def().Name);
          const std::u16string w = ReadWideChars(p + pre, static_cast<size_t>(cnt));
          c.DataType->SetWideString(v, w);
        } else {
          if (cnt > room) Corrupt(K.Def().Name);
          c.DataType->SetAnsiString(v, reinterpret_cast<const char*>(p + pre),
                                    static_cast<size_t>(cnt));
        }
      }
    } else {
      // Fixed levels have the column's size, so the raw bytes fit the column.
      std::memcpy(dst, key + off, static_cast<size_t>(L.Size));
    }
    off += n;
  }
}

// Link-key levels are read and bounded as a plain 4-byte LongInt without a presence byte.
const TTdbDataType* LevelType(const TTdbKeyLevel& L, int16_t TableLevel) {
  if (L.TypeCode == tctLinkKey) return TTdbDataType::GetDataType(tctLongInt, false, TableLevel);
  return L.Type;
}

}  // namespace

// Builds a search key from text: Str is split at Separator, each part is converted by its level's
// type into a scratch record, levels without a part get a bound, and the key is then built as for
// a record. RecordNo INT32_MAX asks for maxima on ascending levels, 1 for maxima on descending
// ones. Returns the key length, or a negated error code.
int16_t StringToIndex(TTdbIndexKeyHost& Host, int16_t IndexNo, std::u16string_view Str,
                      int32_t RecordNo, char16_t Separator, uint8_t* IndexInfo) {
  const TTdbKeyLayout* K = Host.GetIndexLayout(IndexNo);
  if (!K) return -28;
  std::vector<std::u16string_view> parts;
  // "a;b" gives two parts, "a;" gives "a" and an empty part, and an empty Str gives none, so every
  // level gets a bound.
  if (!Str.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t p = Str.find(Separator, start);
      parts.push_back(Str.substr(start, p == std::u16string_view::npos ? p : p - start));
      if (p == std::u16string_view::npos) break;
      start = p + 1;
    }
  }
  const int16_t level = K->TableLevel();
  try {
    // The 8 spare bytes give the link-id offsets room even in a short record.
    std::vector<uint8_t> rec(static_cast<size_t>(K->Columns().GetRecordSize() + 8), 0);
    std::vector<int32_t> links(K->Levels().size(), 0);
    for (size_t i = 0; i < K->Levels().size(); ++i) {
      const TTdbKeyLevel& L = K->Levels()[i];
      const TTdbDataType* t = LevelType(L, level);
      std::vector<uint8_t> tmp(static_cast<size_t>(t->GetDataSize()), 0);
      uint8_t* slice = K->IsCalculated()          ? IndexInfo + 4
                       : L.TypeCode == tctLinkKey ? tmp.data()
                                                  : rec.data() + L.Column->Position;
      // A calculated layout has one level, so this zeroes the key only once before the value is
      // written into it.
      if (K->IsCalculated()) std::memset(IndexInfo + 4, 0, static_cast<size_t>(K->FSize() - 4));
      if (i < parts.size()) {
        TTdbDataValue v;
        t->SetReference(v, slice);
        t->ConvertFromString(v, parts[i]);
      } else {
        const bool max =
            (!L.Descending && RecordNo == INT32_MAX) || (L.Descending && RecordNo == 1);
        SetBound(*t, slice, max);
      }
      if (L.TypeCode == tctLinkKey) links[i] = ReadLEI32(tmp.data());
    }
    if (K->IsCalculated()) {
      SetDateiVerweis(IndexInfo, RecordNo);
      return static_cast<int16_t>(K->Levels()[0].Size);
    }
    return BuildColumnKey(rec.data(), *K, RecordNo, IndexInfo, nullptr, links.data());
  } catch (const ETdbEngine& E) {
    return static_cast<int16_t>(-E.FCode);
  }
}

// Keeps the first LevelCount levels of an entry and sets every later level to its type's minimum
// or maximum, rebuilding the key in place with its record number. Upper gives maxima on ascending
// levels and minima on descending ones. A calculated entry with its level given is left as it is.
int16_t CompleteIndexInfo(TTdbIndexKeyHost& Host, uint8_t* IndexInfo, int16_t IndexNo,
                          int16_t LevelCount, bool Upper) {
  const TTdbKeyLayout* K = Host.GetIndexLayout(IndexNo);
  if (!K) return -28;
  const int32_t recNo = GetDateiVerweis(IndexInfo);
  if (K->IsCalculated()) {
    if (LevelCount >= 1) return 0;
    const TTdbKeyLevel& L = K->Levels()[0];
    std::memset(IndexInfo + 4, 0, static_cast<size_t>(K->FSize() - 4));
    SetBound(*L.Type, IndexInfo + 4, L.Descending != Upper);
    return 0;
  }
  // A cursor completes two bounds per range it sets: the scratch is kept per
  // thread rather than allocated each time (nothing below calls back here).
  thread_local std::vector<uint8_t> rec;
  thread_local std::vector<int32_t> links;
  rec.assign(static_cast<size_t>(K->Columns().GetRecordSize() + 8), 0);
  links.assign(K->Levels().size(), 0);
  // Only the given levels are read: the rest of a partial entry is undefined.
  const size_t given = static_cast<size_t>(LevelCount < 0 ? 0 : LevelCount);
  WriteLevels(*K, IndexInfo, given, rec.data(), links.data());
  for (size_t i = given; i < K->Levels().size(); ++i) {
    const TTdbKeyLevel& L = K->Levels()[i];
    const bool max = L.Descending != Upper;
    if (L.TypeCode == tctLinkKey)
      links[i] = max ? INT32_MAX : INT32_MIN;
    else
      SetBound(*L.Type, rec.data() + L.Column->Position, max);
  }
  BuildColumnKey(rec.data(), *K, recNo, IndexInfo, nullptr, links.data());
  return 0;
}

// Copies every level of an entry back into the columns of Buffer; link-key levels and calculated
// entries leave Buffer unchanged.
int16_t WriteIndexInfo(TTdbIndexKeyHost& Host, int16_t IndexNo, const uint8_t* IndexInfo,
                       uint8_t* Buffer) {
  const TTdbKeyLayout* K = Host.GetIndexLayout(IndexNo);
  if (!K) return -28;
  if (!K->IsCalculated()) WriteLevels(*K, IndexInfo, K->Levels().size(), Buffer, nullptr);
  return 0;
}

// Reads one column's value from the first level on that column. It fails for calculated indexes,
// link-key levels, shortened string levels, and for levels 1-3 with a presence byte, where null
// information is gone from keys.
bool GetValueFromIndex(TTdbIndexKeyHost& Host, int16_t IndexNo, const uint8_t* IndexInfo,
                       int16_t FieldNo, TTdbDataValue& Value) {
  const TTdbKeyLayout* K = Host.GetIndexLayout(IndexNo);
  if (!K || K->IsCalculated()) return false;
  int32_t off = 0;
  const uint8_t* key = IndexInfo + 4;
  for (const TTdbKeyLevel& L : K->Levels()) {
    const int32_t n = K->SliceLength(L, key + off);
    if (L.ColumnNo == FieldNo && L.TypeCode != tctLinkKey) {
      const TTdbColumnDef& c = *L.Column;
      if (L.Size != c.Size) return false;
      if (L.HasNullByte && K->TableLevel() <= 3) return false;
      std::vector<uint8_t> tmp(static_cast<size_t>(c.Size), 0);
      if (L.Measured) {
        // Expand the compact slice into the column's own layout.
        TTdbDataValue ref;
        c.DataType->SetReference(ref, tmp.data());
        const uint8_t* s = key + off;
        const bool first = L.HasNullByte && K->TableLevel() >= 6;
        // Only the leading presence byte can mark null here; levels 1-3 were refused above and
        // level 4-5 slices keep their presence byte last.
        if (first && s[0] == 0) {
          c.DataType->SetNull(ref);
        } else {
          const uint8_t* p = s + (first ? 1 : 0);
          const int32_t pre = LevelPrefix(L);
          const int32_t cnt = pre == 1 ? p[0] : ReadLE16(p);
          if (L.TypeCode == tctWideString)
            c.DataType->SetWideString(ref, ReadWideChars(p + pre, static_cast<size_t>(cnt)));
          else
            c.DataType->SetAnsiString(ref, reinterpret_cast<const char*>(p + pre),
                                      static_cast<size_t>(cnt));
        }
      } else {
        std::memcpy(tmp.data(), key + off, static_cast<size_t>(c.Size));
      }
      TTdbDataValue ref;
      c.DataType->SetReference(ref, tmp.data());
      Value.InitValue();
      c.DataType->Assign(Value, ref);
      return true;
    }
    off += n;
  }
  return false;
}

// Returns the 1-based level that holds column FieldNo and its full-size offset in Pos, or -1 with
// Pos 0 when there is none or the index is calculated.
int16_t FindIndexField(TTdbIndexKeyHost& Host, int16_t FieldNo, int16_t IndexNo, int32_t& Pos) {
  Pos = 0;
  const TTdbKeyLayout* K = Host.GetIndexLayout(IndexNo);
  if (!K) return -28;
  if (K->IsCalculated()) return -1;
  for (size_t i = 0; i < K->Levels().size(); ++i) {
    const TTdbKeyLevel& L = K->Levels()[i];
    if (L.ColumnNo == FieldNo) {
      Pos = L.Offset;
      return static_cast<int16_t>(i + 1);
    }
  }
  return -1;
}

// True only when every level's column is null in the record; a calculated index never counts as
// null.
bool IsSortInfoNull(const uint8_t* RecordPtr, const TTdbKeyLayout& SortDef) {
  if (SortDef.IsCalculated()) return false;
  for (const TTdbKeyLevel& L : SortDef.Levels())
    if (!L.Column->IsNull(RecordPtr)) return false;
  return true;
}

}  // namespace tdb
