// putcolslice: a rectangular part of the array cells of a run of rows
// rewritten.  Each cell is read through the handle (the merged view on a
// writable handle, so earlier slice writes before a flush are seen),
// changed in memory, and all of them are stored through put_cells with
// all of its checks (a refused row stores none); the elements are fitted
// to the column's element type first.  A slice that means whole cells is
// handed to putcol.
#include "tables/columns/slice_write.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "convert/from_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "tabledesc/value_fit.h"
#include "tables/columns/column_read.h"
#include "tables/columns/column_write.h"
#include "util/format.h"

namespace qv::python::tables {

namespace {

// Where the value's per-row block lands in a cell: per axis of the value's
// cells (C order) the first cell position and the number of positions.
struct SliceAxes {
  std::vector<std::uint64_t> lengths;  // the value's per-row axis lengths
  std::vector<std::uint64_t> begin;
  std::vector<std::uint64_t> count;
  std::uint64_t per_row = 1;           // elements of one row of the value
};

SliceAxes slice_axes(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& blc,
                     const std::vector<std::int64_t>& trc) {
  SliceAxes out;
  for (std::size_t k = 1; k < shape.size(); ++k) {
    const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(shape[k], 0));
    const std::size_t axis = k - 1;
    const std::uint64_t b = blc[axis] < 0 ? 0 : static_cast<std::uint64_t>(blc[axis]);
    // A negative trc runs as far as the value reaches from blc.
    const std::uint64_t e = trc[axis] >= 0 ? static_cast<std::uint64_t>(trc[axis]) : b + length - 1;
    out.lengths.push_back(length);
    out.begin.push_back(b);
    out.count.push_back(e >= b && length > 0 ? e - b + 1 : 1);
    out.per_row *= length;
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

// Element `at` of `cell` := `value`, whose kind is the cell's element type.
void set_element(ArrayData& cell, std::uint64_t at, const RecordValue& value) {
  std::visit(
      [&](auto& elems) {
        using E = typename std::decay_t<decltype(elems)>::value_type;
        using V = std::conditional_t<std::is_same_v<E, BoolElem>, bool, E>;
        if (const V* v = value.get_if<V>()) elems[static_cast<std::size_t>(at)] = *v;
      },
      static_cast<ArrayDataVariant&>(cell));
}

bool is_whole_cells(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
  return trc.size() == blc.size() && std::all_of(blc.begin(), blc.end(), [](std::int64_t v) { return v <= 0; }) &&
         std::all_of(trc.begin(), trc.end(), [](std::int64_t v) { return v < 0; });
}

}  // namespace

bool putcolslice(TableHandle& handle, std::string_view column, PyObject* value, const std::vector<std::int64_t>& blc,
                 const std::vector<std::int64_t>& trc, std::int64_t startrow, std::int64_t nrow) {
  ReadResult<std::uint64_t> col = col_index(handle, column);
  if (!col) {
    col.error().raise();
    return false;
  }
  const std::int64_t start = std::max<std::int64_t>(startrow, 0);
  std::int64_t n = nrow;
  if (n <= 0) {
    const Py_ssize_t length = PyObject_Length(value);
    if (length < 0) return false;
    n = static_cast<std::int64_t>(length);
  }
  if (is_whole_cells(blc, trc)) return putcol(handle, column, value, start, n);

  std::optional<convert::FlatElements> flat = convert::numpy_to_record_flat(value);
  if (!flat) return false;
  if (!flat->handled) {
    type_error(fmt::format("column {}: putcolslice: unsupported element type", column));
    return false;
  }
  PyRef shape_obj(PyObject_GetAttrString(value, "shape"));
  if (!shape_obj) return false;
  std::optional<std::vector<std::int64_t>> shape = to_i64_list(shape_obj.get());
  if (!shape) return false;
  // A value without axes, or without elements, has nothing to write.
  if (shape->empty() || flat->elements.empty()) {
    value_error("putcolslice: empty value");
    return false;
  }
  const std::size_t axes = shape->size() - 1;
  if (blc.size() < axes || trc.size() < axes) {
    value_error(fmt::format("putcolslice: blc and trc need an entry for each of the {} cell axes of the value",
                            axes));
    return false;
  }
  const SliceAxes slice = slice_axes(*shape, blc, trc);
  const ColumnDesc desc = handle.desc().columns[*col];
  if (!handle.writable()) {
    value_error("table is not writable");
    return false;
  }
  // The column must take arrays, and every element written must fit its
  // element type (a NumPy buffer: fractions into integer types truncated).
  if (!desc.kind.is_array()) {
    const RecordValue probe(ArrayValue{{0}, ArrayData(std::vector<double>{})});
    refusal_of(desc, static_cast<std::uint64_t>(start), tabledesc::fit_cell(desc, probe, {}).error()).raise();
    return false;
  }
  const std::uint64_t written =
      std::min<std::uint64_t>(flat->elements.size(), static_cast<std::uint64_t>(n) * slice.per_row);
  for (std::uint64_t elem_idx = 0; elem_idx < written; ++elem_idx) {
    Result<RecordValue, tabledesc::FitError> fitted =
        tabledesc::fit_scalar(desc.data_type, std::move(flat->elements[elem_idx]), {true, false});
    if (!fitted) {
      tabledesc::FitError error = std::move(fitted).error();
      error.target = desc.data_type.array_type();
      refusal_of(desc, static_cast<std::uint64_t>(start) + elem_idx / slice.per_row, error).raise();
      return false;
    }
    flat->elements[elem_idx] = std::move(*fitted);
  }

  std::vector<PlacedCell> cells;
  cells.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::uint64_t>(start + i);
    ReadResult<RecordValue> read = read_cell(handle, *col, row);
    ArrayValue cell;
    if (read && read->as_array() != nullptr) {
      cell = std::move(*read->as_array());
    } else if (read || read.error().kind == ColumnReadError::Kind::RowOutOfRange) {
      // A row past the end is refused by put_cells below.
      cell = zero_cell(desc);
    } else {
      // Storing a zero cell back would lose the cell's other elements.
      read.error().raise();
      return false;
    }
    // The positions are defined for values whose cells have the cell's axes.
    if (cell.shape.size() != axes) {
      value_error(fmt::format("putcolslice: the value's cells have {} axes, the cells of column {} have {}", axes,
                              desc.name, cell.shape.size()));
      return false;
    }
    std::vector<std::uint64_t> index(axes, 0);
    const std::uint64_t first = static_cast<std::uint64_t>(i) * slice.per_row;
    for (std::uint64_t j = 0; j < slice.per_row && first + j < flat->elements.size(); ++j) {
      // index: j as a multi-index over the value's per-row axes, last fastest.
      std::uint64_t rest = j;
      for (std::size_t k = axes; k-- > 0;) {
        const std::uint64_t length = std::max<std::uint64_t>(slice.lengths[k], 1);
        index[k] = rest % length;
        rest /= length;
      }
      bool inside = true;
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < axes && inside; ++k) {
        const std::uint64_t p = slice.begin[k] + index[k];
        inside = index[k] < slice.count[k] && p < cell.shape[k];
        at = at * cell.shape[k] + p;
      }
      if (inside && at < cell.data.size()) set_element(cell.data, at, flat->elements[first + j]);
    }
    if (cell.data.size() == 0) cell.data = ArrayData(std::vector<double>{});
    cells.push_back(PlacedCell{row, RecordValue(std::move(cell))});
  }
  return put_cells(handle, *col, std::move(cells));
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
