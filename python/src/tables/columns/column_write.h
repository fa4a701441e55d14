// Column writes of the Python class `table` for whole cells: putcol,
// putcolnp, putcell, putvarcol and store_col_len, and the two steps every
// cell written from Python goes through:
//
// - value_to_cells: a Python value given for one column becomes a list of
//   cell values, one per row, by the conversion of convert/cells.h:
//   classified once, NumPy values cast once to the column's dtype, lists
//   made into arrays, arrays cut along their first axis (putcol stores a
//   typed buffer of a columnar column whole);
// - put_cells: the cells fitted to the column by the value rule
//   (tabledesc::fit_cell: the column's type, its fixed shape), every one
//   before the first is stored as a pending cell of the shared writable
//   store, which is then marked dirty.
//
// Writes change only the shared store; nothing reaches disk before a flush.
// Writers take a negative startrow as 0 and never add rows: a row at or past
// the end is refused with the rest of the call.  Locks: the handle's data source, then the store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/binding.h"
#include "tabledesc/tabledesc.h"
#include "tabledesc/value_fit.h"
#include "tables/handle.h"
#include "types/value.h"

namespace qv::python::tables {

/// Why a cell was refused, as data: raised once the interpreter lock is held.
struct CellRefusal {
  enum class Kind : std::uint8_t { Type, Value, Runtime };  // TypeError, ValueError, RuntimeError
  Kind kind = Kind::Runtime;
  std::string text;

  /// Sets the Python exception; returns nullptr.  Interpreter lock held.
  PyObject* raise() const;
};

/// The refusal of a cell of `column` at `row` that the value rule refused:
/// Type (a wrong kind, a refused fraction) or Value (out of range, NaN into
/// an integer type, a shape), "column {name}: row {row}: {why}".
CellRefusal refusal_of(const ColumnDesc& column, std::uint64_t row, const tabledesc::FitError& error);

/// A cell and the row it goes to.
struct PlacedCell {
  std::uint64_t row = 0;
  RecordValue value;
};

/// Fits every cell to the store's column `col` by the value rule and checks
/// its row and what the column's storage holds, then stores them all and
/// marks the store dirty: a refused cell stores nothing.  The store's mutex
/// is held by the caller, who readied the change (prepare_change).  Touches
/// no Python object.
std::optional<CellRefusal> store_cells(WriteData& data, std::uint64_t col, std::span<PlacedCell> cells);

/// Fits every cell to the store's column `col` by the value rule and checks
/// its row, then stores them all and marks the store dirty: a refused cell
/// stores nothing.  ValueError "table is not writable" for a read-only
/// handle; the refusal of the first cell that does not fit; RuntimeError
/// with the store's text ("row {} is out of range (table has {} rows)",
/// "column {} does not exist").  The interpreter lock is released while the
/// store is locked.  False with the exception set.  Interpreter lock held.
bool put_cells(TableHandle& handle, std::uint64_t col, std::vector<PlacedCell> cells);

/// put_cells with one cell.
bool put_cell(TableHandle& handle, std::uint64_t col, std::uint64_t row, RecordValue value);

/// The cells for column `col` of the handle's current description made from
/// `value`: for an array column at most `nrow` cells cut from the value's
/// first axis (in single-cell mode one cell of the whole value); for a scalar
/// column one cell per list item or array element, or one for a single
/// value.  Every element of the cells to be written is checked by the value
/// rule (NumPy buffers truncate fractions into integer columns; Python
/// values, lists and object arrays refuse them): TypeError or ValueError
/// "column {name}: row {row}: {why}", the row counted from `first_row` (in
/// single-cell mode `first_row` itself).
/// Empty with the exception set on failure; nothing is stored.
std::optional<std::vector<RecordValue>> value_to_cells(TableHandle& handle, std::uint64_t col,
                                                       PyObject* value, std::uint64_t first_row,
                                                       std::uint64_t nrow, bool array_column,
                                                       bool single_cell);

/// A NumPy array given for the array column `col` as putcol prepares it
/// for rows from `first_row` (at most `nrow`): cast to the column's dtype,
/// every element the cast would change checked by the value rule first,
/// refusals as value_to_cells's.  Empty with no exception for any other
/// value (and a column without a dtype); empty with the exception set on
/// refusal.
std::optional<PyRef> value_as_column_array(TableHandle& handle, std::uint64_t col, PyObject* value,
                                           std::uint64_t first_row, std::uint64_t nrow);

/// putcol and putcolnp: a string-array dict fills rows from startrow, a row
/// dict ("r1", "r2", ...) the rows it names (every value converted before
/// any is stored), anything else is cut into cells by value_to_cells (nrow
/// above 0: that many; else len(value)), all converted and checked before
/// the first is stored.  False with the exception set.
bool putcol(TableHandle& handle, std::string_view column, PyObject* value, std::int64_t startrow,
            std::int64_t nrow);

/// The store's row count when `col` is one of its columns; 0 past them and
/// for a read-only handle.
std::uint64_t store_col_len(TableHandle& handle, std::uint64_t col);

// ---- Python methods (fast-call-with-keywords form).

PyObject* table_putcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_putcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_putcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* table_putvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* table_store_col_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

}  // namespace qv::python::tables
