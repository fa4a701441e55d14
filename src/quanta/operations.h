// Operations on quantities: arithmetic, closeness, in-place conversion and the
// mathematical functions.  Every result is a new quantity; the unit texts that
// products and quotients get are display texts that also parse back to their
// exponents and factor.
#pragma once

#include <cstdint>
#include <string_view>

#include "quanta/quanta_error.h"
#include "quanta/unit.h"
#include "util/result.h"

namespace qv::quanta {

/// -q: the value negated, the unit kept.
Quantity negate(const Quantity& q);

/// a + b and a - b in a's unit; CannotAdd / CannotSubtract for different exponents.
Result<Quantity, QuantaError> add(const Quantity& a, const Quantity& b);
Result<Quantity, QuantaError> subtract(const Quantity& a, const Quantity& b);

/// a × b: exponents added, factors and values multiplied; text "a.b" (or the
/// non-empty one of the two).  ExponentOutOfRange past 32-bit exponents.
Result<Quantity, QuantaError> multiply(const Quantity& a, const Quantity& b);

/// a ÷ b: exponents subtracted; text "a/(b)", a's text when b's is empty, and
/// "(b)-1" when only a's is empty.  ExponentOutOfRange past 32-bit exponents.
Result<Quantity, QuantaError> divide(const Quantity& a, const Quantity& b);

/// Equal exponents and SI values within 1e-12 × max(|a|, 1) of a's SI value.
bool equals(const Quantity& a, const Quantity& b);

/// q's value in the unit of `target` (its value unused); NonConformingTarget
/// for other exponents.
Result<double, QuantaError> value_in_unit_of(const Quantity& q, const Quantity& target);

/// q converted to the unit parsed from `target`'s text (AssureNonConforming
/// for other exponents, or the parser's error); q is unchanged on failure.
Result<void, QuantaError> convert_to(Quantity& q, const Quantity& target);

/// q's value set to `other`'s value expressed in q's unit; AssureNonConforming
/// for other exponents.
Result<void, QuantaError> set_value_from(Quantity& q, const Quantity& other);

/// The functions of an angle-or-dimensionless argument (the trigonometric
/// ones) and of a dimensionless argument (exp, log, log10).
enum class MathFunction { Sin, Cos, Tan, Asin, Acos, Atan, Exp, Log, Log10 };

/// f(q) with the empty unit.  An angle enters in radians, a dimensionless
/// value as stored; IllegalUnitType (or NotConforming for a unit with an
/// angle among other exponents) otherwise.
Result<Quantity, QuantaError> apply(MathFunction f, const Quantity& q);

/// atan2(a, b) with the empty unit; Atan2NotConforming for different exponents.
Result<Quantity, QuantaError> atan2(const Quantity& a, const Quantity& b);

/// |value| in q's unit.
Quantity abs(const Quantity& q);

/// ceil / floor of the value, with the unit parsed again from q's text.
Result<Quantity, QuantaError> ceil(const Quantity& q);
Result<Quantity, QuantaError> floor(const Quantity& q);

/// q to the integer power n: value and factor to the n, exponents × n, text
/// "(q)n" ("" stays "" for a quantity with an empty text, whose unit is 1).
/// ExponentOutOfRange past 32-bit exponents.
Result<Quantity, QuantaError> pow(const Quantity& q, std::int32_t n);

/// Relative closeness: equal exponents and |sa - sb| <= prec × max(|sa|, |sb|,
/// 1e-300) of the SI values.
bool near(const Quantity& a, const Quantity& b, double prec);

/// Absolute closeness of the SI values, exponents not compared.
bool nearabs(const Quantity& a, const Quantity& b, double prec);

}  // namespace qv::quanta
