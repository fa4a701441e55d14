// Column writes of the Python class `table` for whole cells: putcol,
// putcolnp, putcell, putvarcol and store_col_len, and the two steps every
// cell written from Python goes through:
//
// - value_to_cells: a Python value given for one column becomes a list of
//   cell values, one per row (NumPy values cast to the column's dtype, lists
//   made into arrays, arrays cut along their first axis);
// - put_cell: one cell checked against the column (the fit rule: the value's
//   kind must be the column's type exactly; an array must have the column's
//   fixed shape) and stored as a pending cell of the shared writable store,
//   which is then marked dirty.
//
// Writes change only the shared store; nothing reaches disk before a flush.
// Writers take a negative startrow as 0 and never add rows: a row at or past
// the end is refused when its cell reaches the store, and the cells stored
// before it stay.  Locks: the handle's data source, then the store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabledesc/tabledesc.h"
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

/// Whether `value` may be stored in `column` as it is: a scalar-record column
/// takes Record values; a scalar column of Bool .. String or Int64 the value
/// of exactly its type; an array column an Array of exactly its element type.
/// Char, Table, Record and every other type take nothing.
bool record_fits_column(const ColumnDesc& column, const RecordValue& value);

/// The checks of one cell before it is stored, in order: the fit rule
/// (Type "putcol/putcell: {value kind} cannot be stored in column {name}
/// (valueType {type})"), an Array whose element count differs from its shape
/// (Value), the fixed shape (Value "putcol: cell shape [..] does not match
/// column {name} fixed shape [..]").  Touches no Python object.
std::optional<CellRefusal> check_cell(const ColumnDesc& column, const RecordValue& value);

/// Checks `value` against the store's column `col` (when the store has it)
/// and stores it at `row`, then marks the store dirty.  ValueError "table is
/// not writable" for a read-only handle; the check's error; RuntimeError with
/// the store's text ("row {} is out of range (table has {} rows)", "column
/// {} does not exist").  False with the exception set.  Interpreter lock
/// held.
bool put_cell(TableHandle& handle, std::uint64_t col, std::uint64_t row, RecordValue value);

/// The cells for column `col` of the handle's current description made from
/// `value`: for an array column at most `nrow` cells cut from the value's
/// first axis (in single-cell mode one cell of the whole value); for a scalar
/// column one cell per list item or array element, or one for a single
/// value.  A number that an integer column cannot hold in the cells to be
/// written (NaN, an infinity, past the type's range; a fractional float in
/// the range is truncated) is refused with ValueError "putcol: {value} for
/// row {row} does not fit column {name} (valueType {type}, {min} to {max})",
/// the row counted from `first_row` (in single-cell mode `first_row` itself).
/// Empty with the exception set on failure; nothing is stored.
std::optional<std::vector<RecordValue>> value_to_cells(TableHandle& handle, std::uint64_t col,
                                                       PyObject* value, std::uint64_t first_row,
                                                       std::uint64_t nrow, bool array_column,
                                                       bool single_cell);

/// Cuts a whole array into cells along its first axis: cell i holds elements
/// [i * size, (i + 1) * size) with the shape of the other axes (one element,
/// no axes, for a one-axis array), for at most `nrow` cells; in single-cell
/// mode the first cell is the whole array.  A zero-axis array gives no cells.
std::vector<RecordValue> ndarray_cells_typed(const ArrayValue& whole, std::uint64_t nrow,
                                             bool single_cell);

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
