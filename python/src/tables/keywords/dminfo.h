// Data-manager information from Python: the `table` methods getdminfo and
// setmaxcachesize.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::tables {

PyObject* table_getdminfo(PyObject* self, PyObject*);  // no arguments
PyObject* table_setmaxcachesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

}  // namespace qv::python::tables
