#include "engine/table/TdbHeapDataFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbData.h"
#include "engine/table/TdbDefinitions.h"

namespace tdb {

namespace {

// ---------------------------------------------------------------------------
// The header as stored, before it becomes column definitions.

struct StoredColumn {
  int16_t Type = 0;
  std::u16string Name;
  uint32_t Options = 0;
  int32_t Size = 0;  // record width
  std::u16string Calculation;
  std::u16string CollationName;
  int32_t MaxLength = 0;
  int16_t Scale = 0;
  int16_t Precision = 4;
  int32_t Extra = 0;  // levels 2-4: the entry's extra value
  std::vector<std::u16string> EnumItems;
  std::u16string LinkedTable;
  std::u16string IndexSpec;          // RecordId
  int32_t StartValue = 1;            // RecordId
  uint8_t IdOptions = 0;             // RecordId, levels 5-6
  std::vector<uint8_t> IndexVector;  // RecordId, levels 2-4: 50 bytes as read
  std::vector<uint8_t> Range;        // levels 2-4, with option 0x02: 16 bytes
};

struct StoredHeader {
  int16_t Level = 0;
  int32_t RecordCount = 0;
  int32_t NextRecordId = 1;
  std::vector<std::u16string> IndexNames;
  int32_t Capacity = kTdbDefaultCapacity;
  std::u16string CollationName;
  uint16_t RecordSize = 0;
  uint16_t ColumnCount = 0;  // as stored (levels 2-4: top bit cleared)
  std::u16string RecordIdIndexSpec;
  uint8_t RecordIdOptions = 0;
  std::array<uint8_t, 50> RecordIdVector{};
  bool HasRecordIdVector = false;
  std::vector<StoredColumn> Columns;
  TTdbUserTypes Types;
  TTdbCheckDefs Checks;
  TTdbKeyDefs Keys;
  TTdbForeignKeyDefs ForeignKeys;
  std::vector<std::array<uint8_t, 16>> Ranges;
  std::string AnsiPassword;     // levels 2-4, untransformed bytes
  std::u16string WidePassword;  // levels 5-6, as stored (transformed)
  std::array<uint8_t, 80> CheckBlock{};
  int64_t HeaderLength = 0;
};

// Content the level cannot hold; NewFile reports it as error 117.
struct Unfit {
  std::u16string What;
};

constexpr uint32_t kFormula = 0x01;
constexpr uint32_t kRange = 0x02;
constexpr uint32_t kNullByte = 0x08;
constexpr uint32_t kNullable = 0x20;
constexpr uint32_t kUnique = 0x40;
constexpr uint32_t kCurrentEncoding = 0x80;

bool IsLinkType(int16_t T) { return T == tctLink || T == tctRelation; }

// ---------------------------------------------------------------------------
// Reading: a cursor over bytes that come either from memory or, lazily, from
// the file. Running past the end raises ETdbEngine(Reason).

class Reader {
 public:
  using Fetch = std::function<void(int64_t Offset, uint8_t* Dest, int64_t Count)>;

  Reader(const uint8_t* Data, size_t Size, int16_t Reason, const std::u16string& FileName)
      : FData(Data), FLimit(static_cast<int64_t>(Size)), FReason(Reason), FFileName(FileName) {}
  Reader(Fetch F, int64_t Start, int64_t Limit, int16_t Reason, const std::u16string& FileName)
      : FFetch(std::move(F)),
        FStart(Start),
        FLimit(Limit - Start),
        FReason(Reason),
        FFileName(FileName) {}

  int64_t Pos() const { return FPos; }
  int64_t Remaining() const { return FLimit - FPos; }
  [[noreturn]] void Fail(int16_t Reason) const { throw ETdbEngine(Reason, FFileName); }
  [[noreturn]] void Fail() const { Fail(FReason); }

  const uint8_t* Take(int64_t N) {
    if (N < 0 || N > FLimit - FPos) Fail();
    const uint8_t* p;
    if (FFetch) {
      const int64_t end = FPos + N;
      if (end > static_cast<int64_t>(FBuffer.size())) {
        const int64_t have = static_cast<int64_t>(FBuffer.size());
        const int64_t want = std::min<int64_t>(FLimit, std::max<int64_t>({end, have * 2, 8192}));
        FBuffer.resize(static_cast<size_t>(want));
        FFetch(FStart + have, FBuffer.data() + have, want - have);
      }
      p = FBuffer.data() + FPos;
    } else {
      p = FData + FPos;
    }
    FPos += N;
    return p;
  }
  void Skip(int64_t N) { Take(N); }
  void SkipTo(int64_t Pos) {
    if (Pos < FPos) Fail();
    Take(Pos - FPos);
  }
  uint8_t U8() { return *Take(1); }
  uint16_t U16() { return ReadLE16(Take(2)); }
  uint32_t U32() { return ReadLE32(Take(4)); }
  int32_t I32() { return ReadLEI32(Take(4)); }
  std::u16string Units(int64_t N) {
    const uint8_t* p = Take(2 * N);
    std::u16string s(static_cast<size_t>(N), u'\0');
    for (int64_t i = 0; i < N; ++i) s[static_cast<size_t>(i)] = ReadLE16(p + 2 * i);
    return s;
  }
  // 16-bit length, then UTF-16 code units.
  std::u16string WStr() { return Units(U16()); }
  // A string padded with zero units to N units.
  std::u16string FixedWStr(int64_t N, int16_t Reason) {
    const uint16_t len = U16();
    if (len > N) Fail(Reason);
    std::u16string s = Units(N);
    s.resize(len);
    return s;
  }
  // 16-bit length, then ANSI bytes.
  std::string AStr() {
    const uint16_t len = U16();
    const uint8_t* p = Take(len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  // A short string of capacity Cap: a length byte and Cap bytes.
  std::string ShortStr(int Cap) {
    const uint8_t* p = Take(1 + Cap);
    if (p[0] > Cap) Fail();
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
  }

 private:
  Fetch FFetch;
  const uint8_t* FData = nullptr;
  int64_t FStart = 0;
  int64_t FLimit;
  int64_t FPos = 0;
  int16_t FReason;
  const std::u16string& FFileName;
  std::vector<uint8_t> FBuffer;
};

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  std::vector<uint8_t> B;

  void U8(uint8_t V) { B.push_back(V); }
  void U16(uint16_t V) {
    B.push_back(static_cast<uint8_t>(V));
    B.push_back(static_cast<uint8_t>(V >> 8));
  }
  void U32(uint32_t V) {
    for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
  }
  void I32(int32_t V) { U32(static_cast<uint32_t>(V)); }
  void Bytes(const void* P, size_t N) {
    const uint8_t* p = static_cast<const uint8_t*>(P);
    B.insert(B.end(), p, p + N);
  }
  void Zeros(size_t N) { B.insert(B.end(), N, 0); }
  void Units(const std::u16string& S) {
    for (char16_t c : S) U16(c);
  }
  void WStr(const std::u16string& S, const char16_t* What) {
    if (S.size() > 65535) throw Unfit{What};
    U16(static_cast<uint16_t>(S.size()));
    Units(S);
  }
  void FixedWStr(const std::u16string& S, size_t N) {
    const std::u16string s = S.substr(0, N);
    U16(static_cast<uint16_t>(s.size()));
    Units(s);
    Zeros(2 * (N - s.size()));
  }
  void AStr(const std::u16string& S, const char16_t* What) {
    if (S.size() > 65535) throw Unfit{What};
    const std::string a = WideToAnsi(S);
    U16(static_cast<uint16_t>(a.size()));
    Bytes(a.data(), a.size());
  }
  // Short string of capacity Cap; longer text is cut.
  void ShortStr(const std::string& S, int Cap) {
    const size_t n = std::min<size_t>(S.size(), static_cast<size_t>(Cap));
    U8(static_cast<uint8_t>(n));
    Bytes(S.data(), n);
    Zeros(static_cast<size_t>(Cap) - n);
  }
};

// ---------------------------------------------------------------------------
// Texts

char16_t RandomLetter(std::mt19937& Rng) {
  return static_cast<char16_t>(u'a' + std::uniform_int_distribution<int>(0, 25)(Rng));
}

std::mt19937 NewRng() {
  std::random_device rd;
  return std::mt19937(rd());
}

std::u16string NewSignature() {
  std::mt19937 rng = NewRng();
  std::u16string s(40, u'a');
  for (auto& c : s) c = RandomLetter(rng);
  s[7] = u't';
  s[24] = u'd';
  s[37] = u'b';
  return s;
}

// Upper case of Windows-1252 text.
std::string AnsiUpper(std::string S) {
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

bool IsNameLetter(char16_t C) {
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
  size_t n = 0;
  while (n < S.size() &&
         (IsNameLetter(S[n]) || (S[n] >= u'0' && S[n] <= u'9') || S[n] == u'.' || S[n] == u'_'))
    ++n;
  std::u16string r = S.substr(0, n);
  while (!r.empty() && r.back() == u'_') r.pop_back();
  return r;
}

std::u16string Num(int64_t V) {
  std::u16string s;
  const std::string a = std::to_string(V);
  s.assign(a.begin(), a.end());
  return s;
}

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

std::vector<std::u16string> SplitLines(const std::u16string& S) {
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

std::u16string JoinLines(const std::vector<std::u16string>& Items) {
  std::u16string s;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) s += u'\n';
    s += Items[i];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Option nibble of levels 2-4

bool MayBeNullable(int16_t T, int16_t Level) {
  if (T == tctRecordId) return false;
  if (Level <= 3) return T != tctChar && T != tctString && T != tctWideString;
  return true;
}

uint32_t NibbleToOptions(uint8_t N, int16_t T, int16_t Level) {
  uint32_t o = N & 0x0F;
  if ((o & kNullByte) || (MayBeNullable(T, Level) && EncodesNullInValue(T))) o |= kNullable;
  if ((o & kNullByte) && (T == tctRecordId || T == tctLink)) {
    o |= kUnique;
    o &= ~kNullByte;
  }
  return o;
}

uint8_t OptionsToNibble(uint32_t O) {
  if (O & kUnique) return static_cast<uint8_t>((O & 0x07) | 0x08);
  return static_cast<uint8_t>(O & 0x0F);
}

// ---------------------------------------------------------------------------
// Level 2-4 header

std::u16string ReadAnsi(Reader& R) { return AnsiToWide(R.AStr()); }

void ReadL24Column(Reader& R, int16_t Level, StoredColumn& C) {
  if (Level == 2) {
    R.Skip(2);
    C.Name = AnsiToWide(R.ShortStr(40));
    const uint8_t width = R.U8();
    C.Extra = R.U8();
    const uint8_t tb = R.U8();
    C.Type = tb & 0x0F;
    C.Options = NibbleToOptions(tb >> 4, C.Type, Level);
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
    if (open != std::u16string::npos) {
      size_t close = C.Name.find(u')', open);
      if (close == std::u16string::npos) close = C.Name.size();
      C.LinkedTable = C.Name.substr(open + 1, close - open - 1);
      C.Name.resize(open);
    }
  }
  if (C.Type == tctFloat) C.Scale = static_cast<int16_t>(C.Extra & 0x0F);
  if (C.Type == tctTime) C.Precision = C.Size - 1 < 3 ? 2 : 3;
}

void ReadL24Header(Reader& R, StoredHeader& H) {
  const int16_t level = H.Level;
  R.Skip(6);
  if (level >= 3) H.CollationName = AnsiToWide(R.ShortStr(3));
  H.RecordCount = R.I32();
  H.RecordSize = R.U16();
  H.ColumnCount = R.U16() & 0x7FFF;
  if (level == 4) H.Capacity = R.I32();
  if (H.ColumnCount == 0 || H.ColumnCount > kTdbMaxColumns || H.RecordSize == 0 ||
      H.RecordSize >= 32768 || H.Capacity < 1)
    R.Fail(134);

  const int32_t slots = MaxIndexNames(level);
  const int64_t region = R.Pos();
  const uint16_t n = R.U16();
  if (n > slots) R.Fail(134);
  for (int i = 0; i < n; ++i) H.IndexNames.push_back(AnsiToWide(R.ShortStr(44)));
  R.SkipTo(region + 2 + 45 * slots);

  H.Columns.resize(H.ColumnCount);
  for (auto& c : H.Columns) ReadL24Column(R, level, c);

  H.AnsiPassword = ScrambleText(R.ShortStr(10));
  if (level == 4) {
    if (R.U16() != 40) R.Fail(134);
    std::memcpy(H.CheckBlock.data(), R.Take(80), 80);
  }
  for (auto& c : H.Columns) {
    if (c.Type != tctEnum) continue;
    // Enum values are one byte, so no enum has more than 255 items.
    if (c.Extra > 255) R.Fail(134);
    for (int i = 0; i < c.Extra; ++i) c.EnumItems.push_back(AnsiToWide(R.ShortStr(20)));
  }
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
  const bool hasRecordId = std::any_of(H.Columns.begin(), H.Columns.end(),
                                       [](const StoredColumn& c) { return c.Type == tctRecordId; });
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
                            const std::vector<StoredColumn>& Columns) {
  if (ReadLE16(V.data()) == 0xFFFF) {
    const uint8_t len = std::min<uint8_t>(V[5], 44);
    return AnsiToWide(std::string(reinterpret_cast<const char*>(V.data() + 6), len));
  }
  std::u16string spec;
  for (int i = 0; i < 10; ++i) {
    const uint16_t col = ReadLE16(V.data() + 5 * i) & 0x7FFF;
    if (col == 0) break;
    if (col > Columns.size()) return {};
    if (!spec.empty()) spec += u',';
    spec += Columns[col - 1].Name;
  }
  return spec;
}

std::u16string Trim(const std::u16string& S) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] == u' ') ++b;
  while (e > b && S[e - 1] == u' ') --e;
  return S.substr(b, e - b);
}

// Whether the vector a record-id column was read with still describes its
// index over these columns: the same specification, and every level's column
// of the same width and type.
bool VectorStillHolds(const StoredColumn& RecordId, const std::vector<StoredColumn>& Columns) {
  if (RecordId.IndexVector.size() != 50) return false;
  std::array<uint8_t, 50> v;
  std::copy(RecordId.IndexVector.begin(), RecordId.IndexVector.end(), v.begin());
  if (ReadLE16(v.data()) == 0xFFFF) return VectorToSpec(v, Columns) == RecordId.IndexSpec;
  for (int i = 0; i < 10; ++i) {
    const uint8_t* level = v.data() + 5 * i;
    const uint16_t col = ReadLE16(level) & 0x7FFF;
    if (col == 0) break;
    if (col > Columns.size()) return false;
    const StoredColumn& c = Columns[col - 1];
    if (ReadLE16(level + 2) != static_cast<uint16_t>(c.Size) || level[4] != c.Type) return false;
  }
  return VectorToSpec(v, Columns) == RecordId.IndexSpec;
}

// The vector the header stores for a record-id column: the one it was read
// with, unchanged (descending levels and calculated indexes live only
// there), or else one built from its specification.
std::array<uint8_t, 50> SpecToVector(const StoredColumn& RecordId,
                                     const std::vector<StoredColumn>& Columns) {
  std::array<uint8_t, 50> v{};
  if (VectorStillHolds(RecordId, Columns)) {
    std::copy(RecordId.IndexVector.begin(), RecordId.IndexVector.end(), v.begin());
    return v;
  }
  std::vector<size_t> levels;
  std::u16string spec = RecordId.IndexSpec;
  size_t start = 0;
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
  if (at < 50) v[at + 4] = (RecordId.Options & kUnique) ? 255 : 0;
  return v;
}

void WriteL24Column(Writer& W, int16_t Level, const StoredColumn& C) {
  const uint8_t nibble = OptionsToNibble(C.Options);
  const uint16_t width = C.Type == tctRelation ? 0 : static_cast<uint16_t>(C.Size - 1);
  int32_t extra = 0;
  if (C.Type == tctFloat)
    extra = C.Scale | 0xF0;
  else if (C.Type == tctTime)
    extra = 5;
  else if (C.Type == tctEnum)
    extra = static_cast<int32_t>(C.EnumItems.size());
  if (Level == 2) {
    W.Zeros(2);
    if (IsLinkType(C.Type)) {
      W.ShortStr(WideToAnsi(C.Name + u"(" + C.LinkedTable + u")"), 35);
      W.Zeros(5);
    } else {
      W.ShortStr(WideToAnsi(C.Name), 40);
    }
    if (width > 255) throw Unfit{u"Column width above 256"};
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
    W.U32(C.Options | kCurrentEncoding);
    if (IsLinkType(C.Type)) W.AStr(C.LinkedTable, u"Linked table name");
    if (C.Type == tctFloat || C.Type == tctEnum || C.Type == tctTime)
      W.U16(static_cast<uint16_t>(extra));
  }
}

std::vector<uint8_t> BuildL24Header(const StoredHeader& H, TdwCryptor& Cryptor) {
  const int16_t level = H.Level;
  Writer w;
  w.U32(kTdbDataFileMagic);
  w.U16(static_cast<uint16_t>(level));
  if (level >= 3) w.ShortStr(WideToAnsi(H.CollationName), 3);
  w.I32(0);
  w.U16(H.RecordSize);
  w.U16(H.ColumnCount);
  if (level == 4) w.I32(H.Capacity);
  const int32_t slots = MaxIndexNames(level);
  if (H.IndexNames.size() > static_cast<size_t>(slots)) throw Unfit{u"Index names"};
  w.U16(static_cast<uint16_t>(H.IndexNames.size()));
  for (const auto& n : H.IndexNames) w.ShortStr(WideToAnsi(n), 44);
  w.Zeros(45 * (slots - H.IndexNames.size()));
  for (const auto& c : H.Columns) WriteL24Column(w, level, c);
  w.ShortStr(ScrambleText(H.AnsiPassword), 10);
  if (level == 4) {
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

void ReadDefinitionStream(Reader& R, StoredHeader& H, const std::u16string& Password) {
  // A wrong key deciphers to noise: the signature tells.
  if (R.U16() != 40) R.Fail(38);
  const std::u16string sig = R.Units(40);
  if (sig[7] != u't' || sig[24] != u'd' || sig[37] != u'b') R.Fail(38);
  const std::u16string stored = R.FixedWStr(40, 38);
  const std::u16string password =
      H.Level == 5 ? AnsiToWide(ScrambleText(WideToAnsi(stored))) : ScrambleText(stored);
  if (password != Password) R.Fail(38);

  H.CollationName = R.WStr();
  H.Capacity = R.I32();
  if (H.Capacity < 1) R.Fail(134);
  R.I32();
  H.RecordSize = R.U16();
  R.U16();
  H.RecordIdIndexSpec = R.WStr();
  if (!H.RecordIdIndexSpec.empty()) H.RecordIdOptions = R.U8();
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

std::vector<uint8_t> BuildDefinitionStream(const StoredHeader& H, const std::u16string& Password) {
  Writer w;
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

std::unique_ptr<TTdbColumnDef> MakeColumnDef(const StoredColumn& C, int16_t Level,
                                             const std::u16string& TableName) {
  const bool nullable = (C.Options & kNullable) != 0;
  const bool nullByte = (C.Options & kNullByte) != 0;
  std::unique_ptr<TTdbColumnDef> def;
  switch (C.Type) {
    case tctString:
    case tctWideString: {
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

StoredColumn ToStored(const TTdbColumnDef& D) {
  StoredColumn c;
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

}  // namespace

// ---------------------------------------------------------------------------

TTdbHeapDataFile::~TTdbHeapDataFile() = default;

int64_t TTdbHeapDataFile::StorageSize() const {
  return FFileOffset + static_cast<int64_t>(std::max(FFileSize, 0)) * FRecordSize;
}

int64_t TTdbHeapDataFile::NextRecordIdOffset() const {
  if (FLevel >= 5) return kTdbL5NextRecordIdOffset;
  return FHasNextRecordIdField ? FFileOffset - 4 : -1;
}

int64_t TTdbHeapDataFile::CountOffset() const { return RecordCountOffset(); }

int64_t TTdbHeapDataFile::ProbeFileSize() {
  const int32_t h = FFileSystem->OpenFile(FFileName, kOpenRead | kShareDenyNone);
  if (!TdwFileSystem::IsValidHandle(h)) return -1;
  int64_t size = -1;
  try {
    size = FFileSystem->GetFileSize(h);
  } catch (const std::exception&) {
    size = -1;
  }
  FFileSystem->CloseFile(h);
  return size;
}

int16_t TTdbHeapDataFile::Open(bool ReadOnly, bool Exclusive, TdwCryptor* Cryptor,
                               int32_t& Capacity, std::u16string& CollationName,
                               TTdbUserTypes& Types, TTdbColumnDefs& ColumnDefs,
                               TTdbCheckDefs& CheckDefs, TTdbKeyDefs& KeyDefs,
                               TTdbForeignKeyDefs& ForeignKeyDefs) {
  TdwCryptor none;
  TdwCryptor& cryptor = Cryptor ? *Cryptor : none;
  FCryptor = Cryptor;
  FReadOnly = ReadOnly;
  FLevel = -1;
  FIndexNames.clear();
  FBerList.clear();

  const int64_t probed = ProbeFileSize();
  try {
    FStorage->SetPageSize(kTdbDataFilePageSize);
    FStorage->Open(ReadOnly, Exclusive);
  } catch (const ETdbPMStorageNotFound&) {
    Raise(37);
  } catch (const ETdbPMStorageAccessDenied&) {
    Raise(ReadOnly ? 37 : 115);
  } catch (const ETdbPageManager&) {
    Raise(2);
  }
  FPage = FStorage->CreatePageSite();
  FHeaderPage = FStorage->CreatePageSite();
  // The file as this process sees it: when no other client shares the
  // storage, its true length (the storage counts whole tiles).
  int64_t fileSize = FStorage->Size();
  if (probed >= 0 && FStorage->PageManager().StorageRefCount(FStorage->StorageHdl()) == 1)
    fileSize = std::min(fileSize, probed);

  uint8_t start[6];
  if (fileSize < 4) Raise(2);
  ReadHeaderBytes(0, start, 4);
  if (ReadLE32(start) != kTdbDataFileMagic) Raise(124);
  if (fileSize < 6) Raise(2);
  ReadHeaderBytes(4, start + 4, 2);
  const int16_t level = ReadLEI16(start + 4);
  if (level > kTdbMaxDataFileLevel || level < 1) Raise(134);
  if (level < kTdbMinDataFileLevel) Raise(124);

  StoredHeader h;
  h.Level = level;
  if (level >= 5) {
    if (fileSize < kTdbL5DefinitionOffset) Raise(2);
    std::vector<uint8_t> fixed(kTdbL5DefinitionOffset);
    ReadHeaderBytes(0, fixed.data(), kTdbL5DefinitionOffset);
    cryptor.SetEncryptionMethod(EncryptionMethodFromByte(fixed[kTdbL5MethodOffset]));
    if (!cryptor.Initialize()) Raise(38);
    h.RecordCount = ReadLEI32(fixed.data() + kTdbL5CountOffset);
    h.NextRecordId = ReadLEI32(fixed.data() + kTdbL5NextRecordIdOffset);
    const uint16_t n = ReadLE16(fixed.data() + kTdbL5IndexNamesOffset);
    if (n > 50) Raise(134);
    for (int i = 0; i < n; ++i) {
      const uint8_t* slot = fixed.data() + kTdbL5IndexNamesOffset + 2 + 90 * i;
      const uint16_t len = ReadLE16(slot);
      if (len > kTdbMaxIndexNameLength) Raise(134);
      std::u16string name(len, u'\0');
      for (int k = 0; k < len; ++k) name[static_cast<size_t>(k)] = ReadLE16(slot + 2 + 2 * k);
      h.IndexNames.push_back(std::move(name));
    }
    const uint32_t d = ReadLE32(fixed.data() + kTdbL5DefinitionLengthOffset);
    // No definition comes near 64 MB; a larger length is damage, not a reason to allocate.
    constexpr uint32_t kMaxDefinitionLength = 64u << 20;
    if (d > kMaxDefinitionLength || d > static_cast<uint64_t>(fileSize - kTdbL5DefinitionOffset))
      Raise(134);
    std::vector<uint8_t> def(d);
    ReadHeaderBytes(kTdbL5DefinitionOffset, def.data(), d);
    cryptor.DecryptBlock(def.data(), d);
    std::u16string password;
    try {
      password = cryptor.GetPassword();
    } catch (const ETdbEngine&) {
      throw;
    } catch (const Exception&) {
      Raise(38);
    }
    if (level == 5) password = ThroughAnsi(password);
    Reader r(def.data(), def.size(), 134, FFileName);
    ReadDefinitionStream(r, h, password);
    h.HeaderLength = kTdbL5DefinitionOffset + static_cast<int64_t>(d);
  } else {
    Reader r([this](int64_t Offset, uint8_t* Dest,
                    int64_t Count) { ReadHeaderBytes(Offset, Dest, Count); },
             0, fileSize, 2, FFileName);
    ReadL24Header(r, h);
    // The password field names the method; the check block verifies the key.
    const std::u16string s = AnsiToWide(h.AnsiPassword);
    auto password = [&]() -> std::u16string {
      try {
        return ThroughAnsi(cryptor.GetPassword());
      } catch (const ETdbEngine&) {
        throw;
      } catch (const Exception&) {
        return std::u16string(1, u'\0');  // matches no stored text
      }
    };
    bool accepted = false;
    if (s.empty()) {
      cryptor.SetEncryptionMethod(emNone);
      accepted = true;
    } else if (s == kKeyTextFast || s == kKeyTextBlowfish || s == kKeyTextRijndael) {
      cryptor.SetEncryptionMethod(s == kKeyTextFast       ? emFast
                                  : s == kKeyTextBlowfish ? emBlowfish
                                                          : emRijndael);
      accepted = true;
    } else if (level == 4) {
      cryptor.SetEncryptionMethod(emProtection);
      accepted = s == password();
    } else {
      if (cryptor.CanBeClassic()) {
        cryptor.SetEncryptionMethod(emClassic1);
        accepted = s == password();
      }
      // A protection password may itself contain ';'.
      if (!accepted) {
        cryptor.SetEncryptionMethod(emProtection);
        accepted = s == AnsiToWide(AnsiUpper(WideToAnsi(password())));
      }
    }
    if (!accepted || !cryptor.Initialize()) Raise(38);
    if (level == 4) {
      uint8_t b[80];
      std::memcpy(b, h.CheckBlock.data(), 80);
      cryptor.DecryptBlock(b, 80);
      if (ReadLE16(b + 14) != h.RecordSize || (ReadLE16(b + 62) & 0x7FFF) != h.ColumnCount)
        Raise(38);
    }
  }

  // Column definitions, with the names repaired.
  const std::u16string tableName = BaseTableName(FFileName);
  std::vector<const StoredColumn*> kept;
  std::vector<std::u16string> names;
  for (auto& c : h.Columns) {
    if (level <= 4 && (c.Type == 14 || c.Type == 15)) continue;
    if (level <= 4) c.Name = PlainIdentifier(c.Name);
    c.Name = c.Name.substr(0, kMaxColumnNameLength);
    kept.push_back(&c);
    names.push_back(c.Name);
  }
  RepairNames(names);
  TTdbColumnDefs defs;
  std::vector<StoredColumn> keptColumns;
  for (size_t i = 0; i < kept.size(); ++i) {
    StoredColumn c = *kept[i];
    c.Name = names[i];
    keptColumns.push_back(c);
  }
  bool hasRecordId = false;
  for (auto& c : keptColumns) {
    if (c.Type != tctRecordId) continue;
    hasRecordId = true;
    c.IndexSpec = level >= 5 ? h.RecordIdIndexSpec : VectorToSpec(h.RecordIdVector, keptColumns);
    c.IdOptions = h.RecordIdOptions;
    if (h.HasRecordIdVector) c.IndexVector.assign(h.RecordIdVector.begin(), h.RecordIdVector.end());
  }
  if (!h.RecordIdIndexSpec.empty() && !hasRecordId) Raise(134);
  try {
    for (const auto& c : keptColumns) {
      std::unique_ptr<TTdbColumnDef> d = MakeColumnDef(c, level, tableName);
      if (!d) Raise(134);
      defs.Add(std::move(d));
    }
  } catch (const ETdbEngine&) {
    throw;
  } catch (const std::exception&) {
    Raise(134);
  }
  if (defs.Count() != static_cast<int32_t>(h.Columns.size()) && level >= 5) Raise(134);
  if (defs.Count() == 0 || defs.GetRecordSize() != h.RecordSize) Raise(134);
  if (h.RecordCount < 0) Raise(134);

  FLevel = level;
  FRecordSize = h.RecordSize;
  FFileOffset = h.HeaderLength;
  FFileSize = h.RecordCount;
  FNextRecordId = h.NextRecordId;
  FHasNextRecordIdField = level >= 5 || h.HasRecordIdVector;
  FRecordIdVector = h.RecordIdVector;
  FRecordIdOptions = h.RecordIdOptions;
  FIndexNames = h.IndexNames;
  FBerList = h.Ranges;
  FRecordIdPosition = -1;
  if (TTdbColumnDef* rid = defs.FindFirst(tctRecordId)) FRecordIdPosition = rid->Position;

  // A count beyond the slots in the file (a file cut short, or a damaged
  // field) keeps the complete records only. Only a table held exclusively
  // writes the correction back; otherwise the next change saves it, made
  // under the table's write lock.
  const int32_t slots = SlotsIn(fileSize);
  if (FFileSize > slots) {
    FFileSize = slots;
    if (!ReadOnly && Exclusive && SaveCount() < 0) Raise(3);
  }

  Capacity = h.Capacity;
  CollationName = h.CollationName;
  Types = std::move(h.Types);
  ColumnDefs = std::move(defs);
  CheckDefs = std::move(h.Checks);
  KeyDefs = std::move(h.Keys);
  ForeignKeyDefs = std::move(h.ForeignKeys);
  if (!Cryptor) FCryptor = nullptr;
  return 0;
}

int16_t TTdbHeapDataFile::NewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                                  const std::u16string& CollationName, const TTdbUserTypes& Types,
                                  const TTdbColumnDefs& ColumnDefs, const TTdbCheckDefs& CheckDefs,
                                  const TTdbKeyDefs& KeyDefs,
                                  const TTdbForeignKeyDefs& ForeignKeyDefs) {
  // The open file is a table in use: creating over it would destroy it.
  if (IsOpen() || FStorage->IsOpen()) return Report(35);
  bool created = false;
  // Only a file this very call created is removed again.
  auto discard = [this, &created]() {
    if (!created) return;
    FStorage->Undo();
    Close();
    FFileSystem->DeleteFile(FFileName);
  };
  try {
    return DoNewFile(Level, Cryptor, Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs,
                     ForeignKeyDefs, created);
  } catch (const ETdbEngine& e) {
    discard();
    if (FServices) FServices->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  } catch (const std::exception&) {
    discard();
    return Report(3);
  }
}

int16_t TTdbHeapDataFile::DoNewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                                    const std::u16string& CollationName, const TTdbUserTypes& Types,
                                    const TTdbColumnDefs& ColumnDefs,
                                    const TTdbCheckDefs& CheckDefs, const TTdbKeyDefs& KeyDefs,
                                    const TTdbForeignKeyDefs& ForeignKeyDefs, bool& Created) {
  if (Level < kTdbMinDataFileLevel || Level > kTdbMaxDataFileLevel) Raise(134);
  TdwCryptor none;
  TdwCryptor& cryptor = Cryptor ? *Cryptor : none;
  const TdwEncryptionMethod method = cryptor.EncryptionMethod();
  const bool strong =
      method == emClassic5 || method == emFast || method == emBlowfish || method == emRijndael;
  if (Level <= 3 && strong) throw ETdbEngine(117, {FFileName, u"Strong encryption"});
  if (Level >= 4 && (method == emClassic1 || method == emClassic5))
    throw ETdbEngine(117, {FFileName, u"Classic encryption"});
  if (!cryptor.Initialize()) Raise(186);
  if (ColumnDefs.Count() == 0) Raise(134);
  if (ColumnDefs.CheckLimits() < 0) Raise(59);
  if (Capacity < 1) Capacity = kTdbDefaultCapacity;

  StoredHeader h;
  h.Level = Level;
  h.Capacity = Level <= 3 ? kTdbDefaultCapacity : Capacity;
  h.CollationName = Level >= 3 ? CollationName : u"";
  h.RecordSize = static_cast<uint16_t>(ColumnDefs.GetRecordSize());
  h.ColumnCount = static_cast<uint16_t>(ColumnDefs.Count());
  h.Types = Level >= 6 ? Types : TTdbUserTypes{};
  h.Checks = CheckDefs;
  h.Keys = KeyDefs;
  h.ForeignKeys = ForeignKeyDefs;
  h.IndexNames = FIndexNames;
  h.NextRecordId = FNextRecordId;
  const StoredColumn* recordId = nullptr;
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) h.Columns.push_back(ToStored(*ColumnDefs[i]));
  for (const auto& c : h.Columns)
    if (c.Type == tctRecordId && !recordId) recordId = &c;
  if (recordId) {
    h.NextRecordId = recordId->StartValue;
    h.RecordIdOptions = recordId->IdOptions;
    h.RecordIdIndexSpec = recordId->IndexSpec;
  }

  std::vector<uint8_t> header;
  try {
    if (Level <= 3 && (!KeyDefs.empty() || !CheckDefs.empty() || !ForeignKeyDefs.empty()))
      throw Unfit{u"Keys, check constraints and foreign keys"};
    for (const auto& c : h.Columns) {
      if (Level == 2 && c.Type > 15) throw Unfit{u"Column type " + ColumnTypeName(c.Type)};
      if (Level <= 3 && !c.Calculation.empty() && !(c.Options & kFormula))
        throw Unfit{u"Default values"};
      if (Level <= 3 && c.Calculation.size() > 255) throw Unfit{u"Formulas above 255 characters"};
      if (Level <= 4)
        for (const auto& item : c.EnumItems)
          if (item.size() > 20) throw Unfit{u"Enumeration items above 20 characters"};
      if (Level <= 3 && c.Name.size() > 40) throw Unfit{u"Column names above 40 characters"};
    }
    // Range records cannot be made up: a column hands on the one it was read with.
    for (const auto& c : h.Columns) {
      if (Level > 4 || !(c.Options & kRange)) continue;
      if (c.Range.size() != 16) throw Unfit{u"Range records"};
      h.Ranges.emplace_back();
      std::copy(c.Range.begin(), c.Range.end(), h.Ranges.back().begin());
    }
    if (h.IndexNames.size() > static_cast<size_t>(MaxIndexNames(Level)))
      throw Unfit{u"Index names"};
    for (const auto& n : h.IndexNames)
      if (n.size() > kTdbMaxIndexNameLength) throw Unfit{u"Index names above 44 characters"};

    if (Level <= 4) {
      std::u16string text;
      switch (cryptor.EncryptionMethod()) {
        case emProtection:
          text = cryptor.Key();
          break;
        case emClassic1:
          text = cryptor.GetPassword();
          if (text.empty()) Raise(186);
          break;
        default:
          text = KeyTextOfMethod(cryptor.EncryptionMethod());
          break;
      }
      std::string a = WideToAnsi(text);
      if (Level <= 3) a = AnsiUpper(a);
      h.AnsiPassword = a.substr(0, 10);
      if (recordId) {
        h.HasRecordIdVector = true;
        h.RecordIdVector = SpecToVector(*recordId, h.Columns);
      }
      header = BuildL24Header(h, cryptor);
    } else {
      std::vector<uint8_t> stream = BuildDefinitionStream(h, cryptor.GetPassword());
      const int64_t s = static_cast<int64_t>(stream.size());
      const int64_t d = TdbDefinitionAreaLength(s);
      stream.resize(static_cast<size_t>(d), 0);
      cryptor.EncryptBlock(stream.data(), stream.size());
      Writer w;
      w.U32(kTdbDataFileMagic);
      w.U16(static_cast<uint16_t>(Level));
      w.U8(EncryptionMethodToByte(cryptor.EncryptionMethod()));
      w.I32(0);
      w.I32(0);
      w.I32(h.NextRecordId);
      w.I32(0);
      w.U16(static_cast<uint16_t>(h.IndexNames.size()));
      for (const auto& n : h.IndexNames) {
        w.U16(static_cast<uint16_t>(n.size()));
        w.Units(n);
        w.Zeros(88 - 2 * n.size());
      }
      w.Zeros(90 * (50 - h.IndexNames.size()));
      w.U32(static_cast<uint32_t>(d));
      w.Bytes(stream.data(), stream.size());
      header = std::move(w.B);
    }
  } catch (const Unfit& u) {
    throw ETdbEngine(117, {FFileName, u.What});
  } catch (const ETdbEngine&) {
    throw;
  } catch (const Exception&) {
    Raise(186);  // GetPassword refused the key
  }

  if (FFileSystem->FileExists(FFileName)) Raise(72);
  try {
    FStorage->SetPageSize(kTdbDataFilePageSize);
    FStorage->NewStorage();
  } catch (const Exception&) {
    Raise(3);
  }
  Created = true;
  FPage = FStorage->CreatePageSite();
  FHeaderPage = FStorage->CreatePageSite();
  FReadOnly = false;
  FCryptor = Cryptor;
  FLevel = Level;
  FRecordSize = h.RecordSize;
  FFileOffset = static_cast<int64_t>(header.size());
  FFileSize = 0;
  FNextRecordId = h.NextRecordId;
  FHasNextRecordIdField = Level >= 5 || h.HasRecordIdVector;
  FRecordIdVector = h.RecordIdVector;
  FIndexNames = h.IndexNames;
  FBerList = h.Ranges;
  FRecordIdOptions = h.RecordIdOptions;
  FRecordIdPosition = -1;
  if (TTdbColumnDef* rid = ColumnDefs.FindFirst(tctRecordId)) FRecordIdPosition = rid->Position;
  WriteHeaderBytes(0, header.data(), static_cast<int64_t>(header.size()));
  if (SaveCount() < 0) Raise(3);
  // The new file is complete on disk before anyone else can open it.
  try {
    FStorage->Flush();
  } catch (const Exception&) {
    Raise(3);
  }
  return 0;
}

void TTdbHeapDataFile::Close() {
  FBerList.clear();
  FFileSize = 0;
  FFileOffset = 0;
  TTdbDataFile::Close();
}

int32_t TTdbHeapDataFile::SlotsIn(int64_t FileSize) const {
  if (FRecordSize == 0 || FileSize <= FFileOffset) return 0;
  return static_cast<int32_t>(std::min<int64_t>((FileSize - FFileOffset) / FRecordSize, INT32_MAX));
}

int16_t TTdbHeapDataFile::SaveCount() {
  const int64_t e = FFileOffset + static_cast<int64_t>(std::max(FFileSize, 0)) * FRecordSize;
  const int64_t pages = (e - 1) / FStorage->PageSize() + 1;
  // A storage counts its pages in 32 bits; a count beyond them is refused
  // before anything is written.
  if (pages > INT32_MAX) return Report(3);
  try {
    uint8_t b[4];
    WriteLE32(b, static_cast<uint32_t>(FFileSize));
    WriteHeaderBytes(CountOffset(), b, 4);
    FStorage->SetPageCount(static_cast<int32_t>(pages));
  } catch (const Exception&) {
    return Report(3);
  }
  return 0;
}

int16_t TTdbHeapDataFile::Clear() {
  FFileSize = 0;
  return SaveCount();
}

void TTdbHeapDataFile::Invalidate() {
  FStorage->Invalidate();
  uint8_t b[4];
  ReadHeaderBytes(CountOffset(), b, 4);
  const int32_t count = ReadLEI32(b);
  if (count < 0) Raise(134);
  // Another writer's count holds only as far as the file reaches.
  FFileSize = std::min(count, SlotsIn(FStorage->Size()));
}

int32_t TTdbHeapDataFile::GetFirstRecordNo() const {
  return FFileSize > 0 ? 1 : kTdbRecordNotFound;
}
int32_t TTdbHeapDataFile::GetLastRecordNo() const {
  return FFileSize > 0 ? FFileSize : kTdbRecordNotFound;
}
int32_t TTdbHeapDataFile::GetNextRecordNo(int32_t RecNo) const {
  return RecNo >= 0 && RecNo < FFileSize ? RecNo + 1 : kTdbRecordNotFound;
}
int32_t TTdbHeapDataFile::GetPrevRecordNo(int32_t RecNo) const {
  return RecNo >= 2 ? RecNo - 1 : kTdbRecordNotFound;
}

int16_t TTdbHeapDataFile::ReadRecord(int32_t RecNo, uint8_t* Buffer) {
  if (RecNo < 1 || !FPage) return Report(2);
  try {
    ReadBytes(FFileOffset + static_cast<int64_t>(RecNo - 1) * FRecordSize, Buffer, FRecordSize);
  } catch (const ETdbEngine&) {
    return Report(2);
  }
  if (FCryptor) FCryptor->DecryptBlock(Buffer, FRecordSize);
  return 0;
}

int16_t TTdbHeapDataFile::WriteRecord(int32_t RecNo, uint8_t* Buffer) {
  if (RecNo < 1 || !FPage) return Report(3);
  const uint8_t* out = Buffer;
  if (FCryptor && FCryptor->Encryption() && FCryptor->EncryptionMethod() != emNone &&
      FCryptor->EncryptionMethod() != emProtection) {
    // The caller's buffer stays plain.
    FCipherBuffer.assign(Buffer, Buffer + FRecordSize);
    FCryptor->EncryptBlock(FCipherBuffer.data(), FRecordSize);
    out = FCipherBuffer.data();
  }
  try {
    WriteBytes(FFileOffset + static_cast<int64_t>(RecNo - 1) * FRecordSize, out, FRecordSize);
  } catch (const ETdbEngine&) {
    return Report(3);
  }
  return 0;
}

int32_t TTdbHeapDataFile::InsertRecord(uint8_t* RecBuffer) {
  if (!CanAppend()) return Report(3);
  const int16_t r = WriteRecord(FFileSize + 1, RecBuffer);
  if (r < 0) return r;
  ++FFileSize;
  const int16_t s = SaveCount();
  if (s < 0) {
    --FFileSize;
    return s;
  }
  return FFileSize;
}

int16_t TTdbHeapDataFile::DeleteRecord(int32_t) {
  if (FFileSize <= 0) return Report(19, std::u16string());
  --FFileSize;
  const int16_t s = SaveCount();
  if (s < 0) ++FFileSize;
  return s;
}

void TTdbHeapDataFile::ReadIndexNames() {
  const int64_t at = IndexNamesOffset();
  std::vector<uint8_t> region(static_cast<size_t>(IndexNamesLength()));
  ReadHeaderBytes(at, region.data(), static_cast<int64_t>(region.size()));
  const uint16_t n = ReadLE16(region.data());
  if (n > MaxIndexNames(FLevel)) Raise(134);
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) {
    if (FLevel >= 5) {
      const uint8_t* slot = region.data() + 2 + 90 * i;
      const uint16_t len = ReadLE16(slot);
      if (len > kTdbMaxIndexNameLength) Raise(134);
      std::u16string s(len, u'\0');
      for (int k = 0; k < len; ++k) s[static_cast<size_t>(k)] = ReadLE16(slot + 2 + 2 * k);
      names.push_back(std::move(s));
    } else {
      const uint8_t* slot = region.data() + 2 + 45 * i;
      if (slot[0] > kTdbMaxIndexNameLength) Raise(134);
      names.push_back(AnsiToWide(std::string(reinterpret_cast<const char*>(slot + 1), slot[0])));
    }
  }
  FIndexNames = std::move(names);
}

int16_t TTdbHeapDataFile::WriteIndexNames() {
  const int32_t slots = MaxIndexNames(FLevel);
  if (FIndexNames.size() > static_cast<size_t>(slots))
    return ReportArgs(117, {FFileName, u"Index names"});
  Writer w;
  w.U16(static_cast<uint16_t>(FIndexNames.size()));
  for (const auto& n : FIndexNames) {
    if (n.size() > kTdbMaxIndexNameLength) return ReportArgs(117, {FFileName, u"Index names"});
    if (FLevel >= 5) {
      w.U16(static_cast<uint16_t>(n.size()));
      w.Units(n);
      w.Zeros(88 - 2 * n.size());
    } else {
      w.ShortStr(WideToAnsi(n), 44);
    }
  }
  w.Zeros(static_cast<size_t>(IndexNamesLength()) - w.B.size());
  try {
    WriteHeaderBytes(IndexNamesOffset(), w.B.data(), static_cast<int64_t>(w.B.size()));
  } catch (const ETdbEngine&) {
    return Report(3);
  }
  return 0;
}

void TTdbHeapDataFile::DeleteIndexName(int32_t IndexNo) {
  if (IndexNo >= 1 && IndexNo <= static_cast<int32_t>(FIndexNames.size()))
    FIndexNames.erase(FIndexNames.begin() + (IndexNo - 1));
}

}  // namespace tdb
