// Texts of TableDescError.
#include "tabledesc/error.h"

#include "util/format.h"

namespace qv {

TableDescError TableDescError::unexpected_type(std::string found, std::string expected) {
  TableDescError e;
  e.kind = TableDescErrorKind::UnexpectedType;
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

TableDescError TableDescError::unknown_column_class(std::string class_name) {
  TableDescError e;
  e.kind = TableDescErrorKind::UnknownColumnClass;
  e.found = std::move(class_name);
  return e;
}

TableDescError TableDescError::msg(std::string text) {
  TableDescError e;
  e.kind = TableDescErrorKind::Message;
  e.text = std::move(text);
  return e;
}

std::string TableDescError::message() const {
  switch (kind) {
    case TableDescErrorKind::AipsIo:
      return aipsio.message();
    case TableDescErrorKind::Record:
      return record.message();
    case TableDescErrorKind::UnexpectedType:
      return fmt::format("unexpected object type {:?}, expected {:?}", found, expected);
    case TableDescErrorKind::UnknownColumnClass:
      return fmt::format("unknown column description class {:?}", found);
    case TableDescErrorKind::Message:
      return text;
  }
  return text;
}

}  // namespace qv
