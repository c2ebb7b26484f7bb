// Converts arbitrary bytes at every line-end level the processor runs and
// compares each with plain byte loops: as stored blocks expanded to text,
// and as text stored. Nothing may be written past the documented room, and
// nothing read outside the input.
//
// Input: byte 0 chooses the block layout (bits 0..2) and SupressCrLf (bit 3);
// the rest is the stored blocks (whole blocks only) and also the text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LineEnds.h"
#include "tests/support/LineEndsReference.h"

using plat::TLineEndLevel;
using tdbtest::ReferenceExpand;
using tdbtest::ReferenceStore;

namespace {

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Block size and the bytes before each block's text.
const std::pair<size_t, size_t> kLayouts[] = {{256, 4}, {4096, 4}, {64, 0}, {20, 4},
                                              {5, 4},   {37, 4},   {1, 0},  {100, 3}};

constexpr char kGuardByte = '\x5a';
constexpr size_t kGuard = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const auto& [blockSize, skip] = kLayouts[Data[0] & 7];
  const bool supress = (Data[0] & 8) != 0;
  const size_t blocks = (Size - 1) / blockSize;
  // Copies of exactly the bytes used, so that reading past them is caught.
  const std::vector<uint8_t> raw(Data + 1, Data + 1 + blocks * blockSize);
  const std::vector<char> text(Data + 1, Data + Size);

  bool refEnded = false;
  const std::string expanded =
      ReferenceExpand(raw.data(), blocks, blockSize, skip, supress, refEnded);
  const std::string stored = ReferenceStore(text.data(), text.size());

  for (int l = 0; l <= static_cast<int>(TLineEndLevel::Avx512); ++l) {
    const auto level = static_cast<TLineEndLevel>(l);
    if (!plat::LineEndLevelRuns(level)) continue;
    const size_t expandRoom = plat::ExpandRoom(blocks * (blockSize - skip));
    std::vector<char> out(expandRoom + kGuard, kGuardByte);
    bool ended = !refEnded;
    const size_t n = plat::ExpandLineEnds(level, raw.data(), blocks, blockSize, skip, out.data(),
                                          supress, ended);
    Require(ended == refEnded);
    Require(n == expanded.size() && std::memcmp(out.data(), expanded.data(), n) == 0);
    Require(
        std::all_of(out.begin() + expandRoom, out.end(), [](char c) { return c == kGuardByte; }));

    const size_t storeRoom = plat::StoreRoom(text.size());
    out.assign(storeRoom + kGuard, kGuardByte);
    const size_t m = plat::StoreLineEnds(level, text.data(), text.size(), out.data());
    Require(m == stored.size() && std::memcmp(out.data(), stored.data(), m) == 0);
    Require(
        std::all_of(out.begin() + storeRoom, out.end(), [](char c) { return c == kGuardByte; }));
    Require(plat::StoredLength(level, text.data(), text.size()) == stored.size());
  }
  return 0;
}
