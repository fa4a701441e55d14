// TaqlError: the failure of a TaQL statement, from the lexer to the statement
// runners, with the one text through which each kind is shown.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "storage/read_error.h"
#include "table/writable.h"
#include "util/alloc_refusal.h"

namespace qv::taql {

/// The failure below a statement runner that a Failed error carries.
using TaqlCause = std::variant<TableDatError, WriteTableError, LockFileError, TableDirError>;

/// The fields of a TaqlError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct TaqlErrorFields {
  enum class Kind : std::uint8_t {
    Parse,        // text: "TaQL parse error: {text}"
    Eval,         // text: "TaQL error: {text}"
    Overflow,     // text: "TaQL error: {text}"; an exact integer result out of range, which,
                  // unlike Eval, a WHERE or HAVING never takes for a false condition
    TableIndex,   // index: "table $N references an out-of-range table (got {index})"
    UnknownName,  // text: "TaQL error: no column or function named {text}", a call's name as written
    NoAttribute,  // owner, text: "TaQL error: no column or function named {text}", a bare name
    Read,         // read: the read error's own text
    Write,        // write: the write error's own text
    NotSelect,    // text: "taql: expected a SELECT result, got Created({text})", the quoted path
    Failed,       // text, cause: "TaQL error: {text}: {cause}", what the runner was doing and why it failed
    NoOrder,      // text: "TaQL error: {text}", a comparison of two kinds that have no order between them
    Memory,       // text, index: "{text}: not enough memory or address space[ (about {index} bytes were
                  // asked for)]; {limits}", text the statement and its table; or text, owner:
                  // "{text}: {owner}", owner the refusal as a file or a flush said it
  };

  Kind kind = Kind::Parse;
  std::string text;          // Parse, Eval, NoOrder, Overflow: the message; UnknownName: the name;
                             // NoAttribute: the attribute
  std::string owner;         // NoAttribute; Memory: what refused, in its own words (or empty)
  std::uint64_t index = 0;   // TableIndex: the N of $N as written
  std::shared_ptr<const TableReadError> read;
  std::shared_ptr<const WriteTableError> write;
  std::shared_ptr<const TaqlCause> cause;  // Failed
  // Eval: where a SELECT's result item (its position) of the result row
  // `cell_row` could not become a cell, so that INSERT can name its column.
  std::optional<std::uint64_t> cell_item;
  std::uint64_t cell_row = 0;
  // The text names the row or group a condition failed in already (a
  // sub-query's), so that an enclosing condition does not name its own too.
  bool placed = false;
  // Eval: a function refused the value it was given (a date past the
  // calendar), so that a result item's failure names the row it came from.
  bool of_value = false;
  // Eval: the failure below that the text tells of was a refusal for want
  // of memory or address space.
  bool out_of_memory = false;
};

/// Reserves room for `n` items of `list`; a refusal (a length past what a
/// list can hold included) is thrown as AllocationRefused of the bytes the
/// room takes, so that the statement's refusal can say how much was asked for.
template <class List>
void reserve_or_say(List& list, std::uint64_t n) {
  try {
    list.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw AllocationRefused(n * sizeof(typename List::value_type));
  } catch (const std::length_error&) {
    throw AllocationRefused(n * sizeof(typename List::value_type));
  }
}

struct TaqlError : TaqlErrorFields {
  TaqlError() = default;
  TaqlError(TaqlErrorFields fields) : TaqlErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  TaqlError(TableReadError e);   // NOLINT(google-explicit-constructor): wraps the layer below
  TaqlError(WriteTableError e);  // NOLINT(google-explicit-constructor): wraps the layer below

  static TaqlError parse(std::string message);
  static TaqlError eval(std::string message);
  /// NoOrder: a comparison whose operands' kinds have no order (an array
  /// and a number, ...).  Unlike an Eval failure it fails the statement
  /// also inside WHERE and HAVING, since no row has an answer to give.
  static TaqlError no_order(std::string message);
  /// Memory: the statement `doing` ("SELECT on table /data/t.ms") ran out of
  /// memory or address space, `asked` bytes at the step that failed (0: not
  /// known).  The binding raises it as MemoryError.
  static TaqlError memory(std::string doing, std::uint64_t asked);
  /// Memory: the statement `doing` was refused for want of memory below it,
  /// in the words `said` of what refused (a file that could not be mapped,
  /// a flush), which name the amount and the limit themselves.
  static TaqlError memory_said(std::string doing, std::string said);
  static TaqlError overflow(std::string message);
  /// Overflow: the integer operation `operation`, as "9223372036854775807 + 1"
  /// or "int(NaN)", whose exact result has no 64-bit integer.
  static TaqlError integer_overflow(std::string_view operation);
  static TaqlError table_index(std::uint64_t n);
  static TaqlError unknown_name(std::string name);
  static TaqlError no_attribute(std::string owner, std::string attribute);
  /// NotSelect: a statement that should select created the table at `quoted_path`.
  static TaqlError not_select(std::string quoted_path);
  /// Failed: `doing` (such as "cannot lock table {path}") failed with `cause`.
  static TaqlError failed(std::string doing, TaqlCause cause);

  /// The text users see; the only place the kinds become text.
  std::string message() const;
  /// Whether this failure was a refusal for want of memory or address
  /// space: a Memory error, or a failure below the statement (a read, a
  /// write or its flush, opening a table) that was one, which the statement
  /// then says as its own refusal.
  bool memory_refused() const;
};

}  // namespace qv::taql
