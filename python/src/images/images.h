// The Python submodule quorvel.images.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::images {

/// Builds quorvel.images with the class `image`, adds it to `parent` (and
/// "images" to the parent's __all__) and enters it into sys.modules as
/// "quorvel.images".  False with the error set when a step fails.
bool images_submodule(PyObject* parent);

}  // namespace qv::python::images
