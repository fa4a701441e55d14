// Table values (RecordValue, ArrayValue, TableRecord) as Python objects:
// cell_to_py, table_record_to_dict_ctx, and array_to_ndarray over
// reshape_from (zero-copy hand-off of an element vector to NumPy).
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

#include "types/value.h"

namespace qv::python::convert {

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
/// The same, taking over the element vector of `array` without a copy.
PyObject* array_to_ndarray(ArrayValue&& array);

/// Hands `elements` to NumPy without copying: a writable array of `shape`
/// (C order) whose memory is the vector, kept alive by the array.  Defined for
/// BoolElem, uint8, int16, uint16, int32, uint32, int64, float, double,
/// complex<float> and complex<double>.  A shape whose product is not the
/// element count gives NumPy's ValueError from reshape.
template <class T>
PyObject* reshape_from(std::vector<T> elements, std::span<const std::uint64_t> shape);

/// A list of str from texts kept one after another in `bytes` (well-formed
/// UTF-8): text k is bytes[ends[k-1], ends[k]) (from 0 for k = 0).  `ascii`:
/// the caller knows every byte to be below 0x80.
PyObject* text_list(std::string_view bytes, std::span<const std::uint64_t> ends, bool ascii = false);

}  // namespace qv::python::convert
