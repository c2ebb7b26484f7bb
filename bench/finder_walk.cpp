// The finder's search walk against `find TREE -name personen.dat` on the same
// generated tree (warm cache, alternating, median of 5). The walk runs through
// the real window on the offscreen platform, so event pumping and progress
// label updates are part of the figure; a bare walk over the same drive
// system shows what they cost.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "finder/s_haupt.h"
#include "platform/Clock.h"
#include "platform/Drives.h"

namespace fs = std::filesystem;

namespace {

// The machine's listings with one root: the generated tree.
class TreeDrives : public plat::DriveSystem {
 public:
  TreeDrives(std::unique_ptr<plat::DriveSystem> Os, plat::DriveRoot Root)
      : FOs(std::move(Os)), FRoot(std::move(Root)) {}
  std::vector<plat::DriveRoot> Roots() override { return {FRoot}; }
  bool FindEntry(const std::u16string& Folder, const std::u16string& Name,
                 plat::DirEntry& Out) override {
    return FOs->FindEntry(Folder, Name, Out);
  }
  bool List(const std::u16string& Folder,
            const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FOs->List(Folder, Visit);
  }
  bool ListForWalk(const std::u16string& Folder,
                   const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FOs->ListForWalk(Folder, Visit);
  }
  char16_t Separator() const override { return FOs->Separator(); }

 private:
  std::unique_ptr<plat::DriveSystem> FOs;
  plat::DriveRoot FRoot;
};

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

double Seconds(const std::function<void()>& Run) {
  const auto Start = std::chrono::steady_clock::now();
  Run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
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

// The same pre-order walk without window, events or label.
int BareWalk(plat::DriveSystem& Drives, const std::u16string& Folder, uint64_t Device) {
  int Found = 0;
  bool MarkerSeen = false;
  std::vector<std::u16string> Children;
  const bool Listed = Drives.ListForWalk(Folder, [&](const plat::DirEntry& E) {
    MarkerSeen = MarkerSeen || E.Name == u"personen.dat";
    if ((E.Attributes & plat::kAttrDirectory) && E.Name != u"." && E.Name != u".." &&
        (Device == 0 || E.DeviceId == 0 || E.DeviceId == Device))
      Children.push_back(E.Name);
    return true;
  });
  plat::DirEntry Marker;
  if ((MarkerSeen || !Listed) && Drives.FindEntry(Folder, u"personen.dat", Marker)) ++Found;
  for (const auto& Name : Children) Found += BareWalk(Drives, Folder + u'/' + Name, Device);
  return Found;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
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

  auto Os = plat::CreateOsDriveSystem();
  plat::DirEntry RootEntry;
  Os->FindEntry(Root.parent_path().u16string(), Root.filename().u16string(), RootEntry);
  const plat::DriveRoot TreeRoot{Root.u16string(), plat::DriveType::Fixed, RootEntry.DeviceId};
  auto Drives = std::make_shared<TreeDrives>(plat::CreateOsDriveSystem(), TreeRoot);
  Tanwendung Window({Drives, QString(), [] { return false; }});
  Window.show();

  std::vector<double> Ours, Find, Bare;
  int OursFound = 0, FindFound = 0, BareFound = 0;
  // One warm-up round of each, then five measured rounds, alternating.
  for (int Round = 0; Round < 6; ++Round) {
    const double T1 = Seconds([&] {
      Window.bsuchenClick();
      OursFound = Window.FoundCount;
    });
    const double T2 = Seconds([&] { FindFound = RunFind(Root); });
    const double T3 =
        Seconds([&] { BareFound = BareWalk(*Drives, TreeRoot.Path, TreeRoot.DeviceId); });
    if (Round == 0) continue;
    Ours.push_back(T1);
    Find.push_back(T2);
    Bare.push_back(T3);
  }
  // What pumping events alone costs, once per folder as the walk does it.
  std::vector<double> Pump;
  for (int Round = 0; Round < 5; ++Round)
    Pump.push_back(Seconds([&] {
      for (int i = 0; i < Folders; ++i) QCoreApplication::processEvents();
    }));
  if (!Keep) fs::remove_all(Root);

  if (OursFound != Data || FindFound != Data || BareFound != Data) {
    std::printf("MISMATCH: planted %d, suche %d, find %d, bare walk %d\n", Data, OursFound,
                FindFound, BareFound);
    return 1;
  }
  const double O = Median(Ours), F = Median(Find), B = Median(Bare);
  std::printf(
      "walk %d folders (%d data folders): suche %.3f s, find %.3f s, ratio %.2f (median of 5)\n",
      Folders, Data, O, F, O / F);
  std::printf(
      "events and progress label: suche %.3f s, bare walk %.3f s, share %.0f%%; "
      "pumping alone %.3f s (median of 5)\n",
      O, B, 100.0 * (O - B) / O, Median(Pump));
  return 0;
}
