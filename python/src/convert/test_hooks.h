// The internal test entry points of the conversions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::convert {

/// Adds the internal functions _convert_roundtrip, _convert_to_value_repr,
/// _convert_column, _convert_fill, _convert_record, _convert_flat_repr and
/// _convert_zeros and _set_free_space to `module` (not to its __all__).  They exist for the test suite only.
bool add_test_hooks(PyObject* module);

}  // namespace qv::python::convert
