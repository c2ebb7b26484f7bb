#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

TDB_CHILD(exitwith) { return std::stoi(args.at(0)); }
TDB_CHILD(sleepforever) {
  for (;;) plat::SleepMs(1000);
}

TEST(ChildProcess, ReportsExitCodeAndKill) {
  auto c = tdbtest::SpawnChild("exitwith", {"7"});
  EXPECT_EQ(plat::WaitChild(c), 7);
  auto s = tdbtest::SpawnChild("sleepforever");
  plat::KillChild(s);
  EXPECT_EQ(plat::WaitChild(s), 128 + 9);
}

TEST(Clock, TickCountAdvancesAcrossSleep) {
  const uint32_t t0 = plat::TickCount();
  plat::SleepMs(20);
  // A coarse tick may show up to one step less than the time slept.
  EXPECT_GE(static_cast<uint32_t>(plat::TickCount() - t0) + plat::TickStepMs(), 20u);
}
