// NumPy buffers checked in bulk against the value rule
// (tabledesc::first_unfit) before they are cast to a column's type: the
// binding only finds the buffer's element type and a native view of it; the
// core decides what fits.  Date-time, byte-string and void dtypes have no
// table kind and are refused whatever the column.
//
// Every function here runs with the interpreter lock held.  An empty
// optional result means an exception is set.
#pragma once

#include "core/numpy_api.h"

#include <cstdint>
#include <optional>
#include <string>

#include "tabledesc/value_fit.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

/// An element that a column type cannot hold.
struct Unfit {
  bool found = false;
  std::uint64_t index = 0;     // in logical C order
  tabledesc::FitError error;   // when found
};

/// The first of the first `limit` elements (logical C order) of the NumPy
/// array or scalar `value` that the scalar or element type `type` cannot
/// hold, by the value rule for values that came as `from` says.  Not found
/// when `value` is neither a NumPy array nor a NumPy scalar, or is an object
/// or text array (their elements are converted one by one).  An element type
/// that always fits costs no look at the elements; otherwise the check is
/// one tight loop over a native, contiguous view (a copy only for a
/// byte-swapped, strided or half-precision array).  Fails when the array is
/// being written elsewhere.
std::optional<Unfit> first_unfit(PyObject* value, DataType type, std::uint64_t limit, tabledesc::FitFrom from);

}  // namespace qv::python::convert
