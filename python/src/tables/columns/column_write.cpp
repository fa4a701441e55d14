// Column writes of the Python class `table` (see column_write.h).
//
// 1. The checks of one cell (fit rule, element count, fixed shape) and its
//    store into the shared writable store.
// 2. Python values to cells, in steps every way in takes in this order:
//    classify (what the value is, found once by convert::classify_value and
//    kept with it: a NumPy array of numbers, an object array, a list or
//    tuple, a dict, a NumPy or Python scalar of a known kind),
//    prepare (an array cast once to the column's dtype, each element the
//    cast changes checked by the value rule first), then either the typed
//    buffer stored whole (store_buffer, putcol) or the cells made from it
//    (cells_of: arrays cut along their first axis, lists and object arrays
//    item by item as Python values) and fitted by put_cells.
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
#include "convert/from_py.h"
#include "convert/narrowing.h"
#include "convert/ndarray.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/numpy_api.h"
#include "datafile/datafile.h"
#include "record/json.h"
#include "record/numpy_names.h"
#include "tabledesc/type_name.h"
#include "tables/columns/column_read.h"
#include "tables/stored_value.h"
#include "util/format.h"

namespace qv::python::tables {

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

bool name_column_in_error(std::string_view column) {
  prefix_error(fmt::format("column {}: ", column));
  return false;
}

namespace {

// Fits every cell to the store's column `col` and checks its row, then
// stores them all and marks the store dirty: a refused cell stores nothing.
// A column index past the store's description goes straight to the writer,
// which reports the missing column.  Touches no Python object.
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
  }
  for (PlacedCell& cell : cells) {
    Result<void, WriteTableError> stored = data.writable.putcell(col, cell.row, std::move(cell.value));
    if (!stored) return CellRefusal{CellRefusal::Kind::Runtime, stored.error().message()};
    data.dirty = true;
  }
  return std::nullopt;
}

}  // namespace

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

// What the writers need to know of a column before converting values.
struct ColumnFacts {
  std::optional<DataType> type;  // none: a column outside the description
  bool array = false;
  std::string name;
};

// Where the cells made from one value go: `nrow` cells from `first_row`, or
// in single-cell mode the whole value as the one cell of `first_row`.  A
// refusal names the row of the element it refuses.
struct CellPlace {
  std::uint64_t first_row = 0;
  std::uint64_t nrow = 0;
  bool single_cell = false;
  bool python_list = false;  // a list given to putcell: its items are Python values, fractions refused
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A Python value as a table value; a value that has none is refused naming
// the column.
void raise_unfit(const ColumnFacts& facts, std::uint64_t row, tabledesc::FitError error,
                 std::optional<std::uint64_t> element = std::nullopt);

// `obj`, of the kind `kind` classify_value found, converted.
std::optional<RecordValue> table_value(PyObject* obj, convert::ValueKind kind, const ColumnFacts& facts,
                                       std::uint64_t row, std::optional<std::uint64_t> element = std::nullopt) {
  // A number known by its exact value is fitted to the column's own type.
  tabledesc::FitError refusal;
  std::optional<RecordValue> value = convert::value_of_kind(obj, kind, facts.type, &refusal);
  if (value) return value;
  if (PyErr_Occurred() == nullptr) {
    raise_unfit(facts, row, std::move(refusal), element);
  } else {
    prefix_error(fmt::format("column {}: row {}: ", facts.name, row));
  }
  return std::nullopt;
}

// A value no step has classified yet (a putcell value for a scalar column,
// an item of a list): classified here, then converted.
std::optional<RecordValue> table_value(PyObject* obj, const ColumnFacts& facts, std::uint64_t row,
                                       std::optional<std::uint64_t> element = std::nullopt) {
  std::optional<convert::ValueKind> kind = convert::classify_value(obj);
  if (!kind) {
    prefix_error(fmt::format("column {}: row {}: ", facts.name, row));
    return std::nullopt;
  }
  return table_value(obj, *kind, facts, row, element);
}

// NumPy buffers truncate fractions into integer columns, as their casts do;
// Python scalars and lists refuse them.
constexpr tabledesc::FitFrom kFromNumpy{true, false};
constexpr tabledesc::FitFrom kFromPython{false, false};

// Raises the refusal of the value of `row` (TypeError for a wrong kind,
// ValueError for a value out of range); for an array column the element
// `element` of the cell.
void raise_unfit(const ColumnFacts& facts, std::uint64_t row, tabledesc::FitError error,
                 std::optional<std::uint64_t> element) {
  if (facts.array && facts.type && !error.target.is_array()) {
    error.target = facts.type->array_type();
    error.element = element;
  }
  const std::string text = fmt::format("column {}: row {}: {}", facts.name, row, error.message());
  if (error.is_kind_error()) {
    type_error(text);
  } else {
    value_error(text);
  }
}

// Before `value` (a NumPy array or scalar) is cast to the column's dtype or
// cut into cells: the first element of the cells to be written that the
// column's type cannot hold is refused.  The elements past the cells are
// not looked at; they are cut off after the cast.  False with the exception
// set.
bool check_value(PyObject* value, const ColumnFacts& facts, const CellPlace& place, tabledesc::FitFrom from) {
  if (!facts.type) return true;
  // Elements per cell: an array column's cells are cut along the first axis.
  std::uint64_t per_cell = 1;
  if (facts.array && !place.single_cell && PyArray_Check(value)) {
    PyArrayObject* arr = convert::as_array(value);
    for (int axis = 1; axis < PyArray_NDIM(arr); ++axis) {
      per_cell = saturating_mul(per_cell, static_cast<std::uint64_t>(PyArray_DIM(arr, axis)));
    }
    per_cell = std::max<std::uint64_t>(per_cell, 1);
  }
  const std::uint64_t limit =
      place.single_cell ? std::numeric_limits<std::uint64_t>::max() : saturating_mul(place.nrow, per_cell);
  std::optional<convert::Unfit> unfit = convert::first_unfit(value, *facts.type, limit, from);
  if (!unfit) return false;
  if (!unfit->found) return true;
  raise_unfit(facts, place.single_cell ? place.first_row : saturating_add(place.first_row, unfit->index / per_cell),
              unfit->error, place.single_cell ? unfit->index : unfit->index % per_cell);
  return false;
}

// getattr(obj, name), or an empty PyRef with no exception when the object
// has no such attribute; nothing with the exception set for other failures.
std::optional<PyRef> optional_attr(PyObject* obj, const char* name) {
  PyRef attr(PyObject_GetAttrString(obj, name));
  if (attr) return attr;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
  PyErr_Clear();
  return PyRef();
}

// The dtype of a value by its kind and, as the column dtypes are named, its
// name (none when the pair has none): read from a NumPy array's descriptor,
// or through the `dtype` attribute of another object that has one.  Empty
// optional with the exception set when a lookup fails.
struct DtypeName {
  char kind = 0;
  std::optional<std::string_view> name;
};

std::optional<DtypeName> dtype_name(PyObject* value) {
  if (PyArray_Check(value)) {
    PyArray_Descr* descr = PyArray_DESCR(convert::as_array(value));
    return DtypeName{descr->kind, record::np_kind_itemsize(std::string(1, descr->kind),
                                                           static_cast<std::int64_t>(PyDataType_ELSIZE(descr)))};
  }
  PyRef dtype(PyObject_GetAttrString(value, "dtype"));
  if (!dtype) return std::nullopt;
  PyRef kind(PyObject_GetAttrString(dtype.get(), "kind"));
  if (!kind) return std::nullopt;
  std::optional<std::string_view> kind_text = to_str(kind.get());
  if (!kind_text) return std::nullopt;
  PyRef itemsize_obj(PyObject_GetAttrString(dtype.get(), "itemsize"));
  if (!itemsize_obj) return std::nullopt;
  std::optional<std::int64_t> itemsize = to_i64(itemsize_obj.get());
  if (!itemsize) return std::nullopt;
  return DtypeName{kind_text->empty() ? '\0' : kind_text->front(), record::np_kind_itemsize(*kind_text, *itemsize)};
}

// `array` cast with its astype method to `target` unless its dtype already
// has that name; every element the cast would change is checked by the
// value rule first.
std::optional<PyRef> cast_to(PyRef array, std::string_view target, const ColumnFacts& facts,
                             const CellPlace& place, tabledesc::FitFrom from) {
  std::optional<DtypeName> have = dtype_name(array.get());
  if (!have) return std::nullopt;
  if (have->name && *have->name == target) return array;
  // Only the rows that become cells are cast (the rest would be cut off
  // after the cast, and NumPy warns of a NaN it casts): the leading rows of
  // an array whose rows are its cells, an array column's or a one-axis
  // array's.
  if (!place.single_cell && PyArray_Check(array.get())) {
    PyArrayObject* arr = convert::as_array(array.get());
    const int ndim = PyArray_NDIM(arr);
    if ((ndim == 1 || (ndim > 1 && facts.array)) && static_cast<std::uint64_t>(PyArray_DIM(arr, 0)) > place.nrow) {
      array.reset(PySequence_GetSlice(array.get(), 0, static_cast<Py_ssize_t>(place.nrow)));
      if (!array) return std::nullopt;
    }
  }
  if (!check_value(array.get(), facts, place, from)) return std::nullopt;
  PyRef cast(PyObject_CallMethod(array.get(), "astype", "s", std::string(target).c_str()));
  if (!cast) return std::nullopt;
  return cast;
}

// ---- Step 1: what a value is, found once at the way in.

// A Python value as the put path sees it.  Every later step dispatches on
// the kind; none looks at the object's type again.
struct Input {
  enum class Kind : std::uint8_t {
    Array,        // a NumPy array, not of objects or texts (numbers of either byte order, date-times, bytes)
    ObjectArray,  // a NumPy object array: its elements are Python values
    Sequence,     // a list or tuple (a NumPy text array as its tolist())
    Dict,         // a string-array dict or a row dict
    Foreign,      // another object with a dtype: cast by its own astype
    Plain,        // any other Python object, NumPy scalars too (fitted as Python values are, never cast)
  };
  Kind kind = Kind::Plain;
  PyRef value;
  tabledesc::FitFrom from = kFromNumpy;       // how an Array's elements are fitted
  convert::ValueKind as_value{};              // what `value` is as a table value, when taken as one
};

// An array the put path made in place of the value (a cast, a list made an
// array) replaces it in `in`, with its kind.
void take_array(Input& in, PyRef array, Input::Kind kind) {
  in.as_value = PyArray_Check(array.get()) && PyArray_NDIM(convert::as_array(array.get())) == 0
                    ? convert::ValueKind::ZeroAxis
                    : convert::ValueKind::Array;
  in.value = std::move(array);
  in.kind = kind;
}

// NumPy texts as Python texts (tolist), as a table holds them: a list, or
// one str.  False with the exception set.
bool take_texts(Input& in) {
  in.value.reset(PyObject_CallMethod(in.value.get(), "tolist", nullptr));
  if (!in.value) return false;
  const bool list = PyList_Check(in.value.get());
  in.kind = list ? Input::Kind::Sequence : Input::Kind::Plain;
  in.as_value = list ? convert::ValueKind::List : convert::ValueKind::Text;
  return true;
}

// Whether `obj` is of a built-in type that has no dtype.
bool builtin_scalar(PyObject* obj) {
  return obj == Py_None || PyBool_Check(obj) || PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) ||
         PyUnicode_CheckExact(obj) || PyComplex_CheckExact(obj);
}

// Step 1: the kind of `given`, from what the one classification of Python
// values (convert::classify_value) found it to be.  A masked array is
// refused here, naming the column; NumPy texts become Python texts
// (tolist), as a table holds them.
std::optional<Input> input_of(PyObject* given, convert::ValueKind as_value, std::string_view column) {
  Input in{Input::Kind::Plain, PyRef::borrow(given), kFromNumpy, as_value};
  switch (as_value) {
    case convert::ValueKind::Masked:
      convert::refuse_masked();
      name_column_in_error(column);
      return std::nullopt;
    case convert::ValueKind::Dict: in.kind = Input::Kind::Dict; break;
    case convert::ValueKind::List:
    case convert::ValueKind::Tuple: in.kind = Input::Kind::Sequence; break;
    case convert::ValueKind::ZeroAxis:
    case convert::ValueKind::Array: {
      const char kind = PyArray_DESCR(convert::as_array(given))->kind;
      if (kind == 'U' && !take_texts(in)) return std::nullopt;
      if (kind != 'U') in.kind = kind == 'O' ? Input::Kind::ObjectArray : Input::Kind::Array;
      break;
    }
    default:
      if (PyArray_IsScalar(given, Unicode)) {
        if (!take_texts(in)) return std::nullopt;
      } else if (!PyArray_IsScalar(given, Generic) && !builtin_scalar(given)) {
        std::optional<PyRef> dtype = optional_attr(given, "dtype");
        if (!dtype) return std::nullopt;
        if (*dtype) in.kind = Input::Kind::Foreign;
      }
      break;
  }
  return in;
}

// Step 1 for a value not classified yet.
std::optional<Input> classify(PyObject* given, std::string_view column) {
  std::optional<convert::ValueKind> as_value = convert::classify_value(given);
  if (!as_value) return std::nullopt;
  return input_of(given, *as_value, column);
}

// Step 2: an Array cast to the column's dtype (every element the cast would
// change checked by the value rule first; a column without a dtype only
// checks), another object with a dtype cast by its own astype and
// classified again.  The other kinds are taken as they are.  False with the
// exception set.
bool prepare(Input& in, const ColumnFacts& facts, const CellPlace& place) {
  if (in.kind != Input::Kind::Array && in.kind != Input::Kind::Foreign) return true;
  const std::optional<std::string_view> column_np = record::data_type_to_np(facts.type);
  if (in.kind == Input::Kind::Foreign) {
    std::optional<DtypeName> have = dtype_name(in.value.get());
    if (!have) return false;
    if (have->kind == 'U') return take_texts(in);
    if (have->kind == 'O') {
      in.kind = PyList_Check(in.value.get()) ? Input::Kind::Sequence : Input::Kind::Plain;
      return true;
    }
    if (!column_np) return true;
  }
  if (!column_np) return check_value(in.value.get(), facts, place, in.from);
  std::optional<PyRef> cast = cast_to(std::move(in.value), *column_np, facts, place, in.from);
  if (!cast) return false;
  if (PyArray_Check(cast->get())) {
    take_array(in, std::move(*cast), Input::Kind::Array);
  } else {
    in.value = std::move(*cast);  // another object's astype: an object of its own type again
  }
  return true;
}

// The elements [from, to) of `data` as data of the same element type.
ArrayData data_range(const ArrayData& data, std::uint64_t from, std::uint64_t to) {
  return std::visit(
      [from, to](const auto& elements) -> ArrayData {
        using Vec = std::decay_t<decltype(elements)>;
        const auto first = elements.begin() + static_cast<std::ptrdiff_t>(from);
        return ArrayData(Vec(first, elements.begin() + static_cast<std::ptrdiff_t>(to)));
      },
      static_cast<const ArrayDataVariant&>(data));
}

// One Python item (of a list, tuple or object array) for `row` as a table
// value, fitted to the column's type by the rule for Python values when
// `fit` (an item past the written cells is only converted); `element`: its
// place in an array cell.
std::optional<RecordValue> python_item(PyObject* item, const ColumnFacts& facts, std::uint64_t row,
                                       std::optional<std::uint64_t> element, bool fit) {
  std::optional<RecordValue> value = table_value(item, facts, row, element);
  if (!value || !fit || !facts.type) return value;
  Result<RecordValue, tabledesc::FitError> fitted = tabledesc::fit_scalar(*facts.type, std::move(*value), kFromPython);
  if (!fitted) {
    raise_unfit(facts, row, fitted.error(), element);
    return std::nullopt;
  }
  return std::move(*fitted);
}

// The elements of a NumPy object array, in logical C order: the first
// `limit` of them, the written cells' elements, each a python_item.
std::optional<std::vector<RecordValue>> object_elements(PyObject* value, const ColumnFacts& facts,
                                                        const CellPlace& place, std::uint64_t per_cell,
                                                        std::uint64_t limit) {
  PyRef flat(PyArray_Ravel(reinterpret_cast<PyArrayObject*>(value), NPY_CORDER));
  if (!flat) return std::nullopt;
  const Py_ssize_t count = PySequence_Size(flat.get());
  if (count < 0) return std::nullopt;
  std::vector<RecordValue> elements;
  elements.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), limit)));
  for (Py_ssize_t elem_idx = 0; elem_idx < count && static_cast<std::uint64_t>(elem_idx) < limit; ++elem_idx) {
    PyRef element(PySequence_GetItem(flat.get(), elem_idx));
    if (!element) return std::nullopt;
    const auto index = static_cast<std::uint64_t>(elem_idx);
    const std::uint64_t row = place.single_cell ? place.first_row : saturating_add(place.first_row, index / per_cell);
    std::optional<RecordValue> converted =
        python_item(element.get(), facts, row, place.single_cell ? index : index % per_cell, true);
    if (!converted) return std::nullopt;
    elements.push_back(std::move(*converted));
  }
  return elements;
}

// The items of a list or tuple, each a python_item (only the items that
// become written cells are fitted).  A list is read while the index is
// below both its length at the start and its current length: a conversion
// may shorten it.
std::optional<std::vector<RecordValue>> sequence_cells(PyObject* seq, const ColumnFacts& facts,
                                                       const CellPlace& place) {
  const bool is_list = PyList_Check(seq);
  const Py_ssize_t initial = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  std::vector<RecordValue> cells;
  cells.reserve(static_cast<std::size_t>(initial));
  for (Py_ssize_t item_idx = 0; item_idx < initial; ++item_idx) {
    if (is_list && item_idx >= PyList_GET_SIZE(seq)) break;
    PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(seq, item_idx) : PyTuple_GET_ITEM(seq, item_idx));
    const auto index = static_cast<std::uint64_t>(item_idx);
    const bool written = place.single_cell || index < place.nrow;
    const std::uint64_t row = place.single_cell ? place.first_row : saturating_add(place.first_row, index);
    std::optional<RecordValue> cell = python_item(item.get(), facts, row, std::nullopt, written);
    if (!cell) return std::nullopt;
    cells.push_back(std::move(*cell));
  }
  return cells;
}

// A double array (as NumPy makes a list mixing integers and floats) with an
// element of 2^53 or more in magnitude, where doubles no longer hold every
// integer.
bool holds_inexact_integers(PyObject* value) {
  if (!PyArray_Check(value)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(array)) return false;
  const std::span<const double> elements(static_cast<const double*>(PyArray_DATA(array)),
                                         static_cast<std::size_t>(PyArray_SIZE(array)));
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  return std::any_of(elements.begin(), elements.end(), [](double x) { return std::fabs(x) >= kExactLimit; });
}

bool is_object_array(PyObject* value) {
  return PyArray_Check(value) && PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value))->type_num == NPY_OBJECT;
}

// One Python value as the one cell of a scalar column (an array is refused
// there by the value rule).
std::optional<std::vector<RecordValue>> single_cell_of(PyObject* value, convert::ValueKind kind,
                                                       const ColumnFacts& facts, const CellPlace& place) {
  std::optional<RecordValue> single = table_value(value, kind, facts, place.first_row);
  if (!single) return std::nullopt;
  if (single->as_array() != nullptr && !facts.array) {
    if (facts.type) {
      raise_unfit(facts, place.first_row, tabledesc::fit_scalar(*facts.type, std::move(*single), kFromPython).error());
    } else {
      type_error(fmt::format("column {}: row {}: cannot store an array in a column of single values", facts.name,
                             place.first_row));
    }
    return std::nullopt;
  }
  std::vector<RecordValue> cells;
  cells.push_back(std::move(*single));
  return cells;
}

// Step 3 for a scalar column: one cell per item of a sequence or element of
// an array (object arrays element by element as Python values), one for a
// single value.
std::optional<std::vector<RecordValue>> scalar_column_cells(Input& in, const ColumnFacts& facts,
                                                            const CellPlace& place) {
  switch (in.kind) {
    case Input::Kind::Sequence: return sequence_cells(in.value.get(), facts, place);
    case Input::Kind::ObjectArray: {
      const std::uint64_t limit = place.single_cell ? std::numeric_limits<std::uint64_t>::max() : place.nrow;
      return object_elements(in.value.get(), facts, place, 1, limit);
    }
    case Input::Kind::Array: {
      std::optional<PyRef> native = convert::in_native_order(in.value.get());
      if (!native) return std::nullopt;
      std::optional<convert::TypedArray> typed = convert::numpy_to_array_typed(native->get());
      if (!typed) return std::nullopt;
      if (typed->handled) return typed->array.elements();
      return single_cell_of(native->get(), in.as_value, facts, place);
    }
    default: return single_cell_of(in.value.get(), in.as_value, facts, place);
  }
}

// Fitted scalar values of one kind as the element list of `type`.
ArrayData element_list(DataType type, std::vector<RecordValue>& values) {
  ArrayData data = ArrayData::empty_of(type).value_or(ArrayData(std::vector<std::string>{}));
  std::visit(
      [&](auto& list) {
        using E = typename std::decay_t<decltype(list)>::value_type;
        using V = std::conditional_t<std::is_same_v<E, BoolElem>, bool, E>;
        list.reserve(values.size());
        for (RecordValue& v : values) {
          if (V* element = v.get_if<V>()) list.push_back(E(std::move(*element)));
        }
      },
      static_cast<ArrayDataVariant&>(data));
  return data;
}

// An object array for an array column: its elements fitted one by one to the
// column's element type, then cut into cells as a typed array is.
std::optional<std::vector<RecordValue>> object_array_cells(PyObject* value, const ColumnFacts& facts,
                                                           const CellPlace& place) {
  PyArrayObject* arr = convert::as_array(value);
  std::vector<std::uint32_t> shape;
  for (int axis = 0; axis < PyArray_NDIM(arr); ++axis) {
    const npy_intp length = PyArray_DIM(arr, axis);
    if (static_cast<std::uint64_t>(length) > UINT32_MAX) {
      value_error("putcol: an array axis is longer than 4294967295");
      return std::nullopt;
    }
    shape.push_back(static_cast<std::uint32_t>(length));
  }
  std::uint64_t per_cell = 1;
  if (!place.single_cell) {
    for (std::size_t axis = 1; axis < shape.size(); ++axis) per_cell = saturating_mul(per_cell, shape[axis]);
    per_cell = std::max<std::uint64_t>(per_cell, 1);
  }
  // Only the leading rows that become cells are converted.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (!place.single_cell && !shape.empty() && shape.front() > place.nrow) {
    shape.front() = static_cast<std::uint32_t>(place.nrow);
    limit = saturating_mul(place.nrow, per_cell);
  }
  std::optional<std::vector<RecordValue>> elements = object_elements(value, facts, place, per_cell, limit);
  if (!elements) return std::nullopt;
  const DataType type = facts.type.value_or(DataType(DataType::String));
  const ArrayValue whole{std::move(shape), element_list(type, *elements)};
  return ndarray_cells_typed(whole, place.nrow, place.single_cell);
}

// With NumPy's ValueError of a list it could not make one array of set:
// the refusal naming the first row whose cell has another shape than the
// first row's.  Any other failure is left as it is.
void refuse_ragged_rows(PyObject* numpy, PyObject* seq, const ColumnFacts& facts, const CellPlace& place) {
  PyObject* raised_type = nullptr;
  PyObject* raised = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&raised_type, &raised, &trace);
  PyRef items(PySequence_List(seq));
  std::optional<std::string> first_shape;
  for (Py_ssize_t at = 0; items && at < PyList_GET_SIZE(items.get()); ++at) {
    PyRef shape(PyObject_CallMethod(numpy, "shape", "O", PyList_GET_ITEM(items.get(), at)));
    PyRef text(shape ? PyObject_Str(shape.get()) : nullptr);
    std::optional<std::string_view> view = text ? to_str(text.get()) : std::nullopt;
    if (!view) break;
    if (!first_shape) {
      first_shape = std::string(*view);
    } else if (*view != *first_shape) {
      Py_XDECREF(raised_type);
      Py_XDECREF(raised);
      Py_XDECREF(trace);
      PyErr_Clear();
      value_error(fmt::format("column {}: row {}: a list of cells of shapes {} and {}: the cells of one list make "
                              "one array, so they need one shape (putcell or putvarcol take cells of any shape)",
                              facts.name, saturating_add(place.first_row, static_cast<std::uint64_t>(at)),
                              *first_shape, *view));
      return;
    }
  }
  PyErr_Clear();
  PyErr_Restore(raised_type, raised, trace);
}

// A list or tuple for an array column as NumPy makes it an array (texts,
// and integers past what a double holds, as an object array of the items),
// classified and prepared as an array given so would be.
bool sequence_as_array(Input& in, const ColumnFacts& facts, const CellPlace& place) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  PyObject* seq = in.value.get();
  // Texts are taken item by item (NumPy would make the numbers among them
  // text); numbers as NumPy makes them an array, checked and cast as one.
  const bool texts = facts.type && *facts.type == DataType::String;
  PyRef array(texts ? PyObject_CallMethod(numpy.get(), "asarray", "Os", seq, "object")
                    : PyObject_CallMethod(numpy.get(), "asarray", "O", seq));
  if (!array) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) refuse_ragged_rows(numpy.get(), seq, facts, place);
    return name_column_in_error(facts.name);
  }
  // Integers mixed with floats come out as doubles, which hold integers
  // exactly only up to 2^53: past that the items are fitted one by one,
  // as Python gave them, so that none is stored rounded.
  if (facts.type && tabledesc::is_integer_type(*facts.type) && holds_inexact_integers(array.get())) {
    array.reset(PyObject_CallMethod(numpy.get(), "asarray", "Os", seq, "object"));
    if (!array) return false;
  }
  const bool objects = is_object_array(array.get());
  take_array(in, std::move(array), objects ? Input::Kind::ObjectArray : Input::Kind::Array);
  if (objects) return true;
  in.from = place.python_list ? kFromPython : kFromNumpy;
  return prepare(in, facts, place);
}

// Step 3 for an array column: cells cut from an array along its first axis
// (in single-cell mode the whole value), object arrays element by element,
// a string-array dict as one cell.
std::optional<std::vector<RecordValue>> array_column_cells(Input& in, const ColumnFacts& facts,
                                                           const CellPlace& place) {
  if (in.kind == Input::Kind::Dict) {
    // A string-array dict is one cell, whatever the row count.
    std::optional<RecordValue> strings = convert::py_to_string_array(in.value.get());
    if (!strings) return std::nullopt;
    std::vector<RecordValue> cells;
    cells.push_back(std::move(*strings));
    return cells;
  }
  if (in.kind == Input::Kind::Sequence && !sequence_as_array(in, facts, place)) return std::nullopt;
  if (in.kind == Input::Kind::ObjectArray) return object_array_cells(in.value.get(), facts, place);
  if (in.kind != Input::Kind::Array) return single_cell_of(in.value.get(), in.as_value, facts, place);
  std::optional<PyRef> native = convert::in_native_order(in.value.get());
  if (!native) return std::nullopt;
  std::optional<convert::TypedArray> typed = convert::numpy_to_array_typed(native->get());
  if (!typed) return std::nullopt;
  if (typed->handled) {
    // Plain C++ over the copy: a large one lets other threads run.
    const ReleaseGil unlocked(static_cast<std::uint64_t>(PyArray_NBYTES(convert::as_array(native->get()))) >= kReleaseGilFrom);
    return ndarray_cells_typed(typed->array, place.nrow, place.single_cell);
  }
  // Only arrays of a column without a dtype get here uncast (a Char column
  // given numbers): refused by the array's element type.
  PyRef dtype_text(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(convert::as_array(native->get())))));
  std::optional<std::string_view> name = dtype_text ? to_str(dtype_text.get()) : std::nullopt;
  if (!name) return std::nullopt;
  raise_unfit(facts, place.first_row,
              tabledesc::fit_detail::make_error(tabledesc::FitErrorKind::WrongKind,
                                                facts.type.value_or(DataType(DataType::String)), {},
                                                fmt::format("NumPy {} array", *name)));
  return std::nullopt;
}

// Steps 2 and 3: the cells of a classified value for the column of `facts`.
std::optional<std::vector<RecordValue>> cells_of(Input& in, const ColumnFacts& facts, const CellPlace& place) {
  if (!prepare(in, facts, place)) return std::nullopt;
  if (facts.array) return array_column_cells(in, facts, place);
  return scalar_column_cells(in, facts, place);
}

// value_to_cells for the column of `facts`.
std::optional<std::vector<RecordValue>> cells_for(const ColumnFacts& facts, PyObject* value,
                                                  const CellPlace& place) {
  std::optional<Input> in = classify(value, facts.name);
  if (!in) return std::nullopt;
  return cells_of(*in, facts, place);
}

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

std::vector<RecordValue> ndarray_cells_typed(const ArrayValue& whole, std::uint64_t nrow,
                                             bool single_cell) {
  std::vector<RecordValue> cells;
  if (whole.shape.empty()) return cells;
  const std::vector<std::uint32_t> cell_shape =
      single_cell ? whole.shape : std::vector<std::uint32_t>(whole.shape.begin() + 1, whole.shape.end());
  const std::uint64_t count = whole.size();
  // Cells without elements (an axis of length 0) are cells all the same:
  // one per row along the first axis (in single-cell mode the one cell),
  // each stored empty or refused by the column's shape, never dropped.
  const std::optional<std::uint64_t> product = shape_product(cell_shape);
  const std::uint64_t rows = single_cell ? 1 : whole.shape.front();
  if (!product || *product == 0 || count == 0) {
    if (count != 0) return cells;  // elements, yet a cell axis of 0: not a shape NumPy makes
    const std::uint64_t ncells = std::min(nrow, rows);
    cells.reserve(static_cast<std::size_t>(ncells));
    for (std::uint64_t cell_idx = 0; cell_idx < ncells; ++cell_idx) {
      cells.emplace_back(ArrayValue{cell_shape, data_range(whole.data, 0, 0)});
    }
    return cells;
  }
  const std::uint64_t size = *product;
  const std::uint64_t ncells = std::min(nrow, count / size + (count % size != 0 ? 1 : 0));
  cells.reserve(static_cast<std::size_t>(ncells));
  for (std::uint64_t cell_idx = 0; cell_idx < ncells; ++cell_idx) {
    const std::uint64_t from = cell_idx * size;
    const std::uint64_t to = std::min(from + size, count);
    cells.emplace_back(ArrayValue{cell_shape, data_range(whole.data, from, to)});
  }
  return cells;
}

std::optional<std::vector<RecordValue>> value_to_cells(TableHandle& handle, std::uint64_t col,
                                                       PyObject* value, std::uint64_t first_row,
                                                       std::uint64_t nrow, bool array_column,
                                                       bool single_cell) {
  ColumnFacts facts = column_facts(handle, col);
  facts.array = array_column;
  return cells_for(facts, value, CellPlace{first_row, nrow, single_cell});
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

// `value` converted as one whole cell for `row` by the casts and cutting of
// putcol in single-cell mode.  A list or an array of one or more axes for a
// scalar column becomes an array value, which the column then refuses.
std::optional<RecordValue> whole_cell(const ColumnFacts& facts, PyObject* value, convert::ValueKind kind,
                                      std::uint64_t row, bool python_list = false) {
  using convert::ValueKind;
  const bool many = kind == ValueKind::List || kind == ValueKind::Tuple || kind == ValueKind::Array ||
                    (kind == ValueKind::Masked && PyArray_NDIM(convert::as_array(value)) > 0);
  if (!facts.array && many) {
    return table_value(value, kind, facts, row);  // an array value, which the scalar column refuses
  }
  std::optional<Input> in = input_of(value, kind, facts.name);
  if (!in) return std::nullopt;
  std::optional<std::vector<RecordValue>> cells = cells_of(*in, facts, CellPlace{row, 1, true, python_list});
  if (!cells) return std::nullopt;
  // An empty array gives the one-cell cut nothing: it is stored as
  // converted, an empty array cell, as putcell stores it.
  if (cells->empty()) return table_value(value, kind, facts, row);
  return std::move(cells->back());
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
      if (auto ready = prepare_change(data_of); !ready) {
        refused = CellRefusal{CellRefusal::Kind::Runtime, ready.error().message()};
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
  // The store takes a copy of an array's cells.
  if (PyArray_Check(value)) note_memory_need(static_cast<std::uint64_t>(PyArray_NBYTES(convert::as_array(value))));
  const ColumnFacts facts = column_facts(handle, *col);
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
  std::int64_t nrow = -1;  // must be an int when given; has no effect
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
