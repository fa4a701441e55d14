// Library errors and escaped C++ exceptions as Python exceptions.
#include "core/errors.h"

#include <pythread.h>

#include <string>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <new>
#include <vector>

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
#include "util/alloc_refusal.h"
#include "util/format.h"

namespace qv::python {

namespace {

// Python's main thread, where signal handlers run: noted at import
// (note_main_thread); 0 before.
std::atomic<unsigned long> main_thread_ident{0};

// The thread whose wait Ctrl-C ended (ctrl_c_pending), until its call
// raises; 0 when none.  Only the main thread is ever noted.
std::atomic<unsigned long> ended_by_ctrl_c{0};

// Whether a wait of the calling thread's call ended for Ctrl-C (the note is
// taken).
bool take_ctrl_c_note() {
  const unsigned long self = PyThread_get_thread_ident();
  unsigned long noted = self;
  return ended_by_ctrl_c.load() == self && ended_by_ctrl_c.compare_exchange_strong(noted, 0);
}

PyObject* raise_text(PyObject* type, std::string_view text) {
  // A wait that Ctrl-C ended: the call has let go of everything, so the
  // signal's handler runs now, and what it raises (KeyboardInterrupt) is
  // the call's exception, not a RuntimeError in whose except block it would
  // fire.  A handler that returns leaves the call's own error.
  if (take_ctrl_c_note() && PyErr_Occurred() == nullptr && PyErr_CheckSignals() < 0) {
    return nullptr;
  }
  // An exception that a signal handler raised while the call ran
  // (KeyboardInterrupt, SystemExit: not an Exception) stays, in place of
  // the error the call ended with.
  if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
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

namespace {

thread_local std::uint64_t memory_need = 0;
// The MemoryError last named and its text: an outer call leaves an inner
// call's text as it is.  The object is compared by identity only, never
// used, and with its text, since the interpreter reuses freed MemoryError
// objects.
thread_local const PyObject* named_memory_error = nullptr;
thread_local std::string named_memory_text;

std::vector<SelfDescriber>& describers() {
  static std::vector<SelfDescriber> list;
  return list;
}

// "{operation} on {self}: " or "{operation}: ", or nothing without an
// operation.
std::string operation_prefix(const char* operation, PyObject* self) {
  if (operation == nullptr) return {};
  std::string prefix = operation;
  if (self != nullptr) {
    for (SelfDescriber describe : describers()) {
      if (std::optional<std::string> what = describe(self)) {
        prefix += " on " + *what;
        break;
      }
    }
  }
  return prefix + ": ";
}

// The pending exception's value, normalised (a new reference), or null.
PyObject* fetch_value(PyObject** type, PyObject** trace) {
  PyObject* value = nullptr;
  PyErr_Fetch(type, &value, trace);
  PyErr_NormalizeException(type, &value, trace);
  return value;
}

}  // namespace

void note_memory_need(std::uint64_t bytes) noexcept { memory_need = bytes; }
void clear_memory_need() noexcept { memory_need = 0; }

void add_self_describer(SelfDescriber describer) {
  auto& list = describers();
  if (std::find(list.begin(), list.end(), describer) == list.end()) list.push_back(describer);
}

void name_memory_error(const char* operation, PyObject* self) noexcept {
  if (operation == nullptr || PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject* type = nullptr;
  PyObject* trace = nullptr;
  PyObject* value = fetch_value(&type, &trace);
  if (value == nullptr) {
    PyErr_Restore(type, value, trace);
    return;
  }
  try {
    PyObject* text_obj = PyObject_Str(value);
    std::string text;
    if (text_obj != nullptr) {
      const char* utf8 = PyUnicode_AsUTF8(text_obj);
      if (utf8 != nullptr) text = utf8;
      Py_DECREF(text_obj);
    }
    PyErr_Clear();
    if (value == named_memory_error && text == named_memory_text) {
      PyErr_Restore(type, value, trace);
      return;
    }
    // A bare MemoryError (the interpreter's or NumPy's own) says nothing of
    // what ran out.
    if (text.empty()) text = "not enough memory or address space";
    text = operation_prefix(operation, self) + text;
    if (text.find("address space") == std::string::npos || text.find("may use") == std::string::npos) {
      text += "; " + datafile::memory_limits();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    raise_text(PyExc_MemoryError, text);
    PyObject* raised_type = nullptr;
    PyObject* raised_trace = nullptr;
    PyObject* raised = fetch_value(&raised_type, &raised_trace);
    named_memory_error = raised;
    named_memory_text = std::move(text);
    PyErr_Restore(raised_type, raised, raised_trace);
  } catch (...) {
    PyErr_Restore(type, value, trace);
  }
}

PyObject* raise_cpp_exception(const char* operation, PyObject* self) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    // Not a bare MemoryError: what ran out, how much was asked for where
    // known, and what the process may use (bare only when even that text
    // cannot be made).
    try {
      std::string text = "not enough memory or address space";
      const std::uint64_t asked = memory_need != 0 ? memory_need : refused_bytes(e);
      if (asked != 0) text += fmt::format(" (about {} bytes were asked for)", asked);
      raise_text(PyExc_MemoryError, text + "; " + datafile::memory_limits());
      name_memory_error(operation, self);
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

bool note_main_thread() {
  PyRef threading(PyImport_ImportModule("threading"));
  if (!threading) return false;
  PyRef main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return false;
  PyRef ident(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  main_thread_ident.store(value);
  return true;
}

bool ctrl_c_pending() {
  // Nothing to ask of an interpreter that is going away.
  if (_Py_IsFinalizing() != 0) return false;
  // Python runs signal handlers on its main thread only, so another thread
  // has nothing to look for; it must not wait for the interpreter lock
  // either, which a thread of its own process may hold while it waits for
  // the mutex this thread's lock wait holds.
  const unsigned long main_ident = main_thread_ident.load();
  if (main_ident == 0 || PyThread_get_thread_ident() != main_ident) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  // True on the main thread only, where Python runs its handlers; taking
  // the mark clears it, so it is put back for the handler to run once the
  // call has unwound.
  const bool pending = PyOS_InterruptOccurred() != 0;
  if (pending) {
    PyErr_SetInterruptEx(SIGINT);
    ended_by_ctrl_c.store(PyThread_get_thread_ident());
  }
  PyGILState_Release(state);
  return pending;
}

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
PyObject* err(const qv::taql::TaqlError& error) {
  if (error.kind == qv::taql::TaqlError::Kind::Memory) return raise_text(PyExc_MemoryError, error.message());
  return err(error.message());
}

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
