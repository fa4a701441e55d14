// Column writes of the Python class `table` (see column_write.h).
//
// 1. The checks of one cell (fit rule, element count, fixed shape) and its
//    store into the shared writable store.
// 2. Python values to cells: the facts of the column the conversion of
//    convert/cells.h needs; the typed buffer of an array stored whole
//    (store_buffer, putcol) or the cells made from it fitted by put_cells.
// 3. The writers: putcol with its string-array dict and row dict forms,
//    putvarcol, store_col_len.
// 4. The Python methods.
#include "tables/columns/column_write.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "convert/borrow.h"
#include "convert/cells.h"
#include "convert/from_py.h"
#include "convert/narrowing.h"
#include "convert/ndarray.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/numpy_api.h"
#include "datafile/datafile.h"
#include "record/json.h"
#include "record/numpy_names.h"
#include "table/merged_view.h"
#include "tabledesc/type_name.h"
#include "tables/columns/column_read.h"
#include "tables/stored_value.h"
#include "util/format.h"

namespace qv::python::tables {

using convert::CellPlace;
using convert::cells_for;
using convert::cells_of;
using convert::classify;
using convert::ColumnFacts;
using convert::data_range;
using convert::Input;
using convert::kFromPython;
using convert::name_column_in_error;
using convert::prepare;
using convert::raise_unfit;
using convert::saturating_add;
using convert::table_value;
using convert::whole_cell;

// ---------------------------------------------------------------------------
// 1. One cell: checks and store

PyObject* CellRefusal::raise() const {
  switch (kind) {
    case Kind::Type: return type_error(text);
    case Kind::Value: return value_error(text);
    case Kind::Runtime: break;
  }
  return err(std::string_view(text));
}

CellRefusal refusal_of(const ColumnDesc& column, std::uint64_t row, const tabledesc::FitError& error) {
  return CellRefusal{error.is_kind_error() ? CellRefusal::Kind::Type : CellRefusal::Kind::Value,
                     fmt::format("column {}: row {}: {}", column.name, row, error.message())};
}

namespace {

// The refusal of a cell the column's storage cannot hold beside its other
// cells: a ValueError, as a shape the value rule refuses.
CellRefusal storage_refusal(const ColumnDesc& column, const qv::table::CellFault& fault) {
  return CellRefusal{CellRefusal::Kind::Value, fmt::format("column {}: row {}: {}", column.name, fault.row, fault.why)};
}

}  // namespace

std::optional<CellRefusal> store_cells(WriteData& data, std::uint64_t col, std::span<PlacedCell> cells) {
  const std::vector<ColumnDesc>& columns = data.writable.desc().columns;
  if (col < columns.size()) {
    const ColumnDesc& column = columns[static_cast<std::size_t>(col)];
    const std::uint64_t nrow = data.writable.nrow();
    for (PlacedCell& cell : cells) {
      if (cell.row >= nrow) {
        return CellRefusal{CellRefusal::Kind::Runtime,
                           fmt::format("column {}: {}", column.name,
                                       WriteTableError::row_out_of_range(cell.row, nrow).message())};
      }
      Result<RecordValue, tabledesc::FitError> fitted = tabledesc::fit_cell(column, std::move(cell.value), {});
      if (!fitted) return refusal_of(column, cell.row, fitted.error());
      cell.value = std::move(*fitted);
    }

    // What the column's storage cannot hold beside its other cells (a
    // tiled column's one cell shape, its cells from row 0 on) is refused
    // here, not at a flush, where it would hold back every other change.
    std::vector<std::pair<std::uint64_t, const RecordValue*>> placed;
    placed.reserve(cells.size());
    for (const PlacedCell& cell : cells) placed.emplace_back(cell.row, &cell.value);
    if (std::optional<qv::table::CellFault> fault =
            qv::table::storage_fault(qv::table::put_target(data), col, placed)) {
      return storage_refusal(column, *fault);
    }
  }
  for (PlacedCell& cell : cells) {
    Result<void, WriteTableError> stored = data.writable.putcell(col, cell.row, std::move(cell.value));
    if (!stored) return CellRefusal{CellRefusal::Kind::Runtime, stored.error().message()};
    data.dirty = true;
  }
  return std::nullopt;
}

bool put_cells(TableHandle& handle, std::uint64_t col, std::vector<PlacedCell> cells) {
  StoreRef store = writable_store(handle);
  if (!store) return false;
  std::optional<CellRefusal> refused;
  {
    // Readying the change may wait for another writer of the table.
    ReleaseGil unlocked;  // no Python object below: the cells are plain values
    std::unique_lock<std::mutex> hold = lock_mutex(store->mutex);
    const ReleaseIfUnchanged unchanged{*store};
    if (auto ready = prepare_change(store->data); !ready) {
      refused = CellRefusal{CellRefusal::Kind::Runtime, ready.error().message()};
    } else {
      refused = store_cells(store->data, col, cells);
    }
  }
  if (refused) {
    refused->raise();
    return false;
  }
  return true;
}

bool put_cell(TableHandle& handle, std::uint64_t col, std::uint64_t row, RecordValue value) {
  std::vector<PlacedCell> cells;
  cells.push_back(PlacedCell{row, std::move(value)});
  return put_cells(handle, col, std::move(cells));
}

// ---------------------------------------------------------------------------
// 2. Python values to cells

namespace {

// Read under the handle's locks without copying the description: putcell
// asks for every array it is given.
ColumnFacts column_facts(TableHandle& handle, std::uint64_t col) {
  const auto facts_of = [col](const TableDesc& desc) -> ColumnFacts {
    if (col >= desc.columns.size()) return {};
    const ColumnDesc& column = desc.columns[static_cast<std::size_t>(col)];
    return {column.data_type, column.kind.is_array(), column.name};
  };
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store = handle.inner_.store()) {
    std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
    return facts_of((*store)->data.writable.desc());
  }
  return facts_of((*handle.inner_.snapshot())->desc());
}

}  // namespace

std::optional<std::vector<RecordValue>> value_to_cells(TableHandle& handle, std::uint64_t col,
                                                       PyObject* value, std::uint64_t first_row,
                                                       std::uint64_t nrow, bool array_column,
                                                       bool single_cell) {
  ColumnFacts facts = column_facts(handle, col);
  facts.array = array_column;
  return cells_for(facts, value, CellPlace{first_row, nrow, single_cell});
}

std::optional<PyRef> value_as_column_array(TableHandle& handle, std::uint64_t col, PyObject* value,
                                           std::uint64_t first_row, std::uint64_t nrow) {
  if (!PyArray_Check(value)) return std::nullopt;
  ColumnFacts facts = column_facts(handle, col);
  facts.array = true;
  if (!facts.type || !record::data_type_to_np(facts.type)) return std::nullopt;
  std::optional<Input> in = classify(value, facts.name);
  if (!in || in->kind != Input::Kind::Array) return std::nullopt;
  if (!prepare(*in, facts, CellPlace{first_row, nrow, false}) || !PyArray_Check(in->value.get())) {
    return std::nullopt;
  }
  return std::move(in->value);
}

// ---------------------------------------------------------------------------
// 3. The writers

namespace {

// A decimal row key: an optional single "+" and at least one digit, value
// below 2^64.
std::optional<std::uint64_t> parse_row_key(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct RowEntry {
  std::uint64_t key = 0;
  PyObject* value = nullptr;  // borrowed from the items list kept by the caller
};

enum class RowKeys : std::uint8_t {
  PutcolDict,  // one "r" removed; keys not starting with "r" are skipped
  Varcol,      // every leading "r" removed; every key counts
};

// The row entries of a row dict, sorted by key (stably: a later entry of the
// same key is written last).  Every key is checked before anything is
// written: ValueError "bad row key {}".  `items` receives the dict's items,
// which keep the values alive.
std::optional<std::vector<RowEntry>> row_entries(PyObject* dict, RowKeys rule, PyRef& items) {
  items.reset(PyDict_Items(dict));
  if (!items) return std::nullopt;
  std::vector<RowEntry> entries;
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    PyObject* item = PyList_GET_ITEM(items.get(), item_idx);
    std::optional<std::string_view> key = to_str(PyTuple_GET_ITEM(item, 0));
    if (!key) return std::nullopt;
    std::string_view digits = *key;
    if (rule == RowKeys::PutcolDict) {
      if (digits.empty() || digits.front() != 'r') continue;
      digits.remove_prefix(1);
    } else {
      while (!digits.empty() && digits.front() == 'r') digits.remove_prefix(1);
    }
    std::optional<std::uint64_t> row = parse_row_key(digits);
    if (!row) {
      value_error(fmt::format("bad row key {}", *key));
      return std::nullopt;
    }
    entries.push_back(RowEntry{*row, PyTuple_GET_ITEM(item, 1)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RowEntry& a, const RowEntry& b) { return a.key < b.key; });
  return entries;
}


// Writes each entry's value as one cell at row_of(entry.key).  Every value
// is converted and checked before the first is stored, so a value that
// cannot be converted (or that the column cannot hold) stores nothing.
template <class RowOf>
bool put_entries(TableHandle& handle, std::uint64_t col, const std::vector<RowEntry>& entries,
                 RowOf&& row_of) {
  const ColumnFacts facts = column_facts(handle, col);
  std::vector<PlacedCell> cells;
  cells.reserve(entries.size());
  for (const RowEntry& entry : entries) {
    const std::uint64_t row = row_of(entry.key);
    std::optional<convert::ValueKind> kind = convert::classify_value(entry.value);
    if (!kind) return name_column_in_error(facts.name);
    std::optional<RecordValue> cell = whole_cell(facts, entry.value, *kind, row);
    if (!cell) return false;
    cells.push_back(PlacedCell{row, std::move(*cell)});
  }
  return put_cells(handle, col, std::move(cells));
}

// putcol's string-array dict: the first axis runs over rows from `start`,
// each cell taking the strings of the other axes.
bool put_string_array_dict(TableHandle& handle, std::uint64_t col, PyObject* value, std::uint64_t start) {
  std::optional<RecordValue> converted = convert::value_of_kind(value, convert::ValueKind::Dict);
  if (!converted) return false;
  const ArrayValue* array = converted->as_array();
  if (array == nullptr) {
    type_error(fmt::format("expected a string array dict, got {}", record::debug_form(*converted)));
    return false;
  }
  const std::vector<std::string>* texts = array->data.get_if<std::string>();
  if (texts == nullptr) {
    type_error("expected string array data");
    return false;
  }
  if (array->shape.empty()) {
    value_error("string array dict has no shape");
    return false;
  }
  const std::vector<std::uint32_t> cell_shape(array->shape.begin() + 1, array->shape.end());
  const std::optional<std::uint64_t> per_cell = shape_product(cell_shape);
  const std::uint64_t rows = array->shape.front();
  // The conversion checked the count against the shape; a cell never reads
  // past the strings, whatever happens.
  if (!per_cell || *per_cell * rows != texts->size()) {
    value_error("putcol: string array dict holds the wrong number of strings");
    return false;
  }
  std::vector<PlacedCell> cells;
  cells.reserve(static_cast<std::size_t>(rows));
  for (std::uint64_t row_idx = 0; row_idx < rows; ++row_idx) {
    ArrayValue cell{cell_shape, data_range(array->data, row_idx * *per_cell, (row_idx + 1) * *per_cell)};
    cells.push_back(PlacedCell{saturating_add(start, row_idx), RecordValue(std::move(cell))});
  }
  return put_cells(handle, col, std::move(cells));
}

// Whether a dict holds both "shape" and "array"; nothing with the error set.
std::optional<bool> is_string_array_dict(PyObject* dict) {
  for (const char* key : {"shape", "array"}) {
    PyRef key_obj(PyUnicode_FromString(key));
    if (!key_obj) return std::nullopt;
    const int has = PyDict_Contains(dict, key_obj.get());
    if (has < 0) return std::nullopt;
    if (has == 0) return false;
  }
  return true;
}

}  // namespace

namespace {

// Step 3, the whole-array form of putcol for columns that buffer their
// cells columnar: the prepared array (of the column's dtype, either byte
// order) is copied once into the store as consecutive cells of rows
// start.. (along its first axis for an array column), swapped in the copy
// when it is of the other byte order.  Nothing (with no exception set)
// when the value or the column takes the cell-by-cell way instead: fewer
// than two axes for an array column, or cells whose shape the column does
// not take; that way then gives the same cells, or the refusal.  False
// with the exception set on failure.
std::optional<bool> store_buffer(TableHandle& handle, std::uint64_t col, const ColumnFacts& facts,
                                 PyObject* value, std::uint64_t start, std::uint64_t n) {
  if (!PyArray_Check(value) || !facts.type || !record::data_type_to_np(facts.type)) return std::nullopt;
  auto* array = convert::as_array(value);
  if (!PyTypeNum_ISNUMBER(PyArray_DESCR(array)->type_num)) return std::nullopt;
  const int ndim = PyArray_NDIM(array);
  if (ndim < (facts.array ? 2 : 1)) return std::nullopt;
  const bool swapped = !PyArray_ISNOTSWAPPED(array);
  PyRef contiguous(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(array)));
  if (!contiguous) return false;
  auto* c_array = reinterpret_cast<PyArrayObject*>(contiguous.get());
  const npy_intp* dims = PyArray_DIMS(c_array);
  std::vector<std::uint32_t> cell_shape;
  std::uint64_t rows = 0;
  if (facts.array) {
    for (int axis = 1; axis < ndim; ++axis) {
      if (dims[axis] < 1 || static_cast<std::uint64_t>(dims[axis]) > UINT32_MAX) return std::nullopt;
      cell_shape.push_back(static_cast<std::uint32_t>(dims[axis]));
    }
    rows = static_cast<std::uint64_t>(dims[0]);
  } else {
    rows = static_cast<std::uint64_t>(PyArray_SIZE(c_array));
  }
  const std::uint64_t count = std::min(rows, n);
  const std::uint64_t cell_bytes =
      static_cast<std::uint64_t>(PyArray_ITEMSIZE(c_array)) * shape_product(cell_shape).value_or(1);
  const auto* data = static_cast<const std::uint8_t*>(PyArray_DATA(c_array));
  const auto item_bytes = static_cast<std::size_t>(PyArray_ITEMSIZE(c_array));
  const bool complex_items = PyArray_ISCOMPLEX(c_array);
  std::vector<std::uint8_t> bytes;
  {
    // The copy of a large array takes long: other threads run meanwhile.
    // The borrow keeps this module's own writers out of the array's memory
    // (`contiguous` keeps the array alive).
    std::optional<convert::ArrayBorrow> borrow = convert::ArrayBorrow::take(c_array, convert::ArrayBorrow::Mode::Shared);
    if (!borrow) return false;
    const ReleaseGil unlocked(count * cell_bytes >= kReleaseGilFrom);
    bytes.reserve(static_cast<std::size_t>(count * cell_bytes));
    datafile::populate_pages(std::span(bytes.data(), bytes.capacity()));
    bytes.assign(data, data + count * cell_bytes);
    if (swapped) {
      // The other byte order: swapped in the copy, with no array in between.
      convert::swap_bytes(bytes.data(), bytes.size() / item_bytes, item_bytes, complex_items);
    }
  }

  StoreRef store = writable_store(handle);
  if (!store) return false;
  std::optional<CellRefusal> refused;
  bool stored = false;
  {
    ReleaseGil unlocked;
    std::unique_lock<std::mutex> hold = lock_mutex(store->mutex);
    const ReleaseIfUnchanged unchanged{*store};
    WriteData& data_of = store->data;
    const std::vector<ColumnDesc>& columns = data_of.writable.desc().columns;
    // A fixed shape other than the cells' goes the cell-by-cell way, which
    // names the difference.
    bool shape_ok = col < columns.size();
    if (shape_ok && facts.array && columns[col].fixed_shape() == nullptr && columns[col].ndim > 0) {
      shape_ok = cell_shape.size() == static_cast<std::size_t>(columns[col].ndim);
    }
    if (shape_ok && facts.array && columns[col].shape && !columns[col].shape->empty()) {
      const std::vector<std::int64_t>& fixed = *columns[col].shape;
      shape_ok = fixed.size() == cell_shape.size() &&
                 std::equal(fixed.rbegin(), fixed.rend(), cell_shape.begin(),
                            [](std::int64_t a, std::uint32_t b) { return a == static_cast<std::int64_t>(b); });
    }
    if (shape_ok) {
      // Checked once the store is ready: a reload there may change what
      // the column holds.
      std::optional<qv::table::CellFault> fault;
      auto ready = prepare_change(data_of);
      if (ready && facts.array) {
        fault = qv::table::run_storage_fault(qv::table::put_target(data_of), col, start, count, cell_shape);
      }
      if (!ready) {
        refused = CellRefusal{CellRefusal::Kind::Runtime, ready.error().message()};
      } else if (fault) {
        refused = storage_refusal(data_of.writable.desc().columns[col], *fault);
      } else {
        Result<bool, WriteTableError> put =
            data_of.writable.putcol_cells(col, start, count, std::move(bytes), cell_shape);
        if (!put) {
          refused = CellRefusal{CellRefusal::Kind::Runtime, fmt::format("column {}: {}", facts.name, put.error().message())};
          data_of.dirty = true;
        } else if (*put) {
          stored = true;
          data_of.dirty = true;
        }
      }
    }
  }
  if (refused) {
    refused->raise();
    return false;
  }
  if (!stored) return std::nullopt;
  return true;
}

}  // namespace

namespace {

// The numbers of a list, or of a one-axis object array, that are all Python
// floats or all Python ints within 64 bits, gathered in one pass into one
// float64 or int64 array: as those values convert one by one, with no
// object per row.  Nothing (no exception) for anything else, which the
// item-by-item path takes; an empty PyRef with the exception set on failure.
std::optional<PyRef> gather_numbers(PyObject* value) {
  PyObject** items = nullptr;
  npy_intp count = 0;
  if (PyList_CheckExact(value)) {
    items = PySequence_Fast_ITEMS(value);
    count = PyList_GET_SIZE(value);
  } else if (PyArray_CheckExact(value) && PyArray_TYPE(convert::as_array(value)) == NPY_OBJECT &&
             PyArray_NDIM(convert::as_array(value)) == 1 && PyArray_IS_C_CONTIGUOUS(convert::as_array(value))) {
    items = static_cast<PyObject**>(PyArray_DATA(convert::as_array(value)));
    count = PyArray_DIM(convert::as_array(value), 0);
  }
  if (count == 0 || items[0] == nullptr) return std::nullopt;
  const bool floats = PyFloat_CheckExact(items[0]);
  if (!floats && !PyLong_CheckExact(items[0])) return std::nullopt;
  PyRef out(PyArray_SimpleNew(1, &count, floats ? NPY_FLOAT64 : NPY_INT64));
  if (!out) return out;
  void* data = PyArray_DATA(convert::as_array(out.get()));
  if (floats) {
    auto* dst = static_cast<double*>(data);
    for (npy_intp at = 0; at < count; ++at) {
      PyObject* item = items[at];
      if (item == nullptr || !PyFloat_CheckExact(item)) return std::nullopt;
      dst[at] = PyFloat_AS_DOUBLE(item);
    }
  } else {
    auto* dst = static_cast<std::int64_t*>(data);
    for (npy_intp at = 0; at < count; ++at) {
      PyObject* item = items[at];
      if (item == nullptr || !PyLong_CheckExact(item)) return std::nullopt;
      int overflow = 0;
      dst[at] = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) return std::nullopt;  // the item-by-item path names it
    }
  }
  return out;
}

// The rows a putcol value gives: nrow when above 0, else the value's
// length; a single value has none, and is refused saying so.
std::optional<std::uint64_t> rows_given(std::string_view column, PyObject* value, std::int64_t nrow) {
  if (nrow > 0) return static_cast<std::uint64_t>(nrow);
  const Py_ssize_t len = PyObject_Length(value);
  if (len >= 0) return static_cast<std::uint64_t>(len);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
  PyErr_Clear();
  type_error(fmt::format("column {}: putcol takes one value per row (a list, or an array whose first "
                         "axis runs over the rows), not a single {}; give nrow, or use putcell",
                         column, PyArray_Check(value) ? "zero-axis array" : Py_TYPE(value)->tp_name));
  return std::nullopt;
}

// The rows a putcol value brings: a list's items, the first axis of an
// array; none for a single value (a number, a text, a zero-axis array),
// which fills every row asked for.  Nothing with the exception set when
// the length of another object fails otherwise than for having none.
std::optional<std::optional<std::uint64_t>> value_rows(const Input& in) {
  using Rows = std::optional<std::uint64_t>;
  PyObject* value = in.value.get();
  switch (in.kind) {
    case Input::Kind::Array:
    case Input::Kind::ObjectArray: {
      PyArrayObject* arr = convert::as_array(value);
      if (PyArray_NDIM(arr) == 0) return Rows();
      return Rows(static_cast<std::uint64_t>(PyArray_DIM(arr, 0)));
    }
    case Input::Kind::Sequence:
    case Input::Kind::Foreign: {
      const Py_ssize_t len = PyObject_Length(value);
      if (len >= 0) return Rows(static_cast<std::uint64_t>(len));
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
      PyErr_Clear();
      return Rows();
    }
    case Input::Kind::Dict:
    case Input::Kind::Plain: break;
  }
  return Rows();
}

// A single value given with nrow fills the rows: the value repeated, one
// item per row, up to one row past the table's end, whose refusal then
// names the row as a put of that many rows does (never a list of all of a
// huge nrow).  Nothing with the exception set on failure.
std::optional<Input> filled_rows(const Input& in, std::string_view column, std::uint64_t start, std::uint64_t n,
                                 std::uint64_t table_rows) {
  const std::uint64_t room = start < table_rows ? table_rows - start : 0;
  const std::uint64_t items = std::min(n, room + 1);
  PyRef one(PyList_New(1));
  if (!one) return std::nullopt;
  PyList_SET_ITEM(one.get(), 0, PyRef::borrow(in.value.get()).release());
  PyRef repeated(PySequence_Repeat(one.get(), static_cast<Py_ssize_t>(items)));
  if (!repeated) return std::nullopt;
  return classify(repeated.get(), column);
}

// A scalar column given an array of more than one axis: each row would get
// an array.  Refused naming the first row.
bool refuse_arrays_for_scalars(const ColumnFacts& facts, PyObject* value, std::uint64_t start) {
  PyArrayObject* arr = convert::as_array(value);
  std::vector<npy_intp> cell_shape(PyArray_DIMS(arr) + 1, PyArray_DIMS(arr) + PyArray_NDIM(arr));
  raise_unfit(facts, start,
              tabledesc::fit_detail::make_error(tabledesc::FitErrorKind::WrongKind, *facts.type,
                                                fmt::format("of shape [{}]", fmt::join(cell_shape, ", ")), "array"));
  return false;
}

// putcol of a value that is not a dict: classify, (a list of numbers for a
// numeric scalar column gathered into one typed buffer), prepare, then the
// buffer stored whole or the cells made and stored.
bool putcol_rows(TableHandle& handle, std::uint64_t col, const ColumnFacts& facts, Input& in, std::uint64_t start,
                 std::uint64_t n) {
  if (!facts.array && record::data_type_to_np(facts.type) &&
      (in.kind == Input::Kind::Sequence || in.kind == Input::Kind::ObjectArray)) {
    // A list of numbers for a numeric column: one typed buffer, fitted by
    // the rule for Python values (a fraction into an integer column refused).
    if (std::optional<PyRef> gathered = gather_numbers(in.value.get())) {
      if (!*gathered) return false;
      in = Input{Input::Kind::Array, std::move(*gathered), kFromPython};
    }
  }
  const CellPlace place{start, n, false};
  if (in.kind == Input::Kind::Array) {
    if (!prepare(in, facts, place)) return false;
    if (std::optional<bool> whole = store_buffer(handle, col, facts, in.value.get(), start, n)) return *whole;
    if (PyErr_Occurred() != nullptr) return false;
  }
  std::optional<std::vector<RecordValue>> cells = cells_of(in, facts, place);
  if (!cells) return false;
  // A scalar column gets one cell per element whatever the row count; only
  // the requested rows (nrow, else len(value)) are written.
  if (cells->size() > n) cells->resize(static_cast<std::size_t>(n));
  std::vector<PlacedCell> placed;
  placed.reserve(cells->size());
  for (std::size_t cell_idx = 0; cell_idx < cells->size(); ++cell_idx) {
    placed.push_back(PlacedCell{saturating_add(start, cell_idx), std::move((*cells)[cell_idx])});
  }
  return put_cells(handle, col, std::move(placed));
}

// putcol: a string-array dict, a row dict, or rows.
bool putcol_values(TableHandle& handle, std::string_view column, PyObject* value, std::int64_t startrow,
                   std::int64_t nrow) {
  std::optional<std::uint64_t> col = column_of(handle, column);
  if (!col) return false;
  std::optional<std::uint64_t> from_end = row_or_raise(startrow, handle.row_count(), PyExc_RuntimeError, column);
  if (!from_end) return false;
  const std::uint64_t start = *from_end;
  std::optional<Input> in = classify(value, column);
  if (!in) return false;
  if (in->kind == Input::Kind::Dict) {
    std::optional<bool> strings = is_string_array_dict(value);
    if (!strings) return false;
    if (*strings) return put_string_array_dict(handle, *col, value, start);
    PyRef items;
    std::optional<std::vector<RowEntry>> entries = row_entries(value, RowKeys::PutcolDict, items);
    if (!entries) return false;
    return put_entries(handle, *col, *entries,
                       [start](std::uint64_t key) { return saturating_add(key, start); });
  }
  std::optional<std::uint64_t> n = rows_given(column, value, nrow);
  if (!n) return false;
  const ColumnFacts facts = column_facts(handle, *col);
  if (nrow > 0) {
    std::optional<std::optional<std::uint64_t>> counted = value_rows(*in);
    if (!counted) return false;
    if (*counted) {
      if (Result<void, WriteTableError> fits = qv::table::check_row_count(column, **counted, *n); !fits) {
        value_error(fits.error().message());
        return false;
      }
    } else if (!facts.array) {
      // (An array column's cells are refused a single value by the cell rule.)
      std::optional<Input> filled = filled_rows(*in, column, start, *n, handle.row_count());
      if (!filled) return false;
      in = std::move(filled);
    }
  }
  // The store takes a copy of an array's cells.
  if (PyArray_Check(value)) note_memory_need(static_cast<std::uint64_t>(PyArray_NBYTES(convert::as_array(value))));
  if (!facts.array && facts.type && PyArray_Check(value) && PyArray_NDIM(convert::as_array(value)) > 1) {
    return refuse_arrays_for_scalars(facts, value, start);
  }
  return putcol_rows(handle, *col, facts, *in, start, *n);
}

}  // namespace

bool putcol(TableHandle& handle, std::string_view column, PyObject* value, std::int64_t startrow,
            std::int64_t nrow) {
  return putcol_values(handle, column, value, startrow, nrow);
}

std::uint64_t store_col_len(TableHandle& handle, std::uint64_t col) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  const StoreRef* store = handle.inner_.store();
  if (store == nullptr) return 0;
  std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
  const WritableTable& writable = (*store)->data.writable;
  return col < writable.desc().columns.size() ? writable.nrow() : 0;
}

// ---------------------------------------------------------------------------
// 4. The Python methods

namespace {

constexpr const char* kPutcellParams[] = {"column", "row", "value"};
constexpr Signature kPutcellSig{"putcell", kPutcellParams, 3};

constexpr const char* kPutcolParams[] = {"column", "value", "startrow", "nrow"};
constexpr Signature kPutcolSig{"putcol", kPutcolParams, 2};
constexpr Signature kPutcolnpSig{"putcolnp", kPutcolParams, 2};

constexpr const char* kPutvarcolParams[] = {"column", "rows", "startrow", "nrow"};
constexpr Signature kPutvarcolSig{"putvarcol", kPutvarcolParams, 2};

constexpr const char* kStoreColLenParams[] = {"col_idx"};
constexpr Signature kStoreColLenSig{"store_col_len", kStoreColLenParams, 1};

PyObject* putcol_method(const Signature& sig, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> column = bound->str(0);
  if (!column) return nullptr;
  std::int64_t startrow = 0;
  std::int64_t nrow = 0;
  if (!convert_arg(*bound, 2, to_i64, startrow) || !convert_arg(*bound, 3, to_i64, nrow)) {
    return nullptr;
  }
  if (!putcol(handle_of(self), *column, bound->get(1), startrow, nrow)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* table_putcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kPutcellSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> column = bound->str(0);
  if (!column) return nullptr;
  std::int64_t given_row = 0;
  if (!convert_arg(*bound, 1, to_i64, given_row)) return nullptr;
  TableHandle& handle = handle_of(self);
  std::optional<std::uint64_t> col = column_of(handle, *column);
  if (!col) return nullptr;
  std::optional<std::uint64_t> from_end = row_or_raise(given_row, handle.row_count(), PyExc_RuntimeError, *column);
  if (!from_end) return nullptr;
  const std::uint64_t row = *from_end;
  PyObject* given = bound->get(2);
  // An array column's cell is made as putcol makes one cell (arrays cast,
  // lists made arrays), so every value putcol takes is taken here too; any
  // other value (a dict: a record or a string-array dict) is stored as
  // converted, by the value rule.  A text is a text here: only keywords
  // take "Table: ..." as a subtable reference.
  const ColumnFacts facts = column_facts(handle, *col);
  std::optional<convert::ValueKind> kind = convert::classify_value(given);
  if (!kind) return prefix_error(fmt::format("column {}: row {}: ", facts.name, row));
  using convert::ValueKind;
  const bool listed = *kind == ValueKind::List || *kind == ValueKind::Tuple;
  std::optional<RecordValue> value = facts.array && *kind != ValueKind::Dict
                                         ? whole_cell(facts, given, *kind, row, listed)
                                         : table_value(given, *kind, facts, row);
  if (!value) return nullptr;
  if (!put_cell(handle, *col, row, std::move(*value))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* table_putcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return putcol_method(kPutcolSig, self, args, nargs, kwnames);
}

PyObject* table_putcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return putcol_method(kPutcolnpSig, self, args, nargs, kwnames);
}

PyObject* table_putvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::optional<Args> bound = bind(kPutvarcolSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> column = bound->str(0);
  if (!column) return nullptr;
  PyObject* rows = bound->dict(1);
  if (rows == nullptr) return nullptr;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;  // above 0: the rows the dict must give
  if (!convert_arg(*bound, 2, to_i64, startrow) || !convert_arg(*bound, 3, to_i64, nrow)) {
    return nullptr;
  }
  TableHandle& handle = handle_of(self);
  std::optional<std::uint64_t> col = column_of(handle, *column);
  if (!col) return nullptr;
  std::optional<std::uint64_t> from_end = row_or_raise(startrow, handle.row_count(), PyExc_RuntimeError, *column);
  if (!from_end) return nullptr;
  const std::uint64_t start = *from_end;
  PyRef items;
  std::optional<std::vector<RowEntry>> entries = row_entries(rows, RowKeys::Varcol, items);
  if (!entries) return nullptr;
  if (nrow > 0) {
    if (Result<void, WriteTableError> fits =
            qv::table::check_row_count(*column, entries->size(), static_cast<std::uint64_t>(nrow));
        !fits) {
      return value_error(fits.error().message());
    }
  }
  if (!entries->empty()) {
    // Rows are placed relative to the smallest key, so a dict read by
    // getvarcol from startrow s lands back on its rows when written from s.
    const std::uint64_t first = entries->front().key;
    const bool ok = put_entries(handle, *col, *entries, [start, first](std::uint64_t key) {
      return saturating_add(start, key - first);
    });
    if (!ok) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* table_store_col_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::optional<Args> bound = bind(kStoreColLenSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::uint64_t col = 0;
  if (!convert_arg(*bound, 0, to_u64, col)) return nullptr;
  return PyLong_FromUnsignedLongLong(store_col_len(handle_of(self), col));
}

}  // namespace qv::python::tables
