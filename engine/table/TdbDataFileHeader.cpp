/*
 * Converts a table's stored header between bytes and the in-memory TTdbStoredHeader, and between
 * stored columns and column definitions. At levels 2-4 ReadL24Header walks the sequential header
 * through a TTdbHeaderReader and BuildL24Header writes the same fields in the same order. At
 * levels 5-6 ReadL56FixedHeader decodes the fixed part, ReadDefinitionStream and
 * BuildDefinitionStream handle the definition stream, and BuildL56Header joins the fixed part and
 * the stream. FitToLevel is meant to run before building: it rejects what a level cannot hold and
 * fills H.Ranges. Readers stop on bad input through R.Fail with an engine reason; writers throw
 * TTdbUnfitDefinition.
 */
#include "engine/table/TdbDataFileHeader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

// Bits of a stored column's Options word. The low four bits (kFormula, kRange, bit 0x04 and
// kNullByte) are the option nibble of levels 2-3 and of old level-4 entries. kNullable and kUnique
// lie above the nibble, so NibbleToOptions derives them when reading and OptionsToNibble folds
// them back when writing.
constexpr uint32_t kFormula = 0x01;
constexpr uint32_t kRange = 0x02;
constexpr uint32_t kNullByte = 0x08;
constexpr uint32_t kNullable = 0x20;
constexpr uint32_t kUnique = 0x40;
// Set only in the 32-bit word of a level-4 column entry, where it means the word holds the full
// options rather than a nibble; ReadL24Column strips it again.
constexpr uint32_t kCurrentEncoding = 0x80;

// Only these two types store a linked table name.
static bool IsLinkType(int16_t T) { return T == tctLink || T == tctRelation; }

// ---------------------------------------------------------------------------
// Texts

static char16_t RandomLetter(std::mt19937& Rng) {
  // One lower-case ASCII letter, 'a' to 'z', drawn uniformly.
  return static_cast<char16_t>(u'a' + std::uniform_int_distribution<int>(0, 25)(Rng));
}

// Seeded from std::random_device, so each signature and each check block comes out different.
static std::mt19937 NewRng() {
  std::random_device rd;
  return std::mt19937(rd());
}

// Forty random letters with three fixed letters at positions 7, 24 and 37. ReadDefinitionStream
// checks only those three positions, which is how a deciphered stream shows whether the key was
// right.
static std::u16string NewSignature() {
  std::mt19937 rng = NewRng();
  std::u16string s(40, u'a');
  for (auto& c : s) c = RandomLetter(rng);
  s[7] = u't';
  s[24] = u'd';
  s[37] = u'b';
  return s;
}

// Upper case of Windows-1252 text.
std::string AnsiUpperText(std::string S) {
  // Letters a-z and the accented lower-case letters 0xE0-0xFE, except the division sign 0xF7, move
  // down by 32, so 0xE9 becomes 0xC9. 0x9A, 0x9C and 0x9E move down by 16 to 0x8A, 0x8C and 0x8E,
  // and 0xFF maps to 0x9F. Every other byte is kept.
  for (char& ch : S) {
    const uint8_t c = static_cast<uint8_t>(ch);
    uint8_t u = c;
    if (c >= 'a' && c <= 'z')
      u = static_cast<uint8_t>(c - 32);
    else if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
      u = static_cast<uint8_t>(c - 32);
    else if (c == 0x9A || c == 0x9C || c == 0x9E)
      u = static_cast<uint8_t>(c - 16);
    else if (c == 0xFF)
      u = 0x9F;
    ch = static_cast<char>(u);
  }
  return S;
}

// Text through the ANSI code page and back, as a level 2-5 header keeps it.
std::u16string ThroughAnsi(const std::u16string& S) { return AnsiToWide(WideToAnsi(S)); }

// ASCII letters; the Latin-1 letters 0xC0-0xFF except 0xD7 and 0xF7; and the seven Windows-1252
// letters outside that range (Š š Œ œ Ž ž Ÿ), given by their Unicode code points.
static bool IsNameLetter(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z')) return true;
  if (C >= 0xC0 && C <= 0xFF) return C != 0xD7 && C != 0xF7;
  switch (C) {
    case 0x0160:
    case 0x0161:
    case 0x0152:
    case 0x0153:
    case 0x017D:
    case 0x017E:
    case 0x0178:
      return true;
    default:
      return false;
  }
}

// Old tables allowed any bytes in column names; keep the leading identifier.
std::u16string PlainIdentifier(const std::u16string& S) {
  // Keeps the longest prefix made of name letters, digits, dots and underscores, then drops any
  // trailing underscores. For example, "Name__ (x)" stops at the space after six characters,
  // giving "Name__", which becomes "Name". A name that starts with another character gives an
  // empty result.
  size_t n = 0;
  while (n < S.size() &&
         (IsNameLetter(S[n]) || (S[n] >= u'0' && S[n] <= u'9') || S[n] == u'.' || S[n] == u'_'))
    ++n;
  std::u16string r = S.substr(0, n);
  while (!r.empty() && r.back() == u'_') r.pop_back();
  return r;
}

// Decimal text of V, including a leading '-', widened to UTF-16 one character at a time; all of it
// is ASCII, so nothing is lost.
static std::u16string Num(int64_t V) {
  std::u16string s;
  const std::string a = std::to_string(V);
  s.assign(a.begin(), a.end());
  return s;
}

// Drops the folder before the last '/' or '\' and then one ".dat" or ".tdbt" ending, compared
// without regard to ASCII case. For example, "C:\data\Orders.DAT" gives "Orders". A name with
// neither ending comes back unchanged.
std::u16string BaseTableName(const std::u16string& FileName) {
  size_t slash = FileName.find_last_of(u"/\\");
  std::u16string base = slash == std::u16string::npos ? FileName : FileName.substr(slash + 1);
  auto endsWith = [&](const std::u16string& ext) {
    if (base.size() < ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
      char16_t c = base[base.size() - ext.size() + i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      if (c != ext[i]) return false;
    }
    return true;
  };
  if (endsWith(u".dat"))
    base.resize(base.size() - 4);
  else if (endsWith(u".tdbt"))
    base.resize(base.size() - 5);
  return base;
}

// Every LF starts a new item, so an empty text gives one empty item and a trailing LF gives a
// trailing empty item; JoinLines puts the items back together with LF.
static std::vector<std::u16string> SplitLines(const std::u16string& S) {
  std::vector<std::u16string> r;
  size_t start = 0;
  for (;;) {
    const size_t lf = S.find(u'\n', start);
    r.push_back(S.substr(start, lf == std::u16string::npos ? std::u16string::npos : lf - start));
    if (lf == std::u16string::npos) break;
    start = lf + 1;
  }
  return r;
}

static std::u16string JoinLines(const std::vector<std::u16string>& Items) {
  std::u16string s;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) s += u'\n';
    s += Items[i];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Option nibble of levels 2-4

static bool MayBeNullable(int16_t T, int16_t Level) {
  // RecordId columns are never nullable through their value; at levels 2-3 the character and
  // string types are not either.
  if (T == tctRecordId) return false;
  if (Level <= 3) return T != tctChar && T != tctString && T != tctWideString;
  return true;
}

// Widens a stored nibble into options. A null byte always means nullable, and so does a type that
// EncodesNullInValue accepts where MayBeNullable allows it. For RecordId and link columns the
// null-byte bit means unique instead. For example, nibble 0x08 on a link column becomes 0x28, then
// 0x68, then 0x60 once kNullByte is cleared.
static uint32_t NibbleToOptions(uint8_t N, int16_t T, int16_t Level) {
  uint32_t o = N & 0x0F;
  if ((o & kNullByte) || (MayBeNullable(T, Level) && EncodesNullInValue(T))) o |= kNullable;
  if ((o & kNullByte) && (T == tctRecordId || T == tctLink)) {
    o |= kUnique;
    o &= ~kNullByte;
  }
  return o;
}

// Inverse of NibbleToOptions: kUnique goes back into bit 0x08 next to the low three bits, so 0x60
// gives 0x08. The bits above the nibble are dropped here because reading derives them again.
static uint8_t OptionsToNibble(uint32_t O) {
  if (O & kUnique) return static_cast<uint8_t>((O & 0x07) | 0x08);
  return static_cast<uint8_t>(O & 0x0F);
}

// ---------------------------------------------------------------------------
// Level 2-4 header

static std::u16string ReadAnsi(TTdbHeaderReader& R) { return AnsiToWide(R.AStr()); }

// Reads one column entry in the layout of its level. Levels 2 and 3 have a fixed shape with the
// option nibble stored separately. Level 4 has a variable shape: ANSI name, width, type and a
// 32-bit options word, followed only for some types by a linked-table name and an extra word.
static void ReadL24Column(TTdbHeaderReader& R, int16_t Level, TTdbStoredColumn& C) {
  if (Level == 2) {
    R.Skip(2);
    C.Name = AnsiToWide(R.ShortStr(40));
    const uint8_t width = R.U8();
    C.Extra = R.U8();
    const uint8_t tb = R.U8();
    C.Type = tb & 0x0F;
    C.Options = NibbleToOptions(tb >> 4, C.Type, Level);
    // The stored width is the column size minus one, so width 29 gives Size 30; relation columns
    // get Size 0 whatever the width says.
    C.Size = C.Type == tctRelation ? 0 : width + 1;
  } else if (Level == 3) {
    R.Skip(2);
    C.Name = AnsiToWide(R.ShortStr(40));
    const uint16_t width = R.U16();
    C.Extra = R.U16();
    C.Type = R.U8();
    C.Options = NibbleToOptions(R.U8(), C.Type, Level);
    R.Skip(5);
    C.Size = C.Type == tctRelation ? 0 : width + 1;
  } else {
    C.Name = ReadAnsi(R);
    const uint16_t width = R.U16();
    C.Type = R.U8();
    const uint32_t o = R.U32();
    // The marker only tells the encoding; it is not kept.
    C.Options =
        (o & kCurrentEncoding) ? (o & ~kCurrentEncoding) : NibbleToOptions(o & 0x0F, C.Type, Level);
    C.Size = C.Type == tctRelation ? 0 : width + 1;
    if (IsLinkType(C.Type)) C.LinkedTable = ReadAnsi(R);
    if (C.Type == tctFloat || C.Type == tctEnum || C.Type == tctTime) C.Extra = R.U16();
  }
  if (Level <= 3 && IsLinkType(C.Type)) {
    // "Name(Table)" in one entry.
    const size_t open = C.Name.find(u'(');
    // A missing ')' takes the rest of the name, so "Cust(Customers" and "Cust(Customers)" both
    // give Name "Cust" and LinkedTable "Customers". An entry without '(' keeps its whole name and
    // no linked table.
    if (open != std::u16string::npos) {
      size_t close = C.Name.find(u')', open);
      if (close == std::u16string::npos) close = C.Name.size();
      C.LinkedTable = C.Name.substr(open + 1, close - open - 1);
      C.Name.resize(open);
    }
  }
  // Only the low nibble of Extra holds the scale; WriteL24Column sets the high nibble (Scale |
  // 0xF0). For example, Extra 0xF2 gives scale 2.
  if (C.Type == tctFloat) C.Scale = static_cast<int16_t>(C.Extra & 0x0F);
  // These levels store no precision, so it comes from the size: Size 3 or less gives precision 2,
  // and Size 4 or more gives 3.
  if (C.Type == tctTime) C.Precision = C.Size - 1 < 3 ? 2 : 3;
}

// R starts at the beginning of the file and H.Level is already set; the six skipped bytes are the
// magic number and the level that BuildL24Header writes first. Each field is read in the order
// BuildL24Header writes it, so a change to one function needs the same change in the other.
void ReadL24Header(TTdbHeaderReader& R, TTdbStoredHeader& H) {
  const int16_t level = H.Level;
  R.Skip(6);
  if (level >= 3) H.CollationName = AnsiToWide(R.ShortStr(3));
  H.RecordCount = R.I32();
  H.RecordSize = R.U16();
  // The top bit of the column count is masked off before the count is checked.
  H.ColumnCount = R.U16() & 0x7FFF;
  if (level == 4) H.Capacity = R.I32();
  // Levels 2-3 store no capacity, so H.Capacity keeps whatever the caller put in H, and that value
  // must be at least 1 to pass this check.
  if (H.ColumnCount == 0 || H.ColumnCount > kTdbMaxColumns || H.RecordSize == 0 ||
      H.RecordSize >= 32768 || H.Capacity < 1)
    R.Fail(134);

  const int32_t slots = MaxIndexNames(level);
  // The index-name region has a fixed length: a 2-byte count followed by one 45-byte slot for each
  // name the level allows, unused slots included. With 50 slots the region is 2 + 2250 = 2252
  // bytes, and SkipTo jumps over the unused slots to reach it.
  const int64_t region = R.Pos();
  const uint16_t n = R.U16();
  if (n > slots) R.Fail(134);
  for (int i = 0; i < n; ++i) {
    H.IndexNames.push_back(AnsiToWide(R.ShortStr(44)));
    CheckStoredIndexName(H.IndexNames.back(), level, R.FileName());
  }
  R.SkipTo(region + 2 + 45 * slots);

  H.Columns.resize(H.ColumnCount);
  for (auto& c : H.Columns) ReadL24Column(R, level, c);

  // BuildL24Header applies the same ScrambleText call to H.AnsiPassword when it writes this field.
  H.AnsiPassword = ScrambleText(R.ShortStr(10));
  if (level == 4) {
    // The level-4 check block is 40 UTF-16 units, which is 80 bytes; any other length word means a
    // damaged header. The block is kept as read and is not deciphered here.
    if (R.U16() != 40) R.Fail(134);
    std::memcpy(H.CheckBlock.data(), R.Take(80), 80);
  }
  for (auto& c : H.Columns) {
    if (c.Type != tctEnum) continue;
    // Enum values are one byte, so no enum has more than 255 items.
    if (c.Extra > 255) R.Fail(134);
    // Enumeration items carry no count of their own: they follow in column order, and the column's
    // Extra word says how many belong to each column.
    for (int i = 0; i < c.Extra; ++i) c.EnumItems.push_back(AnsiToWide(R.ShortStr(20)));
  }
  // Levels 2-3 store one 255-character formula for each column with kFormula set, in column order.
  // Level 4 stores a count followed by pairs of a 1-based column number and a wide text, so the
  // pairs may come in any order.
  if (level <= 3) {
    for (auto& c : H.Columns)
      if (c.Options & kFormula) c.Calculation = AnsiToWide(R.ShortStr(255));
  } else {
    const uint16_t count = R.U16();
    for (int i = 0; i < count; ++i) {
      const uint16_t col = R.U16();
      std::u16string text = R.WStr();
      if (col < 1 || col > H.Columns.size()) R.Fail(134);
      H.Columns[col - 1].Calculation = std::move(text);
    }
  }
  // One 16-byte range record for each column with kRange set, in column order; it is kept both in
  // H.Ranges and in the column itself.
  for (auto& c : H.Columns) {
    if (!(c.Options & kRange)) continue;
    std::array<uint8_t, 16> r;
    std::memcpy(r.data(), R.Take(16), 16);
    H.Ranges.push_back(r);
    c.Range.assign(r.begin(), r.end());
  }
  if (level == 4) {
    const uint16_t keys = R.U16();
    for (int i = 0; i < keys; ++i) {
      TTdbKeyDef k;
      k.Primary = R.U8() != 0;
      k.Name = ReadAnsi(R);
      k.Columns = ReadAnsi(R);
      H.Keys.push_back(std::move(k));
    }
    const uint16_t checks = R.U16();
    for (int i = 0; i < checks; ++i) {
      TTdbCheckDef c;
      c.Name = ReadAnsi(R);
      c.Condition = R.WStr();
      H.Checks.push_back(std::move(c));
    }
    const uint16_t fks = R.U16();
    for (int i = 0; i < fks; ++i) {
      TTdbForeignKeyDef f;
      f.Name = ReadAnsi(R);
      f.ParentTable = ReadAnsi(R);
      f.ParentColumns = R.WStr();
      f.Columns = R.WStr();
      R.U8();  // a copy of the update action
      f.UpdateAction = R.U8();
      f.DeleteAction = R.U8();
      H.ForeignKeys.push_back(std::move(f));
    }
  }
  // The 50-byte index vector and the next-record-id counter are present only when some column is a
  // RecordId column. HeaderLength, the reader's position after them, is where the records begin at
  // these levels.
  const bool hasRecordId =
      std::any_of(H.Columns.begin(), H.Columns.end(),
                  [](const TTdbStoredColumn& c) { return c.Type == tctRecordId; });
  if (hasRecordId) {
    std::memcpy(H.RecordIdVector.data(), R.Take(50), 50);
    H.HasRecordIdVector = true;
    H.NextRecordId = R.I32();
  }
  H.HeaderLength = R.Pos();
}

// The record-id index vector as an index specification (column names, or the
// expression of a calculated index).
std::u16string VectorToSpec(const std::array<uint8_t, 50>& V,
                            const std::vector<TTdbStoredColumn>& Columns) {
  // The vector holds up to ten 5-byte entries: a column number (top bit masked off), a width and a
  // type byte, ending at the first column number that is zero. For example, entries for columns 2
  // and 5 give "Name2,Name5". A first word of 0xFFFF means a calculated index instead: its ANSI
  // expression lies at offset 6, with its length (at most 44) in byte 5.
  if (ReadLE16(V.data()) == 0xFFFF) {
    const uint8_t len = std::min<uint8_t>(V[5], 44);
    return AnsiToWide(std::string(reinterpret_cast<const char*>(V.data() + 6), len));
  }
  std::u16string spec;
  for (int i = 0; i < 10; ++i) {
    const uint16_t col = ReadLE16(V.data() + 5 * i) & 0x7FFF;
    if (col == 0) break;
    // A column number past the last column makes the whole specification empty.
    if (col > Columns.size()) return {};
    if (!spec.empty()) spec += u',';
    spec += Columns[col - 1].Name;
  }
  return spec;
}

// Removes leading and trailing spaces only.
static std::u16string Trim(const std::u16string& S) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] == u' ') ++b;
  while (e > b && S[e - 1] == u' ') --e;
  return S.substr(b, e - b);
}

// Whether the vector a record-id column was read with still describes its
// index over these columns: the same specification, and every level's column
// of the same width and type.
static bool VectorStillHolds(const TTdbStoredColumn& RecordId,
                             const std::vector<TTdbStoredColumn>& Columns) {
  // Besides matching the specification, each entry's stored width at offset +2 must equal the
  // column's Size and its type byte at +4 the column's Type. A vector of any length other than 50
  // never holds.
  if (RecordId.IndexVector.size() != 50) return false;
  std::array<uint8_t, 50> v;
  std::copy(RecordId.IndexVector.begin(), RecordId.IndexVector.end(), v.begin());
  if (ReadLE16(v.data()) == 0xFFFF) return VectorToSpec(v, Columns) == RecordId.IndexSpec;
  for (int i = 0; i < 10; ++i) {
    const uint8_t* level = v.data() + 5 * i;
    const uint16_t col = ReadLE16(level) & 0x7FFF;
    if (col == 0) break;
    if (col > Columns.size()) return false;
    const TTdbStoredColumn& c = Columns[col - 1];
    if (ReadLE16(level + 2) != static_cast<uint16_t>(c.Size) || level[4] != c.Type) return false;
  }
  return VectorToSpec(v, Columns) == RecordId.IndexSpec;
}

// The vector the header stores for a record-id column: the one it was read
// with, unchanged (descending levels and calculated indexes live only
// there), or else one built from its specification.
std::array<uint8_t, 50> SpecToVector(const TTdbStoredColumn& RecordId,
                                     const std::vector<TTdbStoredColumn>& Columns) {
  // When the stored vector still holds it is returned unchanged; otherwise a vector is built from
  // IndexSpec.
  std::array<uint8_t, 50> v{};
  if (VectorStillHolds(RecordId, Columns)) {
    std::copy(RecordId.IndexVector.begin(), RecordId.IndexVector.end(), v.begin());
    return v;
  }
  std::vector<size_t> levels;
  std::u16string spec = RecordId.IndexSpec;
  size_t start = 0;
  // Each comma-separated name is trimmed and matched with SameIdentifier; if several columns
  // match, the last one wins. One unknown name discards the whole list.
  while (!spec.empty() && start <= spec.size()) {
    size_t comma = spec.find(u',', start);
    if (comma == std::u16string::npos) comma = spec.size();
    const std::u16string name = Trim(spec.substr(start, comma - start));
    size_t found = Columns.size();
    for (size_t i = 0; i < Columns.size(); ++i)
      if (SameIdentifier(Columns[i].Name, name)) found = i;
    if (found == Columns.size()) {
      levels.clear();
      break;
    }
    levels.push_back(found);
    start = comma + 1;
  }
  // With no usable list, or more than ten names, the index falls back to the record-id column
  // alone. That column is found by its address, so RecordId must be an element of Columns; if it
  // is not, no entry is written.
  if (levels.empty() || levels.size() > 10) {
    levels.clear();
    for (size_t i = 0; i < Columns.size(); ++i)
      if (&Columns[i] == &RecordId) levels.push_back(i);
  }
  size_t at = 0;
  for (size_t i : levels) {
    WriteLE16(v.data() + at, static_cast<uint16_t>(i + 1));
    WriteLE16(v.data() + at + 2, static_cast<uint16_t>(Columns[i].Size));
    v[at + 4] = static_cast<uint8_t>(Columns[i].Type);
    at += 5;
  }
  // The type byte of the first unused entry carries the uniqueness flag: 255 when kUnique is set,
  // otherwise 0. For spec "Name, Code" with Name as column 1 and Code as column 4, two entries are
  // written and the flag lands in v[14]. Ten full entries leave no room for it.
  if (at < 50) v[at + 4] = (RecordId.Options & kUnique) ? 255 : 0;
  return v;
}

// Writes one column entry in the layout ReadL24Column expects for Level. Extra carries the scale
// for float columns, the fixed value 5 for time columns and the item count for enum columns.
static void WriteL24Column(TTdbHeaderWriter& W, int16_t Level, const TTdbStoredColumn& C) {
  const uint8_t nibble = OptionsToNibble(C.Options);
  const uint16_t width = C.Type == tctRelation ? 0 : static_cast<uint16_t>(C.Size - 1);
  int32_t extra = 0;
  if (C.Type == tctFloat)
    extra = C.Scale | 0xF0;
  else if (C.Type == tctTime)
    extra = 5;
  else if (C.Type == tctEnum)
    extra = static_cast<int32_t>(C.EnumItems.size());
  // At level 2 a link column writes "Name(Table)" in 35 characters followed by 5 zero bytes, so
  // the entry keeps the length of a plain 40-character name. Its width must fit in one byte, that
  // is a Size of at most 256.
  if (Level == 2) {
    W.Zeros(2);
    if (IsLinkType(C.Type)) {
      W.ShortStr(WideToAnsi(C.Name + u"(" + C.LinkedTable + u")"), 35);
      W.Zeros(5);
    } else {
      W.ShortStr(WideToAnsi(C.Name), 40);
    }
    if (width > 255) throw TTdbUnfitDefinition{u"Column width above 256"};
    W.U8(static_cast<uint8_t>(width));
    W.U8(static_cast<uint8_t>(extra));
    W.U8(static_cast<uint8_t>((nibble << 4) | (C.Type & 0x0F)));
  } else if (Level == 3) {
    W.Zeros(2);
    W.ShortStr(WideToAnsi(IsLinkType(C.Type) ? C.Name + u"(" + C.LinkedTable + u")" : C.Name), 40);
    W.U16(width);
    W.U16(static_cast<uint16_t>(extra));
    W.U8(static_cast<uint8_t>(C.Type));
    W.U8(nibble);
    W.Zeros(5);
  } else {
    W.AStr(C.Name, u"Column name");
    W.U16(width);
    W.U8(static_cast<uint8_t>(C.Type));
    // The full options are written with kCurrentEncoding, so a reader takes the word as it stands
    // instead of decoding a nibble.
    W.U32(C.Options | kCurrentEncoding);
    if (IsLinkType(C.Type)) W.AStr(C.LinkedTable, u"Linked table name");
    if (C.Type == tctFloat || C.Type == tctEnum || C.Type == tctTime)
      W.U16(static_cast<uint16_t>(extra));
  }
}

// Builds the whole level 2-4 header as bytes, field by field in the order ReadL24Header reads
// them. The record count is written as 0.
std::vector<uint8_t> BuildL24Header(const TTdbStoredHeader& H, TdwCryptor& Cryptor) {
  const int16_t level = H.Level;
  TTdbHeaderWriter w;
  w.U32(kTdbDataFileMagic);
  w.U16(static_cast<uint16_t>(level));
  if (level >= 3) w.ShortStr(WideToAnsi(H.CollationName), 3);
  w.I32(0);
  w.U16(H.RecordSize);
  w.U16(H.ColumnCount);
  if (level == 4) w.I32(H.Capacity);
  const int32_t slots = MaxIndexNames(level);
  // More names than the level has slots is rejected; the unused slots are then zero-filled, so the
  // region has the 2 + 45 * slots bytes ReadL24Header skips over.
  if (H.IndexNames.size() > static_cast<size_t>(slots)) throw TTdbUnfitDefinition{u"Index names"};
  w.U16(static_cast<uint16_t>(H.IndexNames.size()));
  for (const auto& n : H.IndexNames) w.ShortStr(WideToAnsi(n), 44);
  w.Zeros(45 * (slots - H.IndexNames.size()));
  for (const auto& c : H.Columns) WriteL24Column(w, level, c);
  w.ShortStr(ScrambleText(H.AnsiPassword), 10);
  if (level == 4) {
    // Level-4 check block: 40 random letters, with the record size stored at position 7 and the
    // column count at 31. The block is written as little-endian UTF-16 and enciphered with
    // Cryptor.
    std::mt19937 rng = NewRng();
    std::u16string block(40, u'a');
    for (auto& c : block) c = RandomLetter(rng);
    block[7] = static_cast<char16_t>(H.RecordSize);
    block[31] = static_cast<char16_t>(H.ColumnCount);
    uint8_t b[80];
    for (int i = 0; i < 40; ++i) WriteLE16(b + 2 * i, block[static_cast<size_t>(i)]);
    Cryptor.EncryptBlock(b, 80);
    w.U16(40);
    w.Bytes(b, 80);
  }
  // No count is written before the items; the reader relies on the Extra value WriteL24Column
  // wrote for each enum column.
  for (const auto& c : H.Columns)
    for (const auto& item : c.EnumItems) w.ShortStr(WideToAnsi(item), 20);
  if (level <= 3) {
    for (const auto& c : H.Columns)
      if (c.Options & kFormula) w.ShortStr(WideToAnsi(c.Calculation), 255);
  } else {
    uint16_t count = 0;
    for (const auto& c : H.Columns) count += c.Calculation.empty() ? 0 : 1;
    w.U16(count);
    for (size_t i = 0; i < H.Columns.size(); ++i) {
      if (H.Columns[i].Calculation.empty()) continue;
      w.U16(static_cast<uint16_t>(i + 1));
      w.WStr(H.Columns[i].Calculation, u"Formula");
    }
  }
  for (const auto& c : H.Columns)
    if (c.Options & kRange) w.Bytes(c.Range.data(), 16);
  if (level == 4) {
    w.U16(static_cast<uint16_t>(H.Keys.size()));
    for (const auto& k : H.Keys) {
      w.U8(k.Primary ? 1 : 0);
      w.AStr(k.Name, u"Key name");
      w.AStr(k.Columns, u"Key columns");
    }
    w.U16(static_cast<uint16_t>(H.Checks.size()));
    for (const auto& c : H.Checks) {
      w.AStr(c.Name, u"Check name");
      w.WStr(c.Condition, u"Check condition");
    }
    w.U16(static_cast<uint16_t>(H.ForeignKeys.size()));
    for (const auto& f : H.ForeignKeys) {
      w.AStr(f.Name, u"Foreign key name");
      w.AStr(f.ParentTable, u"Parent table name");
      w.WStr(f.ParentColumns, u"Parent columns");
      w.WStr(f.Columns, u"Foreign key columns");
      w.U8(f.UpdateAction);
      // The update action is written twice, matching the copy byte that ReadL24Header reads and
      // discards.
      w.U8(f.UpdateAction);
      w.U8(f.DeleteAction);
    }
  }
  if (H.HasRecordIdVector) {
    w.Bytes(H.RecordIdVector.data(), 50);
    w.I32(H.NextRecordId);
  }
  return w.B;
}

// ---------------------------------------------------------------------------
// Level 5-6 definition stream

void ReadDefinitionStream(TTdbHeaderReader& R, TTdbStoredHeader& H,
                          const std::u16string& Password) {
  // A wrong key deciphers to noise: the signature tells.
  if (R.U16() != 40) R.Fail(38);
  // The signature of 40 units is read right after its length word of 40.
  const std::u16string sig = R.Units(40);
  if (sig[7] != u't' || sig[24] != u'd' || sig[37] != u'b') R.Fail(38);
  const std::u16string stored = R.FixedWStr(40, 38);
  // Level 5 keeps the password scrambled through the ANSI code page; level 6 scrambles the UTF-16
  // text directly. BuildDefinitionStream uses the same per-level form, and any mismatch with
  // Password gives 38.
  const std::u16string password =
      H.Level == 5 ? AnsiToWide(ScrambleText(WideToAnsi(stored))) : ScrambleText(stored);
  if (password != Password) R.Fail(38);

  H.CollationName = R.WStr();
  H.Capacity = R.I32();
  // After the capacity come a 32-bit field and, after the record size, a 16-bit field; both are
  // read and dropped here, and BuildDefinitionStream writes 0 for each.
  if (H.Capacity < 1) R.Fail(134);
  R.I32();
  H.RecordSize = R.U16();
  R.U16();
  H.RecordIdIndexSpec = R.WStr();
  // The record-id options byte is present only when a record-id index specification is.
  if (!H.RecordIdIndexSpec.empty()) H.RecordIdOptions = R.U8();
  // Only level 6 lists user-defined types.
  if (H.Level >= 6) {
    const uint16_t n = R.U16();
    for (int i = 0; i < n; ++i) {
      TTdbUserType t;
      t.Name = R.WStr();
      t.TypeCode = static_cast<int16_t>(R.U16());
      t.SuperTypeCode = static_cast<int16_t>(R.U16());
      H.Types.push_back(std::move(t));
    }
  }
  H.ColumnCount = R.U16();
  if (H.ColumnCount < 1 || H.ColumnCount > kTdbMaxColumns) R.Fail(134);
  H.Columns.resize(H.ColumnCount);
  for (auto& c : H.Columns) {
    c.Type = R.U8();
    c.Name = R.WStr();
    c.Options = R.U32();
    c.Size = R.U16();
    c.Calculation = R.WStr();
    // A leading '@' is the default-value mark BuildDefinitionStream adds. It is removed here, and
    // after reading the kFormula bit in Options is what tells a default from a formula.
    if (!c.Calculation.empty() && c.Calculation[0] == u'@') c.Calculation.erase(0, 1);
    switch (c.Type) {
      case tctString:
      case tctWideString:
        c.CollationName = R.WStr();
        c.MaxLength = R.U16();
        break;
      case tctFloat:
        c.Scale = R.U8();
        break;
      case tctTime:
        c.Precision = R.U8();
        break;
      case tctMemo:
      case tctWideMemo:
        c.CollationName = R.WStr();
        break;
      case tctEnum:
        c.EnumItems = SplitLines(R.WStr());
        break;
      case tctLink:
      case tctRelation:
        c.LinkedTable = R.WStr();
        break;
      default:
        // The other types carry no extra fields. Unknown type codes, and codes 14 and 15, mean a
        // damaged header.
        if (!IsKnownColumnType(c.Type) || c.Type == 14 || c.Type == 15) R.Fail(134);
        break;
    }
  }
  const uint16_t keys = R.U16();
  for (int i = 0; i < keys; ++i) {
    TTdbKeyDef k;
    k.Primary = R.U8() != 0;
    k.Name = R.WStr();
    k.Columns = R.WStr();
    H.Keys.push_back(std::move(k));
  }
  const uint16_t checks = R.U16();
  for (int i = 0; i < checks; ++i) {
    TTdbCheckDef c;
    c.Name = R.WStr();
    c.Condition = R.WStr();
    // A third text follows each check; it is read and dropped, and BuildDefinitionStream writes it
    // empty.
    R.WStr();
    H.Checks.push_back(std::move(c));
  }
  const uint16_t fks = R.U16();
  for (int i = 0; i < fks; ++i) {
    TTdbForeignKeyDef f;
    f.Name = R.WStr();
    f.Columns = R.WStr();
    f.ParentTable = R.WStr();
    f.ParentColumns = R.WStr();
    f.UpdateAction = R.U8();
    f.DeleteAction = R.U8();
    H.ForeignKeys.push_back(std::move(f));
  }
}

// Writes the definition stream field by field in the order ReadDefinitionStream reads it, starting
// with the length-prefixed signature and the 40-unit scrambled password. The bytes are returned as
// they are: this function does no enciphering.
std::vector<uint8_t> BuildDefinitionStream(const TTdbStoredHeader& H,
                                           const std::u16string& Password) {
  TTdbHeaderWriter w;
  w.WStr(NewSignature(), u"");
  std::u16string stored =
      H.Level == 5 ? AnsiToWide(ScrambleText(WideToAnsi(Password))) : ScrambleText(Password);
  w.FixedWStr(stored, 40);
  w.WStr(H.CollationName, u"Collation name");
  w.I32(H.Capacity);
  w.I32(0);
  w.U16(H.RecordSize);
  w.U16(0);
  w.WStr(H.RecordIdIndexSpec, u"Record-id index");
  if (!H.RecordIdIndexSpec.empty()) w.U8(H.RecordIdOptions);
  if (H.Level >= 6) {
    w.U16(static_cast<uint16_t>(H.Types.size()));
    for (const auto& t : H.Types) {
      w.WStr(t.Name, u"Type name");
      w.U16(static_cast<uint16_t>(t.TypeCode));
      w.U16(static_cast<uint16_t>(t.SuperTypeCode));
    }
  }
  w.U16(H.ColumnCount);
  for (const auto& c : H.Columns) {
    w.U8(static_cast<uint8_t>(c.Type));
    w.WStr(c.Name, u"Column name");
    w.U32(c.Options);
    w.U16(static_cast<uint16_t>(c.Size));
    // A default value (no formula bit) is marked so that readers tell the kinds apart.
    w.WStr(!c.Calculation.empty() && !(c.Options & kFormula) ? u"@" + c.Calculation : c.Calculation,
           u"Formula");
    switch (c.Type) {
      case tctString:
      case tctWideString:
        w.WStr(c.CollationName, u"Collation name");
        w.U16(static_cast<uint16_t>(c.MaxLength));
        break;
      case tctFloat:
        w.U8(static_cast<uint8_t>(c.Scale));
        break;
      case tctTime:
        w.U8(static_cast<uint8_t>(c.Precision));
        break;
      case tctMemo:
      case tctWideMemo:
        w.WStr(c.CollationName, u"Collation name");
        break;
      case tctEnum:
        w.WStr(JoinLines(c.EnumItems), u"Enumeration items");
        break;
      case tctLink:
      case tctRelation:
        w.WStr(c.LinkedTable, u"Linked table name");
        break;
      default:
        break;
    }
  }
  w.U16(static_cast<uint16_t>(H.Keys.size()));
  for (const auto& k : H.Keys) {
    w.U8(k.Primary ? 1 : 0);
    w.WStr(k.Name, u"Key name");
    w.WStr(k.Columns, u"Key columns");
  }
  w.U16(static_cast<uint16_t>(H.Checks.size()));
  for (const auto& c : H.Checks) {
    w.WStr(c.Name, u"Check name");
    w.WStr(c.Condition, u"Check condition");
    w.WStr(u"", u"");
  }
  w.U16(static_cast<uint16_t>(H.ForeignKeys.size()));
  for (const auto& f : H.ForeignKeys) {
    w.WStr(f.Name, u"Foreign key name");
    w.WStr(f.Columns, u"Foreign key columns");
    w.WStr(f.ParentTable, u"Parent table name");
    w.WStr(f.ParentColumns, u"Parent columns");
    w.U8(f.UpdateAction);
    w.U8(f.DeleteAction);
  }
  return w.B;
}

// ---------------------------------------------------------------------------
// Column definitions <-> stored columns

std::unique_ptr<TTdbColumnDef> MakeColumnDef(const TTdbStoredColumn& C, int16_t Level,
                                             const std::u16string& TableName) {
  // Builds a column definition from a stored column through the type-specific factories. kNullable
  // decides nullability for every type, while kNullByte is passed on only for date and time types.
  const bool nullable = (C.Options & kNullable) != 0;
  const bool nullByte = (C.Options & kNullByte) != 0;
  std::unique_ptr<TTdbColumnDef> def;
  switch (C.Type) {
    case tctString:
    case tctWideString: {
      // The string length comes from the stored size, depending on whether this nullable column at
      // this level has a null byte.
      const int32_t len =
          StringLengthFromSize(C.Type, nullable && MayHaveNullByte(C.Type, Level), C.Size);
      def = CreateStringColumnDef(C.Name, C.Type, len, nullable, C.CollationName, Level, C.Options);
      break;
    }
    case tctMemo:
    case tctWideMemo:
      def = CreateStringColumnDef(C.Name, C.Type, INT32_MAX, nullable, C.CollationName, Level,
                                  C.Options);
      break;
    case tctChar:
      def = CreateColumnDef(C.Name, TTdbDataType::GetDataType(C.Type, nullable, Level), C.Options);
      if (auto* t = dynamic_cast<TTdbTextColumnDef*>(def.get()))
        t->FCollationName = C.CollationName;
      break;
    case tctFloat: {
      // Out-of-range stored values are clamped: a float scale to 0-15, so a stored 20 gives 15,
      // and a time precision to 1-4. Date and datetime columns always get precision 4.
      const int16_t scale = std::clamp<int16_t>(C.Scale, 0, 15);
      def = CreateColumnDef(C.Name, TTdbDataType::GetFloatType(nullable, scale, Level), C.Options);
      if (auto* n = dynamic_cast<TTdbNumberColumnDef*>(def.get())) n->FScale = scale;
      break;
    }
    case tctDate:
    case tctDateTime:
    case tctTime: {
      const int16_t precision = C.Type == tctTime ? std::clamp<int16_t>(C.Precision, 1, 4) : 4;
      def = CreateColumnDef(
          C.Name, TTdbDataType::GetDateTimeType(C.Type, nullable, precision, nullByte, Level),
          C.Options);
      if (auto* t = dynamic_cast<TTdbTimeColumnDef*>(def.get())) t->FPrecision = precision;
      break;
    }
    case tctEnum:
      def = CreateColumnDef(
          C.Name, TTdbDataType::GetEnumType(u"", C.EnumItems, false, nullable, Level), C.Options);
      break;
    case tctBinary:
      def = CreateColumnDef(C.Name, TTdbDataType::GetDataType(C.Type, nullable, C.Size, Level),
                            C.Options);
      break;
    default:
      def = CreateColumnDef(C.Name, TTdbDataType::GetDataType(C.Type, nullable, Level), C.Options);
      break;
  }
  // A null definition from the factories is passed on to the caller as null.
  if (!def) return nullptr;
  if (!C.Calculation.empty()) def->SetCalculationSource(C.Calculation);
  if (auto* a = dynamic_cast<TTdbAdlColumnDef*>(def.get()))
    a->LinkedTable = C.LinkedTable == u"@" ? TableName : C.LinkedTable;
  if (auto* r = dynamic_cast<TTdbRecordIdColumnDef*>(def.get())) {
    r->IndexSpec = C.IndexSpec;
    r->IdOptions = C.IdOptions;
    r->IndexVector = C.IndexVector;
  }
  def->FRangeRecord = C.Range;
  return def;
}

// Inverse of MakeColumnDef: it reads back each detail from whichever data type or
// column-definition class holds it. An unbounded string stores MaxLength 0.
TTdbStoredColumn ToStored(const TTdbColumnDef& D) {
  TTdbStoredColumn c;
  c.Type = D.ColumnType();
  c.Name = D.Name;
  c.Options = D.Options;
  c.Size = D.Size;
  c.Calculation = D.CalculationSource();
  c.Range = D.FRangeRecord;
  if (auto* s = dynamic_cast<const TTdbStringType*>(D.DataType)) {
    c.CollationName = s->FCollationName;
    c.MaxLength = s->IsUnbounded() ? 0 : s->FMaxLength;
  }
  if (auto* t = dynamic_cast<const TTdbTextColumnDef*>(&D))
    if (c.CollationName.empty()) c.CollationName = t->FCollationName;
  if (auto* f = dynamic_cast<const TTdbFloatType*>(D.DataType)) c.Scale = f->FScale;
  // The number column definition's scale is assigned after the float type's and so overrides it.
  if (auto* n = dynamic_cast<const TTdbNumberColumnDef*>(&D)) c.Scale = n->FScale;
  if (auto* t = dynamic_cast<const TTdbDateTimeType*>(D.DataType)) c.Precision = t->FPrecision;
  if (auto* e = dynamic_cast<const TTdbEnumType*>(D.DataType))
    for (const auto& item : e->FEnumItems) c.EnumItems.push_back(item.Name);
  if (auto* a = dynamic_cast<const TTdbAdlColumnDef*>(&D)) c.LinkedTable = a->LinkedTable;
  if (auto* r = dynamic_cast<const TTdbRecordIdColumnDef*>(&D)) {
    c.IndexSpec = r->IndexSpec;
    c.StartValue = r->StartValue;
    c.IdOptions = r->IdOptions;
    c.IndexVector = r->IndexVector;
  }
  return c;
}

// Names every column uniquely: empty names become "Column<n>", repeats get "_<n>".
void RepairNames(std::vector<std::u16string>& Names) {
  // An empty name at index i becomes "Column" followed by i + 2, so index 0 gives "Column2". A
  // name equal, by SameIdentifier, to an earlier one gets a suffix "_k" for the first k from 2 up
  // whose result matches no other name, earlier or later. The base is cut short so that base plus
  // suffix stays within kMaxColumnNameLength. For example, ["A","A","A"] becomes
  // ["A","A_2","A_3"].
  std::map<std::u16string, int64_t> tried;
  for (size_t i = 0; i < Names.size(); ++i) {
    if (Names[i].empty()) Names[i] = u"Column" + Num(static_cast<int64_t>(i) + 2);
    auto taken = [&](const std::u16string& N, size_t Upto) {
      for (size_t j = 0; j < Upto; ++j)
        if (SameIdentifier(Names[j], N)) return true;
      return false;
    };
    if (!taken(Names[i], i)) continue;
    // Numbers already tried for a base are not tried again: a thousand equal
    // names stay a linear amount of work.
    int64_t& next = tried[Names[i]];
    for (int64_t k = std::max<int64_t>(next, 2);; ++k) {
      next = k + 1;
      const std::u16string suffix = u"_" + Num(k);
      std::u16string base = Names[i].substr(0, kMaxColumnNameLength - suffix.size());
      if (!taken(base + suffix, i) && !taken(base + suffix, Names.size())) {
        Names[i] = base + suffix;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Level 5-6 fixed part, and what a level can hold

uint32_t ReadL56FixedHeader(const uint8_t* Fixed, TTdbStoredHeader& H,
                            const std::u16string& FileName) {
  // Fixed points at the 4529-byte fixed part. The function returns the length of the definition
  // stream stored at kTdbL5DefinitionLengthOffset and does not check that length here. The method
  // byte at offset 6 is not read.
  H.RecordCount = ReadLEI32(Fixed + kTdbL5CountOffset);
  H.NextRecordId = ReadLEI32(Fixed + kTdbL5NextRecordIdOffset);
  const uint16_t n = ReadLE16(Fixed + kTdbL5IndexNamesOffset);
  // The region holds 50 slots of 90 bytes after its 2-byte count (2 + 4500 = 4502 bytes). Each
  // slot is a 2-byte length followed by at most 44 UTF-16 units, so a count above 50 or a length
  // above 44 means a damaged header.
  if (n > 50) throw ETdbEngine(134, FileName);
  for (int i = 0; i < n; ++i) {
    const uint8_t* slot = Fixed + kTdbL5IndexNamesOffset + 2 + 90 * i;
    const uint16_t len = ReadLE16(slot);
    if (len > kTdbMaxIndexNameLength) throw ETdbEngine(134, FileName);
    std::u16string name(len, u'\0');
    for (int k = 0; k < len; ++k) name[static_cast<size_t>(k)] = ReadLE16(slot + 2 + 2 * k);
    CheckStoredIndexName(name, H.Level, FileName);
    H.IndexNames.push_back(std::move(name));
  }
  return ReadLE32(Fixed + kTdbL5DefinitionLengthOffset);
}

// The header opens with magic, level and method byte, then four 32-bit fields; only the next
// record id, at offset 15, holds a value here, and the other three, the record count at offset 7
// among them, are written as 0. The names follow at offset 23, and the definition length and bytes
// at 4525 and 4529. No padding is added here.
std::vector<uint8_t> BuildL56Header(const TTdbStoredHeader& H, uint8_t MethodByte,
                                    const std::vector<uint8_t>& Definition) {
  TTdbHeaderWriter w;
  w.U32(kTdbDataFileMagic);
  w.U16(static_cast<uint16_t>(H.Level));
  w.U8(MethodByte);
  w.I32(0);
  w.I32(0);
  w.I32(H.NextRecordId);
  w.I32(0);
  w.U16(static_cast<uint16_t>(H.IndexNames.size()));
  // Each name needs at most 44 units and the list at most 50 names, because both zero-fill counts
  // are computed as unsigned sizes; FitToLevel checks both limits.
  for (const auto& n : H.IndexNames) {
    w.U16(static_cast<uint16_t>(n.size()));
    w.Units(n);
    w.Zeros(88 - 2 * n.size());
  }
  w.Zeros(90 * (50 - H.IndexNames.size()));
  w.U32(static_cast<uint32_t>(Definition.size()));
  w.Bytes(Definition.data(), Definition.size());
  return w.B;
}

// Throws TTdbUnfitDefinition naming the first feature of H that its level cannot hold. Keys, check
// constraints, foreign keys and default values all need level 4 or above; level 2 allows only
// column types up to 15; levels 2-3 limit formulas to 255 characters and column names to 40;
// levels 2-4 limit enumeration items to 20 characters.
void FitToLevel(TTdbStoredHeader& H) {
  const int16_t level = H.Level;
  if (level <= 3 && (!H.Keys.empty() || !H.Checks.empty() || !H.ForeignKeys.empty()))
    throw TTdbUnfitDefinition{u"Keys, check constraints and foreign keys"};
  for (const auto& c : H.Columns) {
    if (level == 2 && c.Type > 15)
      throw TTdbUnfitDefinition{u"Column type " + ColumnTypeName(c.Type)};
    if (level <= 3 && !c.Calculation.empty() && !(c.Options & kFormula))
      throw TTdbUnfitDefinition{u"Default values"};
    if (level <= 3 && c.Calculation.size() > 255)
      throw TTdbUnfitDefinition{u"Formulas above 255 characters"};
    if (level <= 4)
      for (const auto& item : c.EnumItems)
        if (item.size() > 20) throw TTdbUnfitDefinition{u"Enumeration items above 20 characters"};
    if (level <= 3 && c.Name.size() > 40)
      throw TTdbUnfitDefinition{u"Column names above 40 characters"};
  }
  // Range records cannot be made up: a column hands on the one it was read witH.
  for (const auto& c : H.Columns) {
    // Only levels 2-4 store range records. Each one must be exactly 16 bytes and is appended to
    // H.Ranges.
    if (level > 4 || !(c.Options & kRange)) continue;
    if (c.Range.size() != 16) throw TTdbUnfitDefinition{u"Range records"};
    H.Ranges.emplace_back();
    std::copy(c.Range.begin(), c.Range.end(), H.Ranges.back().begin());
  }
  // Index names must fit the level's slot count, and each name must fit in 44 characters.
  if (H.IndexNames.size() > static_cast<size_t>(MaxIndexNames(level)))
    throw TTdbUnfitDefinition{u"Index names"};
  for (const auto& n : H.IndexNames)
    if (n.size() > kTdbMaxIndexNameLength)
      throw TTdbUnfitDefinition{u"Index names above 44 characters"};
}

}  // namespace tdb
