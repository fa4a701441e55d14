// Slices written into cells of fixed-shape columns: held as the slices
// themselves (PendingColumn::slices) until the flush, so that writing a part
// of a large cell never holds the cell.  A row's cell is its stored cell
// with the row's slices laid over it in the order written; settle_slices
// makes that whole cell where a reader needs one.
#include <algorithm>
#include <utility>
#include <vector>

#include "table/raw_fill.h"
#include "table/table.h"
#include "table/writable.h"
#include "util/format.h"

namespace qv {

namespace {

// What a slice of a column is laid by: the cell shape (C order), the
// element size and the cell's bytes; none for a column whose cells are not
// fixed-shape arrays of fixed-width elements.
struct CellLayout {
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> shape32;
  std::uint64_t elem = 0;
  std::uint64_t cell_bytes = 0;
};

std::optional<CellLayout> layout_of(const ColumnDesc& column) {
  if (!column.kind.is_array() || column.fixed_shape() == nullptr || !encodable_element_type(column.data_type)) {
    return std::nullopt;
  }
  CellLayout out;
  out.shape = table::raw_cell_shape(column);
  const std::optional<std::uint64_t> elem = table::raw_element_size(column.data_type);
  const std::optional<std::uint64_t> elems = table::raw_cell_elements(column);
  if (!elem || !elems || *elems == 0 || out.shape.empty()) return std::nullopt;
  for (std::uint64_t n : out.shape) {
    if (n > UINT32_MAX) return std::nullopt;
    out.shape32.push_back(static_cast<std::uint32_t>(n));
  }
  out.elem = *elem;
  out.cell_bytes = *elems * *elem;
  return out;
}

// Whether `slice` lies inside a cell of `layout` and holds its elements.
bool fits(const CellLayout& layout, const CellSlice& slice) {
  if (slice.begin.size() != layout.shape.size() || slice.count.size() != layout.shape.size()) return false;
  std::uint64_t elems = 1;
  for (std::size_t axis = 0; axis < layout.shape.size(); ++axis) {
    if (slice.count[axis] == 0 || slice.begin[axis] >= layout.shape[axis] ||
        slice.count[axis] > layout.shape[axis] - slice.begin[axis]) {
      return false;
    }
    elems *= slice.count[axis];
  }
  return elems * layout.elem == slice.size();
}

// The column of `stored` that column `column` of the writer reads its
// stored cells from: found by its stored name, of the same type and shape,
// and served by the raw fill.
std::optional<std::uint64_t> stored_column(const table::Table& stored, const ColumnDesc& column,
                                           const std::optional<std::string>& stored_name) {
  if (!stored_name) return std::nullopt;
  const auto& columns = stored.desc().columns;
  for (std::uint64_t c = 0; c < columns.size(); ++c) {
    if (columns[c].name != *stored_name) continue;
    if (columns[c].data_type != column.data_type || columns[c].shape != column.shape ||
        !(columns[c].kind == column.kind) || !stored.raw_column_supported(c)) {
      return std::nullopt;
    }
    return c;
  }
  return std::nullopt;
}

}  // namespace

bool WritableTable::holds_slices() const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [](const std::shared_ptr<PendingColumn>& column) { return !column->slices.empty(); });
}

Result<bool, WriteTableError> WritableTable::put_slice(std::uint64_t col, std::uint64_t row, CellSlice&& slice,
                                                       const std::shared_ptr<const table::Table>& stored) {
  if (col >= pending_.size() || col >= desc_.columns.size()) return WriteTableError::no_such_column("");
  if (row >= nrow_) return WriteTableError::row_out_of_range(row, nrow_);
  const std::size_t c = static_cast<std::size_t>(col);
  const std::optional<CellLayout> layout = layout_of(desc_.columns[c]);
  if (!layout || !fits(*layout, slice)) return false;
  const PendingColumn& now = *pending_[c];
  if (now.written.contains(row)) {
    // The cell is held whole: the slice goes into it.
    if (!now.written.columnar() || now.written.cell_bytes() != layout->cell_bytes) return false;
    if (std::uint8_t* cell = written_cell_to_change(col, row)) {
      lay_slice(cell, layout->shape, slice, layout->elem);
      return true;
    }
    // Its bytes are a read's too (or lent): the changed cell is put anew.
    std::vector<std::uint8_t> cell;
    now.written.for_each_chunk(row, row + 1, [&](const CellChunk& chunk) {
      cell.assign(chunk.bytes, chunk.bytes + layout->cell_bytes);
    });
    if (cell.size() != layout->cell_bytes) return false;
    lay_slice(cell.data(), layout->shape, slice, layout->elem);
    return putcol_cells(col, row, 1, RunBytes(std::move(cell)), layout->shape32);
  }
  // A row that reads a stored cell holds the slice itself.
  if (!stored || row >= stored_view_end(stored->nrow()) ||
      !stored_column(*stored, desc_.columns[c], stored_names_[c])) {
    return false;
  }
  if (slice_source_ && slice_source_ != stored) QV_TRY(settle_slices(false));
  slice_source_ = stored;
  PendingColumn& pending = changing(c);
  if (!pending.loaded.empty()) pending.loaded.erase(row, row + 1);
  pending.slices.add(row, std::move(slice));
  dirty_[c] = 1;
  // Slices of a row that come to more than its cell (parts written over
  // one another) are laid over the stored cell at once: the row then holds
  // its cell once, as a whole written cell.
  if (pending.slices.bytes_of(row) > layout->cell_bytes) QV_TRY(settle_row(c, row, false));
  return true;
}

Result<void, WriteTableError> WritableTable::settle_row(std::size_t col, std::uint64_t row, bool gate_held) {
  const ColumnDesc& column = desc_.columns[col];
  const std::optional<CellLayout> layout = layout_of(column);
  const std::optional<std::uint64_t> disk =
      slice_source_ ? stored_column(*slice_source_, column, stored_names_[col]) : std::nullopt;
  if (!layout || !disk) {
    return WriteTableError::lower(WriteCause(
        fmt::format("column {}: row {}: the stored cell its slices are laid over is no longer known", column.name,
                    row)));
  }
  std::vector<std::uint8_t> cell;
  try {
    cell.resize(static_cast<std::size_t>(layout->cell_bytes));
  } catch (const std::bad_alloc&) {
    return WriteTableError::memory(fmt::format("column {}: row {}: the cell its slices are laid over", column.name, row),
                                   fmt::format("{} bytes could not be allocated", layout->cell_bytes));
  }
  if (auto read = table::read_whole_cell(*slice_source_, *disk, stored_row(row), cell, gate_held); !read) {
    return WriteTableError::lower(WriteCause(fmt::format("column {}: row {}: {}", column.name, row,
                                                         read.error().message())));
  }
  PendingColumn& pending = changing(col);
  pending.slices.lay_over(row, cell.data(), layout->shape, layout->elem);
  if (!pending.written.put_cells(row, 1, RunBytes(std::move(cell)), layout->shape32)) {
    return WriteTableError::lower(
        WriteCause(fmt::format("column {}: row {}: the cell its slices make could not be held", column.name, row)));
  }
  pending.slices.erase(row, row + 1);
  return {};
}

Result<void, WriteTableError> WritableTable::settle_slices(bool gate_held) {
  for (std::size_t col = 0; col < pending_.size(); ++col) {
    if (pending_[col]->slices.empty()) continue;
    for (std::uint64_t row : pending_[col]->slices.rows()) QV_TRY(settle_row(col, row, gate_held));
  }
  slice_source_.reset();
  return {};
}

Result<void, WriteTableError> WritableTable::settle_columns(std::span<const std::size_t> cols) {
  for (std::size_t col : cols) {
    if (pending_[col]->slices.empty()) continue;
    for (std::uint64_t row : pending_[col]->slices.rows()) QV_TRY(settle_row(col, row, true));
  }
  if (!holds_slices()) slice_source_.reset();
  return {};
}

}  // namespace qv
