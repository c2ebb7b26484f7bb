// The unattended run: one search, its rows printed, and the program ends,
// leaving no lock file behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "finder/s_haupt.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/support/PersonenTable.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::u16string kPassword = u"Unbeaufsichtigt 3";

// args: root folder, output file. Runs the finder's window as the program
// does with SUCHE_TESSARO_AUTOSEARCH, searching only the root.
TDB_CHILD(unattended) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  PrepareFinderProcess();
  int Argc = 1;
  char Name[] = "suche_tessaro_daten";
  char* Argv[] = {Name, nullptr};
  QApplication App(Argc, Argv);
  std::FILE* Out = std::fopen(args.at(1).c_str(), "w");
  if (!Out) return 90;
  TanwendungDeps Deps;
  Deps.Drives =
      LimitedDriveSystem(plat::CreateOsDriveSystem(), {QString::fromStdString(args.at(0))});
  Deps.ProductRunning = [] { return false; };
  Deps.DatabasePassword = QString::fromStdU16String(kPassword);
  int Code = 0;
  {
    Tanwendung W(Deps);
    W.show();
    StartUnattendedSearch(W, Out);
    Code = App.exec();
  }
  std::fclose(Out);
  return Code;
}

TEST(UnattendedRun, PrintsTheRowsAndEndsWithoutLeavingLockFiles) {
  tdbtest::TempDir Temp;
  const std::string Root = Temp.File("baum");
  ASSERT_EQ(tdbtest::WritePersonen(Root + "/alt", 4, tdb::emRijndael, kPassword, 3), "");
  ASSERT_EQ(tdbtest::WritePersonen(Root + "/alt/neu", 6, tdb::emRijndael, kPassword, 8), "");
  const std::string OutFile = Temp.File("ausgabe.txt");
  plat::ChildProcess Child = tdbtest::SpawnChild("unattended", {Root, OutFile});
  // A run that does not end is ended here, after far longer than it takes.
  std::atomic<bool> Ended{false}, Killed{false};
  std::thread Watchdog([&] {
    for (uint32_t t0 = plat::TickCount(); !Ended && plat::TickCount() - t0 < 30000;)
      plat::SleepMs(20);
    if (!Ended) {
      Killed = true;
      plat::KillChild(Child);
    }
  });
  const int Exit = plat::WaitChild(Child);
  Ended = true;
  Watchdog.join();

  EXPECT_FALSE(Killed) << "the run did not end by itself";
  EXPECT_EQ(Exit, 0);
  const std::string Out = tdbtest::ReadFileBytes(OutFile);
  EXPECT_EQ(Out.rfind("search ended: 2 Datenordner gefunden\n", 0), 0u) << Out;
  EXPECT_NE(Out.find(Root + "/alt | "), std::string::npos) << Out;
  EXPECT_NE(Out.find(" | 2\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(Root + "/alt/neu | "), std::string::npos) << Out;
  EXPECT_NE(Out.find(" | 7\n"), std::string::npos) << Out;
  for (const char* Left :
       {"alt/personen.net", "alt/personen.mov", "alt/neu/personen.tdbl", "alt/neu/personen.tdbv"})
    EXPECT_FALSE(fs::exists(tdbtest::PathOf(Root + "/" + Left))) << Left << " was left behind";
}

}  // namespace
