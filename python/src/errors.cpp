// Library errors and escaped C++ exceptions as Python exceptions.
#include "errors.h"

#include <exception>
#include <new>

#include "binding.h"

namespace qv::python {

namespace {

PyObject* raise_text(PyObject* type, std::string_view text) {
  PyRef message(text_to_py(text));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

// The class of broken internal invariants: derived from BaseException, so that
// `except Exception` does not swallow it.  Made on first use and kept.
PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quorvel.InternalError", "A broken internal invariant of quorvel (a bug, never bad input).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

}  // namespace

PyObject* type_error(std::string_view text) { return raise_text(PyExc_TypeError, text); }
PyObject* value_error(std::string_view text) { return raise_text(PyExc_ValueError, text); }
PyObject* key_error(std::string_view text) { return raise_text(PyExc_KeyError, text); }

PyObject* raise_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* type = internal_error_type();  // nullptr: its creation error is pending
    if (type != nullptr) raise_text(type, e.what());
  } catch (...) {
    PyObject* type = internal_error_type();
    if (type != nullptr) raise_text(type, "unknown internal failure");
  }
  return nullptr;
}

}  // namespace qv::python

namespace qv::python::table {

PyObject* err(std::string_view text) { return python::raise_text(PyExc_RuntimeError, text); }

}  // namespace qv::python::table
