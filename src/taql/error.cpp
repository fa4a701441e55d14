// TaqlError: see error.h.
#include "taql/error.h"

#include <utility>

#include "util/format.h"

namespace qv::taql {

TaqlError::TaqlError(TableReadError e)
    : kind(Kind::Read), read(std::make_shared<const TableReadError>(std::move(e))) {}

TaqlError::TaqlError(WriteTableError e)
    : kind(Kind::Write), write(std::make_shared<const WriteTableError>(std::move(e))) {}

TaqlError TaqlError::parse(std::string message) {
  TaqlError e;
  e.kind = Kind::Parse;
  e.text = std::move(message);
  return e;
}

TaqlError TaqlError::eval(std::string message) {
  TaqlError e;
  e.kind = Kind::Eval;
  e.text = std::move(message);
  return e;
}

TaqlError TaqlError::table_index(std::uint64_t n) {
  TaqlError e;
  e.kind = Kind::TableIndex;
  e.index = n;
  return e;
}

TaqlError TaqlError::unknown_name(std::string name) {
  TaqlError e;
  e.kind = Kind::UnknownName;
  e.text = std::move(name);
  return e;
}

TaqlError TaqlError::no_attribute(std::string owner, std::string attribute) {
  TaqlError e;
  e.kind = Kind::NoAttribute;
  e.owner = std::move(owner);
  e.text = std::move(attribute);
  return e;
}

TaqlError TaqlError::not_select(std::string quoted_path) {
  TaqlError e;
  e.kind = Kind::NotSelect;
  e.text = std::move(quoted_path);
  return e;
}

std::string TaqlError::message() const {
  switch (kind) {
    case Kind::Parse: return fmt::format("TaQL parse error: {}", text);
    case Kind::Eval: return fmt::format("TaQL error: {}", text);
    case Kind::TableIndex:
      return fmt::format("table $N references an out-of-range table (got {})", index);
    case Kind::UnknownName: return fmt::format("unknown column or function: {}", text);
    case Kind::NoAttribute: return fmt::format("attribute `{}` of {} does not exist", text, owner);
    case Kind::Read: return read->message();
    case Kind::Write: return write->message();
    case Kind::NotSelect: return fmt::format("taql: expected a SELECT result, got Created({})", text);
  }
  return text;
}

}  // namespace qv::taql
