// Runs the built tdbcheck over a table whose full-text index is damaged:
// the check reports it, the repair builds it anew from the records.
#include <gtest/gtest.h>

#include "tests/engine/table/FullTextFolder.h"

using namespace basetable;

namespace {

TEST(TdbCheckFullText, ReportsAndRepairsADamagedIndex) {
  FullTextFolder f;
  f.MakeTable(6);
  for (int i = 0; i < 200; ++i)
    ASSERT_GT(f.Append("wort" + std::to_string(i % 40), "text " + std::to_string(i)), 0);
  f.T->Close();
  auto run = [&](const std::vector<std::string>& Args) {
    return tdbtest::RunBuiltTool("tdbcheck", f.Dir.Str(), Args);
  };
  auto r = run({f.Dir.Str()});
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;

  // Entries of the index's tree overwritten.
  const std::string file = f.Dir.File("texte!Volltext.tdbf");
  std::string bytes = tdbtest::ReadFileBytes(file);
  ASSERT_GT(bytes.size(), 3 * 4096u);
  for (size_t i = 4096 + 10; i < bytes.size(); i += 5) bytes[i] = static_cast<char>(i);
  tdbtest::WriteFileBytes(file, bytes);
  r = run({f.Dir.Str()});
  EXPECT_NE(r.Exit, 0);
  EXPECT_NE(r.Out.find("Volltext"), std::string::npos) << r.Out;

  r = run({"--repair", f.Dir.Str()});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Rebuilt full-text index Volltext"), std::string::npos) << r.Out;
  r = run({f.Dir.Str()});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  f.T = f.Open("texte");
  ASSERT_TRUE(f.T);
  EXPECT_EQ(f.Find("wort7"), (std::vector<int32_t>{8, 48, 88, 128, 168}));
}

}  // namespace
