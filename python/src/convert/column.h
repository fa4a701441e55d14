// The Python results of column reads: column_to_python and
// scalars_cells_to_array over the cells of a column, zeros_for_column, and
// fill_buffer_by_dtype, the copy into a caller-given NumPy buffer.  The
// Python forms are those of to_py.h.
//
// Every function here runs with the interpreter lock held.  A PyObject*
// result is a new reference, or nullptr with an exception set; an empty
// optional result means an exception is set.
#pragma once

#include "core/numpy_api.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/binding.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

/// The Python result of a column read over `cells` (one per row): for Array
/// cells one NumPy array of shape [rows] + the first Array cell's shape (a
/// string-array dict for String arrays), each cell's elements laid into its
/// row's slot, converted to the first Array cell's element type or left zero;
/// for String or Table cells a list of str; otherwise
/// scalars_cells_to_array.
/// A Record first cell gives a list of dicts, one per row (cell_to_py).
PyObject* column_to_python(std::span<const RecordValue> cells);

/// Whether the Array cells of `cells` all have one shape, as one NumPy array
/// of the column needs.  Otherwise raises ValueError "column {column} has
/// cells of differing shapes {first} and {other}; read it with getvarcol"
/// (the first two differing shapes as Python tuples) and returns false.
bool cells_share_shape(std::string_view column, std::span<const RecordValue> cells);

/// Scalar cells as a one-axis NumPy array whose element type follows the
/// first cell (no cells: int32); cells of other kinds convert where a rule
/// exists and are zero otherwise.  String or Table first cells give a list
/// of str (other cells as their JSON text).
PyObject* scalars_cells_to_array(std::span<const RecordValue> cells);

/// A new zero-filled C-ordered array of `shape` with the NumPy dtype of the
/// column data type `type` (Bool .. DComplex, Int64).  Nothing (no exception)
/// when the type has no dtype; otherwise the array, or an empty PyRef with
/// NumPy's exception set.
std::optional<PyRef> zeros_for_column(DataType type, std::span<const std::uint64_t> shape);

/// The same array left unfilled, for a caller that writes every element.
std::optional<PyRef> empty_for_column(DataType type, std::span<const std::uint64_t> shape);

/// Copies `cells` into a caller-given NumPy buffer (getcolnp): cell i fills
/// elements i * per_cell onward in memory order, an Array cell with its first
/// per_cell elements, a scalar (per_cell 0 or 1) element i; elements past the
/// buffer are skipped and untouched ones keep their contents.  Each buffer
/// type (float64, float32, int64, int32, int16, uint64, uint32, uint16,
/// uint8, bool, complex128, complex64) converts a fixed set of element types
/// and writes zero for the rest.  The copy runs with the interpreter lock
/// released, under an exclusive borrow of the buffer.  Failures, all before
/// anything is written: TypeError "getcolnp: unsupported buffer dtype {}",
/// ValueError "getcolnp: non-contiguous buffer", ValueError "getcolnp: buffer
/// is not writeable", the borrow's ValueError, or the error of reading the
/// dtype of a non-array.  False means an exception is set.
bool fill_buffer_by_dtype(PyObject* buffer, std::span<const RecordValue> cells,
                          std::uint64_t per_cell);

}  // namespace qv::python::convert
