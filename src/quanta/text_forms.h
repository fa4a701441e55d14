// The text forms of quantities: the %g-like number formatter, the display and
// diagnostic forms, the clock (hh:mm:ss) and angle (+ddd.mm.ss) forms, and the
// splitting of a text such as "1.5Jy" into number and unit.  Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quanta/quanta_error.h"
#include "quanta/unit.h"
#include "util/result.h"

namespace qv::quanta {

/// `v` with `digits` significant digits, like printf's "%g" except that fixed
/// notation reaches down to exponent -digits (0.00001 is "0.00001" with 5
/// digits): trailing zeros and a bare point removed, exponents of at least two
/// digits ("1e+05").  0 and -0 give "0", NaN "NaN", infinities "inf" / "-inf".
std::string format_g(double v, int digits);

/// The display form: format_g(value, 5), a space, the unit text as stored
/// (just a trailing space for an empty text).
std::string display_form(const Quantity& q);

/// The display form with `digits` significant digits.
std::string display_form(const Quantity& q, int digits);

/// The diagnostic form: the clock form for a time, the angle form for an
/// angle, otherwise the display form with 6 digits.
std::string diagnostic_form(const Quantity& q);

/// The clock or angle form for a time or an angle, otherwise the display form.
std::string formatted_form(const Quantity& q);

/// The time of day of `q` (whole days dropped) as "hh:mm:ss"; NotConforming
/// when q is not a time.
Result<std::string, QuantaError> clock_form(const Quantity& q);

/// `q` in degrees, arcminutes and arcseconds as "+ddd.mm.ss"; NotConforming
/// when q is not an angle.
Result<std::string, QuantaError> angle_form(const Quantity& q);

/// format_g of the SI value (5 digits), a space and the canonical SI text.
std::string canonical_form(const Quantity& q);

/// A decimal number in standard syntax: optional sign, digits with an optional
/// point and fraction (at least one digit), optional exponent.  Nothing for any
/// other text (no spaces, no "inf" or "nan").  Out-of-range values give
/// infinity or zero.
std::optional<double> parse_decimal(std::string_view text);

/// Splits "1.5Jy", " -3 km " or "10" into the number and the (trimmed,
/// possibly empty) unit text that follows it; the unit is a view into `text`.
/// Nothing when the text does not start with a number ("1.5e-3 m" does not:
/// a signed exponent ends the number).
std::optional<std::pair<double, std::string_view>> split_quantity_string(std::string_view text);

}  // namespace qv::quanta
