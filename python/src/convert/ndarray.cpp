// NumPy array access shared by the conversions (see ndarray.h).
#include "convert/ndarray.h"

#include <limits>
#include <unordered_set>

#include "core/errors.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv::python::convert {

std::string object_element_text(PyObject* element) {
  if (element == nullptr || !PyUnicode_Check(element)) return {};
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(element, &len);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(len));
}

std::optional<std::vector<std::uint32_t>> array_shape(PyArrayObject* arr) {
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

std::optional<std::vector<npy_intp>> npy_dims(std::span<const std::uint64_t> shape) {
  std::vector<npy_intp> dims;
  dims.reserve(shape.size());
  for (std::uint64_t len : shape) {
    if (len > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
      value_error(fmt::format("array axis of length {} is too long", len));
      return std::nullopt;
    }
    dims.push_back(static_cast<npy_intp>(len));
  }
  return dims;
}

PyObject* str_list(std::span<const std::string> texts) {
  return list_of(texts, [](const std::string& text) { return text_to_py(text); });
}

PyObject* string_array_dict(std::span<const std::uint64_t> shape, PyObject* texts) {
  PyRef dict(PyDict_New());
  PyRef shape_list(
      list_of(shape, [](std::uint64_t len) { return PyLong_FromUnsignedLongLong(len); }));
  if (!dict || !shape_list) return nullptr;
  if (PyDict_SetItemString(dict.get(), "shape", shape_list.get()) < 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "array", texts) < 0) return nullptr;
  return dict.release();
}

std::vector<std::uint64_t> widen_shape(std::span<const std::uint32_t> shape) {
  return std::vector<std::uint64_t>(shape.begin(), shape.end());
}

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

bool is_array_of(PyObject* obj, int type_num) {
  if (!PyArray_Check(obj)) return false;
  PyArray_Descr* native = PyArray_DescrFromType(type_num);  // new reference
  if (native == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool equal =
      PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), native) != 0;
  Py_DECREF(native);
  return equal;
}

namespace {

// 1 when `obj`, an instance of numpy.ma.MaskedArray (`ma` the module),
// masks at least one element (the masked constant does), 0 when it masks
// none and so is its data, -1 with an exception set.
int masks_any(PyObject* ma, PyObject* obj) {
  PyRef any(PyObject_CallMethod(ma, "is_masked", "O", obj));
  if (!any) return -1;
  return PyObject_IsTrue(any.get());
}

}  // namespace

std::optional<bool> is_masked(PyObject* obj) {
  // Plain arrays and non-arrays cost no import.
  if (!PyArray_Check(obj) || PyArray_CheckExact(obj)) return false;
  PyRef ma(PyImport_ImportModule("numpy.ma"));
  if (!ma) return std::nullopt;
  PyRef masked_type(PyObject_GetAttrString(ma.get(), "MaskedArray"));
  if (!masked_type) return std::nullopt;
  int is = PyObject_IsInstance(obj, masked_type.get());
  if (is == 1) is = masks_any(ma.get(), obj);
  if (is < 0) return std::nullopt;
  return is == 1;
}

namespace {

// How deep holds_masked looks: past the deepest nesting a conversion takes.
constexpr int kMaskedSearchDepth = 128;

// The walk of holds_masked.  numpy.ma is imported only when an array that
// is not a plain ndarray is met: a list of floats costs a type test per item.
// Each container is walked once, however often it is held (a list holding
// itself twice would otherwise be walked 2^depth times).
class MaskedSearch {
 public:
  // 1: found, 0: not, -1: an exception is set.
  int search(PyObject* obj, int depth) {
    if (depth > kMaskedSearchDepth) return 0;
    const bool container = PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) ||
                           (PyArray_Check(obj) && PyArray_TYPE(as_array(obj)) == NPY_OBJECT);
    if (container && !seen_.insert(obj).second) return 0;
    if (PyArray_Check(obj)) {
      if (!PyArray_CheckExact(obj)) {
        const int masked = is_masked_type(obj);
        if (masked != 0) return masked;
      }
      if (PyArray_TYPE(as_array(obj)) != NPY_OBJECT || PyArray_SIZE(as_array(obj)) == 0) return 0;
      // The elements in place (a contiguous array is raveled as a view; any
      // other into a copy of its pointers), never as a list of them.
      PyRef flat(PyArray_Ravel(as_array(obj), NPY_CORDER));
      if (!flat) return -1;
      auto* const* elements = static_cast<PyObject* const*>(PyArray_DATA(as_array(flat.get())));
      return search_span(elements, static_cast<Py_ssize_t>(PyArray_SIZE(as_array(flat.get()))), depth);
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
      // A list may change while an item is looked at: a fast sequence of it
      // holds its items.
      PyRef items(PySequence_Fast(obj, "a sequence"));
      if (!items) return -1;
      return search_items(items.get(), depth);
    }
    if (PyDict_Check(obj)) {
      PyRef values(PyDict_Values(obj));
      if (!values) return -1;
      return search_items(values.get(), depth);
    }
    return 0;
  }

 private:
  int search_items(PyObject* fast, int depth) {
    return search_span(PySequence_Fast_ITEMS(fast), PySequence_Fast_GET_SIZE(fast), depth);
  }

  int search_span(PyObject* const* items, Py_ssize_t n, int depth) {
    for (Py_ssize_t item_idx = 0; item_idx < n; ++item_idx) {
      PyObject* item = items[item_idx];
      if (item == nullptr) continue;  // an object array's element never set
      // Plain numbers and texts, most items, hold nothing.
      if (PyFloat_CheckExact(item) || PyLong_CheckExact(item) || PyUnicode_CheckExact(item)) continue;
      const int found = search(item, depth + 1);
      if (found != 0) return found;
    }
    return 0;
  }

  // A masked array that masks nothing is taken as its data: it is not
  // counted here.
  int is_masked_type(PyObject* obj) {
    if (!masked_type_) {
      ma_.reset(PyImport_ImportModule("numpy.ma"));
      if (!ma_) return -1;
      masked_type_.reset(PyObject_GetAttrString(ma_.get(), "MaskedArray"));
      if (!masked_type_) return -1;
    }
    const int is = PyObject_IsInstance(obj, masked_type_.get());
    return is == 1 ? masks_any(ma_.get(), obj) : is;
  }

  PyRef ma_;
  PyRef masked_type_;
  std::unordered_set<PyObject*> seen_;  // the containers walked (kept alive by the value walked)
};

}  // namespace

std::optional<bool> holds_masked(PyObject* obj) {
  const int found = MaskedSearch().search(obj, 0);
  if (found < 0) return std::nullopt;
  return found == 1;
}

bool refuse_masked() {
  type_error("cannot store a masked array: its masked elements have no value; "
             "fill them first, with np.ma.filled(value, fill_value)");
  return false;
}

std::optional<PyRef> in_native_order(PyObject* obj) {
  if (!PyArray_Check(obj)) return PyRef::borrow(obj);
  PyArrayObject* arr = as_array(obj);
  PyArray_Descr* descr = PyArray_DESCR(arr);
  if (PyArray_ISNOTSWAPPED(arr) || !PyTypeNum_ISNUMBER(descr->type_num)) return PyRef::borrow(obj);
  PyArray_Descr* native = PyArray_DescrNewByteorder(descr, NPY_NATIVE);
  if (native == nullptr) return std::nullopt;
  PyRef out(PyArray_FromArray(arr, native, NPY_ARRAY_DEFAULT | NPY_ARRAY_FORCECAST));  // steals native
  if (!out) return std::nullopt;
  return out;
}

namespace {

template <class U>
void swap_each(std::uint8_t* data, std::size_t count) {
  for (std::size_t at = 0; at < count; ++at) {
    U v;
    std::memcpy(&v, data + at * sizeof(U), sizeof(U));
    v = byteswap(v);
    std::memcpy(data + at * sizeof(U), &v, sizeof(U));
  }
}

}  // namespace

void swap_bytes(std::uint8_t* data, std::size_t count, std::size_t itemsize, bool complex_parts) {
  if (complex_parts) {
    itemsize /= 2;
    count *= 2;
  }
  switch (itemsize) {
    case 2: swap_each<std::uint16_t>(data, count); break;
    case 4: swap_each<std::uint32_t>(data, count); break;
    case 8: swap_each<std::uint64_t>(data, count); break;
    default: break;  // one byte has no order
  }
}

}  // namespace qv::python::convert
