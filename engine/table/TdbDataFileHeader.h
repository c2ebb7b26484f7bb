#pragma once
// The header formats of a data file: how a table's definition is laid out in
// bytes at levels 2-4 (fields read and written strictly in sequence, ANSI
// texts) and at levels 5-6 (a fixed part of 4529 bytes, then the definition as
// one UTF-16 stream), and how stored columns become column definitions.
//
// Nothing here touches a file, a cipher's key check or the record slots: the
// data file (TdbHeapDataFile.h) reads the bytes, enciphers and deciphers them,
// verifies the password and keeps the count. Readers check every length and
// count against the bytes they have and raise ETdbEngine: the reader's reason
// when the bytes end early, 134 for damage, 38 for a wrong signature or
// password. Builders throw TTdbUnfitDefinition for content the level cannot
// hold.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/table/TdbDataFile.h"
#include "engine/types/TdbData.h"

namespace tdb {

class TTdbColumnDef;

// A column as its header entry stores it, before it becomes a definition.
struct TTdbStoredColumn {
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

// The header of a data file as stored, before it becomes definitions.
struct TTdbStoredHeader {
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
  std::vector<TTdbStoredColumn> Columns;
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

// Thrown by the builders for content the level cannot hold; What names it
// (NewFile reports it as error 117).
struct TTdbUnfitDefinition {
  std::u16string What;
};

// A cursor over header bytes that come either from memory or, lazily, from
// the file through Fetch. Running past the end raises ETdbEngine(Reason) with
// the file name; FileName must outlive the reader.
class TTdbHeaderReader {
 public:
  using Fetch = std::function<void(int64_t Offset, uint8_t* Dest, int64_t Count)>;

  TTdbHeaderReader(const uint8_t* Data, size_t Size, int16_t Reason, const std::u16string& FileName)
      : FData(Data), FLimit(static_cast<int64_t>(Size)), FReason(Reason), FFileName(FileName) {}
  TTdbHeaderReader(Fetch F, int64_t Start, int64_t Limit, int16_t Reason,
                   const std::u16string& FileName)
      : FFetch(std::move(F)),
        FStart(Start),
        FLimit(Limit - Start),
        FReason(Reason),
        FFileName(FileName) {}

  int64_t Pos() const { return FPos; }
  int64_t Remaining() const { return FLimit - FPos; }
  const std::u16string& FileName() const { return FFileName; }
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

// Appends little-endian fields to B. Texts longer than their length field
// throw TTdbUnfitDefinition.
class TTdbHeaderWriter {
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
    if (S.size() > 65535) throw TTdbUnfitDefinition{What};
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
    if (S.size() > 65535) throw TTdbUnfitDefinition{What};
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

// Texts as the header keeps them.
// Upper case of Windows-1252 text (level 2-3 passwords).
std::string AnsiUpperText(std::string S);
// Text through the ANSI code page and back, as a level 2-5 header keeps it.
std::u16string ThroughAnsi(const std::u16string& S);
// The leading plain identifier of an old column name (letters, digits, '.'
// and '_', without trailing '_').
std::u16string PlainIdentifier(const std::u16string& S);
// A file name without folder and without a ".dat" or ".tdbt" extension: the
// name "@" stands for in a linked-table entry.
std::u16string BaseTableName(const std::u16string& FileName);
// Names every column uniquely: empty names become "Column<n>", repeats get "_<n>".
void RepairNames(std::vector<std::u16string>& Names);

// Levels 2-4: the header from its magic number up to the next record id;
// R's reason is raised when the bytes end early. Sets HeaderLength.
void ReadL24Header(TTdbHeaderReader& R, TTdbStoredHeader& H);
// The level 2-4 header for H (record count 0); the check block of level 4 is
// enciphered with Cryptor.
std::vector<uint8_t> BuildL24Header(const TTdbStoredHeader& H, TdwCryptor& Cryptor);

// Levels 5-6: record count, next record id and index names from the fixed
// part (kTdbL5DefinitionOffset bytes at Fixed); returns the stored length of
// the definition area. Raises ETdbEngine 134 for a damaged index-name region,
// a name that is no bare file name included (CheckStoredIndexName).
uint32_t ReadL56FixedHeader(const uint8_t* Fixed, TTdbStoredHeader& H,
                            const std::u16string& FileName);
// The deciphered definition stream: signature and Password (the cryptor's
// comparable text) first, then the definition. Raises 38 or 134.
void ReadDefinitionStream(TTdbHeaderReader& R, TTdbStoredHeader& H, const std::u16string& Password);
// The definition stream for H, unpadded and plain.
std::vector<uint8_t> BuildDefinitionStream(const TTdbStoredHeader& H,
                                           const std::u16string& Password);
// The whole level 5-6 header: the fixed part (record count 0) followed by
// Definition, the padded and enciphered definition area.
std::vector<uint8_t> BuildL56Header(const TTdbStoredHeader& H, uint8_t MethodByte,
                                    const std::vector<uint8_t>& Definition);

// Throws TTdbUnfitDefinition when H holds what its level cannot store, and
// collects the range records of levels 2-4 into H.Ranges.
void FitToLevel(TTdbStoredHeader& H);

// The 50-byte record-id index vector of levels 2-4 as an index specification
// (column names, or the expression of a calculated index).
std::u16string VectorToSpec(const std::array<uint8_t, 50>& V,
                            const std::vector<TTdbStoredColumn>& Columns);
// The vector to store for a record-id column: the one it was read with while
// that still describes its index text and columns, else one built from
// its index text (the column itself when that text names none).
std::array<uint8_t, 50> SpecToVector(const TTdbStoredColumn& RecordId,
                                     const std::vector<TTdbStoredColumn>& Columns);

// A column definition of the stored column at Level (null for a type code no
// definition has); may throw what the data type factories throw.
std::unique_ptr<TTdbColumnDef> MakeColumnDef(const TTdbStoredColumn& C, int16_t Level,
                                             const std::u16string& TableName);
TTdbStoredColumn ToStored(const TTdbColumnDef& D);

}  // namespace tdb
