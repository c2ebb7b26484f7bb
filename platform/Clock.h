#pragma once
// Time and randomness for retry loops and timeouts.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <string>

namespace plat {

// Milliseconds of a monotonic clock; wraps like a 32-bit tick counter.
uint32_t TickCount();

// The step in which TickCount advances at most: 1 on POSIX, 16 on Windows,
// whose tick follows the system timer (about 15.6 ms).
uint32_t TickStepMs();

// Sleeps the calling thread for at least Ms milliseconds (0 yields).
void SleepMs(uint32_t Ms);

// A pseudo-random number in 0..Range-1 (0 when Range is 0). Seeded once per
// process from the clock and the process id, so processes differ.
uint32_t RandomBelow(uint32_t Range);

// Sets this process's time zone from a POSIX TZ rule
// ("CET-1CEST,M3.5.0,M10.5.0/3"), or back to the system's for an empty rule.
// False where the time zone belongs to the whole system (Windows): there
// every conversion keeps using the system's zone.
bool SetProcessTimeZone(const std::string& Rule);

// The id of the current process.
uint32_t CurrentProcessId();

}  // namespace plat
