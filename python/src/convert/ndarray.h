// NumPy array access shared by the conversions: the type number of each
// element type, dtype tests, reading any array layout in logical C order, and
// the shapes and string-array dicts both directions build.
//
// Every function here runs with the interpreter lock held.  A PyObject*
// result is a new reference, or nullptr with an exception set; an empty
// optional result means an exception is set.
#pragma once

#include "core/numpy_api.h"

#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/binding.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

// The NumPy type number of each element type an array value can hand over.
template <class T>
struct NpyType;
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

inline PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Calls fn(element) for every element of `arr` read as Src, in logical C
// order (last axis fastest) whatever the strides: straight through memory
// for a C-contiguous array, else with one index per axis.  Elements are
// copied out with memcpy, so unaligned views are read safely.
template <class Src, class Fn>
void for_each_element(PyArrayObject* arr, Fn&& fn) {
  const npy_intp count = PyArray_SIZE(arr);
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
  std::vector<npy_intp> index(static_cast<std::size_t>(ndim), 0);
  const char* at = data;
  for (npy_intp elem_idx = 0; elem_idx < count; ++elem_idx) {
    Src v;
    std::memcpy(&v, at, sizeof(Src));
    fn(v);
    // Advance the last axis; an axis that wraps steps back to its start
    // and carries into the axis before it.
    for (int axis = ndim - 1; axis >= 0; --axis) {
      const auto a = static_cast<std::size_t>(axis);
      if (++index[a] < dims[axis]) {
        at += strides[axis];
        break;
      }
      at -= strides[axis] * (dims[axis] - 1);
      index[a] = 0;
    }
  }
}

// The elements of `arr` as a vector of T, in logical C order: one block copy
// for a C-contiguous array.
template <class T>
std::vector<T> copy_elements(PyArrayObject* arr) {
  const auto count = static_cast<std::size_t>(PyArray_SIZE(arr));
  std::vector<T> out;
  if (PyArray_IS_C_CONTIGUOUS(arr)) {
    out.resize(count);
    if (count > 0) std::memcpy(out.data(), PyArray_BYTES(arr), count * sizeof(T));
    return out;
  }
  out.reserve(count);
  for_each_element<T>(arr, [&out](T v) { out.push_back(v); });
  return out;
}

// The elements of `arr` read as Src and converted by `conv`, in logical C order.
template <class Src, class Dst, class Conv>
std::vector<Dst> convert_elements(PyArrayObject* arr, Conv conv) {
  std::vector<Dst> out;
  out.reserve(static_cast<std::size_t>(PyArray_SIZE(arr)));
  for_each_element<Src>(arr, [&out, &conv](Src v) { out.push_back(conv(v)); });
  return out;
}

/// The text of a str element of an object array; "" for any other element
/// and for a str that cannot be encoded.  Never leaves an exception set.
std::string object_element_text(PyObject* element);

/// The shape of `arr` as ArrayValue axis lengths.  An axis too long for 32
/// bits gives ValueError: cutting it would leave a shape that no longer
/// describes the elements.
std::optional<std::vector<std::uint32_t>> array_shape(PyArrayObject* arr);

/// A shape as NumPy dimensions; ValueError when a length does not fit.
std::optional<std::vector<npy_intp>> npy_dims(std::span<const std::uint64_t> shape);

/// A list of str, one per text.
PyObject* str_list(std::span<const std::string> texts);

/// The string-array dict {"shape": shape, "array": texts}, keys in that order.
PyObject* string_array_dict(std::span<const std::uint64_t> shape, PyObject* texts);

/// ArrayValue axis lengths widened to 64 bits.
std::vector<std::uint64_t> widen_shape(std::span<const std::uint32_t> shape);

/// The NumPy type number of a column data type (Bool .. DComplex, Int64);
/// nothing for a type without a dtype.
std::optional<int> column_type_num(DataType type);

/// True when `obj` is a NumPy array whose dtype is equivalent to the native
/// dtype of `type_num` (an array of the other byte order is not).  Never
/// leaves an exception set.
bool is_array_of(PyObject* obj, int type_num);

/// True when `obj` is a NumPy masked array that masks an element (or the
/// masked constant): its hidden values must never be stored in place of the
/// missing ones.  A masked array that masks nothing is its data: false.
/// False with an exception set only when numpy.ma fails.
std::optional<bool> is_masked(PyObject* obj);

/// True when a masked array that masks an element (or the masked constant;
/// one that masks nothing is its data) lies anywhere inside
/// `obj`: `obj` itself, an item of its lists and tuples, a value of its
/// dicts or an element of its object arrays, at any depth (a value nested
/// deeper than any table holds is refused by its conversion).  A masked
/// element would otherwise reach the table as its hidden value or as NaN.
/// False with an exception set only when a test itself fails.
std::optional<bool> holds_masked(PyObject* obj);

/// Sets the TypeError that refuses a masked array (the caller names the
/// column or keyword in front) and returns false.
bool refuse_masked();

/// `obj` itself, or, for a NumPy array of numbers in the other byte order,
/// a native copy made in one byte-swapping pass.  Empty with the exception
/// set when the copy fails.
std::optional<PyRef> in_native_order(PyObject* obj);

/// Swaps the bytes of `count` elements of `itemsize` bytes in place
/// (complex elements part by part).
void swap_bytes(std::uint8_t* data, std::size_t count, std::size_t itemsize, bool complex_parts);

}  // namespace qv::python::convert
