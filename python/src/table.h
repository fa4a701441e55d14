// The Python class `table` of quorvel.tables and the helpers of its handles.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

namespace qv::python::table {

/// The type object of class `table` (borrowed), made on the first call and
/// kept for the process; nullptr with an exception set when making it fails.
PyObject* table_class();

/// A path argument as text: a str as it is, otherwise the str its
/// `__fspath__()` returns.  An object whose `__fspath__` call fails (or that
/// has none) gives TypeError "expected a str or os.PathLike"; an `__fspath__`
/// result that is not a str gives the str conversion's TypeError.
std::optional<std::string> path_string(PyObject* obj);

}  // namespace qv::python::table
