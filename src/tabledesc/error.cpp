// Texts of TableDescError.
#include "tabledesc/error.h"

#include "util/format.h"

namespace qv {

// Factories store the parts of a failure under its kind, and message() later picks the text by
// that kind, passing wrapped stream and record errors through unchanged. The type met comes before
// the type wanted here, the reverse of ColumnSetError::unexpected_type.
TableDescError TableDescError::unexpected_type(std::string found, std::string expected) {
  return TableDescErrorFields{.kind = TableDescErrorKind::UnexpectedType, .found = std::move(found),
                              .expected = std::move(expected)};
}

TableDescError TableDescError::unknown_column_class(std::string class_name) {
  // The class name shares the found field with UnexpectedType, so found can be read correctly only
  // together with kind.
  return TableDescErrorFields{.kind = TableDescErrorKind::UnknownColumnClass, .found = std::move(class_name)};
}

TableDescError TableDescError::msg(std::string text) {
  return TableDescErrorFields{.kind = TableDescErrorKind::Message, .text = std::move(text)};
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
  // Reached only for a kind outside the enumeration; text is empty unless something set it.
  return text;
}

}  // namespace qv
