// Python values as the cells of a column (see cells.h).
#include "convert/cells.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "convert/borrow.h"
#include "convert/narrowing.h"
#include "convert/ndarray.h"
#include "core/errors.h"
#include "record/numpy_names.h"
#include "util/format.h"

namespace qv::python::convert {

std::string refusal_place(const ColumnFacts& facts, std::uint64_t row) {
  return facts.label.empty() ? fmt::format("column {}: row {}", facts.name, row) : facts.label;
}

bool name_column_in_error(std::string_view column) {
  prefix_error(fmt::format("column {}: ", column));
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}


// `obj`, of the kind `kind` classify_value found, converted.
std::optional<RecordValue> table_value(PyObject* obj, convert::ValueKind kind, const ColumnFacts& facts,
                                       std::uint64_t row, std::optional<std::uint64_t> element) {
  // A number known by its exact value is fitted to the column's own type.
  tabledesc::FitError refusal;
  std::optional<RecordValue> value = convert::value_of_kind(obj, kind, facts.type, &refusal);
  if (value) return value;
  if (PyErr_Occurred() == nullptr) {
    raise_unfit(facts, row, std::move(refusal), element);
  } else {
    prefix_error(fmt::format("{}: ", refusal_place(facts, row)));
  }
  return std::nullopt;
}

// A value no step has classified yet (a putcell value for a scalar column,
// an item of a list): classified here, then converted.
std::optional<RecordValue> table_value(PyObject* obj, const ColumnFacts& facts, std::uint64_t row,
                                       std::optional<std::uint64_t> element) {
  std::optional<convert::ValueKind> kind = convert::classify_value(obj);
  if (!kind) {
    prefix_error(fmt::format("{}: ", refusal_place(facts, row)));
    return std::nullopt;
  }
  return table_value(obj, *kind, facts, row, element);
}


// Raises the refusal of the value of `row` (TypeError for a wrong kind,
// ValueError for a value out of range); for an array column the element
// `element` of the cell.
void raise_unfit(const ColumnFacts& facts, std::uint64_t row, tabledesc::FitError error,
                 std::optional<std::uint64_t> element) {
  if (facts.array && facts.type && !error.target.is_array()) {
    error.target = facts.type->array_type();
    error.element = element;
  }
  const std::string text = fmt::format("{}: {}", refusal_place(facts, row), error.message());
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
static bool check_value(PyObject* value, const ColumnFacts& facts, const CellPlace& place, tabledesc::FitFrom from) {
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
static std::optional<PyRef> optional_attr(PyObject* obj, const char* name) {
  PyRef attr(PyObject_GetAttrString(obj, name));
  if (attr) return attr;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
  PyErr_Clear();
  return PyRef();
}

namespace {

// The dtype of a value by its kind and, as the column dtypes are named, its
// name (none when the pair has none): read from a NumPy array's descriptor,
// or through the `dtype` attribute of another object that has one.  Empty
// optional with the exception set when a lookup fails.
struct DtypeName {
  char kind = 0;
  std::optional<std::string_view> name;
};

}  // namespace

static std::optional<DtypeName> dtype_name(PyObject* value) {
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
static std::optional<PyRef> cast_to(PyRef array, std::string_view target, const ColumnFacts& facts,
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


// An array the put path made in place of the value (a cast, a list made an
// array) replaces it in `in`, with its kind.
static void take_array(Input& in, PyRef array, Input::Kind kind) {
  in.as_value = PyArray_Check(array.get()) && PyArray_NDIM(convert::as_array(array.get())) == 0
                    ? convert::ValueKind::ZeroAxis
                    : convert::ValueKind::Array;
  in.value = std::move(array);
  in.kind = kind;
}

// NumPy texts as Python texts (tolist), as a table holds them: a list, or
// one str.  False with the exception set.
static bool take_texts(Input& in) {
  in.value.reset(PyObject_CallMethod(in.value.get(), "tolist", nullptr));
  if (!in.value) return false;
  const bool list = PyList_Check(in.value.get());
  in.kind = list ? Input::Kind::Sequence : Input::Kind::Plain;
  in.as_value = list ? convert::ValueKind::List : convert::ValueKind::Text;
  return true;
}

// Whether `obj` is of a built-in type that has no dtype.
static bool builtin_scalar(PyObject* obj) {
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
static std::optional<RecordValue> python_item(PyObject* item, const ColumnFacts& facts, std::uint64_t row,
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
static std::optional<std::vector<RecordValue>> object_elements(PyObject* value, const ColumnFacts& facts,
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
static std::optional<std::vector<RecordValue>> sequence_cells(PyObject* seq, const ColumnFacts& facts,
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
static bool holds_inexact_integers(PyObject* value) {
  if (!PyArray_Check(value)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(array)) return false;
  const std::span<const double> elements(static_cast<const double*>(PyArray_DATA(array)),
                                         static_cast<std::size_t>(PyArray_SIZE(array)));
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  return std::any_of(elements.begin(), elements.end(), [](double x) { return std::fabs(x) >= kExactLimit; });
}

static bool is_object_array(PyObject* value) {
  return PyArray_Check(value) && PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value))->type_num == NPY_OBJECT;
}

// One Python value as the one cell of a scalar column (an array is refused
// there by the value rule).
static std::optional<std::vector<RecordValue>> single_cell_of(PyObject* value, convert::ValueKind kind,
                                                       const ColumnFacts& facts, const CellPlace& place) {
  std::optional<RecordValue> single = table_value(value, kind, facts, place.first_row);
  if (!single) return std::nullopt;
  if (single->as_array() != nullptr && !facts.array) {
    if (facts.type) {
      raise_unfit(facts, place.first_row, tabledesc::fit_scalar(*facts.type, std::move(*single), kFromPython).error());
    } else {
      type_error(fmt::format("{}: cannot store an array in a column of single values",
                             refusal_place(facts, place.first_row)));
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
static std::optional<std::vector<RecordValue>> scalar_column_cells(Input& in, const ColumnFacts& facts,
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
static ArrayData element_list(DataType type, std::vector<RecordValue>& values) {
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
static std::optional<std::vector<RecordValue>> object_array_cells(PyObject* value, const ColumnFacts& facts,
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
  return ndarray_cells_typed(ArrayValue{std::move(shape), element_list(type, *elements)}, place.nrow,
                             place.single_cell);
}

// With NumPy's ValueError of a list it could not make one array of set:
// the refusal naming the first row whose cell has another shape than the
// first row's.  Any other failure is left as it is.
static void refuse_ragged_rows(PyObject* numpy, PyObject* seq, const ColumnFacts& facts, const CellPlace& place) {
  PyObject* raised_type = nullptr;
  PyObject* raised = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&raised_type, &raised, &trace);
  PyRef items(PySequence_List(seq));
  std::optional<std::string> first_shape;
  for (Py_ssize_t at = 0; items && at < PyList_GET_SIZE(items.get()); ++at) {
    PyRef shape(PyObject_CallMethod(numpy, "shape", "(O)", PyList_GET_ITEM(items.get(), at)));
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
static bool sequence_as_array(Input& in, const ColumnFacts& facts, const CellPlace& place) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  PyObject* seq = in.value.get();
  // Texts are taken item by item (NumPy would make the numbers among them
  // text); numbers as NumPy makes them an array, checked and cast as one.
  const bool texts = facts.type && *facts.type == DataType::String;
  PyRef array(texts ? PyObject_CallMethod(numpy.get(), "asarray", "Os", seq, "object")
                    : PyObject_CallMethod(numpy.get(), "asarray", "(O)", seq));  // a tuple is one argument
  if (!array) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) refuse_ragged_rows(numpy.get(), seq, facts, place);
    return facts.label.empty() ? name_column_in_error(facts.name) : (prefix_error(facts.label + ": "), false);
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
static std::optional<std::vector<RecordValue>> array_column_cells(Input& in, const ColumnFacts& facts,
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
    return ndarray_cells_typed(std::move(typed->array), place.nrow, place.single_cell);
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

std::vector<RecordValue> ndarray_cells_typed(ArrayValue&& whole, std::uint64_t nrow, bool single_cell) {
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
  if (ncells == 1 && size >= count) {
    // One cell of every element (a large slice or cell above all): the
    // converted elements are the cell's, not copied again.
    cells.emplace_back(ArrayValue{cell_shape, std::move(whole.data)});
    return cells;
  }
  cells.reserve(static_cast<std::size_t>(ncells));
  for (std::uint64_t cell_idx = 0; cell_idx < ncells; ++cell_idx) {
    const std::uint64_t from = cell_idx * size;
    const std::uint64_t to = std::min(from + size, count);
    cells.emplace_back(ArrayValue{cell_shape, data_range(whole.data, from, to)});
  }
  return cells;
}

// `value` converted as one whole cell for `row` by the casts and cutting of
// putcol in single-cell mode.  A list or an array of one or more axes for a
// scalar column becomes an array value, which the column then refuses.
std::optional<RecordValue> whole_cell(const ColumnFacts& facts, PyObject* value, convert::ValueKind kind,
                                      std::uint64_t row, bool python_list) {
  using convert::ValueKind;
  const bool many = kind == ValueKind::List || kind == ValueKind::Tuple || kind == ValueKind::Array ||
                    (kind == ValueKind::Masked && (!PyArray_Check(value) || PyArray_NDIM(convert::as_array(value)) > 0));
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

std::optional<RecordValue> array_cell_of(PyObject* value, DataType type, std::string label) {
  const ColumnFacts facts{type, true, {}, std::move(label)};
  std::optional<ValueKind> kind = classify_value(value);
  if (!kind) {
    prefix_error(facts.label + ": ");
    return std::nullopt;
  }
  const bool listed = *kind == ValueKind::List || *kind == ValueKind::Tuple;
  return whole_cell(facts, value, *kind, 0, listed);
}

}  // namespace qv::python::convert
