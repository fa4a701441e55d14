// Units and quantities: unit strings parsed into eight dimension exponents and
// a factor to SI over the fixed unit and prefix tables, conversion between
// conforming units, integer roots, and the canonical SI text of a dimension
// vector.  Pure computation on constant tables: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quanta/quanta_error.h"
#include "util/result.h"

namespace qv::quanta {

/// Dimension exponents in the fixed order m, kg, s, A, K, mol, cd, rad.
using Dims = std::array<std::int32_t, 8>;

inline constexpr std::size_t kRadIndex = 7;

/// The base-unit name of each exponent position.
inline constexpr std::array<std::string_view, 8> kBaseUnitNames = {"m",   "kg", "s",  "A",
                                                                   "K",   "mol", "cd", "rad"};

/// One row of the unit table.
struct UnitRow {
  std::string_view name;  // UTF-8, compared byte for byte
  Dims dims;
  double factor;  // SI value of one of this unit
};

/// One row of the SI prefix table.
struct PrefixRow {
  std::string_view symbol;
  std::string_view long_name;
  double factor;
};

/// The 55 named units and the 21 prefixes, in search order ("da" before "d").
std::span<const UnitRow> unit_table();
std::span<const PrefixRow> prefix_table();

/// A parsed unit.  `text` is the unit string as written, trimmed, never
/// normalised; the empty unit has text "", all exponents 0 and factor 1.
struct Unit {
  std::string text;
  Dims dims{};
  double factor = 1.0;

  /// The canonical SI text of the exponents: base names with their exponent
  /// (omitted when 1) joined by "."; "" for the dimensionless vector.  Reads
  /// only `dims`, and always parses back to them with factor 1.
  std::string canonical_string() const;
};

/// The canonical SI text of an exponent vector (see Unit::canonical_string).
std::string canonical_string(const Dims& dims);

/// Parses a unit string such as "km/s", "J/(mol.K)" or "kg.m^2.s^-2"; strictly
/// left to right ("m/s.kg" is (m/s).kg); whole names win over prefix splits.
/// An empty or all-space string gives the empty unit.
Result<Unit, QuantaError> parse_unit(std::string_view text);

/// a + sign × b per exponent (sign 1 or -1); nothing when an exponent leaves
/// the 32-bit range.
std::optional<Dims> combine_dims(const Dims& a, const Dims& b, std::int32_t sign);

/// Every exponent × n; nothing when one leaves the 32-bit range.
std::optional<Dims> scale_dims(const Dims& dims, std::int32_t n);

/// base raised to the integer power `exponent` by repeated squaring (a
/// negative power gives the reciprocal).
double integer_power(double base, std::int64_t exponent);

/// A value with its unit.  The SI value is value × unit.factor; two
/// quantities conform when their exponents are equal.
struct Quantity {
  Unit unit;
  double value = 0.0;

  /// `value` in the unit parsed from `unit_text`; fails with the parser's error.
  static Result<Quantity, QuantaError> make(double value, std::string_view unit_text);

  double si_value() const { return value * unit.factor; }
  bool conforms(const Quantity& other) const { return unit.dims == other.unit.dims; }

  /// The value expressed in the unit `target`: NotConforming (or a parse
  /// error) when the target has other exponents.
  Result<double, QuantaError> value_in(std::string_view target) const;

  /// The n-th root (n != 0; callers reject 0): exponents divided by n, SI value
  /// raised to 1/n, unit text the canonical SI text with factor 1, so the text
  /// always names the value's scale.  RootNotDivisible when n does not divide
  /// every exponent.
  Result<Quantity, QuantaError> root(std::int32_t n) const;
};

}  // namespace qv::quanta
