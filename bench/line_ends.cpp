// Line-end conversion of a 1 MB memo text at every level this processor runs,
// against memcpy of the same bytes in the same run: storing (text to its
// stored form) and expanding (stored blocks of 256 bytes, 4 of them the link,
// back to the text). The text is that of blob_io's memo value: lines of 98
// characters ended by 13 10. Both sides alternate; each sample repeats the
// operation and the median sample counts. The level chosen when none is
// given is named at the end.
//
// Usage: line_ends [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/LineEnds.h"

using plat::TLineEndLevel;

namespace {

constexpr size_t kTextSize = 1 << 20;
constexpr size_t kBlockSize = 256;
constexpr size_t kSkip = 4;
constexpr int kRepeat = 20;

const char* Name(TLineEndLevel Level) { return plat::LineEndLevelName(Level); }

std::string Text() {
  std::string t(kTextSize, '\0');
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = i % 100 == 98 ? '\r' : i % 100 == 99 ? '\n' : static_cast<char>('a' + i * 7 % 26);
  return t;
}

// Seconds per operation of the median sample.
template <typename F>
double Sample(F&& Op) {
  const double t0 = bench::Now();
  for (int i = 0; i < kRepeat; ++i) Op();
  return (bench::Now() - t0) / kRepeat;
}

void Line(const char* What, TLineEndLevel Level, const std::vector<double>& Ours,
          const std::vector<double>& Base) {
  const double ours = bench::Median(Ours), base = bench::Median(Base);
  const double gb = static_cast<double>(kTextSize) / 1e9;
  std::printf(
      "%s 1 MB memo text, %s: ours %.3f ms (%.1f GB/s), memcpy %.3f ms (%.1f GB/s), ratio %.2f "
      "(median of %zu)\n",
      What, Name(Level), ours * 1e3, gb / ours, base * 1e3, gb / base, ours / base, Ours.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string text = Text();

  // The stored form in memo blocks, ended by a zero byte like a stored value.
  std::vector<char> stored(plat::StoreRoom(text.size()));
  const size_t storedSize =
      plat::StoreLineEnds(TLineEndLevel::Portable, text.data(), text.size(), stored.data());
  const size_t textPerBlock = kBlockSize - kSkip;
  const size_t blocks = storedSize / textPerBlock + 1;
  std::vector<uint8_t> raw(blocks * kBlockSize, 0);
  for (size_t b = 0; b * textPerBlock < storedSize; ++b)
    std::memcpy(raw.data() + b * kBlockSize + kSkip, stored.data() + b * textPerBlock,
                std::min(textPerBlock, storedSize - b * textPerBlock));

  std::vector<char> out(plat::ExpandRoom(blocks * textPerBlock));
  std::vector<char> copy(kTextSize);
  for (int l = 0; l <= static_cast<int>(TLineEndLevel::Avx512); ++l) {
    const auto level = static_cast<TLineEndLevel>(l);
    if (!plat::LineEndLevelRuns(level)) continue;
    // Every level gives the text back as it was.
    bool ended = false;
    const size_t n = plat::ExpandLineEnds(level, raw.data(), blocks, kBlockSize, kSkip, out.data(),
                                          false, ended);
    if (!ended || n != text.size() || std::memcmp(out.data(), text.data(), n) != 0) {
      std::fprintf(stderr, "line_ends: level %s expands wrongly\n", Name(level));
      return 1;
    }
    if (plat::StoreLineEnds(level, text.data(), text.size(), stored.data()) != storedSize) {
      std::fprintf(stderr, "line_ends: level %s stores wrongly\n", Name(level));
      return 1;
    }

    std::vector<double> store, storeBase, expand, expandBase;
    for (int r = 0; r < rounds; ++r) {
      store.push_back(
          Sample([&] { plat::StoreLineEnds(level, text.data(), text.size(), stored.data()); }));
      storeBase.push_back(Sample([&] { std::memcpy(copy.data(), text.data(), kTextSize); }));
      expand.push_back(Sample([&] {
        bool e;
        plat::ExpandLineEnds(level, raw.data(), blocks, kBlockSize, kSkip, out.data(), false, e);
      }));
      expandBase.push_back(Sample([&] { std::memcpy(out.data(), text.data(), kTextSize); }));
    }
    Line("store", level, store, storeBase);
    Line("expand", level, expand, expandBase);
  }
  std::printf("level chosen: %s\n", Name(plat::BestLineEndLevel()));
  // The copies are read, so that none is left out.
  volatile char sink = copy[kTextSize / 2];
  (void)sink;
  return 0;
}
