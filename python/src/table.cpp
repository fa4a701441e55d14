// The Python class `table`: a handle on one table directory.  Instances are
// made only by the functions that open, create or query tables; the class
// itself cannot be called.
#include "table.h"

#include "binding.h"
#include "errors.h"

namespace qv::python::table {

namespace {

struct TableObject {
  PyObject_HEAD
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Handle on one table directory: a read snapshot, or the directory's shared "
                    "writable store.")},
    {0, nullptr},
};

// Made as "builtins.table", so that the type gets a __module__ (a heap type
// without one draws a DeprecationWarning), then renamed to plain "table" for
// its messages and repr: the class is reached only as the type of a handle.
PyType_Spec table_spec = {
    "builtins.table",
    static_cast<int>(sizeof(TableObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    table_slots,
};

}  // namespace

PyObject* table_class() {
  static PyObject* type = nullptr;  // kept for the process once made
  if (type != nullptr) return type;
  PyRef made(PyType_FromSpec(&table_spec));
  if (!made) return nullptr;
  PyRef name(PyUnicode_FromString("table"));
  if (!name || PyObject_SetAttrString(made.get(), "__name__", name.get()) < 0) return nullptr;
  type = made.release();
  return type;
}

std::optional<std::string> path_string(PyObject* obj) {
  PyRef fspath;
  PyObject* text_obj = obj;
  if (!PyUnicode_Check(obj)) {
    fspath.reset(PyObject_CallMethod(obj, "__fspath__", nullptr));
    if (!fspath) {
      PyErr_Clear();
      type_error("expected a str or os.PathLike");
      return std::nullopt;
    }
    text_obj = fspath.get();
  }
  std::optional<std::string_view> text = to_str(text_obj);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace qv::python::table
