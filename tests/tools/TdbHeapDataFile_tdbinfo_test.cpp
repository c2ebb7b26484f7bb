// Runs the built tdbinfo over files the engine wrote.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

using tdbtest::ToolRun;

// Every tdbinfo run in this file goes through here, with the temp dir's path as the tool's second
// argument.
ToolRun RunTool(const tdbtest::TempDir& Dir, const std::vector<std::string>& Args) {
  return tdbtest::RunBuiltTool("tdbinfo", Dir.Str(), Args);
}

// A table of a text, a nullable number, a date and an enum with two records.
void WriteTable(const std::string& Path, int16_t Level, TdwCryptor* Cryptor) {
  TdwOSFileSystem fs;
  TTdbColumnDefs defs;
  // Name has no cdoNullable, unlike the other three columns. Anzahl is Int16, so its listing shows
  // width 3.
  defs.Add(CreateStringColumnDef(u"Name", tctString, 40, false, u"", Level, 0));
  defs.Add(
      CreateColumnDef(u"Anzahl", TTdbDataType::GetDataType(tctInt16, true, Level), cdoNullable));
  defs.Add(CreateColumnDef(u"Datum", TTdbDataType::GetDateTimeType(tctDate, true, 4, false, Level),
                           cdoNullable));
  defs.Add(CreateColumnDef(u"Farbe",
                           TTdbDataType::GetEnumType(u"", {u"rot", u"grün"}, false, true, Level),
                           cdoNullable));
  TTdbHeapDataFile f(nullptr, &fs, plat::FromUtf8(Path));
  // The index names are set before NewFile so they are written into the header. Every test expects
  // "Index names: NachName".
  f.IndexNames() = {u"NachName"};
  ASSERT_EQ(f.NewFile(Level, Cryptor, 100, u"", {}, defs, {}, {}, {}), 0);
  std::vector<uint8_t> rec(f.RecordSize());
  // rec is zero-filled each call, so the second record cannot inherit bytes from the first. A
  // negative Count stores a null. The expected output shows enum value 2 reading as "grün" and 1
  // as "rot", and date 0 printing as an empty field.
  auto set = [&](const char16_t* Name, int16_t Count, int32_t Date, int64_t Color) {
    std::fill(rec.begin(), rec.end(), 0);
    TTdbDataValue v;
    defs[0]->SetReference(v, rec.data());
    defs[0]->DataType->SetWideString(v, Name);
    defs[1]->SetReference(v, rec.data());
    if (Count < 0)
      defs[1]->DataType->SetNull(v);
    else
      defs[1]->DataType->SetInteger(v, Count);
    defs[2]->SetReference(v, rec.data());
    defs[2]->DataType->SetDate(v, Date);
    defs[3]->SetReference(v, rec.data());
    defs[3]->DataType->SetInteger(v, Color);
    // This ASSERT returns only from the lambda, so a failed insert still lets WriteTable flush and
    // close.
    ASSERT_GT(f.InsertRecord(rec.data()), 0);
  };
  set(u"Meier, \"Hans\"", 3, EncodeDate(2025, 2, 1), 2);
  set(u"Jürgen", -1, 0, 1);
  ASSERT_EQ(f.Flush(), 0);
  f.Close();
}

}  // namespace

TEST(TdbInfo, PrintsCountColumnsAndRecordsAtEveryLevel) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  // A folder name outside the ANSI code page's ASCII part reaches the tool whole.
  const std::string folder =
      dir.Str() + plat::ToUtf8(std::u16string(1, plat::PathSeparator())) + "Grüße";
  // A folder named Grüße checks that a non-ASCII path reaches the tool intact; the tool's "File:"
  // line must echo it exactly.
  ASSERT_TRUE(plat::CreateDirectory(plat::FromUtf8(folder)));
  for (int16_t level = 2; level <= 6; ++level) {
    SCOPED_TRACE(level);
    const std::string path = folder + plat::ToUtf8(std::u16string(1, plat::PathSeparator())) +
                             "personen" + std::to_string(level) + ".dat";
    // Levels 2 and 3 get password protection and levels 4 to 6 get Rijndael. The "Encryption:"
    // line expected below follows the same split.
    TdwCryptor c(level <= 3 ? emProtection : emRijndael, u"pw");
    WriteTable(path, level, &c);
    const ToolRun r = RunTool(dir, {path, "--password", "pw", "--records"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    // rfind(prefix, 0) == 0 checks that the output starts with the file and level lines.
    EXPECT_EQ(r.Out.rfind("File: " + path + "\nLevel: " + std::to_string(level) + "\n", 0), 0u)
        << r.Out;
    EXPECT_NE(r.Out.find("Record count: 2\n"), std::string::npos);
    EXPECT_NE(
        r.Out.find(level <= 3 ? "Encryption: password protection\n" : "Encryption: Rijndael\n"),
        std::string::npos);
    EXPECT_NE(r.Out.find("  2  Anzahl  Int16  width 3  nullable\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Index names: NachName\n"), std::string::npos);
    // Rows end in CRLF. The second record's null Anzahl and zero date both print as empty fields.
    EXPECT_NE(r.Out.find("Name,Anzahl,Datum,Farbe\r\n"
                         "\"Meier, \"\"Hans\"\"\",3,01.02.2025,grün\r\n"
                         "Jürgen,,,rot\r\n"),
              std::string::npos)
        << r.Out;
  }
}

TEST(TdbInfo, ReportsTheEngineReasonForDamagedFilesAndWrongPasswords) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = dir.File("t.dat");
  TdwCryptor c(emBlowfish, u"pw");
  WriteTable(path, 6, &c);
  // These are the intact bytes of the file. Each damaged variant below starts from them.
  const std::string before = tdbtest::ReadFileBytes(path);

  ToolRun r = RunTool(dir, {path, "--password", "falsch"});
  EXPECT_EQ(r.Exit, 1);
  // A wrong password must give exactly the engine's error 38 text, with exit code 1.
  EXPECT_EQ(r.Err, "tdbinfo: error 38: The supplied user credentials are invalid\n");

  std::string damaged = before;
  // Overwriting the first byte is expected to make the engine refuse the file with error 124.
  damaged[0] = 'X';
  tdbtest::WriteFileBytes(path, damaged);
  r = RunTool(dir, {path});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err.rfind("tdbinfo: error 124: ", 0), 0u) << r.Err;

  r = RunTool(dir, {dir.File("fehlt.dat")});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err.rfind("tdbinfo: error 37: ", 0), 0u) << r.Err;
  // A missing file gives error 37, and the tool must not create it while trying to open it.
  EXPECT_FALSE(std::filesystem::exists(dir.File("fehlt.dat")));

  // No arguments at all is a usage error, which exits with 2, apart from the engine errors that
  // exit with 1.
  r = RunTool(dir, {});
  EXPECT_EQ(r.Exit, 2);
}

// Reading never changes the file, even one whose count is too large.
TEST(TdbInfo, NeverWritesTheFile) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = dir.File("t.dat");
  WriteTable(path, 4, nullptr);
  std::string bytes = tdbtest::ReadFileBytes(path);
  bytes[12] = 1;  // the count claims 65538 records, more than the file holds
  tdbtest::WriteFileBytes(path, bytes);
  const ToolRun r = RunTool(dir, {path, "--records"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The inflated count must not be printed, while the tool still exits with 0.
  EXPECT_EQ(r.Out.find("Record count: 65538\n"), std::string::npos) << r.Out;
  // The bytes are unchanged, so the tool did not write back or correct the bad count.
  EXPECT_EQ(tdbtest::ReadFileBytes(path), bytes);
}

// --where counts the records that satisfy an SQL condition and shows only
// those; a condition that does not read or does not fit says why and where.
TEST(TdbInfo, WhereCountsAndShowsTheRecordsThatSatisfyACondition) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = dir.File("t.dat");
  TdwCryptor c(emBlowfish, u"pw");
  WriteTable(path, 6, &c);
  const std::string header = "Records:\nName,Anzahl,Datum,Farbe\r\n";
  const std::string meier = "\"Meier, \"\"Hans\"\"\",3,01.02.2025,grün\r\n";
  const std::string juergen = "Jürgen,,,rot\r\n";
  struct Case {
    const char* Where;
    int Count;
    std::string Rows;
  } cases[] = {
      {"Anzahl > 2", 1, meier},
      {"Anzahl IS NULL OR Farbe = 'grün'", 2, meier + juergen},
      {"Anzahl <> 3", 0, ""},  // a null is not unequal to 3
      {"Datum = 1.2.2025 AND Name LIKE 'Mei%'", 1, meier},
      {"NOT (Name HAS 'rg')", 1, meier},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Where);
    const ToolRun r = RunTool(dir, {path, "--password", "pw", "--where", k.Where, "--records"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    // "Matching records" must come right after the index names and right before the header and the
    // matching rows.
    EXPECT_NE(r.Out.find("Index names: NachName\nMatching records: " + std::to_string(k.Count) +
                         "\n" + header + k.Rows),
              std::string::npos)
        << r.Out;
    // The matching rows are the very end of the output, so no non-matching record is printed after
    // them.
    EXPECT_EQ(r.Out.substr(r.Out.size() - k.Rows.size()), k.Rows);
    // Without --records only the count is printed, and the "Records:" section is absent.
    const ToolRun plain = RunTool(dir, {path, "--password", "pw", "--where", k.Where});
    EXPECT_NE(plain.Out.find("Matching records: " + std::to_string(k.Count) + "\n"),
              std::string::npos);
    EXPECT_EQ(plain.Out.find("Records:"), std::string::npos);
  }

  struct Refused {
    const char* Where;
    const char* Err;
  } refused[] = {
      {"Anzahl > ",
       "tdbinfo: error 25: Syntax error in expression \"\"<identifier>\" expected but "
       "\"<end of statement>\" found at line 1, column 10\"\n"},
      {"Anzahl = 1 AND\nName # 2",
       "tdbinfo: error 25: Syntax error in expression \"The character "
       "\"#\" is not allowed here at line 2, column 6\"\n"},
      {"Anzhl = 1", "tdbinfo: error 50: Unknown identifier \"Anzhl\"\n"},
      {"Datum = DATE '31.4.2020'", "tdbinfo: error 137: \"31.4.2020\" is not a valid date\n"},
  };
  // A refused condition exits with 1, puts the exact engine text on stderr and prints nothing to
  // stdout, not even the header.
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.Where);
    const ToolRun r = RunTool(dir, {path, "--password", "pw", "--where", k.Where});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Err, k.Err);
    EXPECT_EQ(r.Out, "");
  }
  // --where with no condition after it is a usage error, which exits with 2.
  EXPECT_EQ(RunTool(dir, {path, "--where"}).Exit, 2);
}
