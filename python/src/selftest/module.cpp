// Registers run_tests and run_benchmark on the top-level module.
#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "selftest/selftest.h"

namespace qv::python::selftest {

namespace {

// Each docstring starts with the function's name and signature, ended by "--" and a blank line;
// CPython splits that off as `__text_signature__`, and a changed form would leave it in `__doc__`.
PyMethodDef selftest_functions[] = {
    method<&run_tests>("run_tests",
        "run_tests()\n--\n\n"
        "Run the self-test battery; returns the number of failed checks (0 = all\n"
        "passed), which the console script turns into the exit code."),
    method<&run_benchmark>("run_benchmark", "run_benchmark(reference=None)\n--\n\n"),
};

}  // namespace

// Python's function objects point at their PyMethodDef entries, so the array needs static storage.
bool add_selftest_functions(PyObject* module) { return add_functions(module, selftest_functions); }

}  // namespace qv::python::selftest
