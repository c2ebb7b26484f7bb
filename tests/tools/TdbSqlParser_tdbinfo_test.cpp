// What tdbinfo --where says about conditions the SQL reader refuses: every
// reason and every name of an expected token, with the line and column where
// the text went wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// A level-6 table of a text and a number, with one record.
std::string WriteTable(const tdbtest::TempDir& Dir) {
  // The table lies in Dir as "t.dat"; the returned path is what every case hands to tdbinfo, which
  // reads it as a separate process, so the record is inserted, flushed and the file closed before
  // returning.
  const std::string path = Dir.File("t.dat");
  TdwOSFileSystem fs;
  TTdbColumnDefs defs;
  defs.Add(CreateStringColumnDef(u"Name", tctString, 20, true, u"", 6, cdoNullable));
  defs.Add(CreateColumnDef(u"Anzahl", TTdbDataType::GetDataType(tctInt16, true, 6), cdoNullable));
  TTdbHeapDataFile f(nullptr, &fs, plat::FromUtf8(path));
  EXPECT_EQ(f.NewFile(6, nullptr, 100, u"", {}, defs, {}, {}, {}), 0);
  std::vector<uint8_t> rec(f.RecordSize());
  TTdbDataValue v;
  // SetReference points v at the column's bytes inside rec, so the following Set call writes into
  // the record buffer; v is pointed at column 1 again before the number 3 is stored.
  defs[0]->SetReference(v, rec.data());
  defs[0]->DataType->SetWideString(v, u"Meier");
  defs[1]->SetReference(v, rec.data());
  defs[1]->DataType->SetInteger(v, 3);
  EXPECT_GT(f.InsertRecord(rec.data()), 0);
  EXPECT_EQ(f.Flush(), 0);
  f.Close();
  return path;
}

std::string Syntax(const std::string& Inner, int Row, int Column) {
  return "tdbinfo: error 25: Syntax error in expression \"" + Inner + " at line " +
         std::to_string(Row) + ", column " + std::to_string(Column) + "\"\n";
}
// Both names are quoted inside the reason: Expected("=", "1", 1, 8) gives the inner text "="
// expected but "1" found.
std::string Expected(const std::string& What, const std::string& Found, int Row, int Column) {
  return Syntax("\"" + What + "\" expected but \"" + Found + "\" found", Row, Column);
}
std::string NotAllowed(const std::string& Char, int Row, int Column) {
  return Syntax("The character \"" + Char + "\" is not allowed here", Row, Column);
}

TEST(TdbInfoWhere, RefusedConditionsSayWhyAndWhere) {
  // Stops at once when the tool is missing, instead of failing every case below with a run that
  // cannot start.
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = WriteTable(dir);
  struct Case {
    const char* Where;
    std::string Err;
  } cases[] = {
      // reasons of the scanner and of number literals
      {"Anzahl = 12abc", NotAllowed("a", 1, 12)},
      {"Anzahl = :1", NotAllowed("1", 1, 11)},
      {"Anzahl = ?", NotAllowed("?", 1, 10)},
      {"Anzahl # 1", NotAllowed("#", 1, 8)},
      {"[Name]] = 1", NotAllowed("]", 1, 7)},
      {"Anzahl = 1.2.3.4", Syntax("Expression not complete", 1, 10)},
      {"Anzahl = 1e", Syntax("\"1e\" is not a valid number", 1, 10)},
      {"Anzahl = 1_000", Syntax("\"1_000\" is not a valid timestamp", 1, 10)},
      {"Anzahl = 31.4.2020", Syntax("\"31.4.2020\" is not a valid timestamp", 1, 10)},
      {"Name LIKE 'x' ESCAPE 'ab'", Syntax("Syntax error in expression \"ab\"", 1, 22)},
      {"EXTRACT(decade FROM Name) = 1", Syntax("Unknown identifier \"decade\"", 1, 9)},
      {"CURRENTRECORDID(Anzahl + 1) = 1",
       Syntax("Argument to CurrentRecordId must be a table name literal", 1, 17)},
      // every name of an expected token
      {"Anzahl = ", Expected("<identifier>", "<end of statement>", 1, 10)},
      {"Anzahl = DATE 5", Expected("<string>", "5", 1, 15)},
      {"Name = 'open", Expected("'", "<end of statement>", 1, 12)},
      {"Anzahl 1", Expected("=", "1", 1, 8)},
      {"Anzahl IN (1, 2", Expected(")", "<end of statement>", 1, 16)},
      {"ROUND(Anzahl) = 1", Expected(",", ")", 1, 13)},
      {"Anzahl IS 1", Expected("NULL", "1", 1, 11)},
      {"CAST(Anzahl AS NUMBER) = 1", Expected("<data type>", "NUMBER", 1, 16)},
      {"CAST(Anzahl AS VARCHAR(x)) = 1", Expected("<number>", "x", 1, 24)},
      {"t.5 = 1", Expected("<name of table, index, column etc.>", "5", 1, 3)},
      {"CASE Anzahl THEN 1 END = 1", Expected("WHEN", "THEN", 1, 13)},
      {"CURRENT_DATE() = Anzahl", Expected("=", "(", 1, 13)},
      // the line and column of an error after a line feed
      {"Anzahl = 1 AND\n  Name ==", Expected("<identifier>", "=", 2, 9)},
      {"Anzahl = 1 OR\r\n\tName LIKE 'x' ESCAPE ''",
       Syntax("Syntax error in expression \"\"", 2, 23)},
  };
  // Each case is a fresh run: exit code 1, stderr compared byte for byte, and nothing on stdout,
  // so no output may come before the refusal.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Where);
    const tdbtest::ToolRun r =
        tdbtest::RunBuiltTool("tdbinfo", dir.Str(), {path, "--where", k.Where});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Err, k.Err);
    EXPECT_EQ(r.Out, "");
  }
}

// Function calls read and are computed; an argument a function cannot take
// is refused with the engine's reason.
TEST(TdbInfoWhere, FunctionCallsReadAndAreComputed) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = WriteTable(dir);
  const tdbtest::ToolRun r =
      tdbtest::RunBuiltTool("tdbinfo", dir.Str(), {path, "--where", "UPPER(Anzahl) = 'X'"});
  EXPECT_EQ(r.Exit, 1);
  // The type of the argument is refused with error 44 rather than a syntax error; stdout is not
  // compared here.
  EXPECT_EQ(r.Err, "tdbinfo: error 44: Type mismatch: SmallInt->UPPER\n");
  // Both conditions hold for the one record, whose Anzahl is 3: ROUND(3, 1) is 3, and 3 * 2 - 1 is
  // 5, so each run counts one match.
  for (const char* where : {"ROUND(Anzahl, 1) = 3", "Anzahl * 2 - 1 = 5"}) {
    const tdbtest::ToolRun ok =
        tdbtest::RunBuiltTool("tdbinfo", dir.Str(), {path, "--where", where});
    EXPECT_EQ(ok.Exit, 0) << ok.Err;
    EXPECT_NE(ok.Out.find("Matching records: 1\n"), std::string::npos) << ok.Out;
  }
}

}  // namespace
