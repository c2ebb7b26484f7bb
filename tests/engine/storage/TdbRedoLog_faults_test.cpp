// The transaction log when its writer dies or the disk fills: another session
// reading it backwards finds exactly the entries written before, and a failed
// entry can be logged again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/TdbRedoLog.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/FaultFileSystem.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using tdbtest::FaultAction;
using tdbtest::FaultFileSystem;

namespace {

constexpr int32_t kRecSize = 6;
const std::vector<uint8_t> kRecA = {1, 2, 3, 4, 5, 6};
const std::vector<uint8_t> kRecZero(kRecSize, 0);  // a before-image that ends in zeros

TTdbBlobDataList Blobs() {
  TTdbBlobDataList b(2);
  b[0].FieldNo = 3;
  b[0].AnsiData = "memo text";
  b[1].FieldNo = 5;
  b[1].WideData = u"F\u00e4lle";
  return b;
}

// The steps of the transaction; the update appends three entries (writes).
struct Step {
  int16_t (*Run)(TTdbRedoLog&);
};
const Step kSteps[] = {
    {[](TTdbRedoLog& L) { return L.LogInsert(1); }},
    {[](TTdbRedoLog& L) { return L.LogUpdate(2, kRecA.data(), Blobs()); }},
    {[](TTdbRedoLog& L) { return L.LogDelete(3, kRecZero.data(), {}); }},
    {[](TTdbRedoLog& L) { return L.LogInsert(4); }},
};
constexpr int kWrites = 1 + 1 + 3 + 1 + 1;  // the header first

// What a backward read returns, newest first: one line per action with its blobs.
struct Action {
  int Kind, No;
  std::vector<uint8_t> Image;
  std::map<int, std::string> Blobs;  // field -> bytes (wide text as UTF-8)
  bool operator==(const Action&) const = default;
};

// The actions after the first Entries entries (header not counted).
std::vector<Action> Expected(int Entries) {
  std::vector<Action> all = {
      {takInsert, 1, {}, {}},
      {takUpdate, 2, kRecA, {}},
      {takDelete, 3, kRecZero, {}},
      {takInsert, 4, {}, {}},
  };
  // Entries 0..5: insert, update, blob 3, blob 5, delete, insert.
  const int ofAction[] = {0, 1, 1, 1, 2, 3};
  std::vector<Action> out;
  for (int e = 0; e < Entries; ++e) {
    const int a = ofAction[e];
    if (out.size() <= static_cast<size_t>(a)) out.push_back(all[a]);
    if (e == 2) out.back().Blobs[3] = "memo text";
    if (e == 3) out.back().Blobs[5] = "F\xc3\xa4lle";
  }
  return {out.rbegin(), out.rend()};
}

std::vector<Action> ReadBack(TTdbRedoLog& Log) {
  std::vector<Action> out;
  while (Log.ReadPriorAction()) {
    Action a{Log.FLastActionKind, Log.FLastActionRecordNo, {}, {}};
    if (a.Kind == takUpdate || a.Kind == takDelete) a.Image = Log.FLastActionRecBuffer;
    for (const TTdbBlobData& b : Log.FLastActionBlobs)
      if (b.FieldNo > 0)
        a.Blobs[b.FieldNo] = b.WideData.empty() ? b.AnsiData : plat::ToUtf8(b.WideData);
    out.push_back(a);
  }
  EXPECT_FALSE(Log.Damaged());
  return out;
}

std::u16string TableIn(const std::string& Dir) { return plat::FromUtf8(Dir + "/personen.dat"); }

// args: folder, N. Logs the transaction and dies before its N-th write.
TDB_CHILD(logdies) {
  TdwOSFileSystem os;
  FaultFileSystem fs(os);
  fs.Arm(std::stoi(args.at(1)), FaultAction::StopBefore, tdbtest::kFaultWrite);
  TTdbRedoLog log(&fs, TableIn(args.at(0)), 2, false, kRecSize);
  if (log.NewFile() != 0) return 2;
  for (const Step& s : kSteps)
    if (s.Run(log) != 0) return 3;
  return 0;
}

TEST(RedoLogFaults, ADeadWritersLogHoldsExactlyTheEntriesBeforeItsDeath) {
  for (int n = 1; n <= kWrites + 1; ++n) {
    SCOPED_TRACE(n);
    tdbtest::TempDir dir;
    auto child = tdbtest::SpawnChild("logdies", {dir.Str(), std::to_string(n)});
    ASSERT_EQ(plat::WaitChild(child), n <= kWrites ? tdbtest::kFaultStopExitCode : 0);
    TdwOSFileSystem os;
    TTdbRedoLog log(&os, TableIn(dir.Str()), 2, false, kRecSize);
    if (n == 1) {  // created, but not even the header is there: not a log
      EXPECT_NE(log.Open(), 0);
      continue;
    }
    ASSERT_EQ(log.Open(), 0);
    EXPECT_EQ(ReadBack(log), Expected(n - 2));
  }
}

TEST(RedoLogFaults, AnEntryThatFailsOnAFullDiskIsLoggedWhenRetried) {
  for (int n = 1; n <= kWrites; ++n) {
    SCOPED_TRACE(n);
    tdbtest::TempDir dir;
    TdwOSFileSystem os;
    FaultFileSystem fs(os);
    fs.Arm(n, FaultAction::Fail, tdbtest::kFaultWrite);
    TTdbRedoLog log(&fs, TableIn(dir.Str()), 2, false, kRecSize);
    if (log.NewFile() != 0) {
      EXPECT_EQ(n, 1);
      ASSERT_EQ(log.NewFile(), 0);
    }
    for (const Step& s : kSteps) {
      if (s.Run(log) != 0) {
        ASSERT_EQ(s.Run(log), 0);
      }
    }
    log.Close();
    ASSERT_EQ(log.Open(), 0);
    std::vector<Action> want = Expected(6);
    // An update whose blob entry failed left its record entry (and the blobs
    // before) behind: one more before-image of the same unchanged record,
    // harmless to undo.
    if (n == 4 || n == 5) {
      Action partial{takUpdate, 2, kRecA, {}};
      if (n == 5) partial.Blobs[3] = "memo text";
      want.insert(want.begin() + 3, partial);
    }
    EXPECT_EQ(ReadBack(log), want);
  }
}

}  // namespace

namespace {

int64_t LogFileSize(const std::string& Dir) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(Dir + "/personen.tra", ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// args: folder. Holds the entries, syncs them, logs one more and dies when
// that one is about to be written.
TDB_CHILD(helddies) {
  TdwOSFileSystem os;
  FaultFileSystem fs(os);
  TTdbRedoLog log(&fs, TableIn(args.at(0)), 2, false, kRecSize);
  log.SetHoldEntries(true);
  if (log.NewFile() != 0) return 2;
  for (const Step& s : kSteps)
    if (s.Run(log) != 0) return 3;
  if (log.Sync() != 0) return 4;
  if (log.LogInsert(5) != 0) return 5;
  fs.Arm(1, FaultAction::StopBefore, tdbtest::kFaultWrite);
  log.Sync();
  return 0;
}

}  // namespace

TEST(RedoLogFaults, HeldEntriesReachTheFileWholeAtTheSyncAndADeadWriterLosesOnlyLaterOnes) {
  tdbtest::TempDir dir;
  auto child = tdbtest::SpawnChild("helddies", {dir.Str()});
  ASSERT_EQ(plat::WaitChild(child), tdbtest::kFaultStopExitCode);
  TdwOSFileSystem os;
  TTdbRedoLog log(&os, TableIn(dir.Str()), 2, false, kRecSize);
  ASSERT_EQ(log.Open(), 0);
  EXPECT_EQ(ReadBack(log), Expected(6));
}

TEST(RedoLogFaults, HeldEntriesThatFailToBeWrittenStayHeldForTheRetry) {
  // Where the write-out fails: at the sync, or when the held entries fill
  // the memory and the next entry has to wait.
  for (const bool atFill : {false, true}) {
    SCOPED_TRACE(atFill ? "when full" : "at the sync");
    tdbtest::TempDir dir;
    TdwOSFileSystem os;
    FaultFileSystem fs(os);
    TTdbRedoLog log(&fs, TableIn(dir.Str()), 2, false, kRecSize);
    log.SetHoldEntries(true);
    ASSERT_EQ(log.NewFile(), 0);
    fs.Arm(1, FaultAction::Fail, tdbtest::kFaultWrite);
    int32_t inserts = 0;
    if (atFill) {
      // Inserts (9 bytes each) up to the first that finds no room.
      for (;;) {
        const int16_t r = log.LogInsert(inserts + 1);
        if (r != 0) break;
        ASSERT_LT(++inserts, 100000) << "the held entries were never written";
      }
      EXPECT_EQ(inserts, static_cast<int32_t>(TTdbRedoLog::kHoldBytes / 9));
      EXPECT_EQ(LogFileSize(dir.Str()), 8);
      ASSERT_EQ(log.LogInsert(inserts + 1), 0);  // the retry writes the held ones out
      ++inserts;
      EXPECT_EQ(LogFileSize(dir.Str()), 8 + 9 * int64_t{inserts - 1});
    } else {
      for (; inserts < 3; ++inserts) ASSERT_EQ(log.LogInsert(inserts + 1), 0);
      EXPECT_EQ(LogFileSize(dir.Str()), 8);
      EXPECT_EQ(log.Sync(), -3);
      EXPECT_EQ(log.Sync(), 0);
    }
    log.Close();
    ASSERT_EQ(log.Open(), 0);
    int32_t next = inserts;
    while (log.ReadPriorAction()) {
      ASSERT_EQ(log.FLastActionKind, takInsert);
      ASSERT_EQ(log.FLastActionRecordNo, next--);
    }
    EXPECT_FALSE(log.Damaged());
    EXPECT_EQ(next, 0);
  }
}
