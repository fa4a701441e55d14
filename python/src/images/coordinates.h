// The Python class `coordinates` of quorvel.images: an editable copy of an
// image's coordinate system.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "images/coordsys.h"

namespace qv::python::images {

/// The class object, made on first use and kept for the process; null with
/// the error set when making it fails.
PyObject* coordinates_class();

/// A new `coordinates` object holding `csys`.
PyObject* new_coordinates(qv::images::CoordinateSystem csys);

/// A copy of the system held by `obj`, taken under its read lock; TypeError
/// "expected coordinates, got <type>" when `obj` is not a `coordinates`.
std::optional<qv::images::CoordinateSystem> system_of(PyObject* obj);

}  // namespace qv::python::images
