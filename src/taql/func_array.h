// The TaQL functions over lists: ARRAY, SHAPE, NDIM, NELEMENTS and COUNT,
// TRANSPOSE, REVERSEARRAY, FLATTEN, the per-element statistics (a statistic
// name followed by S, such as SUMS) and the running statistics (RUNNING or
// BOXED followed by a statistic name, such as RUNNINGMEAN).  A list has no
// shape here: the functions look at its top level only.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "taql/error.h"
#include "taql/value.h"
#include "util/result.h"

namespace qv::taql {

/// Calls the list function `name` (upper-cased) on `args`.  Nothing when
/// `name` is none of them (RUNNINGFRACTILE and BOXEDFRACTILE included);
/// otherwise the result or the Eval failure of the call.
std::optional<Result<TqValue, TaqlError>> call_array_function(std::string_view name,
                                                              std::span<const TqValue> args);

}  // namespace qv::taql
