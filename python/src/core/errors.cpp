// Library errors and escaped C++ exceptions as Python exceptions.
#include "core/errors.h"

#include <string>

#include <exception>
#include <new>

#include "aipsio/error.h"
#include "ascii/ascii.h"
#include "core/binding.h"
#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "lockfile/lock_file_error.h"
#include "images/image.h"
#include "measures/measures.h"
#include "ms/error.h"
#include "quanta/quanta_error.h"
#include "types/record_error.h"
#include "tabledesc/create_error.h"
#include "table/dir_ops.h"
#include "storage/read_error.h"
#include "table/table_dat.h"
#include "table/writable.h"
#include "tabledesc/error.h"
#include "taql/error.h"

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

PyObject* prefix_error(std::string_view prefix) {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr ||
      (!PyErr_GivenExceptionMatches(type, PyExc_TypeError) && !PyErr_GivenExceptionMatches(type, PyExc_ValueError))) {
    return nullptr;
  }
  PyObject* raised_type = nullptr;
  PyObject* raised = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&raised_type, &raised, &trace);
  PyErr_NormalizeException(&raised_type, &raised, &trace);
  PyObject* text = raised != nullptr ? PyObject_Str(raised) : nullptr;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  if (utf8 == nullptr || std::string_view(utf8).starts_with(prefix)) {
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_Restore(raised_type, raised, trace);
    return nullptr;
  }
  const std::string message = std::string(prefix) + utf8;
  Py_DECREF(text);
  // A codec error cannot be made from a text alone: its base class carries it.
  PyErr_SetString(PyErr_GivenExceptionMatches(raised_type, PyExc_UnicodeError) ? PyExc_ValueError : raised_type,
                  message.c_str());
  Py_XDECREF(raised_type);
  Py_XDECREF(raised);
  Py_XDECREF(trace);
  return nullptr;
}

PyObject* raise_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Not a bare MemoryError: what ran out, and what the process may use
    // (bare only when even that text cannot be made).
    try {
      raise_text(PyExc_MemoryError, "not enough memory or address space for this call; " + datafile::memory_limits());
    } catch (...) {
      PyErr_NoMemory();
    }
  } catch (const std::exception& e) {
    PyObject* type = internal_error_type();  // nullptr: its creation error is pending
    if (type != nullptr) raise_text(type, e.what());
  } catch (...) {
    PyObject* type = internal_error_type();
    if (type != nullptr) raise_text(type, "unknown internal failure");
  }
  return nullptr;
}

PyObject* err(std::string_view text) { return raise_text(PyExc_RuntimeError, text); }

PyObject* err(const AipsIoError& error) { return err(error.message()); }
PyObject* err(const FileIoError& error) { return err(error.message()); }
PyObject* err(const FlushGateError& error) { return err(error.message()); }
PyObject* err(const LockFileError& error) { return err(error.message()); }
// A type name that names no type is the caller's mistake.
PyObject* err(const RecordError& error) {
  if (error.kind == RecordErrorKind::UnknownTypeName) return raise_text(PyExc_ValueError, error.message());
  return err(error.message());
}
PyObject* err(const TableCreateError& error) { return err(error.message()); }
PyObject* err(const TableDatError& error) { return err(error.message()); }
PyObject* err(const TableDescError& error) { return err(error.message()); }
PyObject* err(const TableReadError& error) { return err(error.message()); }
PyObject* err(const WriteTableError& error) { return err(error.message()); }

PyObject* err(const TableDirError& error) {
  using Kind = TableDirError::Kind;
  const bool caller_named_wrongly = error.kind == Kind::NoTable || error.kind == Kind::TargetInside;
  return raise_text(caller_named_wrongly ? PyExc_ValueError : PyExc_RuntimeError, error.message());
}

PyObject* err(const ms::MsError& error) { return value_error(error.message()); }
PyObject* err(const ascii::AsciiError& error) { return value_error(error.message()); }

PyObject* err(const qv::quanta::QuantaError& error) { return err(error.message()); }
PyObject* err(const qv::images::ImageError& error) { return err(error.message()); }

PyObject* err(const qv::measures::MeasuresError& error) {
  using Kind = qv::measures::MeasuresErrorKind;
  const bool caller_gave_wrongly = error.kind == Kind::Quantity || error.kind == Kind::BadReference;
  return raise_text(caller_gave_wrongly ? PyExc_ValueError : PyExc_RuntimeError, error.message());
}
PyObject* err(const qv::taql::TaqlError& error) { return err(error.message()); }

PyObject* pending_error_text() {
  const FetchedError pending = fetch_error();
  PyRef type_name(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(pending.type.get())));
  if (!type_name) return nullptr;
  PyRef text(PyObject_Str(pending.value.get()));
  if (!text) {
    PyErr_Clear();
    text.reset(PyUnicode_FromString("<exception str() failed>"));
    if (!text) return nullptr;
  }
  return PyUnicode_FromFormat("%U: %U", type_name.get(), text.get());
}

PyObject* err_from_pending() {
  PyRef message(pending_error_text());
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

}  // namespace qv::python
