// Data-manager information from Python: getdminfo and setmaxcachesize.
#include "binding.h"
#include "table.h"

namespace qv::python::table {

namespace {

constexpr const char* kCacheParams[] = {"_col", "_size"};
constexpr Signature kCacheSig{"setmaxcachesize", kCacheParams, 2};

}  // namespace

// Kept for scripts written against other table libraries: the arguments are
// checked, and nothing else happens (there is no cache to size).
PyObject* table_setmaxcachesize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  std::optional<Args> bound = bind(kCacheSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::int64_t size = 0;
  if (!bound->str(0) || !convert_arg(*bound, 1, to_i64, size)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace qv::python::table
