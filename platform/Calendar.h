#pragma once
// The local calendar: the current local date and time, the names the user's
// locale settings give the weekdays, and new GUIDs.
//
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <string>

namespace plat {

struct LocalDateTime {
  int32_t Year = 1, Month = 1, Day = 1;
  int32_t Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// The current date and time of day in the process's time zone.
LocalDateTime LocalNow();

// The long name of a weekday (1 Monday .. 7 Sunday) in the user's locale
// settings ("Monday" where they name none); empty for another number.
std::u16string LongDayName(int32_t DayOfWeek);

// Sixteen bytes of a new random (version 4) GUID in its stored layout.
void NewGuidBytes(uint8_t (&Bytes)[16]);

}  // namespace plat
