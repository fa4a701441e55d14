// TableReadError: the failure of a cell, column or slice read from a read
// snapshot.  The read-side error of the whole system.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/error.h"

namespace qv {

/// The fields of a TableReadError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct TableReadErrorFields {
  enum class Kind {
    ColumnMissing,   // "column {} does not exist"
    NoReadableDm,    // "column {} is not backed by a readable data manager ({})"
    RowOutOfRange,   // "row {} is out of range for column {}"
    SliceMismatch,   // "slice {}..{} does not fit the cell shape {}"
    RawRefused,      // "column {} cannot be served by the raw (borrowed-buffer) read path: {}"
    Storage,         // a storage format's error, printed unchanged (reason: its text)
    Internal,        // a flush gate that cannot be taken (reason)
    RowsNotHeld,     // "storage error: {}: row count {} exceeds the {} rows held by table.f{}"
  };

  Kind kind = Kind::ColumnMissing;
  std::string column;
  std::string reason;              // NoReadableDm, RawRefused, Storage, Internal
  std::uint64_t row = 0;           // RowOutOfRange
  std::vector<std::int64_t> blc;   // SliceMismatch
  std::vector<std::int64_t> trc;   // SliceMismatch
  std::vector<std::uint32_t> shape;  // SliceMismatch: the cell's shape
  std::uint64_t held = 0;          // RowsNotHeld: the rows the files hold (`row`: the table's)
  std::uint32_t seq = 0;           // RowsNotHeld: the data manager (`column`: the directory)
  bool memory = false;             // Storage: the format's failure was a memory refusal
};

struct TableReadError : TableReadErrorFields {
  TableReadError() = default;
  TableReadError(TableReadErrorFields fields) : TableReadErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  TableReadError(storage::StorageError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : TableReadErrorFields{.kind = Kind::Storage, .reason = std::move(e.text), .memory = e.memory} {}
  /// Any storage format's error, by its text.
  template <storage::FormatError E>
  TableReadError(const E& e) : TableReadError(storage::storage_error(e)) {}  // NOLINT(google-explicit-constructor)

  static TableReadError column_missing(std::string column);
  static TableReadError no_readable_dm(std::string column, std::string reason);
  static TableReadError row_out_of_range(std::string column, std::uint64_t row);
  static TableReadError slice_mismatch(std::vector<std::int64_t> blc, std::vector<std::int64_t> trc,
                                       std::vector<std::uint32_t> shape);
  static TableReadError internal(std::string what);
  static TableReadError raw_refused(std::string column, std::string reason);
  static TableReadError rows_not_held(std::string dir, std::uint64_t nrow, std::uint64_t held, std::uint32_t seq);

  std::string message() const;
  /// Whether the read was refused for want of memory or address space.
  bool memory_refused() const { return kind == Kind::Storage && memory; }
};

}  // namespace qv
