// Calendar dates: the day count of a proleptic Gregorian date, and calendar
// date texts ("2020-01-01", "2020/01/01/12:00:00") as Modified Julian Dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::quanta {

/// The MJD of 1970-01-01.
inline constexpr std::int64_t kMjdOf1970 = 40587;

/// Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar
/// (negative before 1970).  No range checks: month 13 is January of the next
/// year, month 0 December of the previous one, day 0 the last day of the
/// previous month.  Every input has a defined result (the arithmetic wraps at
/// the 64-bit limits instead of overflowing).
std::int64_t civil_days(std::int64_t year, std::int64_t month, std::int64_t day);

/// The largest year magnitude for which `civil_days` of any month 1 to 12 and
/// day 1 to 31 is exact (no step wraps): callers that read a year from text
/// refuse years beyond it rather than take a wrapped day count.
inline constexpr std::int64_t kCivilYearLimit = (INT64_MAX / 146097 - 10) * 400;

/// The MJDs the calendar shows: magnitudes below 2^50 days (some 3e12
/// years), where `mjd_ymd` gives every day its own date.  From there on the
/// double steps of the day-number algorithm lose days, so the date and
/// clock texts refuse such MJDs, as they refuse NaN and the infinities.
inline constexpr double kCalendarMjdLimit = 1125899906842624.0;  // 2^50

/// Whether `mjd` lies within the calendar (false for NaN and infinities).
bool mjd_in_calendar(double mjd);

/// A calendar date; month 1 to 12 and day 1 to 31 wherever the double
/// arithmetic of `mjd_ymd` is exact (MJD magnitudes below about 2^52).
struct CalendarDate {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
};

/// The calendar date of the day floor(mjd): the Gregorian calendar from
/// 1582-10-15 on, the Julian calendar before it.  Never fails: NaN reads as
/// day 0 and far-away MJDs give some date without undefined behaviour (the
/// floors saturate at the 64-bit limits, the integer steps wrap).
CalendarDate mjd_ymd(double mjd);

/// A non-negative amount of hours or degrees as whole units, sixtieths and
/// 3600ths.  The amount is rounded as a whole to `decimals` decimals of the
/// 3600ths before it is split, so the seconds never show 60: a second that
/// rounds up carries into the minutes and on into the whole units (a time
/// of day may so reach 24 hours, which its caller turns into the next day).
/// An amount past the 64-bit range (or not finite) saturates the whole
/// units and the minutes and keeps the amount itself in `second`.
struct Sexagesimal {
  std::int64_t whole = 0;
  std::int64_t minute = 0;  // 0 to 59 for a finite amount
  double second = 0.0;      // below 60, a multiple of 10^-decimals, for a finite amount
};
Sexagesimal sexagesimal(double amount, int decimals);

/// The time of day of a fraction of a day (0 up to 1) in hours, minutes and
/// seconds rounded to `decimals` decimals; `whole` is 24 when the fraction
/// rounds up to the next midnight.
Sexagesimal time_of_day(double day_fraction, int decimals);

/// The fraction of the day of an MJD, from 0 up to 1: negative MJDs count
/// back from the next midnight.  NaN for a non-finite MJD.
double day_fraction(double mjd);

/// The weekday of the day floor(mjd): 0 is Monday, 6 Sunday (MJD 0 was a
/// Wednesday).  NaN reads as day 0.
std::int64_t mjd_weekday(double mjd);

/// The calendar date and the time of day of an MJD, the time rounded to
/// `decimals` decimals of a second before it is split (negative MJDs count
/// back from the next midnight): a time that rounds up to midnight is
/// 00:00:00 of the next day, whose date it takes.  `time.whole` is the hour.
/// Never fails; a non-finite MJD gives a NaN second on the date of day 0.
struct DateAndTime {
  CalendarDate date;
  Sexagesimal time;
};
DateAndTime mjd_date_time(double mjd, int decimals);

/// The week number of the day floor(mjd) within its calendar year (weeks
/// start on Monday; week 1 holds the year's first Thursday), without the
/// year-boundary correction: early-January days of the previous year's last
/// week give 0, late-December days of the next year's week 1 give 53.
/// Never fails.
std::int64_t mjd_yearweek(double mjd);

/// The MJD of a date text "YYYY-MM-DD" or "YYYY/MM/DD", optionally followed by
/// " ", "/" or "T" and "h:m:s" (decimal numbers, further ":" fields ignored);
/// surrounding white space is ignored.  Month and day are two digits or a sign
/// and one digit; nothing is range-checked.  Nothing when the text is not such
/// a date.
std::optional<double> date_text_mjd(std::string_view text);

}  // namespace qv::quanta
