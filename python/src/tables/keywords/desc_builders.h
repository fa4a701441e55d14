// The description builders of quorvel.tables: makescacoldesc, makearrcoldesc,
// makecoldesc and maketabdesc build column and table description dicts, and
// makedminfo groups the columns of a description dict into data managers.
// They only build plain Python dicts; no table is touched and no state kept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace qv::python::tables {

/// The method definitions of the builders, in the order the tables
/// submodule adds them: makescacoldesc, makearrcoldesc, makecoldesc,
/// maketabdesc, makedminfo.  They live for the process.
std::span<PyMethodDef> description_builders();

/// The table value type name of a sample Python value: "boolean" for exactly
/// bool, then "int", "double", "dcomplex", "string" and "record" for
/// instances (subclasses included) of int, float, complex, str and dict.
/// Any other value gives TypeError "Value type could not be derived for
/// <repr>".  Returns a new str, or nullptr with the exception set.
PyObject* value_type_name(PyObject* value);

}  // namespace qv::python::tables
