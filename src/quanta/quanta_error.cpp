/*
 * Turns a QuantaError into its message: the kind picks the sentence, and `text`, `other` and
 * `index` fill its gaps with a meaning that depends on the kind. Whoever builds an error must
 * therefore fill the fields that its kind prints here.
 */
#include "quanta/quanta_error.h"

#include "util/format.h"
#include "util/quote.h"

namespace qv::quanta {

std::string QuantaError::message() const {
  switch (kind) {
    case QuantaErrorKind::InvalidUnitString:
      return fmt::format("invalid unit string {}", quote_text(text));
    case QuantaErrorKind::ExpectedUnitName:
      return fmt::format("expected a unit name, found {}", quote_text(text));
    case QuantaErrorKind::UnbalancedParentheses:
      return "unbalanced parentheses in unit";
    case QuantaErrorKind::UnknownUnit:
      return fmt::format("unknown unit {}", quote_text(text));
    case QuantaErrorKind::ExponentOutOfRange:
      return fmt::format("unit exponent out of range in {}", quote_text(text));
    case QuantaErrorKind::NotConforming:
      return fmt::format("unit {} is not conforming to {}", text, other);
    case QuantaErrorKind::RootNotDivisible:
      // `index` is printed only for this kind; elsewhere its value has no effect on the message.
      return fmt::format("root {} of unit {} would have fractional exponents", index,
                         quote_text(text));
    case QuantaErrorKind::CannotAdd:
      return "cannot add quantities of different dimensions";
    case QuantaErrorKind::CannotSubtract:
      return "cannot subtract quantities of different dimensions";
    case QuantaErrorKind::AssureNonConforming:
      return "Quantum::assure non-conforming unit type";
    case QuantaErrorKind::NonConformingTarget:
      return "non-conforming unit type";
    case QuantaErrorKind::IllegalUnitType:
      return fmt::format("Quantum::{} illegal unit type '{}'", text, other);
    case QuantaErrorKind::Atan2NotConforming:
      return "atan2: quantities must conform";
  }
  // Every enumerator returns above, so this is reached only by a kind outside the enumeration. A
  // new enumerator without a case would also end here.
  return "unknown quanta error";
}

}  // namespace qv::quanta
