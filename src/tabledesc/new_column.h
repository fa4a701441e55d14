// The numbers a new column's description may hold, checked wherever a
// description is made from what a user wrote (description dicts, TaQL's
// column specifications); a table read from disk keeps its description as
// stored.
#pragma once

#include <cstdint>

#include "tabledesc/error.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::tabledesc {

/// The largest number of axes a column may declare: NumPy's limit on the
/// axes of one array, so that every cell reads back as one array.
inline constexpr std::int32_t kMaxColumnAxes = 64;

/// The column option bits of the format: Direct (1), Undefined (2) and
/// FixedShape (4).  An option word of other bits is no option.
inline constexpr std::int32_t kColumnOptionBits = 7;

/// Whether the numbers of a new column's description are ones it can be
/// made with: ndim -1 (no number of axes declared), 0 (any) or 1 to
/// kMaxColumnAxes; each axis of a fixed shape 0 or more for an array column
/// (cells without elements), 1 or more for the shape a scalar column
/// carries, and as many axes as ndim says when ndim is 1 or more; maxlen 0
/// (no limit) or more; option of the option bits only.  The error names the
/// column:
///   "column {}: ndim {} is outside -1 to 64"
///   "column {}: shape [{}] has an axis of {}: the axes of an array column's shape are 0 or more"
///   "column {}: shape [{}] has an axis of {}: the axes of a scalar column's shape are 1 or more"
///   "column {}: ndim {} does not match the {} axes of shape [{}]"
///   "column {}: maxlen {} is negative"
///   "column {}: option {} is not made of the option bits 1 (Direct), 2
///    (Undefined) and 4 (FixedShape)"
/// Shapes are shown in C order, as the user wrote them.
Result<void, TableDescError> check_new_column(const ColumnDesc& column);

}  // namespace qv::tabledesc
