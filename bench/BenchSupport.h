#pragma once
// Timing helpers every bench shares. Header only: each bench is one program.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <vector>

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

}  // namespace bench
