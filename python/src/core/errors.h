// How failures become Python exceptions.
//
// - err(): a library error becomes a Python exception carrying its message
//   text, RuntimeError unless its overload below says otherwise.  Every
//   error type of the core that reaches the binding has its overload here; a
//   text the binding words itself becomes RuntimeError.
// - type_error / value_error / key_error: the other kinds the Python interface
//   names (wrong argument kind, bad value, missing key).
// - raise_cpp_exception(): a C++ exception that reached the binding becomes
//   MemoryError (std::bad_alloc) or InternalError, an exception class derived
//   from BaseException for broken internal invariants, so that no C++
//   exception ever crosses into the interpreter.  guarded<&f> wraps a
//   function of the CPython calling forms in that catch.
//
// Each raising function sets the exception and returns nullptr, so a binding
// function ends with `return err(e);`.  The interpreter lock must be held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {
struct AipsIoError;
struct FileIoError;
struct FlushGateError;
struct LockFileError;
struct RecordError;
struct TableCreateError;
struct TableDatError;
struct TableDescError;
struct TableDirError;
struct TableReadError;
struct WriteTableError;
namespace ascii { struct AsciiError; }
namespace images { struct ImageError; }
namespace measures { struct MeasuresError; }
namespace ms { struct MsError; }
namespace quanta { struct QuantaError; }
namespace taql { struct TaqlError; }
}  // namespace qv

namespace qv::python {

PyObject* type_error(std::string_view text);

/// The interrupt check of the module's waits (datafile/interrupt.h): true
/// when Ctrl-C came while the main thread waits.  It runs no handler (the
/// waiting thread still holds what it took): the signal is kept pending,
/// and the raise of the call's error, once everything is let go, runs the
/// handler and reports what it raised (KeyboardInterrupt) instead.  Takes
/// the interpreter lock for the moment it looks, on the main thread only
/// (another thread returns false at once); call it without it.
bool ctrl_c_pending();
/// Notes Python's main thread for ctrl_c_pending; at import, with the
/// interpreter lock.  False with an error set.
bool note_main_thread();
PyObject* value_error(std::string_view text);
/// KeyError whose argument is the text.
PyObject* key_error(std::string_view text);
/// With a TypeError or ValueError set: the same kind of error with `prefix`
/// in front of its text, unless the text already starts with it (so that a
/// refusal names what refused: "column X: ", "keyword k: ").  Any other
/// exception is left as it is.  Returns nullptr.
PyObject* prefix_error(std::string_view prefix);

/// Sets the pending exception from the C++ exception being handled; call it
/// only inside a catch block.  Always returns nullptr.  A std::bad_alloc
/// becomes MemoryError naming what ran out, with the operation and its
/// object when given (see name_memory_error).
PyObject* raise_cpp_exception(const char* operation = nullptr, PyObject* self = nullptr) noexcept;

/// Notes the bytes the operation under way is about to ask for in one piece,
/// for the text of a MemoryError should it fail (a later note replaces an
/// earlier one; each guarded call starts with none).
void note_memory_need(std::uint64_t bytes) noexcept;
void clear_memory_need() noexcept;

/// Names a pending MemoryError after the operation that ran out: "{operation}
/// on {what self is}: {text}", the text saying what ran out and what the
/// process may use, and, for a MemoryError of this module, how much was
/// asked for where that is known.  A MemoryError already named by an inner
/// call keeps its text.  Nothing happens when no MemoryError is pending.
void name_memory_error(const char* operation, PyObject* self) noexcept;

/// What an object a method was called on is, in a MemoryError's text
/// ("table /data/x.ms"), or nothing when the describer does not know it.
using SelfDescriber = std::optional<std::string> (*)(PyObject* self);
/// Adds a describer, asked in the order added (a few at most: one per
/// class with a path).  Called at module start-up.
void add_self_describer(SelfDescriber describer);

/// The method or function name each guarded function is registered under
/// (set by method<>), for the text of a MemoryError.
template <auto Fn>
inline const char* operation_name = nullptr;

/// guarded<&f> is f with every C++ exception escaping it turned into a
/// Python one (the function then returns nullptr, or -1 for the integer
/// results of slots).  `f` is a plain function of any CPython calling form.
template <auto Fn>
struct Guarded;
template <class R, class... A, R (*Fn)(A...)>
struct Guarded<Fn> {
  static PyObject* self_of(A... args) {
    if constexpr (sizeof...(A) > 0) {
      return first_object(args...);
    } else {
      return nullptr;
    }
  }
  template <class First, class... Rest>
  static PyObject* first_object(First first, Rest...) {
    if constexpr (std::is_same_v<First, PyObject*>) {
      return first;
    } else {
      return nullptr;
    }
  }
  // Not noexcept: the unwinding by which Python ends a thread as the
  // interpreter goes away passes through (see ReleaseGil).
  static R call(A... args) {
    clear_memory_need();
    try {
      R result = Fn(args...);
      if constexpr (std::is_pointer_v<R>) {
        if (result == nullptr) name_memory_error(operation_name<Fn>, self_of(args...));
      }
      return result;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      raise_cpp_exception(operation_name<Fn>, self_of(args...));
      if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return static_cast<R>(-1);
      }
    }
  }
};
template <auto Fn>
inline constexpr auto guarded = &Guarded<Fn>::call;

/// RuntimeError whose single argument is `text`.
PyObject* err(std::string_view text);

/// The text "<qualified type name>: <str(exception)>" of the pending Python
/// exception ("<exception str() failed>" after the ": " when str() fails), as
/// a new str; the exception is cleared.  An exception must be pending.
PyObject* pending_error_text();

/// The pending Python exception re-raised as RuntimeError "<qualified type
/// name>: <str(exception)>" ("<exception str() failed>" after the ": " when
/// str() fails): for the places where a Python error must reach the caller
/// in the library's uniform form.  An exception must be pending.
PyObject* err_from_pending();

// ---- Library errors: one overload per error type of the core that reaches
// the binding, so that the exception class each kind becomes is decided here
// and nowhere else.  A new core area adds its overload here.

/// RuntimeError with the error's message, for every kind.
PyObject* err(const AipsIoError& error);
PyObject* err(const FileIoError& error);
PyObject* err(const FlushGateError& error);
PyObject* err(const LockFileError& error);
PyObject* err(const RecordError& error);
PyObject* err(const TableCreateError& error);
PyObject* err(const TableDatError& error);
PyObject* err(const TableDescError& error);
PyObject* err(const TableReadError& error);
PyObject* err(const WriteTableError& error);

/// ValueError for what the caller named wrongly (no table at the source, a
/// target inside its source), RuntimeError for the rest; the error's message
/// either way.
PyObject* err(const TableDirError& error);

/// ValueError with the error's message: an ASCII table that cannot be read,
/// parsed or written.
PyObject* err(const ascii::AsciiError& error);

/// ValueError with the error's message: the MeasurementSet schema and
/// creation refuse what they were asked for.
PyObject* err(const ms::MsError& error);

/// RuntimeError with the error's message: unit and quantity failures.
PyObject* err(const qv::quanta::QuantaError& error);

/// ValueError for what the caller gave wrongly (a component that does not
/// convert, a reference name not accepted), RuntimeError for a missing frame
/// or a failed conversion; the error's message either way.
PyObject* err(const qv::measures::MeasuresError& error);

/// RuntimeError with the error's message: opening, reading and converting images.
PyObject* err(const qv::images::ImageError& error);

/// RuntimeError with the error's message: every failure of a TaQL statement.
PyObject* err(const qv::taql::TaqlError& error);

}  // namespace qv::python
