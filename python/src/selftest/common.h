// What the battery and the benchmark share: Python calls by attribute
// look-up, the column description dict, the report written to file
// descriptor 1, and the private scratch directories they work in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/binding.h"

namespace qv::python::selftest {

/// One argument of a Python call: an object (borrowed, a new reference is
/// taken), a text, or an integer.  An argument whose making failed holds
/// nothing, with the error pending.
class Arg {
 public:
  Arg(PyObject* obj) : obj_(PyRef::borrow(obj)) {}  // NOLINT(google-explicit-constructor)
  Arg(const PyRef& obj) : obj_(PyRef::borrow(obj.get())) {}  // NOLINT(google-explicit-constructor)
  Arg(const char* text) : obj_(text_to_py(text)) {}  // NOLINT(google-explicit-constructor)
  Arg(const std::string& text) : obj_(text_to_py(text)) {}  // NOLINT(google-explicit-constructor)
  Arg(int value) : obj_(PyLong_FromLong(value)) {}  // NOLINT(google-explicit-constructor)
  PyObject* get() const { return obj_.get(); }

 private:
  PyRef obj_;
};

/// callable(*args, **kwargs); `kwargs` may be nullptr.  Empty on failure,
/// with the Python exception pending (also when an argument failed).
PyRef call(PyObject* callable, std::initializer_list<Arg> args, PyObject* kwargs = nullptr);

/// obj.<name>(*args, **kwargs), the method looked up afresh on each call.
PyRef call_method(PyObject* obj, const char* name, std::initializer_list<Arg> args,
                  PyObject* kwargs = nullptr);

/// The dict of a scalar column: {"valueType": value_type, "option": 0,
/// "comment": "", "keywords": {}}.
PyRef scalar_column_dict(const char* value_type);

/// {name: column}.
PyRef one_column_desc(const char* name, PyRef column);

/// Writes `text` to the process's standard output, file descriptor 1, whole
/// (short writes are continued); a write failure is ignored.
void write_stdout(std::string_view text);

/// A scratch directory made for this call alone: "{prefix}{pid}-{ns}{suffix}"
/// in the temporary directory, ns being the sub-second part of the wall
/// clock in nanoseconds.  It is made at once, mode 0700, by an exclusive
/// mkdir: an entry that already has the name is left alone and another
/// number is drawn.  Empty with OSError pending when no directory could be
/// made, or when the temporary directory's name is not valid UTF-8 (nothing
/// is made then).
std::optional<std::filesystem::path> make_scratch(std::string_view prefix,
                                                  std::string_view suffix);

/// Removes a scratch directory tree made by make_scratch; failures are ignored.
void remove_scratch(const std::filesystem::path& dir);

/// The path as Python text (invalid UTF-8 replaced by U+FFFD).
PyRef path_text(const std::filesystem::path& path);

}  // namespace qv::python::selftest
