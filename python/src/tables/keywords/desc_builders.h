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
/// bool, "string" and "record" for instances (subclasses included) of str
/// and dict; a NumPy scalar by its dtype: bool "boolean", int8 and int16
/// "short", int32 "int", int64 "int64", uint8 "uchar", uint16 "ushort",
/// uint32 "uint", float16 and float32 "float", float64 "double", complex64
/// "complex", complex128 "dcomplex", and uint64, longdouble and
/// clongdouble "int64", "double" and "dcomplex" when the value lies within
/// them (else the value rule's refusal); then "int", "double" and
/// "dcomplex" for instances of int, float and complex.  Any other value
/// gives TypeError "Value type could not be derived for <repr>".  Returns a
/// new str, or nullptr with the exception set.
PyObject* value_type_name(PyObject* value);

}  // namespace qv::python::tables
