// The session log and the services object as the last-error record of a session.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/session/TdbServices.h"
#include "platform/Files.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Each char becomes one char16_t unit. For ASCII text this equals the UTF-16 form.
std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

class ServicesLog : public ::testing::Test {
 protected:
  // The session handle is 3. Station 4711 appears in the log file names, and the private directory
  // ends in a separator so a file name can be appended directly.
  ServicesLog() : FServices(3) {
    FServices.FStation = 4711;
    FServices.FPrivateDir = U16(FDir.Str()) + plat::PathSeparator();
  }
  // %.2d pads the generation to two digits: N = 1 gives "TdbLog4711_01.txt".
  std::string LogPath(int N) const {
    char name[64];
    std::snprintf(name, sizeof name, "TdbLog4711_%.2d.txt", N);
    return FDir.File(name);
  }
  // Generation 1 is the current log. Higher numbers are older files moved up by rotation.
  std::string Log(int N = 1) const { return tdbtest::ReadFileBytes(LogPath(N)); }

  tdbtest::TempDir FDir;
  TTdbServices FServices;
};

TEST(Services, StartsWithTheSessionDefaults) {
  TTdbServices s(17);
  EXPECT_EQ(s.FSessionHdl, 17);
  EXPECT_FALSE(s.FCaseSensitive);
  EXPECT_EQ(s.FDecimalChar, u',');
  EXPECT_TRUE(s.FAutoCreateIndexes);
  EXPECT_EQ(s.FIsolationLevel, tilNone);
  EXPECT_EQ(s.FDataFileSystem, nullptr);
  EXPECT_EQ(s.FOSFileSystem, nullptr);
  EXPECT_EQ(s.FLockFileSystem, nullptr);
  EXPECT_EQ(s.FLockingTimeout, 0);
  EXPECT_EQ(s.FPasswordCallback, nullptr);
  EXPECT_EQ(s.DefBlobBlockSize, 512);
  EXPECT_EQ(s.DefIndPageSize, 4096);
  EXPECT_EQ(s.LogLevel(), 0);
  EXPECT_EQ(s.FLastErrorCode, 0);
}

// Five generations exist before the log is opened. Opening moves each of 1–4 up by one, drops the
// old fifth rather than creating _06, and starts a fresh _01.
TEST_F(ServicesLog, OpeningAboveTheTopLevelRotatesFiveGenerations) {
  for (int n = 1; n <= 5; ++n) tdbtest::WriteFileBytes(LogPath(n), "old" + std::to_string(n));

  FServices.SetLogLevel(9);

  // Level 9 is held to the top level, 4.
  EXPECT_EQ(FServices.LogLevel(), 4);
  FServices.SetLogLevel(0);  // Windows cannot read the log while the session holds it open
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(Log(n), "old" + std::to_string(n - 1)) << n;
  EXPECT_FALSE(std::filesystem::exists(LogPath(6)));
  const std::string first = Log(1);
  // The level is right-aligned in 2 columns and the subsystem "Services" in 20 (12 spaces plus 8
  // letters). The message follows with no separator.
  EXPECT_NE(first.find(" 1            ServicesTdb log file opened\r\n"), std::string::npos)
      << first;
  EXPECT_EQ(first.find("old"), std::string::npos);
}

// With _01 and _03 present and _02 missing, rotation moves _01 to _02 and _03 to _04. No _03 or
// _05 remains.
TEST_F(ServicesLog, RotationFillsGapsWithoutLosingFiles) {
  tdbtest::WriteFileBytes(LogPath(1), "old1");
  tdbtest::WriteFileBytes(LogPath(3), "old3");
  FServices.SetLogLevel(1);
  EXPECT_EQ(Log(2), "old1");
  EXPECT_EQ(Log(4), "old3");
  EXPECT_FALSE(std::filesystem::exists(LogPath(3)));
  EXPECT_FALSE(std::filesystem::exists(LogPath(5)));
}

// At level 2 a level-3 message is dropped. Raising to 3 keeps the open file and admits it. A
// negative level closes the log with a closing line and reads back as 0, after which nothing more
// is written.
TEST_F(ServicesLog, WritesOnlyMessagesAtOrBelowTheLevel) {
  FServices.SetLogLevel(2);
  FServices.LogMessage(3, u"Catalog", u"too detailed");
  FServices.LogMessage(2, u"Catalog", u"kept");
  FServices.SetLogLevel(3);  // a change between positive levels only stores the level
  FServices.LogMessage(3, u"Catalog", u"now kept");
  FServices.SetLogLevel(-5);
  FServices.LogMessage(1, u"Catalog", u"after close");

  const std::string log = Log();
  EXPECT_EQ(log.find("too detailed"), std::string::npos);
  EXPECT_NE(log.find(" 2             Catalogkept\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 3             Catalognow kept\r\n"), std::string::npos);
  EXPECT_NE(log.find("Tdb log file closed\r\n"), std::string::npos);
  EXPECT_EQ(log.find("after close"), std::string::npos);
  EXPECT_EQ(FServices.LogLevel(), 0);
  // Each line: date and time (at least 12 columns), level in 2, subsystem in 20.
  const std::string firstLine = log.substr(0, log.find("\r\n"));
  // 19 columns of date and time, 2 of level and 20 of subsystem, then the 19-character message: 60
  // in all.
  EXPECT_EQ(firstLine.size(), 19 + 2 + 20 + std::string("Tdb log file opened").size());
}

// Reason 37 is logged under the subsystem "Error 37" with its message and the quoted path. Reason
// 19 is stored as the last error but never written.
TEST_F(ServicesLog, RecordedErrorsReachTheLogExceptReason19) {
  FServices.SetLogLevel(2);
  // Lower layers hold the services only as their last-error record.
  TTdbLastErrorRecord* record = &FServices;
  // SetLastError returns the reason negated: 37 gives -37.
  EXPECT_EQ(record->SetLastError(37, u"/x/personen.dat"), -37);
  record->SetLastError(19, u"");
  EXPECT_EQ(FServices.FLastErrorCode, 19);
  FServices.SetLogLevel(0);  // Windows cannot read the log while the session holds it open

  const std::string log = Log();
  EXPECT_NE(log.find(" 2            Error 37File not found or access denied: \"/x/personen.dat\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error 19"), std::string::npos);
}

TEST_F(ServicesLog, UncreatableLogRecordsReason3AndStaysClosed) {
  // The private directory does not exist, so the log file cannot be created there.
  FServices.FPrivateDir = U16(FDir.File("missing")) + plat::PathSeparator();
  FServices.SetLogLevel(4);
  EXPECT_EQ(FServices.LogLevel(), 0);
  EXPECT_EQ(FServices.FLastErrorCode, 3);
  // The recorded message names the generation-1 file that could not be created.
  EXPECT_NE(FServices.FLastErrorMsg.find(FServices.LogFileName(1)), std::u16string::npos);
  // Still closed: a later raise tries again.
  std::filesystem::create_directory(FDir.File("missing"));
  // The failed attempt left the level at 0, so this raise is again a change from closed and opens
  // the file.
  FServices.SetLogLevel(4);
  EXPECT_EQ(FServices.LogLevel(), 4);
}

}  // namespace
