// The Python class `image` of quorvel.images and the submodule itself.
//
// An `image` object holds one opened core Image (an image table, a FITS
// file or an in-memory raster) behind a read/write lock, with its name and
// NumPy-order shape fixed at construction.  Shapes, pixel and world tuples
// are in NumPy order here; the coordinate system counts its axes the other
// way round, so the conversions reverse on the way in and out.
//
// No method releases the interpreter lock: the calls are short (a FITS
// decode or one table cell) and run one at a time per interpreter.
#include "images/images.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/binding.h"
#include "convert/from_py.h"
#include "convert/column.h"
#include "convert/to_py.h"
#include "core/errors.h"
#include "images/image.h"
#include "table/table.h"
#include "util/format.h"

namespace qv::python::images {

namespace {

// ImageError and CoordError become RuntimeError carrying their message.


// The state of one `image` object.
struct ImageState {
  std::string name;                  // the opened path; empty for an in-memory image
  std::vector<std::uint64_t> shape;  // NumPy order, fixed at construction
  std::shared_mutex lock;            // readers share it; replacing `img` excludes them
  qv::images::Image img;

  explicit ImageState(qv::images::Image opened)
      : name(opened.path()), shape(opened.shape()), img(std::move(opened)) {}
};

struct ImageObject {
  PyObject_HEAD
  ImageState* state;  // owned; null only while the object is being made
};

ImageState& state_of(PyObject* self) { return *reinterpret_cast<ImageObject*>(self)->state; }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---------------------------------------------------------------------------
// Constructor

constexpr const char* kImageParams[] = {"imagename", "shape", "coordsys", "overwrite"};
constexpr Signature kImageSig{"image", kImageParams, 0};
enum ImageArg : std::size_t { kImagename, kShape, kCoordsys, kOverwrite };

// The path text of `imagename`: a str as it is, anything else through its
// __fspath__(), whose error (or the str conversion's) is raised unchanged.
std::optional<std::string> path_text(PyObject* imagename) {
  if (PyUnicode_Check(imagename)) {
    std::optional<std::string_view> text = to_str(imagename);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  PyRef fspath(PyObject_CallMethod(imagename, "__fspath__", nullptr));
  if (!fspath) return std::nullopt;
  std::optional<std::string_view> text = to_str(fspath.get());
  if (!text) return std::nullopt;
  return std::string(*text);
}

PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::optional<Args> bound = bind_tuple(kImageSig, args, kwargs);
  if (!bound) return nullptr;
  std::optional<std::vector<std::uint64_t>> shape;
  if (PyObject* given = bound->get(kShape); given != nullptr && given != Py_None) {
    shape = to_u64_list(given);
    if (!shape) {
      bound->prefix_error(kShape);
      return nullptr;
    }
  }
  bool overwrite = true;
  if (!convert_arg(*bound, kOverwrite, to_bool, overwrite)) return nullptr;
  PyObject* imagename = bound->get(kImagename);
  if (imagename == nullptr || imagename == Py_None) {
    return value_error("image() needs a path (or imagename= + shape=)");
  }
  std::optional<std::string> text = path_text(imagename);
  if (!text) return nullptr;
  const std::string path = qv::table::absolute_dir(*text).string();
  if (shape) {
    PyErr_SetString(PyExc_NotImplementedError, "image(): creating an image table from a shape");
    return nullptr;
  }
  Result<qv::images::Image, qv::images::ImageError> opened = qv::images::Image::open(path);
  if (!opened) return err(opened.error());
  auto state = std::make_unique<ImageState>(std::move(*opened));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // the opened image goes with `state`
  reinterpret_cast<ImageObject*>(self)->state = state.release();
  return self;
}

void image_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ImageObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// ---------------------------------------------------------------------------
// Reading

PyObject* image_name(PyObject* self, PyObject*) { return text_to_py(state_of(self).name); }

PyObject* image_shape(PyObject* self, PyObject*) {
  return tuple_of(std::span<const std::uint64_t>(state_of(self).shape),
                  [](std::uint64_t len) { return PyLong_FromUnsignedLongLong(len); });
}

PyObject* image_unit(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold(state.lock);
  return text_to_py(state.img.unit());
}

PyObject* image_miscinfo(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold(state.lock);
  return convert::table_record_to_dict_ctx(state.img.miscinfo(), std::nullopt);
}

PyObject* image_imageinfo(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold(state.lock);
  return convert::table_record_to_dict_ctx(state.img.imageinfo(), std::nullopt);
}

PyObject* image_getdata(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold(state.lock);
  const qv::images::Image& img = state.img;
  // Where the raster can be written straight into NumPy's memory, NumPy
  // allocates it (as it does its own large arrays) and the core fills it.
  if (std::optional<DataType> type = img.direct_element_type()) {
    std::optional<PyRef> out = convert::zeros_for_column(*type, img.shape());
    if (out) {
      if (!*out) return nullptr;
      auto* array = reinterpret_cast<PyArrayObject*>(out->get());
      Result<void, qv::images::ImageError> filled = img.getdata_into(
          std::span(reinterpret_cast<std::uint8_t*>(PyArray_BYTES(array)),
                    static_cast<std::size_t>(PyArray_NBYTES(array))));
      if (!filled) return err(filled.error());
      return out->release();
    }
  }
  Result<ArrayValue, qv::images::ImageError> raster = img.getdata();
  if (!raster) return err(raster.error());
  return convert::array_to_ndarray(std::move(*raster));
}

PyObject* image_repr(PyObject* self) {
  const ImageState& state = state_of(self);
  return text_to_py(fmt::format("<image '{}' shape [{}]>", state.name, fmt::join(state.shape, ", ")));
}

// ---------------------------------------------------------------------------
// Conversions

enum class Way { ToWorld, ToPixel };

constexpr const char* kToworldParams[] = {"pixel"};
constexpr Signature kToworldSig{"toworld", kToworldParams, 1};
constexpr const char* kTopixelParams[] = {"world"};
constexpr Signature kTopixelSig{"topixel", kTopixelParams, 1};

PyObject* convert_position(PyObject* self, const Signature& sig, Way way, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* position = bound->get(0);
  if (!PyTuple_Check(position)) {
    PyErr_Format(PyExc_TypeError, "expected tuple, got %s", Py_TYPE(position)->tp_name);
    bound->prefix_error(0);
    return nullptr;
  }
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold(state.lock);
  const Py_ssize_t count = PyTuple_GET_SIZE(position);
  std::vector<double> in(static_cast<std::size_t>(count));
  for (Py_ssize_t idx = 0; idx < count; ++idx) {
    PyObject* item = PyTuple_GET_ITEM(position, idx);
    const double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    // NumPy order in, coordinate-system order for the conversion.
    in[static_cast<std::size_t>(count - 1 - idx)] = v;
  }
  const qv::images::CoordinateSystem& csys = state.img.csys();
  Result<std::vector<double>, qv::images::CoordError> out =
      way == Way::ToWorld ? csys.to_world(in) : csys.to_pixel(in);
  if (!out) return err(out.error());
  // Back into NumPy order.
  std::reverse(out->begin(), out->end());
  return tuple_of(std::span<const double>(*out), PyFloat_FromDouble);
}

PyObject* image_toworld(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return convert_position(self, kToworldSig, Way::ToWorld, args, nargs, kwnames);
}

PyObject* image_topixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return convert_position(self, kTopixelSig, Way::ToPixel, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// The type

PyMethodDef image_methods[] = {
    {"getdata", as_cfunction(guarded<&image_getdata>), METH_NOARGS,
     "getdata($self)\n--\n\nThe raster as a NumPy array in NumPy axis order."},
    {"toworld", as_cfunction(guarded<&image_toworld>), kFast,
     "toworld($self, pixel)\n--\n\n"
     "World position (a tuple of floats; radians for direction axes) of a pixel tuple."},
    {"topixel", as_cfunction(guarded<&image_topixel>), kFast,
     "topixel($self, world)\n--\n\nPixel position (a tuple of floats) of a world tuple."},
    {"imageinfo", as_cfunction(guarded<&image_imageinfo>), METH_NOARGS,
     "imageinfo($self)\n--\n\nThe image information dict (restoring beam, image type, object "
     "name)."},
    {"miscinfo", as_cfunction(guarded<&image_miscinfo>), METH_NOARGS,
     "miscinfo($self)\n--\n\nThe miscellaneous information dict."},
    {"unit", as_cfunction(guarded<&image_unit>), METH_NOARGS,
     "unit($self)\n--\n\nThe brightness unit between single quotes."},
    {"shape", as_cfunction(guarded<&image_shape>), METH_NOARGS, "shape($self)\n--\n\n"},
    {"name", as_cfunction(guarded<&image_name>), METH_NOARGS, "name($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot image_slots[] = {
    {Py_tp_doc, const_cast<char*>("image(imagename=None, shape=None, coordsys=None, overwrite=True)\n"
                                  "--\n\n"
                                  "An image table or FITS primary image opened by path.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<&image_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(image_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<&image_repr>)},
    {Py_tp_methods, image_methods},
    {0, nullptr},
};

PyType_Spec image_spec = {
    "quorvel.images.image",
    static_cast<int>(sizeof(ImageObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    image_slots,
};

PyObject* image_class() {
  static PyObject* type = nullptr;  // kept for the process once made
  if (type == nullptr) type = PyType_FromSpec(&image_spec);
  return type;
}

}  // namespace

bool images_submodule(PyObject* parent) {
  PyRef module(PyModule_New("images"));
  if (!module) return false;
  PyObject* image_type = image_class();  // borrowed, kept for the process
  if (image_type == nullptr || !add_to_module(module.get(), "image", image_type)) return false;
  return add_submodule(parent, module.get(), "quorvel.images");
}

}  // namespace qv::python::images
