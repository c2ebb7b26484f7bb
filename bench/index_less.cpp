// Cost of the index order: IndexLess on 1M pairs of two-level entries
// (LongInt, then String under the built-in collation) next to memcmp of the
// same key bytes, measured alternately in one run, for a fixed-size level-5
// index and a variable-size level-6 one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/index/TdbIndexKeys.h"

namespace {

using bench::Median;
using bench::NsPerCompare;

// Builds 4096 index entries for the two-column key "Nr, Name" at the given level, then times
// IndexLess and a plain memcmp over the same million entry pairs, alternating them for five rounds
// and printing the medians.
void Run(int16_t Level) {
  using namespace tdb;
  constexpr size_t kEntries = 4096;
  constexpr size_t kPairs = 1000000;
  constexpr int kRounds = 5;
  TTdbColumnDefs cols;
  cols.Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, Level), 0));
  cols.Add(CreateStringColumnDef(u"Name", tctString, 30, true, u"", Level, cdoNullable));
  TTdbIndexDefContext ctx;
  ctx.Columns = &cols;
  ctx.TableLevel = Level;
  std::unique_ptr<TTdbSortDef> def;
  // If the index definition cannot be computed, this level is skipped and nothing is printed for
  // it.
  if (CalcIndexDefinition(ctx, u"Nr, Name", false, def) != 0) return;
  TTdbKeyLayout k(*def, cols, Level);

  std::mt19937 rng(4711);
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\xE4\xF6\xFC\xDF -";
  std::vector<std::vector<uint8_t>> entries;
  std::vector<uint8_t> rec(static_cast<size_t>(cols.GetRecordSize()));
  for (size_t i = 0; i < kEntries; ++i) {
    std::fill(rec.begin(), rec.end(), 0);
    TTdbDataValue v;
    cols[0]->SetReference(v, rec.data());
    // Values 0 to 63 over 4096 entries put about 64 entries on each number, so many comparisons
    // have to go on to the Name column.
    cols[0]->DataType->SetInteger(v, static_cast<int64_t>(rng() % 64));  // many ties
    cols[1]->SetReference(v, rec.data());
    // Names alternate between two fixed prefixes, so the string parts share leading bytes and
    // differ only in their random tails.
    std::string s = (i % 2) ? "Meier" : "M\xFCller";
    const size_t len = 3 + rng() % 15;
    // Subtracting 1 keeps the terminating null out of the letters that can be picked.
    for (size_t c = 0; c < len; ++c) s += kLetters[rng() % (sizeof kLetters - 1)];
    cols[1]->DataType->SetAnsiString(v, s);
    std::vector<uint8_t> e(static_cast<size_t>(def->FSize));
    CalcIndexInfo(rec.data(), k, static_cast<int32_t>(i + 1), e.data());
    entries.push_back(std::move(e));
  }
  const size_t keyBytes = static_cast<size_t>(def->FSize - 4);
  auto a = [&](size_t i) -> const uint8_t* { return entries[i % kEntries].data(); };
  // 7919 is odd and so coprime to 4096, so this maps each block of 4096 indices onto all entries;
  // for example, i = 1 pairs entry 1 with entry (7932 % 4096) = 3836.
  auto b = [&](size_t i) -> const uint8_t* { return entries[(i * 7919 + 13) % kEntries].data(); };
  auto less = [&](size_t i) {
    bool unique = true;
    // unique is reset before each call and its result is ignored.
    return IndexLess(a(i), b(i), k, 0, unique) ? 1 : 0;
  };
  // The baseline compares only the bytes after the first four of each entry, the same keyBytes
  // span that is reported.
  auto bytes = [&](size_t i) { return std::memcmp(a(i) + 4, b(i) + 4, keyBytes) < 0 ? 1 : 0; };

  std::vector<double> ours, base;
  for (int r = 0; r < kRounds; ++r) {
    base.push_back(NsPerCompare(kPairs, bytes));
    ours.push_back(NsPerCompare(kPairs, less));
  }
  std::printf(
      "IndexLess LongInt+String, level %d (%s, %zu key bytes), 1M pairs: ours %.1f ns, "
      "memcmp %.1f ns per comparison, ratio %.2f (median of %d)\n",
      Level, def->IsVarSize ? "variable size" : "fixed size", keyBytes, Median(ours), Median(base),
      Median(ours) / Median(base), kRounds);
}

}  // namespace

int main() {
  Run(5);
  Run(6);
  return 0;
}
