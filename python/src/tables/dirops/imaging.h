// The imaging columns of a MeasurementSet's main table (MODEL_DATA,
// CORRECTED_DATA, IMAGING_WEIGHT): the `table` methods add_imaging_columns_impl,
// remove_imaging_columns_impl and channel_selection_rows, and the module
// functions addImagingColumns and removeImagingColumns.  They are added and
// removed through the column edits (columns/editing.h), so every writable
// handle of the MeasurementSet sees them at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "tables/handle.h"

namespace qv::python::tables {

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

// ---- Python methods of class `table` (no arguments).

PyObject* table_add_imaging_columns_impl(PyObject* self, PyObject*);  // no arguments
PyObject* table_remove_imaging_columns_impl(PyObject* self, PyObject*);  // no arguments
PyObject* table_channel_selection_rows(PyObject* self, PyObject*);  // no arguments


/// The method definitions of addImagingColumns and removeImagingColumns, in
/// the order the tables submodule adds them.  They live for the process.
std::span<PyMethodDef> imaging_functions();

}  // namespace qv::python::tables
