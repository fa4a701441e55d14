// TaqlError: the failure of a TaQL statement, from the lexer to the statement
// runners, with the one text through which each kind is shown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "table/read_error.h"
#include "table/writable.h"

namespace qv::taql {

/// The fields of a TaqlError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct TaqlErrorFields {
  enum class Kind : std::uint8_t {
    Parse,        // text: "TaQL parse error: {text}"
    Eval,         // text: "TaQL error: {text}"
    TableIndex,   // index: "table $N references an out-of-range table (got {index})"
    UnknownName,  // text: "unknown column or function: {text}"
    NoAttribute,  // owner, text: "attribute `{text}` of {owner} does not exist"
    Read,         // read: the read error's own text
    Write,        // write: the write error's own text
    NotSelect,    // text: "taql: expected a SELECT result, got Created({text})", the quoted path
  };

  Kind kind = Kind::Parse;
  std::string text;          // Parse, Eval: the message; UnknownName: the name; NoAttribute: the attribute
  std::string owner;         // NoAttribute
  std::uint64_t index = 0;   // TableIndex: the N of $N as written
  std::shared_ptr<const TableReadError> read;
  std::shared_ptr<const WriteTableError> write;
};

struct TaqlError : TaqlErrorFields {
  TaqlError() = default;
  TaqlError(TaqlErrorFields fields) : TaqlErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  TaqlError(TableReadError e);   // NOLINT(google-explicit-constructor): wraps the layer below
  TaqlError(WriteTableError e);  // NOLINT(google-explicit-constructor): wraps the layer below

  static TaqlError parse(std::string message);
  static TaqlError eval(std::string message);
  static TaqlError table_index(std::uint64_t n);
  static TaqlError unknown_name(std::string name);
  static TaqlError no_attribute(std::string owner, std::string attribute);
  /// NotSelect: a statement that should select created the table at `quoted_path`.
  static TaqlError not_select(std::string quoted_path);

  /// The text users see; the only place the kinds become text.
  std::string message() const;
};

}  // namespace qv::taql
