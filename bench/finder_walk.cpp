// The finder's search, as its user runs it (through the real window on the
// offscreen platform: event pumping, progress label and row drawing
// included), against `find TREE -name personen.dat` on the same generated tree
// (warm cache, alternating, median of 5). The headline is that figure; the
// same walk without the window, with and without pumping, shows what each
// part costs. A second figure compares a tree of 2,000 nested folders with
// 2,000 folders side by side, both searched through the window.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "finder/s_haupt.h"
#include "platform/Clock.h"
#include "platform/Drives.h"
#include "tests/finder/OsTreeDrives.h"

namespace fs = std::filesystem;

namespace {

using bench::Median;
using findertest::OsTreeDrives;

// 10 x 10 x 10 inner folders with 100 leaves each, two files per leaf, and
// personen.dat in every 300th leaf.
int MakeTree(const fs::path& Root, int& Folders) {
  int Data = 0, Leaf = 0;
  Folders = 1;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 10; ++c) {
        const fs::path Inner = Root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                               ("c" + std::to_string(c));
        fs::create_directories(Inner);
        for (int d = 0; d < 100; ++d, ++Leaf) {
          const fs::path P = Inner / ("ordner" + std::to_string(d));
          fs::create_directory(P);
          std::ofstream(P / "notiz.txt") << "x";
          if (Leaf % 300 == 0) {
            std::ofstream(P / "personen.dat") << "x";
            ++Data;
          }
        }
      }
  Folders += 10 + 100 + 1000 + Leaf;
  return Data;
}

// The figures of a tree that MakeTree made earlier.
int CountTree(int& Folders) {
  Folders = 1 + 10 + 100 + 1000 + 100000;
  return (100000 + 299) / 300;
}

// Wall-clock and processor time of this process (all its threads); the
// processor time is what a busy shared machine disturbs least.
struct Timing {
  double Wall = 0, Cpu = 0;
};

Timing Measure(const std::function<void()>& Run) {
  const auto Start = std::chrono::steady_clock::now();
  const std::clock_t CpuStart = std::clock();
  Run();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(),
          static_cast<double>(std::clock() - CpuStart) / CLOCKS_PER_SEC};
}

int RunFind(const fs::path& Root) {
  const std::string Cmd = "find '" + Root.string() + "' -name personen.dat";
  FILE* Out = popen(Cmd.c_str(), "r");
  if (!Out) return -1;
  int Lines = 0;
  for (int Ch; (Ch = std::fgetc(Out)) != EOF;) Lines += Ch == '\n';
  pclose(Out);
  return Lines;
}

// The same pre-order walk without window or label; with Pump, events are
// processed once per folder as the window's walk does.
int BareWalk(plat::FolderWalk& Walk, bool Pump) {
  if (Pump) QCoreApplication::processEvents();
  int Found = 0;
  bool MarkerSeen = false;
  std::vector<std::u16string> Children;
  const bool Listed = Walk.List(
      u"personen.dat", [] { return true; }, Children, MarkerSeen);
  plat::DirEntry Marker;
  if ((MarkerSeen || !Listed) && Walk.Find(u"personen.dat", Marker)) ++Found;
  for (size_t i = 0; i < Children.size(); ++i) {
    if (!Walk.Enter(i)) continue;
    Found += BareWalk(Walk, Pump);
    Walk.Leave();
  }
  return Found;
}

int BareWalk(plat::DriveSystem& Drives, const plat::DriveRoot& Root, bool Pump) {
  const auto Walk = Drives.Walk(Root);
  return BareWalk(*Walk, Pump);
}

// A chain of Depth nested folders below Root with personen.dat at its
// bottom, or Depth folders side by side with personen.dat in the last. Made
// and removed level by level: the chain's paths are longer than a path may be.
void MakeDeepOrFlat(const fs::path& Root, int Depth, bool Deep) {
  const fs::path Cwd = fs::current_path();
  fs::create_directories(Root);
  fs::current_path(Root);
  for (int i = 0; i < Depth; ++i) {
    const std::string Name = Deep ? "ordner" : "ordner" + std::to_string(i);
    fs::create_directory(Name);
    if (Deep) fs::current_path(Name);
  }
  std::ofstream(Deep ? "personen.dat" : "ordner" + std::to_string(Depth - 1) + "/personen.dat")
      << "x";
  fs::current_path(Cwd);
}

void RemoveDeepOrFlat(const fs::path& Root, int Depth, bool Deep) {
  const fs::path Cwd = fs::current_path();
  if (Deep) {
    fs::current_path(Root);
    for (int i = 0; i + 1 < Depth; ++i) fs::current_path("ordner");
    for (int i = 0; i + 1 < Depth; ++i) {
      fs::remove_all("ordner");
      fs::current_path("..");
    }
    fs::current_path(Cwd);
  }
  fs::remove_all(Root);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  PrepareFinderProcess();
  QApplication App(argc, argv);

  // An argument names a folder for the tree that is kept for later runs
  // (generated when missing); by default a temporary tree is made and removed.
  const bool Keep = argc > 1;
  const fs::path Root = Keep ? fs::path(argv[1])
                             : fs::temp_directory_path() /
                                   ("finder_walk_" + std::to_string(plat::CurrentProcessId()));
  int Folders = 0;
  const bool Reuse = Keep && fs::exists(Root / "a9/b9/c9/ordner99");
  if (!Reuse) {
    fs::remove_all(Root);
    std::printf("generating tree in %s ...\n", Root.c_str());
    std::fflush(stdout);
  }
  const int Data = Reuse ? CountTree(Folders) : MakeTree(Root, Folders);

  auto Drives = std::make_shared<OsTreeDrives>(Root);
  const plat::DriveRoot TreeRoot = Drives->Root();
  Tanwendung Window({Drives, QString(), [] { return false; }});
  Window.show();

  std::vector<double> Ours, Find, Bare, OursCpu, BareCpu, PumpedCpu;
  int OursFound = 0, FindFound = 0, BareFound = 0, PumpedFound = 0;
  // One warm-up round of each, then five measured rounds, alternating.
  for (int Round = 0; Round < 6; ++Round) {
    const Timing T1 = Measure([&] {
      Window.bsuchenClick();
      OursFound = Window.FoundCount;
    });
    const Timing T2 = Measure([&] { FindFound = RunFind(Root); });
    const Timing T3 = Measure([&] { BareFound = BareWalk(*Drives, TreeRoot, false); });
    const Timing T4 = Measure([&] { PumpedFound = BareWalk(*Drives, TreeRoot, true); });
    if (Round == 0) continue;
    Ours.push_back(T1.Wall);
    Find.push_back(T2.Wall);
    Bare.push_back(T3.Wall);
    OursCpu.push_back(T1.Cpu);
    BareCpu.push_back(T3.Cpu);
    PumpedCpu.push_back(T4.Cpu);
  }
  if (!Keep) fs::remove_all(Root);

  if (OursFound != Data || FindFound != Data || BareFound != Data || PumpedFound != Data) {
    std::printf("MISMATCH: planted %d, suche %d, find %d, bare walks %d and %d\n", Data, OursFound,
                FindFound, BareFound, PumpedFound);
    return 1;
  }
  const double O = Median(Ours), F = Median(Find), B = Median(Bare);
  std::printf(
      "finder with its window, walk %d folders (%d data folders): suche %.3f s, find %.3f s, "
      "ratio %.2f (median of 5)\n",
      Folders, Data, O, F, O / F);
  std::printf("  the same walk without the window %.3f s, ratio to find %.2f (median of 5)\n", B,
              B / F);
  // Processor time splits suche's figure into the walk, the pumping and the window's own work.
  const double OC = Median(OursCpu), BC = Median(BareCpu), PC = Median(PumpedCpu);
  std::printf(
      "  processor time: suche %.3f s = bare walk %.3f s + pumping events %.3f s + label and "
      "rows %.3f s; events and drawing %.0f%% of suche (median of 5)\n",
      OC, BC, PC - BC, OC - PC, 100.0 * (OC - BC) / OC);

  // Deep against flat: the same number of folders, one inside the other or side by side.
  constexpr int kDeep = 2000;
  const fs::path DeepRoot =
      fs::temp_directory_path() / ("finder_walk_deep_" + std::to_string(plat::CurrentProcessId()));
  const fs::path FlatRoot =
      fs::temp_directory_path() / ("finder_walk_flat_" + std::to_string(plat::CurrentProcessId()));
  MakeDeepOrFlat(DeepRoot, kDeep, true);
  MakeDeepOrFlat(FlatRoot, kDeep, false);
  auto DeepDrives = std::make_shared<OsTreeDrives>(DeepRoot);
  auto FlatDrives = std::make_shared<OsTreeDrives>(FlatRoot);
  Tanwendung DeepWindow({DeepDrives, QString(), [] { return false; }});
  Tanwendung FlatWindow({FlatDrives, QString(), [] { return false; }});
  DeepWindow.show();
  FlatWindow.show();
  std::vector<double> DeepTimes, FlatTimes;
  int DeepFound = 0, FlatFound = 0;
  for (int Round = 0; Round < 12; ++Round) {
    const Timing TD = Measure([&] {
      DeepWindow.bsuchenClick();
      DeepFound = DeepWindow.FoundCount;
    });
    const Timing TF = Measure([&] {
      FlatWindow.bsuchenClick();
      FlatFound = FlatWindow.FoundCount;
    });
    if (Round == 0) continue;
    DeepTimes.push_back(TD.Wall);
    FlatTimes.push_back(TF.Wall);
  }
  RemoveDeepOrFlat(DeepRoot, kDeep, true);
  RemoveDeepOrFlat(FlatRoot, kDeep, false);
  if (DeepFound != 1 || FlatFound != 1) {
    std::printf("MISMATCH: deep tree %d, flat tree %d data folders found, 1 each planted\n",
                DeepFound, FlatFound);
    return 1;
  }
  const double D = Median(DeepTimes), Fl = Median(FlatTimes);
  std::printf(
      "finder with its window, %d folders %d levels deep %.4f s, side by side %.4f s, ratio "
      "%.2f (median of 11)\n",
      kDeep, kDeep, D, Fl, D / Fl);
  return 0;
}
