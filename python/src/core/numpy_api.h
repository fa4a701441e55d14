// NumPy's C API for the whole extension.  The API table is imported once, by
// module start-up (lib.cpp, which defines QV_NUMPY_IMPORT before including
// this header); every other file of the binding reaches the same table through
// the shared symbol.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL qv_numpy_array_api
#ifndef QV_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
