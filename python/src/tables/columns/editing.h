// Column and row editing of the Python class `table` (addcols, removecols,
// removecol, addrows, removerows).  The MeasurementSet imaging columns are
// built on them (dirops/imaging.h).
//
// The edits change only the shared writable store of the handle's directory
// and set its dirty flag: every writable handle of the directory in the
// process sees them at once, and the table files change at the store's next
// flush.  A handle over a read snapshot refuses every edit with ValueError
// "table is not writable".  Every argument is converted and every check made
// before the first change, so a refused edit leaves the store as it was.
//
// Everything here runs with the interpreter lock held; locks are
// taken in the handle's order: its data source, then the store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "tabledesc/tabledesc.h"
#include "tables/handle.h"

namespace qv::python::tables {

/// A table-description dict read as a table description straight from its
/// values, never through JSON text (where NaN, infinities and large floats
/// fail and array keywords come back as records).  TypeError "keyword names
/// must be strings" for a key that is not a str; RuntimeError with the
/// reader's text for a description it refuses.  Empty with the exception
/// set on failure.
std::optional<TableDesc> desc_from_dict(PyObject* dict);

/// Adds the columns described by `coldesc` (a dict in the maketabdesc,
/// make*desc or getcoldesc form) to the handle's shared store, their data
/// managers first set from `dminfo` (nullptr or None: none).  False with the
/// exception set on failure; nothing is added then.
bool addcols(TableHandle& handle, PyObject* coldesc, PyObject* dminfo);

/// Removes the columns named by `columns` (a str or a sequence of str), each
/// once.  KeyError "no such column: {}" before the writable test.  False with
/// the exception set on failure; nothing is removed then.
bool removecols(TableHandle& handle, PyObject* columns);

/// Sets a new column's data manager from one dminfo record: `type`, when
/// given, must be one of StandardStMan, IncrementalStMan, TiledColumnStMan or
/// TiledShapeStMan (ValueError otherwise, the column unchanged); the group
/// becomes `name`, or the column's data-manager type when no name is given.
/// False with the exception set on failure.
bool apply_dm_record(ColumnDesc& column, const std::optional<std::string>& type,
                     const std::optional<std::string>& name);

// ---- Python methods of class `table` (fast-call-with-keywords form unless
// noted).

PyObject* table_addcols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_removecols(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* table_removecol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* table_addrows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_removerows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

}  // namespace qv::python::tables
