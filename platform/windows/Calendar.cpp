/*
 * Reads the local wall clock into a LocalDateTime and gives the user locale's long weekday name.
 */
#include "platform/Calendar.h"

#include <windows.h>

namespace plat {

LocalDateTime LocalNow() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  LocalDateTime d;
  d.Year = t.wYear;
  d.Month = t.wMonth;
  d.Day = t.wDay;
  d.Hour = t.wHour;
  d.Minute = t.wMinute;
  d.Second = t.wSecond;
  d.Millisecond = t.wMilliseconds;
  return d;
}

// DayOfWeek runs from 1 for Monday to 7 for Sunday, matching LOCALE_SDAYNAME1 onward; any other
// value yields an empty string.
std::u16string LongDayName(int32_t DayOfWeek) {
  if (DayOfWeek < 1 || DayOfWeek > 7) return {};
  wchar_t buf[80] = {};
  const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT,
                                static_cast<LCTYPE>(LOCALE_SDAYNAME1 + (DayOfWeek - 1)), buf, 80);
  // n counts the terminating null, so n - 1 characters are kept; a result of 0 or 1 falls back to
  // English.
  if (n > 1)
    return std::u16string(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(n - 1));
  static const char16_t* kEnglish[] = {u"Monday", u"Tuesday",  u"Wednesday", u"Thursday",
                                       u"Friday", u"Saturday", u"Sunday"};
  return kEnglish[DayOfWeek - 1];
}

}  // namespace plat
