// The merged view of a shared store: the buffered cells of its writable
// table laid over the store's snapshot of the files, with the column's
// default for a cell that exists in neither.  Every reader of a writable
// table reads through it, so that a put is seen before any flush.
//
// The rule, for one cell of a store column:
//   1. a written cell (put by a user) wins;
//   2. else the stored cell, when the row is one of the stored rows that
//      still hold their values (WritableTable::stored_rows) and the column
//      is on disk (disk_col_index); after a removal of stored rows, the rows
//      behind it read the stored cell of the disk row the writer maps them
//      to (WritableTable::stored_row);
//   3. else a loaded cell (a copy of a stored value held in the store);
//   4. else the column's default.
// The flush counts stored rows by the same WritableTable::stored_rows.
//
// A read takes what it reads of a store (StoreView: the snapshot, the row
// counts, and each column's description and buffered cells by reference
// count) under a short hold of the store's mutex, and reads the view without
// it: a change made meanwhile changes a copy of the column of its own
// (WritableTable::shared_pending), never the cells the read holds, so the
// read sees one state of the store, all of a change or none of it.  Nothing
// here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/raw_copy.h"
#include "storage/read_error.h"
#include "table/store.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/checked.h"
#include "util/result.h"

namespace qv::table {

/// The snapshot's index of store column `col`: the same index when name and
/// data type agree there, else the first snapshot column with that name and
/// data type; none when the column is not on disk (or past the store's
/// columns).
std::optional<std::uint64_t> disk_col_index(const WriteData& data, std::uint64_t col);

/// A cell of a put refused where the column's storage cannot hold it beside
/// the column's other cells.
struct CellFault {
  std::uint64_t row = 0;
  std::string why;  // "cannot store a cell of shape [3]: the column's tiles hold cells of one shape, [2]"
};

/// What a put is checked against: the stored table (null when there is
/// none) and the writer whose buffered cells lie over it, read as the
/// merged view reads them.  Every way in (the binding's puts, TaQL's
/// UPDATE and INSERT) asks the same two checks below of it.
struct PutTarget {
  const Table* stored = nullptr;
  const WritableTable& writer;
};

/// A store's put target.  The store's mutex is held while it is used.
inline PutTarget put_target(const WriteData& data) { return PutTarget{data.snapshot.get(), data.writable}; }

/// The first cell of one put (`cells`: rows with their values, fitted by
/// the value rule, the rows distinct) that column `col` cannot hold beside
/// its other cells, so that no flush could write it:
/// - a column without a fixed shape kept by a tiled manager holds its cells
///   in one shape (its tiles are one hypercube of them): every cell of the
///   put that holds elements (tabledesc::holds_tiled_cell) must have the
///   shape of the first of them, and that shape must be the one of the
///   column's cells the put leaves in place (buffered, or stored and not
///   put again), when there are any.  A put of every cell may so change the
///   shape, whether or not stored rows were removed since the last flush;
///   nothing else can.  Shapes in C order.
/// - a column whose cells lie in a stretch from row 0
///   (tabledesc::cells_from_first_row) takes no cell after a row without
///   one, and no row without a cell before one: the refusal names the rows
///   that would be without a cell.
std::optional<CellFault> storage_fault(const PutTarget& target, std::uint64_t col,
                                       std::span<const std::pair<std::uint64_t, const RecordValue*>> cells);

/// The same for a put of `count` cells from `first_row` on, all of the
/// shape `shape` (C order) and holding elements: the refusal of the first.
std::optional<CellFault> run_storage_fault(const PutTarget& target, std::uint64_t col, std::uint64_t first_row,
                                           std::uint64_t count, const std::vector<std::uint32_t>& shape);

/// Whether the view shows the store's snapshot as it is: nothing changed
/// since the store's last flush or reload, and the snapshot has the rows
/// and columns of the writable table.  A read may then use the snapshot
/// alone, without holding the store.
bool view_is_snapshot(const WriteData& data);

/// What a read of some columns of a store reads, taken with the store's
/// mutex held (take_view).  Immutable: once detached() it is read with the
/// store let go, from any number of threads.
struct StoreView {
  struct Column {
    std::uint64_t index = 0;
    ColumnDesc desc;                               // as the store describes it, keywords left out
    std::shared_ptr<const PendingColumn> pending;  // the buffered cells as they were taken
    std::optional<std::uint64_t> disk;             // disk_col_index
  };

  SnapshotRef snapshot;
  std::uint64_t nrow = 0;       // the writable table's rows
  std::uint64_t ncols = 0;      // the store's columns
  std::uint64_t disk_rows = 0;  // rows of the snapshot that still hold their stored values
  // The end of the rows past disk_rows that read the stored cell of another
  // disk row (WritableTable::stored_row) since stored rows were removed; 0
  // when there are none.  Raw reads do not serve them: a range reaching
  // them is not all stored.
  std::uint64_t moved_end = 0;
  // The writer, whose map of removed rows the moved rows read through:
  // valid only while the store stays held (see detached()).
  const WritableTable* writer = nullptr;
  std::vector<Column> columns;  // the columns taken, ascending

  /// A column taken, or null.
  const Column* column(std::uint64_t col) const;
  /// Whether the view needs nothing of the store any more, so the store may
  /// be let go before it is read: false while rows read stored cells
  /// through the writer's map of removed rows (until the next flush).
  bool detached() const { return moved_end == 0; }
};

/// The view of the store columns `cols` (those past the store's columns are
/// left out: they read as nothing stored).  The store's mutex is held.
StoreView take_view(const WriteData& data, std::span<const std::uint64_t> cols);
/// The view of every column of the store.
StoreView take_view_all(const WriteData& data);

/// Rows the view shows for store column `col`: the writable table's row
/// count, 0 past the store's columns.
std::uint64_t view_rows(const StoreView& view, std::uint64_t col);

/// One past the last of the `count` rows start, start + step, ...: start +
/// count for a step of 1; start for no rows.  Saturates at the largest
/// 64-bit value instead of wrapping.
std::uint64_t range_end(std::uint64_t start, std::uint64_t count, std::uint64_t step = 1);

/// How many of the rows start, start + step, ... lie below `nrow`.
std::uint64_t rows_below(std::uint64_t start, std::uint64_t step, std::uint64_t nrow);

/// A row or start row as a caller numbers it, among `nrow` rows: as given
/// when not negative; a negative one counts from the end, as a Python
/// sequence's index does (-1: the last row).  Nothing for a negative one
/// before the first row, which every reader and writer refuses (never row 0).
std::optional<std::uint64_t> row_from_end(std::int64_t given, std::uint64_t nrow);

/// Where the cells of one store column over the `count` rows start, start +
/// step, ... come from.  The first `from_disk` of them are read from the
/// stored files (column `disk` of the snapshot) unless a written cell
/// replaces them; the rest are loaded cells, else the default.  Valid while
/// the view it was made from lives.
struct MergedRange {
  std::uint64_t col = 0;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::uint64_t step = 1;
  std::optional<std::uint64_t> disk;       // the snapshot's column; none: not on disk
  std::uint64_t from_disk = 0;             // leading cells read from the stored files
  const PendingColumn* pending = nullptr;  // the column's buffered cells; null past the columns

  /// Every cell of the range lies on disk: a stored read of the whole range
  /// with the written cells laid over it is the view.
  bool all_stored() const { return disk.has_value() && from_disk == count; }
};

/// The sources of store column `col` over the given rows.  The range is not
/// checked against view_rows here.
MergedRange merged_range(const StoreView& view, std::uint64_t col, std::uint64_t start, std::uint64_t count,
                         std::uint64_t step = 1);

/// Calls fn(index, value) for every cell of `cells` at one of the `count`
/// rows start, start + step, ..., with `index` the row's place in that list;
/// in row order.
template <class F>
void for_each_stepped(const BufferedCells& cells, std::uint64_t start, std::uint64_t count, std::uint64_t step,
                      F&& fn) {
  if (cells.empty() || count == 0) return;
  const std::uint64_t end = range_end(start, count, step);
  if (cells.columnar()) {
    cells.for_each_chunk(start, end, [&](const CellChunk& chunk) {
      for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t offset = chunk.row + k - start;
        if (offset % step == 0) fn(offset / step, cells.value_of(chunk.bytes + k * cells.cell_bytes()));
      }
    });
    return;
  }
  for (const auto& [row, value] : cells) {
    if (row < start) continue;
    if (row >= end) break;
    if ((row - start) % step == 0) fn((row - start) / step, *value);
  }
}

/// Calls fn(index, value) for every written cell of the range: the cells
/// that replace whatever the files or the defaults hold.
template <class F>
void for_each_written(const MergedRange& range, F&& fn) {
  if (range.pending == nullptr) return;
  for_each_stepped(range.pending->written, range.start, range.count, range.step, std::forward<F>(fn));
}

/// The value of a cell nothing was ever stored for: the column's default,
/// the Bool false past the store's columns.  A fixed shape too large for
/// one cell is an error, not an allocation of its size.
Result<RecordValue, TableReadError> view_default(const StoreView& view, std::uint64_t col);

/// One cell of the view.  The row is not checked against view_rows.
Result<RecordValue, TableReadError> merged_cell(const StoreView& view, std::uint64_t col, std::uint64_t row);

/// The cells of a range in row order, the disk part read as one block.  The
/// range has been checked against view_rows.
Result<std::vector<RecordValue>, TableReadError> merged_col(const StoreView& view, const MergedRange& range);

// ---- Raw reads of the view: the stored bytes copied into a flat buffer,
// then the written cells copied over them.

/// The range of store column `col` when a stored read of it, with the
/// written cells laid over, is the view: every row lies on disk and the
/// stored column is described as the store describes it.  None otherwise.
std::optional<MergedRange> stored_overlay(const StoreView& view, std::uint64_t col, std::uint64_t start,
                                          std::uint64_t count, std::uint64_t step = 1);

/// As stored_overlay, and the column's written cells are bytes of the raw
/// fill's cells (element size, element count, cell shape) and the stored
/// column allows the raw fill.
std::optional<MergedRange> raw_overlay(const StoreView& view, std::uint64_t col, std::uint64_t start,
                                       std::uint64_t count, std::uint64_t step = 1);

/// Copies the written cells of `range` (which raw_overlay returned) into
/// `out`, whose cell k holds row start + k * step, each cut to `slice` when
/// one is given (out then holds slice-sized cells).
void overlay_written(const MergedRange& range, const storage::RawSlice* slice, std::uint8_t* out);

}  // namespace qv::table
