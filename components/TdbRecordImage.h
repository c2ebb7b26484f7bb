#pragma once
// Reading and writing one column's slice of the engine's record image, as
// the table stores it: the presence byte of a nullable column (last byte of
// the slice at levels 1-5, first at level 6), then the value part. Dates are
// date codes (year * 512 + month * 32 + day), times minutes (precision 1-2)
// or milliseconds (3-4) since midnight, time stamps a date code and
// milliseconds.
//
// Every access stays inside the slice: a value wider than the slice reads as
// null and is not written. Not thread-safe; pure functions over the bytes.
#include <cstdint>
#include <string>

namespace tdb::ds {

struct TTdbColumnSlice {
  int16_t EngineType = 0;  // column type code 0..22
  uint16_t Offset = 0;     // of the slice in the record image
  uint16_t Size = 0;       // bytes of the slice
  bool HasNullByte = false;
  bool Nullable = false;
  int16_t Level = 6;
  int32_t Param = 0;  // time precision, text length
};

// The value part of the slice (past a level-6 presence byte) and its width.
const uint8_t* ValuePart(const uint8_t* Record, const TTdbColumnSlice& C);
uint8_t* ValuePart(uint8_t* Record, const TTdbColumnSlice& C);
int32_t ValueSize(const TTdbColumnSlice& C);

// False when the column holds null: by its presence byte, or for the types
// that keep null in the value (0 date, link, block, enum, time stamp).
bool HasValue(const uint8_t* Record, const TTdbColumnSlice& C);
// Zero-fills the value and clears the presence byte.
void SetNull(uint8_t* Record, const TTdbColumnSlice& C);
// Sets the presence byte (when the slice has one).
void SetPresent(uint8_t* Record, const TTdbColumnSlice& C);

// Signed little-endian integer of Width bytes of the value part (unsigned
// for a 1-byte width); 0 when the slice is too small.
int64_t ReadInt(const uint8_t* Record, const TTdbColumnSlice& C, int Width);
// Writes the value and marks it present.
void WriteInt(uint8_t* Record, const TTdbColumnSlice& C, int Width, int64_t Value);
double ReadFloat(const uint8_t* Record, const TTdbColumnSlice& C);
void WriteFloat(uint8_t* Record, const TTdbColumnSlice& C, double Value);

// String (code 1) text bytes; writing cuts to the slice's capacity.
std::string ReadAnsi(const uint8_t* Record, const TTdbColumnSlice& C);
void WriteAnsi(uint8_t* Record, const TTdbColumnSlice& C, const std::string& Text);
// WideString (code 18) text; writing cuts to the slice's capacity.
std::u16string ReadWide(const uint8_t* Record, const TTdbColumnSlice& C);
void WriteWide(uint8_t* Record, const TTdbColumnSlice& C, const std::u16string& Text);

// Ticks (100 ns) since midnight of a Time column.
int64_t ReadTimeTicks(const uint8_t* Record, const TTdbColumnSlice& C);
void WriteTimeTicks(uint8_t* Record, const TTdbColumnSlice& C, int64_t Ticks);

// Date codes.
int32_t EncodeDateCode(int32_t Year, int32_t Month, int32_t Day);
// False for a code that is no date of years 1..9999.
bool DecodeDateCode(int32_t Code, int32_t& Year, int32_t& Month, int32_t& Day);

}  // namespace tdb::ds
