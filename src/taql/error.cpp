// TaqlError: see error.h.
#include "taql/error.h"

#include <utility>
#include <variant>

#include "datafile/datafile.h"
#include "util/error_text.h"
#include "util/format.h"

namespace qv::taql {

// Builds each kind of TaqlError and turns it back into text. A factory fills only the fields its
// kind uses, and message() and memory_refused() later switch on that kind to decide which fields
// to read, so the three must change together. Errors from lower layers are held through shared
// pointers to const, so copies of a TaqlError share one cause.
TaqlError::TaqlError(TableReadError e)
    : TaqlErrorFields{.kind = Kind::Read, .read = std::make_shared<const TableReadError>(std::move(e))} {}

TaqlError::TaqlError(WriteTableError e)
    : TaqlErrorFields{.kind = Kind::Write, .write = std::make_shared<const WriteTableError>(std::move(e))} {}

TaqlError TaqlError::parse(std::string message) {
  return TaqlErrorFields{.kind = Kind::Parse, .text = std::move(message)};
}

TaqlError TaqlError::eval(std::string message) {
  return TaqlErrorFields{.kind = Kind::Eval, .text = std::move(message)};
}

TaqlError TaqlError::no_order(std::string message) {
  return TaqlErrorFields{.kind = Kind::NoOrder, .text = std::move(message)};
}

TaqlError TaqlError::overflow(std::string message) {
  return TaqlErrorFields{.kind = Kind::Overflow, .text = std::move(message)};
}

// The prefix is added by message(): "int(NaN)" ends up as "TaQL error: integer overflow: int(NaN)
// is outside the 64-bit integer range".
TaqlError TaqlError::integer_overflow(std::string_view operation) {
  return overflow(fmt::format("integer overflow: {} is outside the 64-bit integer range", operation));
}

TaqlError TaqlError::table_index(std::uint64_t n) {
  return TaqlErrorFields{.kind = Kind::TableIndex, .index = n};
}

TaqlError TaqlError::unknown_name(std::string name) {
  return TaqlErrorFields{.kind = Kind::UnknownName, .text = std::move(name)};
}

// The owner is kept for callers only; message() prints just the attribute, in the same words as
// for an unknown name.
TaqlError TaqlError::no_attribute(std::string owner, std::string attribute) {
  return TaqlErrorFields{.kind = Kind::NoAttribute, .text = std::move(attribute), .owner = std::move(owner)};
}

TaqlError TaqlError::failed(std::string doing, TaqlCause cause) {
  return TaqlErrorFields{.kind = Kind::Failed, .text = std::move(doing),
                         .cause = std::make_shared<const TaqlCause>(std::move(cause))};
}

TaqlError TaqlError::memory(std::string doing, std::uint64_t asked) {
  return TaqlErrorFields{.kind = Kind::Memory, .text = std::move(doing), .index = asked};
}

// Leaves index at 0 and puts the refusal in owner; a non-empty owner is what makes message()
// choose this form over the generic one.
TaqlError TaqlError::memory_said(std::string doing, std::string said) {
  return TaqlErrorFields{.kind = Kind::Memory, .text = std::move(doing), .owner = std::move(said)};
}

TaqlError TaqlError::not_select(std::string quoted_path) {
  return TaqlErrorFields{.kind = Kind::NotSelect, .text = std::move(quoted_path)};
}

// Eval carries no lower error to ask, so its answer rests on the out_of_memory flag; Read, Write
// and Failed pass the question to the error they wrap, and a null pointer counts as no refusal.
bool TaqlError::memory_refused() const {
  switch (kind) {
    case Kind::Memory: return true;
    case Kind::Eval: return out_of_memory;
    case Kind::Read: return read && read->memory_refused();
    case Kind::Write: return write && write->memory_refused();
    case Kind::Failed: return cause && storage::memory_refused_of(*cause);
    default: return false;
  }
}

std::string TaqlError::message() const {
  switch (kind) {
    case Kind::Parse: return fmt::format("TaQL parse error: {}", text);
    case Kind::Eval:
    case Kind::NoOrder:
    case Kind::Overflow: return fmt::format("TaQL error: {}", text);
    case Kind::TableIndex:
      return fmt::format("table $N references an out-of-range table (got {})", index);
    case Kind::UnknownName:
    case Kind::NoAttribute: return fmt::format("TaQL error: no column or function named {}", text);
    case Kind::Read: return read->message();
    case Kind::Write: return write->message();
    case Kind::NotSelect: return fmt::format("taql: expected a SELECT result, got Created({})", text);
    case Kind::Failed: return fmt::format("TaQL error: {}: {}", text, cause ? message_of(*cause) : std::string());
    case Kind::Memory: {
      if (!owner.empty()) return fmt::format("{}: {}", text, owner);
      std::string out = text + ": not enough memory or address space";
      // An index of 0 means the amount is unknown, so the clause is dropped; 4096 gives " (about
      // 4096 bytes were asked for)".
      if (index != 0) out += fmt::format(" (about {} bytes were asked for)", index);
      return out + "; " + datafile::memory_limits();
    }
  }
  // Every enumerator returns inside the switch, so only a kind value outside the enumeration gets
  // here.
  return text;
}

}  // namespace qv::taql
