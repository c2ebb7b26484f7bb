// The transaction log: before-images written forwards, read backwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/TdbRedoLog.h"
#include "engine/storage/dwBytes.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// Widens each byte to one char16_t on its own, so the result matches UTF-16 only for ASCII text.
std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

constexpr int32_t kRecSize = 6;

class RedoLogTest : public ::testing::Test {
 protected:
  // FDir and FFs are declared before FLog, so both are built before FLog's constructor takes the
  // address of FFs; reordering the members would hand it an unbuilt file system.
  RedoLogTest() : FLog(&FFs, U16(FDir.File("personen.dat")), 2, false, kRecSize) {}
  // Level 2 with false gives the .tra name, as the cases of RedoLogNames.FollowTheTableKind show.
  std::string LogPath() const { return FDir.File("personen.tra"); }

  tdbtest::TempDir FDir;
  TdwOSFileSystem FFs;
  TTdbRedoLog FLog;
};

// Each int is cut to a char, so only values 0 to 255 give the intended byte.
std::string Bytes(std::initializer_list<int> L) {
  std::string s;
  for (int b : L) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(RedoLogNames, FollowTheTableKind) {
  struct Case {
    int16_t Level;
    bool Rel;
    const char16_t* Log;
  };
  // Level 6 gives .tdbr whether or not the flag is set; below it the flag picks .rtr over .tra.
  const Case cases[] = {
      {6, false, u"/d/t.tdbr"}, {6, true, u"/d/t.tdbr"}, {2, true, u"/d/t.rtr"},
      {2, false, u"/d/t.tra"},  {5, false, u"/d/t.tra"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RedoLogNameFor(u"/d/t.dat", c.Level, c.Rel), c.Log) << c.Level << c.Rel;
  // Only the last path component's extension is replaced, and a name without one gets the log
  // extension appended.
  EXPECT_EQ(RedoLogNameFor(u"/d.x/t", 6, false), u"/d.x/t.tdbr");
}

TEST_F(RedoLogTest, EntriesAreLaidOutAsDocumented) {
  ASSERT_EQ(FLog.NewFile(), 0);
  EXPECT_EQ(FLog.Position(), 8);
  const uint8_t rec[kRecSize] = {1, 2, 3, 4, 5, 6};
  TTdbBlobDataList blobs(2);
  blobs[0].FieldNo = 2;
  blobs[0].AnsiData = "ab";
  blobs[1].FieldNo = 0;  // a free entry is not logged
  ASSERT_EQ(FLog.LogInsert(7), 0);
  ASSERT_EQ(FLog.LogUpdate(3, rec, blobs), 0);
  // Each entry is kind byte, 4-byte little-endian record or field number, data, then a 4-byte
  // length of everything before it in the entry (5 = 1 + 4, 11 = 1 + 4 + 6, 7 = 1 + 4 + 2), which
  // lets a reader step back from the file's end. The header ends in a zero length, and blob
  // entries follow their update.
  const std::string expected = Bytes({0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0}) +            // header
                               Bytes({0, 7, 0, 0, 0, 5, 0, 0, 0}) +                     // insert 7
                               Bytes({1, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 11, 0, 0, 0}) +  // update 3
                               Bytes({3, 2, 0, 0, 0, 'a', 'b', 7, 0, 0, 0});  // blob of field 2
  FLog.Close();  // the log is exclusive: Windows lets nobody read it while open
  EXPECT_EQ(tdbtest::ReadFileBytes(LogPath()), expected);
}

// Covers all three kinds, an embedded NUL, wide text and an empty blob, which must still be
// logged.
TEST_F(RedoLogTest, UndoesInReverseOrderWithBeforeImagesAndBlobs) {
  ASSERT_EQ(FLog.NewFile(), 0);
  const uint8_t rec3[kRecSize] = {3, 3, 3, 3, 3, 3};
  const uint8_t rec5[kRecSize] = {5, 5, 5, 5, 5, 5};
  TTdbBlobDataList blobs3(2);
  blobs3[0].FieldNo = 2;
  blobs3[0].AnsiData = std::string("x\0y", 3);
  blobs3[1].FieldNo = 4;
  blobs3[1].WideData = u"\u00e4\u20ac";
  TTdbBlobDataList blobs5(1);
  blobs5[0].FieldNo = 2;
  blobs5[0].AnsiData = "";
  ASSERT_EQ(FLog.LogInsert(7), 0);
  ASSERT_EQ(FLog.LogUpdate(3, rec3, blobs3), 0);
  ASSERT_EQ(FLog.LogDelete(5, rec5, blobs5), 0);
  FLog.Close();

  // Another session (or a rollback after reopening) reads it back.
  TTdbRedoLog log(&FFs, U16(FDir.File("personen.dat")), 2, false, kRecSize);
  ASSERT_EQ(log.Open(), 0);
  ASSERT_TRUE(log.ReadPriorAction());
  EXPECT_EQ(log.FLastActionKind, takDelete);
  EXPECT_EQ(log.FLastActionRecordNo, 5);
  EXPECT_EQ(log.FLastActionRecBuffer, std::vector<uint8_t>(rec5, rec5 + kRecSize));
  // Blobs are placed at the index of their field number, so one blob of field 2 gives a list of
  // three.
  ASSERT_EQ(log.FLastActionBlobs.size(), 3u);
  EXPECT_EQ(log.FLastActionBlobs[2].FieldNo, 2);
  EXPECT_EQ(log.FLastActionBlobs[2].AnsiData, "");

  ASSERT_TRUE(log.ReadPriorAction());
  EXPECT_EQ(log.FLastActionKind, takUpdate);
  EXPECT_EQ(log.FLastActionRecordNo, 3);
  EXPECT_EQ(log.FLastActionRecBuffer, std::vector<uint8_t>(rec3, rec3 + kRecSize));
  ASSERT_EQ(log.FLastActionBlobs.size(), 5u);
  EXPECT_EQ(log.FLastActionBlobs[2].AnsiData, std::string("x\0y", 3));
  EXPECT_EQ(log.FLastActionBlobs[4].FieldNo, 4);
  EXPECT_EQ(log.FLastActionBlobs[4].WideData, u"\u00e4\u20ac");
  // A slot with no logged blob keeps FieldNo 0.
  EXPECT_EQ(log.FLastActionBlobs[3].FieldNo, 0);

  ASSERT_TRUE(log.ReadPriorAction());
  EXPECT_EQ(log.FLastActionKind, takInsert);
  EXPECT_EQ(log.FLastActionRecordNo, 7);
  EXPECT_TRUE(log.FLastActionBlobs.empty()) << "blobs of a later entry do not stick";
  // Reading backwards has stepped past every entry and stands at the header's end.
  EXPECT_EQ(log.Position(), 8);

  // Reaching the header is the normal end, not damage.
  EXPECT_FALSE(log.ReadPriorAction());
  EXPECT_FALSE(log.Damaged());

  ASSERT_EQ(log.Erase(), 0);
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(RedoLogTest, OpenRefusesMissingAndForeignFiles) {
  EXPECT_LT(FLog.Open(), 0) << "missing";
  tdbtest::WriteFileBytes(LogPath(), Bytes({0xB0, 0xC0, 0xD0, 0xE1, 0, 0, 0, 0}));
  // The header is eight bytes long and differs here only in its last magic byte; that gives -1.
  EXPECT_EQ(FLog.Open(), -1);
  tdbtest::WriteFileBytes(LogPath(), Bytes({0xB0, 0xC0}));
  EXPECT_LT(FLog.Open(), 0) << "shorter than the header";
}

TEST_F(RedoLogTest, DamagedTailsEndTheUndoWithoutReadingOutside) {
  const std::string header = Bytes({0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0});
  struct Case {
    const char* What;
    std::string Tail;
  };
  // "cut entry" and "blob with no record before it" fail on what stands before the header. The
  // other cases break the size an entry of that kind must have, or carry a kind, field or length
  // that cannot be valid.
  const Case cases[] = {
      {"length beyond the start", Bytes({0, 7, 0, 0, 0, 50, 0, 0, 0})},
      {"length below an entry", Bytes({0, 7, 0, 0, 0, 3, 0, 0, 0})},
      {"huge length", Bytes({0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"image of the wrong size", Bytes({1, 3, 0, 0, 0, 1, 2, 3, 8, 0, 0, 0})},
      {"insert with data", Bytes({0, 3, 0, 0, 0, 1, 6, 0, 0, 0})},
      {"unknown kind", Bytes({9, 3, 0, 0, 0, 5, 0, 0, 0})},
      {"blob of field 0", Bytes({3, 0, 0, 0, 0, 5, 0, 0, 0})},
      {"odd wide memo", Bytes({4, 1, 0, 0, 0, 'a', 6, 0, 0, 0})},
      {"cut entry", Bytes({0, 7, 0, 0})},
      {"blob with no record before it", Bytes({3, 2, 0, 0, 0, 'a', 6, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    // Open only checks the header, so damage shows only once ReadPriorAction is called.
    tdbtest::WriteFileBytes(LogPath(), header + c.Tail);
    TTdbRedoLog log(&FFs, U16(FDir.File("personen.dat")), 2, false, kRecSize);
    ASSERT_EQ(log.Open(), 0) << c.What;
    EXPECT_FALSE(log.ReadPriorAction()) << c.What;
    EXPECT_TRUE(log.Damaged()) << c.What;
    log.Close();
  }
  // A length below 1 ends the log as the header's zero does: nothing more to undo.
  for (const std::string& tail : {Bytes({0, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}),
                                  Bytes({0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})}) {
    tdbtest::WriteFileBytes(LogPath(), header + tail);
    TTdbRedoLog log(&FFs, U16(FDir.File("personen.dat")), 2, false, kRecSize);
    ASSERT_EQ(log.Open(), 0);
    EXPECT_FALSE(log.ReadPriorAction());
    EXPECT_FALSE(log.Damaged());
    log.Close();
  }
}
