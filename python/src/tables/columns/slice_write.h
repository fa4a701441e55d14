// putcolslice of the Python class `table`: a rectangular slice written into
// the array cells of a run of rows, each cell read, changed and stored again
// through the checks every cell write goes through; a cell of a fixed-shape
// column is held once on the way (changed where the store holds it).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "tables/handle.h"

namespace qv::python::tables {

/// Writes `value` (a NumPy array of float64, float32, int64, int32, uint8,
/// uint16, bool, complex128 or complex64 whose first axis runs over rows)
/// into positions blc.. of the cells of rows startrow (negative: 0) onward,
/// nrow of them (0 or less: len(value)); a trc entry below 0 runs as far as
/// the value reaches.  blc all 0 or below with trc as long and all below 0
/// means whole cells: putcol.  Errors: KeyError "no such column: {}";
/// TypeError "column {name}: putcolslice: unsupported element type"; ValueError
/// "putcolslice: empty value"; ValueError "table is not writable"; the
/// writers' TypeError for a value of another element type than the cells;
/// ValueError when blc or trc lack entries for the value's cell axes or the
/// value's cells have other axes than a row's cell; put_cell's errors.  The
/// call is applied under one hold of the store: a refused call stores
/// nothing (only a stored cell that cannot be read midway leaves the rows
/// before it stored), and no reader or flush sees part of it.  False with
/// the exception set.
bool putcolslice(TableHandle& handle, std::string_view column, PyObject* value, const std::vector<std::int64_t>& blc,
                 const std::vector<std::int64_t>& trc, std::int64_t startrow, std::int64_t nrow);

PyObject* table_putcolslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::python::tables
