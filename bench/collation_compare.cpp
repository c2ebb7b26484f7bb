// Cost of text comparison by collation: 1M comparisons with the built-in
// collation and 1M with a locale collation, each next to a plain code-unit
// compare of the same pairs, measured alternately in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/types/TdbData.h"

namespace {

using bench::Median;
using bench::NsPerCompare;

std::vector<std::u16string> MakeWords(size_t N) {
  // Surnames and street names with the letters German tables hold.
  static const char16_t kLetters[] =
      u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
      u"\u00E4\u00F6\u00FC\u00C4\u00D6\u00DC\u00DF   -";
  // The literal's element count includes its terminating null, so one is subtracted. The pool is
  // the 52 ASCII letters, seven umlauts and sharp s, three spaces and a hyphen: 63 characters.
  const size_t nLetters = sizeof kLetters / sizeof kLetters[0] - 1;
  std::mt19937 rng(4711);
  std::vector<std::u16string> words;
  for (size_t i = 0; i < N; ++i) {
    // Shared prefixes make the comparisons walk into the strings.
    std::u16string w = (i % 3 == 0) ? u"M\u00FCller" : ((i % 3 == 1) ? u"Meier" : u"Schmidt");
    // Each word gets 3 to 17 random characters after its fixed surname prefix.
    const size_t len = 3 + rng() % 15;
    for (size_t k = 0; k < len; ++k) w += kLetters[rng() % nLetters];
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

int main() {
  using namespace tdb;
  constexpr size_t kWords = 4096;
  constexpr size_t kPairs = 1000000;
  constexpr int kRounds = 5;
  const std::vector<std::u16string> words = MakeWords(kWords);
  std::vector<std::string> ansi;
  for (const auto& w : words) ansi.push_back(WideToAnsi(w));
  auto a = [&](size_t i) -> size_t { return i % kWords; };
  // The second index strides through the pool by 7919. For example, i = 1 gives a = 1 and b = 7932
  // % 4096 = 3836, so most pairs differ in more than their prefix.
  auto b = [&](size_t i) -> size_t { return (i * 7919 + 13) % kWords; };
  // The built-in comparisons below pass 0 as the locale argument. Only the locale comparison
  // passes this parsed id.
  const uint32_t german = ParseCollationName(u"de-DE").LocaleId;
  const TStrCmpOptions opts = scoLigatureSensitive | scoAccentSensitive;

  auto plainWide = [&](size_t i) {
    // The plain comparison folds equality into 1. Only the sign is needed to keep it from being
    // optimised away.
    return std::u16string_view(words[a(i)]).compare(words[b(i)]) < 0 ? -1 : 1;
  };
  auto plainAnsi = [&](size_t i) { return std::string_view(ansi[a(i)]).compare(ansi[b(i)]); };
  auto builtinWide = [&](size_t i) {
    return CompareWideStrings(words[a(i)], words[b(i)], 0, opts);
  };
  auto builtinAnsi = [&](size_t i) { return CompareAnsiStrings(ansi[a(i)], ansi[b(i)], 0, opts); };
  auto localeWide = [&](size_t i) {
    return CompareWideStrings(words[a(i)], words[b(i)], german, opts);
  };

  std::vector<double> pw, pa, bw, ba, lw, pl;
  for (int r = 0; r < kRounds; ++r) {
    pw.push_back(NsPerCompare(kPairs, plainWide));
    bw.push_back(NsPerCompare(kPairs, builtinWide));
    pa.push_back(NsPerCompare(kPairs, plainAnsi));
    ba.push_back(NsPerCompare(kPairs, builtinAnsi));
    // A second plain UTF-16 sample is taken just before the locale run, so the locale ratio is set
    // against a baseline measured next to it.
    pl.push_back(NsPerCompare(kPairs, plainWide));
    lw.push_back(NsPerCompare(kPairs, localeWide));
  }
  // The ratio is collation time over plain time. For example, 45 ns against 15 ns prints 3.00.
  auto line = [&](const char* what, double ours, double base) {
    std::printf(
        "%s 1M compares: ours %.1f ns, byte-wise %.1f ns per comparison, ratio %.2f "
        "(median of %d)\n",
        what, ours, base, ours / base, kRounds);
  };
  line("built-in collation, UTF-16", Median(bw), Median(pw));
  line("built-in collation, ANSI", Median(ba), Median(pa));
  line("locale collation de-DE, UTF-16", Median(lw), Median(pl));
  return 0;
}
