// The submodule quorvel.tables: the class `table` and the functions that
// create, copy, delete and describe tables.  Its only entry point is
// add_tables_submodule; everything else in tables/ is reached through the
// class and the functions it adds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::tables {

/// Builds quorvel.tables (the class `table` first, then the functions), adds
/// it to `parent` and enters it into sys.modules as "quorvel.tables".  Any
/// failing step stops the build: false with its exception set.
bool add_tables_submodule(PyObject* parent);

}  // namespace qv::python::tables
