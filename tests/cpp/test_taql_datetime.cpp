// The calendar helpers behind the TaQL date functions at inputs far beyond
// real dates, and the function entry itself (names it does not know, NaN,
// infinite and far-away MJDs and angles, which it refuses).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quanta/calendar.h"
#include "taql/functions/func_datetime.h"

namespace {

using qv::taql::TqValue;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

qv::Result<TqValue, qv::taql::TaqlError> call(std::string_view name, std::vector<TqValue> args) {
  auto out = qv::taql::call_datetime_function(name, args);
  EXPECT_TRUE(out.has_value()) << name;
  return std::move(*out);
}

TEST(Calendar, YmdAndWeekAtKnownDays) {
  const qv::quanta::CalendarDate epoch = qv::quanta::mjd_ymd(40587.9);
  EXPECT_EQ(epoch.year, 1970);
  EXPECT_EQ(epoch.month, 1);
  EXPECT_EQ(epoch.day, 1);
  // The day before the Gregorian reform is a Julian-calendar date.
  const double reform = static_cast<double>(qv::quanta::civil_days(1582, 10, 15) + qv::quanta::kMjdOf1970);
  const qv::quanta::CalendarDate before = qv::quanta::mjd_ymd(reform - 1);
  EXPECT_EQ(before.month * 100 + before.day, 1004);
  EXPECT_EQ(qv::quanta::mjd_yearweek(0), 46);
  const qv::quanta::DateAndTime t = qv::quanta::mjd_date_time(-0.25, 3);
  EXPECT_EQ(t.time.whole, 18);
  EXPECT_EQ(t.time.minute, 0);
  EXPECT_EQ(t.time.second, 0.0);
  EXPECT_EQ(t.date.year * 10000 + t.date.month * 100 + t.date.day, 18581116);
  // 0.1 ms before midnight rounds to the next day's midnight.
  const qv::quanta::DateAndTime m = qv::quanta::mjd_date_time(40587.0 - 1e-4 / 86400.0, 3);
  EXPECT_EQ(m.time.whole * 10000 + m.time.minute * 100, 0);
  EXPECT_EQ(m.time.second, 0.0);
  EXPECT_EQ(m.date.year * 10000 + m.date.month * 100 + m.date.day, 19700101);
}

TEST(Calendar, HugeYearsReadBack) {
  const std::int64_t year = 9999999999;
  const double mjd = static_cast<double>(qv::quanta::civil_days(year, 7, 4) + qv::quanta::kMjdOf1970);
  const qv::quanta::CalendarDate date = qv::quanta::mjd_ymd(mjd);
  EXPECT_EQ(date.year, year);
  EXPECT_EQ(date.month, 7);
  EXPECT_EQ(date.day, 4);
  // At the exactness limit the day count has not wrapped: still increasing.
  const std::int64_t limit = qv::quanta::kCivilYearLimit;
  EXPECT_GT(qv::quanta::civil_days(limit, 12, 31), qv::quanta::civil_days(limit - 1, 12, 31));
  EXPECT_LT(qv::quanta::civil_days(-limit, 1, 1), qv::quanta::civil_days(-limit + 1, 1, 1));
  EXPECT_GT(qv::quanta::civil_days(limit, 12, 31), 0);
  EXPECT_LT(qv::quanta::civil_days(-limit, 1, 1), 0);
}

// Far beyond the exact range the helpers give some value, never undefined
// behaviour; the date functions refuse such MJDs, naming the function.
TEST(Calendar, FarAwayMjdsNeverFailAbnormally) {
  for (double mjd : {1e18, -1e18, 1e300, -1e300, kInf, -kInf, kNaN, 9.3e18, -9.3e18}) {
    const qv::quanta::CalendarDate date = qv::quanta::mjd_ymd(mjd);
    (void)date;
    (void)qv::quanta::mjd_yearweek(mjd);
    (void)qv::quanta::mjd_date_time(mjd, 3);
    for (std::string_view fn : {"CMONTH", "CDATE", "CDATETIME", "CDOW", "WEEK", "YEAR", "CTIME", "TIME", "DATE"}) {
      auto out = call(fn, {TqValue(mjd)});
      ASSERT_FALSE(out) << fn << " " << mjd;
      EXPECT_EQ(out.error().text.rfind(std::string(fn) + ": MJD ", 0), 0u) << out.error().text;
    }
  }
  EXPECT_EQ(qv::quanta::mjd_yearweek(kNaN), qv::quanta::mjd_yearweek(0));
}

// The calendar's bound is where the day-number algorithm stops giving every
// day its own date: just inside it, consecutive days still read back as
// consecutive dates (in the Julian calendar below the reform).
TEST(Calendar, EveryDayInsideTheBoundHasItsOwnDate) {
  const double limit = qv::quanta::kCalendarMjdLimit;
  EXPECT_FALSE(qv::quanta::mjd_in_calendar(limit));
  EXPECT_FALSE(qv::quanta::mjd_in_calendar(-limit));
  EXPECT_TRUE(qv::quanta::mjd_in_calendar(limit - 1));
  for (double edge : {limit - 400.0, -limit + 1.0}) {
    for (int k = 0; k < 398; ++k) {
      const qv::quanta::CalendarDate a = qv::quanta::mjd_ymd(edge + k);
      const qv::quanta::CalendarDate b = qv::quanta::mjd_ymd(edge + k + 1);
      ASSERT_GE(a.month, 1);
      ASSERT_LE(a.month, 12);
      const bool next_day = b.year == a.year && b.month == a.month && b.day == a.day + 1;
      const bool next_month = b.year == a.year && b.month == a.month + 1 && b.day == 1;
      const bool next_year = b.year == a.year + 1 && a.month == 12 && b.month == 1 && b.day == 1;
      EXPECT_TRUE(next_day || next_month || next_year) << edge + k;
    }
  }
}

TEST(Calendar, MonthNamesOutsideTheCalendarAreRefusedCleanly) {
  // Far MJDs compute months outside 1 to 12; the names are never looked up for them.
  bool seen = false;
  for (double mjd = 1e18; mjd < 1e18 + 1e6 * 4096 && !seen; mjd += 4096) {
    const std::int64_t month = qv::quanta::mjd_ymd(mjd).month;
    if (month >= 1 && month <= 12) continue;
    seen = true;
    auto out = call("CMONTH", {TqValue(mjd)});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().rfind("TaQL error: CMONTH: MJD ", 0), 0u) << out.error().message();
  }
  EXPECT_TRUE(seen);
}

TEST(DatetimeEntry, UnknownNamesAreNotHandled) {
  EXPECT_FALSE(qv::taql::call_datetime_function("SUMS", {}).has_value());
  EXPECT_FALSE(qv::taql::call_datetime_function("mjd", {}).has_value());  // names arrive upper-cased
}

TEST(DatetimeEntry, NonFiniteAnglesAndDates) {
  // The MJD functions give the MJD itself; the calendar and clock refuse it.
  auto mjd = call("MJD", {TqValue(kInf)});
  ASSERT_TRUE(mjd);
  EXPECT_TRUE(std::isinf(std::get<double>(*mjd)));
  auto weekday = call("DOW", {TqValue(kNaN)});
  ASSERT_FALSE(weekday);
  EXPECT_EQ(weekday.error().text,
            "DOW: MJD NaN lies outside the calendar, which reaches 2^50 days either side of MJD 0");
  for (std::string_view fn : {"HMS", "DMS"}) {
    auto out = call(fn, {TqValue(-kInf)});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text,
              std::string(fn) + ": the angle -inf rad lies outside what the text shows, 2^50 degrees either side of 0");
  }
  auto list = call("HDMS", {TqValue(std::vector<TqValue>{TqValue(0.0), TqValue(kNaN)})});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text.rfind("HDMS: the angle NaN rad", 0), 0u);
}

}  // namespace
