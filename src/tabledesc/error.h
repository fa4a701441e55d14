// TableDescError: the failure of reading a table description from table.dat
// or building one from a description dictionary.  It wraps AipsIoError and
// RecordError and prints them unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "aipsio/error.h"
#include "types/record_error.h"

namespace qv {

enum class TableDescErrorKind : std::uint8_t {
  AipsIo,              // a String or integer of the description failed to read
  Record,              // a keyword record, default value or data type failed
  UnexpectedType,      // the object is not a "TableDesc"
  UnknownColumnClass,  // a column description class this reader does not know
  Message,             // a complete text (description dictionaries)
};

/// The fields of a TableDescError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct TableDescErrorFields {
  TableDescErrorKind kind = TableDescErrorKind::Message;
  AipsIoError aipsio;    // AipsIo
  RecordError record;    // Record
  std::string found;     // UnexpectedType: the type name met; UnknownColumnClass: the class
  std::string expected;  // UnexpectedType: the type name wanted
  std::string text;      // Message

  bool operator==(const TableDescErrorFields&) const = default;
};

struct TableDescError : TableDescErrorFields {
  TableDescError() = default;
  TableDescError(TableDescErrorFields fields) : TableDescErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  TableDescError(AipsIoError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : TableDescErrorFields{.kind = TableDescErrorKind::AipsIo, .aipsio = std::move(e)} {}
  TableDescError(RecordError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : TableDescErrorFields{.kind = TableDescErrorKind::Record, .record = std::move(e)} {}

  static TableDescError unexpected_type(std::string found, std::string expected);
  static TableDescError unknown_column_class(std::string class_name);
  static TableDescError msg(std::string text);

  /// AipsIo, Record: the inner message; UnexpectedType: "unexpected object
  /// type \"{found}\", expected \"{expected}\""; UnknownColumnClass: "unknown
  /// column description class \"{name}\""; Message: the text unchanged.
  std::string message() const;

  bool operator==(const TableDescError&) const = default;
};

}  // namespace qv
