// Table handles against another process that holds the same table: a write
// lock it holds is refused at once with time-out 0, and a record it edits
// cannot be edited once the locking time-out has passed.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Clock.h"
#include "tests/engine/session/TableInterfaceFixture.h"

using namespace tdb;
using namespace tabletest;

namespace {

bool WaitForFile(const std::string& Path, uint32_t Ms = 20000) {
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms; plat::SleepMs(2))
    if (std::filesystem::exists(tdbtest::PathOf(Path))) return true;
  return false;
}

std::string Join(const std::string& Dir, const char* Name) {
  return tdbtest::Utf8(tdbtest::PathOf(Dir) / Name);
}

// The child gives back what it holds however the test ends.
struct ReleaseAtEnd {
  std::string Path;
  plat::ChildProcess* Child;
  ~ReleaseAtEnd() {
    tdbtest::WriteFileBytes(Path, "");
    plat::WaitChild(*Child);
  }
};

}  // namespace

// args: folder with a trailing separator, what to hold ("lock" or "edit").
// Holds a write lock on personen, or edits its record 2, through the handle
// interface until the file "release" appears in the folder.
TDB_CHILD(holdtable) {
  const std::string dir = args.at(0);
  const int16_t s = TdbCreateSession(u"");
  if (s <= 0) return 2;
  const std::u16string loc = plat::FromUtf8(dir);
  if (TdbSessOpenDb(s, loc.c_str(), u"", u"", 1024, 0) != 0) return 3;
  const int16_t r = TdbSessOpenTable(s, u"personen", u"", 15, true, false);
  if (r <= 0) return 4;
  const int32_t t = TdbTableCreate(r, u"child");
  if (t <= 0) return 5;
  if (args.at(1) == "lock") {
    if (TdbTableLock(t, 2, 1000) != 0) return 6;
  } else {
    if (TdbRltnActivateEditLocks(r, true) != 0) return 7;
    if (TdbTableSetRecNo(t, 2) != 2 || TdbTableEdit(t) != 0) return 8;
  }
  tdbtest::WriteFileBytes(Join(dir, "held"), "");
  if (!WaitForFile(Join(dir, "release"))) return 9;
  TdbSessDelete(s);
  return 0;
}

TEST(TableProcesses, AWriteLockAnotherProcessHoldsIsRefusedAtOnce) {
  Database db;
  db.MakeTable({"personen", 2});
  const std::string dir = plat::ToUtf8(db.Location());
  // Opened first: opening reads the table, which the child's lock forbids.
  Session s;
  ASSERT_EQ(s.Open(db), 0);
  Table t(s.OpenTable("personen"));
  ASSERT_GT(t.Hdl(), 0);
  plat::ChildProcess child = tdbtest::SpawnChild("holdtable", {dir, "lock"});
  ReleaseAtEnd release{Join(dir, "release"), &child};
  ASSERT_TRUE(WaitForFile(Join(dir, "held")));

  const uint32_t start = plat::TickCount();
  EXPECT_EQ(TdbTableLock(t.Hdl(), 2, 0), -47);
  EXPECT_EQ(TdbTableLock(t.Hdl(), 1, 0), -47);
  EXPECT_LT(plat::TickCount() - start, 1000u);
}

TEST(TableProcesses, ARecordAnotherProcessEditsIsRefusedAfterTheTimeOut) {
  Database db;
  db.MakeTable({"personen", 3});
  const std::string dir = plat::ToUtf8(db.Location());
  plat::ChildProcess child = tdbtest::SpawnChild("holdtable", {dir, "edit"});
  ReleaseAtEnd release{Join(dir, "release"), &child};
  ASSERT_TRUE(WaitForFile(Join(dir, "held")));

  Session s;
  ASSERT_EQ(s.Open(db), 0);
  ASSERT_EQ(TdbSessSetSettings(s.Hdl(), false, false, true, 400), 0);
  const int16_t r = s.OpenTable("personen");
  ASSERT_EQ(TdbRltnActivateEditLocks(r, true), 0);
  Table t(r);
  ASSERT_EQ(TdbTableSetRecNo(t.Hdl(), 3), 3);
  EXPECT_EQ(TdbTableEdit(t.Hdl()), 0);  // another record is free
  EXPECT_EQ(TdbTableEditCancel(t.Hdl()), 0);
  ASSERT_EQ(TdbTableSetRecNo(t.Hdl(), 2), 2);
  const uint32_t start = plat::TickCount();
  EXPECT_EQ(TdbTableEdit(t.Hdl()), -31);
  EXPECT_GE(plat::TickCount() - start, 400u);
}

// args: folder with a trailing separator. Asks about a table handle before
// its first session, then opens personen with two table handles and ends
// without closing anything: the process's tables close what is left when
// the process ends.
TDB_CHILD(exitopen) {
  if (TdbTableGetRecordCount(1) >= 0) return 2;
  const int16_t s = TdbCreateSession(u"");
  if (s <= 0) return 3;
  const std::u16string loc = plat::FromUtf8(args.at(0));
  if (TdbSessOpenDb(s, loc.c_str(), u"", u"", 1024, 0) != 0) return 4;
  const int16_t r = TdbSessOpenTable(s, u"personen", u"", 15, true, false);
  if (r <= 0) return 5;
  const int32_t a = TdbTableCreate(r, u"a");
  const int32_t b = TdbTableCreate(r, u"b");
  if (a <= 0 || b <= 0 || TdbTableGetRecordCount(a) != 3) return 6;
  if (TdbTableSetRecNo(b, 2) != 2) return 7;
  return 0;
}

// Whichever of the process's tables was asked for first, at process end the
// cursors are closed before the sessions free the tables they are over.
TEST(TableProcesses, AProcessEndingWithOpenHandlesEndsCleanly) {
  Database db;
  db.MakeTable({"personen", 3});
  plat::ChildProcess child = tdbtest::SpawnChild("exitopen", {plat::ToUtf8(db.Location())});
  EXPECT_EQ(plat::WaitChild(child), 0);
}
