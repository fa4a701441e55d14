// tablefromascii and table.toascii: argument binding, and the Python-level
// calls that make and fill the imported table.  The text is parsed and
// formatted by qv::ascii.
//
// tablefromascii parses the whole file, every row included, before it
// creates anything; it then goes through the tables submodule's own `table`
// factory and the handle's addrows, putcol and flush, as a Python caller
// would.
#include "tables/dirops/ascii.h"

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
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

// The table description dict, keyed by column name in header order.  A
// repeated name keeps its first position and takes the later description.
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

PyObject* tablefromascii_impl(PyObject* module, const std::string& path,
                              const std::string& ascii_file) {
  Result<ascii::ImportTable, ascii::AsciiError> parsed = ascii::AsciiError{};
  {
    ReleaseGil unlocked;
    parsed = ascii::read_table_file(ascii_file);
  }
  if (!parsed) return err(parsed.error());

  PyRef desc(table_desc(*parsed));
  if (!desc) return nullptr;
  PyRef factory(PyObject_GetAttrString(module, "table"));
  if (!factory) return nullptr;
  PyRef name(text_to_py(path));
  if (!name) return nullptr;
  PyRef handle(PyObject_CallFunction(factory.get(), "OOi", name.get(), desc.get(), 0));
  if (!handle) return nullptr;

  const std::uint64_t nrow = parsed->nrow;
  if (nrow > 0) {
    PyRef added(PyObject_CallMethod(handle.get(), "addrows", "K",
                                    static_cast<unsigned long long>(nrow)));
    if (!added) return nullptr;
  }
  for (ascii::ImportColumn& column : parsed->columns) {
    PyRef col_name(text_to_py(column.name));
    if (!col_name) return nullptr;
    PyRef values(column_values(column.values, nrow));
    if (!values) return nullptr;
    PyRef put(PyObject_CallMethod(handle.get(), "putcol", "OOii", col_name.get(), values.get(), 0, 0));
    if (!put) return nullptr;
  }
  PyRef flushed(PyObject_CallMethod(handle.get(), "flush", nullptr));
  if (!flushed) return nullptr;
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
  return tablefromascii_impl(module, *path, *ascii_file);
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
        "C: ...\").  A row with fewer tokens than its columns need is refused (\"ascii row "
        "N has ... tokens\", N counted from 0).  Nothing is created for a refused file.  "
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
  const std::string text = ascii::table_text(names, columns, nrow);
  Result<void, ascii::AsciiError> written = ascii::write_table_file(filename, text);
  if (!written) return ExportError(std::move(written).error());
  return Result<void, ExportError>::ok();
}

PyObject* toascii_impl(TableHandle& handle, const std::string& filename,
                       std::optional<std::vector<std::string>> names) {
  if (!handle.auto_tick()) return nullptr;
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
