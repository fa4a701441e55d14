// The unit and prefix tables, the unit parser (descent over an explicit stack
// of open parentheses), conversion and roots.
#include "quanta/unit.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "util/format.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::quanta {

namespace {

constexpr Dims dims(std::int32_t m, std::int32_t kg = 0, std::int32_t s = 0, std::int32_t a = 0,
                    std::int32_t k = 0, std::int32_t mol = 0, std::int32_t cd = 0,
                    std::int32_t rad = 0) {
  return {m, kg, s, a, k, mol, cd, rad};
}

constexpr Dims kNone = dims(0);
constexpr Dims kLength = dims(1);
constexpr Dims kMass = dims(0, 1);
constexpr Dims kTime = dims(0, 0, 1);
constexpr Dims kAngle = dims(0, 0, 0, 0, 0, 0, 0, 1);
constexpr double kPi = 3.141592653589793;

// The micro sign is U+00B5 (bytes C2 B5), not the Greek mu U+03BC.
const UnitRow kUnits[] = {
    {"pct", kNone, 0.01},
    {"%", kNone, 0.01},
    {"ppm", kNone, 1e-06},
    {"m", kLength, 1.0},
    {"kg", kMass, 1.0},
    {"s", kTime, 1.0},
    {"A", dims(0, 0, 0, 1), 1.0},
    {"K", dims(0, 0, 0, 0, 1), 1.0},
    {"mol", dims(0, 0, 0, 0, 0, 1), 1.0},
    {"cd", dims(0, 0, 0, 0, 0, 0, 1), 1.0},
    {"rad", kAngle, 1.0},
    {"km", kLength, 1000.0},
    {"cm", kLength, 0.01},
    {"mm", kLength, 0.001},
    {"um", kLength, 1e-06},
    {"\xC2\xB5m", kLength, 1e-06},
    {"nm", kLength, 1e-09},
    {"pm", kLength, 1e-12},
    {"inch", kLength, 0.0254},
    {"ft", kLength, 0.3048},
    {"mi", kLength, 1609.344},
    {"au", kLength, 149597870700.0},
    {"ly", kLength, 9460730472580800.0},
    {"pc", kLength, 3.085677581491367e+16},
    {"kpc", kLength, 3.085677581491367e+19},
    {"Mpc", kLength, 3.085677581491367e+22},
    {"g", kMass, 0.001},
    {"mg", kMass, 1e-06},
    {"ug", kMass, 1e-09},
    {"\xC2\xB5g", kMass, 1e-09},
    {"t", kMass, 1000.0},
    {"ms", kTime, 0.001},
    {"us", kTime, 1e-06},
    {"ns", kTime, 1e-09},
    {"min", kTime, 60.0},
    {"h", kTime, 3600.0},
    {"hr", kTime, 3600.0},
    {"d", kTime, 86400.0},
    {"day", kTime, 86400.0},
    {"yr", kTime, 31557600.0},  // 365.25 days
    {"Hz", dims(0, 0, -1), 1.0},
    {"N", dims(1, 1, -2), 1.0},
    {"J", dims(2, 1, -2), 1.0},
    {"W", dims(2, 1, -3), 1.0},
    {"Pa", dims(-1, 1, -2), 1.0},
    {"T", dims(0, 1, -2, -1), 1.0},
    {"V", dims(2, 1, -3, -1), 1.0},
    {"Wb", dims(2, 1, -2, -1), 1.0},
    {"C", dims(0, 0, 1, 1), 1.0},
    {"F", dims(-2, -1, 4, 2), 1.0},
    {"Jy", dims(0, 1, -2), 1e-26},
    {"deg", kAngle, kPi / 180.0},
    {"arcmin", kAngle, kPi / 10800.0},
    {"arcsec", kAngle, kPi / 648000.0},
    {"mas", kAngle, kPi / 648000000.0},
};

const PrefixRow kPrefixes[] = {
    {"da", "deca", 10.0},   {"Y", "yotta", 1e+24},  {"Z", "zetta", 1e+21},
    {"E", "exa", 1e+18},    {"P", "peta", 1e+15},   {"T", "tera", 1e+12},
    {"G", "giga", 1e+09},   {"M", "mega", 1e+06},   {"k", "kilo", 1000.0},
    {"h", "hecto", 100.0},  {"d", "deci", 0.1},     {"c", "centi", 0.01},
    {"m", "milli", 0.001},  {"u", "micro", 1e-06},  {"\xC2\xB5", "micro", 1e-06},
    {"n", "nano", 1e-09},   {"p", "pico", 1e-12},   {"f", "femto", 1e-15},
    {"a", "atto", 1e-18},   {"z", "zepto", 1e-21},  {"y", "yocto", 1e-24},
};

// The exponents and factor of a parsed expression, before it gets its text.
struct Partial {
  Dims dims{};
  double factor = 1.0;
};

// One code point of the unit string and the bytes it came from.
struct CodePoint {
  char32_t cp;
  std::size_t begin;  // byte offset in the trimmed text
  std::size_t len;    // bytes; a byte that is not UTF-8 is one code point U+FFFD
};

// Exponent products and sums stay in the 32-bit range or fail the parse, so
// "m99999999999" or "(m1000000000)9" is an error instead of overflow.
std::optional<std::int32_t> to_exponent(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto [cp, len] = unicode::decode_utf8(text, pos);
      if (len == 0) {
        cps_.push_back({U'\uFFFD', pos, 1});
        ++pos;
      } else {
        cps_.push_back({cp, pos, len});
        pos += len;
      }
    }
  }

  bool at_end() const { return pos_ >= cps_.size(); }

  // expr := factor { op factor }, factor := "(" expr ")" exponent | name
  // exponent.  The parentheses open frames on an explicit stack instead of
  // recursing, so the depth of nesting costs memory in proportion to the
  // text and never the thread's stack: "(((...m" ten thousand deep is an
  // unbalanced unit, not a crash.
  Result<Partial, QuantaError> parse_expr() {
    std::vector<Frame> open(1);
    for (;;) {
      // A factor: open a parenthesis frame per "(", then a name.
      if (at_end()) return QuantaError{QuantaErrorKind::ExpectedUnitName, "", "", 0};
      if (cps_[pos_].cp == U'(') {
        ++pos_;
        open.emplace_back();
        continue;
      }
      QV_ASSIGN_OR_RETURN(Partial factor, parse_named_factor());
      for (;;) {
        QV_TRY(apply(open.back(), factor));
        if (!at_end()) {
          const char32_t op = cps_[pos_].cp;
          if (op == U'*' || op == U'.' || op == U'/') {
            ++pos_;
            open.back().op = op;
            break;  // to the next factor
          }
        }
        // The innermost expression ends here.
        if (open.size() == 1) return open.back().acc;
        const bool closed = !at_end() && cps_[pos_].cp == U')';
        if (!closed) return QuantaError{QuantaErrorKind::UnbalancedParentheses, "", "", 0};
        ++pos_;
        const Partial inner = open.back().acc;
        open.pop_back();
        QV_ASSIGN_OR_RETURN(const std::int32_t exponent, parse_exponent());
        QV_ASSIGN_OR_RETURN(factor, raise(inner, exponent));
      }
    }
  }

 private:
  // One open expression: what it has evaluated so far and the operator
  // waiting for its next factor (0 before the first factor).
  struct Frame {
    Partial acc;
    char32_t op = 0;
  };

  // The first factor of a frame becomes its value; a later one is combined
  // by the frame's waiting operator, strictly left to right.
  Result<void, QuantaError> apply(Frame& frame, const Partial& factor) const {
    if (frame.op == 0) {
      frame.acc = factor;
      return {};
    }
    const bool divide = frame.op == U'/';
    std::optional<Dims> combined = combine_dims(frame.acc.dims, factor.dims, divide ? -1 : 1);
    if (!combined) return out_of_range();
    frame.acc.dims = *combined;
    frame.acc.factor = divide ? frame.acc.factor / factor.factor : frame.acc.factor * factor.factor;
    return {};
  }

  // name exponent, at a position that is not at the end and not at "(".
  Result<Partial, QuantaError> parse_named_factor() {
    const std::size_t first = pos_;
    while (!at_end() && is_name_char(cps_[pos_].cp)) ++pos_;
    if (pos_ == first) {
      return QuantaError{QuantaErrorKind::ExpectedUnitName, std::string(bytes_of(first, first + 1)),
                         "", 0};
    }
    QV_ASSIGN_OR_RETURN(const Partial base, look_up(bytes_of(first, pos_)));
    QV_ASSIGN_OR_RETURN(const std::int32_t exponent, parse_exponent());
    return raise(base, exponent);
  }

  // exponent := [ "^" ] [ "-" ] { digit }; no digits means 1.
  Result<std::int32_t, QuantaError> parse_exponent() {
    if (!at_end() && cps_[pos_].cp == U'^') ++pos_;
    bool negative = false;
    if (!at_end() && cps_[pos_].cp == U'-') {
      negative = true;
      ++pos_;
    }
    bool any_digit = false;
    std::int64_t magnitude = 0;
    while (!at_end() && cps_[pos_].cp >= U'0' && cps_[pos_].cp <= U'9') {
      any_digit = true;
      magnitude = magnitude * 10 + static_cast<std::int64_t>(cps_[pos_].cp - U'0');
      if (magnitude > std::int64_t{1} << 31) return out_of_range();
      ++pos_;
    }
    if (!any_digit) return 1;
    std::optional<std::int32_t> exponent = to_exponent(negative ? -magnitude : magnitude);
    if (!exponent) return out_of_range();
    return *exponent;
  }

  Result<Partial, QuantaError> raise(const Partial& base, std::int32_t exponent) const {
    std::optional<Dims> raised = scale_dims(base.dims, exponent);
    if (!raised) return out_of_range();
    Partial out;
    out.dims = *raised;
    out.factor = integer_power(base.factor, exponent);
    return out;
  }

  static bool is_name_char(char32_t cp) {
    if (cp < 0x80) {
      return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || cp == U'%';
    }
    return unicode::is_alphabetic(cp);
  }

  // Whole names first, then each prefix in table order with the rest a whole
  // unit name: "cd" is the candela, "dam" ten metres.
  static Result<Partial, QuantaError> look_up(std::string_view name) {
    for (const UnitRow& row : kUnits) {
      if (row.name == name) return Partial{row.dims, row.factor};
    }
    for (const PrefixRow& prefix : kPrefixes) {
      if (!name.starts_with(prefix.symbol)) continue;
      const std::string_view rest = name.substr(prefix.symbol.size());
      for (const UnitRow& row : kUnits) {
        if (row.name == rest) return Partial{row.dims, prefix.factor * row.factor};
      }
    }
    return QuantaError{QuantaErrorKind::UnknownUnit, std::string(name), "", 0};
  }

  std::string_view bytes_of(std::size_t first_cp, std::size_t end_cp) const {
    const std::size_t begin = cps_[first_cp].begin;
    const std::size_t end = cps_[end_cp - 1].begin + cps_[end_cp - 1].len;
    return text_.substr(begin, end - begin);
  }

  QuantaError out_of_range() const {
    return QuantaError{QuantaErrorKind::ExponentOutOfRange, std::string(text_), "", 0};
  }

  std::string_view text_;
  std::vector<CodePoint> cps_;
  std::size_t pos_ = 0;
};

}  // namespace

std::span<const UnitRow> unit_table() { return kUnits; }
std::span<const PrefixRow> prefix_table() { return kPrefixes; }

std::optional<Dims> combine_dims(const Dims& a, const Dims& b, std::int32_t sign) {
  Dims out{};
  for (std::size_t dim = 0; dim < out.size(); ++dim) {
    std::optional<std::int32_t> sum = to_exponent(std::int64_t{a[dim]} + std::int64_t{sign} * b[dim]);
    if (!sum) return std::nullopt;
    out[dim] = *sum;
  }
  return out;
}

std::optional<Dims> scale_dims(const Dims& dims, std::int32_t n) {
  Dims out{};
  for (std::size_t dim = 0; dim < out.size(); ++dim) {
    // Both factors are 32-bit: the product fits in 64 bits.
    std::optional<std::int32_t> product = to_exponent(std::int64_t{dims[dim]} * n);
    if (!product) return std::nullopt;
    out[dim] = *product;
  }
  return out;
}

double integer_power(double base, std::int64_t exponent) {
  // The magnitude as unsigned, so that the most negative exponent negates safely.
  std::uint64_t left = exponent < 0 ? 0 - static_cast<std::uint64_t>(exponent)
                                    : static_cast<std::uint64_t>(exponent);
  double result = 1.0;
  double square = base;
  while (left != 0) {
    if ((left & 1) != 0) result *= square;
    left >>= 1;
    if (left != 0) square *= square;
  }
  return exponent < 0 ? 1.0 / result : result;
}

std::string canonical_string(const Dims& exponents) {
  std::string out;
  for (std::size_t dim = 0; dim < exponents.size(); ++dim) {
    if (exponents[dim] == 0) continue;
    if (!out.empty()) out.push_back('.');
    out += kBaseUnitNames[dim];
    if (exponents[dim] != 1) out += std::to_string(exponents[dim]);
  }
  return out;
}

std::string Unit::canonical_string() const { return quanta::canonical_string(dims); }

Result<Unit, QuantaError> parse_unit(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return Unit{};
  Parser parser(trimmed);
  QV_ASSIGN_OR_RETURN(const Partial parsed, parser.parse_expr());
  if (!parser.at_end()) {
    return QuantaError{QuantaErrorKind::InvalidUnitString, std::string(trimmed), "", 0};
  }
  return Unit{std::string(trimmed), parsed.dims, parsed.factor};
}

Result<Quantity, QuantaError> Quantity::make(double value, std::string_view unit_text) {
  QV_ASSIGN_OR_RETURN(Unit unit, parse_unit(unit_text));
  return Quantity{std::move(unit), value};
}

Result<double, QuantaError> Quantity::value_in(std::string_view target) const {
  QV_ASSIGN_OR_RETURN(const Unit parsed, parse_unit(target));
  if (parsed.dims != unit.dims) {
    return QuantaError{QuantaErrorKind::NotConforming, parsed.text, unit.text, 0};
  }
  return value * unit.factor / parsed.factor;
}

Result<Quantity, QuantaError> Quantity::root(std::int32_t n) const {
  Dims rooted{};
  for (std::size_t dim = 0; dim < rooted.size(); ++dim) {
    // In 64 bits, so that the most negative exponent divided by -1 is defined.
    const std::int64_t exponent = unit.dims[dim];
    if (exponent % n != 0) return QuantaError{QuantaErrorKind::RootNotDivisible, unit.text, "", n};
    std::optional<std::int32_t> quotient = to_exponent(exponent / n);
    if (!quotient) return QuantaError{QuantaErrorKind::ExponentOutOfRange, unit.text, "", 0};
    rooted[dim] = *quotient;
  }
  // The root of the SI value under the canonical SI text: value and text
  // agree whatever the input's scale (the cube root of 8 cm3 is 0.02 m).
  Quantity out;
  out.unit.dims = rooted;
  out.unit.text = canonical_string(rooted);
  out.value = std::pow(si_value(), 1.0 / static_cast<double>(n));
  return out;
}

}  // namespace qv::quanta
