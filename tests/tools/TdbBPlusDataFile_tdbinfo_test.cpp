// Runs the built tdbinfo over a table kept in a B+ data file.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/TestSupport.h"
#include "tests/tools/BPlusToolTable.h"

namespace {

TEST(TdbInfoTool, ShowsABPlusDataFileInRecordIdOrder) {
  // The same checks on a plain and a Blowfish-enciphered table; only the enciphered one is given
  // the password.
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "Blowfish" : "plain");
    tdbtest::TempDir dir;
    ASSERT_EQ(
        bplustool::WriteTable(dir.Str(), 60, enciphered ? tdb::emBlowfish : tdb::emNone, u"geheim"),
        "");
    std::vector<std::string> args = {dir.File("personen.tdbt"), "--records"};
    if (enciphered) args.insert(args.end(), {"--password", "geheim"});
    auto r = tdbtest::RunBuiltTool("tdbinfo", dir.Str(), args);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    // 60 records minus the eight deleted ids 7, 14, ..., 56 leave 52.
    EXPECT_NE(r.Out.find("Record count: 52\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Records in a B+ tree: height "), std::string::npos);
    // Rows in record-id order, the deleted ids absent.
    std::istringstream lines(r.Out.substr(r.Out.find("Records:\n") + 9));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "_XXX,Nr,Name\r");
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 52u);
    EXPECT_EQ(rows[0], "1,10,Fall 1\r");
    // rows[6] holds id 8 because id 7 was deleted.
    EXPECT_EQ(rows[6], "8,80,Fall 8\r");
    EXPECT_EQ(rows.back(), "60,600,Fall 60\r");

    args = {dir.File("personen.tdbt"), "--where", "Nr > 500", "--records"};
    if (enciphered) args.insert(args.end(), {"--password", "geheim"});
    r = tdbtest::RunBuiltTool("tdbinfo", dir.Str(), args);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    // 51..60 without 56.
    EXPECT_NE(r.Out.find("Matching records: 9\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("51,510,Fall 51\r\n"), std::string::npos);
  }
}

}  // namespace
