// The raw column fill: the request resolved to its column's entry, which
// copies the stored bytes (storage/raw_copy.h has the steps every format's
// walk takes).
#include "table/raw_fill.h"

#include <algorithm>
#include <vector>

#include "table/storage_manager.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::table {

// Turns a request for stored cells of one column into a copy made by that column's storage
// manager. The first helpers derive the geometry from the column description or the stored cell:
// element width, elements per cell, shape in C order and the runs of a slice. A request built from
// these goes through raw_copy_column, which takes the flush gate, to raw_copy_column_held, which
// finds the manager and calls its copy entry. read_whole_cell issues a series of such requests,
// while raw_copy_texts uses a separate entry for strings. No state is kept here between calls, but
// a column source must be looked up and used under one hold of the gate.
std::optional<std::uint64_t> raw_element_size(DataType type) {
  // The widths of stored cells (Bool one byte a value); Char has no NumPy
  // element type here.
  if (type == DataType::Char) return std::nullopt;
  if (type == DataType::Bool) return 1;
  return type.fixed_bytes();
}

std::optional<std::uint64_t> raw_cell_elements(const ColumnDesc& column) {
  if (!column.kind.is_array()) return 1;
  if (!column.shape || column.shape->empty()) return std::nullopt;
  std::uint64_t n = 1;
  for (std::int64_t axis : *column.shape) {
    const std::uint64_t len = axis < 1 ? 0 : static_cast<std::uint64_t>(axis);
    // An axis below 1 makes the product 0, and it stays 0: [4, 0, 3] goes 4, 0, 0. The check runs
    // axis by axis, so a product that overflows before a later zero axis still gives none.
    if (__builtin_mul_overflow(n, len, &n)) return std::nullopt;
  }
  return n;
}

// Looks only at the snapshot's list of managers and takes no gate, so raw_check_rows can use it as
// its early exit.
bool raw_rows_pending(const Table& snapshot) {
  const auto& managers = snapshot.managers();
  return std::any_of(managers.begin(), managers.end(), [](const OpenedManager& m) { return m.rows_to_check != 0; });
}

Result<void, TableReadError> raw_check_rows(const Table& snapshot, std::uint64_t column) {
  if (!raw_rows_pending(snapshot)) return {};
  auto hold = snapshot.gate().read();
  if (!hold) return {};  // the read itself reports the gate
  // Locating the column's source is what makes the postponed check run; the source itself is not
  // kept. The gate is let go on return, so the read that follows takes its own hold.
  auto source = snapshot.column_source(column);
  if (!source && source.error().kind == TableReadError::Kind::RowsNotHeld) return std::move(source).error();
  return {};
}

std::optional<RawSlice> raw_slice_of(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
                                     std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
  const std::size_t ndim = shape.size();
  if (ndim == 0 || blc.size() != ndim || trc.size() != ndim) return std::nullopt;
  std::vector<std::uint64_t> step(ndim, 1), count(ndim, 0), stride(ndim, 1);
  RawSlice slice;
  slice.cell_elements = 1;
  slice.shape.resize(ndim);
  for (std::size_t axis = 0; axis < ndim; ++axis) {
    if (axis < inc.size() && inc[axis] >= 2) step[axis] = static_cast<std::uint64_t>(inc[axis]);
    // Passing this test makes the unsigned casts and the subtraction below valid, and gives every
    // axis at least one element. A zero-length axis cannot pass, since no trc lies below 0.
    if (blc[axis] < 0 || trc[axis] < blc[axis] || static_cast<std::uint64_t>(trc[axis]) >= shape[axis]) {
      return std::nullopt;
    }
    // Both ends are inclusive, hence the + 1: blc 1, trc 8, inc 3 gives 7 / 3 + 1 = 3 elements, at
    // 1, 4 and 7.
    count[axis] = static_cast<std::uint64_t>(trc[axis] - blc[axis]) / step[axis] + 1;
    slice.shape[axis] = count[axis];
    slice.cell_elements *= shape[axis];  // a fixed shape whose product fits (raw_cell_elements)
  }
  // Strides count elements, not bytes, with the last axis varying fastest: shape [4, 5, 6] gives
  // [30, 6, 1].
  for (std::size_t axis = ndim - 1; axis > 0; --axis) stride[axis - 1] = stride[axis] * shape[axis];
  // A run: the elements along the last axis, with its step; a whole last
  // axis without a step joins the runs of the axes before it while they are
  // whole too.
  std::size_t outer = ndim - 1;  // the axes before `outer` are walked run by run
  slice.run_elements = count[ndim - 1];
  slice.run_step = step[ndim - 1];
  if (step[ndim - 1] == 1) {
    // Joining needs the inner axis whole and the next one without a step, or the run would have
    // gaps. For shape [4, 5, 6], blc [1, 0, 0] and trc [2, 4, 5] join into one run of 60 from
    // element 30; blc [0, 1, 0] and trc [3, 2, 5] stop at runs of 12, starting at 6, 36, 66 and
    // 96.
    while (outer > 0 && count[outer] == shape[outer] && step[outer - 1] == 1) {
      slice.run_elements *= count[outer - 1];
      --outer;
    }
  }
  // When every axis has been joined, outer is 0 and the empty product leaves exactly one run.
  std::uint64_t runs = 1;
  for (std::size_t axis = 0; axis < outer; ++axis) runs *= count[axis];
  slice.run_starts.reserve(static_cast<std::size_t>(runs));
  std::vector<std::uint64_t> pos(outer, 0);
  for (std::uint64_t k = 0; k < runs; ++k) {
    std::uint64_t flat = 0;
    for (std::size_t axis = 0; axis < ndim; ++axis) {
      // Joined axes stay at position 0 but still add their blc, so the start of a run includes
      // their offset.
      const std::uint64_t at = axis < outer ? pos[axis] : 0;
      flat += stride[axis] * (static_cast<std::uint64_t>(blc[axis]) + at * step[axis]);
    }
    slice.run_starts.push_back(flat);
    // Counts like an odometer, the innermost walked axis first, so the run starts come out in
    // ascending order.
    for (std::size_t axis = outer; axis-- > 0;) {
      if (++pos[axis] < count[axis]) break;
      pos[axis] = 0;
    }
  }
  return slice;
}

// Reversing turns a described shape [2, 3] into [3, 2]. raw_cell_elements needs no such step, as a
// product does not depend on the order.
std::vector<std::uint64_t> raw_cell_shape(const ColumnDesc& column) {
  std::vector<std::uint64_t> shape;
  if (column.kind.is_array() && column.shape) {
    for (auto axis = column.shape->rbegin(); axis != column.shape->rend(); ++axis) {
      shape.push_back(*axis < 1 ? 0 : static_cast<std::uint64_t>(*axis));
    }
  }
  return shape;
}

std::optional<RawCell> raw_cell_of(const Table& snapshot, std::uint64_t column, std::uint64_t row,
                                   const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                   const std::vector<std::int64_t>& inc) {
  const auto& columns = snapshot.desc().columns;
  if (row >= snapshot.nrow() || column >= columns.size() || !columns[column].kind.is_array()) return std::nullopt;
  RawCell cell;
  const bool fixed = snapshot.raw_column_supported(column);
  if (fixed) {
    cell.shape = raw_cell_shape(columns[column]);
  } else if (snapshot.raw_cell_supported(column)) {
    auto stored = snapshot.stored_cell_shape(column, row);
    // Two refusals in one test: the look-up failed, or it succeeded and found no shape for this
    // row.
    if (!stored || !*stored) return std::nullopt;
    cell.shape = std::move(**stored);
  } else {
    return std::nullopt;
  }
  if (!blc.empty() || !trc.empty()) {
    cell.slice = raw_slice_of(cell.shape, blc, trc, inc);
  } else if (!fixed) {
    // The whole cell, as a slice: its element count is this cell's own,
    // which the column's description does not give.
    const std::vector<std::int64_t> first(cell.shape.size(), 0);
    std::vector<std::int64_t> last;
    // An axis of length 0 gets the end -1, which raw_slice_of refuses; that is how a cell without
    // elements ends up as none.
    for (std::uint64_t n : cell.shape) last.push_back(static_cast<std::int64_t>(n) - 1);
    cell.slice = raw_slice_of(cell.shape, first, last, inc);
  } else {
    return cell;
  }
  if (!cell.slice) return std::nullopt;
  cell.shape = cell.slice->shape;
  return cell;
}

RawCopyRequest raw_copy_request(const Table& snapshot, std::uint64_t column, std::uint64_t first_row,
                                std::uint64_t row_count, std::uint64_t per_cell, std::uint64_t element_size,
                                std::span<std::uint8_t> destination, std::uint64_t* cells_done) {
  RawCopyRequest request;
  request.snapshot = &snapshot;
  request.column = column;
  request.first_row = first_row;
  request.row_count = row_count;
  request.destination = destination;
  request.cells_done = cells_done;
  request.per_cell = per_cell;
  request.element_size = element_size;
  // The request points into the snapshot and at the caller's counter, so both must outlive it. The
  // column index is not checked here and must be a valid one.
  request.column_desc = &snapshot.desc().columns[column];
  request.big_endian = snapshot.dat().big_endian;
  return request;
}

Result<void, TableReadError> raw_copy_column(const RawCopyRequest& req) {
  auto hold = req.snapshot->gate().read();
  if (!hold) return TableReadError::internal(hold.error().message());
  // The hold lives until this call returns, so it covers both the look-up of the manager and the
  // copy.
  return raw_copy_column_held(req);
}

Result<void, TableReadError> raw_copy_column_held(const RawCopyRequest& req) {
  auto source = req.snapshot->column_source(req.column);
  if (!source) {
    const TableReadError& e = source.error();
    // A column without a readable manager is reported as a refused raw read, keeping its column
    // and reason; other errors pass through unchanged.
    if (e.kind == TableReadError::Kind::NoReadableDm) return TableReadError::raw_refused(e.column, e.reason);
    return std::move(source).error();
  }
  // Refused before the copy starts, so the destination is untouched. Counting bits needs both a
  // manager that supports it and a request without a slice.
  if (req.bit_counts && (!source->ops->raw_counts_bits || req.slice != nullptr)) {
    return TableReadError::raw_refused(req.column_desc->name, "its data manager does not count stored bits");
  }
  storage::PageDropper pages;
  QV_TRY(source->ops->raw_copy(req, *source, pages));
  // Reached only after a successful copy, since QV_TRY returns early on an error.
  if (pages.bytes() >= kDropPagesMinBytes) pages.drop();
  return {};
}

namespace {

// The part of a cell read_whole_cell reads at a time.
constexpr std::uint64_t kCellPartBytes = std::uint64_t{16} << 20;

}  // namespace

Result<void, TableReadError> read_whole_cell(const Table& snapshot, std::uint64_t column, std::uint64_t row,
                                             std::span<std::uint8_t> out, bool gate_held) {
  const auto& columns = snapshot.desc().columns;
  if (column >= columns.size()) return TableReadError::internal(fmt::format("no stored column {}", column));
  const ColumnDesc& stored = columns[column];
  const std::optional<std::uint64_t> per_cell = raw_cell_elements(stored);
  const std::optional<std::uint64_t> size = raw_element_size(stored.data_type);
  const std::vector<std::uint64_t> shape = raw_cell_shape(stored);
  // An empty shape covers scalar columns, and the test of the first axis keeps the division below
  // from dividing by zero.
  if (!per_cell || !size || *per_cell * *size != out.size() || shape.empty() || shape.front() == 0) {
    return TableReadError::raw_refused(stored.name, "the cell is not one of fixed shape the raw fill serves");
  }
  const std::uint64_t slab_bytes = out.size() / shape.front();
  // At least one row of the first axis is taken, even when it alone exceeds the part size. A cell
  // of shape [100, 1024, 1024] with 4-byte elements has 4 MiB a row, so 4 rows go at a time, in 25
  // requests.
  const std::uint64_t slab_rows = std::max<std::uint64_t>(1, kCellPartBytes / std::max<std::uint64_t>(slab_bytes, 1));
  for (std::uint64_t first = 0; first < shape.front(); first += slab_rows) {
    const std::uint64_t rows = std::min(slab_rows, shape.front() - first);
    std::vector<std::int64_t> blc(shape.size(), 0);
    std::vector<std::int64_t> trc;
    for (std::uint64_t n : shape) trc.push_back(static_cast<std::int64_t>(n) - 1);
    blc.front() = static_cast<std::int64_t>(first);
    trc.front() = static_cast<std::int64_t>(first + rows - 1);
    const std::optional<RawSlice> slab = raw_slice_of(shape, blc, trc, {});
    if (!slab) return TableReadError::raw_refused(stored.name, "the stored cell could not be read in parts");
    std::uint64_t cells_done = 0;
    RawCopyRequest request = raw_copy_request(
        snapshot, column, row, 1, slab->elements(), *size,
        out.subspan(static_cast<std::size_t>(first * slab_bytes), static_cast<std::size_t>(rows * slab_bytes)),
        &cells_done);
    // The request only borrows the slab, which therefore has to live until the copy below is done.
    request.slice = &*slab;
    // A failing slab ends the loop, and the slabs copied before it stay in the output.
    QV_TRY(gate_held ? raw_copy_column_held(request) : raw_copy_column(request));
  }
  return {};
}

Result<bool, TableReadError> raw_copy_texts(const Table& snapshot, std::uint64_t column, std::uint64_t first_row,
                                            std::uint64_t row_count, std::uint64_t row_step, TextCells& out) {
  const auto& columns = snapshot.desc().columns;
  if (column >= columns.size()) return false;
  const ColumnDesc& col = columns[column];
  const StorageManagerOps* described = find_storage_manager(col.data_manager_type);
  // The described manager type is tried first, which turns away unsuitable columns without taking
  // the gate. The manager actually located is asked again below, because its entry is the one
  // called.
  if (described == nullptr || described->raw_texts == nullptr) return false;
  auto hold = snapshot.gate().read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, snapshot.column_source(column));
  if (source.ops->raw_texts == nullptr) return false;
  return source.ops->raw_texts(source, col, first_row, row_count, row_step, snapshot.nrow(), out);
}

}  // namespace qv::table
