// QuantaError: every way a unit string, a conversion or a quantity operation
// can fail.  The texts are written once, in message().
#pragma once

#include <cstdint>
#include <string>

namespace qv::quanta {

enum class QuantaErrorKind {
  InvalidUnitString,      // text: the trimmed unit string, input left after a whole expression
  ExpectedUnitName,       // text: the code point found instead of a name ("" at the end)
  UnbalancedParentheses,  // "(" without its ")"
  UnknownUnit,            // text: the name, found neither whole nor after a prefix
  ExponentOutOfRange,     // text: the unit string whose exponent leaves the 32-bit range
  NotConforming,          // text: the target unit, other: the quantity's own unit text
  RootNotDivisible,       // text: the unit text, index: the root whose division fails
  CannotAdd,              // + of different dimensions
  CannotSubtract,         // - of different dimensions
  AssureNonConforming,    // in-place conversion to a unit of other dimensions
  NonConformingTarget,    // value asked in a quantity of other dimensions
  IllegalUnitType,        // text: the function name, other: the argument's unit text
  Atan2NotConforming,     // atan2 of quantities of different dimensions
};

struct QuantaError {
  QuantaErrorKind kind;
  std::string text;
  std::string other;
  std::int64_t index = 0;
  std::string message() const;
};

}  // namespace qv::quanta
