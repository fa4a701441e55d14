// TableReadError: the factories and the one place its kinds become text.
#include "storage/read_error.h"

#include "util/format.h"

namespace qv {


// Turns read failures into values and those values into text. Each factory starts from a default
// error, sets the kind and fills the fields that kind uses; message() later switches on the kind
// and reads those same fields, so a factory and its case must agree on where a value is kept. The
// Storage kind has no factory here, since the converting constructors make it.
TableReadError TableReadError::column_missing(std::string column) {
  TableReadError e;
  e.kind = Kind::ColumnMissing;
  e.column = std::move(column);
  return e;
}
TableReadError TableReadError::no_readable_dm(std::string column, std::string reason) {
  TableReadError e;
  e.kind = Kind::NoReadableDm;
  e.column = std::move(column);
  e.reason = std::move(reason);
  return e;
}
TableReadError TableReadError::row_out_of_range(std::string column, std::uint64_t row) {
  TableReadError e;
  e.kind = Kind::RowOutOfRange;
  e.column = std::move(column);
  e.row = row;
  return e;
}
// The bounds and shape are stored as given, with no check of their lengths or order. Bounds {0, 0}
// and {3, 7} against shape {4, 4} print as "slice [0, 0]..[3, 7] does not fit the cell shape [4,
// 4]".
TableReadError TableReadError::slice_mismatch(std::vector<std::int64_t> blc, std::vector<std::int64_t> trc,
                                              std::vector<std::uint32_t> shape) {
  TableReadError e;
  e.kind = Kind::SliceMismatch;
  e.blc = std::move(blc);
  e.trc = std::move(trc);
  e.shape = std::move(shape);
  return e;
}
// The text goes into `reason`, which message() returns without a prefix.
TableReadError TableReadError::internal(std::string what) {
  TableReadError e;
  e.kind = Kind::Internal;
  e.reason = std::move(what);
  return e;
}
TableReadError TableReadError::raw_refused(std::string column, std::string reason) {
  TableReadError e;
  e.kind = Kind::RawRefused;
  e.column = std::move(column);
  e.reason = std::move(reason);
  return e;
}

// Reuses general fields: the directory goes into `column` and the table's row count into `row`, so
// code reading these must look at the kind first. For nrow 10, held 8 and seq 0 the text ends "row
// count 10 exceeds the 8 rows held by table.f0".
TableReadError TableReadError::rows_not_held(std::string dir, std::uint64_t nrow, std::uint64_t held,
                                             std::uint32_t seq) {
  TableReadError e;
  e.kind = Kind::RowsNotHeld;
  e.column = std::move(dir);
  e.row = nrow;
  e.held = held;
  e.seq = seq;
  return e;
}

std::string TableReadError::message() const {
  switch (kind) {
    case Kind::ColumnMissing:
      return fmt::format("column {} does not exist", column);
    case Kind::NoReadableDm:
      return fmt::format("column {} is not backed by a readable data manager ({})", column, reason);
    case Kind::RowOutOfRange:
      return fmt::format("row {} is out of range for column {}", row, column);
    case Kind::SliceMismatch:
      return fmt::format("slice [{}]..[{}] does not fit the cell shape [{}]", fmt::join(blc, ", "),
                         fmt::join(trc, ", "), fmt::join(shape, ", "));
    case Kind::RawRefused:
      return fmt::format("column {} cannot be served by the raw (borrowed-buffer) read path: {}", column,
                         reason);
    case Kind::Storage:
    case Kind::Internal:
      return reason;
    case Kind::RowsNotHeld:
      // Worded as the same check gives it when a table is opened.
      return fmt::format("storage error: {}: row count {} exceeds the {} rows held by table.f{}", column, row,
                         held, seq);
  }
  // Reached only if `kind` holds none of the enumerators, as each case above returns.
  return {};
}

}  // namespace qv
