/*
 * Reads and writes fixed-width little-endian values one byte at a time, so results are the same on
 * any host byte order and need no alignment. Signed reads reinterpret the unsigned value (bytes FF
 * FF read as int16 give −1), and doubles travel as their 64-bit pattern copied with memcpy. Each
 * pointer must have the value's full width of bytes behind it.
 */
#pragma once
// Little-endian field access at explicit offsets. Every on-disk structure is
// read and written through these, never by casting a struct onto bytes.
#include <cstdint>
#include <cstring>

namespace tdb {

// Bytes 34 12 read as 0x1234.
inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ReadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadLE32(p)) | (static_cast<uint64_t>(ReadLE32(p + 4)) << 32);
}
inline int16_t ReadLEI16(const uint8_t* p) { return static_cast<int16_t>(ReadLE16(p)); }
inline int32_t ReadLEI32(const uint8_t* p) { return static_cast<int32_t>(ReadLE32(p)); }
inline int64_t ReadLEI64(const uint8_t* p) { return static_cast<int64_t>(ReadLE64(p)); }
inline double ReadLEDouble(const uint8_t* p) {
  const uint64_t u = ReadLE64(p);
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

inline void WriteLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteLEDouble(uint8_t* p, double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  WriteLE64(p, u);
}

}  // namespace tdb
