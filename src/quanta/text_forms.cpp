// The text forms of quantities.  Every float-to-integer step goes through
// numeric::saturating_to_i64, so huge, infinite or NaN values give some text,
// never undefined behaviour.
#include "quanta/text_forms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdlib>

#include "quanta/calendar.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/utf8.h"

namespace qv::quanta {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr Dims kTimeDims = {0, 0, 1, 0, 0, 0, 0, 0};
constexpr Dims kAngleDims = {0, 0, 0, 0, 0, 0, 0, 1};

// Only in a text with a point: trailing zeros, then one trailing point.
void trim_fraction(std::string& digits) {
  if (digits.find('.') == std::string::npos) return;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty() && digits.back() == '.') digits.pop_back();
}

// "{number} {unit}", or "{number} " with a trailing space for an empty unit.
std::string number_and_unit(std::string number, std::string_view unit) {
  number.push_back(' ');
  number += unit;
  return number;
}

// a ÷ 10^e × scale.  For e below about -307, 10^e underflows to 0 and the
// quotient would be infinite: scale the tiny value up in two steps instead.
double scaled_mantissa(double a, std::int64_t e, double scale) {
  const double p = integer_power(10.0, e);
  if (p != 0.0) return a / p * scale;
  return a * 1e300 * integer_power(10.0, -e - 300) * scale;
}

std::int64_t nearest(double v) { return numeric::saturating_to_i64(std::round(v)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format_g(double v, int digits) {
  if (v == 0.0) return "0";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double a = std::fabs(v);
  std::int64_t e = numeric::saturating_to_i64(std::floor(std::log10(a)));
  const double scale = integer_power(10.0, digits - 1);
  // Rounded to `digits` significant digits, halves away from zero.
  double m = std::round(scaled_mantissa(a, e, scale)) / scale;
  if (m >= 10.0) {  // the rounding carried into a new digit
    m /= 10.0;
    e += 1;
  }
  const std::string_view sign = v < 0 ? "-" : "";
  if (e >= -digits && e < digits) {
    const double x = integer_power(10.0, e) * m;
    const std::int64_t decimals = std::max<std::int64_t>(digits - 1 - e, 0);
    std::string fixed = fmt::format("{:.{}f}", x, decimals);
    trim_fraction(fixed);
    return fmt::format("{}{}", sign, fixed);
  }
  std::string mantissa = fmt::format("{:.{}f}", m, digits - 1);
  trim_fraction(mantissa);
  return fmt::format("{}{}e{}{:02}", sign, mantissa, e >= 0 ? "+" : "-", e >= 0 ? e : -e);
}

std::string display_form(const Quantity& q, int digits) {
  return number_and_unit(format_g(q.value, digits), q.unit.text);
}

std::string display_form(const Quantity& q) { return display_form(q, 5); }

std::string diagnostic_form(const Quantity& q) {
  // Neither conversion can fail for these exponent vectors.
  if (q.unit.dims == kTimeDims) return *clock_form(q);
  if (q.unit.dims == kAngleDims) return *angle_form(q);
  return display_form(q, 6);
}

std::string formatted_form(const Quantity& q) {
  if (q.unit.dims == kTimeDims || q.unit.dims == kAngleDims) return diagnostic_form(q);
  return display_form(q);
}

Result<std::string, QuantaError> clock_form(const Quantity& q) {
  QV_ASSIGN_OR_RETURN(const double days, q.value_in("d"));
  // The fraction of the day; a negative time counts back from midnight.
  double fraction = std::fmod(days - std::trunc(days), 1.0);
  if (fraction < 0) fraction += 1.0;
  Sexagesimal t = time_of_day(fraction, 0);
  if (t.whole == 24) t.whole = 0;  // rounded up to the next midnight
  // Whole seconds; a NaN second (a NaN time) is written 00, as a NaN hour is.
  return fmt::format("{:02}:{:02}:{:02}", t.whole, t.minute, nearest(t.second));
}

Result<std::string, QuantaError> angle_form(const Quantity& q) {
  QV_ASSIGN_OR_RETURN(const double rad, q.value_in("rad"));
  const double degrees = rad * 180.0 / kPi;
  const std::string_view sign = degrees < 0 ? "-" : "+";  // -0 and NaN get "+"
  const Sexagesimal a = sexagesimal(std::fabs(degrees), 0);
  return fmt::format("{}{:03}.{:02}.{:02}", sign, a.whole, a.minute, nearest(a.second));
}

std::string canonical_form(const Quantity& q) {
  return number_and_unit(format_g(q.si_value(), 5), q.unit.canonical_string());
}

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++pos;
  const std::size_t number_begin = pos;
  std::size_t mantissa_digits = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos, ++mantissa_digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent_begin = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == exponent_begin) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // from_chars takes no "+"; the sign is applied afterwards.
  const std::string_view unsigned_text = text.substr(number_begin);
  double value = 0.0;
  const std::from_chars_result r =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is infinite; too small is zero (strtod knows which).
    value = std::strtod(std::string(unsigned_text).c_str(), nullptr);
  }
  return negative ? -value : value;
}

std::optional<std::pair<double, std::string_view>> split_quantity_string(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  std::size_t pos = 0;
  if (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-')) ++pos;
  const std::size_t run_begin = pos;
  // No sign inside the run: a signed exponent ends it.
  while (pos < trimmed.size() &&
         (is_digit(trimmed[pos]) || trimmed[pos] == '.' || trimmed[pos] == 'E' ||
          trimmed[pos] == 'e' || trimmed[pos] == 'x')) {
    ++pos;
  }
  if (pos == run_begin) return std::nullopt;
  std::optional<double> number = parse_decimal(trimmed.substr(0, pos));
  if (!number) return std::nullopt;
  return std::pair{*number, unicode::trim_white_space(trimmed.substr(pos))};
}

}  // namespace qv::quanta
