// Field values of the table dataset: converting between the engine's record
// image and the framework's field buffers, link and relation columns, the
// buffers' cached memo and blob contents and linked blob files. The
// contract is in TdbDataSet.h.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "components/TdbBlobStream.h"
#include "components/TdbDataSet.h"
#include "components/TdbFields.h"
#include "engine/storage/TdbCodePages.h"
#include "platform/Files.h"

namespace tdb::ds {

namespace {

// Milliseconds in one day (86,400 s × 1,000); time values are checked against it and date-time
// values are split by it.
constexpr int64_t kMsPerDay = 86400000;
// One day in 100-nanosecond ticks (86,400 s × 10,000,000), the unit of stored times; rounded times
// wrap modulo this value.
constexpr int64_t kTicksPerDay = 864000000000;
// Framework day numbers of 1 January 0001 and 31 December 9999.
constexpr int32_t kFirstDay = 1;
constexpr int32_t kLastDay = 3652059;
// Upper bound in characters for the joined text of a relation column, both when shown and when
// parsed back.
constexpr size_t kMaxRelationText = 8192;
// Characters of link text the engine writes for one linked record; the read buffer holds one more
// for the terminator.
constexpr size_t kLinkTextChars = 255;

const char16_t* const kNotEditing = u"Datenmenge weder im Editier- noch im Einfügemodus";

// The three types whose values do not sit in the record image but go through the per-buffer blob
// cache and blob streams.
bool IsBlobType(TTdbDataType T) { return T == dtMemo || T == dtBlob || T == dtWideMemo; }

// Gives 0 and clears Valid when the engine's date code does not decode; GetFieldData relies on
// that flag to report null.
int32_t DayNumberOfDateCode(int32_t Code, bool& Valid) {
  int32_t y, m, d;
  Valid = DecodeDateCode(Code, y, m, d);
  return Valid ? EncodeDayNumber(y, m, d) : 0;
}

// The date code of a framework day number; EConvertError outside the years
// a date column holds.
int32_t DateCodeOfDayNumber(int64_t Day, const std::u16string& FieldName) {
  // Range check first, so the narrowing to int32_t below cannot lose the value and every accepted
  // day has a date code.
  if (Day < kFirstDay || Day > kLastDay)
    throw EConvertError(TdbFormat(u"Invalid date for field '%s'", {FieldName}));
  int32_t y, m, d;
  DecodeDayNumber(static_cast<int32_t>(Day), y, m, d);
  return EncodeDateCode(y, m, d);
}

const char kHex[] = "0123456789ABCDEF";

// The braced text of the 16 stored GUID bytes (first three groups little-endian).
std::string GuidText(const uint8_t* B) {
  // Text position to stored byte: the first four bytes reversed, the next two pairs swapped, the
  // last eight in order. Stored bytes 00 01 … 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    const uint8_t b = B[kOrder[i]];
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s + "}";
}

bool GuidFromText(const std::string& S, uint8_t* B) {
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // 38 characters are 32 hex digits, four dashes and two braces; this length check keeps every
  // S[p] read below in range. Digits of either case are taken, while GuidText writes upper case.
  if (S.size() != 38 || S.front() != '{' || S.back() != '}') return false;
  size_t p = 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (S[p] != '-') return false;
      ++p;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++p) {
      const char c = S[p];
      int h;
      if (c >= '0' && c <= '9')
        h = c - '0';
      else if (c >= 'a' && c <= 'f')
        h = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        h = c - 'A' + 10;
      else
        return false;
      v = v * 16 + h;
    }
    // The same kOrder as GuidText, so parsing the text GuidText made gives back the same 16 bytes.
    B[kOrder[i]] = static_cast<uint8_t>(v);
  }
  return true;
}

// Items of an enumeration's specification, as the engine lists them.
std::vector<std::u16string> EnumItems(const std::u16string& Spec) {
  // Splits at ';' and keeps empty items, so "a;;b" gives three items, the middle one empty.
  std::vector<std::u16string> items;
  std::u16string cur;
  for (char16_t c : Spec) {
    if (c == u';') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last item is pushed only for a non-empty specification: "" gives no items, "a;" gives "a"
  // and an empty item.
  if (!Spec.empty()) items.push_back(cur);
  return items;
}

// Copies at most MaxChars characters and then a terminator, so Buffer must hold MaxChars + 1
// char16_t.
void PutWide(void* Buffer, const std::u16string& Text, size_t MaxChars) {
  const size_t n = std::min(Text.size(), MaxChars);
  auto* out = static_cast<char16_t*>(Buffer);
  std::copy_n(Text.data(), n, out);
  out[n] = 0;
}

// Stops at the first zero or after MaxChars characters, whichever comes first, so an unterminated
// buffer is read only up to MaxChars.
std::u16string TakeWide(const void* Buffer, size_t MaxChars) {
  const auto* p = static_cast<const char16_t*>(Buffer);
  size_t n = 0;
  while (n < MaxChars && p[n] != 0) ++n;
  return std::u16string(p, n);
}

// Components of a path, split at either separator.
std::vector<std::u16string> PathParts(const std::u16string& Path) {
  // Separators in a row and a leading separator add no empty parts: "\\srv\\share\\a" gives srv,
  // share, a.
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : Path) {
    if (c == u'/' || c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Absolute means a leading separator or a drive letter with a colon in the second position.
bool IsAbsolute(const std::u16string& Path) {
  return (!Path.empty() && (Path[0] == u'/' || Path[0] == u'\\')) ||
         (Path.size() >= 2 && Path[1] == u':');
}

// When the platform ignores case in file names, only ASCII a–z are folded to upper case; other
// characters must match exactly.
bool SamePart(const std::u16string& A, const std::u16string& B) {
  if (!plat::FileNamesIgnoreCase()) return A == B;
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char16_t a = A[i], b = B[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// FileName relative to the folder Base: unchanged when either is relative
// or they share no root.
std::u16string RelativeToFolder(const std::u16string& Base, const std::u16string& FileName) {
  // With no base folder, or either path relative, the name is returned as given.
  if (Base.empty() || !IsAbsolute(Base) || !IsAbsolute(FileName)) return FileName;
  const std::vector<std::u16string> base = PathParts(Base), file = PathParts(FileName);
  // A drive letter or a share names the root: different roots stay absolute.
  if (!base.empty() && !file.empty() && (Base[1] == u':' || FileName[1] == u':') &&
      !SamePart(base[0], file[0]))
    return FileName;
  // Counts the shared leading parts; common + 1 < file.size() keeps at least the file's last part.
  // Base C:\db and C:\db\blobs\a.bin share 2 parts and give blobs\a.bin.
  size_t common = 0;
  while (common < base.size() && common + 1 < file.size() && SamePart(base[common], file[common]))
    ++common;
  std::u16string out;
  // One ".." for each base part left after the shared prefix: base C:\db\x and C:\db\y.bin give
  // ..\y.bin.
  for (size_t i = common; i < base.size(); ++i) out += u"..", out += plat::PathSeparator();
  for (size_t i = common; i < file.size(); ++i) {
    out += file[i];
    if (i + 1 < file.size()) out += plat::PathSeparator();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Buffer caches

template <typename T>
T* TTdbDataSet::Slot(std::vector<TOwnedSlot<T>>& List, const uint8_t* Buffer, uint16_t Ofs,
                     bool Create) {
  // Each buffer keeps a 4-byte index into List at Ofs. The index counts only when that entry's
  // Owner is this buffer, so an index left from a buffer's earlier use is ignored. Buffers of size
  // 0 have no caches.
  if (!Buffer || FRecBufSize == 0) return nullptr;
  int32_t idx;
  // memcpy reads the index without any alignment requirement on Buffer + Ofs.
  std::memcpy(&idx, Buffer + Ofs, 4);
  if (idx >= 0 && static_cast<size_t>(idx) < List.size() &&
      List[static_cast<size_t>(idx)].Owner == Buffer)
    return &List[static_cast<size_t>(idx)].Value;
  if (!Create) return nullptr;
  size_t free = 0;
  while (free < List.size() && List[free].Owner) ++free;
  if (free == List.size()) List.emplace_back();
  List[free].Owner = Buffer;
  List[free].Value = T{};
  idx = static_cast<int32_t>(free);
  // Stores the new index in the buffer so later lookups find this entry.
  std::memcpy(const_cast<uint8_t*>(Buffer) + Ofs, &idx, 4);
  return &List[free].Value;
}

// Frees the buffer's entry if it still owns it and always sets the stored index to -1, so the next
// Slot call with Create starts empty.
template <typename T>
void TTdbDataSet::ReleaseSlot(std::vector<TOwnedSlot<T>>& List, uint8_t* Buffer, uint16_t Ofs) {
  int32_t idx;
  std::memcpy(&idx, Buffer + Ofs, 4);
  if (idx >= 0 && static_cast<size_t>(idx) < List.size() &&
      List[static_cast<size_t>(idx)].Owner == Buffer) {
    List[static_cast<size_t>(idx)].Owner = nullptr;
    List[static_cast<size_t>(idx)].Value = T{};
  }
  idx = -1;
  std::memcpy(Buffer + Ofs, &idx, 4);
}

// The relation links are kept in TdbDataSetRelations.cpp.
template std::vector<TRelations>* TTdbDataSet::Slot(
    std::vector<TOwnedSlot<std::vector<TRelations>>>&, const uint8_t*, uint16_t, bool);

// Frees the buffer's blob and relation cache entries so their slots can go to other buffers.
void TTdbDataSet::ReleaseBufferCaches(uint8_t* Buffer) {
  if (!Buffer || FRecBufSize == 0) return;
  ReleaseSlot(FBlobInfoList, Buffer, FBlobCacheOfs);
  ReleaseSlot(FRelationInfoList, Buffer, FRelationsOfs);
}

// Loads a blob column's content into the buffer's cache once; later calls return the cached data,
// changed or not, until the slot is released. The cache holds one entry per column, indexed by
// FieldNo - 1.
std::vector<uint8_t>* TTdbDataSet::BlobContent(const uint8_t* Buffer, TField* Field) {
  const TTdbColumnSlice* c = Column(Field);
  if (!c || !Buffer || !IsBlobType(FieldDataType(Field))) return nullptr;
  std::vector<TBlobCacheEntry>* entries = Slot(FBlobInfoList, Buffer, FBlobCacheOfs, true);
  entries->resize(FColumns.size());
  TBlobCacheEntry& e = (*entries)[static_cast<size_t>(Field->FieldNo() - 1)];
  if (e.Loaded) return &e.Data;
  e.Data.clear();
  const int32_t recNo = BufferRecordNo(Buffer);
  const bool editing = State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert;
  // A stored value is read where the cursor stands on the buffer's record;
  // while editing it stands on the record being edited.
  if (HasValue(Buffer, *c) && (editing || recNo > 0)) {
    // While browsing, the cursor is first moved to the buffer's record, because the engine reads
    // the blob of the current record.
    if (!editing) {
      const int32_t r = TdbTableSetRecNo(FTableHdl, recNo);
      if (r < 0) RaiseTdbError(SessionHdl(), u"Reading blob", static_cast<int16_t>(r));
    }
    int16_t blobType = 0;
    const int16_t no = static_cast<int16_t>(Field->FieldNo());
    // The result is the content size or a negative error; blobType receives the engine's blob
    // type.
    const int32_t size = TdbTableInitGetBlob(FTableHdl, no, 0, &blobType);
    if (size < 0) RaiseTdbError(SessionHdl(), u"Reading blob", static_cast<int16_t>(size));
    const bool blob = FieldDataType(Field) == dtBlob;
    // For dtBlob a two-byte little-endian type header comes before the data, the layout LinkBlob
    // writes and GetLinkedBlobFileName reads. Type 1 with 10 bytes of data gives 12 bytes: 01 00,
    // then the data.
    if (blob && (size > 0 || blobType != 0)) {
      e.Data.push_back(static_cast<uint8_t>(blobType & 0xFF));
      e.Data.push_back(static_cast<uint8_t>((blobType >> 8) & 0xFF));
    }
    if (size > 0) {
      const size_t head = e.Data.size();
      e.Data.resize(head + static_cast<size_t>(size));
      const int16_t r = TdbTablePerformGetBlob(FTableHdl, e.Data.data() + head, size);
      // The partial content is dropped before raising; Loaded stays false, so the next call reads
      // again.
      if (r < 0) {
        e.Data.clear();
        RaiseTdbError(SessionHdl(), u"Reading blob", r);
      }
    }
  }
  // An absent value also counts as loaded, and its empty content is returned from then on.
  e.Loaded = true;
  return &e.Data;
}

// Marks the cached content as the field's value: BlobContent then returns it without reading, and
// PostBlobContents writes it.
void TTdbDataSet::BlobContentChanged(const uint8_t* Buffer, TField* Field) {
  if (!Column(Field) || !Buffer) return;
  std::vector<TBlobCacheEntry>* entries = Slot(FBlobInfoList, Buffer, FBlobCacheOfs, true);
  entries->resize(FColumns.size());
  TBlobCacheEntry& e = (*entries)[static_cast<size_t>(Field->FieldNo() - 1)];
  e.Loaded = true;
  e.Changed = true;
}

// Writes every changed blob of the active buffer to the engine, using the 1-based column number i
// + 1; a buffer without a blob cache writes nothing.
void TTdbDataSet::PostBlobContents() {
  std::vector<TBlobCacheEntry>* entries = Slot(FBlobInfoList, ActiveBuffer(), FBlobCacheOfs, false);
  if (!entries) return;
  for (size_t i = 0; i < entries->size(); ++i) {
    TBlobCacheEntry& e = (*entries)[i];
    if (!e.Changed) continue;
    // The engine takes the length as int32_t, so larger content is refused before the narrowing.
    if (e.Data.size() > static_cast<size_t>(INT32_MAX))
      throw EDatabaseError(u"Blob content too large");
    // Empty content is passed as a null pointer with length 0.
    const int16_t r = TdbTableSetBlob(FTableHdl, static_cast<int16_t>(i + 1),
                                      e.Data.empty() ? nullptr : e.Data.data(),
                                      static_cast<int32_t>(e.Data.size()));
    if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Writing record to dataset %s", {Name()}, r);
  }
}

// ---------------------------------------------------------------------------
// Fields

std::unique_ptr<TField> TTdbDataSet::CreateField(const TFieldDef& Def) {
  // String, wide string and large integer fields, and the three blob types, get the dataset's own
  // field classes; memo, wide memo and blob share TTdbBlobField, which is told the type.
  switch (Def.FieldType) {
    case TFieldType::ftString:
      return std::make_unique<TTdbStringField>(this);
    case TFieldType::ftWideString:
      return std::make_unique<TTdbWideStringField>(this);
    case TFieldType::ftLargeint:
      return std::make_unique<TTdbLargeIntField>(this);
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
    case TFieldType::ftBlob:
      return std::make_unique<TTdbBlobField>(this, Def.FieldType);
    default:
      return TDataSet::CreateField(Def);
  }
}

// Gives dtUnknown for a null field or a FieldNo outside the column list; otherwise the column's
// type at FieldNo - 1.
TTdbDataType TTdbDataSet::FieldDataType(const TField* Field) const {
  const int32_t no = Field ? Field->FieldNo() : 0;
  if (no < 1 || static_cast<size_t>(no) > FFieldTypes.size()) return dtUnknown;
  return FFieldTypes[static_cast<size_t>(no - 1)];
}

// Null for a null field or a FieldNo without a column, which every caller checks or has already
// excluded by type.
const TTdbColumnSlice* TTdbDataSet::Column(const TField* Field) const {
  const int32_t no = Field ? Field->FieldNo() : 0;
  if (no < 1 || static_cast<size_t>(no) > FColumns.size()) return nullptr;
  return &FColumns[static_cast<size_t>(no - 1)];
}

// The buffer that reads and writes act on in the current state: the filter buffer while filtering,
// the calc buffer while calculating, else the active buffer.
uint8_t* TTdbDataSet::FieldBuffer() const {
  switch (State()) {
    case TDataSetState::dsFilter:
      return FilterBuffer();
    case TDataSetState::dsCalcFields:
      return CalcBuffer();
    default:
      return ActiveBuffer();
  }
}

// Calculated values lie after the FRecordSize bytes of the record image, each as a one-byte
// present flag and DataSize bytes. With FRecordSize 200, CalcOffset 10 and DataSize 8 the flag is
// at 210 and the data at 211–218; 19 bytes must fit in FCalcFieldsSize.
uint8_t* TTdbDataSet::CalcSlot(const TField* Field) const {
  uint8_t* rec = FieldBuffer();
  const int32_t size = Field->DataSize();
  if (!rec || Field->CalcOffset() < 0 || Field->CalcOffset() + 1 + size > FCalcFieldsSize)
    return nullptr;
  return rec + FRecordSize + Field->CalcOffset();
}

// Present is always set to true. An engine result of -10 gives the record id in parentheses
// instead of an error.
std::u16string TTdbDataSet::LinkText(int32_t FieldNo, int32_t RecordId, bool& Present) {
  char16_t text[kLinkTextChars + 1] = {};
  const int16_t r = TdbTableGetLinkInfo1(FTableHdl, static_cast<int16_t>(FieldNo), RecordId, text);
  Present = true;
  if (r == -10) return TdbFormat(u"(%d)", {RecordId});
  if (r < 0) RaiseTdbErrorFmt(SessionHdl(), u"Reading Data", {}, r);
  // Forces a terminator in case the engine filled the whole buffer.
  text[kLinkTextChars] = 0;
  return std::u16string(text);
}

// Returns whether the field has a value and, when Buffer is given, copies it in the framework's
// layout; a null Buffer only asks for presence.
bool TTdbDataSet::GetFieldData(TField* Field, void* Buffer) {
  if (Field->Calculated()) {
    const TDataSetState s = State();
    if (s != TDataSetState::dsBrowse && s != TDataSetState::dsEdit &&
        s != TDataSetState::dsInsert && s != TDataSetState::dsCalcFields &&
        s != TDataSetState::dsBlockRead)
      return false;
    const uint8_t* slot = CalcSlot(Field);
    // A flag byte of 0 is a null calculated value.
    if (!slot || slot[0] == 0) return false;
    if (Buffer) std::memcpy(Buffer, slot + 1, static_cast<size_t>(Field->DataSize()));
    return true;
  }
  const TTdbColumnSlice* c = Column(Field);
  const uint8_t* rec = FieldBuffer();
  if (!c || !rec) return false;
  const TTdbDataType type = FieldDataType(Field);

  // Joins the texts of links with a positive record id using '/': ids 5 "A", 0 "", 7 "B" give
  // "A/B", the form WriteRelationText parses.
  if (type == dtRelation) {
    const TRelations* list = RelationsOf(Field);
    if (!list) return false;
    std::u16string text;
    for (const TRelation& r : *list) {
      if (r.NewRecordId <= 0 || r.Indication.empty()) continue;
      if (!text.empty()) text += u'/';
      text += r.Indication;
    }
    if (text.size() > kMaxRelationText) text.resize(kMaxRelationText);
    // At most Field->Size() characters are written, plus a terminator.
    if (Buffer && !text.empty())
      PutWide(Buffer, text, static_cast<size_t>(std::max(Field->Size(), 0)));
    return !text.empty();
  }
  if (type == dtLink) {
    // A record id of 0 or below is a null link; otherwise the engine gives the linked record's
    // text.
    const int32_t id = static_cast<int32_t>(ReadInt(rec, *c, 4));
    if (id <= 0) return false;
    bool present = false;
    const std::u16string text = LinkText(Field->FieldNo(), id, present);
    if (Buffer) PutWide(Buffer, text, static_cast<size_t>(std::max(Field->Size(), 0)));
    return present;
  }
  // Only presence is answered here; the content itself is read through blob streams.
  if (IsBlobType(type)) {
    // Content written in this buffer decides before the stored block number.
    if (auto* entries = Slot(FBlobInfoList, rec, FBlobCacheOfs, false))
      if (static_cast<size_t>(Field->FieldNo()) <= entries->size()) {
        const TBlobCacheEntry& e = (*entries)[static_cast<size_t>(Field->FieldNo() - 1)];
        // Changed content that is empty counts as null.
        if (e.Changed) return !e.Data.empty();
      }
    return HasValue(rec, *c);
  }
  if (type == dtUnknown || !HasValue(rec, *c)) return false;

  switch (type) {
    case dtString: {
      if (!Buffer) return true;
      std::string s = ReadAnsi(rec, *c);
      const size_t cap = static_cast<size_t>(std::max(Field->Size(), 0));
      // Cut to Field->Size() bytes; the terminator is copied too, so Buffer needs Size() + 1
      // bytes.
      if (s.size() > cap) s.resize(cap);
      std::memcpy(Buffer, s.c_str(), s.size() + 1);
      return true;
    }
    case dtWideString:
      if (Buffer)
        PutWide(Buffer, ReadWide(rec, *c), static_cast<size_t>(std::max(Field->Size(), 0)));
      return true;
    case dtSmallInt: {
      const int16_t v = static_cast<int16_t>(ReadInt(rec, *c, 2));
      if (Buffer) std::memcpy(Buffer, &v, 2);
      return true;
    }
    case dtInteger:
    case dtAutoInc: {
      const int32_t v = static_cast<int32_t>(ReadInt(rec, *c, 4));
      if (Buffer) std::memcpy(Buffer, &v, 4);
      return true;
    }
    case dtLargeInt: {
      const int64_t v = ReadInt(rec, *c, 8);
      if (Buffer) std::memcpy(Buffer, &v, 8);
      return true;
    }
    case dtFloat: {
      const double v = ReadFloat(rec, *c);
      if (Buffer) std::memcpy(Buffer, &v, 8);
      return true;
    }
    case dtByte:
      if (Buffer) *static_cast<uint8_t*>(Buffer) = static_cast<uint8_t>(ReadInt(rec, *c, 1));
      return true;
    case dtBoolean: {
      // The stored byte becomes the framework's two-byte boolean, 0 or 1.
      const int16_t v = ReadInt(rec, *c, 1) != 0 ? 1 : 0;
      if (Buffer) std::memcpy(Buffer, &v, 2);
      return true;
    }
    case dtDate: {
      const int32_t code = static_cast<int32_t>(ReadInt(rec, *c, 4));
      bool valid = false;
      // Clamped to day 1 so the buffer always gets a day in range; a code of 0 decodes as invalid
      // and the field reads as null.
      const int32_t day = std::max(DayNumberOfDateCode(code, valid), 1);
      if (Buffer) std::memcpy(Buffer, &day, 4);
      return code > 0 && valid;
    }
    case dtTime: {
      // Another writer's time outside one day is no time of day: null, not
      // a negative or overlong time.
      const int64_t stored = ReadTimeTicks(rec, *c) / 10000;
      const bool present = stored >= 0 && stored < kMsPerDay;
      const int32_t ms = present ? static_cast<int32_t>(stored) : 0;
      if (Buffer) std::memcpy(Buffer, &ms, 4);
      return present;
    }
    case dtDateTime: {
      const int32_t code = static_cast<int32_t>(ReadInt(rec, *c, 4));
      // The low 32 bits hold the date code and the high 32 bits the milliseconds of the day; a
      // column shorter than 8 bytes has time 0.
      const int64_t time = ValueSize(*c) >= 8 ? (ReadInt(rec, *c, 8) >> 32) : 0;
      bool valid = false;
      const int32_t day = DayNumberOfDateCode(code, valid);
      // Day 738000 at 01:00 gives 738000 × 86,400,000 + 3,600,000 ms.
      double ms = static_cast<double>(day) * kMsPerDay + static_cast<double>(time);
      // A time of day outside one day would shift the date: the stamp is invalid.
      const bool present = valid && time >= 0 && time < kMsPerDay && ms >= 0;
      if (!present) ms = 0;
      if (Buffer) std::memcpy(Buffer, &ms, 8);
      return present;
    }
    case dtEnum: {
      // The stored byte is a 1-based index into the specification's items; 0 or an index past the
      // end gives empty text, though the field still reads as present.
      const uint8_t item = static_cast<uint8_t>(ReadInt(rec, *c, 1));
      if (Buffer) {
        const std::vector<std::u16string> items =
            EnumItems(FieldDefs()[Field->FieldNo() - 1].Specification);
        const std::u16string text =
            item >= 1 && item <= items.size() ? items[item - 1] : std::u16string();
        PutWide(Buffer, text, static_cast<size_t>(std::max(Field->Size(), 0)));
      }
      return true;
    }
    case dtGuid: {
      if (Buffer) {
        uint8_t g[16] = {};
        if (ValueSize(*c) >= 16) std::memcpy(g, ValuePart(rec, *c), 16);
        const std::string text = GuidText(g);
        // The 38 characters and a terminator, 39 bytes in all, go into the buffer.
        std::memcpy(Buffer, text.c_str(), text.size() + 1);
      }
      return true;
    }
    default:
      return false;
  }
}

// Stream writes need edit or insert state and a writable field; direct writes are allowed in more
// states, and SetFieldData checks read-only itself with its own exceptions.
void TTdbDataSet::CheckFieldWritable(TField* Field, bool ForStream) {
  const TDataSetState s = State();
  if (ForStream) {
    if (Field->ReadOnly())
      throw EDatabaseError(
          TdbFormat(u"Feld '%s' kann nicht verändert werden", {Field->DisplayName()}));
    if (s != TDataSetState::dsEdit && s != TDataSetState::dsInsert)
      throw EDatabaseError(kNotEditing);
    return;
  }
  if (s != TDataSetState::dsEdit && s != TDataSetState::dsInsert && s != TDataSetState::dsSetKey &&
      s != TDataSetState::dsCalcFields && s != TDataSetState::dsFilter &&
      s != TDataSetState::dsNewValue && s != TDataSetState::dsInternalCalc)
    throw EDatabaseError(kNotEditing);
}

// Calculated fields go to their calc slot; others are checked, validated, written into the record
// image and then announced by FieldChanged.
void TTdbDataSet::SetFieldData(TField* Field, const void* Buffer) {
  CheckFieldWritable(Field, false);
  if (Field->Calculated()) {
    uint8_t* slot = CalcSlot(Field);
    if (!slot) return;
    const size_t size = static_cast<size_t>(Field->DataSize());
    // A null Buffer clears the flag and zeroes the data, so GetFieldData reports null.
    slot[0] = Buffer ? 1 : 0;
    if (Buffer)
      std::memcpy(slot + 1, Buffer, size);
    else
      std::memset(slot + 1, 0, size);
    FieldChanged(Field);
    return;
  }
  const TTdbColumnSlice* c = Column(Field);
  if (!c) return;
  const TDataSetState s = State();
  // dsCalcFields passes CheckFieldWritable, but in that state only calculated fields may be
  // written.
  if (s == TDataSetState::dsCalcFields) throw EDatabaseError(kNotEditing);
  if (Field->Required() && !Buffer)
    throw EDatabaseError(TdbFormat(u"Feld '%s' muss einen Wert haben", {Field->DisplayName()}));
  // Read-only fields may still take values in dsSetKey and dsFilter.
  if (Field->ReadOnly() && s != TDataSetState::dsSetKey && s != TDataSetState::dsFilter)
    throw EDatabaseError(
        TdbFormat(u"Feld '%s' kann nicht verändert werden", {Field->DisplayName()}));
  Field->Validate();
  // Internal calculated fields skip the record image but still signal the change.
  if (!Field->InternalCalcField()) {
    try {
      WriteColumn(Field, *c, FieldDataType(Field), Buffer);
    } catch (const std::exception& e) {
      // Without a handler the error propagates; daFail rethrows, daAbort returns without
      // FieldChanged, and any other action goes on as if the write had succeeded.
      if (!OnWriteFieldError) throw;
      TDataAction action = daFail;
      OnWriteFieldError(*this, Field, e, action);
      if (action == daFail) throw;
      if (action == daAbort) return;
    }
  }
  FieldChanged(Field);
}

// Converts the framework buffer into the column's stored form; a null Buffer stores null, and
// relation, blob and unknown columns are not written here.
void TTdbDataSet::WriteColumn(TField* Field, const TTdbColumnSlice& C, TTdbDataType Type,
                              const void* Buffer) {
  uint8_t* rec = FieldBuffer();
  if (!rec) return;
  if (Type == dtRelation) {
    if (Buffer) WriteRelationText(Field, TakeWide(Buffer, kMaxRelationText));
    return;
  }
  if (IsBlobType(Type) || Type == dtUnknown) return;
  if (!Buffer) {
    SetNull(rec, C);
    return;
  }
  switch (Type) {
    case dtString: {
      const auto* p = static_cast<const char*>(Buffer);
      // At most Field->Size() bytes are taken; an empty string is stored as null, unlike an empty
      // wide string below.
      const std::string s(p, strnlen(p, static_cast<size_t>(std::max(Field->Size(), 0))));
      if (s.empty())
        SetNull(rec, C);
      else
        WriteAnsi(rec, C, s);
      break;
    }
    case dtWideString:
      WriteWide(rec, C, TakeWide(Buffer, static_cast<size_t>(std::max(Field->Size(), 0))));
      break;
    case dtInteger:
    case dtAutoInc: {
      int32_t v;
      std::memcpy(&v, Buffer, 4);
      WriteInt(rec, C, 4, v);
      break;
    }
    case dtSmallInt: {
      int16_t v;
      std::memcpy(&v, Buffer, 2);
      WriteInt(rec, C, 2, v);
      break;
    }
    case dtLargeInt: {
      int64_t v;
      std::memcpy(&v, Buffer, 8);
      WriteInt(rec, C, 8, v);
      break;
    }
    case dtFloat: {
      double v;
      std::memcpy(&v, Buffer, 8);
      WriteFloat(rec, C, v);
      break;
    }
    case dtByte:
      WriteInt(rec, C, 1, *static_cast<const uint8_t*>(Buffer));
      break;
    case dtBoolean: {
      int16_t v;
      std::memcpy(&v, Buffer, 2);
      // The two-byte framework boolean is stored as one byte, 0 or 1.
      WriteInt(rec, C, 1, v != 0 ? 1 : 0);
      break;
    }
    case dtDate: {
      int32_t day;
      std::memcpy(&day, Buffer, 4);
      WriteInt(rec, C, 4, DateCodeOfDayNumber(day, Field->DisplayName()));
      break;
    }
    case dtTime: {
      int64_t unit;
      // C.Param picks the rounding unit in ticks: 2 rounds to 60 s, 3 to 1 s, 4 to 1 ms; other
      // values are refused.
      switch (C.Param) {
        case 2:
          unit = 600000000;
          break;
        case 3:
          unit = 10000000;
          break;
        case 4:
          unit = 10000;
          break;
        default:
          throw EDatabaseError(u"This precision is not allowed for a Tdb time field");
      }
      int32_t ms;
      std::memcpy(&ms, Buffer, 4);
      // Adding half a unit and then flooring rounds to the nearest unit, halves up: with Param 3,
      // 1,500 ms becomes 20,000,000 ticks, 2 s.
      const int64_t ticks = static_cast<int64_t>(ms) * 10000 + unit / 2;
      int64_t rounded = (ticks >= 0 ? ticks / unit : -((-ticks + unit - 1) / unit)) * unit;
      // Wraps into one day: 86,399,999 ms at 1 s rounds to 864,000,000,000 ticks and wraps to 0,
      // and -1,000 ms becomes 863,990,000,000 (23:59:59).
      rounded %= kTicksPerDay;
      if (rounded < 0) rounded += kTicksPerDay;
      WriteTimeTicks(rec, C, rounded);
      break;
    }
    case dtDateTime: {
      double msf;
      std::memcpy(&msf, Buffer, 8);
      // Rejects NaN, infinity, negatives and very large values up front; values past the last day
      // but under this limit fail the day check in DateCodeOfDayNumber.
      if (!std::isfinite(msf) || msf < 0 || msf > 9.3e14)
        throw EConvertError(
            TdbFormat(u"Invalid time stamp for field '%s'", {Field->DisplayName()}));
      const int64_t ms = static_cast<int64_t>(std::nearbyint(msf));
      const int32_t code = DateCodeOfDayNumber(ms / kMsPerDay, Field->DisplayName());
      // A column shorter than 8 bytes is left unchanged once the date is checked.
      if (ValueSize(C) < 8) return;
      WriteInt(rec, C, 8,
               static_cast<int64_t>((ms % kMsPerDay) << 32) | static_cast<uint32_t>(code));
      break;
    }
    case dtEnum: {
      const std::u16string text = TakeWide(Buffer, static_cast<size_t>(std::max(Field->Size(), 0)));
      if (text.empty()) {
        SetNull(rec, C);
        break;
      }
      // The engine maps the item text to its 1-based number; 0 or a negative result is refused.
      const int16_t v =
          TdbTableGetEnumValue(FTableHdl, static_cast<int16_t>(Field->FieldNo()), text.c_str());
      if (v <= 0)
        throw EDatabaseError(
            TdbFormat(u"'%s' is not a valid enumeration value for this field", {text}));
      WriteInt(rec, C, 1, v);
      break;
    }
    case dtGuid: {
      const auto* p = static_cast<const char*>(Buffer);
      // An empty string stores null; otherwise at most 38 characters are parsed, and a column
      // shorter than 16 bytes is left unchanged.
      if (p[0] == 0) {
        SetNull(rec, C);
        break;
      }
      uint8_t g[16];
      const std::string text(p, strnlen(p, 38));
      if (!GuidFromText(text, g))
        throw EConvertError(TdbFormat(u"'%s' is not a valid GUID value", {AnsiToWide(text)}));
      if (ValueSize(C) < 16) return;
      std::memcpy(ValuePart(rec, C), g, 16);
      SetPresent(rec, C);
      break;
    }
    case dtLink: {
      const std::u16string text = TakeWide(Buffer, kLinkTextChars);
      int32_t id = 0;
      // Empty text keeps id 0 and stores null; otherwise the text must resolve, and a resolution
      // that yields id 0 or less also stores null.
      if (!text.empty() && !ResolveLinkText(Field->FieldNo(), text, id))
        throw EConvertError(
            TdbFormat(u"\"%s\" is no valid entry for field \"%s\"", {text, Field->DisplayName()}));
      if (id <= 0)
        SetNull(rec, C);
      else
        WriteInt(rec, C, 4, id);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Link and relation columns

bool TTdbDataSet::ResolveLinkText(int32_t FieldNo, const std::u16string& Text, int32_t& RecordId) {
  // Asks the engine for the record id named by Text and how it matched in kind. A result of -11
  // gives id 0 without raising; other negative results raise, clamped to int16_t.
  int16_t kind = 0;
  const int32_t r =
      TdbTableFindLinkedRecordId(FTableHdl, static_cast<int16_t>(FieldNo), Text.c_str(), &kind);
  if (r < 0 && r != -11)
    RaiseTdbErrorFmt(SessionHdl(), u"Finding linked record", {},
                     static_cast<int16_t>(std::max<int32_t>(r, INT16_MIN)));
  RecordId = r < 0 ? 0 : r;
  if (r < 0) kind = 0;
  // A kind below 2, or ResolveAlways, lets OnResolveLink set RecordId and clear cancel; without a
  // handler the text stays unresolved and false is returned.
  if (kind < 2 || ResolveAlways) {
    bool cancel = true;
    if (OnResolveLink) OnResolveLink(*this, FieldNo, Text, RecordId, cancel);
    if (cancel) return false;
  }
  return true;
}

// Reads the buffer's relation cache without creating it; null when the field is no relation or the
// buffer has no list for it.
const TRelations* TTdbDataSet::RelationsOf(TField* Field) {
  const uint8_t* rec = FieldBuffer();
  if (FieldDataType(Field) != dtRelation || !rec) return nullptr;
  std::vector<TRelations>* lists = RelationLists(rec, false);
  if (!lists || static_cast<size_t>(Field->FieldNo()) > lists->size()) return nullptr;
  return &(*lists)[static_cast<size_t>(Field->FieldNo() - 1)];
}

// Existing entries are kept but reset to id 0, so GetFieldData skips the ones the new text does
// not fill again.
void TTdbDataSet::WriteRelationText(TField* Field, const std::u16string& Text) {
  std::vector<TRelations>* lists = RelationLists(FieldBuffer(), true);
  lists->resize(FColumns.size());
  TRelations& list = (*lists)[static_cast<size_t>(Field->FieldNo() - 1)];
  for (TRelation& r : list) {
    r.NewRecordId = 0;
    r.Indication.clear();
  }
  size_t k = 0, from = 0;
  // The <= loop yields a final empty item for text ending in '/' and one empty item for empty
  // text: "A/B" gives "A" and "B".
  while (from <= Text.size()) {
    size_t to = Text.find(u'/', from);
    if (to == std::u16string::npos) to = Text.size();
    const std::u16string item = Text.substr(from, to - from);
    from = to + 1;
    int32_t id = 0;
    // An item that stays unresolved ends the list; the links before it stay.
    if (!ResolveLinkText(Field->FieldNo(), item, id)) break;
    if (k == list.size()) list.emplace_back();
    bool present = false;
    list[k].NewRecordId = id;
    // The shown text is read back from the engine, so it can differ from the typed item.
    list[k].Indication = id > 0 ? LinkText(Field->FieldNo(), id, present) : std::u16string();
    ++k;
  }
}

// Gives the raw stored record id, or 0 when the state has no field buffer.
int32_t TTdbDataSet::GetLinkData(TField* Field) {
  if (FieldDataType(Field) != dtLink)
    throw EDatabaseError(TdbFormat(u"Field %s is not a link field", {Field->FieldName()}));
  const uint8_t* rec = FieldBuffer();
  return rec ? static_cast<int32_t>(ReadInt(rec, *Column(Field), 4)) : 0;
}

// Writes a record id directly, with no text resolution and no OnWriteFieldError; an id of 0 or
// less stores null.
void TTdbDataSet::SetLinkData(TField* Field, int32_t RecordId) {
  if (FieldDataType(Field) != dtLink)
    throw EDatabaseError(TdbFormat(u"Field %s is not a link field", {Field->FieldName()}));
  CheckFieldWritable(Field, false);
  uint8_t* rec = FieldBuffer();
  if (!rec) return;
  if (RecordId <= 0)
    SetNull(rec, *Column(Field));
  else
    WriteInt(rec, *Column(Field), 4, RecordId);
  FieldChanged(Field);
}

// ---------------------------------------------------------------------------
// Blob streams and linked blob files

std::unique_ptr<TStream> TTdbDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  return std::make_unique<TTdbBlobStream>(this, Field, Mode);
}

// Replaces the blob's content with a link record: type 1 as two little-endian bytes, the name's
// length in two bytes, then the name, relative to the database location when possible. "a.bin"
// gives 01 00 05 00 followed by the five name bytes.
void TTdbDataSet::LinkBlob(TField* Field, const std::u16string& FileName) {
  if (FileName.empty()) throw EDatabaseError(u"Blob file name to link must not be empty");
  CheckFieldWritable(Field, true);
  // Loading first creates the cache entry that the link record then replaces.
  std::vector<uint8_t>* content = BlobContent(ActiveBuffer(), Field);
  if (!content) return;
  const std::string name =
      WideToAnsi(RelativeToFolder(FDatabase ? FDatabase->Location() : u"", FileName));
  // The length must fit the two length bytes.
  if (name.size() > 0xFFFF) throw EDatabaseError(u"Blob file name to link is too long");
  content->assign(
      {1, 0, static_cast<uint8_t>(name.size() & 0xFF), static_cast<uint8_t>(name.size() >> 8)});
  content->insert(content->end(), name.begin(), name.end());
  BlobContentChanged(ActiveBuffer(), Field);
  FieldChanged(Field);
}

// Reads back the record LinkBlob writes: the content needs more than the four header bytes and an
// odd type; otherwise the name is empty.
std::u16string TTdbDataSet::GetLinkedBlobFileName(TField* Field) {
  const std::vector<uint8_t>* content = BlobContent(ActiveBuffer(), Field);
  if (!content || content->size() <= 4) return {};
  const int16_t header = static_cast<int16_t>((*content)[0] | ((*content)[1] << 8));
  if (header % 2 == 0) return {};
  // Bytes 2 and 3 hold the name length, low byte first: 05 00 gives 5.
  const size_t n = (*content)[2] | ((*content)[3] << 8);
  // A cut content gives the part of the name it holds.
  const size_t have = std::min(n, content->size() - 4);
  return AnsiToWide(std::string_view(reinterpret_cast<const char*>(content->data() + 4), have));
}

}  // namespace tdb::ds
