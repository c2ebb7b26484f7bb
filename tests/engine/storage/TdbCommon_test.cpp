/*
 * Checks the engine's two message tables and the formatter that fills their placeholders. Reason
 * texts from EngineMessage (reasons 1 to 191) and code texts from TdbErrorText (zero, negative
 * codes and the row for code 1) are compared with tables written out here. TdbFormat is then run
 * through its specifiers, including index, width, precision and star forms, and through the inputs
 * it rejects. The rest covers the exceptions built from those formats and CheckTdb/CheckTdbSilent,
 * which turn negative results into ETdbEngine.
 */
#include "engine/storage/TdbCommon.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/storage/TdbMessages.h"
#include "platform/Text.h"

namespace tdb {
namespace {

// Converts to UTF-8 so a format can be printed in gtest failure messages.
std::string U8(const std::u16string& s) { return plat::ToUtf8(s); }

struct ReasonText {
  int Reason;
  std::u16string_view Text;
};
// Written out independently of the engine's table so a changed text shows.
const ReasonText kReasonTexts[] = {
    {1, u"Cannot open file \"%s\""},
    {2, u"Error while reading from file \"%s\""},
    {3, u"Error while writing to file \"%s\""},
    {4, u"Cannot insert into index \"%s\""},
    {5, u"Cannot delete from index \"%s\""},
    {6, u"No suitable index found for \"%s\""},
    {7, u"The search-condition is invalid: %s"},
    {8, u"Import error"},
    {9, u"Error in output format"},
    {10, u"Error while closing file \"%s\""},
    {11, u"Index data too large: %s"},
    {12, u"Error while opening index \"%s\""},
    {13, u"Index \"%s\" does not match table"},
    {14, u"\"%s\" is not a data field"},
    {16, u"Cannot link tables in different databases"},
    {18, u"Invalid text file handle"},
    {19, u"Record not found"},
    {20,
     u"Module \"%s\" not found. (If this is a call to ExcecMacro, please replace it with a direct "
     u"call, since ExecMacro is not recommended. Read the online-help on ExecMacro)"},
    {22, u"Index file \"%s\" already exists"},
    {23, u"Index \"%s\" already open"},
    {25, u"Syntax error in expression \"%s\""},
    {26, u"Invalid file name"},
    {28, u"Inconsistent definition for index \"%s\""},
    {29, u"Wrong program file version"},
    {30, u"Records must be unique with respect to \"%s\""},
    {31, u"Cannot open memo file \"%s\""},
    {32, u"Memo and blob fields not allowed"},
    {33, u"Error while writing to memo file"},
    {34, u"Permission to perform this operation not granted"},
    {35, u"A table named \"%s\" is already open"},
    {36, u"Index \"%s\" was not found or is invalid"},
    {37, u"File not found or access denied: \"%s\""},
    {38, u"The supplied user credentials are invalid"},
    {41, u"Expression not complete"},
    {42, u"Operator not allowed for operand: %s"},
    {43, u"The value is outside the allowed range: \"%s\""},
    {44, u"Type mismatch: %s"},
    {45, u"The character \"%s\" is not allowed here"},
    {46, u"\"%s\" is not a valid number"},
    {47, u"\"%s\" does not accept NULL values"},
    {48, u"Logical operand missing"},
    {49, u"Parameter \"%s\" has an invalid value"},
    {50, u"Unknown identifier \"%s\""},
    {51, u"Array variable expected"},
    {52, u"Unknown error: %s"},
    {53, u"Too many variables"},
    {54, u"'=' missing"},
    {55, u"Number expected"},
    {56, u"\"%s\" expected but \"%s\" found"},
    {57, u"The number of columns given does not fit"},
    {58,
     u"\"%s\" is not a valid table or index name. (These identifiers must be valid file names "
     u"without extension.)"},
    {59, u"Number of columns exceeds 1000 or total record size larger than 32 KB"},
    {60, u"The expression is too long or contains too many nested levels"},
    {61,
     u"Hierarchical index has too many levels (maximum is 10 for table level 1-4 and 256 from "
     u"table level 5 on)"},
    {64, u"Table \"%s\" has no record id column"},
    {65, u"Table not found for L(NAME) or R(NAME)"},
    {66, u"Right for restructuring the table \"%s\" is missing"},
    {67, u"Number of indexes per table exceeds the maximum"},
    {68, u"Selection is empty"},
    {69, u"Missing formula"},
    {70, u"Invalid range constraint"},
    {71, u"Duplicate identifier \"%s\""},
    {72, u"File or directory \"%s\" already exists"},
    {73, u"Table may have up to 9 indexed link fields"},
    {74, u"Up to 15 digits allowed"},
    {75, u"Expressions and statements must must not exceed 255 characters"},
    {76, u"More than one auto increment field"},
    {77, u"Not enough place holders"},
    {78, u"Too many place holders"},
    {79, u"Not enough space on page"},
    {80, u"More than one standard indexes"},
    {81, u"Value %s of type %s exceeds the allowed range from %s to %s"},
    {82, u"The command \"%s\" must not be used here"},
    {83, u"Data field not found: %s"},
    {84, u"No standard index defined"},
    {85, u"Definition missing"},
    {86,
     u"Report bands have to follow the sequence prologue, header, footer, group, data, epilogue "
     u"and the module type (report, letter, class) must be found in the first line"},
    {87, u"Invalid access"},
    {88, u"Table \"%s\" not found"},
    {89, u"Variable expected"},
    {90, u"Error while writing to index"},
    {91, u"Error while reading from index \"%s\""},
    {92, u"End of subreport not found"},
    {93, u"Keyword not allowed in current area"},
    {94, u"Cannot open more than 255 tables per session"},
    {95, u"Index \"%s\" is corrupt and must be deleted"},
    {97, u"The block \"%s\" is not terminated correctly"},
    {98, u"Invalid index specification \"%s\""},
    {99, u"Not enough memory"},
    {101, u"Local procedures not permitted"},
    {102, u"\"endproc\" expected"},
    {103, u"Table \"%s\" is still in use by this or another application"},
    {104, u"Table is locked by another session"},
    {105, u"Record is being edited by another user"},
    {106, u"Error in login"},
    {107, u"Invalid connection id"},
    {108, u"Timeout"},
    {109, u"Unknown network error"},
    {110, u"Locking error"},
    {111, u"Cannot open blob storage of table \"%s\""},
    {112, u"Memo storage of tables \"%s\" is damaged. Try to repair the table"},
    {113, u"Blob storage of table \"%s\" is damaged. Try to repair the table"},
    {114, u"Operation canceled"},
    {115, u"No write access to file \"%s\""},
    {116, u"Index is in use"},
    {117, u"\"%s\" uses a feature that is not supported by tables of this level: %s"},
    {118,
     u"The external procedure \"%s\" has either thrown an exception or the dllproc declaration is "
     u"incorrect"},
    {119, u"External procedure not found: %s"},
    {120, u"Cannot inititialize ODBC"},
    {121, u"Cannot open ODBC data source"},
    {122, u"Error in SQL query"},
    {123, u"Exception: %s"},
    {124,
     u"Old version of table file. Please repair/upgrade with a current version of Tdb Viewer and "
     u"try again"},
    {125, u"Cannot assign to constant"},
    {126, u"This procedures needs an object, for which it can be executed"},
    {127, u"Array to large (up to 16 MB allowed)"},
    {128, u"Full-text search condition contains an error"},
    {129, u"The version of the dBase file is unknown"},
    {130, u"The file is in use by another user"},
    {132, u"Unknown class \"%s\""},
    {133, u"Invalid object reference"},
    {134, u"Table is of an unknown version (level > 6) or table file header is corrupt"},
    {135, u"%s"},
    {136, u"\"%s\" is not a method or property of class \"%s\""},
    {137, u"\"%s\" is not a valid date"},
    {138, u"Collation \"%s\" does not exist"},
    {139, u"The argument of an aggregate must be a numeric expression"},
    {140, u"\"%s\" is not a valid time"},
    {141, u"Permission denied to create file \"%s\""},
    {142, u"Permission denied to read file %s"},
    {143, u"Field size of field \"%s\" is zero"},
    {144, u"Type of column, parameter or variable \"%s\" is not known"},
    {145, u"Indication for AutoInc field \"%s\" undefined"},
    {146, u"The join \"%s\" contains an incompatible field pair"},
    {147, u"All tables within one session must use the same language driver"},
    {149, u"Permission denied to create an index"},
    {150, u"The value list contains more items the the column list"},
    {151, u"Equate join has exactly one table on each side of the ="},
    {152, u"DBase III files unable to hold this data structure"},
    {153, u"External table error: %s"},
    {154, u"Relation table for \"%s\" could not be opened"},
    {155, u"At least one file could not be deleted (\"%s\")"},
    {156, u"Memo/blob storage of table \"%s\" exceeds maximum size"},
    {157, u"AutoInc field must not be modified"},
    {158, u"\"%s\" is not a valid timestamp"},
    {159, u"LanguageDriver \"%s\" not supported by operating system"},
    {160, u"Write permission for table %s is missing"},
    {161, u"The expression does not evaluate to a value"},
    {162, u"The data field \"%s\" is not of the required type"},
    {164, u"\"%s\" is not a known type for variables and parameters"},
    {165, u"Error in OLE function call: %s"},
    {166, u"Module uses indirectly itself"},
    {167, u"The record violates a constraint: \"%s\""},
    {168, u"Blob field expected"},
    {169, u"Memo field expected"},
    {170, u"There are locks on table \"%s\""},
    {171, u"The maximimum capacity for \"%s\" is reached"},
    {172,
     u"The GROUP BY clause must list all aggregated SELECT elements but no non-aggregated SELECT "
     u"element. \"%s\" does not satisfy this rule"},
    {173,
     u"\"%s\" is not a valid identifier (maximum length is 40 and column names for level 3 and "
     u"below may not contain spaces or other special characters)"},
    {174,
     u"The identifier \"%s\" is ambigous. Please prefix field names by the table and add a dollar "
     u"sign ($) to differentiate between fields and variables or procedures"},
    {175, u"The table \"%s\" is still accessed by this session"},
    {176,
     u"\"%s\" is not a valid index name. Index names must be valid Tdb identifiers and must not "
     u"start with \"sys\" or \"tmpIdx\""},
    {177, u"Not enough arguments given for procedure call"},
    {178, u"Division by zero"},
    {179, u"No row could be found in the parent table for integrity rule \"%s\""},
    {180, u"The operation violates integrity rule \"%s\""},
    {181, u"The record ist not in edit mode (call NewRec or ModfiyRec)"},
    {182, u"The cursor is not positioned on a valid record"},
    {183, u"There is already a transaction running"},
    {184, u"Parent table \"%s\" could not be found or opened"},
    {185,
     u"The locking file \"%s\" is either invalid or is not compatible with this application. "
     u"Delete it and try again"},
    {186,
     u"The password is invalid (too short, too long or misses the numeric code part for classic "
     u"encryption)"},
    {187, u"This feature is not supported: %s"},
    {188, u"Items in the ORDER BY clause must refer to the columns of the result table"},
    {189, u"String type has a length of %d, which is outside the allowed range of %d to %d"},
    {190, u"Ungültige Relationstabelle"},
    {191, u"Invalid database name \"%s\". Using a relative file path is not allowed"},
};
// Reasons in 1 to 191 that have no text and must read as an empty string.
const int kReasonsWithoutText[] = {15, 17, 21, 24, 27, 39, 40, 62, 63, 96, 100, 131, 148, 163};

// Each listed reason must read exactly its text and each gap an empty string. Values outside 1 to
// 191 (zero, negatives, 192 and above) also read empty.
TEST(MessageTables, EveryReasonHasItsExactText) {
  for (const auto& c : kReasonTexts)
    EXPECT_EQ(EngineMessage(c.Reason), c.Text) << "reason " << c.Reason;
  for (int r : kReasonsWithoutText) EXPECT_EQ(EngineMessage(r), u"") << "reason " << r;
  // Together the two lists must count 191, so a reason left out of both fails here.
  EXPECT_EQ(std::size(kReasonTexts) + std::size(kReasonsWithoutText), 191u);
  for (int r : {0, -1, -37, 192, 9999, INT_MAX}) EXPECT_EQ(EngineMessage(r), u"") << "reason " << r;
}

struct CodeText {
  int16_t Code;
  std::u16string_view Text;
};
// In table order: the first row doubles as the text of unknown codes.
const CodeText kCodeTexts[] = {
    {1, u"Unknown error"},
    {0, u"No error"},
    {-1, u"Cannot open table"},
    {-2, u"Out of memory"},
    {-3, u"Cannot open module"},
    {-5, u"Record is invalid"},
    {-7, u"Invalid expression"},
    {-10, u"Unknown table column"},
    {-11, u"The record does not exist"},
    {-12, u"Wrong password"},
    {-14, u"Could not create table"},
    {-15, u"Invalid access"},
    {-16, u"The index does not exist"},
    {-17, u"Invalid relation handle"},
    {-18, u"Invalid index definition"},
    {-19, u"Function can not be called in this context"},
    {-20, u"Cannot delete record"},
    {-21, u"Restructuring of table failed"},
    {-22, u"Relation does not have a record id column"},
    {-23, u"Column has not the correct data type"},
    {-25, u"Could not write record to table"},
    {-26, u"Record violates unique constraint"},
    {-27, u"The index is still in use"},
    {-30, u"The database table is read-only"},
    {-31, u"Table access not possible at this time"},
    {-32, u"Index is not available"},
    {-33, u"Record is null"},
    {-38, u"Record is unchanged"},
    {-40, u"The procedure does not exist"},
    {-41, u"The module does not exist"},
    {-42, u"The procedure already exists"},
    {-43, u"The identifier is not a valid Tdb identifier"},
    {-44, u"Search-condition is invalid"},
    {-45, u"The relation is already open"},
    {-46, u"Error while executing SQL command"},
    {-47, u"The database table is locked"},
    {-48, u"Cannot delete index"},
    {-49, u"Could not close relation"},
    {-50, u"Invalid equate join"},
    {-51, u"Could not delete table"},
    {-52, u"Relation table (*.rel) not found"},
    {-53, u"Could not create session"},
    {-54, u"File already exists, directory not found or no write access"},
    {-55, u"There is already a blob/memo transfer active"},
    {-56, u"There is no active blob/memo transfer"},
    {-57, u"Record is not in edit mode"},
    {-58, u"Database not found"},
    {-59, u"The SQL command has an error at row %d, column %d"},
    {-60, u"Cannot execute SQL command"},
    {-61, u"Compiler error"},
    {-62, u"Error while executing program"},
    {-63, u"Cannot begin or end the transaction"},
    {-64, u"SQL command could not be prepared"},
    {-100, u"Error in Tdb Engine"},
    {-101, u"The table handle is invalid"},
    {-102,
     u"An error occured in the database engine. Please save your work and re-start the "
     u"application"},
    {-103, u"The passed buffer is too small for the data."},
    {-104, u"The statement handle is invalid"},
    {-105, u"The session handle is invalid"},
    {-106,
     u"A timeout occured during the server communication. Check whether the server is available "
     u"and the timeout setting is correct"},
    {-107, u"This function is not supported by the remote server"},
    {-108, u"A communication error with the remote server has been detected"},
    {-201, u"Error while reading from table"},
    {-202, u"The program versions of Tdb server and client are not compatible"},
    {-203, u"Unspecified error"},
    {-204, u"Export failed"},
    {-205, u"Import failed"},
};

// EngErrorMsgs is checked row by row, both code and text, and TdbErrorText must agree with each
// row.
TEST(MessageTables, EveryTdbErrorCodeHasItsTextInTableOrder) {
  // The row count is asserted first, so the indexed loop cannot read past either table.
  ASSERT_EQ(EngErrorMsgs.size(), std::size(kCodeTexts));
  for (std::size_t i = 0; i < std::size(kCodeTexts); ++i) {
    EXPECT_EQ(EngErrorMsgs[i].Error, kCodeTexts[i].Code) << "row " << i;
    EXPECT_EQ(EngErrorMsgs[i].Msg, kCodeTexts[i].Text) << "row " << i;
    EXPECT_EQ(TdbErrorText(kCodeTexts[i].Code), kCodeTexts[i].Text)
        << "code " << kCodeTexts[i].Code;
  }
}

// Codes between or beyond the listed ones, including the int16_t extremes, read the first row's
// text.
TEST(MessageTables, UnknownTdbErrorCodesReadUnknownError) {
  for (int16_t code : {-36, -4, -65, -99, -109, -200, -206, 2, 100, INT16_MIN, INT16_MAX})
    EXPECT_EQ(TdbErrorText(code), u"Unknown error") << "code " << code;
  // Reasons and codes are separate spaces.
  EXPECT_EQ(TdbErrorText(-38), u"Record is unchanged");
  EXPECT_EQ(EngineMessage(38), u"The supplied user credentials are invalid");
}

// One TdbFormat case: the format, its arguments and the exact expected result.
struct FormatCase {
  std::u16string Fmt;
  TdbFmtArgs Args;
  std::u16string_view Expected;
};

// Engine formats are filled in order, and surplus arguments are dropped. An empty string fills %s
// with nothing, and %.2d pads 7 to 07.
TEST(TdbFormat, FillsTheEngineFormats) {
  const FormatCase cases[] = {
      {EngineMessage(37), {u"C:\\Daten\\"}, u"File not found or access denied: \"C:\\Daten\\\""},
      {EngineMessage(56), {u")", u"end"}, u"\")\" expected but \"end\" found"},
      {EngineMessage(81),
       {u"300", u"Byte", u"0", u"255"},
       u"Value 300 of type Byte exceeds the allowed range from 0 to 255"},
      {EngineMessage(189),
       {-3, 1, 255},
       u"String type has a length of -3, which is outside the allowed range of 1 to 255"},
      {EngineMessage(136),
       {u"Foo", u"TBar"},
       u"\"Foo\" is not a method or property of class \"TBar\""},
      {EngineMessage(135), {u""}, u""},
      {EngineMessage(19), {}, u"Record not found"},
      {EngineMessage(19), {u"ignored", 7}, u"Record not found"},  // surplus arguments are dropped
      {TdbErrorText(-59), {3, 17}, u"The SQL command has an error at row 3, column 17"},
      {u"Error %d", {int16_t{37}}, u"Error 37"},
      {u"TdbLog%d_%.2d.txt", {3, 7}, u"TdbLog3_07.txt"},
      {u"%s: %s. %s", {u"ctx", u"code", u"reason"}, u"ctx: code. reason"},
  };
  for (const auto& c : cases) EXPECT_EQ(TdbFormat(c.Fmt, c.Args), c.Expected) << U8(c.Fmt);
}

TEST(TdbFormat, HandlesWidthPrecisionAndOtherTypes) {
  // %% gives one percent sign. A width pads on the left, and '-' pads on the right. Precision on
  // %d sets a minimum digit count after the sign, so -5 becomes -05. %u of -1 gives 4294967295 and
  // %x of -1 gives FFFFFFFF, in upper-case hex. %1:s picks argument 1, and a following bare %s
  // continues after it. A * takes the width or precision from the next argument.
  const FormatCase cases[] = {
      {u"100%%", {}, u"100%"},
      {u"%%d", {}, u"%d"},
      {u"[%5d]", {42}, u"[   42]"},
      {u"[%-5d]", {42}, u"[42   ]"},
      {u"[%.2d]", {5}, u"[05]"},
      {u"[%.2d]", {-5}, u"[-05]"},
      {u"[%.2d]", {123}, u"[123]"},
      {u"[%6.3d]", {7}, u"[   007]"},
      {u"%d", {INT64_MIN}, u"-9223372036854775808"},
      {u"%d", {uint32_t{4000000000u}}, u"4000000000"},
      {u"%u", {-1}, u"4294967295"},
      {u"%x", {255}, u"FF"},
      {u"%.4x", {255}, u"00FF"},
      {u"%x", {-1}, u"FFFFFFFF"},
      {u"%X", {0xAB}, u"AB"},
      {u"[%10s]", {u"abc"}, u"[       abc]"},
      {u"[%-10s]", {u"abc"}, u"[abc       ]"},
      {u"[%.2s]", {u"abcdef"}, u"[ab]"},
      {u"[%S]", {u"upper type"}, u"[upper type]"},
      {u"%1:s %0:s %s", {u"a", u"b"}, u"b a b"},
      {u"[%*d]", {4, 9}, u"[   9]"},
      {u"[%.*s]", {3, u"abcdef"}, u"[abc]"},
      {u"%f", {1.5}, u"1.50"},
      {u"%.3f", {-2.0}, u"-2.000"},
      {u"%.0f", {2.5}, u"2"},
      {u"%n", {1234567.891}, u"1,234,567.89"},
      {u"%n", {-999.5}, u"-999.50"},
      {u"%.3e", {12345.0}, u"1.23E+004"},
      {u"%g", {0.5}, u"0.5"},
      {u"Ungültig: %s", {u"äöü"}, u"Ungültig: äöü"},
      {u"[%s]", {u'ß'}, u"[ß]"},
  };
  // Floats: %f defaults to two decimals and %.0f turns 2.5 into 2. %n adds thousands separators
  // with two decimals. %.3e keeps three significant digits with a signed three-digit exponent. A
  // single char16_t fills %s.
  for (const auto& c : cases) EXPECT_EQ(TdbFormat(c.Fmt, c.Args), c.Expected) << U8(c.Fmt);
}

// Each case throws ETdbFormatError. The causes are a text for %d or a number for %s, too few
// arguments, an integer for %f or a float for %x, a trailing or unfinished percent, an unknown
// conversion, a non-integer star argument, an index past the end, and an oversized width.
TEST(TdbFormat, RejectsArgumentsOfTheWrongKindOrTooFew) {
  const struct {
    std::u16string Fmt;
    TdbFmtArgs Args;
  } cases[] = {
      {u"%d", {u"12"}},     {u"%s", {12}},     {u"%s %s", {u"one"}},
      {u"%d", {}},          {u"%f", {1}},      {u"%x", {1.0}},
      {u"100%", {}},        {u"%5", {1}},      {u"%q", {1}},
      {u"%*d", {u"w", 1}},  {u"%2:s", {u"a"}}, {EngineMessage(189), {u"a", u"b", u"c"}},
      {u"%99999999d", {1}},
  };
  for (const auto& c : cases) EXPECT_THROW(TdbFormat(c.Fmt, c.Args), ETdbFormatError) << U8(c.Fmt);
}

// ETdbEngine fills reason 37's format from either an argument list or a single text. what()
// returns the message as UTF-8, and a reason without placeholders ignores the text it is given.
TEST(EngineException, MessageIsTheReasonFormatFilled) {
  const ETdbEngine byArgs(37, {u"/daten/personen.dat"});
  const ETdbEngine byDescription(37, u"/daten/personen.dat");
  EXPECT_EQ(byArgs.FCode, 37);
  EXPECT_EQ(byArgs.Message(), u"File not found or access denied: \"/daten/personen.dat\"");
  EXPECT_EQ(byDescription.Message(), byArgs.Message());
  EXPECT_STREQ(byArgs.what(), "File not found or access denied: \"/daten/personen.dat\"");

  EXPECT_EQ(ETdbEngine(19).Message(), u"Record not found");
  EXPECT_EQ(ETdbEngine(19, u"ignored").Message(), u"Record not found");
  EXPECT_STREQ(ETdbEngine(190).what(), "Ungültige Relationstabelle");  // UTF-8
}

// Braced lists must read as argument lists, never as the characters of a text.
TEST(EngineException, BracedListsAreArgumentLists) {
  // The integers in the braces fill the three %d placeholders of reason 189.
  EXPECT_EQ(ETdbEngine(189, {42, 1, 255}).Message(),
            u"String type has a length of 42, which is outside the allowed range of 1 to 255");
  EXPECT_EQ(ETdbEngine(56, {u"a", u"b"}).Message(), u"\"a\" expected but \"b\" found");
  EXPECT_EQ(ETdbEngine(19, {}).Message(), u"Record not found");
  // The record's overloads resolve braces the same way.
  TTdbLastErrorRecord r;
  EXPECT_EQ(r.SetLastError(56, {u"a", u"b"}), -56);
  EXPECT_EQ(r.FLastErrorMsg, u"\"a\" expected but \"b\" found");
  EXPECT_EQ(r.SetLastError(19, {}), -19);
  // CheckTdb with -19 throws even when the braced list is empty.
  EXPECT_THROW(CheckTdb(-19, {}), ETdbEngine);
}

// Unlike the record, which adds a prefix, the exception keeps the bare format from EngineMessages
// as its message when the arguments do not fit.
TEST(EngineException, UnfillableFormatGivesTheFormatItself) {
  const ETdbEngine e(189, u"not a number");
  EXPECT_EQ(e.FCode, 189);
  EXPECT_EQ(e.Message(), EngineMessages[189]);
  EXPECT_EQ(ETdbEngine(56, {u"only one"}).Message(), EngineMessages[56]);
}

TEST(EngineException, ReasonWithoutTextStillSaysWhatFailed) {
  // A reason with no text, whether a gap or past the table, reads "Engine error <n>". When
  // arguments are given, they follow after a colon, joined with ", ".
  EXPECT_EQ(ETdbEngine(15).Message(), u"Engine error 15");
  EXPECT_EQ(ETdbEngine(500, {u"x.dat", 3}).Message(), u"Engine error 500: x.dat, 3");
}

TEST(EngineException, SilentReasonHasTheFixedText) {
  // Code 9999 ignores any description or arguments and always carries kTdbSilentMessage.
  for (const ETdbEngine& e :
       {ETdbEngine(9999), ETdbEngine(9999, u"whatever"), ETdbEngine(9999, {1, 2})}) {
    EXPECT_EQ(e.FCode, 9999);
    EXPECT_EQ(e.Message(), kTdbSilentMessage);
  }
  const std::u16string text(kTdbSilentMessage);
  // rfind at position 0 tests only the prefix.
  EXPECT_EQ(text.rfind(u"Non-critical internal Tdb exception (", 0), 0u);
  EXPECT_EQ(text.back(), u')');
}

// CheckTdb returns a non-negative result unchanged and throws ETdbEngine for a negative one, with
// the negated value as FCode. CheckTdbSilent also throws for a negative result, but with FCode
// 9999, so the reason is dropped.
TEST(EngineChecks, PassSuccessAndRaiseFailure) {
  EXPECT_EQ(CheckTdb(0), 0);
  EXPECT_EQ(CheckTdb(1234, {u"unused"}), 1234);
  EXPECT_EQ(CheckTdbSilent(7), 7);
  try {
    CheckTdb(-88, {u"personen"});
    ADD_FAILURE() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 88);
    EXPECT_EQ(e.Message(), u"Table \"personen\" not found");
  }
  try {
    CheckTdbSilent(-37);
    ADD_FAILURE() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.FCode, 9999);
  }
}

// The compiler error keeps the unit, line, line number and character position as given. Its
// message comes from the reason format, as with ETdbEngine.
TEST(EngineChecks, CompilerErrorCarriesItsPlace) {
  const ETdbCompilerError e(25, u"Modul1", u"x := (1 +", 12, 10, {u"(1 +"});
  EXPECT_EQ(e.FCode, 25);
  EXPECT_EQ(e.Message(), u"Syntax error in expression \"(1 +\"");
  EXPECT_EQ(e.FErrorUnitName, u"Modul1");
  EXPECT_EQ(e.FErrorLine, u"x := (1 +");
  EXPECT_EQ(e.FErrorLineNo, 12);
  EXPECT_EQ(e.FErrorCharNo, 10);
}

// CreateFmt fills the format, or keeps it raw instead of throwing when the arguments do not fit.
// TdbError and Reason return the two codes as passed.
TEST(ComponentExceptions, FormattedConstructorsFallBackToTheRawFormat) {
  const auto ok = ETdbError::CreateFmt(-1, -37, u"Cannot open table \"%s\"", {u"personen"});
  EXPECT_EQ(ok.Message(), u"Cannot open table \"personen\"");
  EXPECT_EQ(ok.TdbError(), -1);
  EXPECT_EQ(ok.Reason(), -37);
  EXPECT_EQ(ETdbError::CreateFmt(-1, 0, u"table %d", {u"x"}).Message(), u"table %d");

  // EdwCompoundFileError::CreateTdbFmt follows the same fallback rule, with its own code in FCode.
  const auto c =
      EdwCompoundFileError::CreateTdbFmt(3, u"Block %d of \"%s\" is damaged", {17, u"a.tdbd"});
  EXPECT_EQ(c.FCode, 3);
  EXPECT_EQ(c.Message(), u"Block 17 of \"a.tdbd\" is damaged");
  EXPECT_EQ(EdwCompoundFileError::CreateTdbFmt(3, u"Block %d", {}).Message(), u"Block %d");
}

}  // namespace
}  // namespace tdb
