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

/// The MJD of a date text "YYYY-MM-DD" or "YYYY/MM/DD", optionally followed by
/// " ", "/" or "T" and "h:m:s" (decimal numbers, further ":" fields ignored);
/// surrounding white space is ignored.  Month and day are two digits or a sign
/// and one digit; nothing is range-checked.  Nothing when the text is not such
/// a date.
std::optional<double> date_text_mjd(std::string_view text);

}  // namespace qv::quanta
