// Runs the built tdbinfo --search over a table with a full-text index.
#include <gtest/gtest.h>

#include "tests/engine/table/FullTextFolder.h"

using namespace basetable;

namespace {

TEST(TdbInfoSearch, CountsAndShowsTheRecordsFound) {
  FullTextFolder f;
  f.MakeTable(6);
  // Append returns the new record's id, 1, 2 and 3 in order; only record 3 holds "Kirsche".
  ASSERT_EQ(f.Append("Apfel", "rot"), 1);
  ASSERT_EQ(f.Append("Birne", "gelb"), 2);
  ASSERT_EQ(f.Append("Apfel Kirsche", "rot"), 3);
  f.T->Close();
  const std::string data = f.Dir.File("texte.tdbt");
  auto run = [&](const std::vector<std::string>& Args) {
    return tdbtest::RunBuiltTool("tdbinfo", f.Dir.Str(), Args);
  };
  auto r = run({data, "--search", "Volltext", "apfel+birne, -kirsche"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("Found records: 2\n"), std::string::npos) << r.Out;
  // Without --records only the count is printed, no listing.
  EXPECT_EQ(r.Out.find("Records:"), std::string::npos);
  // The index name matches regardless of case; "ap*" finds records 1 and 3 only.
  r = run({data, "--search", "volltext", "ap*", "--records"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("Found records: 2\n"), std::string::npos) << r.Out;
  // The listing is a CSV header and then one row per record, each ending in "\r\n".
  EXPECT_NE(r.Out.find("Records:\nId,Titel,Inhalt\r\n1,Apfel,"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\r\n3,Apfel Kirsche,"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Birne"), std::string::npos) << r.Out;

  struct Refusal {
    std::vector<std::string> Args;
    int Exit;
    const char* Err;
  };
  // Exit 1 carries the engine's error for an unknown index or an unfinished query; exit 2 with the
  // usage text is for a missing query or --search together with --where.
  const Refusal refusals[] = {
      {{data, "--search", "Fehlt", "apfel"}, 1, "error 36"},
      {{data, "--search", "Volltext", "apfel+"}, 1, "error 128"},
      {{data, "--search", "Volltext"}, 2, "usage"},
      {{data, "--search", "Volltext", "x", "--where", "Id > 1"}, 2, "usage"},
  };
  for (const auto& c : refusals) {
    r = run(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << c.Args.back();
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
  }
  // A full-text file that cannot be read is an error, not a crash.
  tdbtest::WriteFileBytes(f.Dir.File("texte!Volltext.tdbf"), std::string(5000, '\x11'));
  r = run({data, "--search", "Volltext", "apfel"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("error 28"), std::string::npos) << r.Err;
}

}  // namespace
