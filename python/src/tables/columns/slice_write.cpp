// putcolslice: a rectangular part of the array cells of a run of rows
// rewritten, in short steps over the same pipeline as putcol:
//
// 1. the value is cut into per-row blocks by value_to_cells, as putcol cuts
//    it (NumPy arrays of any dtype and byte order, lists, object and text
//    arrays), every element fitted to the column's element type;
// 2. the slice is worked out from blc, trc and the blocks' shape, which must
//    be the slice's shape (-1 the only entry below 0: qv::table::kSliceCornerOpen);
// 3. each row's cell is read from the store's merged view (so earlier slice
//    writes before a flush are seen), the slice must lie inside it, and the
//    block is written into it;
// 4. all rows are stored through store_cells with all of its checks (a
//    refused row stores none).
// Steps 3 and 4 run under one hold of the store, readied for the change
// once (write_slices): every reader, and every flush, sees the whole call
// or none of it.
// A slice that means whole cells is handed to putcol.  A fixed-shape column
// of fixed-width elements hands a long run of rows of short cells to the
// core's block way (qv::table::put_slice_rows: the cells read a block at a
// time as getcol reads them, the blocks laid in, stored as putcol stores a
// run), and each other row's block to the store as a slice
// (WritableTable::put_slice), which never reads the cell whole for it.
#include "tables/columns/slice_write.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "convert/borrow.h"
#include "convert/ndarray.h"
#include "core/binding.h"
#include "core/errors.h"
#include "table/merged_view.h"
#include "table/raw_fill.h"
#include "table/slice_corners.h"
#include "table/slice_rows.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/value_fit.h"
#include "tables/columns/column_read.h"
#include "tables/columns/column_write.h"
#include "util/format.h"

namespace qv::python::tables {

namespace {

// Where a row's block lands in a cell: per cell axis (C order) the first
// position and the number of positions; the corners as given, for messages.
struct Slice {
  std::vector<std::uint64_t> begin;
  std::vector<std::uint64_t> count;
  std::vector<std::int64_t> blc;
  std::vector<std::int64_t> trc;
  bool no_position = false;  // an entry below -1: outside every cell, refused with the cell's shape
};

std::string shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Step 2: the slice of blocks of shape `block`.  A blc entry of -1 is the
// axis's start; a trc entry of 0 or more gives the slice's last position on
// that axis, so that the slice's length there must be the block's; -1 runs
// as far as the block reaches (qv::table::kSliceCornerOpen).  Nothing, with
// ValueError set, when blc and trc do not name every axis or the block has
// another shape.
std::optional<Slice> slice_of(std::string_view column, const std::vector<std::uint64_t>& block,
                              const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
  if (blc.size() < block.size() || trc.size() < block.size()) {
    value_error(fmt::format("column {}: putcolslice: blc and trc need an entry for each of the {} cell axes of the "
                            "value",
                            column, block.size()));
    return std::nullopt;
  }
  Slice out;
  out.blc = blc;
  out.trc = trc;
  for (std::size_t axis = 0; axis < block.size(); ++axis) {
    out.no_position = out.no_position || blc[axis] < qv::table::kSliceCornerOpen ||
                      trc[axis] < qv::table::kSliceCornerOpen;
  }
  if (out.no_position) return out;
  std::vector<std::uint64_t> wanted;
  for (std::size_t axis = 0; axis < block.size(); ++axis) {
    const std::uint64_t b = blc[axis] < 0 ? 0 : static_cast<std::uint64_t>(blc[axis]);
    std::uint64_t length = block[axis];
    if (trc[axis] >= 0) {
      length = static_cast<std::uint64_t>(trc[axis]) >= b ? static_cast<std::uint64_t>(trc[axis]) - b + 1 : 0;
    }
    out.begin.push_back(b);
    out.count.push_back(length);
    wanted.push_back(length);
  }
  if (wanted != block) {
    value_error(fmt::format("column {}: putcolslice: the value's cells have shape {}, the slice blc {} trc {} has "
                            "shape {}",
                            column, shape_text(block), blc, trc, shape_text(wanted)));
    return std::nullopt;
  }
  return out;
}

// The cell a row starts from when it holds no array: zeros of the column's
// fixed shape (C order, axes below 1 taken as 0), no axes and one element
// without a fixed shape; an empty Double array for a column type without
// array elements.
ArrayValue zero_cell(const ColumnDesc& column) {
  ArrayValue cell;
  std::optional<ArrayData> data = ArrayData::empty_of(column.data_type);
  if (!data || column.data_type == DataType::Char) {
    cell.data = ArrayData(std::vector<double>{});
    return cell;
  }
  std::uint64_t n = 1;
  if (column.shape) {
    for (auto axis = column.shape->rbegin(); axis != column.shape->rend(); ++axis) {
      const auto length = static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0));
      cell.shape.push_back(length);
      n *= length;
    }
  }
  std::visit([&](auto& elems) { elems.resize(static_cast<std::size_t>(n)); }, static_cast<ArrayDataVariant&>(*data));
  cell.data = std::move(*data);
  return cell;
}

// Step 3 for one row: the block written into the cell at the slice.  The
// slice must lie inside the cell and the block's elements be of the cell's
// element type: a ValueError or TypeError refusal, naming the row,
// otherwise.  Touches no Python object (the store is held meanwhile).
std::optional<CellRefusal> write_block(const ColumnDesc& column, std::uint64_t row, ArrayValue& cell,
                                       const ArrayValue& block, const Slice& slice) {
  const std::vector<std::uint64_t> cell_shape(cell.shape.begin(), cell.shape.end());
  if (slice.no_position) {
    std::size_t axis = 0;
    while (slice.blc[axis] >= qv::table::kSliceCornerOpen && slice.trc[axis] >= qv::table::kSliceCornerOpen) ++axis;
    return CellRefusal{CellRefusal::Kind::Value,
                       fmt::format("column {}: row {}: putcolslice: blc {} trc {} lie outside the cell of shape {} "
                                   "(axis {}: blc {}, trc {}): -1 is the only entry below 0 (in blc the axis's "
                                   "start, in trc as far as the value reaches)",
                                   column.name, row, slice.blc, slice.trc, shape_text(cell_shape), axis,
                                   slice.blc[axis], slice.trc[axis])};
  }
  bool inside = cell_shape.size() == slice.begin.size();
  for (std::size_t axis = 0; inside && axis < cell_shape.size(); ++axis) {
    inside = slice.begin[axis] + slice.count[axis] <= cell_shape[axis];
  }
  if (!inside) {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> last;
    for (std::size_t axis = 0; axis < slice.begin.size(); ++axis) {
      first.push_back(static_cast<std::int64_t>(slice.begin[axis]));
      last.push_back(static_cast<std::int64_t>(slice.begin[axis] + slice.count[axis]) - 1);
    }
    const std::string misfit = qv::table::slice_misfit(cell_shape, first, last);
    return CellRefusal{CellRefusal::Kind::Value,
                       fmt::format("column {}: row {}: putcolslice: blc {} trc {} (cell positions {} .. {}) do not "
                                   "lie inside the cell of shape {} ({})",
                                   column.name, row, slice.blc, slice.trc, first, last, shape_text(cell_shape),
                                   misfit)};
  }
  const bool same_type = std::visit(
      [&](auto& elems) {
        using Vec = std::decay_t<decltype(elems)>;
        const Vec* from = std::get_if<Vec>(&static_cast<const ArrayDataVariant&>(block.data));
        if (from == nullptr) return false;
        // Each block element, in C order, to its cell position.
        std::vector<std::uint64_t> index(slice.count.size(), 0);
        for (std::size_t at = 0; at < from->size(); ++at) {
          std::uint64_t pos = 0;
          for (std::size_t axis = 0; axis < index.size(); ++axis) {
            pos = pos * cell_shape[axis] + slice.begin[axis] + index[axis];
          }
          elems[static_cast<std::size_t>(pos)] = (*from)[at];
          for (std::size_t axis = index.size(); axis-- > 0;) {
            if (++index[axis] < slice.count[axis]) break;
            index[axis] = 0;
          }
        }
        return true;
      },
      static_cast<ArrayDataVariant&>(cell.data));
  if (same_type) return std::nullopt;
  return CellRefusal{CellRefusal::Kind::Type,
                     fmt::format("column {}: row {}: putcolslice: the cell holds {} elements, the value {} elements",
                                 column.name, row, cell.data.element_type().name(), block.data.element_type().name())};
}

// Step 1: the value's per-row blocks for column `col`, at most `n` of them,
// every element fitted to the column's element type.
std::optional<std::vector<RecordValue>> blocks_of(TableHandle& handle, std::uint64_t col, const ColumnDesc& column,
                                                  PyObject* value, std::uint64_t start, std::uint64_t n) {
  if (!PyArray_Check(value) && !PyList_Check(value) && !PyTuple_Check(value)) {
    type_error(fmt::format("column {}: putcolslice takes an array or a list whose first axis runs over the rows, "
                           "not a {}",
                           column.name, Py_TYPE(value)->tp_name));
    return std::nullopt;
  }
  std::optional<std::vector<RecordValue>> blocks = value_to_cells(handle, col, value, start, n, true, false);
  if (!blocks) return std::nullopt;
  if (blocks->empty() || blocks->front().as_array() == nullptr || blocks->front().as_array()->size() == 0) {
    std::string shape = "()";
    if (PyArray_Check(value)) {
      PyArrayObject* arr = convert::as_array(value);
      shape = fmt::format("[{}]", fmt::join(std::vector<npy_intp>(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr)), ", "));
    }
    value_error(fmt::format("column {}: putcolslice: the value of shape {} has no element for a slice", column.name,
                            shape));
    return std::nullopt;
  }
  return blocks;
}

// The rows a value gives: nrow when above 0, else the value's length (0
// for a single value, which blocks_of refuses).  Nothing with the error of
// len() set when that is not a TypeError.
std::optional<std::uint64_t> rows_of(PyObject* value, std::int64_t nrow) {
  if (nrow > 0) return static_cast<std::uint64_t>(nrow);
  const Py_ssize_t length = PyObject_Length(value);
  if (length >= 0) return static_cast<std::uint64_t>(length);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
  PyErr_Clear();
  return 0;
}

// Step 3a: the cell of `row` as the store holds it now (`view` taken under
// the same hold as the write): the zero cell where the row holds no array
// or lies past the end (store_cells then refuses that row).  A refusal for
// any other failure: storing a zero cell back would lose the cell's other
// elements.
std::optional<CellRefusal> cell_to_rewrite(const qv::table::StoreView& view, std::uint64_t col,
                                           const ColumnDesc& desc, std::uint64_t row, ArrayValue& cell) {
  if (row >= qv::table::view_rows(view, col)) {
    cell = zero_cell(desc);
    return std::nullopt;
  }
  Result<RecordValue, TableReadError> read = qv::table::merged_cell(view, col, row);
  if (!read) {
    return CellRefusal{CellRefusal::Kind::Runtime, fmt::format("column {}: row {}: {}", desc.name, row,
                                                               read.error().message())};
  }
  cell = read->as_array() != nullptr ? std::move(*read->as_array()) : zero_cell(desc);
  return std::nullopt;
}

// The general way for rows `rows`: each cell read from the store, its
// block written into it, and all of them stored through store_cells's
// checks (a refused cell stores none).  Rows past the value's blocks are
// stored again unchanged.
std::optional<CellRefusal> rewrite_rows(WriteData& data, std::uint64_t col, const ColumnDesc& desc,
                                        const std::vector<RecordValue>& blocks, const Slice& slice,
                                        std::uint64_t first, std::span<const std::uint64_t> rows) {
  const std::uint64_t cols[] = {col};
  const qv::table::StoreView view = qv::table::take_view(data, cols);
  std::vector<PlacedCell> cells;
  cells.reserve(rows.size());
  for (std::uint64_t row : rows) {
    ArrayValue cell;
    if (std::optional<CellRefusal> refused = cell_to_rewrite(view, col, desc, row, cell)) return refused;
    const std::uint64_t i = row - first;
    if (i < blocks.size()) {
      if (std::optional<CellRefusal> refused = write_block(desc, row, cell, *blocks[i].as_array(), slice)) {
        return refused;
      }
    }
    if (cell.data.size() == 0) cell.data = ArrayData(std::vector<double>{});
    cells.push_back(PlacedCell{row, RecordValue(std::move(cell))});
  }
  return store_cells(data, col, cells);
}

// ---- The slice way: a fixed-shape column of fixed-width elements
//
// The general way holds a row's cell twice (the cell read as a value and
// the cell stored from it).  Here each row's block goes to the store as a
// slice (WritableTable::put_slice): into the row's written cell, or held as
// the slice itself over the stored cell until the flush.

// Whether a block holds elements of `type` of `elem` bytes each, as the
// column's buffered cells do, so that the store can take them as they are.
bool holds_cell_elements(const ArrayValue& block, DataType type, std::uint64_t elem) {
  if (block.data.element_type() != type) return false;
  return std::visit(
      [&](const auto& elems) { return sizeof(typename std::decay_t<decltype(elems)>::value_type) == elem; },
      static_cast<const ArrayDataVariant&>(block.data));
}

// The bytes of a block's elements where they lie.
const std::uint8_t* block_bytes(const ArrayValue& block) {
  return std::visit([](const auto& elems) { return reinterpret_cast<const std::uint8_t*>(elems.data()); },
                    static_cast<const ArrayDataVariant&>(block.data));
}

// Whether the one-copy way serves the call: a fixed-shape column of
// fixed-width elements, every row in the table (of `nrow` rows), the slice
// inside the column's cells and each block of the column's element type.
// False: the general way serves it (and names what is wrong), so that a
// refused call stores nothing.
bool in_place_serves(const ColumnDesc& desc, const std::vector<RecordValue>& blocks, const Slice& slice,
                     std::uint64_t first, std::uint64_t n, std::uint64_t nrow) {
  if (slice.no_position || desc.fixed_shape() == nullptr || !encodable_element_type(desc.data_type)) return false;
  const std::optional<std::uint64_t> elem = qv::table::raw_element_size(desc.data_type);
  if (!elem || n == 0 || first + n > nrow || first + n < first) return false;
  const std::vector<std::uint64_t> cell_shape = qv::table::raw_cell_shape(desc);
  if (cell_shape.size() != slice.begin.size()) return false;
  for (std::size_t axis = 0; axis < cell_shape.size(); ++axis) {
    if (slice.begin[axis] + slice.count[axis] > cell_shape[axis]) return false;
  }
  std::uint64_t block_elems = 1;
  for (std::uint64_t count : slice.count) block_elems *= count;
  return std::all_of(blocks.begin(), blocks.end(), [&](const RecordValue& block) {
    const ArrayValue* array = block.as_array();
    return array != nullptr && array->size() == block_elems && holds_cell_elements(*array, desc.data_type, *elem);
  });
}

// The store readied for the change, and column `col` still the one the
// call looked up by `name` (not removed or renamed by another thread since).
std::optional<CellRefusal> ready_column(WriteData& data, std::uint64_t col, std::string_view name) {
  if (auto ready = prepare_change(data); !ready) return CellRefusal{CellRefusal::Kind::Runtime, ready.error().message()};
  const std::vector<ColumnDesc>& columns = data.writable.desc().columns;
  if (col >= columns.size() || columns[static_cast<std::size_t>(col)].name != name) {
    return CellRefusal{CellRefusal::Kind::Runtime, WriteTableError::no_such_column(std::string(name)).message()};
  }
  return std::nullopt;
}

// Steps 3 and 4 for the whole call, the store held throughout (readied for
// the change once): no reader and no flush comes between its rows, and no
// other writer between a cell read and its rewrite.  Each row's block goes
// to the store as a slice where the store takes it that way (a long run
// of rows a block of whole cells at a time), the rows it does not
// rewritten whole; else every row the general way.  A refusal on
// the slice way after its first row (a stored cell that cannot be read)
// leaves the rows before it stored.
std::optional<CellRefusal> write_slices(WriteData& data, std::uint64_t col, std::string_view name,
                                        std::vector<RecordValue>& blocks, const Slice& slice, std::uint64_t first,
                                        std::uint64_t n) {
  if (std::optional<CellRefusal> refused = ready_column(data, col, name)) return refused;
  const ColumnDesc desc = data.writable.desc().columns[static_cast<std::size_t>(col)];
  std::vector<std::uint64_t> rows;
  if (!in_place_serves(desc, blocks, slice, first, n, data.writable.nrow())) {
    for (std::uint64_t i = 0; i < n; ++i) rows.push_back(first + i);
    return rewrite_rows(data, col, desc, blocks, slice, first, rows);
  }
  // Rows past the value's would be stored again unchanged: nothing to do.
  const std::uint64_t given = std::min<std::uint64_t>(n, blocks.size());
  std::vector<const std::uint8_t*> parts;
  parts.reserve(static_cast<std::size_t>(given));
  for (std::uint64_t i = 0; i < given; ++i) parts.push_back(block_bytes(*blocks[i].as_array()));
  Result<std::uint64_t, WriteTableError> many =
      qv::table::put_slice_rows(data, col, first, qv::table::PartPlace{slice.begin, slice.count}, parts);
  if (!many) return CellRefusal{CellRefusal::Kind::Runtime, many.error().message()};
  for (std::uint64_t i = *many; i < given; ++i) {
    ArrayValue& block = *blocks[i].as_array();
    CellSlice part{slice.begin, slice.count, std::move(block.data)};
    Result<bool, WriteTableError> put = data.writable.put_slice(col, first + i, std::move(part), data.snapshot);
    if (!put) return CellRefusal{CellRefusal::Kind::Runtime, put.error().message()};
    if (*put) {
      data.dirty = true;
    } else {
      block.data = std::move(part.elements);  // not taken: the general way writes the cell
      rows.push_back(first + i);
    }
  }
  if (rows.empty()) return std::nullopt;
  return rewrite_rows(data, col, desc, blocks, slice, first, rows);
}

// ---- The array way: a NumPy value over a long run of rows
//
// Cut into per-row blocks, a value over many rows costs a value per row
// before anything is written.  A NumPy array prepared as putcol prepares
// it (cast to the column's dtype, every element checked) is read where it
// lies instead, each row's part at its place in the array, when the core's
// block way takes the whole call; else the call goes the way above.

// A value's rows' parts where they lie: a C-contiguous array of the
// column's elements in host order, an axis per cell axis after the rows.
struct PartArray {
  PyRef array;
  std::vector<std::uint64_t> block;  // a row's part, C order
  std::uint64_t rows = 0;
};

// The value as a PartArray for the n rows first.., when it is a NumPy
// array of a row for each of them (and at least kSliceRowsMin) for a
// fixed-shape column of fixed-width elements; nothing otherwise, with the
// exception set when the value is refused.
std::optional<PartArray> part_array(TableHandle& handle, std::uint64_t col, const ColumnDesc& desc, PyObject* value,
                                    std::uint64_t first, std::uint64_t n) {
  if (!PyArray_Check(value) || desc.fixed_shape() == nullptr || !encodable_element_type(desc.data_type)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> elem = qv::table::raw_element_size(desc.data_type);
  const std::size_t axes = qv::table::raw_cell_shape(desc).size();
  PyArrayObject* given = convert::as_array(value);
  if (!elem || static_cast<std::size_t>(PyArray_NDIM(given)) != axes + 1 ||
      static_cast<std::uint64_t>(PyArray_DIM(given, 0)) < std::max(n, qv::table::kSliceRowsMin) ||
      PyArray_SIZE(given) == 0) {
    return std::nullopt;
  }
  std::optional<PyRef> cast = value_as_column_array(handle, col, value, first, n);
  if (!cast) return std::nullopt;
  auto* prepared = reinterpret_cast<PyArrayObject*>(cast->get());
  if (!PyArray_ISNOTSWAPPED(prepared) || static_cast<std::uint64_t>(PyArray_ITEMSIZE(prepared)) != *elem ||
      static_cast<std::size_t>(PyArray_NDIM(prepared)) != axes + 1) {
    return std::nullopt;
  }
  PartArray out;
  out.array = PyRef(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(prepared)));
  if (!out.array) return std::nullopt;
  const npy_intp* dims = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(out.array.get()));
  out.rows = std::min<std::uint64_t>(static_cast<std::uint64_t>(dims[0]), n);
  for (std::size_t axis = 1; axis <= axes; ++axis) out.block.push_back(static_cast<std::uint64_t>(dims[axis]));
  return out;
}

// The array way under one hold of the store: every row's part written by
// the core's block way, or none (false: the call takes the way above).
bool write_part_array(TableHandle& handle, std::uint64_t col, std::string_view name, const PartArray& parts,
                      const Slice& slice, std::uint64_t first) {
  StoreRef store = writable_store(handle);
  if (!store) return false;
  std::optional<CellRefusal> refused;
  std::uint64_t done = 0;
  {
    // The array's owner is kept off it by the interpreter lock's absence
    // only in this process's writers: a part is read where it lies.
    std::optional<convert::ArrayBorrow> borrow = convert::ArrayBorrow::take(
        reinterpret_cast<PyArrayObject*>(parts.array.get()), convert::ArrayBorrow::Mode::Shared);
    if (!borrow) return false;
    const auto* data = static_cast<const std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(parts.array.get())));
    std::uint64_t part_bytes = static_cast<std::uint64_t>(PyArray_ITEMSIZE(reinterpret_cast<PyArrayObject*>(parts.array.get())));
    for (std::uint64_t n : parts.block) part_bytes *= n;
    std::vector<const std::uint8_t*> rows;
    rows.reserve(static_cast<std::size_t>(parts.rows));
    for (std::uint64_t i = 0; i < parts.rows; ++i) rows.push_back(data + i * part_bytes);
    ReleaseGil unlocked;
    std::unique_lock<std::mutex> hold = lock_mutex(store->mutex);
    const ReleaseIfUnchanged unchanged{*store};
    refused = ready_column(store->data, col, name);
    if (!refused) {
      Result<std::uint64_t, WriteTableError> put = qv::table::put_slice_rows(
          store->data, col, first, qv::table::PartPlace{slice.begin, slice.count}, rows);
      if (!put) {
        refused = CellRefusal{CellRefusal::Kind::Runtime, put.error().message()};
      } else {
        done = *put;
      }
    }
  }
  if (refused) {
    refused->raise();
    return false;
  }
  return done == parts.rows;
}

}  // namespace

bool putcolslice(TableHandle& handle, std::string_view column, PyObject* value, const std::vector<std::int64_t>& blc,
                 const std::vector<std::int64_t>& trc, std::int64_t startrow, std::int64_t nrow) {
  ReadResult<std::uint64_t> col = col_index(handle, column);
  if (!col) {
    col.error().raise();
    return false;
  }
  std::optional<std::uint64_t> from_end = row_or_raise(startrow, handle.row_count(), PyExc_RuntimeError, column);
  if (!from_end) return false;
  const auto start = static_cast<std::int64_t>(std::min<std::uint64_t>(*from_end, INT64_MAX));
  std::optional<std::uint64_t> rows = rows_of(value, nrow);
  if (!rows) return false;
  const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(*rows, INT64_MAX));
  if (qv::table::slice_writes_whole(blc, trc)) return putcol(handle, column, value, start, n);
  if (!handle.writable()) {
    value_error("table is not writable");
    return false;
  }
  const ColumnDesc desc = handle.desc().columns[*col];
  if (!desc.kind.is_array()) {
    type_error(fmt::format("column {}: putcolslice writes parts of array cells; the column holds single {} values",
                           desc.name, desc.data_type.name()));
    return false;
  }
  const auto first = static_cast<std::uint64_t>(start);
  if (n > 0) {
    std::optional<PartArray> parts = part_array(handle, *col, desc, value, first, static_cast<std::uint64_t>(n));
    if (!parts && PyErr_Occurred() != nullptr) return false;
    if (parts) {
      std::optional<Slice> slice = slice_of(desc.name, parts->block, blc, trc);
      if (!slice) return false;
      if (!slice->no_position) {
        if (write_part_array(handle, *col, desc.name, *parts, *slice, first)) return true;
        if (PyErr_Occurred() != nullptr) return false;
      }
    }
  }
  std::optional<std::vector<RecordValue>> blocks =
      blocks_of(handle, *col, desc, value, first, static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1)));
  if (!blocks) return false;
  const ArrayValue& shape_of = *blocks->front().as_array();
  std::optional<Slice> slice =
      slice_of(desc.name, std::vector<std::uint64_t>(shape_of.shape.begin(), shape_of.shape.end()), blc, trc);
  if (!slice) return false;
  StoreRef store = writable_store(handle);
  if (!store) return false;
  std::optional<CellRefusal> refused;
  {
    // Readying the change may wait for another writer of the table; the
    // blocks and cells below are plain values.
    ReleaseGil unlocked;
    std::unique_lock<std::mutex> hold = lock_mutex(store->mutex);
    const ReleaseIfUnchanged unchanged{*store};
    refused = write_slices(store->data, *col, desc.name, *blocks, *slice, first, static_cast<std::uint64_t>(n));
  }
  if (refused) {
    refused->raise();
    return false;
  }
  return true;
}

namespace {

constexpr const char* kPutcolsliceParams[] = {"column", "value", "blc", "trc", "startrow", "nrow"};
constexpr Signature kPutcolsliceSig{"putcolslice", kPutcolsliceParams, 4};

}  // namespace

PyObject* table_putcolslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kPutcolsliceSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::vector<std::int64_t> blc;
  std::vector<std::int64_t> trc;
  std::int64_t startrow = 0;
  std::int64_t nrow = 0;
  if (!convert_arg(*bound, 2, to_i64_list, blc) || !convert_arg(*bound, 3, to_i64_list, trc) ||
      !convert_arg(*bound, 4, to_i64, startrow) || !convert_arg(*bound, 5, to_i64, nrow)) {
    return nullptr;
  }
  PyRef keep = PyRef::borrow(self);  // the handle stays alive for the whole call
  if (!putcolslice(handle_of(self), *name, bound->get(1), blc, trc, startrow, nrow)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace qv::python::tables
