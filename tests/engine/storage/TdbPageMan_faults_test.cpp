// A flush that fails at any of its writes or its cut, once or from then on
// (a full disk): the error is raised, every tile of the file is as before or
// as after the flush (or a zero gap beyond the old end), and the next flush
// writes what the failed one did not.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/FaultFileSystem.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using tdbtest::FaultAction;
using tdbtest::FaultFileSystem;

namespace {

constexpr int kPagesBefore = 6;

void Fill(TTdbStoragePageSite& Site, char Byte) {
  const std::string bytes(static_cast<size_t>(Site.PageSize()), Byte);
  Site.CopyFrom(bytes.data(), 0, 0, Site.PageSize());
}

struct Scenario {
  const char* Name;
  int32_t PageSize;
  bool Shrink;  // cut to three pages and change one; else change two and grow by two
};

// The file before the flush: pages 0..5 filled with 'a' + page number.
void MakeBefore(TdwFileSystem& Fs, TTdbPageManager& PM, const Scenario& S) {
  TTdbClientStorage st(PM, &Fs, u"t.dat", 1, nullptr);
  st.SetPageSize(S.PageSize);
  st.NewStorage();
  for (int p = 0; p < kPagesBefore; ++p) Fill(*st.NewPage(p), static_cast<char>('a' + p));
  st.Flush();
  st.Close();
}

// The changes the flush under test saves.
void Change(TTdbClientStorage& St, const Scenario& S) {
  if (S.Shrink) {
    St.SetPageCount(3);
    Fill(*St.ReadPage(1), 'X');
  } else {
    Fill(*St.ReadPage(1), 'B');
    Fill(*St.ReadPage(4), 'E');
    Fill(*St.NewPage(6), 'G');
    Fill(*St.NewPage(7), 'H');
  }
}

void PrintTo(const Scenario& S, std::ostream* Os) { *Os << S.Name; }

class PageManFaults : public ::testing::TestWithParam<Scenario> {};

TEST_P(PageManFaults, AFailedFlushLeavesEachTileOldOrNewAndTheNextFlushCompletesIt) {
  const Scenario& s = GetParam();
  // The run without faults gives the file after the flush and its operations.
  std::string before, after;
  int64_t ops = 0;
  {
    tdbtest::TempDir dir;
    TdwOSFileSystem os(plat::FromUtf8(dir.Str()));
    FaultFileSystem fs(os);
    TTdbPageManager pm;
    pm.RegisterClient(1, 40960);
    MakeBefore(fs, pm, s);
    before = tdbtest::ReadFileBytes(dir.File("t.dat"));
    TTdbClientStorage st(pm, &fs, u"t.dat", 1, nullptr);
    st.SetPageSize(s.PageSize);
    st.Open(false, true);
    Change(st, s);
    fs.Arm(0, FaultAction::None);
    st.Flush();
    ops = fs.Count();
    after = tdbtest::ReadFileBytes(dir.File("t.dat"));
    st.Close();
  }
  ASSERT_GE(ops, 2);
  ASSERT_NE(before, after);

  for (const FaultAction action : {FaultAction::Fail, FaultAction::FailFromOn}) {
    for (int64_t n = 1; n <= ops; ++n) {
      SCOPED_TRACE(std::string(s.Name) + (action == FaultAction::Fail ? " fail " : " full ") +
                   std::to_string(n));
      tdbtest::TempDir dir;
      TdwOSFileSystem os(plat::FromUtf8(dir.Str()));
      FaultFileSystem fs(os);
      TTdbPageManager pm;
      pm.RegisterClient(1, 40960);
      MakeBefore(fs, pm, s);
      TTdbClientStorage st(pm, &fs, u"t.dat", 1, nullptr);
      st.SetPageSize(s.PageSize);
      st.Open(false, true);
      Change(st, s);
      fs.Arm(n, action);
      EXPECT_THROW(st.Flush(), Exception);
      EXPECT_GE(fs.Failures(), 1);

      const std::string failed = tdbtest::ReadFileBytes(dir.File("t.dat"));
      const size_t tile = static_cast<size_t>(st.TileSize());
      EXPECT_LE(failed.size(), std::max(before.size(), after.size()));
      for (size_t at = 0; at < failed.size(); at += tile) {
        const std::string got = failed.substr(at, tile);
        const bool old = at < before.size() && got == before.substr(at, tile);
        const bool now = at < after.size() && got == after.substr(at, tile);
        // Tiles are not written in file order: a new tile behind one that
        // failed leaves a gap, which reads as the zeros of a fresh page.
        const bool gap = at >= before.size() && got == std::string(got.size(), '\0');
        EXPECT_TRUE(old || now || gap) << "tile at " << at;
      }

      fs.Disarm();
      EXPECT_NO_THROW(st.Flush());
      EXPECT_EQ(tdbtest::ReadFileBytes(dir.File("t.dat")), after);
      st.Close();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flush, PageManFaults,
                         ::testing::Values(Scenario{"grow", 8192, false},
                                           Scenario{"shrink", 8192, true},
                                           Scenario{"halfpages", 4096, false},
                                           Scenario{"twotilepages", 16384, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
