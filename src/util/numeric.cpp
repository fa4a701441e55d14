// debug_float_text() and positional_text(): see numeric.h.
#include "util/numeric.h"

#include <string_view>

namespace qv::numeric {

std::string debug_float_text(double v) {
  if (std::isnan(v) || std::isinf(v)) return shortest_text(v);
  const double magnitude = std::fabs(v);
  char buf[64];
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // Below 1e16 the shortest positional text has at most 17 significant
    // digits and no exponent; add ".0" when it has no fraction point.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // to_chars writes "2.5e-05" or "1e+16": drop the plus sign and the
  // exponent's leading zeros.
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string text(buf, r.ptr);
  const std::size_t e_at = text.find('e');
  std::string out = text.substr(0, e_at + 1);
  std::size_t digit_at = e_at + 1;
  if (text[digit_at] == '-') {
    out.push_back('-');
    ++digit_at;
  } else if (text[digit_at] == '+') {
    ++digit_at;
  }
  while (digit_at + 1 < text.size() && text[digit_at] == '0') ++digit_at;
  out.append(text, digit_at);
  return out;
}

namespace {

// The positional form of `v`'s shortest round-trip digits.  Scientific
// notation without a precision gives those digits ("-1.7976931348623157e+308",
// "0e+00"); fixed notation would not do: for a large integral value it writes
// the exact digits (1e23 as 99999999999999991611392), which are no shorter.
template <class F>
std::string positional_of(F v) {
  // to_chars spells these "nan", "inf" and "-inf"; the text form wants NaN.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[48];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = text.find('e');
  std::string out;
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  std::string_view exponent = text.substr(e_at + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
  // The decimal point stands `point` digits from the left of `digits`.
  const long point = static_cast<long>(exp10) + 1;
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace

std::string positional_text(double v) { return positional_of(v); }
std::string positional_text(float v) { return positional_of(v); }

}  // namespace qv::numeric
