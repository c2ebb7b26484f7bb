/*
 * Tests the per-session last-error record and the helpers that turn error codes into exceptions
 * and text. LoggedRecord routes the record's log sink into a vector, so each recording's log
 * entries can be checked. The ComponentRaise fixture installs a global lookup that reads records
 * from a map of sessions. RaiseTdbError, CheckTdbError and RaiseTdbExpressionError use that lookup
 * to attach a recorded reason to the exception they raise. Because the lookup is global state,
 * TearDown resets it to null after every fixture test, including tests that clear it part way
 * through.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbMessages.h"
#include "platform/Text.h"

namespace tdb {
namespace {

struct LogEntry {
  int Level;
  std::u16string Subsystem;
  std::u16string Msg;
};

// A record whose log entries are kept for inspection.
struct LoggedRecord {
  TTdbLastErrorRecord R;
  std::vector<LogEntry> Log;
  LoggedRecord() {
    // The lambda captures this, so every entry lands in this object's Log for as long as the sink
    // is called through this R.
    R.FLogSink = [this](int Level, const std::u16string& Subsystem, const std::u16string& Msg) {
      Log.push_back({Level, Subsystem, Msg});
    };
  }
};

// SetLastError returns the negated code and fills reason 37's format with the one text argument.
// Each recording is logged once at level 2, under a subsystem of the form "Error <code>", with the
// recorded text as the message.
TEST(LastErrorRecord, RecordsTheFilledFormatAndLogsIt) {
  LoggedRecord s;
  EXPECT_EQ(s.R.SetLastError(37, u"/daten/personen.dat"), -37);
  EXPECT_EQ(s.R.FLastErrorCode, 37);
  EXPECT_EQ(s.R.FLastErrorMsg, u"File not found or access denied: \"/daten/personen.dat\"");
  ASSERT_EQ(s.Log.size(), 1u);
  EXPECT_EQ(s.Log[0].Level, 2);
  EXPECT_EQ(s.Log[0].Subsystem, u"Error 37");
  EXPECT_EQ(s.Log[0].Msg, s.R.FLastErrorMsg);

  // A later recording replaces it; the argument-list variant fills several placeholders.
  EXPECT_EQ(s.R.SetLastError(56, {u")", u"end"}), -56);
  // Both placeholders of reason 56 are filled in the order the arguments are given.
  EXPECT_EQ(s.R.FLastErrorMsg, u"\")\" expected but \"end\" found");
  // Each logged recording adds one entry, so the second one brings the count to 2.
  EXPECT_EQ(s.Log.size(), 2u);
}

// Reason 19 is recorded like any other reason, but the recording produces no log entry.
TEST(LastErrorRecord, RecordNotFoundIsRecordedButNotLogged) {
  LoggedRecord s;
  // TdbFmtArgs{} picks the argument-list overload with no arguments; reason 19's format has no
  // placeholder to fill.
  EXPECT_EQ(s.R.SetLastError(19, TdbFmtArgs{}), -19);
  EXPECT_EQ(s.R.FLastErrorCode, 19);
  EXPECT_EQ(s.R.FLastErrorMsg, u"Record not found");
  EXPECT_TRUE(s.Log.empty());
}

// Code 9999 never replaces the record. Every SetLastError variant, SetLastCompilerError and
// StoreLastError return the negated code already stored, which is 0 while nothing has been
// recorded.
TEST(LastErrorRecord, SilentReasonKeepsTheEarlierRecord) {
  LoggedRecord s;
  EXPECT_EQ(s.R.SetLastError(9999, u"anything"), 0);  // nothing recorded yet
  EXPECT_EQ(s.R.FLastErrorCode, 0);

  // Reason 38 becomes the earlier record whose code, text and log count must survive the 9999
  // calls below.
  s.R.SetLastError(38, TdbFmtArgs{});
  const std::u16string text38 = s.R.FLastErrorMsg;
  EXPECT_EQ(s.R.SetLastError(9999, u"anything"), -38);
  EXPECT_EQ(s.R.SetLastError(9999, TdbFmtArgs{1}), -38);
  EXPECT_EQ(s.R.SetLastError(ETdbEngine(9999)), -38);
  EXPECT_EQ(s.R.SetLastError(9999, u"expr", 3, {}), -38);
  EXPECT_EQ(s.R.SetLastCompilerError(ETdbCompilerError(9999, u"M", u"line", 1, 1)), -38);
  EXPECT_EQ(s.R.StoreLastError(9999, u"x"), -38);
  EXPECT_EQ(s.R.FLastErrorCode, 38);
  EXPECT_EQ(s.R.FLastErrorMsg, text38);
  // The compile-error call with 9999 also leaves the line and unit-name fields empty.
  EXPECT_EQ(s.R.FLastErrorLine, u"");
  EXPECT_EQ(s.R.FLastErrorUnitName, u"");
  // Only the reason 38 recording was logged; none of the 9999 calls adds an entry.
  EXPECT_EQ(s.Log.size(), 1u);
}

// When the format cannot take the arguments, the record still keeps the code and stores a fixed
// prefix plus the unfilled format, without throwing. Reason 189 expects three integers and gets a
// text; reason 56 expects two texts and gets one.
TEST(LastErrorRecord, UnfillableFormatIsRecordedAsInvalidMessage) {
  LoggedRecord s;
  EXPECT_EQ(s.R.SetLastError(189, u"abc"), -189);
  EXPECT_EQ(s.R.FLastErrorCode, 189);
  EXPECT_EQ(s.R.FLastErrorMsg, u"Invalid error message: " + EngineMessage(189));
  EXPECT_EQ(s.R.SetLastError(56, {u"one"}), -56);
  EXPECT_EQ(s.R.FLastErrorMsg, u"Invalid error message: " + EngineMessage(56));
}

// The exception's message was formatted when the exception was built, so SetLastError takes its
// FCode and Message() as they are.
TEST(LastErrorRecord, EngineExceptionIsRecordedUnchanged) {
  TTdbLastErrorRecord r;
  EXPECT_EQ(r.SetLastError(ETdbEngine(88, u"personen")), -88);
  EXPECT_EQ(r.FLastErrorCode, 88);
  EXPECT_EQ(r.FLastErrorMsg, u"Table \"personen\" not found");
  // The message goes in as it stands, not through the format a second time.
  EXPECT_EQ(r.SetLastError(ETdbEngine::WithMessage(37, u"50% of %s")), -37);
  EXPECT_EQ(r.FLastErrorMsg, u"50% of %s");
}

TEST(LastErrorRecord, ExpressionAndCompileErrorsKeepTheirPlace) {
  TTdbLastErrorRecord r;
  // The expression variant takes the line, the position and the format arguments. A tab in the
  // line is stored as a space, so "a\t+\tb" becomes "a + b".
  EXPECT_EQ(r.SetLastError(25, u"a\t+\tb", 2, {u"a + b"}), -25);
  EXPECT_EQ(r.FLastErrorMsg, u"Syntax error in expression \"a + b\"");
  EXPECT_EQ(r.FLastErrorLine, u"a + b");
  EXPECT_EQ(r.FLastErrorPos, 2);

  // Through the exception variant a compile error lands in the compile fields.
  const ETdbCompilerError e(50, u"Modul1", u"\tx := y", 70000, 12, {u"y"});
  // Passed through its base reference, the compiler error still fills the compile fields, so
  // SetLastError chooses by the dynamic type.
  const ETdbEngine& asEngine = e;
  EXPECT_EQ(r.SetLastError(asEngine), -50);
  EXPECT_EQ(r.FLastErrorCode, 50);
  EXPECT_EQ(r.FLastErrorMsg, u"Unknown identifier \"y\"");
  EXPECT_EQ(r.FLastErrorUnitName, u"Modul1");
  // The leading tab again becomes a single space.
  EXPECT_EQ(r.FLastErrorLine, u" x := y");
  EXPECT_EQ(r.FLastErrorLineNo, 65535);  // held at the record's limit, not wrapped
  EXPECT_EQ(r.FLastErrorPos, 12);

  // ClearLastError resets the code, message, line and position, but leaves the unit name and line
  // number as they were.
  r.ClearLastError();
  EXPECT_EQ(r.FLastErrorCode, 0);
  EXPECT_EQ(r.FLastErrorMsg, u"");
  EXPECT_EQ(r.FLastErrorLine, u"");
  EXPECT_EQ(r.FLastErrorPos, 0);
  EXPECT_EQ(r.FLastErrorUnitName, u"Modul1");
  EXPECT_EQ(r.FLastErrorLineNo, 65535);
}

// CreateLastErrorExc gives nullptr unless a positive code is recorded; both the empty record and a
// negative code yield no exception.
TEST(LastErrorRecord, LastErrorExceptionCarriesTheRecordedText) {
  TTdbLastErrorRecord r;
  EXPECT_EQ(r.CreateLastErrorExc(), nullptr);
  r.FLastErrorCode = -5;
  EXPECT_EQ(r.CreateLastErrorExc(), nullptr);

  r.SetLastError(37, u"C:\\x");
  auto e = r.CreateLastErrorExc();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FCode, 37);
  EXPECT_EQ(e->Message(), u"File not found or access denied: \"C:\\x\"");
  // Each call builds a new exception from the current record, so a later recording changes its
  // text.
  r.SetLastError(104, TdbFmtArgs{});
  EXPECT_EQ(r.CreateLastErrorExc()->Message(), u"Table is locked by another session");
}

// TdbCopyToBuffer copies at most MaxLen characters and then writes a terminator, so it uses MaxLen
// + 1 slots. The '#' left in slot MaxLen + 1 shows that nothing was written beyond them.
TEST(ErrorBuffers, CopyAtMostMaxLenAndTerminate) {
  const struct {
    std::u16string_view Text;
    uint16_t MaxLen;
    std::u16string_view Expected;
  } cases[] = {
      {u"Wrong password", 255, u"Wrong password"},
      {u"Wrong password", 14, u"Wrong password"},
      {u"Wrong password", 5, u"Wrong"},
      {u"Wrong password", 0, u""},
      {u"", 10, u""},
  };
  for (const auto& c : cases) {
    // Two slots past MaxLen: one for the terminator and one as the untouched guard.
    std::vector<char16_t> buf(c.MaxLen + 2, u'#');
    TdbCopyToBuffer(c.Text, buf.data(), c.MaxLen);
    const std::size_t n = c.Expected.size();
    EXPECT_EQ(std::u16string_view(buf.data(), n), c.Expected) << c.MaxLen;
    EXPECT_EQ(buf[n], u'\0') << c.MaxLen;
    EXPECT_EQ(buf[c.MaxLen + 1], u'#') << "wrote past MaxLen + 1, MaxLen " << c.MaxLen;
  }
  TdbCopyToBuffer(u"abc", nullptr, 10);  // no buffer, nothing written
}

// TdbGetErrorMsg returns 0 and writes the code's text. Codes -36 and -9999 are not in the code
// table, so they read "Unknown error", which is also the text of code 1. The maximum length cuts
// the text just as TdbCopyToBuffer does.
TEST(ErrorBuffers, GetErrorMsgReadsTheCodeText) {
  const struct {
    int16_t Code;
    std::u16string_view Expected;
  } cases[] = {{-12, u"Wrong password"}, {-36, u"Unknown error"},  {0, u"No error"},
               {1, u"Unknown error"},    {-205, u"Import failed"}, {-9999, u"Unknown error"}};
  for (const auto& c : cases) {
    char16_t buf[256];
    EXPECT_EQ(TdbGetErrorMsg(c.Code, buf, 255), 0);
    EXPECT_EQ(std::u16string_view(buf), c.Expected) << c.Code;
  }
  // Six slots hold the five kept characters plus the terminator.
  char16_t small[6];
  TdbGetErrorMsg(-12, small, 5);
  EXPECT_EQ(std::u16string_view(small), u"Wrong");
}

// Sessions 1 and 2 exist; their last errors live in records the lookup reads.
class ComponentRaise : public ::testing::Test {
 protected:
  // Session handles mapped to their records; handle 77 is absent, and the lookup reports it as
  // nullopt.
  std::map<int16_t, TTdbLastErrorRecord> Sessions{{1, {}}, {2, {}}};
  // Counts lookup calls, so a test can prove that a path never asked the session.
  int Lookups = 0;

  void SetUp() override {
    // The lookup copies the code, message, line and position out of the record; a handle not in
    // the map gives nullopt.
    SetTdbLastErrorLookup([this](int16_t Hdl) -> std::optional<TdbSessionLastError> {
      ++Lookups;
      const auto it = Sessions.find(Hdl);
      if (it == Sessions.end()) return std::nullopt;
      const TTdbLastErrorRecord& r = it->second;
      return TdbSessionLastError{r.FLastErrorCode, r.FLastErrorMsg, r.FLastErrorLine,
                                 r.FLastErrorPos};
    });
  }
  // The lookup is global and captures this, so it is reset before the fixture goes away.
  void TearDown() override { SetTdbLastErrorLookup(nullptr); }

  template <typename E, typename F>
  E Catch(F&& f) {
    try {
      f();
    } catch (const E& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "wrong exception: " << e.what();
    }
    ADD_FAILURE() << "nothing raised";
    // ETdbExpressionError's constructor takes more arguments, so the dummy is built per type.
    if constexpr (std::is_same_v<E, ETdbExpressionError>)
      return E(0, 0, u"", u"", u"", u"");
    else
      return E(0, 0, u"");
  }
};

// Handle and transport codes raise a plain EDatabaseError, not an ETdbError, with the message
// "context: code text". They never call the lookup: Lookups stays 0 even though session 1 has a
// record.
TEST_F(ComponentRaise, HandleAndEngineCodesRaiseTheDatabaseErrorWithoutAskingTheSession) {
  Sessions[1].SetLastError(37, u"x");
  for (int16_t code : {-101, -102, -104, -105, -106, -107, -108, -203}) {
    try {
      RaiseTdbError(1, u"Verbinden", code);
    } catch (const ETdbError&) {
      ADD_FAILURE() << "ETdbError for " << code;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), u"Verbinden: " + TdbErrorText(code)) << code;
    }
  }
  EXPECT_EQ(Lookups, 0);
}

// With a recorded reason, the message is "context: code text. reason text", and FReason holds the
// negated reason code.
TEST_F(ComponentRaise, RecordedReasonIsAttached) {
  Sessions[1].SetLastError(37, u"C:\\Daten\\");
  const auto e = Catch<ETdbError>([] { RaiseTdbError(1, u"Cannot connect", -58); });
  EXPECT_EQ(e.FTdbError, -58);
  EXPECT_EQ(e.FReason, -37);
  // Converted to uint16_t, -37 reads 65536 - 37 = 65499.
  EXPECT_EQ(static_cast<uint16_t>(e.FReason), 65499);
  EXPECT_EQ(
      e.Message(),
      u"Cannot connect: Database not found. File not found or access denied: \"C:\\Daten\\\"");
}

// For code -100, a recorded reason replaces the code text, giving "context: reason text". Session
// 2 has no reason, so the code text stands alone and FReason is 0.
TEST_F(ComponentRaise, EngineFailureCodeShowsOnlyTheReason) {
  Sessions[1].SetLastError(123, u"boom");
  const auto withReason = Catch<ETdbError>([] { RaiseTdbError(1, u"ctx", -100); });
  EXPECT_EQ(withReason.FReason, -123);
  EXPECT_EQ(withReason.Message(), u"ctx: Exception: boom");

  const auto without = Catch<ETdbError>([] { RaiseTdbError(2, u"ctx", -100); });
  EXPECT_EQ(without.FReason, 0);
  EXPECT_EQ(without.Message(), u"ctx: Error in Tdb Engine");
}

TEST_F(ComponentRaise, NoRecordedReasonGivesTheCodeTextAlone) {
  // No record (session 2) and no session (77) each give "context: code text" with FReason 0.
  for (int16_t hdl : {2, 77}) {  // a session without a record, and no session at all
    const auto e = Catch<ETdbError>([hdl] { RaiseTdbError(hdl, u"Tabelle", -12); });
    EXPECT_EQ(e.FTdbError, -12);
    EXPECT_EQ(e.FReason, 0);
    EXPECT_EQ(e.Message(), u"Tabelle: Wrong password");
  }
  // Without any lookup the result is the same; TearDown resets the lookup again, so this does not
  // leak into other tests.
  SetTdbLastErrorLookup(nullptr);
  EXPECT_EQ(Catch<ETdbError>([] { RaiseTdbError(1, u"T", -1); }).Message(),
            u"T: Cannot open table");
}

// The reason text, prefix included, is cut to 255 characters before it is appended. "Unknown
// error: " is 15 characters, leaving 240 of the 400 z's.
TEST_F(ComponentRaise, LongReasonTextIsCutAt255) {
  Sessions[1].SetLastError(52, std::u16string(400, u'z'));
  const auto e = Catch<ETdbError>([] { RaiseTdbError(1, u"c", -1); });
  const std::u16string reason = (u"Unknown error: " + std::u16string(400, u'z')).substr(0, 255);
  EXPECT_EQ(e.Message(), u"c: Cannot open table. " + reason);
}

TEST_F(ComponentRaise, CheckTdbErrorRaisesOnlyForNegativeCodes) {
  // 0, 1 and 32767 all pass, so positive results are not treated as errors.
  for (int16_t ok : {0, 1, 32767}) EXPECT_NO_THROW(CheckTdbError(ok, 1, u"Open %s", {u"t"}));
  Sessions[1].SetLastError(88, u"personen");
  // For a negative code, CheckTdbError fills the context format with its arguments before adding
  // the code text and the reason.
  const auto e =
      Catch<ETdbError>([] { CheckTdbError(-1, 1, u"Cannot open table \"%s\"", {u"personen"}); });
  EXPECT_EQ(e.Message(),
            u"Cannot open table \"personen\": Cannot open table. Table \"personen\" not found");
  // A context format that does not fit its arguments is used as it stands.
  EXPECT_EQ(Catch<ETdbError>([] { RaiseTdbErrorFmt(2, u"Open %d", {u"t"}, -1); }).Message(),
            u"Open %d: Cannot open table");
}

// RaiseTdbExpressionError keeps the recorded line up to and including the character at the
// position. Position 4 of "abcdef" keeps five characters, 0 keeps one, and a position past the end
// keeps all of it. The kept part is capped at 255 characters.
TEST_F(ComponentRaise, ExpressionErrorCutsTheLineAfterThePosition) {
  const struct {
    std::u16string Line;
    uint16_t Pos;
    std::u16string Expected;
  } cases[] = {
      {u"abcdef", 4, u"abcde"},
      {u"abcdef", 0, u"a"},
      {u"abcdef", 9, u"abcdef"},
      {std::u16string(400, u'q'), 300, std::u16string(255, u'q')},
  };
  for (const auto& c : cases) {
    Sessions[1].SetLastError(25, c.Line, c.Pos, {u"x"});
    const auto e = Catch<ETdbExpressionError>([] { RaiseTdbExpressionError(1, u"a +* b", -7); });
    EXPECT_EQ(e.FErrorLine, c.Expected) << c.Pos;
    EXPECT_EQ(e.FTdbError, -7);
    EXPECT_EQ(e.FReason, -25);
    EXPECT_EQ(e.FExpression, u"a +* b");
    EXPECT_EQ(e.FErrorReason, u"Syntax error in expression \"x\"");
    // The message joins the code text, the expression, a fixed "Hinter" line, the cut line and the
    // reason text, separated by CR LF.
    EXPECT_EQ(e.Message(), u"Invalid expression\r\na +* b\r\nHinter\r\n" + c.Expected +
                               u"\r\nSyntax error in expression \"x\"");
  }
}

}  // namespace
}  // namespace tdb
