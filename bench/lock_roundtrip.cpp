// Table lock round trips (lock, then unlock) per second through the lock file,
// next to two floors, each a lock and unlock of one byte on one handle:
//   project byte lock: the platform layer's LockRange/UnlockRange (handle
//                      table under a mutex, then the system call);
//   raw system call:   the open-file-description lock of the system alone
//                      (plat::RawByteLock), with no handle table.
// A round trip of ours takes the header lock twice and writes the slot and
// the header twice. Ratios are those of the times per round trip.
//
//   lock_roundtrip [seconds per contended round, default 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/TdbLocks.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/LockSupport.h"
#include "platform/Process.h"

using namespace tdb;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Median;

constexpr int kRounds = 5;
constexpr int kProcesses = 4;

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

double Seconds(Clock::time_point T0) {
  return std::chrono::duration<double>(Clock::now() - T0).count();
}

// Ours: N round trips of one lock kind by a session alone in the file.
double OursAlone(TTdbLockFile& F, TTdbTableLockType Kind, int N) {
  const auto t0 = Clock::now();
  for (int i = 0; i < N; ++i) {
    if (!F.LockTable(tltNone, Kind, true)) std::abort();
    F.UnlockTable(Kind, tltNone);
  }
  return N / Seconds(t0);
}

// Floor: N lock/unlock round trips of one byte through the platform layer.
double BareAlone(int32_t Handle, int N) {
  const auto t0 = Clock::now();
  for (int i = 0; i < N; ++i) {
    if (plat::LockRange(Handle, 0, 1) != 1) std::abort();
    plat::UnlockRange(Handle, 0, 1);
  }
  return N / Seconds(t0);
}

// Floor: N round trips of the system call alone.
double RawAlone(plat::RawByteLock& Lock, int N) {
  const auto t0 = Clock::now();
  for (int i = 0; i < N; ++i)
    if (Lock.LockUnlock(0) != 1) std::abort();
  return N / Seconds(t0);
}

// One contending process: round trips until Ms have passed, counted into File.
int ContendChild(const std::string& Mode, const std::string& Dir, uint32_t Ms,
                 const std::string& Out) {
  while (!std::filesystem::exists(Dir + "/go")) plat::SleepMs(1);
  long n = 0;
  const uint32_t t0 = plat::TickCount();
  if (Mode == "ours") {
    TdwOSFileSystem fs;
    TTdbLockFile f(&fs, plat::CurrentProcessId(), u"bench");
    f.LogIn(U16(Dir + "/bench"), 6, false);
    while (plat::TickCount() - t0 < Ms) {
      if (f.LockTable(tltNone, tltWrite, false)) {
        f.UnlockTable(tltWrite, tltNone);
        ++n;
      }
    }
    f.LogOut();
  } else if (Mode == "raw") {
    plat::RawByteLock l(U16(Dir + "/raw"));
    if (!l.IsOpen()) std::abort();
    while (plat::TickCount() - t0 < Ms) {
      const int r = l.LockUnlock(0);
      if (r < 0) std::abort();
      if (r == 1)
        ++n;
      else
        plat::SleepMs(0);
    }
  } else {
    const int32_t h =
        plat::OpenFile(U16(Dir + "/bare"), plat::FileAccess::ReadWrite, plat::FileShare::DenyNone);
    while (plat::TickCount() - t0 < Ms) {
      // Refused: retry at once after yielding, as tight as a bare lock gets.
      if (plat::LockRange(h, 0, 1) == 1) {
        plat::UnlockRange(h, 0, 1);
        ++n;
      } else {
        plat::SleepMs(0);
      }
    }
    plat::CloseFile(h);
  }
  std::ofstream(Out) << n;
  return 0;
}

double Contended(const std::string& Mode, const std::string& Dir, uint32_t Ms) {
  std::filesystem::remove(Dir + "/go");
  std::vector<plat::ChildProcess> kids;
  for (int i = 0; i < kProcesses; ++i)
    kids.push_back(plat::SpawnSelf(
        {"--child", Mode, Dir, std::to_string(Ms), Dir + "/count" + std::to_string(i)}));
  plat::SleepMs(200);  // let them start
  std::ofstream(Dir + "/go") << "go";
  long total = 0;
  for (int i = 0; i < kProcesses; ++i) {
    plat::WaitChild(kids[i]);
    long n = 0;
    std::ifstream(Dir + "/count" + std::to_string(i)) >> n;
    total += n;
  }
  return total / (Ms / 1000.0);
}

struct TFigures {
  std::vector<double> Ours, Bare, Raw;
};

void Report(const char* What, const TFigures& F) {
  const double o = Median(F.Ours), b = Median(F.Bare), r = Median(F.Raw);
  std::printf(
      "%s: ours %.0f/s, project byte lock %.0f/s, raw syscall %.0f/s; ratio ours/project %.2f, "
      "ours/raw %.2f, project/raw %.2f (median of %zu)\n",
      What, o, b, r, b / o, r / o, r / b, F.Ours.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child")
    return ContendChild(argv[2], argv[3], static_cast<uint32_t>(std::atoi(argv[4])), argv[5]);
  const uint32_t contendMs = 1000 * static_cast<uint32_t>(argc > 1 ? std::atoi(argv[1]) : 1);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("lock_roundtrip-" + std::to_string(plat::CurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  {
    std::ofstream(d + "/bare") << "x";
    std::ofstream(d + "/raw") << "x";
    TdwOSFileSystem fs;
    TTdbLockFile f(&fs, 1, u"bench");
    f.LogIn(U16(d + "/bench"), 6, false);
    const int32_t h =
        plat::OpenFile(U16(d + "/bare"), plat::FileAccess::ReadWrite, plat::FileShare::DenyNone);
    plat::RawByteLock raw(U16(d + "/raw"));
    if (!raw.IsOpen()) std::abort();
    constexpr int N = 20000;
    TFigures read, write;
    for (int r = 0; r < kRounds; ++r) {
      read.Ours.push_back(OursAlone(f, tltRead, N));
      const double bare = BareAlone(h, N);
      const double sys = RawAlone(raw, N);
      write.Ours.push_back(OursAlone(f, tltWrite, N));
      read.Bare.push_back(bare);
      write.Bare.push_back(bare);
      read.Raw.push_back(sys);
      write.Raw.push_back(sys);
    }
    plat::CloseFile(h);
    f.LogOut();
    Report("read lock round trip, 1 process", read);
    Report("write lock round trip, 1 process", write);
  }
  {
    TFigures contended;
    for (int r = 0; r < 3; ++r) {
      contended.Ours.push_back(Contended("ours", d, contendMs));
      contended.Bare.push_back(Contended("bare", d, contendMs));
      contended.Raw.push_back(Contended("raw", d, contendMs));
    }
    Report("write lock round trip, 4 processes contending", contended);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
