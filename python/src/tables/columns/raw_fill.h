// Raw NumPy fills of the Python class `table`: getcolnp and getcolslicenp
// fill a buffer the caller owns, and getcol's fast path fills the array it
// makes, straight from the storage-manager bytes of a read snapshot
// (qv::table::raw_copy_column) when the handle is read-only and the column
// and the buffer allow it; otherwise the cells are read as values and
// copied by convert::fill_buffer_by_dtype.
//
// Every check of the buffer (dtype, contiguity, writeability, size, the
// exclusive borrow) is made with the interpreter lock held; the lock is then
// released for the copy, which takes the flush gate inside and lets it go
// before the lock is taken back, so no thread ever waits for the interpreter
// lock while holding a gate.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "table/raw_fill.h"
#include "tables/handle.h"

namespace qv::python::tables {

/// The outcome of a raw fill.  `failed` means a Python exception is set.
enum class RawFillOutcome : std::uint8_t { filled, not_handled, failed };

/// Fills `buffer` with the nrow rows first, first + step, ... of `column` of
/// the snapshot when `buffer` is a writeable NumPy array of exactly the column's
/// dtype, C- or Fortran-contiguous, of exactly nrow x cell-element-count
/// elements; any other buffer, and a column without a raw copy, is
/// not_handled with nothing written.  The caller has checked
/// raw_column_supported.  A failed copy raises RuntimeError with the
/// engine's text (the rows before the failing one stay written).
/// Interpreter lock held on entry and on return.
RawFillOutcome fill_numpy_raw(const qv::table::Table& snapshot, std::uint64_t column, std::uint64_t first,
                              std::uint64_t nrow, PyObject* buffer, std::uint64_t step = 1,
                              const qv::table::RawSlice* slice = nullptr);

/// getcol's fast path on a read-only handle: a new array of shape [count]
/// + the column's cell shape (C order) filled raw from the rows start,
/// start + step, ..., when they lie inside the snapshot and the column
/// qualifies.  None: take the general path; nullptr: an exception is set.
std::optional<PyObject*> getcol_raw(const qv::table::Table& snapshot, std::uint64_t column,
                                    std::uint64_t start, std::uint64_t count, std::uint64_t step);

/// getcell's and getcellslice's fast path on a read snapshot: row `row` of
/// an array column whose cells the raw fill serves, whole (blc and trc
/// empty) or cut to blc..trc (C order, inclusive ends) while it is copied,
/// as a new array of that shape; only the bytes the slice covers are read.
/// A column whose cells may differ in shape is cut by the shape of the
/// stored cell.  None: take the general path (a cell never written in such a
/// column, a slice that does not fit the cell); nullptr: an exception is
/// set.
std::optional<PyObject*> getcell_raw(const qv::table::Table& snapshot, std::uint64_t column, std::uint64_t row,
                                     const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc);

/// getcol's fast path for a String column of a read-only handle: the list
/// of its texts built straight from the stored bytes.  None: take the
/// general path; nullptr: an exception is set.
std::optional<PyObject*> getcol_texts_raw(const qv::table::Table& snapshot, std::uint64_t column,
                                          std::uint64_t start, std::uint64_t count, std::uint64_t step);

/// getcolslice's fast path on a read-only handle: a new array of shape
/// [count] + the slice's shape filled raw, each cell cut while it is copied,
/// when the column has a fixed shape that the slice fits.
/// None: take the general path; nullptr: an exception is set.
std::optional<PyObject*> getcolslice_raw(const qv::table::Table& snapshot, std::uint64_t column,
                                         const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                         const std::vector<std::int64_t>& inc, std::uint64_t start,
                                         std::uint64_t count, std::uint64_t step);

/// The raw slice of every cell of a fixed-shape array column, or none (the
/// general path serves it): a column without a fixed shape has no one slice
/// for every cell.
std::optional<qv::table::RawSlice> raw_column_slice(const ColumnDesc& desc, const std::vector<std::int64_t>& blc,
                                                    const std::vector<std::int64_t>& trc,
                                                    const std::vector<std::int64_t>& inc);

/// Whether getcolslicenp's blc..trc by inc means whole cells of `column`:
/// no corners, a scalar column, a negative corner, or the whole fixed shape
/// without a step.
bool whole_cells(const ColumnDesc& column, const std::vector<std::int64_t>& blc,
                 const std::vector<std::int64_t>& trc, const std::vector<std::int64_t>& inc);

PyObject* table_getcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_getcolslicenp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

}  // namespace qv::python::tables
