// Python objects as table values (see from_py.h).
//
// Divided into: Python objects to table values, then the scalar cast to a
// column type.
#include "convert/from_py.h"

#include <algorithm>
#include <complex>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "convert/borrow.h"
#include "convert/narrowing.h"
#include "convert/ndarray.h"
#include "core/binding.h"
#include "core/errors.h"
#include "record/json.h"
#include "record/layout.h"
#include "tabledesc/value_fit.h"
#include "util/format.h"

namespace qv::python::convert {

namespace {

// A Python value is a tree of dicts and lists that its conversion walks by
// recursion; `depth` counts the dicts and lists open around the value being
// converted.  A tree deeper than the records a table can read back is refused
// before it exhausts the stack (a dict nested a hundred thousand deep is
// built by a three-line loop).
std::optional<RecordValue> value_at(PyObject* obj, int depth, std::optional<DataType> target = std::nullopt,
                                    tabledesc::FitError* refusal = nullptr);
std::optional<TableRecord> dict_to_record_at(PyObject* dict, int depth);
std::optional<RecordValue> list_to_array_at(PyObject* list, int depth);
std::optional<RecordValue> scalars_to_array(std::vector<RecordValue>& items, std::vector<std::uint32_t> shape);

// Opens one more dict or list level, or sets ValueError when that would pass
// the depth every record reader accepts: kMaxNesting records, the innermost
// of which may still hold an array (a list is no record level of its own).
// Set while a value nested too deep is being refused: the conversion
// unwinds through every level without naming each field.  Reset by every
// conversion from the top.
thread_local bool too_deep_ = false;

bool enter_level(int& depth, bool list) {
  if (depth >= record::kMaxNesting + (list ? 1 : 0)) {
    value_error(fmt::format("record nesting deeper than {} levels", record::kMaxNesting));
    too_deep_ = true;
    return false;
  }
  ++depth;
  return true;
}

// A text for a message: a long one (a number of hundreds of digits) is
// named by its ends and its length.
std::string cut_for_message(std::string_view text) {
  constexpr std::size_t kShown = 24;
  if (text.size() <= 2 * kShown) return std::string(text);
  return fmt::format("{}...{} ({} characters)", text.substr(0, kShown), text.substr(text.size() - 6), text.size());
}

// A value as the user wrote it, for a message: its repr, cut to its ends
// when long; its type's name when it has no repr.
std::string shown(PyObject* obj) {
  PyRef text(PyObject_Repr(obj));
  std::optional<std::string_view> view = text ? to_str(text.get()) : std::nullopt;
  if (!view) {
    PyErr_Clear();
    return fmt::format("<{} object>", Py_TYPE(obj)->tp_name);
  }
  return cut_for_message(*view);
}

// A type's name after "a" or "an".
std::string a_type(PyObject* obj) {
  const std::string_view name = Py_TYPE(obj)->tp_name;
  const bool vowel = !name.empty() && std::string_view("aeiouAEIOU").find(name.front()) != std::string_view::npos;
  return fmt::format("a{} {}", vowel ? "n" : "", name);
}

std::optional<RecordValue> text_value(PyObject* obj);

// The elements of a NumPy text or object array as texts; an object element
// that is neither a str nor None has no text, and is refused.
std::optional<std::vector<std::string>> array_texts(PyArrayObject* arr) {
  PyRef flat(PyArray_Ravel(arr, NPY_CORDER));
  if (!flat) return std::nullopt;
  PyRef items(PySequence_List(flat.get()));
  if (!items) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    PyObject* item = PyList_GET_ITEM(items.get(), item_idx);
    if (item == Py_None) {
      texts.emplace_back();
      continue;
    }
    if (!PyUnicode_Check(item)) {
      type_error(fmt::format("cannot store an object array holding {} ({}) as a table value", shown(item),
                             a_type(item)));
      return std::nullopt;
    }
    std::optional<RecordValue> text = text_value(item);
    if (!text) return std::nullopt;
    texts.push_back(*text->as_string());
  }
  return texts;
}

// An object array whose first element is a number or a Bool: its elements
// as the items of a list are taken (one array of the narrowest kind that
// holds them all), as putcol takes it for a column.
std::optional<bool> holds_numbers(PyArrayObject* arr) {
  if (PyArray_SIZE(arr) == 0) return false;
  PyRef flat(PyArray_Ravel(arr, NPY_CORDER));
  if (!flat) return std::nullopt;
  PyRef first(PySequence_GetItem(flat.get(), 0));
  if (!first) return std::nullopt;
  return first.get() != Py_None && !PyUnicode_Check(first.get());
}

std::optional<RecordValue> object_numbers_value(PyArrayObject* arr, std::vector<std::uint32_t> shape) {
  PyRef flat(PyArray_Ravel(arr, NPY_CORDER));
  if (!flat) return std::nullopt;
  PyRef items(PySequence_List(flat.get()));
  if (!items) return std::nullopt;
  std::vector<RecordValue> values;
  values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    std::optional<RecordValue> value = value_at(PyList_GET_ITEM(items.get(), item_idx), 1);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return scalars_to_array(values, std::move(shape));
}

// An extended-precision array as Double (or DComplex), as a Double column
// takes it: every element checked by the value rule first, so that one past
// the range of Double is refused rather than made an infinity.
std::optional<PyRef> extended_as_double(PyObject* obj, char kind) {
  const DataType wide = kind == 'c' ? DataType::DComplex : DataType::Double;
  std::optional<Unfit> unfit = first_unfit(obj, wide, std::numeric_limits<std::uint64_t>::max(), {});
  if (!unfit) return std::nullopt;
  if (unfit->found) {
    tabledesc::FitError error = std::move(unfit->error);
    error.untyped = true;  // no type was asked for: Double is the widest that could hold it
    error.element = unfit->index;
    value_error(error.message());
    return std::nullopt;
  }
  PyRef out(PyArray_FromAny(obj, PyArray_DescrFromType(kind == 'c' ? NPY_CDOUBLE : NPY_DOUBLE), 0, 0,
                            NPY_ARRAY_FORCECAST, nullptr));
  if (!out) return std::nullopt;
  return out;
}

// A NumPy array as an Array value of its own element kind: int8 and int16
// as Short, uint8 as UChar, uint16 as UShort, uint32 as UInt, int32 as Int,
// int64 as Int64, uint64 as Int64 (when every element fits), float16 and
// float32 as Float, float64 and extended precision as Double (when every
// element fits), complex64 as Complex, complex128 and extended precision as
// DComplex, bool as Bool, text and object arrays of str (or None) as
// String, object arrays of numbers as a list of them is taken.  Date-time,
// byte-string and void arrays have no table kind: TypeError.
std::optional<RecordValue> ndarray_to_value(PyObject* obj) {
  PyRef native = PyRef::borrow(obj);
  PyArray_Descr* descr = PyArray_DESCR(as_array(obj));
  const char kind = descr->kind;
  const bool numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
  const bool extended = (kind == 'f' && PyDataType_ELSIZE(descr) > 8) || (kind == 'c' && PyDataType_ELSIZE(descr) > 16);
  if (kind != 'U' && kind != 'O' && (!numeric || (PyDataType_ELSIZE(descr) > 16 && !extended))) {
    PyRef name(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    std::optional<std::string_view> text = name ? to_str(name.get()) : std::nullopt;
    if (!text) return std::nullopt;
    type_error(fmt::format("cannot store a NumPy {} array as a table value", *text));
    return std::nullopt;
  }
  if (extended) {
    std::optional<PyRef> wide = extended_as_double(obj, kind);
    if (!wide) return std::nullopt;
    native = std::move(*wide);
  } else if (numeric && (!PyArray_ISNOTSWAPPED(as_array(obj)) || (kind == 'f' && PyDataType_ELSIZE(descr) == 2))) {
    // Another byte order, or half precision: a native copy first.
    const int want = kind == 'f' && PyDataType_ELSIZE(descr) == 2 ? NPY_FLOAT32 : descr->type_num;
    native.reset(PyArray_FromAny(obj, PyArray_DescrFromType(want), 0, 0, NPY_ARRAY_FORCECAST, nullptr));
    if (!native) return std::nullopt;
  }
  PyArrayObject* arr = as_array(native.get());
  std::optional<std::vector<std::uint32_t>> shape = array_shape(arr);
  if (!shape) return std::nullopt;
  if (kind == 'O') {
    std::optional<bool> numbers = holds_numbers(arr);
    if (!numbers) return std::nullopt;
    if (*numbers) return object_numbers_value(arr, std::move(*shape));
  }
  ArrayValue out;
  out.shape = std::move(*shape);
  if (kind == 'U' || kind == 'O') {
    std::optional<std::vector<std::string>> texts = array_texts(arr);
    if (!texts) return std::nullopt;
    out.data = std::move(*texts);
    return RecordValue(std::move(out));
  }
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
  if (!borrow) return std::nullopt;
  switch (PyArray_DESCR(arr)->type_num) {
    case NPY_BOOL:
      out.data = convert_elements<npy_bool, BoolElem>(arr, [](npy_bool v) { return BoolElem(v != 0); });
      break;
    case NPY_BYTE: out.data = convert_elements<std::int8_t, std::int16_t>(arr, [](std::int8_t v) { return std::int16_t{v}; }); break;
    case NPY_UBYTE: out.data = copy_elements<std::uint8_t>(arr); break;
    case NPY_SHORT: out.data = copy_elements<std::int16_t>(arr); break;
    case NPY_USHORT: out.data = copy_elements<std::uint16_t>(arr); break;
    case NPY_FLOAT: out.data = copy_elements<float>(arr); break;
    case NPY_DOUBLE: out.data = copy_elements<double>(arr); break;
    case NPY_CFLOAT: out.data = copy_elements<std::complex<float>>(arr); break;
    case NPY_CDOUBLE: out.data = copy_elements<std::complex<double>>(arr); break;
    default: {
      // The integer types of 32 and 64 bits, whatever C names them.
      const bool is_signed = kind == 'i';
      if (PyDataType_ELSIZE(descr) == 4 && is_signed) {
        out.data = copy_elements<std::int32_t>(arr);
      } else if (PyDataType_ELSIZE(descr) == 4) {
        out.data = copy_elements<std::uint32_t>(arr);
      } else if (is_signed) {
        out.data = copy_elements<std::int64_t>(arr);
      } else {
        std::vector<std::uint64_t> wide = copy_elements<std::uint64_t>(arr);
        const std::span<const std::uint64_t> elements(wide);
        if (std::optional<std::size_t> at = tabledesc::first_unfit(DataType::Int64, elements, {})) {
          tabledesc::FitError error = tabledesc::element_error(DataType::Int64, elements[*at], {});
          error.untyped = true;  // no type was asked for: Int64 is the widest that could hold it
          error.element = *at;
          value_error(error.message());
          return std::nullopt;
        }
        out.data = std::vector<std::int64_t>(wide.begin(), wide.end());
      }
      break;
    }
  }
  return RecordValue(std::move(out));
}

// The dict step of pyobject_to_record: a string-array dict candidate becomes
// a String array when it converts; every other dict a Record.
std::optional<RecordValue> dict_to_value(PyObject* dict, int depth) {
  PyRef shape_key(PyUnicode_FromString("shape"));
  PyRef array_key(PyUnicode_FromString("array"));
  if (!shape_key || !array_key) return std::nullopt;
  const int has_shape = PyDict_Contains(dict, shape_key.get());
  if (has_shape < 0) return std::nullopt;
  if (has_shape == 1) {
    const int has_array = PyDict_Contains(dict, array_key.get());
    if (has_array < 0) return std::nullopt;
    if (has_array == 1) {
      PyRef items = PyRef::borrow(PyDict_GetItemWithError(dict, array_key.get()));
      if (!items && PyErr_Occurred()) return std::nullopt;
      bool candidate = false;
      if (items && PyList_Check(items.get())) {
        if (PyList_GET_SIZE(items.get()) == 0) {
          candidate = true;
        } else {
          PyObject* first = PyList_GET_ITEM(items.get(), 0);
          candidate = PyUnicode_Check(first) || is_array_of(first, NPY_OBJECT);
        }
      }
      if (candidate) {
        if (std::optional<RecordValue> strings = py_to_string_array(dict)) return strings;
        PyErr_Clear();  // not a string array after all: the dict becomes a record
      }
    }
  }
  std::optional<TableRecord> record = dict_to_record_at(dict, depth);
  if (!record) return std::nullopt;
  return RecordValue(std::move(*record));
}

// Raises the value rule's refusal as Python sees it: TypeError for a wrong
// kind or a fraction, ValueError for the rest.
void raise_fit_error(const tabledesc::FitError& error) {
  if (error.is_kind_error()) {
    type_error(error.message());
  } else {
    value_error(error.message());
  }
}

// Where numerator / denominator (no denominator: 1) lies from the float
// `nearest`: -1 below, 0 on it, 1 above, by exact integer arithmetic.
std::optional<std::int8_t> side_of(PyObject* numerator, PyObject* denominator, PyObject* nearest) {
  PyRef ratio(PyObject_CallMethod(nearest, "as_integer_ratio", nullptr));
  if (!ratio) return std::nullopt;
  PyObject* p = PyTuple_GET_ITEM(ratio.get(), 0);
  PyRef value(PyNumber_Multiply(numerator, PyTuple_GET_ITEM(ratio.get(), 1)));
  PyRef bound = denominator != nullptr ? PyRef(PyNumber_Multiply(p, denominator)) : PyRef::borrow(p);
  if (!value || !bound) return std::nullopt;
  const int above = PyObject_RichCompareBool(value.get(), bound.get(), Py_GT);
  const int below = above == 0 ? PyObject_RichCompareBool(value.get(), bound.get(), Py_LT) : 0;
  if (above < 0 || below < 0) return std::nullopt;
  return static_cast<std::int8_t>(above - below);
}

// A number given as numerator / denominator (Python ints; no denominator:
// an integer) with the text `shown` writes it as: its exact facts for the
// value rule.  Nothing with the exception set.
std::optional<tabledesc::ExactNumber> exact_of(PyObject* numerator, PyObject* denominator, PyObject* shown) {
  tabledesc::ExactNumber out;
  PyRef text(PyObject_Str(shown));
  if (!text) return std::nullopt;
  std::optional<std::string_view> view = to_str(text.get());
  if (!view) return std::nullopt;
  out.text = cut_for_message(*view);
  out.integral = true;
  if (denominator != nullptr) {
    PyRef one(PyLong_FromLong(1));
    if (!one) return std::nullopt;
    const int is_one = PyObject_RichCompareBool(denominator, one.get(), Py_EQ);
    if (is_one < 0) return std::nullopt;
    out.integral = is_one == 1;
  }
  // The nearest double: Python rounds both of these to nearest, and refuses
  // with OverflowError past the range of Double.
  PyRef nearest(out.integral ? PyNumber_Float(numerator) : PyNumber_TrueDivide(numerator, denominator));
  if (!nearest) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
  } else {
    out.nearest = PyFloat_AsDouble(nearest.get());
    std::optional<std::int8_t> side = side_of(numerator, denominator, nearest.get());
    if (!side) return std::nullopt;
    out.side = *side;
  }
  if (out.integral) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(numerator, &overflow);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow == 0) out.int64 = value;
    if (nearest) {
      PyRef back(PyNumber_Long(nearest.get()));
      if (!back) return std::nullopt;
      const int same = PyObject_RichCompareBool(back.get(), numerator, Py_EQ);
      if (same < 0) return std::nullopt;
      out.nearest_exact = same == 1;
    }
  }
  return out;
}

// The exact number as the value `target` takes (no target: a keyword's
// kind); nothing with the refusal raised.
std::optional<RecordValue> exact_to_value(const tabledesc::ExactNumber& number, std::optional<DataType> target,
                                          tabledesc::FitError* refusal) {
  Result<RecordValue, tabledesc::FitError> out =
      target ? tabledesc::fit_exact(*target, number, {}) : tabledesc::exact_value(number);
  if (!out) {
    if (refusal != nullptr) {
      *refusal = std::move(out).error();
    } else {
      raise_fit_error(out.error());
    }
    return std::nullopt;
  }
  return std::move(*out);
}

// A value of no table kind, refused: a table never stores its printed text
// in its place.
std::optional<RecordValue> refuse_kindless(PyObject* obj) {
  type_error(fmt::format("cannot store {} ({} object) as a table value", shown(obj), a_type(obj)));
  return std::nullopt;
}

// A number by its float protocol; one whose protocol fails has no table kind.
std::optional<RecordValue> float_protocol_value(PyObject* obj) {
  const double as_float = PyFloat_AsDouble(obj);
  if (!(as_float == -1.0 && PyErr_Occurred())) return RecordValue(as_float);
  PyErr_Clear();
  return refuse_kindless(obj);
}

// A number that offers its exact value as a ratio of ints (Decimal,
// Fraction, NumPy's extended and other floats): that value; NaN and the
// infinities, which have no ratio, and a method that gives no ratio of
// ints, by the float protocol.
std::optional<RecordValue> ratio_value(PyObject* obj, std::optional<DataType> target, tabledesc::FitError* refusal) {
  PyRef ratio(PyObject_CallMethod(obj, "as_integer_ratio", nullptr));
  if (!ratio) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
      return std::nullopt;
    }
    PyErr_Clear();
    return float_protocol_value(obj);
  }
  if (!PyTuple_Check(ratio.get()) || PyTuple_GET_SIZE(ratio.get()) != 2 ||
      !PyLong_Check(PyTuple_GET_ITEM(ratio.get(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(ratio.get(), 1))) {
    return float_protocol_value(obj);
  }
  std::optional<tabledesc::ExactNumber> number =
      exact_of(PyTuple_GET_ITEM(ratio.get(), 0), PyTuple_GET_ITEM(ratio.get(), 1), obj);
  if (!number) return std::nullopt;
  if (number->int64 == 0) {
    // The ratio of a zero has no sign; the float protocol keeps it.
    const double zero = PyFloat_AsDouble(obj);
    if (zero == -1.0 && PyErr_Occurred()) return std::nullopt;
    if (std::signbit(zero)) number->nearest = zero;
  }
  return exact_to_value(*number, target, refusal);
}

// An integer by its index protocol: Int within 32 bits, else Int64; past
// 64 bits the value rule decides by the exact value.  An object whose
// index protocol fails is taken by its float protocol.
std::optional<RecordValue> integer_value(PyObject* obj, std::optional<DataType> target,
                                         tabledesc::FitError* refusal) {
  PyRef index(PyNumber_Index(obj));
  if (!index) {
    PyErr_Clear();
    return float_protocol_value(obj);
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    std::optional<tabledesc::ExactNumber> number = exact_of(index.get(), nullptr, index.get());
    if (!number) return std::nullopt;
    number->integer_kind = true;
    return exact_to_value(*number, target, refusal);
  }
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (std::in_range<std::int32_t>(value)) return RecordValue(static_cast<std::int32_t>(value));
  return RecordValue(static_cast<std::int64_t>(value));
}

// A NumPy complex scalar other than complex128 (no Python complex, whose
// float protocol would keep only the real part): each part by its exact
// value, so that an extended-precision part past the range of Double is
// refused, never made an infinity; into Complex each part is rounded once,
// straight to a Float.
std::optional<RecordValue> numpy_complex_value(PyObject* obj, int depth, std::optional<DataType> target,
                                               tabledesc::FitError* refusal) {
  std::complex<double> parts;
  for (const char* name : {"real", "imag"}) {
    PyRef part(PyObject_GetAttrString(obj, name));
    if (!part) return std::nullopt;
    const DataType part_type = target == DataType::Complex ? DataType::Float : DataType::Double;
    std::optional<RecordValue> value = value_at(part.get(), depth, part_type);
    if (!value) {
      if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        PyRef text_obj(PyObject_Str(obj));
        std::optional<std::string_view> text = text_obj ? to_str(text_obj.get()) : std::nullopt;
        if (!text) return std::nullopt;
        tabledesc::FitError error = tabledesc::fit_detail::make_error(
            tabledesc::FitErrorKind::OutOfRange, target.value_or(DataType::DComplex), std::string(*text), "number");
        if (refusal != nullptr) {
          *refusal = std::move(error);
        } else {
          raise_fit_error(error);
        }
      }
      return std::nullopt;
    }
    const double x = value->get_if<float>() != nullptr ? *value->get_if<float>()
                     : value->get_if<double>() != nullptr ? *value->get_if<double>() : 0.0;
    (name[0] == 'r' ? parts.real(x) : parts.imag(x));
  }
  return RecordValue(parts);
}

// The text of a str; a lone surrogate, which UTF-8 cannot encode, is
// refused with ValueError naming it.
std::optional<RecordValue> text_value(PyObject* obj) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (data != nullptr) return RecordValue(std::string(data, static_cast<std::size_t>(len)));
  PyErr_Clear();
  PyRef shown(PyObject_Repr(obj));
  std::optional<std::string_view> text = shown ? to_str(shown.get()) : std::nullopt;
  if (!text) return std::nullopt;
  value_error(fmt::format("cannot store the text {}: it holds a lone surrogate, which UTF-8 cannot encode", *text));
  return std::nullopt;
}

// A value of the kind classify_value found, converted; no test of what it
// is is made again.
std::optional<RecordValue> value_of_kind_at(PyObject* obj, ValueKind kind, int depth, std::optional<DataType> target,
                                            tabledesc::FitError* refusal) {
  switch (kind) {
    case ValueKind::None:
      // An empty text where a text goes; anywhere else refused as None,
      // which the user wrote, not as the text it stands for.
      if (target && *target != DataType::String) {
        tabledesc::FitError none = tabledesc::fit_detail::make_error(tabledesc::FitErrorKind::WrongKind, *target, "None", "value");
        if (refusal != nullptr) {
          *refusal = std::move(none);
        } else {
          raise_fit_error(none);
        }
        return std::nullopt;
      }
      return RecordValue(std::string());
    case ValueKind::Masked: refuse_masked(); return std::nullopt;
    case ValueKind::ZeroAxis: {
      // One value: its element, as a NumPy scalar.
      PyRef element(PyArray_ToScalar(PyArray_DATA(as_array(obj)), as_array(obj)));
      if (!element) return std::nullopt;
      if (PyArray_Check(element.get())) return ndarray_to_value(element.get());
      return value_at(element.get(), depth, target, refusal);
    }
    case ValueKind::Array: return ndarray_to_value(obj);
    case ValueKind::Bool: {
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) return std::nullopt;
      return RecordValue(truth == 1);
    }
    case ValueKind::Text: return text_value(obj);
    case ValueKind::Integer: return integer_value(obj, target, refusal);
    case ValueKind::Float: return RecordValue(PyFloat_AS_DOUBLE(obj));
    case ValueKind::Complex:
      return RecordValue(std::complex<double>(PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj)));
    case ValueKind::NumpyComplex: return numpy_complex_value(obj, depth, target, refusal);
    case ValueKind::Ratio: return ratio_value(obj, target, refusal);
    case ValueKind::FloatLike: return float_protocol_value(obj);
    case ValueKind::Dict: return dict_to_value(obj, depth);
    case ValueKind::List: return list_to_array_at(obj, depth);
    case ValueKind::Tuple: {
      PyRef list(PySequence_List(obj));
      if (!list) return std::nullopt;
      return list_to_array_at(list.get(), depth);
    }
    case ValueKind::Other: break;
  }
  return refuse_kindless(obj);
}

std::optional<RecordValue> value_at(PyObject* obj, int depth, std::optional<DataType> target,
                                    tabledesc::FitError* refusal) {
  std::optional<ValueKind> kind = classify_value(obj);
  if (!kind) return std::nullopt;
  return value_of_kind_at(obj, *kind, depth, target, refusal);
}

std::optional<TableRecord> dict_to_record_at(PyObject* dict, int depth) {
  if (!enter_level(depth, false)) return std::nullopt;
  TableRecord record;
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
    // Converting a value may run Python code that changes the dict: hold the
    // entry, and stop as Python's own iteration does when the size changed.
    PyRef key = PyRef::borrow(raw_key);
    PyRef value = PyRef::borrow(raw_value);
    Py_ssize_t len = 0;
    const char* name = PyUnicode_Check(key.get()) ? PyUnicode_AsUTF8AndSize(key.get(), &len) : nullptr;
    if (name == nullptr) {
      PyErr_Clear();
      type_error(fmt::format("keyword names must be strings: {} is {}", shown(key.get()),
                             PyUnicode_Check(key.get()) ? "a text UTF-8 cannot encode" : a_type(key.get())));
      return std::nullopt;
    }
    std::optional<RecordValue> converted = value_at(value.get(), depth);
    if (!converted) {
      // Which field of the record refused, from the outside in; a value
      // nested too deep is refused as a whole, with no path of every level.
      if (!too_deep_) prefix_error(fmt::format("field {}: ", std::string_view(name, static_cast<std::size_t>(len))));
      return std::nullopt;
    }
    if (PyDict_GET_SIZE(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    // The keys of one dict are distinct str, so their UTF-8 names are too.
    Result<void, RecordError> set =
        record.append(std::string_view(name, static_cast<std::size_t>(len)), std::move(*converted));
    if (!set) {
      err(set.error());
      return std::nullopt;
    }
  }
  return record;
}

// The family of a scalar value for the kind of a list's array.
enum class Family : std::uint8_t { Integer, Real, Complex, Text, Bool, Other };

Family family_of(const RecordValue& v) {
  switch (v.kind()) {
    case RecordValue::UChar: case RecordValue::Short: case RecordValue::UShort: case RecordValue::Int:
    case RecordValue::UInt: case RecordValue::Int64:
      return Family::Integer;
    case RecordValue::Float: case RecordValue::Double: return Family::Real;
    case RecordValue::Complex: case RecordValue::DComplex: return Family::Complex;
    case RecordValue::String: return Family::Text;
    case RecordValue::Bool: return Family::Bool;
    default: return Family::Other;
  }
}

const char* family_name(Family f) {
  switch (f) {
    case Family::Integer: case Family::Real: case Family::Complex: return "numbers";
    case Family::Text: return "texts";
    case Family::Bool: return "Bool values";
    case Family::Other: break;
  }
  return "values of no array kind";
}

// A list's element as the user wrote it, for messages.
std::string element_text(const RecordValue& v) {
  if (const std::string* text = v.as_string()) return fmt::format("'{}'", *text);
  if (const bool* flag = v.get_if<bool>()) return *flag ? "True" : "False";
  if (const auto* c = v.get_if<std::complex<double>>()) return tabledesc::fit_detail::value_text(*c);
  if (const auto* c = v.get_if<std::complex<float>>()) return tabledesc::fit_detail::value_text(*c);
  if (const double* d = v.get_if<double>()) return tabledesc::fit_detail::value_text(*d);
  if (const float* f = v.get_if<float>()) return tabledesc::fit_detail::value_text(*f);
  if (v.as_record() != nullptr) return "a dict";
  if (v.as_array() != nullptr) return "an array";
  std::string out;
  std::visit(
      [&out](const auto& x) {
        using S = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<S>) out = fmt::format("{}", x);
      },
      static_cast<const RecordValueVariant&>(v));
  return out.empty() ? "a value of no array kind" : out;
}

// Scalars of one family as the elements of one array of `shape`: numbers of
// the narrowest kind that holds every one exactly (Int, Int64, Double,
// DComplex), texts as String, Bool values as Bool.  Anything else, or a mix
// of families, is refused naming the first element at fault.
std::optional<RecordValue> scalars_to_array(std::vector<RecordValue>& items, std::vector<std::uint32_t> shape) {
  ArrayValue out;
  out.shape = std::move(shape);
  if (items.empty()) {
    out.data = std::vector<std::int32_t>{};
    return RecordValue(std::move(out));
  }
  const auto numeric = [](Family f) { return f == Family::Integer || f == Family::Real || f == Family::Complex; };
  const Family first = family_of(items.front());
  Family widest = first;
  for (std::size_t at = 0; at < items.size(); ++at) {
    const Family f = family_of(items[at]);
    const bool same = f == first || (numeric(f) && numeric(first));
    if (!same || f == Family::Other) {
      type_error(fmt::format("cannot store a list of {} as one array: element {} is {}",
                             same ? family_name(f) : fmt::format("{} and {}", family_name(first), family_name(f)),
                             at, element_text(items[at])));
      return std::nullopt;
    }
    if (numeric(f) && static_cast<int>(f) > static_cast<int>(widest)) widest = f;
  }
  const auto as_i64 = [](const RecordValue& v) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> out;
    std::visit(
        [&out](const auto& x) {
          using S = std::decay_t<decltype(x)>;
          if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool>) out = static_cast<std::int64_t>(x);
        },
        static_cast<const RecordValueVariant&>(v));
    return out;
  };
  switch (widest) {
    case Family::Integer: {
      std::vector<std::int64_t> wide;
      wide.reserve(items.size());
      for (const RecordValue& v : items) wide.push_back(*as_i64(v));
      if (std::all_of(wide.begin(), wide.end(), [](std::int64_t x) { return std::in_range<std::int32_t>(x); })) {
        out.data = std::vector<std::int32_t>(wide.begin(), wide.end());
      } else {
        out.data = std::move(wide);
      }
      break;
    }
    case Family::Real:
    case Family::Complex: {
      std::vector<std::complex<double>> values;
      values.reserve(items.size());
      for (std::size_t at = 0; at < items.size(); ++at) {
        const RecordValue& v = items[at];
        if (std::optional<std::int64_t> n = as_i64(v)) {
          // An integer among floats must keep its value as a Double.
          const auto d = static_cast<double>(*n);
          if (d >= 0x1p63 || static_cast<std::int64_t>(d) != *n) {
            value_error(fmt::format("cannot store a list of integers and floats as one array: element {} ({}) "
                                    "has no exact Double",
                                    at, *n));
            return std::nullopt;
          }
          values.emplace_back(d, 0.0);
        } else if (const double* d = v.get_if<double>()) {
          values.emplace_back(*d, 0.0);
        } else if (const float* f = v.get_if<float>()) {
          values.emplace_back(*f, 0.0);
        } else if (const auto* c = v.get_if<std::complex<float>>()) {
          values.emplace_back(c->real(), c->imag());
        } else {
          values.push_back(*v.get_if<std::complex<double>>());
        }
      }
      if (widest == Family::Complex) {
        out.data = std::move(values);
      } else {
        std::vector<double> reals;
        reals.reserve(values.size());
        for (const std::complex<double>& c : values) reals.push_back(c.real());
        out.data = std::move(reals);
      }
      break;
    }
    case Family::Text: {
      std::vector<std::string> texts;
      texts.reserve(items.size());
      for (RecordValue& v : items) texts.push_back(std::move(*v.get_if<std::string>()));
      out.data = std::move(texts);
      break;
    }
    default: {
      std::vector<BoolElem> flags;
      flags.reserve(items.size());
      for (const RecordValue& v : items) flags.emplace_back(*v.get_if<bool>());
      out.data = std::move(flags);
      break;
    }
  }
  return RecordValue(std::move(out));
}

std::optional<RecordValue> list_to_array_at(PyObject* list, int depth) {
  if (!enter_level(depth, true)) return std::nullopt;
  std::vector<RecordValue> items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read on every step: an item's own conversion may change the list.
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(list); ++item_idx) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, item_idx));
    std::optional<RecordValue> value = value_at(item.get(), depth);
    if (!value) return std::nullopt;
    items.push_back(std::move(*value));
  }
  if (items.size() > std::numeric_limits<std::uint32_t>::max()) {
    value_error(fmt::format("list of {} items is too long for an array", items.size()));
    return std::nullopt;
  }
  const auto count = static_cast<std::uint32_t>(items.size());
  const ArrayValue* first = items.empty() ? nullptr : items.front().as_array();
  if (first == nullptr) {
    for (std::size_t at = 0; at < items.size(); ++at) {
      if (items[at].as_array() != nullptr) {
        type_error(fmt::format("cannot store a list mixing arrays and single values as one array: element {} "
                               "is an array",
                               at));
        return std::nullopt;
      }
    }
    return scalars_to_array(items, {count});
  }
  // A rectangular nested list is one array of more axes.
  std::vector<std::uint32_t> shape{count};
  shape.insert(shape.end(), first->shape.begin(), first->shape.end());
  const std::vector<std::uint32_t> inner = first->shape;
  std::vector<RecordValue> elements;
  for (std::size_t at = 0; at < items.size(); ++at) {
    const ArrayValue* array = items[at].as_array();
    if (array == nullptr || array->shape != inner) {
      value_error(fmt::format("cannot store a nested list that is not rectangular as one array: element {} {}",
                              at, array == nullptr ? std::string("is a single value")
                                                   : fmt::format("has shape {}, element 0 {}", array->shape, inner)));
      return std::nullopt;
    }
    std::vector<RecordValue> part = array->elements();
    std::move(part.begin(), part.end(), std::back_inserter(elements));
  }
  return scalars_to_array(elements, std::move(shape));
}

}  // namespace

std::optional<ValueKind> classify_value(PyObject* obj) {
  // The exact built-in types first: the items of a list are mostly these.
  if (PyFloat_CheckExact(obj)) return ValueKind::Float;
  if (PyLong_CheckExact(obj)) return ValueKind::Integer;
  if (PyUnicode_CheckExact(obj)) return ValueKind::Text;
  if (obj == Py_None) return ValueKind::None;
  // A masked array anywhere inside (a list of them, np.ma.masked in a
  // list, a dict of them) is refused as the array itself is.
  std::optional<bool> masked = holds_masked(obj);
  if (!masked) return std::nullopt;
  if (*masked) return ValueKind::Masked;
  // An array has the integer-index protocol too: it is sorted first.
  if (PyArray_Check(obj)) return PyArray_NDIM(as_array(obj)) == 0 ? ValueKind::ZeroAxis : ValueKind::Array;
  // A NumPy bool is no Python bool, and the number protocols would make it
  // 0.0 or 1.0.
  if (PyBool_Check(obj) || PyArray_IsScalar(obj, Bool)) return ValueKind::Bool;
  if (PyUnicode_Check(obj)) return ValueKind::Text;
  if (PyIndex_Check(obj)) return ValueKind::Integer;
  if (PyFloat_Check(obj)) return ValueKind::Float;
  if (PyComplex_Check(obj)) return ValueKind::Complex;
  if (PyArray_IsScalar(obj, ComplexFloating)) return ValueKind::NumpyComplex;
  if (PyDict_Check(obj)) return ValueKind::Dict;
  if (PyList_Check(obj)) return ValueKind::List;
  if (PyTuple_Check(obj)) return ValueKind::Tuple;
  PyRef ratio(PyObject_GetAttrString(obj, "as_integer_ratio"));
  if (ratio) return ValueKind::Ratio;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
  PyErr_Clear();
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  return number != nullptr && number->nb_float != nullptr ? ValueKind::FloatLike : ValueKind::Other;
}

std::optional<RecordValue> value_of_kind(PyObject* obj, ValueKind kind, std::optional<DataType> target,
                                         tabledesc::FitError* refusal) {
  too_deep_ = false;
  return value_of_kind_at(obj, kind, 0, target, refusal);
}

std::optional<RecordValue> pyobject_to_record(PyObject* obj, std::optional<DataType> target,
                                              tabledesc::FitError* refusal) {
  std::optional<ValueKind> kind = classify_value(obj);
  if (!kind) return std::nullopt;
  return value_of_kind(obj, *kind, target, refusal);
}

std::optional<TableRecord> dict_to_table_record(PyObject* dict) {
  too_deep_ = false;
  return dict_to_record_at(dict, 0);
}

std::optional<RecordValue> list_to_array(PyObject* list) {
  too_deep_ = false;
  return list_to_array_at(list, 0);
}

std::optional<RecordValue> py_to_string_array(PyObject* obj) {
  if (PyDict_Check(obj)) {
    auto lookup = [obj](const char* key) -> std::optional<PyRef> {
      PyRef key_obj(PyUnicode_FromString(key));
      if (!key_obj) return std::nullopt;
      // A strong reference: reading the shape may run Python code.
      PyRef value = PyRef::borrow(PyDict_GetItemWithError(obj, key_obj.get()));
      if (!value) {
        if (!PyErr_Occurred()) value_error(fmt::format("missing '{}'", key));
        return std::nullopt;
      }
      return value;
    };
    std::optional<PyRef> shape_obj = lookup("shape");
    if (!shape_obj) return std::nullopt;
    std::optional<std::vector<std::uint32_t>> shape = to_u32_list(shape_obj->get());
    if (!shape) return std::nullopt;
    std::optional<PyRef> array_obj = lookup("array");
    if (!array_obj) return std::nullopt;
    std::optional<std::vector<std::string>> texts = to_str_list(array_obj->get());
    if (!texts) return std::nullopt;
    // A count that differs from the shape would make an array whose shape
    // does not describe its elements.
    const std::optional<std::uint64_t> needed = shape_product(*shape);
    if (!needed || *needed != texts->size()) {
      value_error(fmt::format("string array of shape {} needs {} strings, got {}", *shape,
                              needed ? fmt::to_string(*needed) : std::string("too many"),
                              texts->size()));
      return std::nullopt;
    }
    return RecordValue(ArrayValue{std::move(*shape), ArrayData(std::move(*texts))});
  }
  if (is_array_of(obj, NPY_OBJECT)) {
    PyArrayObject* arr = as_array(obj);
    std::optional<std::vector<std::uint32_t>> shape = array_shape(arr);
    if (!shape) return std::nullopt;
    std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
    if (!borrow) return std::nullopt;
    std::vector<std::string> texts = convert_elements<PyObject*, std::string>(arr, object_element_text);
    return RecordValue(ArrayValue{std::move(*shape), ArrayData(std::move(texts))});
  }
  value_error("expected a string {shape,array} dict");
  return std::nullopt;
}

std::optional<FlatElements> numpy_to_record_flat(PyObject* obj) {
  FlatElements out;
  if (!PyArray_Check(obj)) return out;
  if (is_array_of(obj, NPY_FLOAT16)) {
    // Half precision widens to float32 exactly; read that copy.
    PyRef wide(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_FLOAT32), 0, 0, NPY_ARRAY_FORCECAST, nullptr));
    if (!wide) return std::nullopt;
    return numpy_to_record_flat(wide.get());
  }
  PyArrayObject* arr = as_array(obj);
  // Reads the elements as Src and stores each as the value alternative Dst.
  auto read = [arr, &out]<class Src, class Dst>(std::type_identity<Src>, std::type_identity<Dst>,
                                                 auto conv) -> std::optional<FlatElements> {
    std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
    if (!borrow) return std::nullopt;
    out.handled = true;
    out.elements.reserve(static_cast<std::size_t>(PyArray_SIZE(arr)));
    for_each_element<Src>(arr, [&out, &conv](Src v) {
      out.elements.emplace_back(std::in_place_type<Dst>, conv(v));
    });
    return std::move(out);
  };
  auto same = [](auto v) { return v; };
  using std::type_identity;
  if (is_array_of(obj, NPY_FLOAT64)) return read(type_identity<double>{}, type_identity<double>{}, same);
  if (is_array_of(obj, NPY_FLOAT32)) return read(type_identity<float>{}, type_identity<float>{}, same);
  if (is_array_of(obj, NPY_INT64)) {
    return read(type_identity<std::int64_t>{}, type_identity<std::int64_t>{}, same);
  }
  if (is_array_of(obj, NPY_INT32)) {
    return read(type_identity<std::int32_t>{}, type_identity<std::int32_t>{}, same);
  }
  if (is_array_of(obj, NPY_UINT8)) {
    return read(type_identity<std::uint8_t>{}, type_identity<std::uint8_t>{}, same);
  }
  if (is_array_of(obj, NPY_INT8)) {
    return read(type_identity<std::int8_t>{}, type_identity<std::int16_t>{},
                [](std::int8_t v) { return std::int16_t{v}; });
  }
  if (is_array_of(obj, NPY_INT16)) {
    return read(type_identity<std::int16_t>{}, type_identity<std::int16_t>{}, same);
  }
  if (is_array_of(obj, NPY_UINT32)) {
    return read(type_identity<std::uint32_t>{}, type_identity<std::uint32_t>{}, same);
  }
  if (is_array_of(obj, NPY_UINT64)) {
    // Int64 when every element fits; a larger one has no table kind.
    bool fits = true;
    for_each_element<std::uint64_t>(arr, [&fits](std::uint64_t v) { fits &= std::in_range<std::int64_t>(v); });
    if (!fits) return out;
    return read(type_identity<std::uint64_t>{}, type_identity<std::int64_t>{},
                [](std::uint64_t v) { return static_cast<std::int64_t>(v); });
  }
  if (is_array_of(obj, NPY_UINT16)) {
    return read(type_identity<std::uint16_t>{}, type_identity<std::uint16_t>{}, same);
  }
  if (is_array_of(obj, NPY_BOOL)) {
    return read(type_identity<npy_bool>{}, type_identity<bool>{}, [](npy_bool v) { return v != 0; });
  }
  if (is_array_of(obj, NPY_COMPLEX128)) {
    return read(type_identity<std::complex<double>>{}, type_identity<std::complex<double>>{}, same);
  }
  if (is_array_of(obj, NPY_COMPLEX64)) {
    return read(type_identity<std::complex<float>>{}, type_identity<std::complex<float>>{}, same);
  }
  return out;
}

std::optional<TypedArray> numpy_to_array_typed(PyObject* obj) {
  TypedArray out;
  if (!PyArray_Check(obj)) return out;
  PyArrayObject* arr = as_array(obj);
  // The dtype tests in their documented order; the first match decides.
  constexpr int kOrder[] = {NPY_COMPLEX64, NPY_COMPLEX128, NPY_OBJECT, NPY_FLOAT64,
                            NPY_FLOAT32,   NPY_UINT8,      NPY_INT16,  NPY_UINT32,
                            NPY_UINT16,    NPY_INT64,      NPY_INT32,  NPY_BOOL};
  int kind = -1;
  for (int type_num : kOrder) {
    if (is_array_of(obj, type_num)) {
      kind = type_num;
      break;
    }
  }
  if (kind == -1) return out;
  std::optional<std::vector<std::uint32_t>> shape = array_shape(arr);
  if (!shape) return std::nullopt;
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
  if (!borrow) return std::nullopt;
  out.handled = true;
  out.array.shape = std::move(*shape);
  // Numbers are copied by plain C++: a large copy lets other threads run
  // meanwhile (the borrow keeps this module's writers out of the array, the
  // caller's reference keeps it alive).  Object elements need the
  // interpreter.
  const ReleaseGil unlocked(kind != NPY_OBJECT && static_cast<std::uint64_t>(PyArray_NBYTES(arr)) >= kReleaseGilFrom);
  switch (kind) {
    case NPY_COMPLEX64: out.array.data = copy_elements<std::complex<float>>(arr); break;
    case NPY_COMPLEX128: out.array.data = copy_elements<std::complex<double>>(arr); break;
    case NPY_OBJECT:
      out.array.data = convert_elements<PyObject*, std::string>(arr, object_element_text);
      break;
    case NPY_FLOAT64: out.array.data = copy_elements<double>(arr); break;
    case NPY_FLOAT32: out.array.data = copy_elements<float>(arr); break;
    case NPY_UINT8: out.array.data = copy_elements<std::uint8_t>(arr); break;
    case NPY_INT16: out.array.data = copy_elements<std::int16_t>(arr); break;
    case NPY_UINT32: out.array.data = copy_elements<std::uint32_t>(arr); break;
    case NPY_UINT16: out.array.data = copy_elements<std::uint16_t>(arr); break;
    case NPY_INT64: out.array.data = copy_elements<std::int64_t>(arr); break;
    case NPY_INT32: out.array.data = copy_elements<std::int32_t>(arr); break;
    default:  // NPY_BOOL: any non-zero byte is true
      out.array.data =
          convert_elements<npy_bool, BoolElem>(arr, [](npy_bool v) { return BoolElem(v != 0); });
      break;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The scalar cast to a column type

// An integer source as a T; any other value is left as it is.
template <class T>
RecordValue integer_as(const std::optional<std::int64_t>& integer, RecordValue value) {
  if (integer) return RecordValue(static_cast<T>(*integer));
  return value;
}

RecordValue cast_scalar_to(RecordValue value, DataType type) {
  using std::complex;
  // The integer sources (Int, Int64) and the real ones (those and Double).
  const std::optional<std::int64_t> integer =
      value.is<std::int32_t>()   ? std::optional<std::int64_t>(*value.get_if<std::int32_t>())
      : value.is<std::int64_t>() ? std::optional<std::int64_t>(*value.get_if<std::int64_t>())
                                 : std::nullopt;
  const bool is_double = value.is<double>();
  switch (type) {
    case DataType::Bool:
      return value;  // only a Bool converts, to itself
    case DataType::UChar:
      return integer_as<std::uint8_t>(integer, std::move(value));
    case DataType::Short:
      return integer_as<std::int16_t>(integer, std::move(value));
    case DataType::UShort:
      return integer_as<std::uint16_t>(integer, std::move(value));
    case DataType::Int:
      return integer_as<std::int32_t>(integer, std::move(value));
    case DataType::UInt:
      return integer_as<std::uint32_t>(integer, std::move(value));
    case DataType::Int64:
      return integer_as<std::int64_t>(integer, std::move(value));
    case DataType::Float:
      if (integer) return RecordValue(static_cast<float>(*integer));
      if (is_double) return RecordValue(static_cast<float>(*value.get_if<double>()));
      return value;
    case DataType::Double:
      return integer_as<double>(integer, std::move(value));
    case DataType::Complex:
      if (integer) return RecordValue(complex<float>(static_cast<float>(*integer), 0.0F));
      if (is_double) return RecordValue(complex<float>(static_cast<float>(*value.get_if<double>()), 0.0F));
      if (const auto* c = value.get_if<complex<double>>()) {
        return RecordValue(complex<float>(static_cast<float>(c->real()), static_cast<float>(c->imag())));
      }
      return value;
    case DataType::DComplex:
      if (integer) return RecordValue(complex<double>(static_cast<double>(*integer), 0.0));
      if (is_double) return RecordValue(complex<double>(*value.get_if<double>(), 0.0));
      return value;
    default:
      return value;
  }
}

}  // namespace qv::python::convert
