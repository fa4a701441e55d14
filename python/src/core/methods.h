// Rows of method tables and type slots built from plain functions, so that
// every table states only a name, a function and its docstring: the function
// is wrapped in guarded<> (no C++ exception reaches the interpreter) and the
// calling flags follow from its parameters.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include "core/binding.h"
#include "core/errors.h"

namespace qv::python {

/// The calling flags of a method function, from its parameters: (self,
/// unused) takes no arguments, (self, args, nargs, kwnames) is a fast call
/// with keywords.  No other form is used, so any other type does not compile.
template <class F>
struct CallingForm;
template <>
struct CallingForm<PyObject* (*)(PyObject*, PyObject*)> {
  static constexpr int flags = METH_NOARGS;
};
template <>
struct CallingForm<PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)> {
  static constexpr int flags = METH_FASTCALL | METH_KEYWORDS;
};

/// One method-table row: `Fn` guarded, under `name`, with the calling flags
/// of its parameters and the docstring `doc` (which must outlive the table).
template <auto Fn>
PyMethodDef method(const char* name, const char* doc) {
  operation_name<Fn> = name;  // for the text of a MemoryError
  return {name, as_cfunction(guarded<Fn>), CallingForm<decltype(Fn)>::flags, doc};
}

/// One type slot holding a function (guarded by the caller where it may
/// throw) or a table such as the methods.
template <class T>
PyType_Slot slot(int id, T* value) {
  if constexpr (std::is_function_v<T>) {
    return {id, reinterpret_cast<void*>(value)};
  } else {
    return {id, static_cast<void*>(value)};
  }
}

/// The Py_tp_doc slot: the type's docstring.
inline PyType_Slot doc_slot(const char* doc) { return {Py_tp_doc, const_cast<char*>(doc)}; }

/// The end of every tp_dealloc: frees the instance and drops the reference
/// that an instance of a heap type holds to its type.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

/// What Python needs to make a type whose instances are `Object`: its name,
/// the size of `Object`, `flags` and the slot table `slots` (which must
/// outlive the type).
template <class Object>
PyType_Spec type_spec(const char* name, unsigned int flags, PyType_Slot* slots) {
  return {name, static_cast<int>(sizeof(Object)), 0, flags, slots};
}

}  // namespace qv::python
