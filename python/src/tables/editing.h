// Column and row editing of the Python class `table` (addcols, removecols,
// removecol, addrows, removerows), its copy method, and the MeasurementSet
// imaging columns built on them (add_imaging_columns_impl,
// remove_imaging_columns_impl, channel_selection_rows, and the module
// functions addImagingColumns and removeImagingColumns).
//
// The edits change only the shared writable store of the handle's directory
// and set its dirty flag: every writable handle of the directory in the
// process sees them at once, and the table files change at the store's next
// flush.  A handle over a read snapshot refuses every edit with ValueError
// "table is not writable".  Every argument is converted and every check made
// before the first change, so a refused edit leaves the store as it was.
//
// Files: editing.cpp (column and row edits, copy), imaging.cpp (imaging
// columns).  Everything here runs with the interpreter lock held; locks are
// taken in the handle's order: its data source, then the store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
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

/// Adds MODEL_DATA and CORRECTED_DATA (copies of DATA's description without
/// its keywords, on DATA's tiled manager or else TiledShapeStMan, each in a
/// group of its own) and IMAGING_WEIGHT where missing, gives a new
/// MODEL_DATA the keyword CHANNEL_SELECTION, flushes the handle and returns
/// the list of names added.  ValueError "Column DATA does not exist";
/// columns added before a later failure stay in the store.  nullptr with
/// the exception set on failure.
PyObject* add_imaging_columns(TableHandle& handle);

/// Removes those of MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT present,
/// flushes when it removed any, and returns the list of names removed.
PyObject* remove_imaging_columns(TableHandle& handle);

/// The int32 array of pairs [0, NUM_CHAN] of the handle's SPECTRAL_WINDOW
/// subtable, one row per spectral window; [[0, 0]] when the subtable or its
/// NUM_CHAN column is missing or it has no rows.
PyObject* channel_selection_rows(TableHandle& handle);

// ---- Python methods of class `table` (fast-call-with-keywords form unless
// noted) and their docstrings.

PyObject* table_addcols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_removecols(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* table_removecol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* table_addrows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_removerows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* table_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_add_imaging_columns_impl(PyObject* self, PyObject*);  // no arguments
PyObject* table_remove_imaging_columns_impl(PyObject* self, PyObject*);  // no arguments
PyObject* table_channel_selection_rows(PyObject* self, PyObject*);  // no arguments

extern const char addcols_doc[];
extern const char removecols_doc[];
extern const char removecol_doc[];
extern const char addrows_doc[];
extern const char removerows_doc[];
extern const char copy_doc[];
extern const char add_imaging_columns_impl_doc[];
extern const char remove_imaging_columns_impl_doc[];
extern const char channel_selection_rows_doc[];

}  // namespace qv::python::tables

namespace qv::python::tables {

/// The method definitions of addImagingColumns and removeImagingColumns, in
/// the order the tables submodule adds them.  They live for the process.
std::span<PyMethodDef> imaging_functions();

}  // namespace qv::python::tables
