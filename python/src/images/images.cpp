// The Python class `image` of quorvel.images and the submodule itself.
//
// An `image` object holds one opened core Image (an image table, a FITS
// file or an in-memory raster) behind a read/write lock, with its name and
// NumPy-order shape fixed at construction.  Shapes, pixel and world tuples
// are in NumPy order here; the coordinate system counts its axes the other
// way round, so the conversions reverse on the way in and out.
//
// The lock is taken as every lock of the binding is (shared_hold,
// unique_hold): never waited for with the interpreter lock held.  Reads and
// writes of pixels run with the interpreter lock released.  Writers (the
// create case, putdata, saveas, tofits) go through the core, which never
// leaves a half-written file in place.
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
#include "core/methods.h"
#include "convert/cells.h"
#include "convert/from_py.h"
#include "convert/column.h"
#include "convert/to_py.h"
#include "convert/ndarray.h"
#include "core/errors.h"
#include "core/fork_guard.h"
#include "images/coordinates.h"
#include "images/image.h"
#include "images/regrid.h"
#include "images/write.h"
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
  ForkGuard fork;                    // the process it belongs to

  explicit ImageState(qv::images::Image opened)
      : name(opened.path()), shape(opened.shape()), img(std::move(opened)) {}
};

struct ImageObject {
  PyObject_HEAD
  ImageState* state;  // owned; null only while the object is being made
};

ImageState& state_of(PyObject* self) { return *reinterpret_cast<ImageObject*>(self)->state; }

// Whether `self` may be used in this process (core/fork_guard.h): in the
// child of a fork, an image the parent read from a file is refused (its
// snapshot shares the parent's gates, which a thread of the parent may have
// held at the fork), and one in memory is taken over when nobody was using
// it.  Checked before the image's lock is taken.
bool usable_here(PyObject* self) {
  ImageState& state = state_of(self);
  const bool in_memory = state.name.empty();
  return state.fork.usable(state.lock, in_memory ? "an image in memory" : "image " + state.name, in_memory);
}

// A method of `image` that uses its state, called only where usable_here.
template <PyObject* (*Fn)(PyObject*, PyObject*)>
PyObject* owned(PyObject* self, PyObject* arg) {
  return usable_here(self) ? Fn(self, arg) : nullptr;
}
template <PyObject* (*Fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* owned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return usable_here(self) ? Fn(self, args, nargs, kwnames) : nullptr;
}

// ---------------------------------------------------------------------------
// Constructor

constexpr Signature kImageSig{"image", {"imagename", "shape", "coordsys", "overwrite"}, 0};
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

// A new `image` object of `type` holding `opened`.
PyObject* wrap_image(PyTypeObject* type, qv::images::Image opened) {
  auto state = std::make_unique<ImageState>(std::move(opened));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // the opened image goes with `state`
  reinterpret_cast<ImageObject*>(self)->state = state.release();
  return self;
}

// The create case: a new image table of `shape` at `path`, then opened.
std::optional<qv::images::Image> create_image(const std::string& path,
                                              const std::vector<std::uint64_t>& shape,
                                              PyObject* coordsys, bool overwrite) {
  // A link counts as existing even when it leads nowhere.
  std::error_code ec;
  if (!overwrite && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    err(fmt::format("file {} already exists and should not be overwritten", path));
    return std::nullopt;
  }
  std::optional<qv::images::CoordinateSystem> csys;
  if (coordsys != nullptr && coordsys != Py_None) {
    csys = system_of(coordsys);
    if (!csys) return std::nullopt;
  } else {
    csys = qv::images::CoordinateSystem::default_for(shape);
  }
  // Creating and opening wait for a flush of the directory, and a reader
  // of it may hold its gate while it waits for the interpreter lock.
  Result<void, qv::images::ImageError> made;
  Result<qv::images::Image, qv::images::ImageError> opened = qv::images::ImageError();
  {
    ReleaseGil unlocked;
    made = qv::images::write::create_table_image(path, shape, *csys, qv::images::ImageMeta{});
    if (made) opened = qv::images::Image::open(path);
  }
  if (!made) {
    err(made.error());
    return std::nullopt;
  }
  if (!opened) {
    err(opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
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
    std::optional<qv::images::Image> created = create_image(path, *shape, bound->get(kCoordsys), overwrite);
    if (!created) return nullptr;
    return wrap_image(type, std::move(*created));
  }
  Result<qv::images::Image, qv::images::ImageError> opened = qv::images::ImageError();
  {
    ReleaseGil unlocked;  // the open may wait for a flush of the directory
    opened = qv::images::Image::open(path);
  }
  if (!opened) return err(opened.error());
  return wrap_image(type, std::move(*opened));
}

void image_dealloc(PyObject* self) {
  // One that a thread of the parent held at a fork is left as it is.
  ImageState* state = reinterpret_cast<ImageObject*>(self)->state;
  if (state != nullptr && state->fork.may_destroy(state->lock)) delete state;
  free_instance(self);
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
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  return text_to_py(state.img.unit());
}

PyObject* image_miscinfo(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  return convert::table_record_to_dict_ctx(state.img.miscinfo(), std::nullopt);
}

PyObject* image_imageinfo(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  return convert::table_record_to_dict_ctx(state.img.imageinfo(), std::nullopt);
}

PyObject* image_getdata(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  const qv::images::Image& img = state.img;
  // Where the raster can be written straight into NumPy's memory, NumPy
  // allocates it (as it does its own large arrays) and the core fills it.
  // The fill writes every pixel or fails, so the array starts unfilled: a
  // zero-filled one costs a pass over memory that a reused heap block (not
  // fresh pages) must make.
  if (std::optional<DataType> type = img.direct_element_type()) {
    std::optional<PyRef> out = convert::empty_for_column(*type, img.shape());
    if (out) {
      if (!*out) return nullptr;
      auto* array = reinterpret_cast<PyArrayObject*>(out->get());
      const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(PyArray_BYTES(array)),
                                          static_cast<std::size_t>(PyArray_NBYTES(array)));
      Result<void, qv::images::ImageError> filled = qv::images::ImageError();
      {
        ReleaseGil unlocked;  // the new array is nobody else's yet
        filled = img.getdata_into(bytes);
      }
      if (!filled) return err(filled.error());
      return out->release();
    }
  }
  Result<ArrayValue, qv::images::ImageError> raster = qv::images::ImageError();
  {
    ReleaseGil unlocked;
    raster = img.getdata();
  }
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

constexpr Signature kToworldSig{"toworld", {"pixel"}, 1};
constexpr Signature kTopixelSig{"topixel", {"world"}, 1};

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
  // The numbers are read before the lock is taken: an item's __float__ is
  // Python code, which may call this image again on this thread.
  const Py_ssize_t count = PyTuple_GET_SIZE(position);
  std::vector<double> in(static_cast<std::size_t>(count));
  for (Py_ssize_t idx = 0; idx < count; ++idx) {
    PyObject* item = PyTuple_GET_ITEM(position, idx);
    const double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    // NumPy order in, coordinate-system order for the conversion.
    in[static_cast<std::size_t>(count - 1 - idx)] = v;
  }
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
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
// Coordinates and writing

PyObject* image_coordinates(PyObject* self, PyObject*) {
  ImageState& state = state_of(self);
  qv::images::CoordinateSystem copy;
  {
    std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
    copy = state.img.csys();
  }
  return new_coordinates(std::move(copy));
}

constexpr Signature kPutdataSig{"putdata", {"data"}, 1};

// A NumPy array whose pixels put_pixels takes as they lie: float32 and
// float64 as they are, float16 and the integer dtypes of up to 16 bits
// widened to float32 and those of 32 bits to float64 by NumPy (exactly, so
// nothing is decided here; the narrower the copy, the less it holds beside
// the caller's array); in C order.  None
// for anything else, which the general conversion takes.  A null reference:
// an exception is set.
std::optional<PyRef> bulk_pixels(PyObject* data) {
  if (!PyArray_Check(data)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(data);
  if (PyArray_NDIM(array) == 0) return std::nullopt;
  int as = NPY_DOUBLE;
  switch (PyArray_TYPE(array)) {
    case NPY_FLOAT: case NPY_HALF: case NPY_BYTE: case NPY_UBYTE: case NPY_SHORT: case NPY_USHORT:
      as = NPY_FLOAT;
      break;
    case NPY_DOUBLE: case NPY_INT: case NPY_UINT:
      break;
    default: return std::nullopt;
  }
  return PyRef(PyArray_FROM_OTF(data, as, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
}

// putdata of a NumPy array into an image table: its pixels checked in bulk
// and stored as they lie in memory, without a value per pixel.  None: the
// general path serves the call.
std::optional<PyObject*> putdata_pixels(ImageState& state, PyObject* data) {
  std::unique_lock<std::shared_mutex> hold = unique_hold(state.lock);
  if (!std::holds_alternative<qv::images::Image::Table>(state.img.source())) return std::nullopt;
  std::optional<PyRef> pixels = bulk_pixels(data);
  if (!pixels) return std::nullopt;
  if (!*pixels) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(pixels->get());
  const std::vector<std::uint64_t> given(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array));
  const std::vector<std::uint64_t>& stored = state.img.shape();
  if (given != stored) return err(qv::images::ImageError::shape_mismatch(given, stored));
  const std::vector<std::uint32_t> shape(given.begin(), given.end());  // the stored lengths fit 32 bits
  const auto count = static_cast<std::size_t>(PyArray_SIZE(array));
  qv::images::write::PixelSpan span = std::span(static_cast<const double*>(PyArray_DATA(array)), count);
  if (PyArray_TYPE(array) == NPY_FLOAT) span = std::span(static_cast<const float*>(PyArray_DATA(array)), count);
  const std::string path = state.img.path();
  // The table write waits for the directory's other writers of this process:
  // never with the interpreter lock held.
  Result<void, qv::images::ImageError> written = qv::images::ImageError();
  Result<qv::images::Image, qv::images::ImageError> reopened = qv::images::ImageError();
  {
    ReleaseGil unlocked;
    written = qv::images::write::put_pixels(path, shape, span);
    if (written) reopened = qv::images::Image::open(path);
  }
  if (!written) return err(written.error());
  if (!reopened) return err(reopened.error());
  state.img = std::move(*reopened);
  Py_RETURN_NONE;
}

PyObject* image_putdata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kPutdataSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* data = bound->get(0);
  std::optional<convert::ValueKind> kind = convert::classify_value(data);
  if (!kind) return nullptr;
  if (*kind == convert::ValueKind::Masked) {
    convert::refuse_masked();
    return prefix_error("putdata: pixels: ");
  }
  // Lists, and object arrays, of plain numbers become the array NumPy makes
  // of them; those NumPy makes no numbers of (Decimals, ints past 64 bits)
  // are converted below as they are.
  PyRef made;
  if (PyList_Check(data) || PyTuple_Check(data) ||
      (PyArray_Check(data) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(data)) == NPY_OBJECT)) {
    PyObject* source = data;
    PyRef listed;
    if (PyArray_Check(data)) {
      listed.reset(PyObject_CallMethod(data, "tolist", nullptr));
      if (!listed) return nullptr;
      source = listed.get();
    }
    made.reset(PyArray_FromAny(source, nullptr, 0, 0, 0, nullptr));
    if (!made) PyErr_Clear();  // the conversion below says what is wrong with the value
    if (made && PyTypeNum_ISNUMBER(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(made.get())))) data = made.get();
  }
  if (std::optional<PyObject*> done = putdata_pixels(state_of(self), data)) return *done;
  // A NumPy array of a kind the raster code reads becomes an array of its
  // own element type (complex ones too, which the raster then refuses);
  // anything else is one array cell of the raster's element type,
  // converted as putcell converts a cell of an array column of that type:
  // what a column takes, the raster takes.
  std::optional<RecordValue> value;
  const bool numbers = PyArray_Check(data) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(data)) != NPY_OBJECT;
  std::optional<convert::TypedArray> typed =
      numbers ? convert::numpy_to_array_typed(data) : std::optional<convert::TypedArray>(convert::TypedArray{});
  if (!typed) return nullptr;
  if (typed->handled) {
    value = RecordValue(std::move(typed->array));
  } else {
    std::optional<DataType> element;
    {
      ImageState& state = state_of(self);
      std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
      element = state.img.declared_element_type();
    }
    value = convert::array_cell_of(data, element.value_or(DataType(DataType::Double)), "putdata: pixels");
    if (!value) return nullptr;
  }
  ArrayValue* array = value->as_array();
  if (array == nullptr) return value_error("putdata expects an array");
  ImageState& state = state_of(self);
  std::unique_lock<std::shared_mutex> hold = unique_hold(state.lock);
  const std::vector<std::uint64_t>& stored = state.img.shape();
  if (!std::equal(array->shape.begin(), array->shape.end(), stored.begin(), stored.end())) {
    return err(qv::images::ImageError::shape_mismatch({array->shape.begin(), array->shape.end()}, stored));
  }
  const auto& source = state.img.source();
  if (std::holds_alternative<qv::images::Image::Fits>(source)) return err("cannot putdata into a FITS file");
  if (const auto* memory = std::get_if<qv::images::Image::Memory>(&source)) {
    // The pixels keep the in-memory raster's own element type.
    Result<ArrayValue, qv::images::ImageError> pixels =
        qv::images::write::raster_as(memory->data.data.element_type(), std::move(*array));
    if (!pixels) return err(pixels.error());
    qv::images::Image::Memory replaced{std::move(*pixels), memory->shape, memory->csys, memory->meta};
    state.img = qv::images::Image(std::move(replaced));
    Py_RETURN_NONE;
  }
  const std::string path = state.img.path();
  Result<void, qv::images::ImageError> written = qv::images::ImageError();
  Result<qv::images::Image, qv::images::ImageError> reopened = qv::images::ImageError();
  {
    ReleaseGil unlocked;  // as in putdata_pixels
    written = qv::images::write::put_data(path, *array);
    if (written) reopened = qv::images::Image::open(path);
  }
  if (!written) return err(written.error());
  if (!reopened) return err(reopened.error());
  state.img = std::move(*reopened);
  Py_RETURN_NONE;
}

constexpr Signature kSaveasSig{"saveas", {"filename"}, 1};
constexpr Signature kTofitsSig{"tofits", {"filename"}, 1};

// The absolute target path of a `filename` argument, which must be a str.
std::optional<std::string> target_path(const Args& bound) {
  std::string_view filename;
  if (!convert_arg(bound, 0, to_str, filename)) return std::nullopt;
  return qv::table::absolute_dir(std::string(filename)).string();
}

using ImageWriter = Result<void, qv::images::ImageError> (*)(const qv::images::Image&, const std::string&);

// saveas and tofits: the image written by `Write` to the absolute path of
// the `filename` argument, under the image's shared lock.
template <const Signature& Sig, ImageWriter Write>
PyObject* image_write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string> target = target_path(*bound);
  if (!target) return nullptr;
  ImageState& state = state_of(self);
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  Result<void, qv::images::ImageError> written = qv::images::ImageError();
  {
    ReleaseGil unlocked;
    written = Write(state.img, *target);
  }
  if (!written) return err(written.error());
  Py_RETURN_NONE;
}

constexpr Signature kRegridSig{"regrid", {"axes", "coordsys", "outshape"}, 2};

PyObject* image_regrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kRegridSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::vector<std::uint64_t> axes;
  if (!convert_arg(*bound, 0, to_u64_list, axes)) return nullptr;
  ImageState& state = state_of(self);
  std::vector<std::uint64_t> outshape = state.shape;
  if (PyObject* given = bound->get(2); given != nullptr && given != Py_None) {
    if (!convert_arg(*bound, 2, to_u64_list, outshape)) return nullptr;
  }
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  std::optional<qv::images::CoordinateSystem> target = system_of(bound->get(1));
  if (!target) return nullptr;
  Result<qv::images::Image::Memory, qv::images::ImageError> result =
      qv::images::regrid::regrid(state.img, axes, *target, outshape);
  if (!result) return err(result.error());
  return wrap_image(Py_TYPE(self), qv::images::Image(std::move(*result)));
}

// ---------------------------------------------------------------------------
// The type

PyMethodDef image_methods[] = {
    method<&owned<&image_getdata>>("getdata",
        "getdata($self)\n--\n\nThe raster as a NumPy array in NumPy axis order."),
    method<&owned<&image_coordinates>>("coordinates",
        "coordinates($self)\n--\n\nAn editable copy of the image's coordinate system."),
    method<&owned<&image_toworld>>("toworld",
        "toworld($self, pixel)\n--\n\n"
        "World position (a tuple of floats; radians for direction axes) of a pixel tuple.  Both "
        "are in NumPy axis order, so a direction's latitude comes before its longitude; "
        "direction values are radians whatever units the coordinate system keeps them in "
        "(arc minutes for an image made from a shape), the others in their coordinate's units."),
    method<&owned<&image_topixel>>("topixel",
        "topixel($self, world)\n--\n\nPixel position (a tuple of floats) of a world tuple, both in "
        "NumPy axis order, with direction values in radians (as toworld gives them)."),
    method<&owned<&image_imageinfo>>("imageinfo",
        "imageinfo($self)\n--\n\nThe image information dict (restoring beam, image type, object "
        "name)."),
    method<&owned<&image_miscinfo>>("miscinfo", "miscinfo($self)\n--\n\nThe miscellaneous information dict."),
    method<&owned<&image_unit>>("unit", "unit($self)\n--\n\nThe brightness unit as stored (a FITS BUNIT without its quotes)."),
    method<&image_shape>("shape", "shape($self)\n--\n\n"),
    method<&image_name>("name", "name($self)\n--\n\n"),
    method<&owned<&image_putdata>>("putdata",
        "putdata($self, data)\n--\n\n"
        "Replaces the raster; the opened snapshot is refreshed so that later reads see the new "
        "data."),
    method<&owned<&image_write_to<kSaveasSig, qv::images::write::save_as_table>>>("saveas",
        "saveas($self, filename)\n--\n\nCopies this image to a new image table."),
    method<&owned<&image_write_to<kTofitsSig, qv::images::write::tofits>>>("tofits",
        "tofits($self, filename)\n--\n\nExports the image as a FITS primary-image cube."),
    method<&owned<&image_regrid>>("regrid",
        "regrid($self, axes, coordsys, outshape=None)\n--\n\n"
        "Resamples the given NumPy-order axes onto a target coordinate system and returns a new "
        "in-memory image, e.g. im.regrid([2, 3], other.coordinates(), outshape=[1, 1, 128, 128])."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot image_slots[] = {
    doc_slot("image(imagename=None, shape=None, coordsys=None, overwrite=True)\n"
             "--\n\n"
             "An image table or FITS primary image opened by path; with "
             "shape, a new image table of that shape, whose coordinate system is coordsys (a "
             "coordinates object) or, without it, a default one whose direction values are kept "
             "in arc minutes (see the coordinates class)."),
    slot(Py_tp_new, guarded<&image_new>),
    slot(Py_tp_dealloc, image_dealloc),
    slot(Py_tp_repr, guarded<&image_repr>),
    slot(Py_tp_methods, image_methods),
    {0, nullptr},
};

PyType_Spec image_spec = type_spec<ImageObject>(
    "quorvel.images.image", Py_TPFLAGS_DEFAULT, image_slots);

PyObject* image_class() {
  return kept_type<image_spec>();
}

// An image in the text of a MemoryError: "image {path}" (an in-memory one
// has none).
std::optional<std::string> describe_image(PyObject* self) {
  PyObject* cls = image_class();
  if (cls == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(cls))) {
    PyErr_Clear();
    return std::nullopt;
  }
  const ImageObject* object = reinterpret_cast<ImageObject*>(self);
  if (object->state == nullptr) return std::nullopt;
  return object->state->name.empty() ? std::string("an image in memory") : "image " + object->state->name;
}

}  // namespace

bool images_submodule(PyObject* parent) {
  PyRef module(PyModule_New("images"));
  if (!module) return false;
  // The classes are borrowed references, kept for the process.
  if (!add_to_module(module.get(), "image", image_class())) return false;
  if (!add_to_module(module.get(), "coordinates", coordinates_class())) return false;
  add_self_describer(describe_image);
  return add_submodule(parent, module.get(), "quorvel.images");
}

}  // namespace qv::python::images
