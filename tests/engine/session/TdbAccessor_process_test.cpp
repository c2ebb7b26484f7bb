// Edit of a record that another process edits: the accessor retries every
// 100 ms until its locking time-out has passed, and tries once with 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/session/TdbAccessor.h"
#include "platform/Clock.h"
#include "tests/engine/session/AccessorFixture.h"

using namespace tdb;
using namespace acc;

namespace {

bool WaitForFile(const std::string& Path, uint32_t Ms = 20000) {
  for (uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms; plat::SleepMs(2))
    if (std::filesystem::exists(tdbtest::PathOf(Path))) return true;
  return false;
}

std::string Join(const std::string& Dir, const char* Name) {
  return tdbtest::Utf8(tdbtest::PathOf(Dir) / Name);
}

}  // namespace

// args: folder. Edits record 1 until the file "release" appears.
TDB_CHILD(holdedit) {
  const std::string dir = args.at(0);
  TdwOSFileSystem fs;
  TTdbLastErrorRecord err;
  TTdbTableSession session;
  session.LastError = &err;
  session.ConnectionId = plat::CurrentProcessId();
  session.SessionName = u"child";
  TTdbBaseTable t(session);
  t.SetFileSystem(&fs);
  t.SetFileName(plat::FromUtf8(Join(dir, "t")));
  t.SetRights(0x000F);
  if (t.Open(false) < 0 || t.Setup(false) < 0) return 2;
  t.SetUseEditLocks(true);
  {
    TTdbAccessor a(t, u"child");
    if (a.GotoRecord(1) < 0 || a.Edit() < 0) return 3;
    tdbtest::WriteFileBytes(Join(dir, "locked"), "");
    if (!WaitForFile(Join(dir, "release"))) return 4;
    if (a.Cancel() < 0) return 5;
  }
  t.Close();
  return 0;
}

TEST(AccessorProcesses, EditWaitsForAnotherProcessesEditUntilTheTimeOut) {
  Folder f(plat::CurrentProcessId());
  {
    auto t = f.Create();
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(AddRecord(*t, i * 10), i);
    t->Close();
  }
  auto t = f.OpenShared();
  ASSERT_TRUE(t) << plat::ToUtf8(f.Err.FLastErrorMsg);
  t->SetUseEditLocks(true);
  const std::string dir = f.Dir.Str();
  plat::ChildProcess child = tdbtest::SpawnChild("holdedit", {dir});
  // However the test ends, the child gives its lock back and ends.
  struct Release {
    std::string Path;
    ~Release() { tdbtest::WriteFileBytes(Path, ""); }
  } releaseAtEnd{Join(dir, "release")};
  ASSERT_TRUE(WaitForFile(Join(dir, "locked")));

  TTdbAccessor a(*t, u"test");
  ASSERT_EQ(a.GotoRecord(1), 0);
  // A record nobody else edits is locked at once, also with time-out 0.
  {
    TTdbAccessor b(*t, u"other");
    ASSERT_EQ(b.GotoRecord(2), 0);
    EXPECT_EQ(b.Edit(), 0);
    EXPECT_EQ(b.Cancel(), 0);
  }

  struct Wait {
    int32_t TimeOut;
    uint32_t AtLeast, Below;  // ms
  };
  const uint32_t slack = 400 + 2 * plat::TickStepMs();
  const Wait kWaits[] = {
      {0, 0, 100},              // one try, no sleep
      {250, 250, 300 + slack},  // tries at 0, 100, 200, 300 ms
      {500, 500, 500 + slack},
  };
  // The session's setting, read at each Edit.
  int32_t sessionTimeOut = 0;
  a.SetLockingTimeoutSource(&sessionTimeOut);
  for (const Wait& w : kWaits) {
    SCOPED_TRACE(w.TimeOut);
    sessionTimeOut = w.TimeOut;
    const uint32_t t0 = plat::TickCount();
    EXPECT_EQ(a.Edit(), -105);
    const uint32_t took = plat::TickCount() - t0;
    EXPECT_GE(took + plat::TickStepMs(), w.AtLeast);
    EXPECT_LT(took, w.Below);
    EXPECT_EQ(a.EditState(), esBrowse);
    EXPECT_EQ(f.Err.FLastErrorCode, 105);
  }

  // Released while Edit waits: the next try, at most 100 ms later, succeeds.
  sessionTimeOut = 10000;
  std::thread release([&] {
    plat::SleepMs(250);
    tdbtest::WriteFileBytes(Join(dir, "release"), "");
  });
  const uint32_t t0 = plat::TickCount();
  EXPECT_EQ(a.Edit(), 0);
  const uint32_t took = plat::TickCount() - t0;
  release.join();
  EXPECT_GE(took + plat::TickStepMs(), 250u);
  EXPECT_LT(took, 250 + 100 + slack);
  EXPECT_EQ(a.EditState(), esEdit);
  ASSERT_EQ(a.WriteInt32(fNum, 11), 0);
  EXPECT_EQ(a.Post(), 0);
  EXPECT_EQ(plat::WaitChild(child), 0);
  EXPECT_EQ(NumOf(*t, 1), 11);
}
