// The module functions of quorvel.quanta.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace qv::python::quanta {

/// The method definitions of quantity, is_quantity, near, nearabs, from_dict,
/// pow, root, sqrt, abs, sin, cos, tan, asin, acos, atan, atan2, exp, log,
/// log10, ceil and floor, in that order.  They live for the process.
std::span<PyMethodDef> functions();

}  // namespace qv::python::quanta
