/*
 * Gives POSIX timing and process helpers: a monotonic millisecond tick, sleeping, a mutex-guarded
 * random range, the process time zone and the process id. The functions share no state with one
 * another.
 */
#include "platform/Clock.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace plat {

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The 64-bit millisecond count is cut to 32 bits, so the tick wraps after 2^32 ms, about 49.7
  // days.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t TickStepMs() { return 1; }

void SleepMs(uint32_t Ms) {
  if (Ms == 0) {
    sched_yield();
    return;
  }
  timespec req{static_cast<time_t>(Ms / 1000), static_cast<long>(Ms % 1000) * 1000000L};
  // When interrupted, nanosleep writes the time still left into req, so the loop continues with
  // only the remainder.
  while (nanosleep(&req, &req) != 0) {
  }
}

uint32_t RandomBelow(uint32_t Range) {
  if (Range == 0) return 0;
  static std::mutex lock;
  // The generator is seeded once, on the first call, from the realtime nanoseconds mixed with the
  // shifted pid. The mutex serializes every draw.
  static std::mt19937 gen([] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16);
  }());
  std::lock_guard<std::mutex> guard(lock);
  // For example, Range 10 yields 0..9.
  return std::uniform_int_distribution<uint32_t>(0, Range - 1)(gen);
}

bool SetProcessTimeZone(const std::string& Rule) {
  if (Rule.empty())
    unsetenv("TZ");
  else
    setenv("TZ", Rule.c_str(), 1);
  // tzset applies the new TZ so that later localtime_r calls use it. An empty Rule removes TZ and
  // falls back to the system default.
  tzset();
  return true;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace plat
