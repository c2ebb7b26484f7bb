// The calendar and text computations behind the SQL functions, held against
// the standard library's calendar and against cases at their edges.
#include "engine/sql/TdbSqlFunctionValues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbData.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

std::string Utf8(const std::u16string& S) { return plat::ToUtf8(S); }

// Every day of 1990..2040: the weekday (Monday 1) and ISO week agree with
// the standard library's calendar: the week is the one of its Thursday,
// counted from the first Thursday of that Thursday's year.
TEST(SqlFunctionValues, WeekDayAndIsoWeekAgreeWithTheStandardCalendar) {
  using namespace std::chrono;
  for (int32_t y = 1990; y <= 2040; ++y)
    for (int32_t m = 1; m <= 12; ++m)
      for (int32_t d = 1; d <= DaysInMonth(y, m); ++d) {
        const sys_days day{year{y} / month{static_cast<unsigned>(m)} / static_cast<unsigned>(d)};
        const int isoDay = static_cast<int>(weekday{day}.iso_encoding());
        const sys_days thursday = day + days{4 - isoDay};
        const sys_days newYear{year_month_day{thursday}.year() / January / 1};
        const int week = static_cast<int>((thursday - newYear).count() / 7 + 1);
        const int64_t code = DateToDays(EncodeDate(y, m, d));
        ASSERT_EQ(SqlWeekDay(code), isoDay) << y << "-" << m << "-" << d;
        ASSERT_EQ(SqlIsoWeek(code), week) << y << "-" << m << "-" << d;
      }
}

TEST(SqlFunctionValues, TextsAtTheirEdges) {
  EXPECT_EQ(Utf8(SqlSubString(u"abc", INT64_MAX, INT64_MAX)), "");
  EXPECT_EQ(Utf8(SqlSubString(u"abc", 3, INT64_MAX)), "c");
  EXPECT_EQ(Utf8(SqlSubString(u"abc", INT64_MIN, 2)), "");
  EXPECT_EQ(Utf8(SqlTrim(u"", u'x', true, true)), "");
  EXPECT_EQ(SqlScan(u"aa", u"aaaa"), 3);
  EXPECT_EQ(SqlScan(u"", u"aaa"), 0);
  EXPECT_EQ(SqlPos(u"", u"aaa"), 0);
  EXPECT_EQ(Utf8(SqlHexStr(INT64_MIN, 99)), "8000000000000000");
  EXPECT_EQ(Utf8(SqlHexStr(0, -5)), "0");
  EXPECT_EQ(Utf8(SqlLikePrefix(u"ab\\%c%d", u'\\')), "ab%c");
  EXPECT_EQ(Utf8(SqlLikePrefix(u"ab_c", 0)), "ab");
  EXPECT_EQ(Utf8(SqlLikePrefix(u"ab\\", u'\\')), "ab");
  EXPECT_EQ(Utf8(SqlDigitStr(-3e12)), "two*one*four*seven*four*eight*three*six*four*seven");
  EXPECT_EQ(Utf8(SqlDigitStr(0.0 / 0.0)), "two*one*four*seven*four*eight*three*six*four*seven");
  // Counts from the data never make a text longer than the limit.
  EXPECT_THROW(SqlNTimes(u"x", INT64_MAX, 255, u"NTIMES"), ETdbEngine);
  EXPECT_EQ(SqlNTimes(u"x", 255, 255, u"NTIMES").size(), 255u);
  EXPECT_THROW(SqlFillStr(u"", u"x", INT64_MAX, 255, u"FILLSTR"), ETdbEngine);
  EXPECT_THROW(SqlExchange(u"aaaa", u"a", u"bb", 7, u"EXCHANGE"), ETdbEngine);
  EXPECT_EQ(Utf8(SqlExchange(u"aaa", u"a", u"bb", 6, u"EXCHANGE")), "bbbbbb");
  EXPECT_THROW(SqlStr(1.0 / 0.0, 0, 0, u"", u"", u"", 40), ETdbEngine);
  EXPECT_EQ(Utf8(SqlStr(-1234.5, 0, 1, u"'", u"", u"", 40)), "-1'234.5");
  EXPECT_EQ(Utf8(SqlStr(999.5, 0, 0, u"'", u"", u"", 40)), "1000");
}

}  // namespace
