// Cells of a column at chosen rows only.
//
// A statement that selects a few rows of a large table reads the other
// columns at those rows alone: fixed-width cells (numeric scalars and
// fixed-shape arrays) through the raw fill into one typed buffer, a run of
// nearby rows per copy, every other column cell by cell through one
// resolved column source.  Either way the cells equal what
// table::Table::getcell gives.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "storage/read_error.h"
#include "storage/raw_copy.h"
#include "table/table.h"
#include "taql/result.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::taql {

/// The value of type T at `p`, in native byte order at any alignment: one
/// element of the raw fill's bytes.
template <class T>
T load_native(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

/// Copies the cells of rows first_row .. first_row + row_count - 1 of column
/// `col` (per_cell elements of element_size bytes each) into `out`, which
/// holds exactly that many bytes, through the raw fill.  Errors as
/// table::raw_copy_column gives them.
Result<void, TableReadError> raw_copy_rows(const table::Table& table, std::uint64_t col, std::uint64_t first_row,
                                           std::uint64_t row_count, std::uint64_t per_cell,
                                           std::uint64_t element_size, std::span<std::uint8_t> out);

/// The true values and the elements of the Bool array cells of column `col`
/// at `rows` (< the table's row count; any order, repeats allowed), in the
/// order of `rows`, counted from the stored bits without unpacking them
/// (count_bits with `stop`: with a stop only the truth the stop decides is
/// exact).  A run of consecutive rows is one raw read.  None when the raw
/// fill cannot count the column's bits (another manager, cells pending a
/// flush, a cell it does not read plainly) or a read fails; the caller then
/// reads the cells.
std::optional<std::vector<storage::BitCount>> bit_counts_at_rows(const table::Table& table, std::uint64_t col,
                                                                  std::span<const std::uint64_t> rows, BitStop stop);

/// The stored value of one raw-filled scalar cell of `type` at `bytes`
/// (native byte order, the raw fill's element width).  Int64 0 for a type
/// the raw fill does not serve.
RecordValue raw_scalar_record(DataType type, const std::uint8_t* bytes);

/// The cells of column `col` at `rows` (< the table's row count; any order,
/// repeats allowed), in the order of `rows`.  Errors are the table reads'
/// own; a refused raw copy falls back to the cell reads, which report what
/// is wrong.
Result<std::vector<RecordValue>, TableReadError> cells_at_rows(const table::Table& table, std::uint64_t col,
                                                               std::span<const std::uint64_t> rows);

/// Whether the stored cell of every row of `rows` has the shape `shape` (C
/// order), asked of the manager's cell_shape without reading a cell.  False
/// at the first row that differs, was never written or cannot be placed (the
/// cell reads then report it).
bool shapes_at_rows(const table::Table& table, std::uint64_t col, std::span<const std::uint64_t> rows,
                    const std::vector<std::uint32_t>& shape);

/// What a caller knows of its list of rows without looking at it again:
/// that it is every row of the table in file order (a statement without
/// WHERE, ORDERBY or cut), whose cells are then the column as stored.
enum class RowList : std::uint8_t { Any, EveryRowInOrder };

/// The cells of column `col` at `rows` (< the table's row count; any order,
/// repeats allowed) as one typed buffer in the order of `rows`, read through
/// the raw fill in ascending row order and then put in the caller's order:
/// the whole span of the rows in one copy when they are dense in it, else
/// runs of nearby rows.  None when the column's cells are not fixed-width
/// numbers the raw fill serves or a raw copy is refused; the caller then
/// reads them with cells_at_rows.  Equal, cell by cell, to cells_at_rows.
/// `room`, a buffer of an earlier read, holds the cells where it is large
/// enough, so that a reader of one block after another neither allocates
/// nor clears a buffer per block.
std::optional<TypedCells> typed_cells_at_rows(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows, RowList known = RowList::Any,
                                              std::vector<std::uint8_t> room = {});

/// Copies the cells at `rows` (each in first_row .. first_row + the cells in
/// `from` - 1) of a column whose cells `from` holds from row `first_row` on,
/// `cell_bytes` each, one after the other into `out`.
void gather_cells(std::span<const std::uint8_t> from, std::uint64_t first_row, std::uint64_t cell_bytes,
                  std::span<const std::uint64_t> rows, std::uint8_t* out);
/// The same for rows given as 32-bit numbers (a sorted order of positions).
void gather_cells(std::span<const std::uint8_t> from, std::uint64_t first_row, std::uint64_t cell_bytes,
                  std::span<const std::uint32_t> rows, std::uint8_t* out);

/// Gives the page cache of a table's data files back while cells are read
/// a block at a time: after every 8 MiB read, and at the end (the giver's
/// destruction) of a read of 1 MiB or more, so that a statement over a
/// large column does not keep its pages resident.
class PageGiver {
 public:
  explicit PageGiver(const table::Table& table) : table_(table) {}
  PageGiver(const PageGiver&) = delete;
  PageGiver& operator=(const PageGiver&) = delete;
  ~PageGiver();
  /// Counts `bytes` more read.
  void read(std::uint64_t bytes);
  /// Counts `bytes` more read from cells apart from one another, for which
  /// the system may have mapped `spanned` bytes of the files (pages around
  /// each read): those count when the cells are sparse, so that what is
  /// held grows with the cells kept, not the files.
  void read_sparse(std::uint64_t bytes, std::uint64_t spanned);

 private:
  // Counts `bytes` read, for which `held` bytes of pages may be mapped.
  void count(std::uint64_t bytes, std::uint64_t held);

  const table::Table& table_;
  std::uint64_t since_drop_ = 0;  // bytes read since the pages were last given back
  std::uint64_t total_ = 0;       // bytes read
};

/// The cells of an array column of fixed-width elements (numbers, Bools,
/// complex numbers) held packed: the elements of every cell one after the
/// other at the raw fill's width, with each cell's shape.  Read a block of
/// rows at a time (through the raw fill where it serves the block, else as
/// values), so that reading it holds about its packed bytes and one block:
/// what a statement evaluated row by row keeps of an array column, rather
/// than one table value per cell.
class PackedCells {
 public:
  /// Column `col` of `table` whole; none for cells of texts, or when a read
  /// fails (the caller's own read then reports it).
  static std::optional<PackedCells> read(const table::Table& table, std::uint64_t col);

  std::uint64_t size() const { return nrow_; }
  /// The cell at `row` (< size()), as getcell gives it.
  RecordValue record(std::uint64_t row) const;

 private:
  PackedCells() = default;
  const std::vector<std::uint32_t>& shape_of(std::uint64_t row) const;

  struct ShapeRun {
    std::uint64_t first_row;
    std::vector<std::uint32_t> shape;  // C order
  };
  DataType type_ = DataType::Double;   // the element type
  std::uint64_t element_size_ = 0;     // bytes of one element
  std::uint64_t nrow_ = 0;
  std::vector<std::uint8_t> bytes_;    // every cell's elements, row after row
  std::vector<std::uint64_t> starts_;  // nrow + 1 byte offsets; empty while every cell has one size
  std::uint64_t cell_bytes_ = 0;       // starts_ empty: the bytes of every cell
  std::vector<ShapeRun> shapes_;       // ascending first_row: each row has its last run's shape
};

/// The cells of a String scalar column at `rows` (ascending) as one block
/// of texts (TypedCells::texts), read a stretch of rows at a time and kept
/// once.  None for any other column or row list; the caller then reads
/// them with cells_at_rows.  Equal, cell by cell, to cells_at_rows.
std::optional<TypedCells> text_cells_at_rows(const table::Table& table, std::uint64_t col,
                                             std::span<const std::uint64_t> rows);

/// text_cells_at_rows for every row of the column, without a list of them.
std::optional<TypedCells> whole_text_cells(const table::Table& table, std::uint64_t col);

/// The rows of `rows` (any order, repeats allowed) in ascending order
/// without repeats, and for each entry of `rows` its place among them: what
/// reads a stretch of rows at a time and then shows its cells in the
/// caller's order (TextBlocks::select).  None for 2^32 distinct rows or
/// more, whose places 32 bits do not hold.
struct AscendingRows {
  std::vector<std::uint64_t> rows;    // ascending, distinct
  std::vector<std::uint32_t> places;  // per entry of the caller's rows, its place in `rows`
};
std::optional<AscendingRows> ascending_rows(std::span<const std::uint64_t> rows);

/// text_cells_at_rows for `rows` in any order (repeats allowed): read at
/// the rows in ascending order and shown in the order of `rows`.
std::optional<TypedCells> text_cells_in_order(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows);

/// The distinct texts of a String scalar column at `rows` (any order,
/// repeats allowed): each text once, at the first place of `rows` that
/// shows it, in the order of those places (what UNIQUE keeps of a result of
/// that column alone).  Read as text_cells_in_order reads, and a repeat is
/// dropped as it is read, so that what is held grows with the distinct
/// texts, not with the rows.  None where text_cells_in_order gives none,
/// and for no rows.
std::optional<TypedCells> distinct_text_cells(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows);

/// The cells of `cells` as the values cells_at_rows gives.
std::vector<RecordValue> boxed_cells(const TypedCells& cells);

/// Makes every typed column of `table` its list of values again, for the
/// readers of a result that know only the lists.
void box_typed_columns(TaqlTable& table);

}  // namespace qv::taql
