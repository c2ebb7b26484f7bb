// Index keys and stored definitions read from damaged files: comparing,
// measuring and decoding them must end in an engine error, never a read
// outside the entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/index/TdbIndexKeys.h"

namespace {

using namespace tdb;

struct Table {
  int16_t Level;
  TTdbColumnDefs Cols;
  explicit Table(int16_t L) : Level(L) {
    const bool n = L >= 4;
    Cols.Add(CreateColumnDef(u"I", TTdbDataType::GetDataType(tctInt16, true, L), cdoNullable));
    Cols.Add(CreateStringColumnDef(u"S", tctString, 12, n, u"", L, n ? cdoNullable : 0));
    Cols.Add(CreateStringColumnDef(u"W", tctWideString, 6, n, u"", L, n ? cdoNullable : 0));
    Cols.Add(CreateStringColumnDef(u"Long", tctString, 300, n, u"", L, n ? cdoNullable : 0));
    Cols.Add(CreateColumnDef(u"G", TTdbDataType::GetDataType(tctGuid, true, L), cdoNullable));
    Cols.Add(CreateColumnDef(u"T", TTdbDataType::GetDataType(tctTime, true, L), cdoNullable));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2 + kSortVectorSize) return 0;
  const int16_t level = static_cast<int16_t>(2 + Data[0] % 5);
  static Table* tables[7] = {};
  if (!tables[level]) tables[level] = new Table(level);
  Table& t = *tables[level];

  // A definition from the stored vector, or one of the table's own.
  TTdbSortDef def(u"fuzz");
  if (Data[1] & 1) {
    if (!def.SetVectorData(Data + 2)) return 0;
  } else {
    TTdbIndexDefContext ctx;
    ctx.Columns = &t.Cols;
    ctx.TableLevel = level;
    static const char16_t* const kSpecs[] = {u"I, S", u"-W, I", u"Long, -G", u"T, S, W", u"G"};
    std::unique_ptr<TTdbSortDef> d;
    if (CalcIndexDefinition(ctx, kSpecs[(Data[1] >> 1) % 5], false, d) != 0) return 0;
    def = *d;
  }
  std::unique_ptr<TTdbKeyLayout> k;
  try {
    k = std::make_unique<TTdbKeyLayout>(def, t.Cols, level);
  } catch (const ETdbEngine&) {
    return 0;
  }
  const uint8_t* rest = Data + 2 + kSortVectorSize;
  const size_t left = Size - 2 - kSortVectorSize;
  const size_t n = static_cast<size_t>(def.FSize);
  // Two entries in exactly sized buffers.
  std::unique_ptr<uint8_t[]> x(new uint8_t[n]), y(new uint8_t[n]);
  std::memset(x.get(), 0, n);
  std::memset(y.get(), 0, n);
  std::memcpy(x.get(), rest, left < n ? left : n);
  if (left > n) std::memcpy(y.get(), rest + n, left - n < n ? left - n : n);
  try {
    bool unique = true;
    IndexLess(x.get(), y.get(), *k, 0, unique);
    FindSortKeyDiff(x.get(), y.get(), *k);
    // A sort summary that contradicts the order would misplace entries.
    const uint64_t px = IndexSortPrefix(x.get(), *k), py = IndexSortPrefix(y.get(), *k);
    if (px != py && IndexLess(x.get(), y.get(), *k, 0, unique) != (px < py)) std::abort();
    k->MeasureKey(x.get() + 4, static_cast<int32_t>(n - 4));
    k->MeasureKey(y.get() + 4, static_cast<int32_t>((left % n) > 4 ? (left % n) - 4 : 0));
  } catch (const ETdbEngine&) {
  }
  return 0;
}
