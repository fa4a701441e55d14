// The date, time and angle functions (see func_datetime.h): the date
// argument and its string grammar, the date functions over the calendar
// helpers of quanta, and the angle texts.
#include "taql/functions/func_datetime.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "quanta/calendar.h"
#include "quanta/text_forms.h"
#include "taql/functions/functions.h"
#include "taql/values/brief.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace qv::taql {

namespace {

constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

TaqlError count_error(std::string_view name, std::size_t got) {
  return TaqlError::eval(fmt::format("{} expects 1 argument(s), got {}", name, got));
}

// ---------------------------------------------------------------------------
// Date strings

// An optional sign and one or more ASCII digits, within the 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (r.ec != std::errc{}) return std::nullopt;  // beyond 64 bits
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return numeric::wrapping_neg(static_cast<std::int64_t>(magnitude));
}

// `text` split at every byte of `separators`; with `keep_empty` false the
// empty pieces are dropped.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators, bool keep_empty) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos < text.size() && separators.find(text[pos]) == std::string_view::npos) continue;
    if (keep_empty || pos > start) pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return pieces;
}

Result<double, TaqlError> date_string_mjd(const std::string& text) {
  const auto invalid = [&text] {
    return TaqlError::eval(fmt::format("invalid date string {}", debug_quote_text(text)));
  };
  const auto invalid_field = [&text](std::string_view field) {
    return TaqlError::eval(fmt::format("invalid date string {}: {}", debug_quote_text(text), field));
  };
  // Only spaces and a capital T separate the date from the time; a tab does not.
  const std::vector<std::string_view> parts = split_at(unicode::trim_white_space(text), "T ", false);
  if (parts.empty()) return invalid();
  const std::vector<std::string_view> ymd = split_at(parts[0], "-/", true);
  if (ymd.size() != 3) return invalid();
  std::optional<std::int64_t> year = parse_i64(ymd[0]);
  // A year beyond the calendar's exact range would wrap the day count.
  if (!year || *year > quanta::kCivilYearLimit || *year < -quanta::kCivilYearLimit) {
    return invalid_field("year");
  }
  const std::optional<std::int64_t> month = parse_i64(ymd[1]);
  if (!month) return invalid_field("month");
  const std::optional<std::int64_t> day = parse_i64(ymd[2]);
  if (!day) return invalid_field("day");
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return invalid();

  std::int64_t hour = 0;
  std::int64_t minute = 0;
  double second = 0.0;
  if (parts.size() > 1) {
    const std::vector<std::string_view> hms = split_at(parts[1], ":", true);
    if (hms.size() > 3) return invalid();
    const std::optional<std::int64_t> h = parse_i64(hms[0]);
    if (!h) return invalid_field("hour");
    hour = *h;
    if (hms.size() > 1) {
      const std::optional<std::int64_t> m = parse_i64(hms[1]);
      if (!m) return invalid_field("minute");
      minute = *m;
    }
    if (hms.size() > 2) {
      const std::optional<double> s = quanta::parse_decimal(hms[2]);
      if (!s) return invalid();
      second = *s;
    }
  }
  // The negated test also refuses a NaN second.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || !(second >= 0.0 && second < 60.0)) {
    return invalid();
  }
  const double day_seconds = static_cast<double>(hour * 3600 + minute * 60) + second;
  return static_cast<double>(quanta::civil_days(*year, *month, *day)) +
         static_cast<double>(quanta::kMjdOf1970) + day_seconds / 86400.0;
}

// ---------------------------------------------------------------------------
// Texts

// The clock texts show milliseconds.
constexpr int kClockDecimals = 3;

// hh:mm:ss.sss of a time rounded before it was split: the seconds never
// show 60.
std::string clock_text(const quanta::Sexagesimal& t) {
  return fmt::format("{:02}:{:02}:{:06.3f}", t.whole, t.minute, t.second);
}

// A number as the refusals below show it: NaN, inf, -inf, 1e+30.
std::string number_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

// The one rule of every calendar and clock function: an MJD outside the
// calendar (NaN, an infinity, 2^50 days or more from MJD 0) has no date or
// time to show, so the call fails rather than show a made-up one.
Result<double, TaqlError> calendar_mjd(std::string_view fn, double mjd) {
  if (quanta::mjd_in_calendar(mjd)) return mjd;
  TaqlError e = TaqlError::eval(fmt::format("{}: MJD {} lies outside the calendar, which reaches 2^50 days either "
                                            "side of MJD 0",
                                            fn, number_text(mjd)));
  e.of_value = true;
  return e;
}

// The angles the hours and degrees texts show: below 2^50 degrees, as the
// calendar's days; NaN and the infinities have no text either.
constexpr double kAngleDegreeLimit = 1125899906842624.0;  // 2^50

Result<double, TaqlError> shown_angle(std::string_view fn, double radians) {
  if (std::fabs(radians * 180.0 / std::numbers::pi) < kAngleDegreeLimit) return radians;
  TaqlError e = TaqlError::eval(fmt::format("{}: the angle {} rad lies outside what the text shows, 2^50 degrees "
                                            "either side of 0",
                                            fn, number_text(radians)));
  e.of_value = true;
  return e;
}

// The name of a month 1 to 12; far-away MJDs, whose double arithmetic is no
// longer exact, may compute a month outside that range.
Result<std::string_view, TaqlError> month_name(std::string_view fn, std::int64_t month) {
  if (month < 1 || month > 12) {
    return TaqlError::eval(fmt::format("{}: month {} is out of range", fn, month));
  }
  return kMonthNames[month - 1];
}

enum class DateFn : std::uint8_t {
  Mjd, Date, Time, Year, Month, Day, Week, Weekday, Cdow, Cmonth, Cdate, Ctime, Cdatetime
};

struct NamedDateFn {
  std::string_view name;
  DateFn fn;
};

constexpr NamedDateFn kDateFns[] = {
    {"MJD", DateFn::Mjd},          {"MJDTODATE", DateFn::Mjd},   {"DATETIME", DateFn::Mjd},
    {"DATE", DateFn::Date},        {"TIME", DateFn::Time},       {"YEAR", DateFn::Year},
    {"MONTH", DateFn::Month},      {"DAY", DateFn::Day},         {"WEEK", DateFn::Week},
    {"WEEKDAY", DateFn::Weekday},  {"DOW", DateFn::Weekday},     {"CDOW", DateFn::Cdow},
    {"CWEEKDAY", DateFn::Cdow},    {"CMONTH", DateFn::Cmonth},   {"CDATE", DateFn::Cdate},
    {"CTIME", DateFn::Ctime},      {"CDATETIME", DateFn::Cdatetime}, {"CTOD", DateFn::Cdatetime},
};

Result<TqValue, TaqlError> date_function(std::string_view name, DateFn fn, std::span<const TqValue> args) {
  if (args.size() != 1) return count_error(name, args.size());
  QV_ASSIGN_OR_RETURN(const double given, date_arg(args[0]));
  if (fn == DateFn::Mjd) return TqValue(given);  // the MJD itself, whatever it is
  QV_ASSIGN_OR_RETURN(const double mjd, calendar_mjd(name, given));
  const std::int64_t weekday = quanta::mjd_weekday(mjd);
  switch (fn) {
    case DateFn::Mjd: return TqValue(mjd);
    case DateFn::Date: return TqValue(std::floor(mjd));
    case DateFn::Time: return TqValue(2.0 * std::numbers::pi * quanta::day_fraction(mjd));
    case DateFn::Year: return TqValue(quanta::mjd_ymd(mjd).year);
    case DateFn::Month: return TqValue(quanta::mjd_ymd(mjd).month);
    case DateFn::Day: return TqValue(quanta::mjd_ymd(mjd).day);
    case DateFn::Week: return TqValue(quanta::mjd_yearweek(mjd));
    case DateFn::Weekday: return TqValue(weekday + 1);
    case DateFn::Cdow: return TqValue(std::string(kDayNames[weekday]));
    case DateFn::Cmonth: {
      QV_ASSIGN_OR_RETURN(const std::string_view month, month_name(name, quanta::mjd_ymd(mjd).month));
      return TqValue(std::string(month));
    }
    case DateFn::Cdate: {
      // The date CDATETIME shows: a time that rounds up to midnight is the next day's.
      const quanta::CalendarDate date = quanta::mjd_date_time(mjd, kClockDecimals).date;
      QV_ASSIGN_OR_RETURN(const std::string_view month, month_name(name, date.month));
      return TqValue(fmt::format("{:02}-{}-{:04}", date.day, month, date.year));
    }
    case DateFn::Ctime: return TqValue(clock_text(quanta::mjd_date_time(mjd, kClockDecimals).time));
    case DateFn::Cdatetime: {
      // A time that rounds up to midnight moves the date.
      const quanta::DateAndTime at = quanta::mjd_date_time(mjd, kClockDecimals);
      return TqValue(fmt::format("{:04}/{:02}/{:02}/{}", at.date.year, at.date.month, at.date.day, clock_text(at.time)));
    }
  }
  return TqValue(mjd);
}

Result<TqValue, TaqlError> hdms(std::span<const TqValue> args) {
  if (args.size() != 1) return count_error("HDMS", args.size());
  const auto* list = args[0].get_if<std::vector<TqValue>>();
  const std::span<const TqValue> elements = list != nullptr ? std::span<const TqValue>(*list) : args;
  std::vector<TqValue> texts;
  texts.reserve(elements.size());
  for (const TqValue& e : elements) {
    const std::optional<double> radians = as_f(e);
    if (!radians) return TaqlError::eval("hdms on non-number");
    QV_ASSIGN_OR_RETURN(const double shown, shown_angle("HDMS", *radians));
    texts.emplace_back(dms_str(shown));
  }
  return TqValue(std::move(texts));
}

}  // namespace

Result<double, TaqlError> date_arg(const TqValue& value) {
  switch (value.kind()) {
    case TqValue::Kind::Int: return static_cast<double>(std::get<std::int64_t>(value));
    case TqValue::Kind::Float: return std::get<double>(value);
    case TqValue::Kind::Str: return date_string_mjd(std::get<std::string>(value));
    default: return TaqlError::eval(fmt::format("date/time on non-date {}", brief_text(value)));
  }
}

std::string hms_str(double radians) {
  const double turns = radians / (2.0 * std::numbers::pi);
  quanta::Sexagesimal h = quanta::time_of_day(turns - std::floor(turns), kClockDecimals);
  if (h.whole == 24) h.whole = 0;  // rounded up to a whole turn
  return fmt::format("{:02}h{:02}m{:06.3f}", h.whole, h.minute, h.second);
}

std::string dms_str(double radians) {
  const double degrees = radians * 180.0 / std::numbers::pi;
  const quanta::Sexagesimal d = quanta::sexagesimal(std::fabs(degrees), kClockDecimals);
  return fmt::format("{}{:03}d{:02}m{:06.3f}", degrees < 0.0 ? '-' : '+', d.whole, d.minute, d.second);
}

bool is_datetime_function(std::string_view name) {
  for (const NamedDateFn& entry : kDateFns) {
    if (entry.name == name) return true;
  }
  return name == "HMS" || name == "DMS" || name == "HDMS";
}

std::optional<Result<TqValue, TaqlError>> call_datetime_function(std::string_view name,
                                                                 std::span<const TqValue> args) {
  using Call = Result<TqValue, TaqlError>;
  for (const NamedDateFn& entry : kDateFns) {
    if (entry.name == name) return date_function(name, entry.fn, args);
  }
  if (name == "HMS" || name == "DMS") {
    if (args.size() != 1) return Call(count_error(name, args.size()));
    const std::optional<double> radians = as_f(args[0]);
    if (!radians) return Call(TaqlError::eval(fmt::format("{} on non-number", name)));
    Result<double, TaqlError> shown = shown_angle(name, *radians);
    if (!shown) return Call(std::move(shown).error());
    return Call(TqValue(name == "HMS" ? hms_str(*shown) : dms_str(*shown)));
  }
  if (name == "HDMS") return hdms(args);
  return std::nullopt;
}

}  // namespace qv::taql
