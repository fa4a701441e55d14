// The TaQL entry points of quorvel.tables: the module functions `taql` and
// `_cleanup_scratch`, the `table` methods `taql`, `query`, `select`, `sort`
// and `select_run`, and the writing of query results into scratch
// directories as new tables.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <span>

#include "tables/handle.h"

namespace qv::python::tables {

/// The module functions `taql` and `_cleanup_scratch`, in this order.
std::span<PyMethodDef> taql_functions();

/// Registers `_cleanup_scratch` of the module with `atexit`.
bool register_exit_cleanup(PyObject* tables_module);

/// Drops a handle.  The store of a query result leaves the registry of stores
/// with its last handle, which removes its scratch directory.
void drop_handle(TableHandle* handle);

// ---- Methods of `table` (fast-call-with-keywords form).
PyObject* table_taql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_sort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_select_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::python::tables
