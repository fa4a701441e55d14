// The one rule for a number written to an integer column (UChar, Short,
// UShort, Int, UInt, Int64) in another type: it is stored only when the
// column's type holds it (numeric::fits_integer).  A fractional float in the
// range is truncated toward zero, as NumPy's cast does; NaN, infinities and
// values past the range are refused, where a cast would store a wrapped or
// undefined number.  Casts that cannot narrow (bool, or an integer type
// inside the column's range) are not looked at.
//
// Every function here runs with the interpreter lock held.  An empty
// optional result means an exception is set.
#pragma once

#include "core/numpy_api.h"

#include <cstdint>
#include <optional>
#include <string>

#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

/// An element that an integer column cannot hold.
struct Unfit {
  bool found = false;
  std::uint64_t index = 0;  // in logical C order
  std::string text;         // as Python writes it: "nan", "-inf", "1e+20", "-1"
};

/// The first of the first `limit` elements (logical C order) of the NumPy
/// array or scalar `value` that the integer column type `type` cannot hold.
/// Not found when `type` is no integer type, `value` is neither a NumPy
/// array nor a NumPy scalar, or its dtype cannot narrow into `type` (bool,
/// an integer type inside the range, text).  The scan is one tight loop over
/// a native, contiguous view of the elements (a copy only for a byte-swapped,
/// strided, half-precision or date-time array); an object array has its
/// Python int and float elements checked one by one, and the rest left to
/// NumPy's cast.  Fails when the array is being written elsewhere.
std::optional<Unfit> first_unfit(PyObject* value, DataType type, std::uint64_t limit);

/// The same rule for one converted scalar: the text of an Int or Int64
/// `value` that the integer column type `type` cannot hold; nothing for
/// every other value and type.
std::optional<std::string> scalar_unfit(const RecordValue& value, DataType type);

/// The range of an integer column type as text, "-2147483648 to 2147483647";
/// empty for every other type.
std::string integer_range_text(DataType type);

}  // namespace qv::python::convert
