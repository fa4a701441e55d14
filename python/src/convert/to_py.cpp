// Table values as Python objects (see to_py.h).
#include "convert/to_py.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "convert/ndarray.h"
#include "core/errors.h"
#include "record/subtable.h"
#include "util/format.h"

namespace qv::python::convert {

namespace {

// Frees the element vector that a NumPy array was given by reshape_from.
template <class T>
void free_vector_capsule(PyObject* capsule) {
  // The capsule was made with a null name, and the lookup must ask for the same one. T must also
  // match the vector that was stored, or the wrong type would be deleted.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, nullptr));
}

PyObject* complex_pair(double re, double im) { return Py_BuildValue("(dd)", re, im); }

}  // namespace

// Wraps the vector in a flat array and returns a reshaped view of it. The view keeps the flat
// array alive, which keeps the capsule and so the vector. With shape [2, 3], index (1, 2) is
// element 1 * 3 + 2 = 5 of the vector.
template <class T>
PyObject* reshape_from(std::vector<T> elements, std::span<const std::uint64_t> shape) {
  std::optional<std::vector<npy_intp>> dims = npy_dims(shape);
  if (!dims) return nullptr;
  // The count must be taken before the vector is moved from below.
  npy_intp count = static_cast<npy_intp>(elements.size());
  PyRef flat;
  if (elements.empty()) {
    // Nothing to hand over (and the vector may have no memory at all).
    flat.reset(PyArray_SimpleNew(1, &count, NpyType<T>::kNum));
    if (!flat) return nullptr;
  } else {
    // The vector needs a heap home that outlives this call. Until the capsule exists a failure
    // must delete it by hand; afterwards dropping the capsule does so.
    auto* owned = new std::vector<T>(std::move(elements));
    PyRef capsule(PyCapsule_New(owned, nullptr, free_vector_capsule<T>));
    if (!capsule) {
      delete owned;
      return nullptr;
    }
    flat.reset(PyArray_SimpleNewFromData(1, &count, NpyType<T>::kNum, owned->data()));
    if (!flat) return nullptr;
    // Steals the capsule, also on failure; the array then frees the vector.
    if (PyArray_SetBaseObject(as_array(flat.get()), capsule.release()) < 0) return nullptr;
  }
  // PyArray_Dims only points at the lengths, so dims must live until the reshape is done.
  PyArray_Dims new_shape{dims->data(), static_cast<int>(dims->size())};
  return PyArray_Newshape(as_array(flat.get()), &new_shape, NPY_CORDER);
}

// The template body is visible only in this source file, so each element type used elsewhere needs
// an instantiation here; otherwise linking fails.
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

PyObject* cell_to_py(const RecordValue& value) {
  // Each case reads the alternative that kind() names, which is why the pointers are used without
  // a null test. There is no default, so a compiler can warn when a new kind has no case.
  switch (value.kind()) {
    case RecordValue::Bool: return PyBool_FromLong(*value.get_if<bool>() ? 1 : 0);
    case RecordValue::UChar: return PyLong_FromLong(*value.get_if<std::uint8_t>());
    case RecordValue::Short: return PyLong_FromLong(*value.get_if<std::int16_t>());
    case RecordValue::UShort: return PyLong_FromLong(*value.get_if<std::uint16_t>());
    case RecordValue::Int: return PyLong_FromLong(*value.get_if<std::int32_t>());
    // The unsigned call is needed where long has 32 bits, as 4294967295 would not fit there.
    case RecordValue::UInt: return PyLong_FromUnsignedLong(*value.get_if<std::uint32_t>());
    case RecordValue::Int64: return PyLong_FromLongLong(*value.get_if<std::int64_t>());
    // Widening is exact but shows the float's rounding: 0.1f comes back as 0.10000000149011612.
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
    case RecordValue::Record: return table_record_to_dict_ctx(*value.as_record(), std::nullopt);
    case RecordValue::Table: return text_to_py(value.as_table()->path);
    case RecordValue::Array: return array_to_ndarray(*value.as_array());
  }
  return err("unknown value kind");  // unreachable: every kind is listed
}

PyObject* table_record_to_dict_ctx(const TableRecord& record,
                                   std::optional<std::string_view> table_dir) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // If the two lists differ in length, the surplus entries of the longer one are ignored.
  const std::size_t count = std::min(record.desc.fields.size(), record.values.size());
  for (std::size_t field_idx = 0; field_idx < count; ++field_idx) {
    const RecordValue& value = record.values[field_idx];
    PyRef item;
    if (const TableRecord* sub = value.as_record()) {
      // Nested records recurse here and not through cell_to_py, which would lose table_dir.
      item.reset(table_record_to_dict_ctx(*sub, table_dir));
    } else if (const TableRef* ref = value.as_table(); ref != nullptr && table_dir) {
      item.reset(text_to_py("Table: " + record::resolve_subtable(ref->path, *table_dir)));
    } else {
      // Also takes Table values when no directory was given, and these become the stored text.
      item.reset(cell_to_py(value));
    }
    if (!item) return nullptr;
    PyRef key(text_to_py(record.desc.fields[field_idx].name));
    // The dict takes its own references to key and item, so both local ones are released on each
    // pass.
    if (!key || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The copy is a temporary, so this picks the overload below, which may empty it while the caller's
// array stays intact.
PyObject* array_to_ndarray(const ArrayValue& array) { return array_to_ndarray(ArrayValue(array)); }

PyObject* array_to_ndarray(ArrayValue&& array) {
  std::vector<std::uint64_t> shape = widen_shape(array.shape);
  // The cast yields an lvalue of the underlying variant, so the visitor gets a mutable vector that
  // it can move from.
  return std::visit(
      [&shape, &array](auto& stored) -> PyObject* {
        using Vec = std::remove_cvref_t<decltype(stored)>;
        using T = typename Vec::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          PyRef texts(str_list(stored));
          // A failed list also leaves here, since releasing a null reference returns nullptr with
          // the exception set.
          if (!texts || shape.size() < 2) return texts.release();
          return string_array_dict(shape, texts.get());
        } else {
          const std::optional<std::uint64_t> count = shape_product(array.shape);
          // Dividing the limit avoids the overflow that count * sizeof(T) could have. For double
          // on a 64-bit platform the largest accepted count is (2**63 - 1) / 8, or 2**60 - 1.
          if (!count || *count > static_cast<std::uint64_t>(NPY_MAX_INTP) / sizeof(T)) {
            return value_error(fmt::format("array shape {} is too large", shape));
          }
          // Sized from the shape: surplus stored elements are dropped and
          // missing ones stay zero.  The elements move to NumPy uncopied.
          std::vector<T> elements = std::move(stored);
          // After this the length equals the product of the shape, which the reshape requires. For
          // shape [2, 2], three stored elements become four.
          elements.resize(static_cast<std::size_t>(*count));
          return reshape_from(std::move(elements), shape);
        }
      },
      static_cast<ArrayDataVariant&>(array.data));
}

PyObject* text_list(std::string_view bytes, std::span<const std::uint64_t> ends, bool ascii) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(ends.size())));
  if (!list) return nullptr;
  std::uint64_t from = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    // The ends must not decrease or pass the end of bytes. With "abcde" and ends 2, 2, 5 the texts
    // are "ab", "" and "cde".
    const auto length = static_cast<Py_ssize_t>(ends[k] - from);
    PyObject* text = nullptr;
    if (ascii) {
      // Known ASCII: copied into a one-byte str without decoding.
      text = PyUnicode_New(length, 127);
      if (text != nullptr) {
        std::memcpy(PyUnicode_1BYTE_DATA(text), bytes.data() + from, static_cast<std::size_t>(length));
      }
    } else {
      // A malformed sequence becomes U+FFFD instead of raising an error.
      text = PyUnicode_DecodeUTF8(bytes.data() + from, length, "replace");
    }
    // Covers both branches. The list may still have unfilled slots, which Python allows when it
    // frees a list.
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), text);  // steals text
    from = ends[k];
  }
  return list.release();
}

}  // namespace qv::python::convert
