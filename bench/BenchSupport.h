#pragma once
// Timing helpers every bench shares. Header only: each bench is one program.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace bench {

// Seconds on the steady clock; only differences mean anything.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The middle sample (the upper one of an even count). V must not be empty.
inline double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

// The smallest sample. V must not be empty.
inline double Min(const std::vector<double>& V) { return *std::min_element(V.begin(), V.end()); }

// Nanoseconds per call of Compare(0) .. Compare(Pairs - 1); the results are
// summed so that the loop is not optimised away.
template <typename F>
double NsPerCompare(size_t Pairs, F&& Compare) {
  const auto t0 = std::chrono::steady_clock::now();
  long sum = 0;
  for (size_t i = 0; i < Pairs; ++i) sum += Compare(i);
  const auto t1 = std::chrono::steady_clock::now();
  if (sum == 42) std::printf(" ");
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(Pairs);
}

// The least a reader that honours the sharing protocol pays to look into a
// table: create its lock file and move file, open the data file, read its
// header, close, and delete both files again. False when a step failed.
inline bool ProtocolFloor(const std::u16string& DataFile, const std::u16string& LockFile,
                          const std::u16string& MoveFile) {
  uint8_t header[512];
  bool ok = true;
  for (const std::u16string* f : {&LockFile, &MoveFile}) {
    const int32_t h = plat::CreateFile(*f);
    ok = ok && h >= 0;
    if (h >= 0) plat::CloseFile(h);
  }
  const int32_t h = plat::OpenFile(DataFile, plat::FileAccess::Read, plat::FileShare::DenyNone);
  ok = ok && h >= 0 && plat::ReadAt(h, 0, header, sizeof header) > 0;
  if (h >= 0) plat::CloseFile(h);
  ok = plat::DeleteFile(LockFile) && ok;
  ok = plat::DeleteFile(MoveFile) && ok;
  return ok;
}

}  // namespace bench
