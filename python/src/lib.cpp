// Module start-up: PyInit_quorvel creates the module object `quorvel` once per
// process and fills it (the module body): NumPy's C API is imported and each
// submodule folder adds its submodule (tables/, quanta/, measures/, images/:
// one add function each, in that order).  Also here: the top-level functions
// numpy_dtype and table_type, which map between table value type names and
// NumPy dtype names; selftest/ adds run_tests and run_benchmark after them.
//
// Every name added to a module also goes into that module's __all__, in the
// order of adding (add_to_module).
#define QV_NUMPY_IMPORT  // this file imports NumPy's API table for the extension
#include "core/numpy_api.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "convert/test_hooks.h"
#include "core/binding.h"
#include "core/methods.h"
#include "core/errors.h"
#include "images/images.h"
#include "measures/submodule.h"
#include "quanta/quanta.h"
#include "selftest/selftest.h"
#include "tables/module/module.h"
#include "types/data_type.h"
#include "util/format.h"
#include "util/version.h"

namespace qv::python {

namespace {

// One row per value type: the NumPy dtype name that holds its values and the
// canonical table type name.  String and Record map to the names "object" and
// "record" in both directions ("record" names no NumPy dtype).
struct TypeNames {
  ValueType::Value type;
  std::string_view numpy;
  std::string_view table;
};

constexpr TypeNames kTypeNames[] = {
    {ValueType::Bool, "bool", "BOOL"},
    {ValueType::UChar, "uint8", "BYTE"},
    {ValueType::Short, "int16", "SHORT"},
    {ValueType::UShort, "uint16", "USHORT"},
    {ValueType::Int, "int32", "INT"},
    {ValueType::UInt, "uint32", "UINT"},
    {ValueType::Int64, "int64", "INT64"},
    {ValueType::Float, "float32", "FLOAT"},
    {ValueType::Double, "float64", "DOUBLE"},
    {ValueType::Complex, "complex64", "COMPLEX"},
    {ValueType::DComplex, "complex128", "DCOMPLEX"},
    {ValueType::String, "object", "STRING"},
    {ValueType::Record, "record", "RECORD"},
};

PyObject* numpy_dtype_impl(std::string_view type_name) {
  Result<ValueType, RecordError> type = ValueType::from_type_name(type_name);
  if (!type) return err(type.error());
  for (const TypeNames& row : kTypeNames) {
    if (row.type == *type) return text_to_py(row.numpy);
  }
  return err(RecordError::unknown_type_name(std::string(type_name)));
}

PyObject* table_type_impl(std::string_view dtype_name) {
  // Exact, case-sensitive: "float", "Float64" or type codes are not dtype names here.
  for (const TypeNames& row : kTypeNames) {
    if (row.numpy == dtype_name) return text_to_py(row.table);
  }
  return value_error(fmt::format("unknown numpy dtype: {:?}", dtype_name));
}

// Binds the one str parameter of `sig` and hands its text to `impl`.
PyObject* call_with_text(const Signature& sig, PyObject* (*impl)(std::string_view),
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view text = bound->texts[0];
  return impl(text);
}

constexpr Signature kNumpyDtypeSig{"numpy_dtype", {"table_type"}, 1};

PyObject* numpy_dtype(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_text(kNumpyDtypeSig, numpy_dtype_impl, args, nargs, kwnames);
}

constexpr Signature kTableTypeSig{"table_type", {"numpy_dtype"}, 1};

PyObject* table_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_text(kTableTypeSig, table_type_impl, args, nargs, kwnames);
}

// The functions of `quorvel`, in the order they are added.
PyMethodDef top_level_functions[] = {
    method<&numpy_dtype>("numpy_dtype",
        "numpy_dtype(table_type)\n--\n\n"
        "Map a table value type name (any alias) to its NumPy dtype name."),
    method<&table_type>("table_type",
        "table_type(numpy_dtype)\n--\n\n"
        "Map a NumPy dtype name back to the canonical table value type name."),
};

}  // namespace

/// The module body: fills a new `quorvel` module.  The first failing step
/// stops it with its error; later entries are not added.
bool quorvel(PyObject* module) {
  if (_import_array() < 0) return false;  // NumPy's C API table, for the whole extension
  if (!note_main_thread()) return false;
  if (!add_new_to_module(module, "__version__", PyUnicode_FromString(qv::version()))) return false;
  if (!add_functions(module, top_level_functions)) return false;
  if (!selftest::add_selftest_functions(module)) return false;
  if (!convert::add_test_hooks(module)) return false;  // internal, not in __all__
  if (!tables::add_tables_submodule(module)) return false;
  if (!quanta::add_quanta_submodule(module)) return false;
  if (!measures::measures_submodule(module)) return false;
  return images::images_submodule(module);
}

}  // namespace qv::python

namespace {

// The module definition: no per-module state (m_size 0), so that CPython calls
// PyInit_quorvel again on a re-import instead of copying a module dict, and
// init_module hands back the one module object.
PyModuleDef quorvel_module = {
    PyModuleDef_HEAD_INIT, "quorvel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> first_interpreter_id{-1};  // -1: not imported yet
PyObject* quorvel_module_object = nullptr;            // strong reference, once made

PyObject* init_module() {
  const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter_id == -1) return nullptr;
  std::int64_t stored = -1;
  if (!first_interpreter_id.compare_exchange_strong(stored, interpreter_id) &&
      stored != interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvel does not support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (quorvel_module_object != nullptr) return Py_NewRef(quorvel_module_object);
  // A failed body drops the partly filled module, so the next import runs it again.
  qv::python::PyRef module(PyModule_Create(&quorvel_module));
  if (!module || !qv::python::quorvel(module.get())) return nullptr;
  quorvel_module_object = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_quorvel(void) { return qv::python::guarded<&init_module>(); }
