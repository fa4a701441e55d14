// Python objects as table values: classify_value, the one test of what a
// Python object is, and value_of_kind, its conversion; pyobject_to_record
// (the two in one) with dict_to_table_record and list_to_array,
// py_to_string_array, the flat and typed reads of NumPy arrays, and
// cast_scalar_to, the cast of a converted scalar to a column's type.  The Python forms are those of to_py.h.
//
// Every function here runs with the interpreter lock held.  A PyObject*
// result is a new reference, or nullptr with an exception set; an empty
// optional result means an exception is set.
#pragma once

#include "core/numpy_api.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "tabledesc/value_fit.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

/// What a Python object is as a table value, found once by classify_value
/// and handed with the object to value_of_kind, which converts it without
/// asking again.
enum class ValueKind : std::uint8_t {
  None,          // None: an empty String
  Masked,        // a masked array or NumPy's masked constant, or a value holding one anywhere: refused
  ZeroAxis,      // a NumPy array of no axes: its element
  Array,         // a NumPy array of one or more axes
  Bool,          // Python's or NumPy's bool
  Text,          // str (NumPy's str_ too)
  Integer,       // int, or another object of the integer-index protocol
  Float,         // float (NumPy's float64 too)
  Complex,       // complex (NumPy's complex128 too)
  NumpyComplex,  // NumPy's other complex scalars: each part by its exact value
  Ratio,         // a number offering as_integer_ratio (Decimal, Fraction, NumPy's other floats)
  FloatLike,     // another object of the float protocol
  Dict,
  List,
  Tuple,
  Other,         // no table kind: refused
};

/// The kind of `obj`, tested in the order of pyobject_to_record below
/// (arrays before the index protocol, which they have too).  Empty with the
/// exception set when a test itself fails.
std::optional<ValueKind> classify_value(PyObject* obj);

/// `obj`, of the kind classify_value gave it, as pyobject_to_record makes it.
std::optional<RecordValue> value_of_kind(PyObject* obj, ValueKind kind, std::optional<DataType> target = std::nullopt,
                                         tabledesc::FitError* refusal = nullptr);

/// Any Python object as a table value (classify_value, then value_of_kind),
/// testing in this order: None -> empty String; a masked array refused;
/// a zero-axis NumPy array -> its element; other NumPy arrays (below);
/// bool -> Bool; str -> String; the integer-index protocol -> Int (32-bit
/// range) or Int64 (else; beyond 64 bits by its exact value; an index
/// protocol that fails: the float protocol); float -> Double; complex ->
/// DComplex; NumPy's other complex scalars -> DComplex; dict -> String array
/// (string-array dict) or Record; list / tuple -> list_to_array;
/// as_integer_ratio -> the exact value (below); the float protocol ->
/// Double.  NumPy arrays of every numeric dtype -> an Array of the matching kind
/// (int8 and int16 Short, uint8 UChar, uint16 UShort, int32 Int, uint32 UInt,
/// int64 Int64, uint64 Int64 when every element fits (else ValueError),
/// float16 and float32 Float, float64 Double, complex64 Complex, complex128
/// DComplex, bool Bool); text arrays
/// and object arrays of str or None -> String arrays.  Everything else
/// (bytes, date-times, other objects, arrays of them) has no table kind:
/// TypeError "cannot store a {type} object as a table value" (never the
/// object's printed text).  Never a Table reference.
/// Dicts nested more than 100 deep (lists: 101, so that the innermost record
/// may hold an array) give ValueError "record nesting deeper than 100
/// levels" before the stack is at risk: no table could read them back.
/// A number that is no Python int, float, bool or complex but knows its
/// exact value (Decimal, Fraction, NumPy's extended precision: the ratio
/// of ints of as_integer_ratio) and an int past 64 bits are fitted by that
/// exact value: to `target` when given (a cell's type: rounded to nearest
/// into Float and Double within range, refused past it, refused as a
/// fraction or past the range of an integer type), else to the kind that
/// holds it (tabledesc::exact_value).  A masked array, or NumPy's masked
/// constant, is refused (TypeError naming np.ma.filled).  With `refusal`,
/// a refusal of the value rule is put there instead of raised (nothing
/// returned and no exception set), for the caller to say where.
std::optional<RecordValue> pyobject_to_record(PyObject* obj, std::optional<DataType> target = std::nullopt,
                                              tabledesc::FitError* refusal = nullptr);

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

/// Arrays of float64, float32 (and float16), int64, int32, int16 (and int8),
/// uint32, uint64 (when every element fits Int64), uint8, uint16, bool, complex128 and complex64 give Double, Float,
/// Int64 (twice), Int, Short, UInt, UChar, UShort, Bool, DComplex and Complex
/// elements, values kept exactly; any other object is not handled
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

}  // namespace qv::python::convert
