// The submodule quorvel.measures: the class `measures` (a measures server
// holding a frame of at most one position, epoch and direction) and the
// function is_measure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::measures {

/// Builds the submodule "measures", adds it to `parent` (so to its __all__)
/// and enters it into sys.modules as "quorvel.measures".  False with the
/// error of the first failing step set.
bool measures_submodule(PyObject* parent);

}  // namespace qv::python::measures
