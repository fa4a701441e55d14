// tableexists, tabledelete, tablecopy and the method copy of class `table`:
// the directory operations of the table engine (table/dir_ops.h), run with
// the interpreter lock released.
#include "tables/dirops/dirops.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "table/dir_ops.h"
#include "tables/handle.h"
#include "util/format.h"

namespace qv::python::tables {

// Binds Python arguments to the table engine's existence test, delete and directory copy, and
// turns engine failures into Python exceptions. An entry point binds its arguments against a
// Signature, converts them while it holds the interpreter lock, gives the lock up just for the
// engine call, and builds the result or the exception once the lock is back. Both copy entry
// points, the module function and the table method, end in the tablecopy defined here, so path
// conversion, the refusal of dminfo and the error mapping are the same for both.
bool tablecopy(PyObject* tablename, PyObject* newtablename, bool deep, PyObject* dminfo) {
  std::optional<std::string> source = path_string(tablename);
  if (!source) return false;
  std::optional<std::string> target = path_string(newtablename);
  if (!target) return false;
  // Null is tested first because PyDict_Check must not be given a null pointer. A non-dict such as
  // a list, even an empty one, counts as a given dminfo and is refused.
  const bool no_dminfo = dminfo == nullptr || dminfo == Py_None || (PyDict_Check(dminfo) && PyDict_GET_SIZE(dminfo) == 0);
  if (!no_dminfo) {
    value_error(fmt::format("copy of table {} to {}: dminfo cannot be applied: the copy keeps the data managers "
                            "of the table's files; copy without dminfo",
                            *source, *target));
    return false;
  }
  // Declared outside the block so that the outcome survives it: the exception can be set only
  // after ReleaseGil has gone out of scope and the lock is held again.
  Result<void, TableDirError> copied;
  {
    ReleaseGil unlocked;
    copied = qv::table::copy_table(*source, *target, deep);
  }
  // The comma drops err()'s return value; the call is made for the exception it sets, and false
  // tells the caller to pass that on.
  if (!copied) return err(copied.error()), false;
  return true;
}

namespace {

constexpr Signature kExistsSig{"tableexists", {"name"}, 1};

// Returns False for a path that holds no table; an exception comes only from binding the arguments
// or converting the path.
PyObject* tableexists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kExistsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  // The path is copied into a std::string here, so the unlocked block below touches no Python
  // object.
  std::optional<std::string> name = path_string(bound->get(0));
  if (!name) return nullptr;
  bool exists = false;
  {
    ReleaseGil unlocked;  // status calls only, but on a slow file system they wait
    exists = qv::table::is_table_dir(*name);
  }
  return PyBool_FromLong(exists ? 1 : 0);
}

// Takes a plain string rather than a Python object, so everything it needs while the lock is
// released is already converted.
PyObject* tabledelete_impl(const std::string& name) {
  Result<void, TableDirError> deleted;
  {
    ReleaseGil unlocked;
    deleted = qv::table::delete_table(qv::table::StoresHeld(), name);
  }
  if (!deleted) return err(deleted.error());
  Py_RETURN_NONE;
}

constexpr Signature kDeleteSig{"tabledelete", {"tablename", "checksubtables", "ack"}, 1};

PyObject* tabledelete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kDeleteSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool checksubtables = false;  // accepted; has no effect
  bool ack = true;              // accepted; nothing is printed
  // Both flags are converted although neither is used, so that a value to_bool refuses still
  // raises. This runs before the path is converted and before anything is deleted.
  if (!convert_arg(*bound, 1, to_bool, checksubtables) || !convert_arg(*bound, 2, to_bool, ack)) {
    return nullptr;
  }
  std::optional<std::string> name = path_string(bound->get(0));
  if (!name) return nullptr;
  return tabledelete_impl(*name);
}

constexpr Signature kCopySig{"tablecopy",
    {"tablename", "newtablename", "deep", "valuecopy", "dminfo", "_endian", "_memorytable",
     "_copynorows"}, 2};

// Argument numbers follow kCopySig: deep is 2 and dminfo is 4. Argument 4 is left out of the
// conversions below because tablecopy judges the raw object itself.
PyObject* tablecopy_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kCopySig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool deep = false;
  bool unused = false;  // valuecopy, _memorytable and _copynorows have no effect
  std::string_view endian;  // no effect
  // The arguments without effect are converted for their type errors alone; three of them share
  // one variable because its value is never read. The chain stops at the first failure, whose
  // exception is the one raised.
  if (!convert_arg(*bound, 2, to_bool, deep) || !convert_arg(*bound, 3, to_bool, unused) ||
      !convert_arg(*bound, 5, to_str, endian) || !convert_arg(*bound, 6, to_bool, unused) ||
      !convert_arg(*bound, 7, to_bool, unused)) {
    return nullptr;
  }
  if (!tablecopy(bound->get(0), bound->get(1), deep, bound->get(4))) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef dirop_defs[] = {
    method<&tableexists>("tableexists",
        "tableexists(name)\n--\n\n"
        "Test whether name is a readable table: a directory holding a regular file "
        "table.dat (symbolic links followed).  No file is opened."),
    method<&tabledelete>("tabledelete",
        "tabledelete(tablename, checksubtables=False, ack=True)\n--\n\n"
        "Delete the table directory tablename with everything below it; a symbolic link "
        "inside it is removed, not followed, and a symbolic link to a table is removed "
        "without touching the table.  A path that holds no table is refused.  "
        "checksubtables and ack have no effect."),
    method<&tablecopy_fn>("tablecopy",
        "tablecopy(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, "
        "_endian=\"aipsrc\", _memorytable=False, _copynorows=False)\n--\n\n"
        "Copy the table directory tablename to newtablename, which must not exist.  Changes "
        "this process holds unflushed for the tables copied are flushed first, but for those "
        "under a write lock kept across flushes (lock(), the permanent modes): they are "
        "neither written nor copied, and the copy holds the table as committed.  The copy "
        "is a full recursive copy of the directory, so the data is included whatever "
        "valuecopy says; table.lock and hidden entries are left out and the copy gets the "
        "row count the source reports.  With deep, the subtable directories referenced by "
        "Table: keywords outside the table directory are copied as well: one named relatively to "
        "the same place relative to the copy, one named by absolute path (as a query result names "
        "its source's subtables) into the copy, whose keyword then names it there.  dminfo, other "
        "than None or an empty dict, is refused: the copy keeps the source's data managers."),
};

// The source is the table itself, so there is no tablename and the positions are one lower than in
// kCopySig: deep is 1 here, not 2, and dminfo is 3, not 4. A change to one signature needs the
// indices in its own function checked.
constexpr Signature kCopyMethodSig{"copy",
    {"new_table_name", "deep", "valuecopy", "dminfo", "_endian", "_memorytable", "_copynorows"}, 1};

}  // namespace

std::span<PyMethodDef> directory_operations() { return dirop_defs; }

// Turns the handle's directory back into a Python string so that it can go through the same
// tablecopy as the module function, which takes Python objects for both paths.
PyObject* table_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kCopyMethodSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool deep = false;
  bool unused = false;      // valuecopy, _memorytable, _copynorows: no effect
  std::string_view endian;  // no effect
  if (!convert_arg(*bound, 1, to_bool, deep) || !convert_arg(*bound, 2, to_bool, unused) ||
      !convert_arg(*bound, 4, to_str, endian) || !convert_arg(*bound, 5, to_bool, unused) ||
      !convert_arg(*bound, 6, to_bool, unused)) {
    return nullptr;
  }
  // The table's directory, not its name: the name of a subtable opened as
  // parent::sub is no path, and copying by it would find no table.
  PyRef source(text_to_py(handle_of(self).dir_of().string()));
  // Creating the string can fail with an exception set; tablecopy must not be handed the null.
  if (!source) return nullptr;
  if (!tablecopy(source.get(), bound->get(0), deep, bound->get(3))) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace qv::python::tables
