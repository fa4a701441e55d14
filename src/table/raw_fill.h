// The raw column fill: a read snapshot's cells copied straight from the
// mapped storage-manager files into a caller's flat element buffer, with no
// table value built on the way.  The Python binding hands it a NumPy array's
// memory; nothing here knows Python.
//
// A fill holds the directory's flush gate shared from before the column's
// data manager is located until the last byte is copied, so no flush or
// growth of this process changes the files meanwhile.  Little-endian tables
// are copied byte for byte; a big-endian table's elements are byte-reversed
// on their way in (a complex number part by part).  Long fills give back
// the mapped pages they read, so that reading a large column does not leave
// the file resident: the StandardStMan and tiled walks every 4096 cells once
// 64 MiB have been read (keeping the last 32 MiB, which other threads
// reading the same file may still be copying from), and every fill that read
// kDropPagesMinBytes or more at the end (a smaller read is not worth the
// system call and the faults of reading those pages again).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/raw_copy.h"
#include "table/table.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::table {

using storage::kDropPagesMinBytes;
using storage::raw_copy_bool_cell;
using storage::raw_copy_cell;
using storage::RawCopyRequest;
using storage::RawSlice;
using storage::TextCells;

/// Bytes of one buffer element of the raw fill for a column data type: 1 for
/// Bool (one byte per value) and UChar, 2 for Short and UShort, 4 for Int,
/// UInt and Float, 8 for Int64, Double and Complex, 16 for DComplex; none for
/// every other type, which is never raw-filled.
std::optional<std::uint64_t> raw_element_size(DataType type);

/// Elements of one cell: 1 for a scalar column, the product of the fixed
/// shape for an array column (an axis below 1 counting as 0); none for an
/// array column without a fixed shape of at least one axis, or one whose
/// product does not fit in 64 bits.
std::optional<std::uint64_t> raw_cell_elements(const ColumnDesc& column);

/// The runs of the slice blc..trc (inclusive) by inc of a cell of `shape`
/// (C order, as blc, trc and inc; a missing, zero or negative inc is 1), or
/// none when the slice does not fit the shape (the general path then
/// reports it).
std::optional<RawSlice> raw_slice_of(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
                                     std::span<const std::int64_t> trc, std::span<const std::int64_t> inc);

/// The cell shape (C order) of a fixed-shape array column as the raw fill
/// lays its cells out: the description's shape reversed, an axis below 1
/// taken as 0; empty for a scalar column or one without a fixed shape.
std::vector<std::uint64_t> raw_cell_shape(const ColumnDesc& column);

/// One cell as the raw fill copies it alone: the shape (C order) of what it
/// gives, and the slice it is cut to (none: the whole cell of a fixed-shape
/// column, which the fill copies whole).
struct RawCell {
  std::vector<std::uint64_t> shape;
  std::optional<RawSlice> slice;
};

/// Row `row`'s array cell of `column` cut to blc..trc by inc (C order,
/// inclusive ends; blc and trc empty: the whole cell), by the column's fixed
/// shape or, in a column whose cells may differ in shape, by the stored
/// cell's own (Table::stored_cell_shape, which holds the flush gate shared
/// while it looks).  None when the raw fill does not serve the cell alone: a
/// row past the table, a scalar column, a manager without a raw copy, a
/// cell never written in a column without a fixed shape, a cell with no
/// elements there, a slice that does not fit the cell or a failing look-up
/// (the general read reports those two).
std::optional<RawCell> raw_cell_of(const Table& snapshot, std::uint64_t column, std::uint64_t row,
                                   const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                   const std::vector<std::int64_t>& inc);

/// The check of the table's row count that opening left for the first read
/// of `column`'s data manager (a long StandardStMan index), made now, so
/// that it fails before a caller sizes a buffer by the row count.  Only that
/// refusal (RowsNotHeld) comes back; whatever else keeps the column from
/// being read is left to the read itself.  Holds the flush gate shared when
/// there is a check to make; cheap otherwise.
Result<void, TableReadError> raw_check_rows(const Table& snapshot, std::uint64_t column);
/// Whether raw_check_rows has work to do for the snapshot: a long index
/// whose row count is checked on its first use (cheap to ask).
bool raw_rows_pending(const Table& snapshot);

/// The request to copy `row_count` rows from `first_row` of column `column` of
/// `snapshot` into `destination`, `per_cell` elements of `element_size` bytes
/// a cell, counting the cells done in `*cells_done`: the column's
/// description and the table's byte order are taken from the snapshot.  Step
/// 1 and no slice; a caller sets those fields itself.
RawCopyRequest raw_copy_request(const Table& snapshot, std::uint64_t column, std::uint64_t first_row,
                                std::uint64_t row_count, std::uint64_t per_cell, std::uint64_t element_size,
                                std::span<std::uint8_t> destination, std::uint64_t* cells_done);

/// Fills the destination from the column's stored cells: the typed copy for
/// UChar .. DComplex and Int64, the bit or byte unpacking for Bool (tiled
/// arrays, StandardStMan scalars and arrays, IncrementalStMan scalars).  Errors (TableReadError): the
/// refused raw read "column {} cannot be served by the raw (borrowed-buffer)
/// read path: {}" with the data manager's reason or "stored cell has {} bytes,
/// expected {}"; the storage managers' own errors; an unusable flush gate.
/// The cells before a failing one stay written; the failing one writes
/// nothing.  Holds the flush gate shared for the whole call; blocks.
Result<void, TableReadError> raw_copy_column(const RawCopyRequest& request);
/// raw_copy_column for a caller that holds the flush gate already (a flush
/// reading stored cells it has not written over).
Result<void, TableReadError> raw_copy_column_held(const RawCopyRequest& request);

/// Row `row`'s whole cell of the fixed-shape column `column` of `snapshot`
/// into `out` (its size the cell's bytes, raw_element_size a element),
/// read a slab of the first axis at a time so that the mapped pages of a
/// large cell are given back as they are read, not left resident beside
/// it.  Errors as raw_copy_column's; the refused raw read when the cell is
/// not one the raw fill serves or `out` has another size.  `gate_held`: the
/// caller holds the flush gate (raw_copy_column_held).
Result<void, TableReadError> read_whole_cell(const Table& snapshot, std::uint64_t column, std::uint64_t row,
                                             std::span<std::uint8_t> out, bool gate_held = false);

/// The String cells of a StandardStMan scalar column, rows first_row,
/// first_row + row_step, ..., row_count of them, straight from the stored
/// bytes into `out`.  False (nothing read) for any other column, which the
/// general path serves.  Errors as the general path gives them; holds the
/// flush gate shared for the whole call.
Result<bool, TableReadError> raw_copy_texts(const Table& snapshot, std::uint64_t column, std::uint64_t first_row,
                                            std::uint64_t row_count, std::uint64_t row_step, TextCells& out);

}  // namespace qv::table
