// The conversions between table values (RecordValue, ArrayValue, TableRecord)
// and Python objects, for the whole binding.
//
// - Table values to Python: cell_to_py, table_record_to_dict_ctx,
//   array_to_ndarray over reshape_from (zero-copy hand-off of an element
//   vector to NumPy), and the Python results of column reads
//   (column_to_python, scalars_cells_to_array, zeros_for_column,
//   fill_buffer_by_dtype).
// - Python to table values: pyobject_to_record with dict_to_table_record and
//   list_to_array, py_to_string_array, numpy_to_record_flat, and
//   cast_scalar_to, the cast of a converted scalar to a column's type.
// - ArrayBorrow: the borrow table that keeps a NumPy array from being read
//   while another operation writes it with the interpreter lock released.
//
// Python forms fixed here:
// - Complex and DComplex scalars are tuples of two floats (real, imaginary),
//   never Python complex numbers; arrays of them are complex64 / complex128.
// - A String array of two or more axes is the string-array dict
//   {"shape": [axis lengths, C order], "array": [flat list of str]}; of fewer
//   axes a plain list of str.
// - A subtable reference read with a known table directory is the str
//   "Table: <resolved directory>", otherwise the stored reference text.
// - Array shapes are in C order on both sides (ArrayValue keeps C order).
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
#include <vector>

#include "core/binding.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

// ---------------------------------------------------------------------------
// Table values to Python objects

/// One table value as a Python object: Bool -> bool; UChar .. Int64 -> int;
/// Float, Double -> float; Complex, DComplex -> (re, im) tuple of floats;
/// String -> str; Table -> the stored reference text; Record -> dict (no
/// table directory); Array -> array_to_ndarray.
PyObject* cell_to_py(const RecordValue& value);

/// A keyword record as a dict, one entry per field in field order (a later
/// field of the same name replaces an earlier one).  With `table_dir`, Table
/// fields become "Table: " + the reference resolved against that directory,
/// also inside nested records; without it they are the stored text.
PyObject* table_record_to_dict_ctx(const TableRecord& record,
                                   std::optional<std::string_view> table_dir);

/// An array value as a NumPy array of its element type and shape; a String
/// array as a list of str (fewer than two axes) or a string-array dict.  The
/// element vector is sized from the shape: missing elements are zero, surplus
/// ones dropped.  A shape whose product does not fit in memory addresses
/// gives ValueError.
PyObject* array_to_ndarray(const ArrayValue& array);

/// Hands `elements` to NumPy without copying: a writable array of `shape`
/// (C order) whose memory is the vector, kept alive by the array.  Defined for
/// BoolElem, uint8, int16, uint16, int32, uint32, int64, float, double,
/// complex<float> and complex<double>.  A shape whose product is not the
/// element count gives NumPy's ValueError from reshape.
template <class T>
PyObject* reshape_from(std::vector<T> elements, std::span<const std::uint64_t> shape);

/// The Python result of a column read over `cells` (one per row): for Array
/// cells one NumPy array of shape [rows] + the first Array cell's shape (a
/// string-array dict for String arrays), each cell's elements laid into its
/// row's slot, converted to the first Array cell's element type or left zero;
/// for String or Table cells a list of str; otherwise
/// scalars_cells_to_array.
PyObject* column_to_python(std::span<const RecordValue> cells);

/// Scalar cells as a one-axis NumPy array whose element type follows the
/// first cell (no cells: int32); cells of other kinds convert where a rule
/// exists and are zero otherwise.  String or Table first cells give a list
/// of str (other cells as their JSON text).
PyObject* scalars_cells_to_array(std::span<const RecordValue> cells);

/// The NumPy type number of a column data type (Bool .. DComplex, Int64);
/// nothing for a type without a dtype.
std::optional<int> column_type_num(DataType type);

/// True when `obj` is a NumPy array whose dtype is equivalent to the native
/// dtype of `type_num` (an array of the other byte order is not).  Never
/// leaves an exception set.
bool is_array_of(PyObject* obj, int type_num);

/// A new zero-filled C-ordered array of `shape` with the NumPy dtype of the
/// column data type `type` (Bool .. DComplex, Int64).  Nothing (no exception)
/// when the type has no dtype; otherwise the array, or an empty PyRef with
/// NumPy's exception set.
std::optional<PyRef> zeros_for_column(DataType type, std::span<const std::uint64_t> shape);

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

// ---------------------------------------------------------------------------
// Python objects to table values

/// Any Python object as a table value, testing in this order: None -> empty
/// String; bool -> Bool; str -> String; the integer-index protocol -> Int
/// (32-bit range) or Int64 (else; beyond 64 bits OverflowError); float ->
/// Double; complex -> DComplex; the float protocol -> Double; dict ->
/// String array (string-array dict) or Record; list / tuple -> list_to_array;
/// NumPy arrays of int32, int64, float64, float32, bool or object -> Array of
/// Int (int64 too when every element fits 32 bits, else Int64), Double, Bool
/// or String; anything else -> String of str(obj).  Never a Table reference.
std::optional<RecordValue> pyobject_to_record(PyObject* obj);

/// A dict as a keyword record, one field per entry in dict order.  Keys must
/// be str: TypeError "keyword names must be strings".
std::optional<TableRecord> dict_to_table_record(PyObject* dict);

/// A list as a one-axis Array of Int (Int64 when an item needs 64 bits),
/// Double (ints among floats are not accepted), String or Bool; an empty list
/// gives an Int array of shape [0].  Items of mixed or unsupported kinds:
/// TypeError "cannot convert mixed list to a keyword array".
std::optional<RecordValue> list_to_array(PyObject* list);

/// A string-array dict ("shape": sequence of unsigned 32-bit ints, "array":
/// sequence of str whose length is the shape's product) or a NumPy object
/// array (str elements their text, every other element "") as a String
/// Array value.  Anything else: ValueError "expected a string {shape,array}
/// dict".
std::optional<RecordValue> py_to_string_array(PyObject* obj);

/// The elements of a NumPy array as scalar values, in logical C order.
struct FlatElements {
  bool handled = false;                 // false: not an array of a supported dtype
  std::vector<RecordValue> elements;   // when handled
};

/// Arrays of float64, float32, int64, int32, uint8, uint16, bool, complex128
/// and complex64 give Double, Float, Int64, Int, UChar, UShort, Bool, DComplex
/// and Complex elements, values kept exactly; any other object is not handled
/// (no exception).  Fails only when the array is being written elsewhere.
std::optional<FlatElements> numpy_to_record_flat(PyObject* obj);

/// A whole NumPy array as one array value of its own element type.
struct TypedArray {
  bool handled = false;  // false: not an array of a supported dtype
  ArrayValue array;      // when handled: the array's shape (C order) and elements
};

/// Arrays of complex64, complex128, object, float64, float32, uint8, int16,
/// uint32, uint16, int64, int32 and bool (tested in that order, by NumPy's
/// dtype equivalence) give Complex, DComplex, String, Double, Float, UChar,
/// Short, UInt, UShort, Int64, Int and Bool data, values kept exactly, in
/// logical C order whatever the memory layout (an object array: the text of
/// each str element, "" for any other).  Any other object is not handled (no
/// exception).  Fails when an axis is longer than 32 bits (ValueError) or the
/// array is being written elsewhere.
std::optional<TypedArray> numpy_to_array_typed(PyObject* obj);

/// A scalar converted to a column's data type where the conversion is
/// defined (integer narrowing keeps the low bits; numbers widen to floats
/// and complex; Double never becomes an integer, DComplex never real);
/// every other value comes back unchanged.  Never fails.
RecordValue cast_scalar_to(RecordValue value, DataType type);

// ---------------------------------------------------------------------------
// Borrow table

/// A registered borrow of a NumPy array's memory.  Shared borrows (readers)
/// coexist; an exclusive borrow (a writer that may release the interpreter
/// lock) excludes every other borrow of overlapping memory, whatever array
/// object views it.  Released by the destructor, which touches no Python
/// object.  Move-only.
class ArrayBorrow {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };

  /// Registers the borrow, or fails with ValueError "array is being written
  /// elsewhere" (shared) / "array is in use elsewhere" (exclusive).
  static std::optional<ArrayBorrow> take(PyArrayObject* array, Mode mode);

  ArrayBorrow(ArrayBorrow&& other) noexcept;
  ArrayBorrow& operator=(ArrayBorrow&&) = delete;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  ~ArrayBorrow();

 private:
  explicit ArrayBorrow(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: nothing registered (empty array, or moved from)
};

// ---------------------------------------------------------------------------
// Test entry points

/// Adds the internal functions _convert_roundtrip, _convert_to_value_repr,
/// _convert_column, _convert_fill, _convert_record, _convert_flat_repr and
/// _convert_zeros to `module` (not to its __all__).  They exist for the test suite only.
bool add_test_hooks(PyObject* module);

}  // namespace qv::python::convert
