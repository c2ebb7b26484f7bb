// Runs the built tdbcheck over tables kept in B+ data files, healthy and
// damaged.
#include <gtest/gtest.h>

#include <functional>

#include "engine/storage/dwBytes.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/BPlusToolTable.h"

namespace {

using namespace tdb;

// B without its last N bytes.
std::string Cut(const std::string& B, size_t N) { return B.substr(0, B.size() - N); }

TEST(TdbCheckTool, ChecksTheTreeOfABPlusDataFile) {
  tdbtest::TempDir dir;
  ASSERT_EQ(bplustool::WriteTable(dir.Str(), 60), "");
  const std::string path = dir.File("personen.tdbt");
  auto r = tdbtest::RunBuiltTool("tdbcheck", dir.Str(), {dir.Str()});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  r = tdbtest::RunBuiltTool("tdbcheck", dir.Str(), {"--repair", dir.Str()});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;

  const std::string good = tdbtest::ReadFileBytes(path);
  const auto* b = reinterpret_cast<const uint8_t*>(good.data());
  // Header fields at fixed offsets: the height is 16-bit at 15, the root page number at 17 and the
  // page size at 25; the 32-bit value at 29 is changed below.
  const int32_t pageSize = ReadLEI32(b + 25), root = ReadLEI32(b + 17);
  const int32_t height = ReadLE16(b + 15);
  ASSERT_GE(height, 3);
  int32_t leaf = root;
  // Follows the first 32-bit word of each page height-1 times from the root to reach the leftmost
  // leaf.
  for (int32_t l = 1; l < height; ++l) leaf = ReadLEI32(b + static_cast<size_t>(leaf) * pageSize);
  struct Case {
    const char* What;
    std::function<std::string()> Damaged;
    int Exit;
    const char* Says;  // in the output, or "" for none
  } cases[] = {
      {"next-leaf loop",
       [&] {
         std::string d = good;
         // Writes the leaf's own number into the 32-bit field at offset 4 of its page, so the
         // next-leaf chain loops back onto itself.
         WriteLE32(reinterpret_cast<uint8_t*>(d.data()) + static_cast<size_t>(leaf) * pageSize + 4,
                   static_cast<uint32_t>(leaf));
         return d;
       },
       1, "Data file: the next-leaf links"},
      {"item count off by one",
       [&] {
         std::string d = good;
         WriteLE32(reinterpret_cast<uint8_t*>(d.data()) + 29, ReadLE32(b + 29) + 1);
         return d;
       },
       1, "Data file: "},
      {"cut short", [&] { return Cut(good, static_cast<size_t>(pageSize) * 3); }, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    tdbtest::WriteFileBytes(path, c.Damaged());
    r = tdbtest::RunBuiltTool("tdbcheck", dir.Str(), {dir.Str()});
    EXPECT_EQ(r.Exit, c.Exit) << r.Out << r.Err;
    // An empty Says is always found (find of "" gives 0), so that case checks only the exit code.
    EXPECT_NE(r.Out.find(c.Says), std::string::npos) << r.Out;
  }
}

}  // namespace
