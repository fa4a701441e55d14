// Module start-up: creates the module object `quorvel` once per process and
// sets its version.  Later start-up steps (NumPy's API, the submodules) are
// added here in the order the module builds them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/version.h"

namespace {

PyModuleDef quorvel_module = {
    PyModuleDef_HEAD_INIT,
    "quorvel",
    "Direct access to radio-astronomy table directories.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quorvel(void) {
  PyObject* m = PyModule_Create(&quorvel_module);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", qv::version()) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
