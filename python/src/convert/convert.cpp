// Conversions between table values and Python objects (see convert.h).
//
// Divided into:
//   1. NumPy helpers: element types, dtype tests, reading any array layout in
//      logical C order
//   2. The borrow table
//   3. Python objects to table values
//   4. Table values to Python objects
//   5. Column results
//   6. The scalar cast to a column type
//   7. Test entry points
#include "convert/convert.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "record/json.h"
#include "record/subtable.h"
#include "util/format.h"

namespace qv::python::convert {

namespace {

// ---------------------------------------------------------------------------
// 1. NumPy helpers

// The NumPy type number of each element type an array value can hand over.
template <class T>
struct NpyType;
// The trait has no entry for std::string or std::uint64_t, so handing reshape_from such a vector
// fails to compile instead of producing a mislabelled array. Bool arrays go through BoolElem
// because std::vector<bool> packs its bits and has no data() pointer that NumPy could use.
template <> struct NpyType<BoolElem> { static constexpr int kNum = NPY_BOOL; };
template <> struct NpyType<std::uint8_t> { static constexpr int kNum = NPY_UINT8; };
template <> struct NpyType<std::int16_t> { static constexpr int kNum = NPY_INT16; };
template <> struct NpyType<std::uint16_t> { static constexpr int kNum = NPY_UINT16; };
template <> struct NpyType<std::int32_t> { static constexpr int kNum = NPY_INT32; };
template <> struct NpyType<std::uint32_t> { static constexpr int kNum = NPY_UINT32; };
template <> struct NpyType<std::int64_t> { static constexpr int kNum = NPY_INT64; };
template <> struct NpyType<float> { static constexpr int kNum = NPY_FLOAT32; };
template <> struct NpyType<double> { static constexpr int kNum = NPY_FLOAT64; };
template <> struct NpyType<std::complex<float>> { static constexpr int kNum = NPY_COMPLEX64; };
template <> struct NpyType<std::complex<double>> { static constexpr int kNum = NPY_COMPLEX128; };

// A plain pointer cast with no check: it holds only after PyArray_Check or is_array_of has
// accepted the object, as the callers here do, or for an array just made by NumPy.
PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Calls fn(element) for every element of `arr` read as Src, in logical C
// order (last axis fastest) whatever the strides: straight through memory
// for a C-contiguous array, else with one index per axis.  Elements are
// copied out with memcpy, so unaligned views are read safely.
template <class Src, class Fn>
void for_each_element(PyArrayObject* arr, Fn&& fn) {
  // Src must have exactly the size and layout of the array's dtype, since elements are
  // reinterpreted byte for byte. Callers establish that with is_array_of before choosing Src.
  const npy_intp count = PyArray_SIZE(arr);
  // An axis of length 0 would break the walk below: the first element would be read although none
  // exists, and stepping back by strides * (dims - 1) would go the wrong way.
  if (count == 0) return;
  const char* data = PyArray_BYTES(arr);
  if (PyArray_IS_C_CONTIGUOUS(arr)) {
    for (npy_intp elem_idx = 0; elem_idx < count; ++elem_idx) {
      Src v;
      std::memcpy(&v, data + elem_idx * static_cast<npy_intp>(sizeof(Src)), sizeof(Src));
      fn(v);
    }
    return;
  }
  const int ndim = PyArray_NDIM(arr);
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  // One counter per axis, starting at zero. A zero-dimensional array counts as contiguous in NumPy
  // and has been handled above, so at least one axis exists from here on.
  std::vector<npy_intp> index(static_cast<std::size_t>(ndim), 0);
  const char* at = data;
  // A Fortran-ordered int32 array of shape [2, 3] has strides 4 and 8. The walk reads byte offsets
  // 0, 8, 16; then the last axis wraps back to 0 and the carry adds 4, giving 4, 12, 20. The loop
  // ends by count, after the final carry has wrapped all axes back to the start.
  for (npy_intp elem_idx = 0; elem_idx < count; ++elem_idx) {
    Src v;
    std::memcpy(&v, at, sizeof(Src));
    fn(v);
    // Advance the last axis; an axis that wraps steps back to its start
    // and carries into the axis before it.
    for (int axis = ndim - 1; axis >= 0; --axis) {
      const auto a = static_cast<std::size_t>(axis);
      // The counter moves before the pointer does: while it stays below the axis length, one
      // stride reaches the next element and no earlier axis changes, so the carry loop stops.
      if (++index[a] < dims[axis]) {
        at += strides[axis];
        break;
      }
      // The axis has made dims - 1 steps since its start, not dims, because the step that wrapped
      // was counted but never added to the pointer.
      at -= strides[axis] * (dims[axis] - 1);
      index[a] = 0;
    }
  }
}

// The elements of `arr` as a vector of T, in logical C order: one block copy
// for a C-contiguous array.
template <class T>
std::vector<T> copy_elements(PyArrayObject* arr) {
  // T has to match the dtype exactly, as in for_each_element, but here the whole block is taken as
  // it is. Bool arrays therefore use convert_elements instead, which turns each non-zero byte into
  // true rather than copying raw bytes.
  const auto count = static_cast<std::size_t>(PyArray_SIZE(arr));
  std::vector<T> out;
  if (PyArray_IS_C_CONTIGUOUS(arr)) {
    out.resize(count);
    // An empty vector may have a null data(), and memcpy does not allow a null pointer even for
    // zero bytes.
    if (count > 0) std::memcpy(out.data(), PyArray_BYTES(arr), count * sizeof(T));
    return out;
  }
  // Strided, reversed or Fortran-ordered arrays are gathered one element at a time, so the result
  // has the same order as the contiguous path gives for an equal array.
  out.reserve(count);
  for_each_element<T>(arr, [&out](T v) { out.push_back(v); });
  return out;
}

// The elements of `arr` read as Src and converted by `conv`, in logical C order.
template <class Src, class Dst, class Conv>
std::vector<Dst> convert_elements(PyArrayObject* arr, Conv conv) {
  // The conversion runs while the array's memory is being read, so conv should not run Python code
  // that could change the array. The conversions passed in this file are numeric casts and
  // object_element_text, which only encodes a str.
  std::vector<Dst> out;
  out.reserve(static_cast<std::size_t>(PyArray_SIZE(arr)));
  for_each_element<Src>(arr, [&out, &conv](Src v) { out.push_back(conv(v)); });
  return out;
}

// The text of a str element of an object array; "" for any other element
// and for a str that cannot be encoded.
std::string object_element_text(PyObject* element) {
  // A slot of an object array can be a null pointer, which NumPy treats as None, so it is tested
  // before any type check touches it.
  if (element == nullptr || !PyUnicode_Check(element)) return {};
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(element, &len);
  if (data == nullptr) {
    // A str with a lone surrogate has no UTF-8 form, and the encoder then sets an exception. It
    // has to be cleared because the caller receives an ordinary empty string and goes on making
    // Python calls.
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(len));
}

// The shape of `arr` as ArrayValue axis lengths.  An axis too long for 32
// bits gives ValueError: cutting it would leave a shape that no longer
// describes the elements.
std::optional<std::vector<std::uint32_t>> array_shape(PyArrayObject* arr) {
  // A zero-dimensional array gives an empty shape, not [1]. The optional is empty only when the
  // ValueError has been set.
  const int ndim = PyArray_NDIM(arr);
  std::vector<std::uint32_t> shape;
  shape.reserve(static_cast<std::size_t>(ndim));
  for (int axis = 0; axis < ndim; ++axis) {
    const npy_intp len = PyArray_DIM(arr, axis);
    if (len > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max())) {
      value_error(fmt::format("array axis of length {} does not fit in 32 bits", len));
      return std::nullopt;
    }
    shape.push_back(static_cast<std::uint32_t>(len));
  }
  return shape;
}

// A shape as NumPy dimensions; ValueError when a length does not fit.
std::optional<std::vector<npy_intp>> npy_dims(std::span<const std::uint64_t> shape) {
  std::vector<npy_intp> dims;
  dims.reserve(shape.size());
  for (std::uint64_t len : shape) {
    // npy_intp is signed, so a length above NPY_MAX_INTP would turn negative in the cast below,
    // and NumPy would see a nonsense dimension.
    if (len > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
      value_error(fmt::format("array axis of length {} is too long", len));
      return std::nullopt;
    }
    dims.push_back(static_cast<npy_intp>(len));
  }
  return dims;
}

// Builds a new list of Python ints. If an item fails halfway, the PyRef drops the list, whose
// unfilled slots are still null; CPython's list deallocation accepts that.
PyObject* u64_list(std::span<const std::uint64_t> values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < values.size(); ++idx) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[idx]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(idx), item);  // steals item
  }
  return list.release();
}

// Follows the same pattern as u64_list, with each text going through text_to_py. A failure there
// discards the partly filled list and leaves its exception in place for the caller.
PyObject* str_list(std::span<const std::string> texts) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < texts.size(); ++idx) {
    PyObject* item = text_to_py(texts[idx]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(idx), item);  // steals item
  }
  return list.release();
}

// The string-array dict {"shape": shape, "array": texts}, keys in that order.
PyObject* string_array_dict(std::span<const std::uint64_t> shape, PyObject* texts) {
  // The dict takes its own references to both values, so texts stays owned by the caller, which
  // releases its reference as usual.
  PyRef dict(PyDict_New());
  PyRef shape_list(u64_list(shape));
  if (!dict || !shape_list) return nullptr;
  if (PyDict_SetItemString(dict.get(), "shape", shape_list.get()) < 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "array", texts) < 0) return nullptr;
  return dict.release();
}

// ArrayValue keeps axis lengths in 32 bits, while reshape_from and the dict builder take 64-bit
// ones; column results also put a row count in front, which may need the wider type.
std::vector<std::uint64_t> widen_shape(std::span<const std::uint32_t> shape) {
  return std::vector<std::uint64_t>(shape.begin(), shape.end());
}

// ---------------------------------------------------------------------------
// 2. The borrow table

struct BorrowEntry {
  // Identifies the entry for removal. Addresses would not do, because several shared borrows can
  // cover the same range at once.
  std::uint64_t id;
  std::uintptr_t lo;  // first byte of the borrowed memory
  std::uintptr_t hi;  // one past its last byte
  ArrayBorrow::Mode mode;
};

// One table serves the whole process, and its mutex guards both the entries and the id counter.
// Ids start at 1 because 0 marks an ArrayBorrow that registered nothing.
struct BorrowTable {
  std::mutex mutex;
  std::vector<BorrowEntry> entries;
  std::uint64_t next_id = 1;
};

// A function-local static is built on first use, and C++ guarantees that this happens once even
// with several threads, so no start-up order needs arranging.
BorrowTable& borrow_table() {
  static BorrowTable table;
  return table;
}

}  // namespace

std::optional<ArrayBorrow> ArrayBorrow::take(PyArrayObject* array, Mode mode) {
  // Registers the array's byte range and returns a guard that removes it again when destroyed. Any
  // number of shared borrows may overlap, but an exclusive one tolerates no overlap in either
  // direction. A conflict raises ValueError at once instead of waiting, so a caller holding the
  // interpreter lock cannot block here for another borrow to end.
  const npy_intp count = PyArray_SIZE(array);
  if (count == 0) return ArrayBorrow(0);  // no memory to share or guard
  // The bytes the array reaches: the lowest and highest element addresses
  // over all axes (a negative stride reaches below the data pointer).
  auto lo = reinterpret_cast<std::uintptr_t>(PyArray_BYTES(array));
  // For four int32 elements viewed in reverse, the data pointer may be 112 with stride -4. The
  // reach is -4 * 3 = -12, so lo becomes 100, hi stays 112, and adding the item size gives the
  // range [100, 116).
  std::uintptr_t hi = lo;
  for (int axis = 0; axis < PyArray_NDIM(array); ++axis) {
    const npy_intp reach = PyArray_STRIDE(array, axis) * (PyArray_DIM(array, axis) - 1);
    if (reach < 0) {
      lo -= static_cast<std::uintptr_t>(-reach);
    } else {
      hi += static_cast<std::uintptr_t>(reach);
    }
  }
  // hi so far is the address where the highest element starts; adding the item size makes the
  // range cover that element and turns it half-open.
  hi += static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));

  BorrowTable& table = borrow_table();
  std::lock_guard lock(table.mutex);
  // The range is the full span between the outermost elements, gaps included. Views a[::2] and
  // a[1::2] of one int32 array therefore count as overlapping although they share no element: for
  // eight elements from address 100 they span [100, 128) and [104, 132).
  for (const BorrowEntry& entry : table.entries) {
    // Both ranges are half-open, so one that ends exactly where the other begins is not an
    // overlap.
    const bool overlaps = entry.lo < hi && lo < entry.hi;
    if (overlaps && (mode == Mode::Exclusive || entry.mode == Mode::Exclusive)) {
      value_error(mode == Mode::Shared ? "array is being written elsewhere"
                                       : "array is in use elsewhere");
      return std::nullopt;
    }
  }
  const std::uint64_t id = table.next_id++;
  table.entries.push_back(BorrowEntry{id, lo, hi, mode});
  return ArrayBorrow(id);
}

// Zeroing the source's id keeps the entry alive across the move. Without that, destroying the
// moved-from object would remove the entry while the new owner still relies on it.
ArrayBorrow::ArrayBorrow(ArrayBorrow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ArrayBorrow::~ArrayBorrow() {
  // Covers both an empty array, which never got an entry, and a borrow that has been moved away.
  if (id_ == 0) return;
  BorrowTable& table = borrow_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.entries, [this](const BorrowEntry& e) { return e.id == id_; });
}

// ---------------------------------------------------------------------------
// 3. Python objects to table values

namespace {

// A NumPy array of one of the element types pyobject_to_record accepts, as
// an Array value; nothing with no exception when the dtype is not one of
// them, nothing with an exception when the array cannot be read.
std::optional<RecordValue> accepted_ndarray_to_value(PyObject* obj, bool& handled) {
  // The flag is set first so that a later failure (shape, borrow) is told apart from a dtype that
  // simply is not accepted. With an empty result, handled == true means an exception is set and
  // handled == false means the caller may try something else.
  handled = true;
  PyArrayObject* arr = as_array(obj);
  // NumPy's type numbers are not negative, so -1 can stand for no match.
  int kind = -1;
  for (int type_num : {NPY_INT32, NPY_INT64, NPY_FLOAT64, NPY_FLOAT32, NPY_BOOL, NPY_OBJECT}) {
    if (is_array_of(obj, type_num)) {
      kind = type_num;
      break;
    }
  }
  if (kind == -1) {
    handled = false;
    return std::nullopt;
  }
  std::optional<std::vector<std::uint32_t>> shape = array_shape(arr);
  if (!shape) return std::nullopt;
  // The guard lives until the function returns, so the elements are copied while no exclusive
  // borrow of the same memory can be taken. A getcolnp fill of this array running in another
  // thread makes this fail instead of reading half-written data.
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
  if (!borrow) return std::nullopt;

  ArrayValue out;
  out.shape = std::move(*shape);
  switch (kind) {
    case NPY_INT32:
      out.data = copy_elements<std::int32_t>(arr);
      break;
    case NPY_INT64: {
      // Int when every element fits 32 bits; otherwise the elements keep
      // their 64 bits rather than being cut to their low halves.
      std::vector<std::int64_t> wide = copy_elements<std::int64_t>(arr);
      // The array [1, 2] becomes Int elements, while [1, 3000000000] keeps Int64 for both, because
      // 3000000000 is above 2147483647. An empty int64 array passes the test and becomes Int.
      const bool fits = std::all_of(wide.begin(), wide.end(), [](std::int64_t v) {
        return v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
      });
      if (fits) {
        out.data = std::vector<std::int32_t>(wide.begin(), wide.end());
      } else {
        out.data = std::move(wide);
      }
      break;
    }
    case NPY_FLOAT64:
      out.data = copy_elements<double>(arr);
      break;
    case NPY_FLOAT32:
      // Widening float to double is exact, so no value changes; the stored element type is Double
      // for both float dtypes. numpy_to_array_typed, by contrast, keeps float32 as it is.
      out.data = convert_elements<float, double>(arr, [](float v) { return double{v}; });
      break;
    case NPY_BOOL:
      out.data = convert_elements<npy_bool, BoolElem>(arr, [](npy_bool v) { return BoolElem(v != 0); });
      break;
    default:  // NPY_OBJECT
      out.data = convert_elements<PyObject*, std::string>(arr, object_element_text);
      break;
  }
  return RecordValue(std::move(out));
}

// The dict step of pyobject_to_record: a string-array dict candidate becomes
// a String array when it converts; every other dict a Record.
std::optional<RecordValue> dict_to_value(PyObject* dict) {
  PyRef shape_key(PyUnicode_FromString("shape"));
  PyRef array_key(PyUnicode_FromString("array"));
  // Returns with the exception from PyUnicode_FromString set; nothing has been read from the dict
  // yet.
  if (!shape_key || !array_key) return std::nullopt;
  // PyDict_Contains has three outcomes: 1 for present, 0 for absent and -1 for an error, for
  // example from a key's comparison. The negative one is tested on its own so that a failure is
  // not taken for a missing key.
  const int has_shape = PyDict_Contains(dict, shape_key.get());
  if (has_shape < 0) return std::nullopt;
  if (has_shape == 1) {
    const int has_array = PyDict_Contains(dict, array_key.get());
    if (has_array < 0) return std::nullopt;
    if (has_array == 1) {
      // PyDict_GetItemWithError returns a borrowed reference and reports absence as null without
      // an exception. Taking a strong reference keeps the list alive while its first item is
      // examined.
      PyRef items = PyRef::borrow(PyDict_GetItemWithError(dict, array_key.get()));
      if (!items && PyErr_Occurred()) return std::nullopt;
      // Only the start of the list is examined: it must be empty, or begin with a str or an object
      // array. {"shape": [2], "array": [1, 2]} is therefore not tried as a string array and
      // becomes a record with two fields.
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
        // A candidate can still fail: {"shape": [2], "array": ["a"]} needs two strings and has
        // one. The ValueError is then dropped and the dict becomes a record with the fields shape
        // and array.
        if (std::optional<RecordValue> strings = py_to_string_array(dict)) return strings;
        PyErr_Clear();  // not a string array after all: the dict becomes a record
      }
    }
  }
  std::optional<TableRecord> record = dict_to_table_record(dict);
  if (!record) return std::nullopt;
  return RecordValue(std::move(*record));
}

}  // namespace

// Tries one interpretation after another, and the order decides the outcome: None, bool, str,
// integer, float, complex, anything with a float value, dict, list, tuple, accepted NumPy arrays,
// and finally the text of str(). Failed probes clear their exception before the next test; an
// empty result means that one is set. Containers come back here for their items through
// dict_to_table_record and list_to_array.
std::optional<RecordValue> pyobject_to_record(PyObject* obj) {
  // None has no counterpart among the table values and is stored as an empty string, so it comes
  // back from cell_to_py as "" and not as None.
  if (obj == Py_None) return RecordValue(std::string());
  // This has to come before the integer test: Python's bool is a subclass of int and answers
  // __index__, so True would otherwise be stored as the Int 1.
  if (Py_IS_TYPE(obj, &PyBool_Type)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::nullopt;
    return RecordValue(truth == 1);
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (data == nullptr) return std::nullopt;
    return RecordValue(std::string(data, static_cast<std::size_t>(len)));
  }
  // __index__ is the protocol of true integers, so NumPy integer scalars pass and floats do not. A
  // zero-dimensional integer array answers it as well and becomes a scalar here, before the array
  // test further down is reached.
  if (PyRef index{PyNumber_Index(obj)}) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // An integer outside 64 bits is an error and does not fall through: the float test below would
    // otherwise accept it and silently round it.
    if (overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "int too large to convert to a 64-bit integer");
      return std::nullopt;
    }
    // -1 is both a legal value and the error mark, so only the pending exception tells them apart.
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    // The smallest fitting kind is chosen: 2147483647 becomes Int and 2147483648 becomes Int64.
    // list_to_array relies on this when it takes an Int64 item as a sign that the whole list needs
    // 64 bits.
    if (value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
      return RecordValue(static_cast<std::int32_t>(value));
    }
    return RecordValue(static_cast<std::int64_t>(value));
  }
  PyErr_Clear();  // not an integer: the next test decides
  if (PyFloat_Check(obj)) return RecordValue(PyFloat_AS_DOUBLE(obj));
  // complex128 scalars derive from Python's complex, so they are caught here together with plain
  // complex numbers and subclasses.
  if (PyComplex_Check(obj)) {
    return RecordValue(std::complex<double>(PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj)));
  }
  // NumPy complex scalars other than complex128 are no Python complex, and
  // the float protocol would keep only their real part: read both parts.
  if (PyArray_IsScalar(obj, ComplexFloating)) {
    // Calling Python's complex type on the scalar goes through its own conversion and yields an
    // object whose two parts can be read directly.
    PyRef as_complex(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), obj));
    if (!as_complex) return std::nullopt;
    return RecordValue(std::complex<double>(PyComplex_RealAsDouble(as_complex.get()),
                                            PyComplex_ImagAsDouble(as_complex.get())));
  }
  // Accepts objects with __float__, such as NumPy float32 scalars or Decimal. As above, -1.0 is an
  // error only when an exception is pending.
  const double as_float = PyFloat_AsDouble(obj);
  if (!(as_float == -1.0 && PyErr_Occurred())) return RecordValue(as_float);
  PyErr_Clear();  // not a number either
  if (PyDict_Check(obj)) return dict_to_value(obj);
  if (PyList_Check(obj)) return list_to_array(obj);
  if (PyTuple_Check(obj)) {
    // A tuple is copied to a list so that list_to_array, which uses the list macros directly, can
    // serve both.
    PyRef list(PySequence_List(obj));
    if (!list) return std::nullopt;
    return list_to_array(list.get());
  }
  // An array whose dtype is not among the accepted ones leaves handled false and goes on to the
  // str() step, so it is stored as its printed text.
  if (PyArray_Check(obj)) {
    bool handled = false;
    std::optional<RecordValue> value = accepted_ndarray_to_value(obj, handled);
    if (handled) return value;
  }
  // The last resort accepts any object that has a text form; bytes b"ab", for example, are stored
  // as the characters b'ab' including the prefix and quotes.
  PyRef text(PyObject_Str(obj));
  if (!text) return std::nullopt;
  std::optional<std::string_view> utf8 = to_str(text.get());
  if (!utf8) return std::nullopt;
  return RecordValue(std::string(*utf8));
}

std::optional<TableRecord> dict_to_table_record(PyObject* dict) {
  TableRecord record;
  // The size at the start is the reference for the change test in the loop. PyDict_Next works on
  // the dict's internal table, so going on after a resize could skip or repeat entries.
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
    // Converting a value may run Python code that changes the dict: hold the
    // entry, and stop as Python's own iteration does when the size changed.
    PyRef key = PyRef::borrow(raw_key);
    PyRef value = PyRef::borrow(raw_value);
    if (!PyUnicode_Check(key.get())) {
      type_error("keyword names must be strings");
      return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key.get(), &len);
    if (name == nullptr) {
      PyErr_Clear();
      // The encoder's own exception is replaced, so a key that is not a str and one that cannot be
      // encoded give the caller the same TypeError.
      type_error("keyword names must be strings");
      return std::nullopt;
    }
    std::optional<RecordValue> converted = pyobject_to_record(value.get());
    if (!converted) return std::nullopt;
    // Tested right after the conversion, before PyDict_Next is called again on a dict that may
    // have been resized.
    if (PyDict_GET_SIZE(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    // The record can refuse a field, and its RecordError is turned into a Python exception by err.
    // The fields set before that are dropped together with the local record.
    Result<void, RecordError> set =
        record.set(std::string_view(name, static_cast<std::size_t>(len)), std::move(*converted));
    if (!set) {
      err(set.error());
      return std::nullopt;
    }
  }
  return record;
}

// Converts each item with pyobject_to_record and then looks for one element type that fits them
// all; no item is coerced to another family. [1, 2.5] mixes Int and Double and raises TypeError,
// as does [True, 1]. Nested lists fail too, since their items are Array values, which match no
// branch. None counts as text: ["a", None] gives ["a", ""].
std::optional<RecordValue> list_to_array(PyObject* list) {
  std::vector<RecordValue> items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read on every step: an item's own conversion may change the list.
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(list); ++item_idx) {
    // PyList_GET_ITEM only lends the item. The strong reference keeps it alive should its
    // conversion remove it from the list.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, item_idx));
    std::optional<RecordValue> value = pyobject_to_record(item.get());
    if (!value) return std::nullopt;
    items.push_back(std::move(*value));
  }
  auto all_of = [&items](auto pred) { return std::all_of(items.begin(), items.end(), pred); };

  ArrayValue out;
  out.shape = {static_cast<std::uint32_t>(items.size())};
  // The cast above has already cut the length to 32 bits, so this test has to return before the
  // shape is used.
  if (items.size() > std::numeric_limits<std::uint32_t>::max()) {
    value_error(fmt::format("list of {} items is too long for an array", items.size()));
    return std::nullopt;
  }
  // An empty list satisfies every all_of test, so this first branch decides for it: [] becomes an
  // Int array of shape [0].
  if (all_of([](const RecordValue& v) { return v.is<std::int32_t>() || v.is<std::int64_t>(); })) {
    // An Int64 item is one outside the 32-bit range: then the whole array
    // keeps 64 bits instead of cutting that item to its low half.
    if (all_of([](const RecordValue& v) { return v.is<std::int32_t>(); })) {
      std::vector<std::int32_t> elements;
      elements.reserve(items.size());
      for (const RecordValue& v : items) elements.push_back(*v.get_if<std::int32_t>());
      out.data = std::move(elements);
    } else {
      std::vector<std::int64_t> elements;
      elements.reserve(items.size());
      for (const RecordValue& v : items) {
        // With [1, 3000000000] the first item is an Int and the second an Int64; the Int is
        // widened, so both keep their exact value.
        elements.push_back(v.is<std::int32_t>() ? *v.get_if<std::int32_t>() : *v.get_if<std::int64_t>());
      }
      out.data = std::move(elements);
    }
  } else if (all_of([](const RecordValue& v) { return v.is<float>() || v.is<double>(); })) {
    std::vector<double> elements;
    elements.reserve(items.size());
    for (const RecordValue& v : items) {
      elements.push_back(v.is<float>() ? double{*v.get_if<float>()} : *v.get_if<double>());
    }
    out.data = std::move(elements);
  } else if (all_of([](const RecordValue& v) { return v.is<std::string>(); })) {
    std::vector<std::string> elements;
    elements.reserve(items.size());
    // The strings are moved out of items, which is not read again afterwards. The loop variable is
    // non-const for that reason, unlike in the other branches.
    for (RecordValue& v : items) elements.push_back(std::move(*v.get_if<std::string>()));
    out.data = std::move(elements);
  } else if (all_of([](const RecordValue& v) { return v.is<bool>(); })) {
    std::vector<BoolElem> elements;
    elements.reserve(items.size());
    for (const RecordValue& v : items) elements.emplace_back(*v.get_if<bool>());
    out.data = std::move(elements);
  } else {
    type_error("cannot convert mixed list to a keyword array");
    return std::nullopt;
  }
  return RecordValue(std::move(out));
}

// Accepts two forms: the dict {"shape": ..., "array": [...]} that string_array_dict also produces,
// and a NumPy object array, whose own shape is used and whose elements that are not str become "".
// Anything else raises ValueError. For the dict form the two parts must agree in count.
std::optional<RecordValue> py_to_string_array(PyObject* obj) {
  if (PyDict_Check(obj)) {
    auto lookup = [obj](const char* key) -> std::optional<PyRef> {
      // The lookup keeps its two failures apart: an exception raised during the search is passed
      // on unchanged, and a key that is merely absent gets a ValueError naming it.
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
    // A shape of [2, 3] needs 6 strings. shape_product gives nothing when the product cannot be
    // represented, and the message then says "too many" in place of a number.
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
    // The dict branch reads Python objects only and needs no borrow; here the element pointers
    // come straight from array memory, which an exclusive fill could be writing.
    if (!borrow) return std::nullopt;
    std::vector<std::string> texts = convert_elements<PyObject*, std::string>(arr, object_element_text);
    return RecordValue(ArrayValue{std::move(*shape), ArrayData(std::move(texts))});
  }
  value_error("expected a string {shape,array} dict");
  return std::nullopt;
}

// Gives one RecordValue per element, in logical C order and without the shape, each holding the
// alternative that matches the dtype. An object that is no array, or an array of a dtype not
// tested below, is returned as not handled and without an exception. An empty optional means an
// exception is set, here from the borrow.
std::optional<FlatElements> numpy_to_record_flat(PyObject* obj) {
  FlatElements out;
  if (!PyArray_Check(obj)) return out;
  PyArrayObject* arr = as_array(obj);
  // Reads the elements as Src and stores each as the value alternative Dst.
  auto read = [arr, &out]<class Src, class Dst>(std::type_identity<Src>, std::type_identity<Dst>,
                                                 auto conv) -> std::optional<FlatElements> {
    std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
    if (!borrow) return std::nullopt;
    out.handled = true;
    out.elements.reserve(static_cast<std::size_t>(PyArray_SIZE(arr)));
    for_each_element<Src>(arr, [&out, &conv](Src v) {
      // Naming the alternative explicitly keeps the element's kind fixed. Constructing the variant
      // from a plain number would leave the choice to overload resolution.
      out.elements.emplace_back(std::in_place_type<Dst>, conv(v));
    });
    // out belongs to the enclosing function and is captured by reference, so it would be copied
    // here, elements and all, without the explicit move.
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
  if (is_array_of(obj, NPY_UINT16)) {
    return read(type_identity<std::uint16_t>{}, type_identity<std::uint16_t>{}, same);
  }
  if (is_array_of(obj, NPY_BOOL)) {
    // npy_bool is a plain byte type in NumPy, so it is compared with zero to give a real bool;
    // stored directly it would look like an unsigned 8-bit number.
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

// Keeps the dtype as the element type: int64 stays Int64 even for small values and float32 stays
// Float, where accepted_ndarray_to_value narrows or widens them. As in numpy_to_record_flat, an
// unsuitable object is returned as not handled without an exception.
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
  // Set only after shape and borrow have succeeded; failures before this point return an empty
  // optional with their exception set.
  out.handled = true;
  out.array.shape = std::move(*shape);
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
// 4. Table values to Python objects

namespace {

// Frees the element vector that a NumPy array was given by reshape_from.
template <class T>
void free_vector_capsule(PyObject* capsule) {
  // The name passed here must equal the one given to PyCapsule_New, which was null as well; with a
  // different name PyCapsule_GetPointer returns null and the vector would leak. T must also be the
  // type the vector was created with, which holds because both places use the same template
  // argument.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// Complex cells appear in Python as a tuple (re, im) rather than a complex object. Feeding that
// tuple back to pyobject_to_record gives a Double array of two elements.
PyObject* complex_pair(double re, double im) { return Py_BuildValue("(dd)", re, im); }

}  // namespace

template <class T>
PyObject* reshape_from(std::vector<T> elements, std::span<const std::uint64_t> shape) {
  // Hands the vector's memory to NumPy without copying the elements. A flat array is made over the
  // data, a capsule that owns the vector becomes its base, and a reshaped view is returned. The
  // view keeps the flat array alive, which keeps the capsule alive, so the vector is deleted when
  // the last of these arrays is gone.
  std::optional<std::vector<npy_intp>> dims = npy_dims(shape);
  if (!dims) return nullptr;
  npy_intp count = static_cast<npy_intp>(elements.size());
  PyRef flat;
  if (elements.empty()) {
    // Nothing to hand over (and the vector may have no memory at all).
    flat.reset(PyArray_SimpleNew(1, &count, NpyType<T>::kNum));
    if (!flat) return nullptr;
  } else {
    // The vector moves to the heap because its memory must outlive this call. Until the capsule
    // exists nothing else would free it, hence the manual delete when creating the capsule fails.
    auto* owned = new std::vector<T>(std::move(elements));
    PyRef capsule(PyCapsule_New(owned, nullptr, free_vector_capsule<T>));
    if (!capsule) {
      delete owned;
      return nullptr;
    }
    // If this fails, the capsule still belongs to the PyRef, whose release runs
    // free_vector_capsule and deletes the vector.
    flat.reset(PyArray_SimpleNewFromData(1, &count, NpyType<T>::kNum, owned->data()));
    if (!flat) return nullptr;
    // Steals the capsule, also on failure; the array then frees the vector.
    if (PyArray_SetBaseObject(as_array(flat.get()), capsule.release()) < 0) return nullptr;
  }
  PyArray_Dims new_shape{dims->data(), static_cast<int>(dims->size())};
  // Fails with NumPy's ValueError when the product of shape differs from the element count. The
  // reference held by flat is dropped on return in either case, and a successful view carries its
  // own.
  return PyArray_Newshape(as_array(flat.get()), &new_shape, NPY_CORDER);
}

// The template body lives in this source file, so other translation units can use just the element
// types instantiated here. A new element type needs an NpyType entry and a line in this list.
template PyObject* reshape_from(std::vector<BoolElem>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::uint8_t>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::int16_t>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::uint16_t>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::int32_t>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::uint32_t>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::int64_t>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<float>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<double>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::complex<float>>, std::span<const std::uint64_t>);
template PyObject* reshape_from(std::vector<std::complex<double>>, std::span<const std::uint64_t>);

// Dispatches on the stored kind, so each get_if matches and its pointer can be dereferenced
// without a test. Numbers become Python scalars, not NumPy ones: a Float 0.1 comes out as the
// double nearest to that float, 0.10000000149011612.
PyObject* cell_to_py(const RecordValue& value) {
  switch (value.kind()) {
    case RecordValue::Bool: return PyBool_FromLong(*value.get_if<bool>() ? 1 : 0);
    case RecordValue::UChar: return PyLong_FromLong(*value.get_if<std::uint8_t>());
    case RecordValue::Short: return PyLong_FromLong(*value.get_if<std::int16_t>());
    case RecordValue::UShort: return PyLong_FromLong(*value.get_if<std::uint16_t>());
    case RecordValue::Int: return PyLong_FromLong(*value.get_if<std::int32_t>());
    case RecordValue::UInt: return PyLong_FromUnsignedLong(*value.get_if<std::uint32_t>());
    case RecordValue::Int64: return PyLong_FromLongLong(*value.get_if<std::int64_t>());
    case RecordValue::Float: return PyFloat_FromDouble(double{*value.get_if<float>()});
    case RecordValue::Double: return PyFloat_FromDouble(*value.get_if<double>());
    case RecordValue::Complex: {
      const std::complex<float> c = *value.get_if<std::complex<float>>();
      return complex_pair(double{c.real()}, double{c.imag()});
    }
    case RecordValue::DComplex: {
      const std::complex<double> c = *value.get_if<std::complex<double>>();
      return complex_pair(c.real(), c.imag());
    }
    case RecordValue::String: return text_to_py(*value.as_string());
    // Without a table directory, table references inside the record come out as their bare stored
    // path, the same as a Table cell does.
    case RecordValue::Record: return table_record_to_dict_ctx(*value.as_record(), std::nullopt);
    case RecordValue::Table: return text_to_py(value.as_table()->path);
    case RecordValue::Array: return array_to_ndarray(*value.as_array());
  }
  return err("unknown value kind");  // unreachable: every kind is listed
}

PyObject* table_record_to_dict_ctx(const TableRecord& record,
                                   std::optional<std::string_view> table_dir) {
  // Nested records are converted recursively with the same table_dir. A table reference gets the
  // prefix "Table: " and its resolved path only when a directory is given; without one it falls to
  // cell_to_py.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Names and values are kept in two parallel lists; taking the shorter length means neither is
  // read past its end.
  const std::size_t count = std::min(record.desc.fields.size(), record.values.size());
  for (std::size_t field_idx = 0; field_idx < count; ++field_idx) {
    const RecordValue& value = record.values[field_idx];
    PyRef item;
    if (const TableRecord* sub = value.as_record()) {
      item.reset(table_record_to_dict_ctx(*sub, table_dir));
    } else if (const TableRef* ref = value.as_table(); ref != nullptr && table_dir) {
      item.reset(text_to_py("Table: " + record::resolve_subtable(ref->path, *table_dir)));
    } else {
      item.reset(cell_to_py(value));
    }
    if (!item) return nullptr;
    PyRef key(text_to_py(record.desc.fields[field_idx].name));
    // A repeated field name overwrites: for a=1, b=2, a=3 the dict holds a=3 and b=2, with a still
    // first, because a Python dict keeps a key's original position.
    if (!key || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* array_to_ndarray(const ArrayValue& array) {
  // Numeric arrays become NumPy arrays of their full shape. String arrays become a plain list when
  // they have at most one axis, and the {"shape", "array"} dict otherwise, since a flat list alone
  // would lose the axes.
  std::vector<std::uint64_t> shape = widen_shape(array.shape);
  return std::visit(
      [&shape, &array](const auto& stored) -> PyObject* {
        using Vec = std::remove_cvref_t<decltype(stored)>;
        using T = typename Vec::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          PyRef texts(str_list(stored));
          // When str_list failed, texts is empty and release returns nullptr, which passes the
          // pending exception on to the caller.
          if (!texts || shape.size() < 2) return texts.release();
          return string_array_dict(shape, texts.get());
        } else {
          const std::optional<std::uint64_t> count = shape_product(array.shape);
          // Dividing the limit by the element size avoids the overflow that multiplying the count
          // would risk, and it rejects sizes that npy_intp could not express in bytes.
          if (!count || *count > static_cast<std::uint64_t>(NPY_MAX_INTP) / sizeof(T)) {
            return value_error(fmt::format("array shape {} is too large", shape));
          }
          // Sized from the shape: surplus stored elements are dropped and
          // missing ones stay zero.
          std::vector<T> elements(static_cast<std::size_t>(*count));
          const std::size_t copied = std::min(elements.size(), stored.size());
          std::copy_n(stored.begin(), copied, elements.begin());
          return reshape_from(std::move(elements), shape);
        }
      },
      static_cast<const ArrayDataVariant&>(array.data));
}

// ---------------------------------------------------------------------------
// 5. Column results

namespace {

// Converts element `src` of a cell's data into the element type T of a
// column result; false when that source type has no conversion into T.
template <class T, class S>
constexpr bool kArrayConverts =
    std::is_same_v<T, S> ||
    (std::is_same_v<T, BoolElem> && std::is_same_v<S, std::uint8_t>) ||
    (std::is_same_v<T, std::int16_t> && std::is_same_v<S, std::int32_t>) ||
    (std::is_same_v<T, std::uint16_t> && std::is_same_v<S, std::uint8_t>) ||
    (std::is_same_v<T, std::int32_t> &&
     (std::is_same_v<S, BoolElem> || std::is_same_v<S, std::uint8_t> ||
      std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::uint32_t> && std::is_same_v<S, std::int32_t>) ||
    (std::is_same_v<T, std::int64_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> ||
      std::is_same_v<S, std::int32_t>)) ||
    (std::is_same_v<T, float> && std::is_same_v<S, double>) ||
    (std::is_same_v<T, double> && (std::is_same_v<S, float> || std::is_same_v<S, std::int32_t>)) ||
    (std::is_same_v<T, std::complex<float>> && std::is_same_v<S, std::complex<double>>) ||
    (std::is_same_v<T, std::complex<double>> && std::is_same_v<S, std::complex<float>>);

template <class T, class S>
T convert_element(const S& v) {
  // Callers ask for a pair only when one of the conversion tables allows it, so the final cast is
  // instantiated just for pairs where static_cast compiles. The order of the tests matters:
  // BoolElem is a class type, and its branches must catch it before the numeric cast.
  if constexpr (std::is_same_v<T, S>) {
    return v;
  } else if constexpr (std::is_same_v<T, BoolElem>) {
    return BoolElem(v != 0);
  } else if constexpr (std::is_same_v<S, BoolElem>) {
    return static_cast<T>(v.value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
    using Part = typename T::value_type;
    return T(static_cast<Part>(v.real()), static_cast<Part>(v.imag()));
  } else {
    // An Int64 of 4294967303 becomes 7 as Int, and an Int of -1 becomes 4294967295 as UInt.
    return static_cast<T>(v);  // integers keep their low bits; floats round to nearest
  }
}

// The array form of a column result for element type T: cell i's elements
// fill slot i (cut or zero-padded to `per_cell`), converted where a rule
// exists; every other cell leaves its slot zero.
template <class T>
PyObject* array_column(std::span<const RecordValue> cells, std::span<const std::uint32_t> cell_shape,
                       std::uint64_t per_cell) {
  // Three rows of cell shape [2, 4] give a result of shape [3, 2, 4] with per_cell 8 and 24
  // elements, where row 2 starts at element 16. A row holding five elements fills 8 to 12 of its
  // slot and leaves 13 to 15 zero. Only element counts matter: a [4, 2] cell is laid down in its
  // own element order.
  std::vector<std::uint64_t> shape{cells.size()};
  shape.insert(shape.end(), cell_shape.begin(), cell_shape.end());
  std::uint64_t total = 0;
  // Both the product of rows and per_cell and its size in bytes must fit. The first test also
  // protects the slot offsets below, which never exceed total.
  if (__builtin_mul_overflow(per_cell, std::uint64_t{cells.size()}, &total) ||
      total > static_cast<std::uint64_t>(NPY_MAX_INTP) / sizeof(T)) {
    return value_error(fmt::format("column result of shape {} is too large", shape));
  }
  // Value initialisation sets all elements to zero, which is what skipped cells and short cells
  // rely on.
  std::vector<T> out(static_cast<std::size_t>(total));
  for (std::size_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    const ArrayValue* cell = cells[cell_idx].as_array();
    if (cell == nullptr) continue;
    T* slot = out.data() + cell_idx * per_cell;
    std::visit(
        [slot, per_cell](const auto& stored) {
          using S = typename std::remove_cvref_t<decltype(stored)>::value_type;
          // The choice is made at compile time for each stored type. For pairs without a rule,
          // such as strings into numbers, the body is not instantiated and the slot keeps its
          // zeros.
          if constexpr (kArrayConverts<T, S>) {
            const std::size_t count = std::min<std::size_t>(stored.size(), per_cell);
            for (std::size_t elem_idx = 0; elem_idx < count; ++elem_idx) {
              slot[elem_idx] = convert_element<T>(stored[elem_idx]);
            }
          }
        },
        static_cast<const ArrayDataVariant&>(cell->data));
  }
  return reshape_from(std::move(out), shape);
}

// The string-array dict of String array cells: each cell gives its first
// `per_cell` strings, padded with empty ones; other cells only empty ones.
PyObject* string_array_column(std::span<const RecordValue> cells,
                              std::span<const std::uint32_t> cell_shape, std::uint64_t per_cell) {
  // Uses the layout of array_column, but the elements are Python strings in one flat list, placed
  // beside the full shape because a list cannot carry axes.
  std::vector<std::uint64_t> shape{cells.size()};
  shape.insert(shape.end(), cell_shape.begin(), cell_shape.end());
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(per_cell, std::uint64_t{cells.size()}, &total) ||
      total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    return value_error(fmt::format("column result of shape {} is too large", shape));
  }
  PyRef texts(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!texts) return nullptr;
  Py_ssize_t at = 0;
  for (const RecordValue& cell : cells) {
    const ArrayValue* array = cell.as_array();
    // Null both for a cell that is no array and for an array of another element type; either one
    // contributes per_cell empty strings.
    const std::vector<std::string>* stored =
        array != nullptr ? array->data.get_if<std::string>() : nullptr;
    for (std::uint64_t elem_idx = 0; elem_idx < per_cell; ++elem_idx) {
      PyObject* text = stored != nullptr && elem_idx < stored->size()
                           ? text_to_py((*stored)[static_cast<std::size_t>(elem_idx)])
                           : PyUnicode_FromStringAndSize("", 0);
      if (text == nullptr) return nullptr;
      // at advances for padding too, so each cell takes exactly per_cell positions and the list
      // ends up with no null slot.
      PyList_SET_ITEM(texts.get(), at++, text);  // steals text
    }
  }
  return string_array_dict(shape, texts.get());
}

// Scalar cells into a one-axis array of T: conv(cell) gives the element, or
// nothing for a cell that has no conversion (it stays zero).
template <class T, class Conv>
PyObject* scalar_column(std::span<const RecordValue> cells, Conv conv) {
  // The vector starts at zero and the cells write over it, so a cell without a conversion needs no
  // branch of its own.
  std::vector<T> out(cells.size());
  for (std::size_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    if (std::optional<T> v = conv(cells[cell_idx])) out[cell_idx] = *v;
  }
  const std::uint64_t count = cells.size();
  return reshape_from(std::move(out), std::span<const std::uint64_t>(&count, 1));
}

// Scalar conversion rules: T from the listed value alternatives, in order.
template <class T, class... S>
std::optional<T> scalar_from(const RecordValue& cell) {
  std::optional<T> out;
  ((out || !cell.is<S>() ? void() : void(out = convert_element<T>(*cell.get_if<S>()))), ...);
  return out;
}

// The text a cell has in a list-of-str column result.
PyObject* cell_text(const RecordValue& cell) {
  // Strings and table paths are passed through unquoted; other kinds use their JSON form, so an
  // Int 5 in a text column reads "5".
  if (const std::string* text = cell.as_string()) return text_to_py(*text);
  if (const TableRef* ref = cell.as_table()) return text_to_py(ref->path);
  return text_to_py(cell.to_json_string_ctx(std::nullopt));
}

PyObject* text_column(std::span<const RecordValue> cells) {
  // One entry per cell, in row order; a single text that cannot be made discards the whole list.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(cells.size())));
  if (!list) return nullptr;
  for (std::size_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    PyObject* text = cell_text(cells[cell_idx]);
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(cell_idx), text);  // steals text
  }
  return list.release();
}

}  // namespace

PyObject* scalars_cells_to_array(std::span<const RecordValue> cells) {
  using std::complex;
  // The first cell alone fixes the dtype, and later cells adapt to it or become zero. With a Short
  // in front, a Double further down is written as 0; with a Double in front, a later Float is
  // widened exactly. An empty column has no first cell and counts as Int.
  const RecordValue::Kind first = cells.empty() ? RecordValue::Int : cells.front().kind();
  switch (first) {
    case RecordValue::Bool: return scalar_column<BoolElem>(cells, scalar_from<BoolElem, bool>);
    case RecordValue::UChar:
      return scalar_column<std::uint8_t>(cells, scalar_from<std::uint8_t, std::uint8_t>);
    case RecordValue::Short:
      return scalar_column<std::int16_t>(cells, scalar_from<std::int16_t, std::int16_t, std::int32_t>);
    case RecordValue::UShort:
      return scalar_column<std::uint16_t>(cells, scalar_from<std::uint16_t, std::uint16_t>);
    case RecordValue::UInt:
      return scalar_column<std::uint32_t>(cells,
                                          scalar_from<std::uint32_t, std::int32_t, std::uint32_t>);
    case RecordValue::Int64:
      return scalar_column<std::int64_t>(
          cells, scalar_from<std::int64_t, std::uint8_t, std::int32_t, std::int64_t>);
    case RecordValue::Float: return scalar_column<float>(cells, scalar_from<float, float>);
    case RecordValue::Double: return scalar_column<double>(cells, scalar_from<double, float, double>);
    case RecordValue::Complex:
      return scalar_column<complex<float>>(cells, scalar_from<complex<float>, complex<float>>);
    case RecordValue::DComplex:
      return scalar_column<complex<double>>(
          cells, scalar_from<complex<double>, complex<float>, complex<double>>);
    case RecordValue::String:
    case RecordValue::Table: return text_column(cells);
    case RecordValue::Int:
    case RecordValue::Record:
    case RecordValue::Array: break;
  }
  // An Int64 cell in a column that starts with an Int is cut to its low 32 bits: 4294967301 is
  // stored as 5.
  return scalar_column<std::int32_t>(cells, scalar_from<std::int32_t, std::int32_t, std::int64_t>);
}

PyObject* column_to_python(std::span<const RecordValue> cells) {
  // Leading String cells are skipped when looking for an Array cell, so a column that begins with
  // empty strings and then holds arrays still comes out as one array, with the string rows left
  // zero. The search stops at the first cell of another kind: if that is a scalar, arrays after it
  // do not count.
  const auto first_other = std::find_if(cells.begin(), cells.end(),
                                        [](const RecordValue& c) { return !c.is<std::string>(); });
  if (first_other != cells.end()) {
    if (const ArrayValue* first = first_other->as_array()) {
      const std::span<const std::uint32_t> cell_shape(first->shape);
      // The first Array cell fixes the slot size for all rows; cells with more elements are cut
      // and shorter ones padded.
      const std::optional<std::uint64_t> per_cell = shape_product(cell_shape);
      if (!per_cell) return value_error(fmt::format("cell shape {} is too large", first->shape));
      return std::visit(
          [&](const auto& stored) -> PyObject* {
            using T = typename std::remove_cvref_t<decltype(stored)>::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
              return string_array_column(cells, cell_shape, *per_cell);
            } else {
              return array_column<T>(cells, cell_shape, *per_cell);
            }
          },
          static_cast<const ArrayDataVariant&>(first->data));
    }
  }
  // Reached when no Array cell was found. A String cell followed by an Int gives a list of str
  // here, with the Int as its JSON text.
  if (!cells.empty() && (cells.front().is<std::string>() || cells.front().is<TableRef>())) {
    return text_column(cells);
  }
  return scalars_cells_to_array(cells);
}

// The inverse direction of NpyType, for scalar column types only. Types that have no fixed-size
// NumPy element, such as strings and records, yield nothing, and zeros_for_column passes that on
// without an exception.
std::optional<int> column_type_num(DataType type) {
  switch (type) {
    case DataType::Bool: return NPY_BOOL;
    case DataType::UChar: return NPY_UINT8;
    case DataType::Short: return NPY_INT16;
    case DataType::UShort: return NPY_UINT16;
    case DataType::Int: return NPY_INT32;
    case DataType::UInt: return NPY_UINT32;
    case DataType::Float: return NPY_FLOAT32;
    case DataType::Double: return NPY_FLOAT64;
    case DataType::Complex: return NPY_COMPLEX64;
    case DataType::DComplex: return NPY_COMPLEX128;
    case DataType::Int64: return NPY_INT64;
    default: return std::nullopt;
  }
}

// Compares by equivalence rather than by type number, since NumPy can have two numbers for the
// same layout, as with long and long long where both are 64 bits. A byte-swapped array is not
// equivalent to the native type and gives false, so the raw element copies in this file see native
// byte order.
bool is_array_of(PyObject* obj, int type_num) {
  if (!PyArray_Check(obj)) return false;
  PyArray_Descr* native = PyArray_DescrFromType(type_num);  // new reference
  if (native == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool equal =
      PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), native) != 0;
  // PyArray_DescrFromType returned an owned reference, and PyArray_EquivTypes does not take it
  // over.
  Py_DECREF(native);
  return equal;
}

std::optional<PyRef> zeros_for_column(DataType type, std::span<const std::uint64_t> shape) {
  // The result has three states: no optional for a type without a dtype, an empty PyRef with an
  // exception set for a shape or NumPy failure, and the array. Callers must test the outer
  // optional before the inner reference.
  const std::optional<int> type_num = column_type_num(type);
  if (!type_num) return std::nullopt;
  std::optional<std::vector<npy_intp>> dims = npy_dims(shape);
  if (!dims) return PyRef();
  // PyArray_Zeros steals the descriptor.
  return PyRef(PyArray_Zeros(static_cast<int>(dims->size()), dims->data(),
                             PyArray_DescrFromType(*type_num), 0));
}

namespace {

// Which element types of an Array cell, and which scalar variants, a buffer
// of element type T takes; everything else is written as zero.
template <class T, class S>
constexpr bool kFillsFromArray =
    (std::is_same_v<T, double> &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, float> || std::is_same_v<S, double>)) ||
    (std::is_same_v<T, float> && (std::is_same_v<S, float> || std::is_same_v<S, double>)) ||
    (std::is_same_v<T, std::int64_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> ||
      std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int32_t> &&
     (std::is_same_v<S, BoolElem> || std::is_same_v<S, std::uint8_t> ||
      std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t> ||
      std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int16_t> && (std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t>)) ||
    ((std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::uint32_t>)) ||
    (std::is_same_v<T, std::uint16_t> && (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::uint16_t>)) ||
    (std::is_same_v<T, std::uint8_t> && std::is_same_v<S, std::uint8_t>) ||
    (std::is_same_v<T, BoolElem> && (std::is_same_v<S, BoolElem> || std::is_same_v<S, std::uint8_t>)) ||
    ((std::is_same_v<T, std::complex<double>> || std::is_same_v<T, std::complex<float>>) &&
     (std::is_same_v<S, std::complex<float>> || std::is_same_v<S, std::complex<double>>));

// Scalars: a Bool value is the alternative `bool`, not BoolElem.
template <class T, class S>
constexpr bool kFillsFromScalar =
    (std::is_same_v<T, double> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::int32_t> || std::is_same_v<S, float> ||
      std::is_same_v<S, double>)) ||
    (std::is_same_v<T, float> &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, float> || std::is_same_v<S, double>)) ||
    (std::is_same_v<T, std::int64_t> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int32_t> ||
      std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int32_t> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> ||
      std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int16_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t>)) ||
    ((std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::uint32_t>)) ||
    (std::is_same_v<T, std::uint16_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::uint16_t> || std::is_same_v<S, std::int32_t>)) ||
    (std::is_same_v<T, std::uint8_t> && (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t>)) ||
    (std::is_same_v<T, BoolElem> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int32_t>)) ||
    ((std::is_same_v<T, std::complex<double>> || std::is_same_v<T, std::complex<float>>) &&
     (std::is_same_v<S, std::complex<float>> || std::is_same_v<S, std::complex<double>>));

template <class T>
void store_element(char* base, std::uint64_t idx, T v) {
  std::memcpy(base + idx * sizeof(T), &v, sizeof(T));  // the buffer may be unaligned
}

// Step 7 of the fill for a buffer of T: touches no Python object, so it
// runs with the interpreter lock released.
template <class T>
void fill_cells(char* base, std::uint64_t total, std::span<const RecordValue> cells,
                std::uint64_t per_cell) {
  // Each element written gets a definite value: the converted one, or zero when the pair has no
  // rule. Elements that no cell reaches are not touched, so a cell shorter than per_cell leaves
  // the rest of its slot with the buffer's earlier contents.
  for (std::uint64_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    const RecordValue& cell = cells[static_cast<std::size_t>(cell_idx)];
    if (const ArrayValue* array = cell.as_array()) {
      if (per_cell == 0) continue;  // an all-scalar fill skips arrays
      // With per_cell 3 and a buffer of 5 elements, cell 1 starts at element 3 and writes elements
      // 3 and 4; its third element would land at 5 and is skipped by the bound in the loop.
      const std::uint64_t start = cell_idx * per_cell;
      std::visit(
          [&](const auto& stored) {
            using S = typename std::remove_cvref_t<decltype(stored)>::value_type;
            const std::uint64_t count = std::min<std::uint64_t>(per_cell, stored.size());
            for (std::uint64_t elem_idx = 0; elem_idx < count && start + elem_idx < total; ++elem_idx) {
              T v{};
              // The array and scalar tables differ on purpose of use: an Int scalar converts into
              // a float32 or uint16 buffer, whereas Int array elements are written there as zero.
              if constexpr (kFillsFromArray<T, S>) {
                v = convert_element<T>(stored[static_cast<std::size_t>(elem_idx)]);
              }
              store_element(base, start + elem_idx, v);
            }
          },
          static_cast<const ArrayDataVariant&>(array->data));
      continue;
    }
    // A scalar owns one element, at its own index, when cells are one element
    // each; with larger cells it goes nowhere (only array cells set them).
    if (per_cell > 1 || cell_idx >= total) continue;
    T v{};
    std::visit(
        [&v](const auto& scalar) {
          using S = std::remove_cvref_t<decltype(scalar)>;
          // The visitor is instantiated for each alternative of the value, including strings and
          // records, and for those without a rule v stays zero.
          if constexpr (kFillsFromScalar<T, S>) v = convert_element<T>(scalar);
        },
        static_cast<const RecordValueVariant&>(cell));
    store_element(base, cell_idx, v);
  }
}

// The buffer element types in the order they are tested, with their fills.
struct FillKind {
  // Matched with is_array_of, which also proves that the item size equals sizeof(T) of the fill
  // beside it. That pairing is what keeps the raw writes of store_element in step with the buffer,
  // so a new row must keep both sides in agreement.
  int type_num;
  void (*fill)(char*, std::uint64_t, std::span<const RecordValue>, std::uint64_t);
};

constexpr FillKind kFillKinds[] = {
    {NPY_FLOAT64, fill_cells<double>},
    {NPY_FLOAT32, fill_cells<float>},
    {NPY_INT64, fill_cells<std::int64_t>},
    {NPY_INT32, fill_cells<std::int32_t>},
    {NPY_INT16, fill_cells<std::int16_t>},
    {NPY_ULONG, fill_cells<std::uint64_t>},
    {NPY_UINT32, fill_cells<std::uint32_t>},
    {NPY_UINT16, fill_cells<std::uint16_t>},
    {NPY_UINT8, fill_cells<std::uint8_t>},
    {NPY_BOOL, fill_cells<BoolElem>},
    {NPY_COMPLEX128, fill_cells<std::complex<double>>},
    {NPY_COMPLEX64, fill_cells<std::complex<float>>},
};
// The table pairs NPY_ULONG with a 64-bit fill. On a platform where unsigned long has 32 bits that
// fill would write twice the item size, so the build stops here instead.
static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));

}  // namespace

bool fill_buffer_by_dtype(PyObject* buffer, std::span<const RecordValue> cells,
                          std::uint64_t per_cell) {
  // Picks the fill by dtype, borrows and checks the buffer, and only then writes, so a failure
  // leaves the buffer as it was. The fill is chosen once per call, which leaves no dtype test in
  // the per-element loop.
  const FillKind* kind = nullptr;
  for (const FillKind& candidate : kFillKinds) {
    if (is_array_of(buffer, candidate.type_num)) {
      kind = &candidate;
      break;
    }
  }
  if (kind == nullptr) {
    // A non-array also arrives here, because is_array_of rejects it. If it has no dtype attribute,
    // the AttributeError from this lookup is what the caller sees. A byte-swapped array ends here
    // too and is reported by its dtype text, such as >f8.
    PyRef dtype(PyObject_GetAttrString(buffer, "dtype"));
    if (!dtype) return false;
    PyRef text(PyObject_Str(dtype.get()));
    if (!text) return false;
    std::optional<std::string_view> name = to_str(text.get());
    if (!name) return false;
    type_error(fmt::format("getcolnp: unsupported buffer dtype {}", *name));
    return false;
  }
  PyArrayObject* arr = as_array(buffer);
  // Taken before the interpreter lock is released and held until return. Conversions in other
  // threads that read the same memory through a shared borrow fail with ValueError while the fill
  // is running.
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Exclusive);
  if (!borrow) return false;
  char* base = PyArray_BYTES(arr);
  // fill_cells addresses element i at base + i * sizeof(T), which is right only without gaps. Both
  // C and Fortran order qualify, and indices then follow memory order: in a Fortran-ordered buffer
  // consecutive elements run along the first axis.
  if (base == nullptr || !(PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr))) {
    value_error("getcolnp: non-contiguous buffer");
    return false;
  }
  if (!PyArray_ISWRITEABLE(arr)) {
    value_error("getcolnp: buffer is not writeable");
    return false;
  }
  const auto total = static_cast<std::uint64_t>(PyArray_SIZE(arr));
  {
    // The inner block ends the release before the function returns, so the lock is held again when
    // the borrow is dropped and when control goes back to the caller.
    ReleaseGil unlocked;  // no Python object below: the cells are ours, the buffer raw memory
    kind->fill(base, total, cells, per_cell);
  }
  return true;
}

// ---------------------------------------------------------------------------
// 6. The scalar cast to a column type

RecordValue cast_scalar_to(RecordValue value, DataType type) {
  using std::complex;
  // The integer sources (Int, Int64) and the real ones (those and Double).
  const std::optional<std::int64_t> integer =
      value.is<std::int32_t>()   ? std::optional<std::int64_t>(*value.get_if<std::int32_t>())
      : value.is<std::int64_t>() ? std::optional<std::int64_t>(*value.get_if<std::int64_t>())
                                 : std::nullopt;
  // A value whose kind has no rule for the target is returned unchanged, not rejected, so the
  // caller has to look at the kind of the result if it needs a certain one. A Double going to an
  // integer type, for example, remains a Double.
  const bool is_double = value.is<double>();
  switch (type) {
    case DataType::Bool:
      return value;  // only a Bool converts, to itself
    case DataType::UChar:
      // Narrowing keeps the low bits without a range test: 300 becomes 44 as UChar, and 40000
      // becomes -25536 as Short.
      if (integer) return RecordValue(static_cast<std::uint8_t>(*integer));
      return value;
    case DataType::Short:
      if (integer) return RecordValue(static_cast<std::int16_t>(*integer));
      return value;
    case DataType::UShort:
      if (integer) return RecordValue(static_cast<std::uint16_t>(*integer));
      return value;
    case DataType::Int:
      if (integer) return RecordValue(static_cast<std::int32_t>(*integer));
      return value;
    case DataType::UInt:
      if (integer) return RecordValue(static_cast<std::uint32_t>(*integer));
      return value;
    case DataType::Int64:
      if (integer) return RecordValue(*integer);
      return value;
    case DataType::Float:
      if (integer) return RecordValue(static_cast<float>(*integer));
      if (is_double) return RecordValue(static_cast<float>(*value.get_if<double>()));
      return value;
    case DataType::Double:
      if (integer) return RecordValue(static_cast<double>(*integer));
      return value;
    case DataType::Complex:
      if (integer) return RecordValue(complex<float>(static_cast<float>(*integer), 0.0F));
      if (is_double) return RecordValue(complex<float>(static_cast<float>(*value.get_if<double>()), 0.0F));
      // DComplex is the one complex source that changes kind here; both parts are rounded to
      // float. A value that is already Complex falls through to the return below.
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

// ---------------------------------------------------------------------------
// 7. Test entry points
//
// Internal functions of `quorvel` through which the test suite reaches these
// conversions before any table method uses them.  A "kind" argument names a
// DataType ("UChar", "ArrayShort", "Table", ...) and builds a value of that
// type from a Python object:
//   scalar types   pyobject_to_record, then cast_scalar_to that type
//   "Table"        a subtable reference holding str(obj)
//   "ArrayString"  py_to_string_array
//   other arrays   numpy_to_record_flat of a NumPy array, each element cast
//                  to the element type, with the array's shape
//   "Record"       a record from a list of (name, kind, obj) triples
// Without a kind the value is pyobject_to_record(obj).

namespace {

std::optional<DataType> data_type_named(std::string_view name) {
  // Scans the type names one by one, with an exact, case-sensitive comparison. An unknown name
  // raises ValueError with the name quoted.
  for (std::uint8_t idx = 0; idx < DataType::kCount; ++idx) {
    if (DataType::from_index(idx).name() == name) return DataType::from_index(idx);
  }
  value_error(fmt::format("unknown data type name {:?}", name));
  return std::nullopt;
}

// Declared ahead because it and record_from_triples call each other: a Record kind holds triples
// whose values may themselves be of kind Record.
std::optional<RecordValue> typed_value(PyObject* kind, PyObject* obj);

std::optional<TableRecord> record_from_triples(PyObject* triples) {
  // PySequence_Fast returns the object itself when it is a list or tuple and otherwise builds a
  // list, so any iterable is accepted; the text is the TypeError message for the rest.
  PyRef items(PySequence_Fast(triples, "a Record needs a list of (name, kind, value)"));
  if (!items) return std::nullopt;
  TableRecord record;
  for (Py_ssize_t idx = 0; idx < PySequence_Fast_GET_SIZE(items.get()); ++idx) {
    PyObject* triple = PySequence_Fast_GET_ITEM(items.get(), idx);
    PyObject* name = nullptr;
    PyObject* kind = nullptr;
    PyObject* value = nullptr;
    // Each entry must be a real tuple of three. The three pointers are borrowed from it.
    if (!PyArg_ParseTuple(triple, "OOO", &name, &kind, &value)) return std::nullopt;
    std::optional<std::string_view> text = to_str(name);
    if (!text) return std::nullopt;
    std::optional<RecordValue> field = typed_value(kind, value);
    if (!field) return std::nullopt;
    // Appended, not set: the tests also build records with a repeated name.
    RecordDescField desc;
    desc.name = std::string(*text);
    // The described type is read from the finished value, so the descriptor and the value agree
    // even if cast_scalar_to left the value as another kind than the one asked for.
    desc.data_type = field->data_type();
    record.desc.fields.push_back(std::move(desc));
    record.values.push_back(std::move(*field));
  }
  return record;
}

template <class T>
std::vector<T> elements_as(const std::vector<RecordValue>& scalars) {
  // Collects scalars that were already cast to T. One that still has another kind, because
  // cast_scalar_to had no rule for it, becomes zero or false, which keeps the element count equal
  // to the shape.
  std::vector<T> out;
  out.reserve(scalars.size());
  for (const RecordValue& v : scalars) {
    if constexpr (std::is_same_v<T, BoolElem>) {
      // Bool scalars hold the alternative bool while arrays store BoolElem, so the generic branch,
      // which asks for T itself, cannot be used.
      out.emplace_back(v.is<bool>() && *v.get_if<bool>());
    } else {
      out.push_back(v.is<T>() ? *v.get_if<T>() : T{});
    }
  }
  return out;
}

std::optional<RecordValue> typed_value(PyObject* kind, PyObject* obj) {
  // Python's None as kind selects the untyped conversion. The remaining branches deal with the
  // kinds that need their own construction first, then with the scalars, and what is left is a
  // numeric array.
  if (kind == Py_None) return pyobject_to_record(obj);
  std::optional<std::string_view> name = to_str(kind);
  if (!name) return std::nullopt;
  std::optional<DataType> type = data_type_named(*name);
  if (!type) return std::nullopt;
  if (*type == DataType::Table) {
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
  // Separate from the numeric arrays below, because numpy_to_record_flat does not handle object
  // arrays.
  if (*type == DataType::ArrayString) return py_to_string_array(obj);
  if (!type->is_array()) {
    std::optional<RecordValue> value = pyobject_to_record(obj);
    if (!value) return std::nullopt;
    return cast_scalar_to(std::move(*value), *type);
  }
  std::optional<FlatElements> flat = numpy_to_record_flat(obj);
  if (!flat) return std::nullopt;
  if (!flat->handled) {
    type_error("an array kind needs a NumPy array");
    return std::nullopt;
  }
  // handled is true only after PyArray_Check succeeded in numpy_to_record_flat, which makes the
  // pointer cast valid here.
  std::optional<std::vector<std::uint32_t>> shape = array_shape(as_array(obj));
  if (!shape) return std::nullopt;
  const DataType element = type->element_type();
  // For the kind ArrayShort and an int64 array [1, 70000], the flat elements are Int64 1 and
  // 70000, the cast makes them Short 1 and 4464, and elements_as gathers them into the int16
  // vector.
  for (RecordValue& v : flat->elements) v = cast_scalar_to(std::move(v), element);
  ArrayValue array;
  array.shape = std::move(*shape);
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
    const std::string form = record::debug_form(scalar);
    const std::size_t open = form.find('(');
    // For "Int(5)" the parenthesis is at index 3 and the size is 6, so one character is taken from
    // index 4: "5". Only the first parenthesis is searched, so inner ones, as in a complex
    // number's text, stay in the payload.
    return form.substr(open + 1, form.size() - open - 2);
  };
  if (const TableRecord* record = value.as_record()) {
    out += "Record(";
    for (std::size_t idx = 0; idx < record->values.size(); ++idx) {
      if (idx > 0) out += ", ";
      out += record->desc.fields[idx].name;
      out += '=';
      // Recursion covers records within records, and arrays as fields get their own form.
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
  // An omitted kind arrives as a null pointer, which is mapped to None here so that typed_value
  // has a single case for no kind given.
  return typed_value(bound->get(1) == nullptr ? Py_None : bound->get(1), bound->get(0));
}

constexpr const char* kValueParams[] = {"obj", "kind"};
// The last number is how many leading parameters are required: 1 of the 2 here, since kind may be
// left out.
constexpr Signature kRoundtripSig{"_convert_roundtrip", kValueParams, 1};
constexpr Signature kReprSig{"_convert_to_value_repr", kValueParams, 1};

// Goes through typed_value and back through cell_to_py, so differences show what a conversion
// changes: (1, 2) comes back as an int32 array, None as an empty string.
PyObject* convert_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<RecordValue> value = value_argument(kRoundtripSig, args, nargs, kwnames);
  if (!value) return nullptr;
  return cell_to_py(*value);
}

// Shows the stored kind, which a round trip can hide: an Int and an Int64 both return as a Python
// int but differ in this text.
PyObject* convert_to_value_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  std::optional<RecordValue> value = value_argument(kReprSig, args, nargs, kwnames);
  if (!value) return nullptr;
  std::string text;
  append_repr(text, *value);
  return text_to_py(text);
}

constexpr const char* kColumnParams[] = {"cells"};
constexpr Signature kColumnSig{"_convert_column", kColumnParams, 1};

// Cells from a list of (kind, value) pairs.
std::optional<std::vector<RecordValue>> cells_argument(PyObject* pairs) {
  // Reads pairs in the same way as record_from_triples reads triples. The cells own their data, so
  // nothing in the result refers back to the Python list.
  PyRef items(PySequence_Fast(pairs, "cells must be a list of (kind, value) pairs"));
  if (!items) return std::nullopt;
  std::vector<RecordValue> cells;
  for (Py_ssize_t idx = 0; idx < PySequence_Fast_GET_SIZE(items.get()); ++idx) {
    PyObject* kind = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), idx), "OO", &kind, &value)) {
      return std::nullopt;
    }
    std::optional<RecordValue> cell = typed_value(kind, value);
    if (!cell) return std::nullopt;
    cells.push_back(std::move(*cell));
  }
  return cells;
}

// The cells live in a local vector for the whole call, which suffices because column_to_python
// returns Python objects with memory of their own.
PyObject* convert_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kColumnSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::vector<RecordValue>> cells = cells_argument(bound->get(0));
  if (!cells) return nullptr;
  return column_to_python(*cells);
}

constexpr const char* kFillParams[] = {"buffer", "cells", "per_cell"};
constexpr Signature kFillSig{"_convert_fill", kFillParams, 3};

PyObject* convert_fill(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kFillSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::vector<RecordValue>> cells = cells_argument(bound->get(1));
  if (!cells) return nullptr;
  const unsigned long long per_cell = PyLong_AsUnsignedLongLong(bound->get(2));
  // The all-ones value is the error mark of PyLong_AsUnsignedLongLong but also a possible input,
  // so the pending exception decides. A negative number ends here with OverflowError.
  if (per_cell == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  if (!fill_buffer_by_dtype(bound->get(0), *cells, per_cell)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kRecordParams[] = {"fields", "table_dir"};
constexpr Signature kRecordSig{"_convert_record", kRecordParams, 1};

PyObject* convert_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kRecordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<TableRecord> record = record_from_triples(bound->get(0));
  if (!record) return nullptr;
  std::optional<std::string_view> dir;
  // An omitted table_dir and an explicit None mean the same, namely that table references keep
  // their bare path; another value must be readable as text.
  if (bound->get(1) != nullptr && bound->get(1) != Py_None) {
    dir = bound->str(1);
    if (!dir) return nullptr;
  }
  return table_record_to_dict_ctx(*record, dir);
}

constexpr const char* kFlatParams[] = {"obj"};
constexpr Signature kFlatSig{"_convert_flat_repr", kFlatParams, 1};

PyObject* convert_flat_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kFlatSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<FlatElements> flat = numpy_to_record_flat(bound->get(0));
  if (!flat) return nullptr;
  // Not handled is a normal answer and is reported as None, whereas a borrow conflict has already
  // returned with its exception.
  if (!flat->handled) Py_RETURN_NONE;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const RecordValue& v : flat->elements) {
    std::string text;
    append_repr(text, v);
    PyRef item(text_to_py(text));
    // PyList_Append takes its own reference, unlike PyList_SET_ITEM elsewhere in this file, so the
    // PyRef keeps its own and drops it at the end of each round.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr const char* kZerosParams[] = {"kind", "shape"};
constexpr Signature kZerosSig{"_convert_zeros", kZerosParams, 2};

PyObject* convert_zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kZerosSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::optional<DataType> type = data_type_named(*name);
  if (!type) return nullptr;
  std::optional<std::vector<std::uint32_t>> shape = to_u32_list(bound->get(1));
  if (!shape) return nullptr;
  std::optional<PyRef> zeros = zeros_for_column(*type, widen_shape(*shape));
  // A type without a dtype gives None. An empty inner reference is different: release then returns
  // nullptr, and the exception set by zeros_for_column reaches Python.
  if (!zeros) Py_RETURN_NONE;
  return zeros->release();
}

PyDoc_STRVAR(convert_roundtrip_doc,
             "_convert_roundtrip(obj, kind=None)\n--\n\n"
             "Internal, for tests: obj made into a table value and converted back to Python.");
PyDoc_STRVAR(convert_to_value_repr_doc,
             "_convert_to_value_repr(obj, kind=None)\n--\n\n"
             "Internal, for tests: the debug text of the table value made from obj.");
PyDoc_STRVAR(convert_column_doc,
             "_convert_column(cells)\n--\n\n"
             "Internal, for tests: the column result of a list of (kind, value) cells.");
PyDoc_STRVAR(convert_fill_doc,
             "_convert_fill(buffer, cells, per_cell)\n--\n\n"
             "Internal, for tests: fills a NumPy buffer from a list of (kind, value) cells.");
PyDoc_STRVAR(convert_record_doc,
             "_convert_record(fields, table_dir=None)\n--\n\n"
             "Internal, for tests: the dict of a record of (name, kind, value) fields.");
PyDoc_STRVAR(convert_flat_repr_doc,
             "_convert_flat_repr(obj)\n--\n\n"
             "Internal, for tests: the debug texts of the flat elements of a NumPy array, or "
             "None when its type is not handled.");
PyDoc_STRVAR(convert_zeros_doc,
             "_convert_zeros(kind, shape)\n--\n\n"
             "Internal, for tests: the zero-filled array for a column type, or None.");

// The table has static storage because a CPython function object keeps a pointer to its
// PyMethodDef instead of a copy, so the entries must last as long as the functions. It has no null
// end entry, since add_test_hooks walks it by range and does not hand it to PyModule_AddFunctions.
PyMethodDef test_hooks[] = {
    {"_convert_roundtrip", as_cfunction(guarded<&convert_roundtrip>), METH_FASTCALL | METH_KEYWORDS,
     convert_roundtrip_doc},
    {"_convert_to_value_repr", as_cfunction(guarded<&convert_to_value_repr>),
     METH_FASTCALL | METH_KEYWORDS, convert_to_value_repr_doc},
    {"_convert_column", as_cfunction(guarded<&convert_column>), METH_FASTCALL | METH_KEYWORDS,
     convert_column_doc},
    {"_convert_fill", as_cfunction(guarded<&convert_fill>), METH_FASTCALL | METH_KEYWORDS,
     convert_fill_doc},
    {"_convert_record", as_cfunction(guarded<&convert_record>), METH_FASTCALL | METH_KEYWORDS,
     convert_record_doc},
    {"_convert_flat_repr", as_cfunction(guarded<&convert_flat_repr>), METH_FASTCALL | METH_KEYWORDS,
     convert_flat_repr_doc},
    {"_convert_zeros", as_cfunction(guarded<&convert_zeros>), METH_FASTCALL | METH_KEYWORDS,
     convert_zeros_doc},
};

}  // namespace

// Stops at the first failure with the exception set; functions added before that remain attributes
// of the module. SetAttrString takes its own reference, so the local one is released on each
// round.
bool add_test_hooks(PyObject* module) {
  for (PyMethodDef& def : test_hooks) {
    PyRef fn = new_function(&def, module);
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return false;
  }
  return true;
}

}  // namespace qv::python::convert
