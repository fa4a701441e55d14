// Descriptions and keywords of the Python class `table`: the column names,
// the column-description dict and the description dict, the table and column
// keywords (read, set, removed) and the subtable directories the keywords
// refer to.
//
// Every operation reads the handle's current description: the shared store's
// as edited for a writable handle (so a change made through any writable
// handle of the directory shows at once), the snapshot's for a read-only one.
// The writers work only through the shared store (ValueError "table is not
// writable" otherwise), change only its description and mark it dirty;
// nothing reaches disk before a flush.  Nothing here runs the refresh check
// or releases the interpreter lock.  Locks: the handle's data source, then
// the store.
//
// Dict forms:
// - column-description dict: "valueType", "dataManagerType",
//   "dataManagerGroup", "option", "maxlen", "comment", then for array columns
//   "ndim", "shape" (row-major: the stored shape reversed; only when the
//   description fixes one) and "_c_order" True, then "keywords" (stored
//   subtable reference texts);
// - description dict: one column-description dict per column in description
//   order, then "_keywords_" and "_private_keywords_" (subtables as
//   "Table: <directory>") and "_define_hypercolumn_" (always empty).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binding.h"
#include "tabledesc/tabledesc.h"
#include "tables/handle.h"
#include "types/value.h"

namespace qv::python::tables {

/// The column-description dict of one column.  Interpreter lock held.
PyObject* self_coldesc(const ColumnDesc& column);

/// The description dict of `desc`; table-valued keywords are resolved
/// against `dir`.  Interpreter lock held.
PyObject* desc_to_pydict(const TableDesc& desc, std::string_view dir);

/// The column names of the handle's current description, in order.
std::vector<std::string> colnames(TableHandle& handle);

/// The column-description dict of the column named exactly `column`, or
/// KeyError "no such column: {}".
PyObject* getcoldesc(TableHandle& handle, std::string_view column);

/// Sets the table keyword `name` in the shared store (subtable references
/// inside the table or beside it made relative).  The value converts first
/// (its error wins); then ValueError "table is not writable" for a read-only
/// handle.  False with the exception set on failure.
bool putkeyword(TableHandle& handle, std::string_view name, PyObject* value);

/// Sets the keyword `name` of `column` in the shared store and marks the
/// description changed.  The value converts with pyobject_to_record (never a
/// subtable reference).  KeyError "no such column: {}" (also on a read-only
/// handle), the conversion's error, ValueError "table is not writable",
/// RuntimeError "column  does not exist" when the column left the store
/// meanwhile.  False with the exception set on failure.
bool putcolkeyword(TableHandle& handle, std::string_view column, std::string_view name, PyObject* value);


// ---- Python methods (fast-call-with-keywords form unless noted).

PyObject* table_colnames(PyObject* self, PyObject*);  // no arguments
PyObject* table_getcoldesc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* table_getkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* table_getkeywords(PyObject* self, PyObject*);  // no arguments
PyObject* table_getcolkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* table_getsubtables(PyObject* self, PyObject*);  // no arguments
PyObject* table_putkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* table_putkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* table_removekeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* table_putcolkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* table_putcolkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* table_removecolkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* table_getdesc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);  // `_getdesc`

}  // namespace qv::python::tables
