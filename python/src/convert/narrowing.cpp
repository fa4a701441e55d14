// NumPy buffers checked against the value rule (see narrowing.h).
#include "convert/narrowing.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <span>
#include <type_traits>

#include "convert/borrow.h"
#include "convert/ndarray.h"
#include "core/binding.h"
#include "util/format.h"

namespace qv::python::convert {

namespace {

using tabledesc::FitError;
using tabledesc::FitErrorKind;
using tabledesc::FitFrom;

// The element types a numeric buffer is checked as, with their NumPy type
// numbers.  Half-precision floats are checked as float32 and extended ones
// as float64, after a cast (their values as the column would get them).
template <class S>
constexpr int kScanNum =
    std::is_same_v<S, BoolElem>                ? NPY_BOOL
    : std::is_same_v<S, std::int8_t>           ? NPY_INT8
    : std::is_same_v<S, std::uint8_t>          ? NPY_UINT8
    : std::is_same_v<S, std::int16_t>          ? NPY_INT16
    : std::is_same_v<S, std::uint16_t>         ? NPY_UINT16
    : std::is_same_v<S, std::int32_t>          ? NPY_INT32
    : std::is_same_v<S, std::uint32_t>         ? NPY_UINT32
    : std::is_same_v<S, std::int64_t>          ? NPY_INT64
    : std::is_same_v<S, std::uint64_t>         ? NPY_UINT64
    : std::is_same_v<S, float>                 ? NPY_FLOAT32
    : std::is_same_v<S, double>                ? NPY_FLOAT64
    : std::is_same_v<S, std::complex<float>>   ? NPY_COMPLEX64
    : std::is_same_v<S, std::complex<double>>  ? NPY_COMPLEX128
    : std::is_same_v<S, long double>           ? NPY_LONGDOUBLE
    : std::is_same_v<S, std::complex<long double>> ? NPY_CLONGDOUBLE
                                               : -1;

// Calls fn(std::type_identity<S>{}) with the check type of a dtype's kind
// and item size; false for a dtype that is not a number (object, text,
// date-time, void) or of a size no check type matches.
template <class Fn>
bool visit_source_type(char kind, std::int64_t itemsize, Fn&& fn) {
  using std::type_identity;
  switch (kind) {
    case 'b': fn(type_identity<BoolElem>{}); return true;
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
    case 'f':
      // Extended precision is checked as it is: its values past Double and
      // its integers past 2^53 must not be judged after a rounding.
      if (itemsize <= 4) {
        fn(type_identity<float>{});
      } else if (itemsize <= 8) {
        fn(type_identity<double>{});
      } else {
        fn(type_identity<long double>{});
      }
      return true;
    case 'c':
      if (itemsize <= 8) {
        fn(type_identity<std::complex<float>>{});
      } else if (itemsize <= 16) {
        fn(type_identity<std::complex<double>>{});
      } else {
        fn(type_identity<std::complex<long double>>{});
      }
      return true;
    default:
      return false;
  }
}

// The refusal of a dtype that no table type holds.
std::optional<std::string_view> kind_without_table_type(char kind) {
  switch (kind) {
    case 'M': return "datetime64 value";
    case 'm': return "timedelta64 value";
    case 'S': return "bytes value";
    case 'V': return "structured value";
    default: return std::nullopt;
  }
}

// Checks `value` as S against `type`.
template <class S>
std::optional<Unfit> scan_value(PyObject* value, DataType type, std::uint64_t limit, FitFrom from) {
  Unfit out;
  if (tabledesc::always_fits<S>(type)) return out;
  // A native, aligned, C-ordered view: the array itself when it is one,
  // else a copy (of another byte order, strided, or of another precision).
  PyArray_Descr* want = PyArray_DescrFromType(kScanNum<S>);
  if (want == nullptr) return std::nullopt;
  PyRef view(PyArray_FromAny(value, want, 0, 0,  // steals want
                             NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
  if (!view) return std::nullopt;
  PyArrayObject* arr = as_array(view.get());
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Shared);
  if (!borrow) return std::nullopt;
  const auto* data = reinterpret_cast<const S*>(PyArray_BYTES(arr));
  const std::uint64_t count = std::min(static_cast<std::uint64_t>(PyArray_SIZE(arr)), limit);
  const std::span<const S> elements(data, static_cast<std::size_t>(count));
  if (std::optional<std::size_t> at = tabledesc::first_unfit(type, elements, from)) {
    out.found = true;
    out.index = *at;
    out.error = tabledesc::element_error(type, elements[*at], from);
  }
  return out;
}

}  // namespace

std::optional<Unfit> first_unfit(PyObject* value, DataType type, std::uint64_t limit, FitFrom from) {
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
  if (std::optional<std::string_view> what = kind_without_table_type(descr->kind)) {
    Unfit out;
    out.found = true;
    out.error = tabledesc::fit_detail::make_error(FitErrorKind::WrongKind, type, {}, std::string(*what));
    return out;
  }
  if (descr->kind == 'U' && type != DataType::String) {
    // NumPy would parse the text as a number; a table never does.
    Unfit out;
    out.found = true;
    out.error = tabledesc::fit_detail::make_error(FitErrorKind::WrongKind, type, {}, "text");
    return out;
  }
  std::optional<Unfit> out = Unfit{};
  visit_source_type(descr->kind, static_cast<std::int64_t>(PyDataType_ELSIZE(descr)),
                    [&]<class S>(std::type_identity<S>) { out = scan_value<S>(value, type, limit, from); });
  return out;
}

}  // namespace qv::python::convert
