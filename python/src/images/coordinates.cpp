// The Python class `coordinates`: a copy of an image's CoordinateSystem
// behind a read/write lock of its own.  Getters and setters list one item
// per coordinate from the last coordinate to the first (spectral, Stokes,
// direction for the usual system), matching the NumPy-order view of the
// axes.  Edits stay in this copy; an edit that changes a value drops the
// kept coords record so that dict() is generated from the coordinates.  The
// setters only read the Python values; which list fits the system is the
// core's rule (CoordinateSystem::set_values), and a list that does not fit
// is refused whole.
#include "images/coordinates.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/binding.h"
#include "core/methods.h"
#include "convert/from_py.h"
#include "convert/to_py.h"
#include "core/errors.h"
#include "core/fork_guard.h"
#include "core/numpy_api.h"

namespace qv::python::images {

namespace {

using qv::images::Coordinate;
using qv::images::CoordinateSystem;

struct CoordsState {
  std::shared_mutex lock;  // getters and dict share it; setters exclude them
  CoordinateSystem csys;
  ForkGuard fork;          // the process it belongs to

  explicit CoordsState(CoordinateSystem system) : csys(std::move(system)) {}
};

struct CoordsObject {
  PyObject_HEAD
  CoordsState* state;  // owned; null only while the object is being made
};

CoordsState& state_of(PyObject* self) { return *reinterpret_cast<CoordsObject*>(self)->state; }

// The state of `self`, or null with the error set in the child of a fork
// whose parent had a thread using the object then (core/fork_guard.h); a
// coordinates object is plain memory, which the child takes over otherwise.
CoordsState* usable_state(PyObject* self) {
  CoordsState& state = state_of(self);
  return state.fork.usable(state.lock, "a coordinates object", true) ? &state : nullptr;
}

using qv::images::CoordField;

PyObject* float_array(std::vector<double> values) {
  const std::uint64_t len = values.size();
  return convert::reshape_from(std::move(values), std::span<const std::uint64_t>(&len, 1));
}

PyObject* get_field(PyObject* self, CoordField field) {
  CoordsState* usable = usable_state(self);
  if (usable == nullptr) return nullptr;
  CoordsState& state = *usable;
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (auto it = state.csys.coordinates.rbegin(); it != state.csys.coordinates.rend(); ++it) {
    std::span<const double> values = qv::images::coordsys::field_values(*it, field);
    const auto* per = std::get_if<Coordinate::PerAxis>(&it->value);
    const bool one_spectral = per != nullptr && values.size() == 1 && per->name.starts_with("spectral");
    PyRef item(one_spectral ? PyFloat_FromDouble(values[0])
                            : float_array(std::vector<double>(values.begin(), values.end())));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// One number of a coordinate value, by Python's float conversion, except
// where that conversion would give a wrong real number without an error:
// a complex number (its imaginary part dropped), a masked value (the number
// under the mask), an array of one or more axes (NumPy takes one of a
// single element as that element).  Null with TypeError set otherwise.
std::optional<double> real_number(PyObject* obj, const char* setter, std::size_t item) {
  std::optional<convert::ValueKind> kind = convert::classify_value(obj);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case convert::ValueKind::Complex:
    case convert::ValueKind::NumpyComplex:
      PyErr_Format(PyExc_TypeError, "%s: item %zu holds the complex number %R; coordinate values are real",
                   setter, item, obj);
      return std::nullopt;
    case convert::ValueKind::Masked:
      PyErr_Format(PyExc_TypeError, "%s: item %zu holds a masked value; fill it first (np.ma.filled)",
                   setter, item);
      return std::nullopt;
    case convert::ValueKind::Array:
    case convert::ValueKind::List:
    case convert::ValueKind::Tuple:
      PyErr_Format(PyExc_TypeError,
                   "%s: item %zu holds the sequence %R; an item is one number or a flat sequence of numbers",
                   setter, item, obj);
      return std::nullopt;
    case convert::ValueKind::ZeroAxis: {
      PyRef element(PyArray_Return(reinterpret_cast<PyArrayObject*>(Py_NewRef(obj))));
      if (!element) return std::nullopt;
      return real_number(element.get(), setter, item);
    }
    default: return to_f64(obj);
  }
}

// The numbers of one item read as a sequence (lists, tuples, NumPy arrays
// of one axis, other sequences); a str is no sequence of numbers.
std::optional<std::vector<double>> sequence_numbers(PyObject* obj, const char* setter, std::size_t item) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: item %zu is the text %R; an item is one number or a flat sequence of numbers",
                 setter, item, obj);
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: item %zu is of type %s, not a number or a sequence of numbers", setter,
                 item, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  PyRef elements(PySequence_Fast(obj, "expected a sequence"));
  if (!elements) return std::nullopt;
  std::vector<double> out;
  // The length is read on every step: an element's __float__ may change a list.
  for (Py_ssize_t idx = 0; idx < PySequence_Fast_GET_SIZE(elements.get()); ++idx) {
    PyRef element = PyRef::borrow(PySequence_Fast_GET_ITEM(elements.get(), idx));
    std::optional<double> number = real_number(element.get(), setter, item);
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

// One list of numbers per item of `value`, in the order given: a number
// gives one, a list, tuple or array its elements.  Every item is read
// before anything is set, so that a refusal leaves the object as it was.
std::optional<std::vector<std::vector<double>>> per_coord_values(PyObject* value, const char* setter) {
  // A text iterates as its characters, and a lone number not at all: both
  // are told as what the setter takes instead.
  constexpr const char* kTakes =
      "it takes a list of one item per coordinate, last coordinate first, each item one number or a flat "
      "sequence of numbers";
  if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s: value is the text %R; %s", setter, value, kTakes);
    return std::nullopt;
  }
  PyRef iter(PyObject_GetIter(value));
  if (!iter) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s: value is of type %s, not a list; %s", setter, Py_TYPE(value)->tp_name,
                 kTakes);
    return std::nullopt;
  }
  std::vector<std::vector<double>> out;
  while (PyRef item = PyRef(PyIter_Next(iter.get()))) {
    const std::size_t pos = out.size();
    std::optional<convert::ValueKind> kind = convert::classify_value(item.get());
    if (!kind) return std::nullopt;
    std::optional<std::vector<double>> values;
    switch (*kind) {
      case convert::ValueKind::Array:
      case convert::ValueKind::List:
      case convert::ValueKind::Tuple:
      case convert::ValueKind::Text:
        values = sequence_numbers(item.get(), setter, pos);
        break;
      case convert::ValueKind::Bool:
      case convert::ValueKind::Integer:
      case convert::ValueKind::Float:
      case convert::ValueKind::Ratio:
      case convert::ValueKind::FloatLike:
      case convert::ValueKind::ZeroAxis:
      case convert::ValueKind::Complex:
      case convert::ValueKind::NumpyComplex:
      case convert::ValueKind::Masked:
        if (std::optional<double> number = real_number(item.get(), setter, pos)) values = std::vector<double>{*number};
        break;
      default: {
        // Neither a number nor a list: another sequence (range, array.array)
        // is read as one.  bytes would read as its byte values: refused.
        if (PyBytes_Check(item.get()) || PyByteArray_Check(item.get())) {
          PyErr_Format(PyExc_TypeError, "%s: item %zu is a %s object, not a number or a sequence of numbers",
                       setter, pos, Py_TYPE(item.get())->tp_name);
          return std::nullopt;
        }
        values = sequence_numbers(item.get(), setter, pos);
      }
    }
    if (!values) return std::nullopt;
    out.push_back(std::move(*values));
  }
  if (PyErr_Occurred() != nullptr) return std::nullopt;
  return out;
}

PyObject* set_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Signature& sig, CoordField field) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  // The values are read before the lock is taken: their conversion may run
  // Python code (__float__), which may call this object again on this thread.
  std::optional<std::vector<std::vector<double>>> items = per_coord_values(bound->get(0), sig.name);
  if (!items) return nullptr;
  CoordsState* usable = usable_state(self);
  if (usable == nullptr) return nullptr;
  CoordsState& state = *usable;
  std::unique_lock<std::shared_mutex> hold = unique_hold(state.lock);
  Result<bool, qv::images::CoordError> set = state.csys.set_values(sig.name, field, *items);
  if (!set) return value_error(set.error().message());
  Py_RETURN_NONE;
}

PyObject* coords_dict(PyObject* self, PyObject*) {
  CoordsState* usable = usable_state(self);
  if (usable == nullptr) return nullptr;
  CoordsState& state = *usable;
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  return convert::table_record_to_dict_ctx(state.csys.to_record(), std::nullopt);
}

PyObject* get_increment(PyObject* self, PyObject*) { return get_field(self, CoordField::Cdelt); }
PyObject* get_referencevalue(PyObject* self, PyObject*) { return get_field(self, CoordField::Crval); }
PyObject* get_referencepixel(PyObject* self, PyObject*) { return get_field(self, CoordField::Crpix); }

constexpr Signature kSetIncrementSig{"set_increment", {"value"}, 1};
constexpr Signature kSetReferencevalueSig{"set_referencevalue", {"value"}, 1};
constexpr Signature kSetReferencepixelSig{"set_referencepixel", {"value"}, 1};

PyObject* set_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_field(self, args, nargs, kwnames, kSetIncrementSig, CoordField::Cdelt);
}
PyObject* set_referencevalue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_field(self, args, nargs, kwnames, kSetReferencevalueSig, CoordField::Crval);
}
PyObject* set_referencepixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_field(self, args, nargs, kwnames, kSetReferencepixelSig, CoordField::Crpix);
}

// Attribute lookup: the normal way first; a missing "_csys" is the coords
// dict, any other missing name an AttributeError carrying the name alone.
PyObject* coords_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "_csys") == 0) {
    return coords_dict(self, nullptr);
  }
  PyErr_SetObject(PyExc_AttributeError, name);
  return nullptr;
}

PyObject* coords_new(PyTypeObject*, PyObject*, PyObject*) {
  return type_error("cannot create 'quorvel.images.coordinates' instances; use image.coordinates()");
}

void coords_dealloc(PyObject* self) {
  // One that a thread of the parent held at a fork is left as it is.
  CoordsState* state = reinterpret_cast<CoordsObject*>(self)->state;
  if (state != nullptr && state->fork.may_destroy(state->lock)) delete state;
  free_instance(self);
}

PyMethodDef coords_methods[] = {
    method<&coords_dict>("dict",
        "dict($self)\n--\n\nThe coordinate system as a dict in the standard coords record layout."),
    method<&get_increment>("get_increment",
        "get_increment($self)\n--\n\n"
        "The increments per coordinate, in reverse coordinate-system order (spectral, stokes, "
        "direction): the world step from one pixel to the next, in the units of "
        "get_referencevalue."),
    method<&set_increment>("set_increment",
        "set_increment($self, value)\n--\n\n"
        "Set the world increment per pixel of each coordinate, in the units of its reference "
        "value: for a direction two numbers, longitude then latitude, in the direction's units "
        "(arc minutes for an image made from a shape; a negative longitude increment makes "
        "right ascension grow toward lower pixels, as it does on the sky); for any other "
        "coordinate one number per axis (Hz per channel for the spectral axis of an image made "
        "from a shape).  The order of the items, shorter lists and refusals are those of "
        "set_referencevalue."),
    method<&get_referencevalue>("get_referencevalue",
        "get_referencevalue($self)\n--\n\n"
        "The world values at the reference pixel, one item per coordinate, last coordinate "
        "first: a float for a spectral coordinate of one axis, else an array (a direction's "
        "holds longitude, latitude).  Values are in the coordinate's own units, not converted: "
        "a direction's in dict()[\"direction0\"][\"units\"], not radians."),
    method<&set_referencevalue>("set_referencevalue",
        "set_referencevalue($self, value)\n--\n\n"
        "Set the world value at the reference pixel of each coordinate.\n\n"
        "value holds one item per coordinate, in the order of get_referencevalue: last "
        "coordinate first, so [spectral, stokes, direction] for an image made from a shape of "
        "four axes.  Each item holds exactly the values of its coordinate:\n"
        "- a direction: two numbers, longitude (right ascension) then latitude (declination), "
        "in the direction's units, dict()[\"direction0\"][\"units\"]: arc minutes (\"'\") for an "
        "image made from a shape (RA 1.4597 rad is given as 1.4597 * 180 / pi * 60), radians "
        "for a FITS image.  image.toworld and image.topixel take and give direction values in "
        "radians whatever these units, in NumPy axis order: latitude before longitude;\n"
        "- a spectral coordinate: one number per axis, in its unit (Hz for an image made from "
        "a shape);\n"
        "- a Stokes coordinate: one number per axis, the code of its reference plane (1 I, 2 Q, "
        "3 U, 4 V, -1 RR, -5 XX, ...);\n"
        "- a linear coordinate: one number per axis.\n"
        "A number and a sequence holding that one number are the same item.  A shorter list "
        "sets the coordinates at the end of that order and leaves the others: [[ra, dec]] sets "
        "the direction alone, [1.0, [ra, dec]] the Stokes and the direction.  A list of more "
        "items than coordinates, or an item of another number of values, raises ValueError "
        "naming the lengths; a complex number, a masked value or a nested sequence raises "
        "TypeError; either way nothing changes."),
    method<&get_referencepixel>("get_referencepixel",
        "get_referencepixel($self)\n--\n\n"
        "The reference pixels, 0-based, one item per coordinate, last coordinate first: a "
        "float for a spectral coordinate of one axis, else an array (a direction's holds the "
        "pixel along its longitude axis, then along its latitude axis)."),
    method<&set_referencepixel>("set_referencepixel",
        "set_referencepixel($self, value)\n--\n\n"
        "Set the reference pixel of each coordinate, 0-based (a FITS CRPIX less one): for a "
        "direction two numbers, the pixel along its longitude axis (the last NumPy axis) then "
        "along its latitude axis; for any other coordinate one number per axis.  The order of "
        "the items, shorter lists and refusals are those of set_referencevalue."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coords_slots[] = {
    doc_slot("The coordinate system of an image, taken with image.coordinates(): an editable copy, "
             "whose edits reach neither the image nor any file, only the images made or regridded "
             "with it.\n\n"
             "dict() gives the whole coords record; get_/set_referencepixel, "
             "get_/set_referencevalue and get_/set_increment read and edit one item per "
             "coordinate, last coordinate first (spectral, stokes, direction for an image made "
             "from a shape of four axes).  Values are in each coordinate's own units (a "
             "direction's in dict()[\"direction0\"][\"units\"]: arc minutes for an image made "
             "from a shape), while image.toworld gives direction values in radians.  The "
             "attribute _csys is the same dict as dict(), served by the __getattr__ fallback."),
    slot(Py_tp_new, guarded<&coords_new>),
    slot(Py_tp_dealloc, coords_dealloc),
    slot(Py_tp_getattro, guarded<&coords_getattro>),
    slot(Py_tp_methods, coords_methods),
    {0, nullptr},
};

PyType_Spec coords_spec = type_spec<CoordsObject>(
    "quorvel.images.coordinates", Py_TPFLAGS_DEFAULT, coords_slots);

}  // namespace

PyObject* coordinates_class() {
  return kept_type<coords_spec>();
}

PyObject* new_coordinates(CoordinateSystem csys) {
  auto* type = reinterpret_cast<PyTypeObject*>(coordinates_class());
  if (type == nullptr) return nullptr;
  auto state = std::make_unique<CoordsState>(std::move(csys));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<CoordsObject*>(self)->state = state.release();
  return self;
}

std::optional<CoordinateSystem> system_of(PyObject* obj) {
  PyObject* type = coordinates_class();
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "expected coordinates, got %s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  CoordsState* usable = usable_state(obj);
  if (usable == nullptr) return std::nullopt;
  std::shared_lock<std::shared_mutex> hold = shared_hold(usable->lock);
  return usable->csys;
}

}  // namespace qv::python::images
