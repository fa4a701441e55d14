// Numbers written to integer columns in another type (see narrowing.h).
#include "convert/narrowing.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <type_traits>

#include "convert/borrow.h"
#include "core/binding.h"
#include "convert/ndarray.h"
#include "util/format.h"
#include "util/numeric.h"

namespace qv::python::convert {

namespace {

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

// The part of an element the cast keeps: the real part of a complex number
// (NumPy drops the imaginary part when it casts to an integer).
template <class S>
auto kept_part(const S& v) {
  if constexpr (IsComplex<S>::value) {
    return v.real();
  } else {
    return v;
  }
}

// Whether every value of S fits T, so that no element need be looked at.
template <class T, class S>
constexpr bool always_fits() {
  if constexpr (std::is_integral_v<S>) {
    return std::in_range<T>(std::numeric_limits<S>::min()) && std::in_range<T>(std::numeric_limits<S>::max());
  } else {
    return false;
  }
}

// Calls fn(std::type_identity<T>{}) with the element type of an integer
// column type; false for every other type.
template <class Fn>
bool visit_integer_type(DataType type, Fn&& fn) {
  switch (type) {
    case DataType::UChar: fn(std::type_identity<std::uint8_t>{}); return true;
    case DataType::Short: fn(std::type_identity<std::int16_t>{}); return true;
    case DataType::UShort: fn(std::type_identity<std::uint16_t>{}); return true;
    case DataType::Int: fn(std::type_identity<std::int32_t>{}); return true;
    case DataType::UInt: fn(std::type_identity<std::uint32_t>{}); return true;
    case DataType::Int64: fn(std::type_identity<std::int64_t>{}); return true;
    default: return false;
  }
}

// The element types a numeric array is scanned as, with their NumPy type
// numbers.  Half-precision floats are scanned as float32 and date-times as
// int64 (their values exactly), after a cast.
template <class S>
constexpr int kScanNum =
    std::is_same_v<S, std::int8_t>                  ? NPY_INT8
    : std::is_same_v<S, std::uint8_t>               ? NPY_UINT8
    : std::is_same_v<S, std::int16_t>               ? NPY_INT16
    : std::is_same_v<S, std::uint16_t>              ? NPY_UINT16
    : std::is_same_v<S, std::int32_t>               ? NPY_INT32
    : std::is_same_v<S, std::uint32_t>              ? NPY_UINT32
    : std::is_same_v<S, std::int64_t>               ? NPY_INT64
    : std::is_same_v<S, std::uint64_t>              ? NPY_UINT64
    : std::is_same_v<S, float>                      ? NPY_FLOAT32
    : std::is_same_v<S, double>                     ? NPY_FLOAT64
    : std::is_same_v<S, long double>                ? NPY_LONGDOUBLE
    : std::is_same_v<S, std::complex<float>>        ? NPY_COMPLEX64
    : std::is_same_v<S, std::complex<double>>       ? NPY_COMPLEX128
    : std::is_same_v<S, std::complex<long double>>  ? NPY_CLONGDOUBLE
                                                    : -1;

// Calls fn(std::type_identity<S>{}) with the scan type of a dtype's kind and
// item size; false for a dtype that is not scanned (bool, object, text,
// void, and sizes no C++ type matches).
template <class Fn>
bool visit_source_type(char kind, std::int64_t itemsize, Fn&& fn) {
  using std::type_identity;
  switch (kind) {
    case 'i':
      switch (itemsize) {
        case 1: fn(type_identity<std::int8_t>{}); return true;
        case 2: fn(type_identity<std::int16_t>{}); return true;
        case 4: fn(type_identity<std::int32_t>{}); return true;
        case 8: fn(type_identity<std::int64_t>{}); return true;
        default: return false;
      }
    case 'u':
      switch (itemsize) {
        case 1: fn(type_identity<std::uint8_t>{}); return true;
        case 2: fn(type_identity<std::uint16_t>{}); return true;
        case 4: fn(type_identity<std::uint32_t>{}); return true;
        case 8: fn(type_identity<std::uint64_t>{}); return true;
        default: return false;
      }
    case 'M':
    case 'm':
      fn(type_identity<std::int64_t>{});  // NaT is the int64 minimum
      return true;
    case 'f':
      if (itemsize == 2 || itemsize == 4) {
        fn(type_identity<float>{});
      } else if (itemsize == 8) {
        fn(type_identity<double>{});
      } else if (itemsize == static_cast<std::int64_t>(sizeof(long double))) {
        fn(type_identity<long double>{});
      } else {
        return false;
      }
      return true;
    case 'c':
      if (itemsize == 8) {
        fn(type_identity<std::complex<float>>{});
      } else if (itemsize == 16) {
        fn(type_identity<std::complex<double>>{});
      } else if (itemsize == static_cast<std::int64_t>(2 * sizeof(long double))) {
        fn(type_identity<std::complex<long double>>{});
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

template <class S>
S load(const char* data, std::uint64_t at) {
  S v;
  std::memcpy(&v, data + at * sizeof(S), sizeof(S));
  return v;
}

// The index of the first of `count` elements of S at `data` that T cannot
// hold.  Each block is tested into one flag, with no early exit inside it,
// so the common case (everything fits) is one plain pass over the buffer;
// only a failing block is walked again for the index.
template <class T, class S>
std::optional<std::uint64_t> scan(const char* data, std::uint64_t count) {
  constexpr std::uint64_t kBlock = 4096;
  for (std::uint64_t from = 0; from < count; from += kBlock) {
    const std::uint64_t to = std::min(count, from + kBlock);
    bool all = true;
    for (std::uint64_t at = from; at < to; ++at) {
      all &= numeric::fits_integer<T>(kept_part(load<S>(data, at)));
    }
    if (all) continue;
    for (std::uint64_t at = from; at < to; ++at) {
      if (!numeric::fits_integer<T>(kept_part(load<S>(data, at)))) return at;
    }
  }
  return std::nullopt;
}

template <class S>
std::string element_text(const S& v) {
  const auto kept = kept_part(v);
  using K = std::remove_cvref_t<decltype(kept)>;
  if constexpr (std::is_integral_v<K>) {
    if constexpr (std::is_signed_v<K>) {
      return fmt::format("{}", static_cast<std::int64_t>(kept));
    } else {
      return fmt::format("{}", static_cast<std::uint64_t>(kept));
    }
  } else {
    // As Python writes the float: nan, inf, 2147483648.0, 1e+20.
    const auto wide = static_cast<double>(kept);
    PyRef number(PyFloat_FromDouble(wide));
    PyRef text(number ? PyObject_Repr(number.get()) : nullptr);
    std::optional<std::string_view> utf8 = text ? to_str(text.get()) : std::nullopt;
    if (!utf8) {
      PyErr_Clear();  // only the message loses its form
      return numeric::debug_float_text(wide);
    }
    return std::string(*utf8);
  }
}

// Scans `value` as S for the integer type T.
template <class T, class S>
std::optional<Unfit> scan_value(PyObject* value, std::uint64_t limit) {
  Unfit out;
  if constexpr (always_fits<T, S>()) {
    return out;
  } else {
    // A native, aligned, C-ordered view: the array itself when it is one,
    // else a copy (of another byte order, strided, or cast from half
    // precision or a date-time).
    PyArray_Descr* want = PyArray_DescrFromType(kScanNum<S>);
    if (want == nullptr) return std::nullopt;
    PyRef view(PyArray_FromAny(value, want, 0, 0,  // steals want
                               NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    if (!view) return std::nullopt;
    PyArrayObject* arr = as_array(view.get());
    std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
    if (!borrow) return std::nullopt;
    const char* data = PyArray_BYTES(arr);
    const std::uint64_t count = std::min(static_cast<std::uint64_t>(PyArray_SIZE(arr)), limit);
    if (std::optional<std::uint64_t> at = scan<T, S>(data, count)) {
      out.found = true;
      out.index = *at;
      out.text = element_text(load<S>(data, *at));
    }
    return out;
  }
}

// The elements of an object array that are Python ints or floats, checked
// one by one (NumPy's own cast refuses an int past the type, but names
// neither the column nor the row); other elements are left to that cast.
template <class T>
std::optional<Unfit> scan_objects(PyObject* value, std::uint64_t limit) {
  Unfit out;
  PyRef view(PyArray_FromAny(value, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  if (!view) return std::nullopt;
  PyArrayObject* arr = as_array(view.get());
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
  if (!borrow) return std::nullopt;
  const char* data = PyArray_BYTES(arr);
  const std::uint64_t count = std::min(static_cast<std::uint64_t>(PyArray_SIZE(arr)), limit);
  for (std::uint64_t at = 0; at < count; ++at) {
    PyObject* element = load<PyObject*>(data, at);
    bool fits = true;
    if (element != nullptr && PyLong_Check(element)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(element, &overflow);
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      fits = overflow == 0 && numeric::fits_integer<T>(static_cast<std::int64_t>(v));
    } else if (element != nullptr && PyFloat_Check(element)) {
      fits = numeric::fits_integer<T>(PyFloat_AS_DOUBLE(element));
    }
    if (fits) continue;
    PyRef text(PyObject_Repr(element));
    if (!text) return std::nullopt;
    std::optional<std::string_view> utf8 = to_str(text.get());
    if (!utf8) return std::nullopt;
    out.found = true;
    out.index = at;
    out.text = std::string(*utf8);
    return out;
  }
  return out;
}

}  // namespace

std::optional<Unfit> first_unfit(PyObject* value, DataType type, std::uint64_t limit) {
  // Other objects with a dtype are cast by their own astype.
  if (!PyArray_Check(value) && !PyArray_IsScalar(value, Generic)) return Unfit{};
  PyArray_Descr* descr = nullptr;
  PyRef scalar_descr;
  if (PyArray_Check(value)) {
    descr = PyArray_DESCR(as_array(value));
  } else {
    scalar_descr.reset(reinterpret_cast<PyObject*>(PyArray_DescrFromScalar(value)));
    if (!scalar_descr) return std::nullopt;
    descr = reinterpret_cast<PyArray_Descr*>(scalar_descr.get());
  }
  std::optional<Unfit> out = Unfit{};
  visit_integer_type(type, [&]<class T>(std::type_identity<T>) {
    if (descr->type_num == NPY_OBJECT) {
      out = scan_objects<T>(value, limit);
      return;
    }
    visit_source_type(descr->kind, static_cast<std::int64_t>(PyDataType_ELSIZE(descr)),
                      [&]<class S>(std::type_identity<S>) { out = scan_value<T, S>(value, limit); });
  });
  return out;
}

std::optional<std::string> scalar_unfit(const RecordValue& value, DataType type) {
  std::optional<std::int64_t> integer;
  if (const auto* v = value.get_if<std::int32_t>()) integer = *v;
  if (const auto* v = value.get_if<std::int64_t>()) integer = *v;
  if (!integer) return std::nullopt;
  bool fits = true;
  visit_integer_type(type, [&]<class T>(std::type_identity<T>) { fits = numeric::fits_integer<T>(*integer); });
  if (fits) return std::nullopt;
  return fmt::format("{}", *integer);
}

std::string integer_range_text(DataType type) {
  std::string out;
  visit_integer_type(type, [&]<class T>(std::type_identity<T>) {
    out = fmt::format("{} to {}", static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
  });
  return out;
}

}  // namespace qv::python::convert
