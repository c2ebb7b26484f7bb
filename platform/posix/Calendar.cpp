/*
 * Reads the local wall-clock time and gives localized long weekday names through the POSIX locale
 * functions. The two functions share no state; both depend on what the process environment says:
 * the time zone for LocalNow, and the LC_TIME and character-set settings for LongDayName.
 */
#include "platform/Calendar.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include "platform/Text.h"

namespace plat {

LocalDateTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  LocalDateTime d;
  d.Year = t.tm_year + 1900;
  d.Month = t.tm_mon + 1;
  d.Day = t.tm_mday;
  d.Hour = t.tm_hour;
  d.Minute = t.tm_min;
  d.Second = t.tm_sec > 59 ? 59 : t.tm_sec;  // a leap second
  // Milliseconds come from the nanosecond part of the same realtime reading as the seconds, so
  // they always fall in 0..999.
  d.Millisecond = static_cast<int32_t>(ts.tv_nsec / 1000000);
  return d;
}

// DayOfWeek runs from 1 for Monday to 7 for Sunday; anything else gives an empty string. For
// example, 7 picks kDays[6], which is DAY_1, Sunday.
std::u16string LongDayName(int32_t DayOfWeek) {
  if (DayOfWeek < 1 || DayOfWeek > 7) return {};
  // DAY_1 is Sunday.
  static const nl_item kDays[] = {DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7, DAY_1};
  // The user's settings (LC_TIME of the environment), in UTF-8.
  locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  std::u16string name;
  if (loc) {
    const char* s = nl_langinfo_l(kDays[DayOfWeek - 1], loc);
    const char* codeset = nl_langinfo_l(CODESET, loc);
    const std::string set = codeset ? codeset : "";
    // Only a UTF-8 or plain ASCII codeset is converted with FromUtf8; any other codeset leaves
    // name empty, so the English table below is used.
    if (s && (set == "UTF-8" || set == "utf8" || set == "ANSI_X3.4-1968")) name = FromUtf8(s);
    freelocale(loc);
  }
  // This also covers a locale that could not be created at all.
  if (name.empty()) {
    static const char16_t* kEnglish[] = {u"Monday", u"Tuesday",  u"Wednesday", u"Thursday",
                                         u"Friday", u"Saturday", u"Sunday"};
    name = kEnglish[DayOfWeek - 1];
  }
  return name;
}

}  // namespace plat
