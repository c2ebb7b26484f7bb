#pragma once
// Time and randomness for retry loops and timeouts.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>

namespace plat {

// Milliseconds of a monotonic clock; wraps like a 32-bit tick counter.
uint32_t TickCount();

// Sleeps the calling thread for at least Ms milliseconds (0 yields).
void SleepMs(uint32_t Ms);

// A pseudo-random number in 0..Range-1 (0 when Range is 0). Seeded once per
// process from the clock and the process id, so processes differ.
uint32_t RandomBelow(uint32_t Range);

// The id of the current process.
uint32_t CurrentProcessId();

}  // namespace plat
