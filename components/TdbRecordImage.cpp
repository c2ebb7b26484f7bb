/*
 * Reads and writes column values in place in a raw record buffer, where each TTdbColumnSlice gives
 * a column's offset, size, type code and layout level. Integers are little-endian. A column can
 * carry a presence byte, which comes first from level 6 on and last before that. Without one, a
 * zero value means null for the types HasValue lists. Every write through these helpers also marks
 * the column present, and text is stored behind a length prefix and truncated to fit.
 */
#include "components/TdbRecordImage.h"

#include <algorithm>
#include <cstring>

namespace tdb::ds {

namespace {

// These are engine column type codes as DataTypeOfEngineType reads them; code 9 is the
// auto-increment column, which holds the record id.
constexpr int16_t kString = 1, kDate = 6, kMemo = 7, kEnum = 8, kRecordId = 9, kLink = 10,
                  kBlob = 11, kTime = 13, kDateTime = 17, kWideMemo = 19;

// Builds the value from the highest byte down and sign-extends widths 2 to 7. Width 1 stays
// unsigned, so bytes FE FF at width 2 give -2.
int64_t LoadLE(const uint8_t* P, int Width) {
  uint64_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | P[i];
  if (Width < 8 && Width > 1 && (v >> (Width * 8 - 1)) != 0) v |= ~uint64_t{0} << (Width * 8);
  return static_cast<int64_t>(v);
}

// Writes the low byte first, and any bits beyond Width are lost.
void StoreLE(uint8_t* P, int Width, int64_t Value) {
  uint64_t v = static_cast<uint64_t>(Value);
  for (int i = 0; i < Width; ++i, v >>= 8) P[i] = static_cast<uint8_t>(v & 0xFF);
}

uint8_t* PresenceByte(uint8_t* Record, const TTdbColumnSlice& C) {
  if (!C.HasNullByte || C.Size < 1) return nullptr;
  // From level 6 the presence byte is the first byte of the slice; at lower levels it is the last.
  return C.Level >= 6 ? Record + C.Offset : Record + C.Offset + C.Size - 1;
}

}  // namespace

const uint8_t* ValuePart(const uint8_t* Record, const TTdbColumnSlice& C) {
  // The value is moved past the presence byte only when that byte leads the slice; at lower levels
  // it follows the value.
  return Record + C.Offset + (C.HasNullByte && C.Level >= 6 && C.Size > 0 ? 1 : 0);
}

uint8_t* ValuePart(uint8_t* Record, const TTdbColumnSlice& C) {
  return Record + C.Offset + (C.HasNullByte && C.Level >= 6 && C.Size > 0 ? 1 : 0);
}

int32_t ValueSize(const TTdbColumnSlice& C) {
  // The presence byte is excluded wherever it sits, and a too-small slice gives 0 rather than a
  // negative size.
  return std::max(0, C.Size - (C.HasNullByte ? 1 : 0));
}

bool HasValue(const uint8_t* Record, const TTdbColumnSlice& C) {
  if (C.Size == 0) return false;
  if (const uint8_t* p = PresenceByte(const_cast<uint8_t*>(Record), C)) return *p != 0;
  const uint8_t* v = ValuePart(Record, C);
  const int32_t n = ValueSize(C);
  // Without a presence byte, a zero value means null: 4 bytes for dates, memos, blobs and links,
  // the first byte for enums, and both halves for date-times. A record id is null only when
  // nullable and zero, and any other type always has a value.
  switch (C.EngineType) {
    case kDate:
    case kMemo:
    case kBlob:
    case kWideMemo:
    case kLink:
      return n >= 4 && LoadLE(v, 4) != 0;
    case kRecordId:
      return !C.Nullable || (n >= 4 && LoadLE(v, 4) != 0);
    case kEnum:
      return n >= 1 && v[0] != 0;
    case kDateTime:
      return n >= 8 && (LoadLE(v, 4) != 0 || LoadLE(v + 4, 4) != 0);
    default:
      return true;
  }
}

void SetNull(uint8_t* Record, const TTdbColumnSlice& C) {
  // Zeroes the whole slice, presence byte included, so HasValue is false afterwards for every type
  // with a presence byte or a zero test.
  std::memset(Record + C.Offset, 0, C.Size);
}

void SetPresent(uint8_t* Record, const TTdbColumnSlice& C) {
  if (uint8_t* p = PresenceByte(Record, C)) *p = 1;
}

int64_t ReadInt(const uint8_t* Record, const TTdbColumnSlice& C, int Width) {
  // A column narrower than Width reads as 0, and width 1 is read unsigned.
  if (ValueSize(C) < Width) return 0;
  const uint8_t* v = ValuePart(Record, C);
  return Width == 1 ? v[0] : LoadLE(v, Width);
}

void WriteInt(uint8_t* Record, const TTdbColumnSlice& C, int Width, int64_t Value) {
  // A column too narrow for Width is left untouched and not marked present.
  if (ValueSize(C) < Width) return;
  StoreLE(ValuePart(Record, C), Width, Value);
  SetPresent(Record, C);
}

double ReadFloat(const uint8_t* Record, const TTdbColumnSlice& C) {
  double d = 0;
  if (ValueSize(C) >= 8) std::memcpy(&d, ValuePart(Record, C), 8);
  return d;
}

void WriteFloat(uint8_t* Record, const TTdbColumnSlice& C, double Value) {
  if (ValueSize(C) < 8) return;
  std::memcpy(ValuePart(Record, C), &Value, 8);
  SetPresent(Record, C);
}

std::string ReadAnsi(const uint8_t* Record, const TTdbColumnSlice& C) {
  const int32_t p = ValueSize(C);
  const uint8_t* v = ValuePart(Record, C);
  if (p < 1) return {};
  // A single-byte column holds one character, with 0 meaning empty.
  if (p == 1) return v[0] == 0 ? std::string() : std::string(1, static_cast<char>(v[0]));
  // Values up to 256 bytes use a 1-byte length prefix and longer ones a 2-byte prefix. A 20-byte
  // value holds up to 19 characters, so "abc" is stored as 03 61 62 63.
  const int prefix = p <= 256 ? 1 : 2;
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(LoadLE(v, prefix) & 0xFFFF), p - prefix);
  return std::string(reinterpret_cast<const char*>(v + prefix), static_cast<size_t>(n));
}

void WriteAnsi(uint8_t* Record, const TTdbColumnSlice& C, const std::string& Text) {
  const int32_t p = ValueSize(C);
  uint8_t* v = ValuePart(Record, C);
  if (p < 1) return;
  if (p == 1) {
    v[0] = Text.empty() ? 0 : static_cast<uint8_t>(Text[0]);
  } else {
    const int prefix = p <= 256 ? 1 : 2;
    // Longer text is cut to the room behind the prefix.
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(Text.size()), p - prefix);
    StoreLE(v, prefix, n);
    std::memcpy(v + prefix, Text.data(), static_cast<size_t>(n));
  }
  SetPresent(Record, C);
}

std::u16string ReadWide(const uint8_t* Record, const TTdbColumnSlice& C) {
  const int32_t p = ValueSize(C);
  if (p < 2) return {};
  const uint8_t* v = ValuePart(Record, C);
  // A 2-byte length is followed by UTF-16LE units, so a 22-byte value holds at most 10 units
  // whatever the prefix says.
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(LoadLE(v, 2) & 0xFFFF), (p - 2) / 2);
  std::u16string s(static_cast<size_t>(n), u'\0');
  for (int32_t i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = static_cast<char16_t>(v[2 + 2 * i] | (v[3 + 2 * i] << 8));
  return s;
}

void WriteWide(uint8_t* Record, const TTdbColumnSlice& C, const std::u16string& Text) {
  const int32_t p = ValueSize(C);
  if (p < 2) return;
  uint8_t* v = ValuePart(Record, C);
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(Text.size()), (p - 2) / 2);
  StoreLE(v, 2, n);
  for (int32_t i = 0; i < n; ++i) StoreLE(v + 2 + 2 * i, 2, Text[static_cast<size_t>(i)]);
  SetPresent(Record, C);
}

int64_t ReadTimeTicks(const uint8_t* Record, const TTdbColumnSlice& C) {
  // A Param of 2 or less reads a 2-byte count times 600000000; otherwise it reads a 4-byte count
  // times 10000. A stored 3 with Param 2 gives 1800000000.
  if (C.Param <= 2) return ReadInt(Record, C, 2) * 600000000;
  return ReadInt(Record, C, 4) * 10000;
}

void WriteTimeTicks(uint8_t* Record, const TTdbColumnSlice& C, int64_t Ticks) {
  // Division truncates toward zero: 1234567 ticks with Param 3 store 123, and the remainder is
  // lost.
  if (C.Param <= 2)
    WriteInt(Record, C, 2, Ticks / 600000000);
  else
    WriteInt(Record, C, 4, Ticks / 10000);
}

int32_t EncodeDateCode(int32_t Year, int32_t Month, int32_t Day) {
  // The day takes the low 5 bits, the month the next 4, and the year the bits above. 2024-03-15
  // gives 2024*512 + 3*32 + 15 = 1036399, with no range check.
  return Year * 512 + Month * 32 + Day;
}

bool DecodeDateCode(int32_t Code, int32_t& Year, int32_t& Month, int32_t& Day) {
  // The outputs are set even when the result is false.
  Year = Code / 512;
  Month = (Code / 32) % 16;
  Day = Code % 32;
  // Month values 13 to 15 fit in the 4 bits but are rejected here, as is day 0.
  if (Code <= 0 || Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Uses the Gregorian leap rule, so 29 February 1900 is rejected and 29 February 2000 is
  // accepted.
  const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return Day <= kDays[Month - 1] + (Month == 2 && leap ? 1 : 0);
}

}  // namespace tdb::ds
