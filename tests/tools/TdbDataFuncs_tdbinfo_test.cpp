// Every function of the engine's function library called from a filter of
// tdbinfo --where over a one-record table, and the dates and times the
// library refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/TdbDataFuncs.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// A level-6 table with one record: Name 'Meier', Wort 'aaa', Zahl 0.5,
// N 255, D 1.1.2021 (a Friday), T 13:45:30.250, DT 1.1.2021_08:09:10.011.
std::string WriteTable(const tdbtest::TempDir& Dir) {
  const std::string path = Dir.File("f.dat");
  TdwOSFileSystem fs;
  TTdbColumnDefs defs;
  defs.Add(CreateStringColumnDef(u"Name", tctString, 20, true, u"", 6, cdoNullable));
  defs.Add(CreateStringColumnDef(u"Wort", tctWideString, 20, true, u"", 6, cdoNullable));
  defs.Add(CreateColumnDef(u"Zahl", TTdbDataType::GetFloatType(true, 0, 6), cdoNullable));
  defs.Add(CreateColumnDef(u"N", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
  defs.Add(CreateColumnDef(u"D", TTdbDataType::GetDataType(tctDate, true, 6), cdoNullable));
  defs.Add(CreateColumnDef(u"T", TTdbDataType::GetDataType(tctTime, true, 6), cdoNullable));
  defs.Add(CreateColumnDef(u"DT", TTdbDataType::GetDataType(tctDateTime, true, 6), cdoNullable));
  TTdbHeapDataFile f(nullptr, &fs, plat::FromUtf8(path));
  // Level 6 and no cryptor, so the file is written unencrypted. A nonzero return would leave
  // nothing useful to read, but EXPECT lets the test go on and fail later.
  EXPECT_EQ(f.NewFile(6, nullptr, 100, u"", {}, defs, {}, {}, {}), 0);
  std::vector<uint8_t> rec(f.RecordSize());
  const char16_t* values[] = {
      u"Meier", u"aaa", u"0.5", u"255", u"1.1.2021", u"13:45:30.250", u"1.1.2021_08:09:10.011"};
  // values[i] fills defs[i], so the two must stay in step. SetReference points v at that column's
  // bytes inside rec, and ConvertFromString then parses the text into those bytes.
  for (int i = 0; i < defs.Count(); ++i) {
    TTdbDataValue v;
    defs[i]->SetReference(v, rec.data());
    defs[i]->DataType->ConvertFromString(v, values[i]);
  }
  // A positive return means the record was stored. Flush and Close follow, so the tool later sees
  // a finished file.
  EXPECT_GT(f.InsertRecord(rec.data()), 0);
  EXPECT_EQ(f.Flush(), 0);
  f.Close();
  return path;
}

// Every case's condition must hold on the single record, so each run reports one matching record.
// The cases come with their numbers: 1.1.2021 is a Friday, so Week(D) is 53 and D + 3, a Monday,
// falls in week 1. WeekDayNo counts Monday as 1, so Friday gives 5 and D + 2, a Sunday, gives 7.
TEST(TdbInfoLibrary, EveryFunctionIsReachableFromAFilter) {
  // A missing tool fails the test instead of skipping it.
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = WriteTable(dir);
  struct Case {
    const char* Function;
    const char* Where;  // holds on the record
  } cases[] = {
      {"Sin", "Sin(Zahl) > 0.4794 AND Sin(Zahl) < 0.4795 AND Sin(0) = 0"},
      {"Cos", "Cos(Zahl) > 0.8775 AND Cos(Zahl) < 0.8776"},
      {"ArcTan", "ArcTan(1) * 4 > 3.14159 AND ArcTan(1) * 4 < 3.1416"},
      {"Ascii", "Ascii(Name) = 77 AND Ascii('') IS NULL"},
      {"Pos", "Pos('ei', Name) = 2 AND Pos('x', Name) = 0 AND Pos('M', 'm') = 0"},
      {"Scan", "Scan('aa', Wort) = 2 AND Scan('b', Wort) = 0"},
      {"LeftStr", "LeftStr(Name, 2) = 'Me' AND LeftStr(Name, 99) = 'Meier'"},
      {"RightStr", "RightStr(Name, 3) = 'ier' AND RightStr(Name, -1) = ''"},
      {"FillStr", "LEN(FillStr(Name, 8)) = 8 AND LeftStr(FillStr(Name, 8), 5) = Name"},
      {"HexStr", "HexStr(N) = 'FF' AND HexStr(N, 4) = '00FF' AND HexStr(-1) = 'FFFFFFFFFFFFFFFF'"},
      {"Year", "Year(D) = 2021 AND Year(DT) = 2021"},
      {"Month", "Month(D) = 1"},
      {"Week", "Week(D) = 53 AND Week(D + 3) = 1"},
      {"DayOfWeek",
       "DayOfWeek(D) = EXTRACT(WEEKDAYNAME FROM D) AND DayOfWeek(D) <> DayOfWeek(D + 1)"},
      {"WeekDayNo", "WeekDayNo(D) = 5 AND WeekDayNo(D + 2) = 7"},
      {"Day", "Day(DT) = 1"},
      {"Hour", "Hour(DT) = 8 AND Hour(T) = 13"},
      {"Minute", "Minute(T) = 45 AND Minute(DT) = 9"},
      {"Second", "Second(T) = 30 AND Second(DT) = 10"},
      {"Millisecond", "Millisecond(T) = 250 AND Millisecond(DT) = 11"},
      {"CombineDateTime", "CombineDateTime(D, T) = TIMESTAMP'1.1.2021_13:45:30.250'"},
      {"MakeTime", "MakeTime(13, 45, 30, 250) = T AND MakeTime(0, 0) = TIME'0:00'"},
      {"MakeDate", "MakeDate(2021, 1, 1) = D AND MakeDate(2020, 2, 29) = DATE'29.2.2020'"},
      {"MakeDateTime", "MakeDateTime(2021, 1, 1, 8, 9, 10, 11) = DT"},
      {"TimeStr", "TimeStr(T) = '13:45:30' AND TimeStr(T, 4) = '13:45:30.250'"},
      {"DateStr", "DateStr(D) = '01.01.2021'"},
      {"DateTimeStr", "DateTimeStr(DT, 2) = '01.01.2021_08:09'"},
      {"NewGuid", "NewGuid <> NewGuid"},
  };
  // One case per library function, in the library's order.
  ASSERT_EQ(std::size(cases), TTdbDataFunc::List().size());
  // Case i is checked against entry i of the library's list, so a reordered or renamed library
  // function fails here even when its filter still matches.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Where);
    EXPECT_EQ(plat::ToUtf8(TTdbDataFunc::List()[i].FName), c.Function);
    // The tool gets the file path and the condition as separate arguments, so the condition's
    // spaces and quotes reach it unsplit.
    const tdbtest::ToolRun r =
        tdbtest::RunBuiltTool("tdbinfo", dir.Str(), {path, "--where", c.Where});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // A condition that evaluates to false gives "Matching records: 0" and fails this check. A
    // syntax or evaluation error gives a nonzero exit, which fails the check above.
    EXPECT_NE(r.Out.find("Matching records: 1\n"), std::string::npos) << r.Out;
  }
}

// Each condition builds a date or time that does not exist, and the tool must stop with exit code
// 1. Examples are 29 February in 2021, which is not a leap year, month 13, hour 24, millisecond
// 1000, minute 60 and 31 April.
TEST(TdbInfoLibrary, DatesAndTimesThatDoNotExistAreRefused) {
  ASSERT_TRUE(tdbtest::BuiltToolExists("tdbinfo")) << "tdbinfo is not built";
  tdbtest::TempDir dir;
  const std::string path = WriteTable(dir);
  struct Case {
    const char* Where;
    std::string Err;
  } cases[] = {
      {"MakeDate(2021, 2, 29) = D", "error 137: \"2021-2-29\" is not a valid date"},
      {"MakeDate(0, 1, 1) = D", "error 137: \"0-1-1\" is not a valid date"},
      {"MakeDate(2021, 13, 1) = D", "error 137: \"2021-13-1\" is not a valid date"},
      {"MakeTime(24, 0) = T", "error 140: \"24:0:0.0\" is not a valid time"},
      {"MakeTime(1, 2, 3, 1000) = T", "error 140: \"1:2:3.1000\" is not a valid time"},
      {"MakeDateTime(2021, 1, 1, 0, 60) = DT", "error 140: \"0:60:0.0\" is not a valid time"},
      {"MakeDateTime(2021, 4, 31, 0, 0) = DT", "error 137: \"2021-4-31\" is not a valid date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Where);
    const tdbtest::ToolRun r =
        tdbtest::RunBuiltTool("tdbinfo", dir.Str(), {path, "--where", c.Where});
    EXPECT_EQ(r.Exit, 1);
    // The message echoes the parts the function received, with omitted parts as 0. MakeTime(24, 0)
    // therefore reads "24:0:0.0". The "(record 1)" suffix shows the error arises while the filter
    // runs on the first record, not while it is parsed.
    EXPECT_EQ(r.Err, "tdbinfo: " + c.Err + " (record 1)\n");
  }
}

}  // namespace
