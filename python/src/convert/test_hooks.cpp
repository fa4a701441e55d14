// Internal functions of `quorvel` through which the test suite reaches the
// conversions before any table method uses them (see test_hooks.h), and
// sets the free space the free-space checks see.  A
// "kind" argument names a DataType ("UChar", "ArrayShort", "Table", ...) and
// builds a value of that type from a Python object:
//   scalar types   pyobject_to_record, then cast_scalar_to that type
//   "Table"        a subtable reference holding str(obj)
//   "ArrayString"  py_to_string_array
//   other arrays   numpy_to_record_flat of a NumPy array, each element cast
//                  to the element type, with the array's shape
//   "Record"       a record from a list of (name, kind, obj) triples
// Without a kind the value is pyobject_to_record(obj).
#include "convert/test_hooks.h"

#include <string>
#include <utility>
#include <vector>

#include "convert/column.h"
#include "convert/from_py.h"
#include "convert/ndarray.h"
#include "convert/to_py.h"
#include "core/binding.h"
#include "core/methods.h"
#include "core/errors.h"
#include "datafile/datafile.h"
#include "record/json.h"
#include "util/format.h"

namespace qv::python::convert {

namespace {

// Each hook binds its arguments, builds what a conversion needs and hands the result back to
// Python, directly or as debug text. Hooks that take kinds go through typed_value, which calls
// record_from_triples for records and is called by it for each field, so records can nest. Failure
// travels up as an empty optional, and the hook turns it into nullptr with the Python exception
// still set. set_free_space builds no value: it changes a setting in datafile that lasts beyond
// the call. add_test_hooks makes one function object from each entry of the test_hooks table.
std::optional<DataType> data_type_named(std::string_view name) {
  // The scan compares whole names with case, so "uchar" does not find "UChar".
  for (std::uint8_t idx = 0; idx < DataType::kCount; ++idx) {
    if (DataType::from_index(idx).name() == name) return DataType::from_index(idx);
  }
  // The {:?} format quotes and escapes the name, which keeps blanks and control characters visible
  // in the message.
  value_error(fmt::format("unknown data type name {:?}", name));
  return std::nullopt;
}

// Declared ahead because record_from_triples and typed_value call each other.
std::optional<RecordValue> typed_value(PyObject* kind, PyObject* obj);

std::optional<TableRecord> record_from_triples(PyObject* triples) {
  // A list or tuple is used as it is and another iterable is copied into a list; anything else
  // raises TypeError with this text. The items read below are borrowed from this object.
  PyRef items(PySequence_Fast(triples, "a Record needs a list of (name, kind, value)"));
  if (!items) return std::nullopt;
  TableRecord record;
  // The size is read on each pass because typed_value can run Python code, such as the __str__ of
  // a "Table" object, and that code may change the list.
  for (Py_ssize_t idx = 0; idx < PySequence_Fast_GET_SIZE(items.get()); ++idx) {
    PyObject* triple = PySequence_Fast_GET_ITEM(items.get(), idx);
    PyObject* name = nullptr;
    PyObject* kind = nullptr;
    PyObject* value = nullptr;
    // PyArg_ParseTuple takes a real tuple of exactly three items, so a list of three is refused.
    // The three references it stores are borrowed.
    if (!PyArg_ParseTuple(triple, "OOO", &name, &kind, &value)) return std::nullopt;
    std::optional<std::string_view> text = to_str(name);
    if (!text) return std::nullopt;
    // The kind may be None, or "Record" with a further list of triples as the value.
    std::optional<RecordValue> field = typed_value(kind, value);
    if (!field) return std::nullopt;
    // Appended, not set: the tests also build records with a repeated name.
    RecordDescField desc;
    // The view points into the Python str, so the record needs its own copy of the name.
    desc.name = std::string(*text);
    // The type has to be read before the value is moved away below. Descriptor and value are
    // appended in pairs, so desc.fields[i] describes values[i]; append_repr relies on that.
    desc.data_type = field->data_type();
    record.desc.fields.push_back(std::move(desc));
    record.values.push_back(std::move(*field));
  }
  return record;
}

// Copies the scalars into a vector of the array's element type, one for one. A scalar that does
// not hold a T becomes T{} rather than an error, so the length still fits the shape. BoolElem has
// its own branch because the scalar holds a plain bool, not a BoolElem.
template <class T>
std::vector<T> elements_as(const std::vector<RecordValue>& scalars) {
  std::vector<T> out;
  out.reserve(scalars.size());
  for (const RecordValue& v : scalars) {
    if constexpr (std::is_same_v<T, BoolElem>) {
      out.emplace_back(v.is<bool>() && *v.get_if<bool>());
    } else {
      out.push_back(v.is<T>() ? *v.get_if<T>() : T{});
    }
  }
  return out;
}

// The order of the tests matters. Table, Record and ArrayString are taken out first, so the
// is_array test only has to separate plain scalars from arrays read through NumPy.
std::optional<RecordValue> typed_value(PyObject* kind, PyObject* obj) {
  if (kind == Py_None) return pyobject_to_record(obj);
  std::optional<std::string_view> name = to_str(kind);
  if (!name) return std::nullopt;
  std::optional<DataType> type = data_type_named(*name);
  if (!type) return std::nullopt;
  if (*type == DataType::Table) {
    // Any object with a working str() will do, a path object as well as a str. The view taken from
    // the text is copied into the TableRef before the text is released.
    PyRef text(PyObject_Str(obj));
    if (!text) return std::nullopt;
    std::optional<std::string_view> path = to_str(text.get());
    if (!path) return std::nullopt;
    return RecordValue(TableRef{std::string(*path)});
  }
  if (*type == DataType::Record) {
    std::optional<TableRecord> record = record_from_triples(obj);
    if (!record) return std::nullopt;
    return RecordValue(std::move(*record));
  }
  if (*type == DataType::ArrayString) return py_to_string_array(obj);
  if (!type->is_array()) {
    std::optional<RecordValue> value = pyobject_to_record(obj);
    if (!value) return std::nullopt;
    // The value first gets the type that pyobject_to_record chooses and is then cast, so "Double"
    // with the int 3 passes through both steps.
    return cast_scalar_to(std::move(*value), *type);
  }
  std::optional<FlatElements> flat = numpy_to_record_flat(obj);
  if (!flat) return std::nullopt;
  // An unhandled object is reported without an exception, unlike an empty optional, so the error
  // has to be set here.
  if (!flat->handled) {
    type_error("an array kind needs a NumPy array");
    return std::nullopt;
  }
  // The shape is read only after the handled test, because as_array needs an object already known
  // to be a NumPy array.
  std::optional<std::vector<std::uint32_t>> shape = array_shape(as_array(obj));
  if (!shape) return std::nullopt;
  const DataType element = type->element_type();
  // Casting in place first matters: elements_as does not convert, and would turn an element of
  // another type into zero.
  for (RecordValue& v : flat->elements) v = cast_scalar_to(std::move(v), element);
  ArrayValue array;
  array.shape = std::move(*shape);
  // The case picks the C++ element type. For "ArrayShort" the element type is Short, so the data
  // becomes a vector of std::int16_t. An element type without a case ends in TypeError.
  switch (element) {
    case DataType::Bool: array.data = elements_as<BoolElem>(flat->elements); break;
    case DataType::UChar: array.data = elements_as<std::uint8_t>(flat->elements); break;
    case DataType::Short: array.data = elements_as<std::int16_t>(flat->elements); break;
    case DataType::UShort: array.data = elements_as<std::uint16_t>(flat->elements); break;
    case DataType::Int: array.data = elements_as<std::int32_t>(flat->elements); break;
    case DataType::UInt: array.data = elements_as<std::uint32_t>(flat->elements); break;
    case DataType::Int64: array.data = elements_as<std::int64_t>(flat->elements); break;
    case DataType::Float: array.data = elements_as<float>(flat->elements); break;
    case DataType::Double: array.data = elements_as<double>(flat->elements); break;
    case DataType::Complex: array.data = elements_as<std::complex<float>>(flat->elements); break;
    case DataType::DComplex: array.data = elements_as<std::complex<double>>(flat->elements); break;
    default:
      type_error(fmt::format("no array value of kind {}", *name));
      return std::nullopt;
  }
  return RecordValue(std::move(array));
}

// The debug text of a value: the shared debugging form, except that arrays
// show their element type, shape and elements, e.g. Array(Double, [2],
// [1.0, 2.5]), and records their fields, e.g. Record(a=Bool(true)).
void append_repr(std::string& out, const RecordValue& value) {
  // The payload of a scalar's debugging form: the text inside "Kind(...)".
  auto payload = [](const RecordValue& scalar) {
    // For "Double(2.5)" the bracket is at 6 and the size is 11, so 11 - 6 - 2 = 3 characters are
    // taken from position 7, giving "2.5". Only the first bracket is searched for and only the
    // last character dropped, so brackets inside the payload survive.
    const std::string form = record::debug_form(scalar);
    const std::size_t open = form.find('(');
    return form.substr(open + 1, form.size() - open - 2);
  };
  if (const TableRecord* record = value.as_record()) {
    out += "Record(";
    // The loop counts values but also indexes desc.fields, so the descriptor must have at least as
    // many entries as there are values.
    for (std::size_t idx = 0; idx < record->values.size(); ++idx) {
      if (idx > 0) out += ", ";
      out += record->desc.fields[idx].name;
      out += '=';
      // The nested call appends to the same string, so a record within a record reads
      // Record(a=Record(b=Bool(true))).
      append_repr(out, record->values[idx]);
    }
    out += ')';
  } else if (const ArrayValue* array = value.as_array()) {
    out += fmt::format("Array({}, {}, [", array->data.element_type(), array->shape);
    const std::vector<RecordValue> elements = array->elements();
    for (std::size_t idx = 0; idx < elements.size(); ++idx) {
      if (idx > 0) out += ", ";
      out += payload(elements[idx]);
    }
    out += "])";
  } else {
    out += record::debug_form(value);
  }
}

// Binds (obj, kind=None) and builds the value.
std::optional<RecordValue> value_argument(const Signature& sig, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  // An omitted kind leaves its slot at nullptr, which is treated like an explicit None. The obj
  // slot cannot be nullptr, since both signatures using this helper require one argument.
  return typed_value(bound->get(1) == nullptr ? Py_None : bound->get(1), bound->get(0));
}

// The last number is how many leading parameters are required: obj must be given and kind may be
// left out.
constexpr Signature kRoundtripSig{"_convert_roundtrip", {"obj", "kind"}, 1};
constexpr Signature kReprSig{"_convert_to_value_repr", {"obj", "kind"}, 1};

PyObject* convert_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<RecordValue> value = value_argument(kRoundtripSig, args, nargs, kwnames);
  if (!value) return nullptr;
  // The way back follows the cell rules, so a value of kind "Complex" returns as a tuple of two
  // floats and not as a Python complex.
  return cell_to_py(*value);
}

PyObject* convert_to_value_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  std::optional<RecordValue> value = value_argument(kReprSig, args, nargs, kwnames);
  if (!value) return nullptr;
  std::string text;
  append_repr(text, *value);
  return text_to_py(text);
}

constexpr Signature kColumnSig{"_convert_column", {"cells"}, 1};

// Cells from a list of (kind, value) pairs.
std::optional<std::vector<RecordValue>> cells_argument(PyObject* pairs) {
  PyRef items(PySequence_Fast(pairs, "cells must be a list of (kind, value) pairs"));
  if (!items) return std::nullopt;
  std::vector<RecordValue> cells;
  for (Py_ssize_t idx = 0; idx < PySequence_Fast_GET_SIZE(items.get()); ++idx) {
    PyObject* kind = nullptr;
    PyObject* value = nullptr;
    // Each pair carries its own kind, so one column can mix types, and a kind of None leaves the
    // choice to pyobject_to_record.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), idx), "OO", &kind, &value)) {
      return std::nullopt;
    }
    std::optional<RecordValue> cell = typed_value(kind, value);
    // One bad cell fails the whole call; no partial column is returned.
    if (!cell) return std::nullopt;
    cells.push_back(std::move(*cell));
  }
  return cells;
}

PyObject* convert_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kColumnSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::vector<RecordValue>> cells = cells_argument(bound->get(0));
  if (!cells) return nullptr;
  // An empty list is not an error above: it arrives here as a column without cells.
  return column_to_python(*cells);
}

constexpr Signature kFillSig{"_convert_fill", {"buffer", "cells", "per_cell"}, 3};

PyObject* convert_fill(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kFillSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::vector<RecordValue>> cells = cells_argument(bound->get(1));
  if (!cells) return nullptr;
  const unsigned long long per_cell = PyLong_AsUnsignedLongLong(bound->get(2));
  // The largest unsigned value doubles as the error mark, so only PyErr_Occurred tells a failure
  // from a real 2**64 - 1. A negative number fails with OverflowError.
  if (per_cell == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  if (!fill_buffer_by_dtype(bound->get(0), *cells, per_cell)) return nullptr;
  // The result is what was written into the caller's buffer, so there is nothing else to return.
  Py_RETURN_NONE;
}

constexpr Signature kRecordSig{"_convert_record", {"fields", "table_dir"}, 1};

PyObject* convert_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kRecordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<TableRecord> record = record_from_triples(bound->get(0));
  if (!record) return nullptr;
  std::optional<std::string_view> dir;
  // An omitted table_dir is nullptr and an explicit one may be None; both leave dir empty, which
  // keeps references as stored text.
  if (bound->get(1) != nullptr && bound->get(1) != Py_None) {
    dir = bound->str(1);
    if (!dir) return nullptr;
  }
  // Called directly because cell_to_py passes no directory on for a record.
  return table_record_to_dict_ctx(*record, dir);
}

constexpr Signature kFlatSig{"_convert_flat_repr", {"obj"}, 1};

PyObject* convert_flat_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kFlatSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<FlatElements> flat = numpy_to_record_flat(bound->get(0));
  if (!flat) return nullptr;
  // An unhandled type is a normal answer here and gives None, where typed_value raises TypeError
  // for it.
  if (!flat->handled) Py_RETURN_NONE;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const RecordValue& v : flat->elements) {
    std::string text;
    append_repr(text, v);
    PyRef item(text_to_py(text));
    // PyList_Append takes its own reference, so item gives up its reference at the end of each
    // pass.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr Signature kZerosSig{"_convert_zeros", {"kind", "shape"}, 2};

PyObject* convert_zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kZerosSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view name = bound->texts[0];
  std::optional<DataType> type = data_type_named(name);
  if (!type) return nullptr;
  // The lengths go through to_u32, so a negative one or one above 4294967295 raises OverflowError.
  std::optional<std::vector<std::uint32_t>> shape = to_u32_list(bound->args.get(1));
  if (!shape) return nullptr;
  std::optional<PyRef> zeros = zeros_for_column(*type, widen_shape(*shape));
  // An empty optional means that the type has no such array and becomes None. A null reference
  // inside a filled optional is passed on as nullptr, the failure result.
  if (!zeros) Py_RETURN_NONE;
  return zeros->release();
}

// The free space every later free-space check sees (None: the file
// system's own figure again), so that a full disk can be shown without
// filling one.
PyObject* set_free_space(PyObject*, PyObject* bytes) {
  // Registered with METH_O, so the single argument arrives as it is, without a Signature or the
  // binder.
  if (bytes == Py_None) {
    datafile::set_free_bytes_for_tests(std::nullopt);
    Py_RETURN_NONE;
  }
  std::optional<std::uint64_t> n = to_u64(bytes);
  // A bad argument returns before the setter is called, so the earlier figure stays in force.
  if (!n) return nullptr;
  datafile::set_free_bytes_for_tests(*n);
  Py_RETURN_NONE;
}

// Python keeps a pointer to each entry for as long as its function object lives, so the table must
// have static storage. It has no closing null entry because it is walked as a C++ array.
PyMethodDef test_hooks[] = {
    method<&convert_roundtrip>("_convert_roundtrip",
        "_convert_roundtrip(obj, kind=None)\n--\n\n"
        "Internal, for tests: obj made into a table value and converted back to Python."),
    method<&convert_to_value_repr>("_convert_to_value_repr",
        "_convert_to_value_repr(obj, kind=None)\n--\n\n"
        "Internal, for tests: the debug text of the table value made from obj."),
    method<&convert_column>("_convert_column",
        "_convert_column(cells)\n--\n\n"
        "Internal, for tests: the column result of a list of (kind, value) cells."),
    method<&convert_fill>("_convert_fill",
        "_convert_fill(buffer, cells, per_cell)\n--\n\n"
        "Internal, for tests: fills a NumPy buffer from a list of (kind, value) cells."),
    method<&convert_record>("_convert_record",
        "_convert_record(fields, table_dir=None)\n--\n\n"
        "Internal, for tests: the dict of a record of (name, kind, value) fields."),
    method<&convert_flat_repr>("_convert_flat_repr",
        "_convert_flat_repr(obj)\n--\n\n"
        "Internal, for tests: the debug texts of the flat elements of a NumPy array, or "
        "None when its type is not handled."),
    method<&convert_zeros>("_convert_zeros",
        "_convert_zeros(kind, shape)\n--\n\n"
        "Internal, for tests: the zero-filled array for a column type, or None."),
    {"_set_free_space", set_free_space, METH_O,
     "_set_free_space(bytes)\n--\n\n"
     "Internal, for tests: the free space, in bytes, that every later free-space check "
     "sees; None asks the file system again."},
};

}  // namespace

bool add_test_hooks(PyObject* module) {
  for (PyMethodDef& def : test_hooks) {
    PyRef fn = new_function(&def, module);
    // The attribute is set directly because add_to_module would also list the name in __all__.
    // Functions set before a failure stay on the module.
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return false;
  }
  return true;
}

}  // namespace qv::python::convert
