// New GUIDs from the standard library's non-deterministic source, on every
// system alike.
#include <mutex>
#include <random>

#include "platform/Calendar.h"

namespace plat {

void NewGuidBytes(uint8_t (&Bytes)[16]) {
  static std::mutex lock;
  static std::random_device device;
  static std::mt19937_64 gen([] {
    std::seed_seq seq{device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }());
  std::lock_guard<std::mutex> guard(lock);
  const uint64_t a = gen(), b = gen();
  for (int i = 0; i < 8; ++i) {
    Bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    Bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  // Version 4 in the high nibble of Data3 (stored little-endian: byte 7), the
  // RFC 4122 variant in byte 8.
  Bytes[7] = static_cast<uint8_t>((Bytes[7] & 0x0F) | 0x40);
  Bytes[8] = static_cast<uint8_t>((Bytes[8] & 0x3F) | 0x80);
}

}  // namespace plat
