// The MeasurementSet functions of quorvel.tables.
//
// The built-in tables are written by the core (ms::create_ms,
// ms::create_subtable), a subtable from a caller's description by the table
// factory; either way the caller gets a writable handle opened through the
// factory with the caller's own path object, as a script calling
// quorvel.tables.table would.
#include "tables/dirops/ms.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "convert/from_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "ms/create.h"
#include "ms/schema.h"
#include "tables/handle.h"
#include "tables/keywords/keywords.h"
#include "tables/lockoptions.h"

namespace qv::python::tables {

namespace {

// The table factory called with `path` and, when not null, a description
// dict: opens the table writable, or creates it from the dict.
PyObject* call_factory(PyObject* path, PyObject* tabledesc) {
  PyRef factory(PyCFunction_NewEx(factory_def(), nullptr, nullptr));
  if (!factory) return nullptr;
  PyObject* args[] = {path, tabledesc};
  return PyObject_Vectorcall(factory.get(), args, tabledesc == nullptr ? 1 : 2, nullptr);
}

// Runs `create`, a core creation of the table at `dir`, with the interpreter
// lock released, and returns a writable handle on the new table opened
// through the factory with the caller's `path`.  A writable store this
// process still holds for the directory describes the table that was there
// before; it is reloaded, so that the handle, which shares it, shows the new
// table.  (A store with pending writes is never reloaded: its writes would
// be lost.)  It is found before the creation: a new table that replaces one
// takes a new directory, which the old store no longer matches.
template <class Create>
PyObject* create_then_open(PyObject* path, const std::string& dir, Create create) {
  std::optional<LockOptions> options = parse_lockoptions(nullptr);
  if (!options) return nullptr;
  Result<void, ms::MsError> made = ms::MsError();
  {
    ReleaseGil unlocked;
    const std::filesystem::path abs = qv::table::absolute_dir(dir);
    const StoreRef store = find_write(abs);
    made = create();
    if (made && store) static_cast<void>(refresh_write(abs, *store, *options));
  }
  if (!made) return err(made.error());
  return call_factory(path, nullptr);
}

// A name argument that may be None.
std::optional<std::optional<std::string_view>> to_optional_name(PyObject* obj) {
  if (obj == Py_None) return std::optional<std::string_view>();
  std::optional<std::string_view> text = to_str(obj);
  if (!text) return std::nullopt;
  return text;
}

// The description dict of one built-in description.
PyObject* schema_dict(std::string_view table_name, bool complete) {
  Result<TableDesc, ms::MsError> desc = ms::schema_desc(table_name, complete);
  if (!desc) return err(desc.error());
  return desc_to_pydict(*desc, "");
}

// ---------------------------------------------------------------------------
// default_ms

constexpr Signature kDefaultMsSig{"default_ms", {"path", "tabdesc", "dminfo"}, 1};

PyObject* default_ms(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kDefaultMsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* path = bound->get(0);
  std::optional<std::string> dir = path_string(path);
  if (!dir) return nullptr;
  // The caller's columns are merged from their record, not from its JSON
  // text: that text reads array keywords back as records and refuses some
  // values (a NaN, an array mixing integral and other floats), which would
  // change or lose the caller's columns.
  std::optional<TableRecord> caller;
  if (PyObject* tabdesc = bound->get(1); tabdesc != nullptr && tabdesc != Py_None) {
    if (!PyDict_Check(tabdesc)) return value_error("tabdesc must be a dict");
    caller = convert::dict_to_table_record(tabdesc);
    if (!caller) return nullptr;
  }
  // dminfo (argument 2) is accepted; every column gets the data manager its
  // description names.
  const TableRecord* columns = caller ? &*caller : nullptr;
  return create_then_open(path, *dir, [&] { return ms::create_ms(*dir, columns); });
}

// ---------------------------------------------------------------------------
// default_ms_subtable

constexpr Signature kSubtableSig{"default_ms_subtable", {"name", "path", "tabdesc", "dminfo"}, 2};

PyObject* default_ms_subtable(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kSubtableSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view name = bound->texts[0];
  PyObject* path = bound->args.get(1);
  std::optional<std::string> dir = path_string(path);
  if (!dir) return nullptr;
  PyObject* tabdesc = bound->args.get(2);
  if (tabdesc != nullptr && tabdesc != Py_None) return call_factory(path, tabdesc);
  // The built-in description is written by the core, as default_ms writes
  // its subtables: through the factory's description dict its array
  // keywords (QuantumUnits, TabRefTypes, ...) would come back as records.
  const std::string_view table_name = ms::ms_table_name(name);
  return create_then_open(path, *dir, [&] { return ms::create_subtable(*dir, table_name); });
}

// ---------------------------------------------------------------------------
// required_ms_desc, complete_ms_desc

constexpr Signature kRequiredSig{"required_ms_desc", {"name"}, 0};
constexpr Signature kCompleteSig{"complete_ms_desc", {"name"}, 0};

PyObject* ms_desc(const Signature& sig, bool complete, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name;
  if (!convert_arg(*bound, 0, to_optional_name, name)) return nullptr;
  return schema_dict(ms::ms_table_name(name), complete);
}

PyObject* required_ms_desc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ms_desc(kRequiredSig, false, args, nargs, kwnames);
}

PyObject* complete_ms_desc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ms_desc(kCompleteSig, true, args, nargs, kwnames);
}

PyMethodDef ms_defs[] = {
    method<&default_ms>("default_ms",
        "default_ms(path, tabdesc=None, dminfo=None)\n--\n\n"
        "Create a MeasurementSet at path (the main table with the required columns and "
        "tabdesc's columns merged in, and the 12 standard subtables) and return a writable "
        "table handle on its main table, usable as a context manager."),
    method<&default_ms_subtable>("default_ms_subtable",
        "default_ms_subtable(name, path, tabdesc=None, dminfo=None)\n--\n\n"
        "Create one MeasurementSet subtable at path, from the required description of name "
        "or from tabdesc when given, and return a writable table handle on it."),
    method<&required_ms_desc>("required_ms_desc",
        "required_ms_desc(name=None)\n--\n\n"
        "The required-set description of MeasurementSet table name (None or \"main\": the "
        "main table) as a table description dict."),
    method<&complete_ms_desc>("complete_ms_desc",
        "complete_ms_desc(name=None)\n--\n\n"
        "The complete-set description of MeasurementSet table name (None or \"main\": the "
        "main table) as a table description dict."),
};

}  // namespace

std::span<PyMethodDef> ms_functions() { return ms_defs; }

}  // namespace qv::python::tables
