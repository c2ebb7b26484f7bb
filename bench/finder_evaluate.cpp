// What counting the cases adds to the finder's search. A tree of 100,000
// folders holds 300 data folders with real tables; the search through the
// window with the evaluation of each folder runs next to the same search
// without it and next to `find TREE -name personen.dat` (warm cache,
// alternating, median of 5). Then one folder's evaluation (connect, open
// personen, count, close) against the floor the sharing protocol sets for
// it: create the lock file and the move file, open personen.dat, read its
// header, close, delete both files (median and minimum of 5 rounds of 200);
// a bare open and read of the header is shown beside it.
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "finder/s_haupt.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/finder/OsTreeDrives.h"
#include "tests/support/PersonenTable.h"

namespace fs = std::filesystem;

namespace {

using bench::Median;
using findertest::OsTreeDrives;

const std::u16string kPassword = u"bench";
constexpr int kDataEvery = 334;  // 100,000 leaves: 300 data folders

// 10 x 10 x 10 inner folders with 100 leaves each and a file per leaf; every
// 334th leaf is a data folder with a table of 25 cases.
int MakeTree(const fs::path& Root) {
  int Data = 0, Leaf = 0;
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
          if (Leaf % kDataEvery == 0) {
            const std::string Err =
                tdbtest::WritePersonen(P.string(), 6, tdb::emRijndael, kPassword, 26);
            if (!Err.empty()) {
              std::printf("cannot write a table: %s\n", Err.c_str());
              std::exit(1);
            }
            ++Data;
          }
        }
      }
  return Data;
}

double Seconds(const std::function<void()>& Run) {
  const auto Start = std::chrono::steady_clock::now();
  Run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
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

// The window without the case counts. Its database goes by another name:
// the tables of the other window find theirs by name.
class NoEvaluation : public Tanwendung {
 public:
  explicit NoEvaluation(TanwendungDeps Deps) : Tanwendung(std::move(Deps)) {
    Db_Haupt->SetDatabaseName(u"Db_Haupt_ohne");
  }
  void EvaluateFolder(const QString&) override {}
};

TanwendungDeps Deps(std::shared_ptr<plat::DriveSystem> Drives) {
  TanwendungDeps D;
  D.Drives = std::move(Drives);
  D.ProductRunning = [] { return false; };
  D.DatabasePassword = QString::fromStdU16String(kPassword);
  return D;
}

int CountedCells(Tanwendung& W) {
  int n = 0;
  for (int r = 1; r <= W.FoundCount; ++r) n += W.sg->Cells(2, r) == QStringLiteral("25");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  PrepareFinderProcess();
  QApplication App(argc, argv);

  // An argument names a folder for the tree that is kept for later runs
  // (generated when missing); by default a temporary tree is made and removed.
  // "--one-folder" after it measures only the single folder (for profiling).
  const bool Keep = argc > 1;
  const bool OnlyOne = argc > 2 && std::string(argv[2]) == "--one-folder";
  const fs::path Root = Keep ? fs::path(argv[1])
                             : fs::temp_directory_path() /
                                   ("finder_evaluate_" + std::to_string(plat::CurrentProcessId()));
  const bool Reuse = Keep && fs::exists(Root / "a9/b9/c9/ordner99");
  int Data = (100000 + kDataEvery - 1) / kDataEvery;
  if (!Reuse) {
    fs::remove_all(Root);
    std::printf("generating tree in %s ...\n", Root.c_str());
    std::fflush(stdout);
    Data = MakeTree(Root);
  }

  auto Drives = std::make_shared<OsTreeDrives>(Root);
  Tanwendung With(Deps(Drives));
  NoEvaluation Without(Deps(Drives));
  With.show();
  Without.show();

  std::vector<double> TWith, TWithout, TFind;
  int FoundWith = 0, FoundWithout = 0, FoundFind = 0, Counted = 0;
  for (int Round = 0; Round < (OnlyOne ? 0 : 6); ++Round) {
    const double A = Seconds([&] {
      With.bsuchenClick();
      FoundWith = With.FoundCount;
    });
    const double B = Seconds([&] {
      Without.bsuchenClick();
      FoundWithout = Without.FoundCount;
    });
    const double C = Seconds([&] { FoundFind = RunFind(Root); });
    Counted = CountedCells(With);
    if (Round == 0) continue;
    TWith.push_back(A);
    TWithout.push_back(B);
    TFind.push_back(C);
  }
  if (OnlyOne) {
  } else if (FoundWith != Data || FoundWithout != Data || FoundFind != Data || Counted != Data) {
    std::printf("MISMATCH: planted %d, with evaluation %d (%d counted), without %d, find %d\n",
                Data, FoundWith, Counted, FoundWithout, FoundFind);
    if (!Keep) fs::remove_all(Root);
    return 1;
  }
  if (!OnlyOne) {
    const double W = Median(TWith), O = Median(TWithout), F = Median(TFind);
    std::printf(
        "search 100000 folders, %d data folders: with evaluation %.3f s, without %.3f s, find "
        "%.3f s; ratio to without %.2f, to find %.2f (median of 5)\n",
        Data, W, O, F, W / O, W / F);
    std::printf("  evaluation adds %.3f ms per data folder\n", 1000.0 * (W - O) / Data);
  }

  // One folder, warm: the finder's evaluation against the raw header read.
  const fs::path One = Root / "a0/b0/c0/ordner0";
  const std::u16string Header = One.u16string() + u"/personen.dat";
  const std::u16string LockFile = One.u16string() + u"/personen.net";
  const std::u16string MoveFile = One.u16string() + u"/personen.mov";
  const QString OnePath = QString::fromStdU16String(One.u16string());
  constexpr int kCalls = 200;
  std::vector<double> TEval, TRead, TFloor;
  int Bad = 0;
  for (int Round = 0; Round < 6; ++Round) {
    const double A = Seconds([&] {
      for (int i = 0; i < kCalls; ++i) {
        With.AddFolderRow(OnePath, QDateTime());
        Bad += With.sg->Cells(2, With.FoundCount) != QStringLiteral("25");
      }
    });
    const double B = Seconds([&] {
      uint8_t Buffer[512];
      for (int i = 0; i < kCalls; ++i) {
        const int32_t H = plat::OpenFile(Header, plat::FileAccess::Read, plat::FileShare::DenyNone);
        Bad += H < 0 || plat::ReadAt(H, 0, Buffer, sizeof Buffer) != sizeof Buffer;
        plat::CloseFile(H);
      }
    });
    // The last evaluation's folder stays connected until the next one.
    With.Tbl_Pers->Close();
    With.Db_Haupt->SetConnected(false);
    const double C = Seconds([&] {
      for (int i = 0; i < kCalls; ++i) Bad += !bench::ProtocolFloor(Header, LockFile, MoveFile);
    });
    With.sg->SetRowCount(2);
    With.FoundCount = 0;
    if (Round == 0) continue;
    TEval.push_back(A / kCalls);
    TRead.push_back(B / kCalls);
    TFloor.push_back(C / kCalls);
  }
  if (!Keep) fs::remove_all(Root);
  if (Bad) {
    std::printf("MISMATCH: %d evaluations or reads failed\n", Bad);
    return 1;
  }
  const double E = Median(TEval), R = Median(TRead), P = Median(TFloor);
  std::printf(
      "one folder (median of 5 x %d, minimum beside it):\n"
      "  evaluation (connect, open personen, count, close) %.1f us (min %.1f)\n"
      "  protocol floor %.1f us (min %.1f): ratio %.2f (of the minima %.2f)\n"
      "  bare open + pread of the header %.1f us: ratio %.1f\n",
      kCalls, 1e6 * E, 1e6 * bench::Min(TEval), 1e6 * P, 1e6 * bench::Min(TFloor), E / P,
      bench::Min(TEval) / bench::Min(TFloor), 1e6 * R, E / R);
  return 0;
}
