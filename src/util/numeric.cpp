// debug_float_text(): see numeric.h.
#include "util/numeric.h"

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

}  // namespace qv::numeric
