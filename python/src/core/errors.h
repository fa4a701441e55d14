// How failures become Python exceptions.
//
// - err(): a library error becomes RuntimeError carrying its message text.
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

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::python {

PyObject* type_error(std::string_view text);
PyObject* value_error(std::string_view text);
/// KeyError whose argument is the text.
PyObject* key_error(std::string_view text);

/// Sets the pending exception from the C++ exception being handled; call it
/// only inside a catch block.  Always returns nullptr.
PyObject* raise_cpp_exception() noexcept;

/// guarded<&f> is f with every C++ exception escaping it turned into a
/// Python one (the function then returns nullptr, or -1 for the integer
/// results of slots).  `f` is a plain function of any CPython calling form.
template <auto Fn>
struct Guarded;
template <class R, class... A, R (*Fn)(A...)>
struct Guarded<Fn> {
  static R call(A... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      raise_cpp_exception();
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

/// The pending Python exception re-raised as RuntimeError "<qualified type
/// name>: <str(exception)>" ("<exception str() failed>" after the ": " when
/// str() fails): for the places where a Python error must reach the caller
/// in the library's uniform form.  An exception must be pending.
PyObject* err_from_pending();

/// Any library error (a type with message()) as RuntimeError with its text.
template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
PyObject* err(const E& error) {
  const std::string text = error.message();
  return err(std::string_view(text));
}

}  // namespace qv::python
