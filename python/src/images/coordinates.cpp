// The Python class `coordinates`: a copy of an image's CoordinateSystem
// behind a read/write lock of its own.  Getters and setters list one item
// per coordinate from the last coordinate to the first (spectral, Stokes,
// direction for the usual system), matching the NumPy-order view of the
// axes.  Edits stay in this copy; an edit that changes a value drops the
// kept coords record so that dict() is generated from the coordinates.
#include "images/coordinates.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/binding.h"
#include "core/methods.h"
#include "convert/from_py.h"
#include "convert/to_py.h"
#include "core/errors.h"
#include "core/fork_guard.h"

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

enum class Field { Crpix, Crval, Cdelt };

std::vector<double>& per_axis_field(Coordinate::PerAxis& per, Field field) {
  switch (field) {
    case Field::Crpix: return per.crpix;
    case Field::Crval: return per.crval;
    case Field::Cdelt: return per.cdelt;
  }
  return per.crpix;  // unreachable: every field is listed
}

double* direction_field(Coordinate::Direction& dir, Field field) {
  switch (field) {
    case Field::Crpix: return dir.crpix;
    case Field::Crval: return dir.crval;
    case Field::Cdelt: return dir.cdelt;
  }
  return dir.crpix;  // unreachable: every field is listed
}

PyObject* float_array(std::vector<double> values) {
  const std::uint64_t len = values.size();
  return convert::reshape_from(std::move(values), std::span<const std::uint64_t>(&len, 1));
}

PyObject* get_field(PyObject* self, Field field) {
  CoordsState* usable = usable_state(self);
  if (usable == nullptr) return nullptr;
  CoordsState& state = *usable;
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (auto it = state.csys.coordinates.rbegin(); it != state.csys.coordinates.rend(); ++it) {
    PyRef item;
    if (auto* dir = std::get_if<Coordinate::Direction>(&it->value)) {
      const double* values = direction_field(*dir, field);
      item = PyRef(float_array({values[0], values[1]}));
    } else {
      auto& per = std::get<Coordinate::PerAxis>(it->value);
      const std::vector<double>& values = per_axis_field(per, field);
      item = PyRef(values.size() == 1 && per.name.starts_with("spectral") ? PyFloat_FromDouble(values[0])
                                                                          : float_array(values));
    }
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// One list of doubles per item of `value`: a number gives one value, any
// other item is read as a sequence of numbers.
std::optional<std::vector<std::vector<double>>> per_coord_values(PyObject* value) {
  PyRef iter(PyObject_GetIter(value));
  if (!iter) return std::nullopt;
  std::vector<std::vector<double>> out;
  while (PyRef item = PyRef(PyIter_Next(iter.get()))) {
    if (PyFloat_Check(item.get())) {
      out.push_back({PyFloat_AS_DOUBLE(item.get())});
      continue;
    }
    // A sized sequence (a NumPy array of one value included) reads as a
    // sequence first, which gives what the float conversion would for one
    // value without NumPy's warning about converting an array to a number.
    std::optional<std::vector<double>> values;
    if (PySequence_Check(item.get()) && !PyUnicode_Check(item.get())) {
      values = to_f64_list(item.get());
      if (values) {
        out.push_back(std::move(*values));
        continue;
      }
    }
    PyObject *type = nullptr, *error = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &error, &trace);  // the sequence reading's error, if any
    const double number = PyFloat_AsDouble(item.get());
    if (number != -1.0 || PyErr_Occurred() == nullptr) {
      Py_XDECREF(type);
      Py_XDECREF(error);
      Py_XDECREF(trace);
      out.push_back({number});
      continue;
    }
    if (type != nullptr) {
      PyErr_Restore(type, error, trace);
      return std::nullopt;
    }
    PyErr_Clear();
    values = to_f64_list(item.get());
    if (!values) return std::nullopt;
    out.push_back(std::move(*values));
  }
  if (PyErr_Occurred() != nullptr) return std::nullopt;
  return out;
}

bool differs(std::span<const double> stored, std::span<const double> given) {
  for (std::size_t idx = 0; idx < stored.size(); ++idx) {
    if (stored[idx] != given[idx]) return true;  // a NaN on either side differs too
  }
  return false;
}

PyObject* set_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Signature& sig, Field field) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  // The values are read before the lock is taken: their conversion may run
  // Python code (__float__), which may call this object again on this thread.
  std::optional<std::vector<std::vector<double>>> items = per_coord_values(bound->get(0));
  if (!items) return nullptr;
  CoordsState* usable = usable_state(self);
  if (usable == nullptr) return nullptr;
  CoordsState& state = *usable;
  std::unique_lock<std::shared_mutex> hold = unique_hold(state.lock);
  std::reverse(items->begin(), items->end());
  bool changed = false;
  std::vector<Coordinate>& coords = state.csys.coordinates;
  for (std::size_t pos = 0; pos < std::min(items->size(), coords.size()); ++pos) {
    const std::vector<double>& item = (*items)[pos];
    if (auto* dir = std::get_if<Coordinate::Direction>(&coords[pos].value)) {
      double* values = direction_field(*dir, field);
      if (item.size() != 2 || !differs(std::span<const double>(values, 2), item)) continue;
      std::copy(item.begin(), item.end(), values);
      changed = true;
      continue;
    }
    std::vector<double>& values = per_axis_field(std::get<Coordinate::PerAxis>(coords[pos].value), field);
    if (item.empty() || item.size() != values.size() || !differs(values, item)) continue;
    values = item;
    changed = true;
  }
  if (changed) state.csys.record.reset();
  Py_RETURN_NONE;
}

PyObject* coords_dict(PyObject* self, PyObject*) {
  CoordsState* usable = usable_state(self);
  if (usable == nullptr) return nullptr;
  CoordsState& state = *usable;
  std::shared_lock<std::shared_mutex> hold = shared_hold(state.lock);
  return convert::table_record_to_dict_ctx(state.csys.to_record(), std::nullopt);
}

PyObject* get_increment(PyObject* self, PyObject*) { return get_field(self, Field::Cdelt); }
PyObject* get_referencevalue(PyObject* self, PyObject*) { return get_field(self, Field::Crval); }
PyObject* get_referencepixel(PyObject* self, PyObject*) { return get_field(self, Field::Crpix); }

constexpr Signature kSetIncrementSig{"set_increment", {"value"}, 1};
constexpr Signature kSetReferencevalueSig{"set_referencevalue", {"value"}, 1};
constexpr Signature kSetReferencepixelSig{"set_referencepixel", {"value"}, 1};

PyObject* set_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_field(self, args, nargs, kwnames, kSetIncrementSig, Field::Cdelt);
}
PyObject* set_referencevalue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_field(self, args, nargs, kwnames, kSetReferencevalueSig, Field::Crval);
}
PyObject* set_referencepixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_field(self, args, nargs, kwnames, kSetReferencepixelSig, Field::Crpix);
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
        "direction)."),
    method<&set_increment>("set_increment", "set_increment($self, value)\n--\n\n"),
    method<&get_referencevalue>("get_referencevalue", "get_referencevalue($self)\n--\n\n"),
    method<&set_referencevalue>("set_referencevalue", "set_referencevalue($self, value)\n--\n\n"),
    method<&get_referencepixel>("get_referencepixel", "get_referencepixel($self)\n--\n\n"),
    method<&set_referencepixel>("set_referencepixel", "set_referencepixel($self, value)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coords_slots[] = {
    doc_slot("The coordinate system of an image, taken with image.coordinates().\n\n"
             "dict() gives the whole coords record; get_/set_referencepixel, "
             "get_/set_referencevalue and get_/set_increment read and edit one item per "
             "coordinate, last coordinate first.  The attribute _csys is the same dict as "
             "dict(), served by the __getattr__ fallback."),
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
