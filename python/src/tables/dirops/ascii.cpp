// tablefromascii and table.toascii: argument binding, and the Python-level
// calls that make and fill the imported table.  The text is parsed and
// formatted by qv::ascii.
//
// tablefromascii parses the whole file, every row included, before it
// creates anything; it then goes through the tables submodule's own `table`
// factory and the handle's addrows, putcol and flush, as a Python caller
// would.
#include "tables/dirops/ascii.h"

#include <algorithm>
#include <complex>
#include <filesystem>
#include <new>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ascii/ascii.h"
#include "convert/from_py.h"
#include "convert/to_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "tables/columns/column_read.h"
#include "tables/handle.h"

namespace qv::python::tables {

namespace {

// ---------------------------------------------------------------------------
// tablefromascii

// The description dict of one imported column: a scalar column of the
// letter's value type in a StandardStMan.
PyObject* column_desc(ascii::ColumnType type) {
  PyRef desc(PyDict_New());
  if (!desc) return nullptr;
  if (!set_text(desc.get(), "valueType", ascii::value_type_name(type)) ||
      !set_text(desc.get(), "dataManagerType", "StandardStMan") ||
      !set_text(desc.get(), "dataManagerGroup", "StandardStMan") ||
      !set_int(desc.get(), "option", 0) || !set_int(desc.get(), "maxlen", 0) ||
      !set_text(desc.get(), "comment", "") || !set_new(desc.get(), "keywords", PyDict_New())) {
    return nullptr;
  }
  return desc.release();
}

// The table description dict, keyed by column name in header order (the
// reader refuses a repeated name).
PyObject* table_desc(const ascii::ImportTable& table) {
  PyRef desc(PyDict_New());
  if (!desc) return nullptr;
  for (const ascii::ImportColumn& column : table.columns) {
    PyRef name(text_to_py(column.name));
    PyRef col(column_desc(column.type));
    if (!name || !col || PyDict_SetItem(desc.get(), name.get(), col.get()) < 0) return nullptr;
  }
  return desc.release();
}

// The values putcol gets for one column: a NumPy array of float64, float32,
// int32 or complex128, or a list of str, each value already one its column
// holds.  The column's values are moved out.
PyObject* column_values(ascii::ColumnValues& values, std::uint64_t nrow) {
  const std::uint64_t shape[] = {nrow};
  return std::visit(
      [&](auto& elements) -> PyObject* {
        using Vector = std::remove_reference_t<decltype(elements)>;
        if constexpr (std::is_same_v<Vector, std::vector<std::string>>) {
          return list_of(std::span<const std::string>(elements),
                         [](const std::string& text) { return text_to_py(text); });
        } else {
          return convert::reshape_from(std::move(elements), shape);
        }
      },
      values);
}

using Reading = Result<ascii::TableTextReader, ascii::AsciiError>;

// Opens the file and reads its header, without the interpreter lock.
Reading open_text(const std::string& ascii_file) {
  ReleaseGil unlocked;
  return ascii::TableTextReader::open(ascii_file);
}

// Reads the next stretch of rows, without the interpreter lock.
Result<std::uint64_t, ascii::AsciiError> read_stretch(ascii::TableTextReader& reader, ascii::ImportTable& stretch) {
  ReleaseGil unlocked;
  return reader.next_rows(stretch);
}

// Appends a stretch of rows to the table as a Python caller would:
// addrows, one putcol per column from the first new row, flush.  The
// values are moved out of the stretch.
bool store_stretch(PyObject* handle, ascii::ImportTable& stretch, std::uint64_t first_row) {
  const std::uint64_t nrow = stretch.nrow;
  if (nrow > 0) {
    PyRef added(PyObject_CallMethod(handle, "addrows", "K", static_cast<unsigned long long>(nrow)));
    if (!added) return false;
  }
  for (ascii::ImportColumn& column : stretch.columns) {
    PyRef col_name(text_to_py(column.name));
    if (!col_name) return false;
    PyRef values(column_values(column.values, nrow));
    if (!values) return false;
    PyRef put(PyObject_CallMethod(handle, "putcol", "OOKK", col_name.get(), values.get(),
                                  static_cast<unsigned long long>(first_row), static_cast<unsigned long long>(nrow)));
    if (!put) return false;
  }
  PyRef flushed(PyObject_CallMethod(handle, "flush", nullptr));
  return static_cast<bool>(flushed);
}

// Removes the table this call made at `name` when it fails part way (a
// row refused, a stretch that could not be stored), so that the failure
// leaves nothing behind, through the tables submodule's own tabledelete;
// the pending exception is the one raised.
PyObject* remove_made(PyObject* module, PyRef handle, PyObject* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // What a refused flush kept is not written: the table goes whole.
  PyRef dropped(PyObject_CallMethod(handle.get(), "close", nullptr));
  if (!dropped) PyErr_Clear();
  handle.reset();
  PyRef deleter(PyObject_GetAttrString(module, "tabledelete"));
  if (deleter) {
    PyRef deleted(PyObject_CallFunctionObjArgs(deleter.get(), name, nullptr));
    if (!deleted) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
  return nullptr;
}

// The same for a row the reader refused, raised as its error.
PyObject* refuse_made(PyObject* module, PyRef handle, PyObject* name, const ascii::AsciiError& error) {
  err(error);
  return remove_made(module, std::move(handle), name);
}

// The file is read and stored a stretch at a time, so that memory stays
// bounded by a stretch whatever the file's length.  A file of one stretch
// is read once, before anything is created.  A longer one: when nothing
// exists at `path`, read once, the table made at the first stretch and
// removed again should a later row be refused; otherwise (an existing
// table would be replaced) read twice, once to check every row before
// anything is created and once to store it.
PyObject* tablefromascii_impl(PyObject* module, const std::string& path,
                              const std::string& ascii_file) {
  Reading checking = open_text(ascii_file);
  if (!checking) return err(checking.error());
  ascii::ImportTable stretch = checking->empty_stretch();
  Result<std::uint64_t, ascii::AsciiError> got = read_stretch(*checking, stretch);
  if (!got) return err(got.error());
  const bool one_stretch = checking->at_end();
  std::error_code ec;
  const bool fresh = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (!one_stretch && !fresh) {
    ascii::ImportTable scratch = checking->empty_stretch();
    do {
      got = read_stretch(*checking, scratch);
      if (!got) return err(got.error());
    } while (*got > 0);
  }

  PyRef desc(table_desc(stretch));
  if (!desc) return nullptr;
  PyRef factory(PyObject_GetAttrString(module, "table"));
  if (!factory) return nullptr;
  PyRef name(text_to_py(path));
  if (!name) return nullptr;
  PyRef handle(PyObject_CallFunction(factory.get(), "OOi", name.get(), desc.get(), 0));
  if (!handle) return nullptr;

  std::uint64_t first_row = 0;
  if (one_stretch) {
    if (!store_stretch(handle.get(), stretch, 0)) {
      return fresh ? remove_made(module, std::move(handle), name.get()) : nullptr;
    }
    return handle.release();
  }
  if (fresh) {
    for (;;) {
      if (!store_stretch(handle.get(), stretch, first_row)) return remove_made(module, std::move(handle), name.get());
      first_row += *got;
      got = read_stretch(*checking, stretch);
      if (!got) return refuse_made(module, std::move(handle), name.get(), got.error());
      if (*got == 0) return handle.release();
    }
  }
  Reading storing = open_text(ascii_file);
  if (!storing) return err(storing.error());
  // A file changed since it was checked could hand the stretch other
  // columns than the table has.
  const ascii::ImportTable again = storing->empty_stretch();
  const bool same_columns = std::equal(
      again.columns.begin(), again.columns.end(), stretch.columns.begin(), stretch.columns.end(),
      [](const ascii::ImportColumn& a, const ascii::ImportColumn& b) { return a.name == b.name && a.type == b.type; });
  if (!same_columns) {
    ascii::AsciiError changed{ascii::AsciiError::Kind::Read};
    changed.text = ascii_file;
    changed.detail = "the file changed while it was read";
    return err(changed);
  }
  for (;;) {
    got = read_stretch(*storing, stretch);
    // The file changed since it was checked: what was stored stays.
    if (!got) return err(got.error());
    if (*got == 0) break;
    if (!store_stretch(handle.get(), stretch, first_row)) return nullptr;
    first_row += *got;
  }
  return handle.release();
}

constexpr Signature kFromAsciiSig{"tablefromascii", {"path", "ascii_file", "ack"}, 2};

PyObject* tablefromascii(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::optional<Args> bound = bind(kFromAsciiSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool ack = true;  // accepted; nothing is printed
  if (!convert_arg(*bound, 2, to_bool, ack)) return nullptr;
  std::optional<std::string> path = path_string(bound->get(0));
  if (!path) return nullptr;
  std::optional<std::string> ascii_file = path_string(bound->get(1));
  if (!ascii_file) return nullptr;
  // A refusal for want of memory names the table being made (unless a call
  // inside, such as its putcol, named it already).
  const std::string operation = "tablefromascii into table " + *path;
  try {
    PyObject* made = tablefromascii_impl(module, *path, *ascii_file);
    if (made == nullptr) name_memory_error(operation.c_str(), nullptr);
    return made;
  } catch (const std::bad_alloc&) {
    return raise_cpp_exception(operation.c_str(), nullptr);
  }
}

PyMethodDef ascii_defs[] = {
    method<&tablefromascii>("tablefromascii",
        "tablefromascii(path, ascii_file, ack=True)\n--\n\n"
        "Create the table path from the ASCII table text in ascii_file and return a "
        "writable handle on it.\n\n"
        "The first non-blank line holds the column names, the second one type letter per "
        "column (D double, R float, I int, S string, X dcomplex; only a token's first "
        "character counts), and every further non-blank line one row of "
        "whitespace-separated tokens (two for an X column).  A field is stored only where "
        "its column's type holds the value its text denotes: a fraction, NaN, text or a "
        "number out of range in an int column, text in a number column or a number beyond "
        "Float's range in a float column refuses the whole file (\"ascii line N, column "
        "C: ...\").  A row with more or fewer tokens than its columns take, a repeated "
        "column name and a line starting with '#' are refused, naming the line.  A leading "
        "byte-order mark is read as none.  Nothing is created for a refused file; the file "
        "is read and stored a stretch of rows at a time.  "
        "ack has no effect."),
};

}  // namespace

std::span<PyMethodDef> ascii_functions() { return ascii_defs; }

// ---------------------------------------------------------------------------
// toascii

namespace {

// Why an export failed: a column read, or the write.
using ExportError = std::variant<ColumnReadError, ascii::AsciiError>;

// Reads every cell of `cols`, formats the text and writes it; no Python
// object is touched, so this runs without the interpreter lock.
Result<void, ExportError> export_columns(TableHandle& handle, const std::string& filename,
                                         const std::vector<std::string>& names,
                                         const std::vector<std::uint64_t>& cols,
                                         std::uint64_t nrow) {
  std::vector<std::vector<RecordValue>> columns;
  columns.reserve(cols.size());
  for (std::uint64_t col : cols) {
    ReadResult<std::vector<RecordValue>> cells = read_col(handle, col, 0, nrow);
    if (!cells) return ExportError(std::move(cells).error());
    columns.push_back(std::move(*cells));
  }
  Result<std::string, ascii::AsciiError> text = ascii::table_text(names, columns, nrow);
  if (!text) return ExportError(std::move(text).error());
  Result<void, ascii::AsciiError> written = ascii::write_table_file(filename, *text);
  if (!written) return ExportError(std::move(written).error());
  return Result<void, ExportError>::ok();
}

PyObject* toascii_impl(TableHandle& handle, const std::string& filename,
                       std::optional<std::vector<std::string>> names) {
  // Every column written is of one state of the table.
  ReadCall call;
  if (!call.begin(handle)) return nullptr;
  if (!names) {
    names.emplace();
    for (const ColumnDesc& column : handle.desc().columns) names->push_back(column.name);
  }
  const std::uint64_t nrow = handle.row_count();
  std::vector<std::uint64_t> cols;
  cols.reserve(names->size());
  for (const std::string& name : *names) {
    ReadResult<std::uint64_t> col = col_index(handle, name);
    if (!col) return col.error().raise();
    cols.push_back(*col);
  }
  Result<void, ExportError> done;
  {
    ReleaseGil unlocked;
    done = export_columns(handle, filename, *names, cols, nrow);
  }
  if (!done) {
    if (const auto* read = std::get_if<ColumnReadError>(&done.error())) return read->raise();
    return err(std::get<ascii::AsciiError>(done.error()));
  }
  Py_RETURN_NONE;
}

constexpr Signature kToAsciiSig{"toascii", {"filename", "columnnames"}, 1};

}  // namespace

PyObject* table_toascii(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::optional<Args> bound = bind(kToAsciiSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string> filename = path_string(bound->get(0));
  if (!filename) return nullptr;
  std::optional<std::vector<std::string>> names;
  PyObject* given = bound->get(1);
  if (given != nullptr && given != Py_None) {
    std::vector<std::string> listed;
    if (!convert_arg(*bound, 1, to_str_list, listed)) return nullptr;
    names = std::move(listed);
  }
  return toascii_impl(handle_of(self), *filename, std::move(names));
}

}  // namespace qv::python::tables
