#include "platform/Clock.h"

#include <windows.h>

#include <mutex>
#include <random>

namespace plat {

uint32_t TickCount() { return GetTickCount(); }

uint32_t TickStepMs() { return 16; }

void SleepMs(uint32_t Ms) { Sleep(Ms); }

uint32_t RandomBelow(uint32_t Range) {
  if (Range == 0) return 0;
  static std::mutex lock;
  static std::mt19937 gen(GetTickCount() ^ (GetCurrentProcessId() << 16));
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<uint32_t>(0, Range - 1)(gen);
}

// The zone is the system's; a process cannot have one of its own.
bool SetProcessTimeZone(const std::string&) { return false; }

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace plat
