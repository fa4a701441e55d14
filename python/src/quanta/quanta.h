// The submodule quorvel.quanta: the class Quantity, the functions quantity,
// is_quantity, from_dict and the mathematical functions, and the dicts
// constants, prefixes and units.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::quanta {

/// Builds the submodule "quanta", adds it to `parent` (so to its __all__) and
/// enters it into sys.modules as "quorvel.quanta".  False with the error of
/// the first failing step set.
bool add_quanta_submodule(PyObject* parent);

}  // namespace qv::python::quanta
