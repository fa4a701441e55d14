// Registers run_tests and run_benchmark on the top-level module.
#include "core/binding.h"
#include "core/errors.h"
#include "selftest/selftest.h"

namespace qv::python::selftest {

namespace {

PyDoc_STRVAR(run_tests_doc,
             "run_tests()\n--\n\n"
             "Run the self-test battery; returns the number of failed checks (0 = all\n"
             "passed), which the console script turns into the exit code.");
PyDoc_STRVAR(run_benchmark_doc, "run_benchmark(reference=None)\n--\n\n");

PyMethodDef selftest_functions[] = {
    {"run_tests", as_cfunction(guarded<&run_tests>), METH_NOARGS, run_tests_doc},
    {"run_benchmark", as_cfunction(guarded<&run_benchmark>), METH_FASTCALL | METH_KEYWORDS,
     run_benchmark_doc},
};

}  // namespace

bool add_selftest_functions(PyObject* module) { return add_functions(module, selftest_functions); }

}  // namespace qv::python::selftest
