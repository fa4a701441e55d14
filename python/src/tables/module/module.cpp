// Assembly of quorvel.tables (see module.h).
#include "tables/module/module.h"

#include <optional>
#include <span>
#include <string>

#include "core/binding.h"
#include "core/errors.h"
#include "tables/dirops/ascii.h"
#include "tables/dirops/dirops.h"
#include "tables/dirops/imaging.h"
#include "tables/dirops/ms.h"
#include "tables/handle.h"
#include "tables/keywords/desc_builders.h"
#include "tables/taql/scratch.h"
#include "tables/taql/taql.h"

namespace qv::python::tables {

namespace {

// A table in the text of a MemoryError: "table {name as opened}".
std::optional<std::string> describe_table(PyObject* self) {
  PyObject* cls = table_class();
  if (cls == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(cls))) {
    PyErr_Clear();
    return std::nullopt;
  }
  return "table " + handle_of(self).name();
}

}  // namespace

bool add_tables_submodule(PyObject* parent) {
  PyRef tables(PyModule_New("tables"));
  if (!tables) return false;
  PyObject* cls = table_class();  // borrowed, kept for the process
  if (cls == nullptr || !add_to_module(tables.get(), "table", cls)) return false;
  add_self_describer(describe_table);
  // The factory replaces the class under the same name.
  if (!add_functions(tables.get(), std::span(factory_def(), 1))) return false;
  if (!add_functions(tables.get(), taql_functions())) return false;
  if (!add_functions(tables.get(), ms_functions())) return false;
  if (!add_functions(tables.get(), ascii_functions())) return false;
  if (!add_functions(tables.get(), description_builders())) return false;
  if (!add_functions(tables.get(), directory_operations())) return false;
  if (!add_functions(tables.get(), imaging_functions())) return false;
  PyRef dotted(PyUnicode_FromString("quorvel.tables"));
  for (const char* name : {"table", "taql"}) {
    PyRef fn(PyObject_GetAttrString(tables.get(), name));
    if (!dotted || !fn || PyObject_SetAttrString(fn.get(), "__module__", dotted.get()) < 0) {
      return false;
    }
  }
  // What results of processes now gone left under the temporary directory
  // goes when the module starts.
  sweep_stale_scratch();
  // The scratch removal runs after the store flush (atexit runs the last
  // registered first), so no flush writes into a removed result directory.
  if (!register_exit_cleanup(tables.get())) return false;
  // Registered after any other exit hook of the module, so that it runs
  // first (atexit runs the last registered first).
  if (!register_exit_flush(tables.get())) return false;
  return add_submodule(parent, tables.get(), "quorvel.tables");
}

}  // namespace qv::python::tables
