#include "quanta/calendar.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "quanta/text_forms.h"
#include "util/numeric.h"
#include "util/utf8.h"

namespace qv::quanta {

namespace {

using numeric::wrapping_add;
using numeric::wrapping_mul;
using numeric::wrapping_sub;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two ASCII digits, or "+" / "-" and one digit.
std::optional<std::int64_t> two_char_integer(std::string_view two) {
  if (is_digit(two[0]) && is_digit(two[1])) return (two[0] - '0') * 10 + (two[1] - '0');
  if ((two[0] == '+' || two[0] == '-') && is_digit(two[1])) {
    const std::int64_t digit = two[1] - '0';
    return two[0] == '-' ? -digit : digit;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t civil_days(std::int64_t year, std::int64_t month, std::int64_t day) {
  // March-based years: January and February are months 11 and 12 of the year before.
  const bool early = month <= 2;
  const std::int64_t y = early ? wrapping_sub(year, 1) : year;
  const std::int64_t month_from_march = early ? wrapping_add(month, 9) : wrapping_sub(month, 3);
  const std::int64_t era = numeric::div_euclid(y, 400);
  const std::int64_t year_of_era = wrapping_sub(y, wrapping_mul(era, 400));  // 0 ..= 399
  const std::int64_t day_of_year =
      wrapping_add(wrapping_add(wrapping_mul(153, month_from_march), 2) / 5, wrapping_sub(day, 1));
  const std::int64_t day_of_era = wrapping_add(
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100, day_of_year);
  // 719468 days from 0000-03-01 to 1970-01-01.
  return wrapping_sub(wrapping_add(wrapping_mul(era, 146097), day_of_era), 719468);
}

namespace {

using numeric::saturating_floor_to_i64;

double as_double(std::int64_t v) { return static_cast<double>(v); }

}  // namespace

CalendarDate mjd_ymd(double mjd) {
  // The Julian-day algorithm: day numbers above 2299160 are Gregorian dates
  // (alpha counts the century days the Gregorian calendar leaves out).
  const std::int64_t jd = wrapping_add(saturating_floor_to_i64(mjd), 2400001);
  std::int64_t a = jd;
  if (jd > 2299160) {
    const std::int64_t alpha = saturating_floor_to_i64((as_double(jd) - 1867216.25) / 36524.25);
    a = wrapping_sub(wrapping_add(wrapping_add(jd, 1), alpha), alpha / 4);
  }
  const std::int64_t b = wrapping_add(a, 1524);
  const std::int64_t c = saturating_floor_to_i64((as_double(b) - 122.1) / 365.25);
  const std::int64_t dd = saturating_floor_to_i64(365.25 * as_double(c));
  const std::int64_t e = saturating_floor_to_i64(as_double(wrapping_sub(b, dd)) / 30.6001);
  CalendarDate out;
  out.day = wrapping_sub(wrapping_sub(b, dd), saturating_floor_to_i64(30.6001 * as_double(e)));
  out.month = e < 14 ? wrapping_sub(e, 1) : wrapping_sub(e, 13);
  out.year = out.month >= 3 ? wrapping_sub(c, 4716) : wrapping_sub(c, 4715);
  return out;
}

bool mjd_in_calendar(double mjd) { return std::fabs(mjd) < kCalendarMjdLimit; }

double day_fraction(double mjd) {
  const double fraction = std::fmod(mjd - std::trunc(mjd), 1.0);
  return fraction < 0.0 ? fraction + 1.0 : fraction;
}

std::int64_t mjd_weekday(double mjd) {
  // Reduced first so that nothing wraps.
  return numeric::rem_euclid(numeric::rem_euclid(saturating_floor_to_i64(mjd), 7) + 2, 7);
}

namespace {

// `ticks` (units of 10^-decimals seconds, `unit` of them a second, none
// negative) added to `whole` whole units and split into the fields in
// integers, so that a rounding up to a whole minute or unit is carried.
// A whole part that saturated takes no carry: the fields stop at the last
// tick below it.
Sexagesimal split_ticks(std::int64_t whole, std::int64_t ticks, std::int64_t unit) {
  const std::int64_t per_minute = 60 * unit;
  const std::int64_t per_whole = 60 * per_minute;
  Sexagesimal out;
  const std::int64_t carried = ticks / per_whole;
  if (whole > std::numeric_limits<std::int64_t>::max() - carried) {
    out.whole = std::numeric_limits<std::int64_t>::max();
    ticks = per_whole - 1;
  } else {
    out.whole = whole + carried;
    ticks %= per_whole;
  }
  out.minute = ticks / per_minute;
  out.second = static_cast<double>(ticks % per_minute) / static_cast<double>(unit);
  return out;
}

std::int64_t nearest(double v) { return numeric::saturating_to_i64(std::round(v)); }

std::int64_t ticks_per_second(int decimals) { return static_cast<std::int64_t>(integer_power(10.0, decimals)); }

}  // namespace

Sexagesimal sexagesimal(double amount, int decimals) {
  const double whole = std::floor(amount);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(whole < kTwo63)) {
    // Past the integers (or NaN): every field saturates as the whole does,
    // and the second keeps the amount.
    Sexagesimal out;
    out.whole = numeric::saturating_to_i64(whole);
    out.minute = out.whole;
    out.second = amount;
    return out;
  }
  // The fraction below the whole unit is exact; it is rounded once, to the
  // last decimal shown, and then split.
  const std::int64_t unit = ticks_per_second(decimals);
  return split_ticks(numeric::saturating_to_i64(whole), nearest((amount - whole) * static_cast<double>(3600 * unit)),
                     unit);
}

Sexagesimal time_of_day(double day_fraction, int decimals) {
  if (!std::isfinite(day_fraction)) return sexagesimal(day_fraction, decimals);
  // The seconds of the day in one product, rounded once.
  const std::int64_t unit = ticks_per_second(decimals);
  return split_ticks(0, nearest(day_fraction * static_cast<double>(86400 * unit)), unit);
}

DateAndTime mjd_date_time(double mjd, int decimals) {
  DateAndTime out;
  out.time = time_of_day(day_fraction(mjd), decimals);
  double day = std::floor(mjd);
  if (out.time.whole == 24) {
    out.time.whole = 0;
    day += 1.0;
  }
  out.date = mjd_ymd(day);
  return out;
}

std::int64_t mjd_yearweek(double mjd) {
  const CalendarDate date = mjd_ymd(mjd);
  const bool leap = date.year % 4 == 0 && (date.year % 100 != 0 || date.year % 400 == 0);
  const std::int64_t k = leap ? 1 : 2;
  const std::int64_t day_of_year = wrapping_add(
      wrapping_sub(wrapping_mul(275, date.month) / 9, wrapping_mul(k, wrapping_add(date.month, 9) / 12)),
      wrapping_sub(date.day, 30));
  const std::int64_t weekday = mjd_weekday(mjd);
  const std::int64_t first = numeric::rem_euclid(numeric::rem_euclid(day_of_year, 7) + 3, 7);
  return wrapping_add(day_of_year, 3) / 7 + (weekday < first ? 1 : 0);
}

std::optional<double> date_text_mjd(std::string_view text) {
  const std::string_view date = unicode::trim_white_space(text);
  if (date.size() < 10) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t idx = 0; idx < 4; ++idx) {
    if (!is_digit(date[idx])) return std::nullopt;
    year = year * 10 + (date[idx] - '0');
  }
  const char separator = date[4];
  if ((separator != '-' && separator != '/') || date[7] != separator) return std::nullopt;
  const std::optional<std::int64_t> month = two_char_integer(date.substr(5, 2));
  const std::optional<std::int64_t> day = two_char_integer(date.substr(8, 2));
  if (!month || !day) return std::nullopt;
  double time_of_day = 0.0;
  if (date.size() > 10) {
    if (date[10] != ' ' && date[10] != '/' && date[10] != 'T') return std::nullopt;
    // Split at every ":"; three fields at least, later ones ignored.
    std::string_view rest = date.substr(11);
    bool fields_left = true;
    double hms[3] = {0.0, 0.0, 0.0};
    for (double& field_value : hms) {
      if (!fields_left) return std::nullopt;
      const std::size_t colon = rest.find(':');
      std::optional<double> value = parse_decimal(rest.substr(0, colon));
      if (!value) return std::nullopt;
      field_value = *value;
      fields_left = colon != std::string_view::npos;
      if (fields_left) rest = rest.substr(colon + 1);
    }
    time_of_day = (hms[1] * 60.0 + hms[0] * 3600.0 + hms[2]) / 86400.0;
  }
  const std::int64_t mjd_day = civil_days(year, *month, *day) + kMjdOf1970;
  return static_cast<double>(mjd_day) + time_of_day;
}

}  // namespace qv::quanta
