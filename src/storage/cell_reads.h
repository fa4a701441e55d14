// What the formats' read entries share: the rows start, start+step, ... read
// one by one through a format's own cell reader, the column's fixed shape
// counted, a fixed-width scalar decoded, and a format's failure carried as
// the engine's Storage error.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/error.h"
#include "storage/ops.h"
#include "storage/read_error.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/checked.h"
#include "util/result.h"

namespace qv::storage {

/// The rows start, start+step, ... one by one through the format's own cell
/// reader, resolved at compile time.
template <Result<RecordValue, TableReadError> (*ReadCell)(const ColumnSource&, const ColumnDesc&, std::uint64_t)>
Result<std::vector<RecordValue>, TableReadError> cells_by_row(const ColumnSource& source, const ColumnDesc& col,
                                                              std::uint64_t start, std::uint64_t nrow,
                                                              std::uint64_t step, std::uint64_t table_nrow) {
  std::vector<RecordValue> values;
  // The count comes from the caller: the rows must exist before it is worth
  // reserving for all of them.
  values.reserve(std::min<std::uint64_t>(nrow, table_nrow));
  for (std::uint64_t i = 0; i < nrow; ++i) {
    QV_ASSIGN_OR_RETURN(RecordValue v, ReadCell(source, col, stepped_row(start, i, step)));
    values.push_back(std::move(v));
  }
  return values;
}

/// Elements of a never-written fixed-shape cell: the product of the fixed
/// shape, 0 without one or when it is not positive.
inline std::uint64_t default_cell_elements(const ColumnDesc& col) {
  const std::vector<std::int64_t>* fixed = col.fixed_shape();
  if (fixed == nullptr) return 0;
  std::uint64_t n = 1;
  for (std::int64_t axis : *fixed) {
    if (axis < 1) return 0;
    if (n > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(axis)) return 0;
    n *= static_cast<std::uint64_t>(axis);
  }
  return n;
}

/// One scalar of a fixed-width type from its cell bytes, in the given byte
/// order (Bool: the low bit of one byte; Char as UChar); none for a type
/// without a fixed width or bytes too few for it.
std::optional<RecordValue> decode_fixed_cell(std::span<const std::uint8_t> bytes, DataType type, bool big_endian);

/// A format's result with its failure carried by its text, as the engine
/// reports a manager's own write errors.
template <class T, class E>
Result<T, StorageError> as_storage(Result<T, E>&& done) {
  if (!done) return storage_error(done.error());
  return std::move(*done);
}

/// The described columns of a manager's written cells, in its column order.
inline std::vector<ColumnDesc> descs_of(std::span<const ColumnEdits> cols) {
  std::vector<ColumnDesc> out;
  out.reserve(cols.size());
  for (const ColumnEdits& edits : cols) out.push_back(*edits.column);
  return out;
}

}  // namespace qv::storage
