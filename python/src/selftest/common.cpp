// Shared pieces of the battery and the benchmark (see common.h).
#include "selftest/common.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "datafile/dirs.h"
#include "table/scratch_dir.h"
#include "util/utf8.h"
#include "util/format.h"

namespace qv::python::selftest {

namespace fs = std::filesystem;

namespace {

PyRef args_tuple(std::initializer_list<Arg> args) {
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t idx = 0;
  for (const Arg& arg : args) {
    if (arg.get() == nullptr) return {};  // its making failed; the error is pending
    PyTuple_SET_ITEM(tuple.get(), idx++, Py_NewRef(arg.get()));
  }
  return tuple;
}

}  // namespace

PyRef call(PyObject* callable, std::initializer_list<Arg> args, PyObject* kwargs) {
  PyRef tuple = args_tuple(args);
  if (!tuple) return {};
  return PyRef(PyObject_Call(callable, tuple.get(), kwargs));
}

PyRef call_method(PyObject* obj, const char* name, std::initializer_list<Arg> args,
                  PyObject* kwargs) {
  PyRef method(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  return call(method.get(), args, kwargs);
}

PyRef scalar_column_dict(const char* value_type) {
  PyRef column(PyDict_New());
  if (!column || !set_text(column.get(), "valueType", value_type) ||
      !set_int(column.get(), "option", 0) || !set_text(column.get(), "comment", "") ||
      !set_new(column.get(), "keywords", PyDict_New())) {
    return {};
  }
  return column;
}

PyRef one_column_desc(const char* name, PyRef column) {
  if (!column) return {};
  PyRef desc(PyDict_New());
  if (!desc || PyDict_SetItemString(desc.get(), name, column.get()) < 0) return {};
  return desc;
}

void write_stdout(std::string_view text) {
  // A closed or broken stdout loses the report, nothing else.
  (void)datafile::write_all(STDOUT_FILENO,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<fs::path> make_scratch(std::string_view prefix, std::string_view suffix) {
  constexpr std::uint64_t kPerSecond = 1000000000;
  const fs::path dir = qv::table::temp_dir();
  // The tables are named by Python text: a directory whose name does not
  // survive the trip to text would be made in one place and written in
  // another, so it is refused before anything is made.
  if (!valid_utf8(dir.native())) {
    PyErr_SetString(PyExc_OSError,
                    fmt::format("temporary directory {} is not valid UTF-8", utf8_lossy(dir.native()))
                        .c_str());
    return std::nullopt;
  }
  std::optional<std::uint64_t> last;
  const auto draw = [&] {
    auto nanos = static_cast<std::uint64_t>(qv::table::wall_clock_nanos() % kPerSecond);
    // A clock that has not moved since the last draw gives the next number.
    if (last && nanos == *last) nanos = (nanos + 1) % kPerSecond;
    last = nanos;
    return dir / fmt::format("{}{}-{}{}", prefix, datafile::process_id(), nanos, suffix);
  };
  Result<fs::path, TableDirError> made = qv::table::make_exclusive_dir(draw);
  if (!made) {
    PyErr_SetString(PyExc_OSError, made.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*made);
}

void remove_scratch(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);  // unlinks symbolic links inside, never follows them
}

PyRef path_text(const fs::path& path) { return PyRef(text_to_py(path.native())); }

}  // namespace qv::python::selftest
