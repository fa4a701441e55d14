// The self-test battery (run_tests) and the benchmark (run_benchmark): two
// top-level functions of `quorvel` that drive the tables submodule through
// its Python interface, as a user script would.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::python::selftest {

/// run_tests(): runs the fourteen checks, prints one line each and a summary
/// on file descriptor 1, and returns the number of failed checks.
PyObject* run_tests(PyObject* module, PyObject* unused);

/// run_benchmark(reference=None): prints the timing table on file
/// descriptor 1 and returns None.
PyObject* run_benchmark(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

/// Adds run_tests and run_benchmark, in that order, to the module (and so to
/// its __all__).  False with an exception set on failure.
bool add_selftest_functions(PyObject* module);

}  // namespace qv::python::selftest
