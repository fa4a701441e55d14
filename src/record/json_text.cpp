// Lexical pieces of the JSON record text: the float rule, string literals,
// UTF-8 decoding and number tokens.

#include "record/json_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "util/numeric.h"
#include "util/utf8.h"

namespace qv::record {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::uint64_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    // U+0080..U+009F are the two-byte sequences C2 80 .. C2 9F.
    char32_t control = 0xFFFFFFFF;
    std::uint64_t len = 1;
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && pos + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[pos + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        control = next;
        len = 2;
      }
    }
    if (control == 0xFFFFFFFF) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    switch (control) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[(control >> 4) & 0xF]);
        out.push_back(kHex[control & 0xF]);
    }
    pos += len;
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void append_json_float(std::string& out, double v) {
  // The shortest digits that read back as `v`, written positionally: 1e23 is
  // a 1 and 23 zeros (fixed-notation to_chars would spell out the double's
  // exact value, 99999999999999991611392).  NaN, inf and -inf as they are.
  out += numeric::positional_text(v);
}

std::string json_float(double v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

Utf8Char decode_utf8(std::string_view text, std::uint64_t pos) {
  const auto [cp, len] = unicode::decode_utf8(text, static_cast<std::size_t>(pos));
  if (len == 0) return {0, 1, false};
  return {cp, len, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal float grammar: optional sign; digits with an optional
// point, digits on at least one side of it; optional exponent (e or E,
// optional sign, digits).  from_chars alone would accept a prefix ("1e" as 1)
// and give no value at all on overflow, so the token is checked whole first.
// `magnitude_sign` receives the sign of the value's decimal magnitude (position
// of the first significant digit plus the exponent), which decides between
// infinity and zero when from_chars reports the value out of range.
bool scan_float(std::string_view tok, int& magnitude_sign) {
  std::size_t pos = 0;
  if (pos < tok.size() && (tok[pos] == '+' || tok[pos] == '-')) ++pos;
  std::size_t int_digits = 0, frac_digits = 0;
  std::int64_t first_sig = 0;  // decimal exponent of the first significant digit + 1
  bool seen_sig = false;
  while (pos < tok.size() && is_digit(tok[pos])) {
    if (tok[pos] != '0' && !seen_sig) seen_sig = true;
    if (seen_sig) ++first_sig;
    ++int_digits, ++pos;
  }
  if (pos < tok.size() && tok[pos] == '.') {
    ++pos;
    while (pos < tok.size() && is_digit(tok[pos])) {
      if (!seen_sig) {
        if (tok[pos] != '0') {
          seen_sig = true;
        } else {
          --first_sig;
        }
      }
      ++frac_digits, ++pos;
    }
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  std::int64_t exponent = 0;
  if (pos < tok.size() && (tok[pos] == 'e' || tok[pos] == 'E')) {
    ++pos;
    bool negative = false;
    if (pos < tok.size() && (tok[pos] == '+' || tok[pos] == '-')) negative = tok[pos++] == '-';
    if (pos == tok.size()) return false;
    while (pos < tok.size() && is_digit(tok[pos])) {
      // Saturate: only the sign of the magnitude matters once it is this big.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (tok[pos] - '0');
      ++pos;
    }
    if (negative) exponent = -exponent;
  }
  if (pos != tok.size()) return false;
  magnitude_sign = first_sig + exponent > 0 ? 1 : -1;
  return true;
}

}  // namespace

Result<JsonNumber, JsonNumberError> parse_json_number(std::string_view tok) {
  const char* first = tok.data();
  const char* last = tok.data() + tok.size();
  const bool is_float = tok.find_first_of(".eE") != std::string_view::npos;
  JsonNumber out;
  if (!is_float) {
    // from_chars takes an optional minus sign and digits, no plus sign, and
    // must consume the whole token ("1-2" stops early).
    const auto res = std::from_chars(first, last, out.integer);
    if (res.ec != std::errc{} || res.ptr != last) return JsonNumberError::BadInt;
    out.is_integer = true;
    return out;
  }
  int magnitude_sign = 0;
  if (!scan_float(tok, magnitude_sign)) return JsonNumberError::BadFloat;
  // from_chars does not take a leading plus sign.
  if (*first == '+') ++first;
  const auto res = std::from_chars(first, last, out.real);
  if (res.ec == std::errc::result_out_of_range) {
    const bool negative = tok.front() == '-';
    const double magnitude = magnitude_sign > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    out.real = negative ? -magnitude : magnitude;
  } else if (res.ec != std::errc{} || res.ptr != last) {
    return JsonNumberError::BadFloat;
  }
  return out;
}

}  // namespace qv::record
