// ASCII table text from Python: the function tablefromascii of
// quorvel.tables and the table method toascii.  The text format itself is
// read and written by the core (src/ascii/).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace qv::python::tables {

/// The method definition of tablefromascii, the one function this file adds
/// to the tables submodule.  It lives for the process.
std::span<PyMethodDef> ascii_functions();

}  // namespace qv::python::tables

namespace qv::python::tables {

/// The method `toascii` of class `table` (fast-call-with-keywords form).
PyObject* table_toascii(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::python::tables
