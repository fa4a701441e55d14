// Arithmetic, closeness, in-place conversion and the mathematical functions.
#include "quanta/operations.h"

#include <cmath>
#include <string>

#include "util/format.h"

namespace qv::quanta {

namespace {

std::string_view function_name(MathFunction f) {
  switch (f) {
    case MathFunction::Sin: return "sin";
    case MathFunction::Cos: return "cos";
    case MathFunction::Tan: return "tan";
    case MathFunction::Asin: return "asin";
    case MathFunction::Acos: return "acos";
    case MathFunction::Atan: return "atan";
    case MathFunction::Exp: return "exp";
    case MathFunction::Log: return "log";
    case MathFunction::Log10: return "log10";
  }
  return "";
}

bool is_dimensionless(const Dims& dims) { return dims == Dims{}; }

// The function name goes into `text` and the unit into `other`, the order message() expects for
// this kind: the sine of a length in m reads "Quantum::sin illegal unit type 'm'".
QuantaError illegal_unit(std::string_view function, const Quantity& q) {
  return QuantaError{QuantaErrorKind::IllegalUnitType, std::string(function), q.unit.text, 0};
}

// An angle in radians, or a dimensionless value as stored (its factor not
// applied: 50 % enters as 50).
Result<double, QuantaError> angle_argument(std::string_view function, const Quantity& q) {
  // A nonzero angle exponent alone selects this path, so a unit such as rad/s also enters it and
  // fails in value_in, because its other exponents do not match rad.
  if (q.unit.dims[kRadIndex] != 0) return q.value_in("rad");
  if (!is_dimensionless(q.unit.dims)) return illegal_unit(function, q);
  return q.value;
}

Quantity dimensionless(double value) { return Quantity{Unit{}, value}; }

QuantaError out_of_range(const Quantity& q) {
  return QuantaError{QuantaErrorKind::ExponentOutOfRange, q.unit.text, "", 0};
}

// `value` must already be in q's unit, since it is stored unscaled. Only the unit is rebuilt from
// its text, so a text that does not parse makes the whole operation fail.
Result<Quantity, QuantaError> reparsed(const Quantity& q, double value) {
  QV_ASSIGN_OR_RETURN(Unit unit, parse_unit(q.unit.text));
  return Quantity{std::move(unit), value};
}

// For the kinds whose message is a fixed sentence and needs no unit text.
QuantaError error(QuantaErrorKind kind) { return QuantaError{kind, "", "", 0}; }

}  // namespace

Quantity negate(const Quantity& q) { return Quantity{q.unit, -q.value}; }

Result<Quantity, QuantaError> add(const Quantity& a, const Quantity& b) {
  if (!a.conforms(b)) return error(QuantaErrorKind::CannotAdd);
  // b is scaled to SI by its own factor, then down to a's unit: 1 km + 500 m is 1 + 500 * 1 / 1000
  // = 1.5 km.
  return Quantity{a.unit, a.value + b.value * b.unit.factor / a.unit.factor};
}

Result<Quantity, QuantaError> subtract(const Quantity& a, const Quantity& b) {
  if (!a.conforms(b)) return error(QuantaErrorKind::CannotSubtract);
  return Quantity{a.unit, a.value - b.value * b.unit.factor / a.unit.factor};
}

Result<Quantity, QuantaError> multiply(const Quantity& a, const Quantity& b) {
  // The exponents are combined first, so an overflow returns before any text is built; the error
  // names a's unit text only.
  std::optional<Dims> dims = combine_dims(a.unit.dims, b.unit.dims, 1);
  if (!dims) return out_of_range(a);
  std::string text;
  // The point is written only between two non-empty texts, so a plain number times a quantity in
  // Jy keeps the text "Jy".
  if (!a.unit.text.empty() && !b.unit.text.empty()) {
    text = fmt::format("{}.{}", a.unit.text, b.unit.text);
  } else {
    text = a.unit.text.empty() ? b.unit.text : a.unit.text;
  }
  return Quantity{Unit{std::move(text), *dims, a.unit.factor * b.unit.factor}, a.value * b.value};
}

Result<Quantity, QuantaError> divide(const Quantity& a, const Quantity& b) {
  // The -1 subtracts b's exponents. A zero b.value is not an error here: the floating-point
  // quotient becomes infinite or NaN.
  std::optional<Dims> dims = combine_dims(a.unit.dims, b.unit.dims, -1);
  if (!dims) return out_of_range(a);
  std::string text;
  if (b.unit.text.empty()) {
    text = a.unit.text;
  } else if (a.unit.text.empty()) {
    // "/(m)" would not parse again; the reciprocal written as a power does.
    text = fmt::format("({})-1", b.unit.text);
  } else {
    text = fmt::format("{}/({})", a.unit.text, b.unit.text);
  }
  return Quantity{Unit{std::move(text), *dims, a.unit.factor / b.unit.factor}, a.value / b.value};
}

bool equals(const Quantity& a, const Quantity& b) {
  if (!a.conforms(b)) return false;
  const double sa = a.si_value();
  const double sb = b.si_value();
  // The tolerance is absolute up to an SI value of 1 and relative to a above it: 1e-12 for a =
  // 0.5, 1e-6 for a = 1e6. Only a sets it, so swapping the arguments can change a borderline
  // answer. A NaN on either side compares false.
  return std::fabs(sa - sb) <= 1e-12 * std::fmax(std::fabs(sa), 1.0);
}

Result<double, QuantaError> value_in_unit_of(const Quantity& q, const Quantity& target) {
  if (!q.conforms(target)) return error(QuantaErrorKind::NonConformingTarget);
  return q.value * q.unit.factor / target.unit.factor;
}

Result<void, QuantaError> convert_to(Quantity& q, const Quantity& target) {
  if (!q.conforms(target)) return error(QuantaErrorKind::AssureNonConforming);
  // Parsing comes before any write to q, so a failure leaves q as it was. The value must then be
  // converted before the unit is replaced, because it still needs q's old factor.
  QV_ASSIGN_OR_RETURN(Unit unit, parse_unit(target.unit.text));
  q.value = q.value * q.unit.factor / unit.factor;
  q.unit = std::move(unit);
  return {};
}

Result<void, QuantaError> set_value_from(Quantity& q, const Quantity& other) {
  if (!q.conforms(other)) return error(QuantaErrorKind::AssureNonConforming);
  // Only the value changes: with q in m and `other` 2 km, q becomes 2 * 1000 / 1 = 2000 m.
  q.value = other.value * other.unit.factor / q.unit.factor;
  return {};
}

Result<Quantity, QuantaError> apply(MathFunction f, const Quantity& q) {
  const std::string_view name = function_name(f);
  double x = 0.0;
  // These three take no angle, so a value in rad is refused here although the trigonometric
  // functions accept it.
  if (f == MathFunction::Exp || f == MathFunction::Log || f == MathFunction::Log10) {
    if (!is_dimensionless(q.unit.dims)) return illegal_unit(name, q);
    x = q.value;
  } else {
    QV_ASSIGN_OR_RETURN(x, angle_argument(name, q));
  }
  switch (f) {
    case MathFunction::Sin: return dimensionless(std::sin(x));
    case MathFunction::Cos: return dimensionless(std::cos(x));
    case MathFunction::Tan: return dimensionless(std::tan(x));
    case MathFunction::Asin: return dimensionless(std::asin(x));
    case MathFunction::Acos: return dimensionless(std::acos(x));
    case MathFunction::Atan: return dimensionless(std::atan(x));
    case MathFunction::Exp: return dimensionless(std::exp(x));
    case MathFunction::Log: return dimensionless(std::log(x));
    case MathFunction::Log10: return dimensionless(std::log10(x));
  }
  // Reached only if f holds a value outside the enumerators, since each case above returns.
  return dimensionless(x);
}

Result<Quantity, QuantaError> atan2(const Quantity& a, const Quantity& b) {
  // Conforming is necessary but not sufficient: two lengths pass this check and then fail in
  // angle_argument with IllegalUnitType.
  if (!a.conforms(b)) return error(QuantaErrorKind::Atan2NotConforming);
  QV_ASSIGN_OR_RETURN(const double y, angle_argument("atan2", a));
  QV_ASSIGN_OR_RETURN(const double x, angle_argument("atan2", b));
  return dimensionless(std::atan2(y, x));
}

Quantity abs(const Quantity& q) { return Quantity{q.unit, std::fabs(q.value)}; }

// Rounds the value in q's own unit, not in SI: 1.2 km becomes 2 km.
Result<Quantity, QuantaError> ceil(const Quantity& q) { return reparsed(q, std::ceil(q.value)); }

Result<Quantity, QuantaError> floor(const Quantity& q) { return reparsed(q, std::floor(q.value)); }

Result<Quantity, QuantaError> pow(const Quantity& q, std::int32_t n) {
  std::optional<Dims> dims = scale_dims(q.unit.dims, n);
  if (!dims) return out_of_range(q);
  // "()2" would not parse; an empty text names the unit 1, whose powers are 1.
  std::string text = q.unit.text.empty() ? "" : fmt::format("({}){}", q.unit.text, n);
  // The factor is raised along with the value, so the SI value stays consistent: 3 km squared is 9
  // with the text "(km)2" and factor 1000 * 1000 = 1e6.
  return Quantity{Unit{std::move(text), *dims, integer_power(q.unit.factor, n)},
                  integer_power(q.value, n)};
}

bool near(const Quantity& a, const Quantity& b, double prec) {
  if (!a.conforms(b)) return false;
  const double sa = a.si_value();
  const double sb = b.si_value();
  // fmax skips a NaN operand; the floor keeps a zero scale from demanding equality.
  const double scale = std::fmax(std::fmax(std::fabs(sa), std::fabs(sb)), 1e-300);
  // With prec 1e-3, 1 km and 1001 m are near: 1e-3 * 1001 = 1.001 covers the difference of 1. A
  // NaN value makes the comparison false.
  return prec * scale >= std::fabs(sa - sb);
}

bool nearabs(const Quantity& a, const Quantity& b, double prec) {
  return std::fabs(a.si_value() - b.si_value()) <= prec;
}

}  // namespace qv::quanta
