// The list functions of the function library: ARRAY, SHAPE, NDIM, COUNT,
// TRANSPOSE, AREVERSE, FLATTEN (and their other names), the per-element
// statistics (a statistic name followed by S) and the running statistics
// (RUNNING or BOXED followed by a statistic name).  The dispatch of
// `scalar_func` recognises the names and calls in here.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "taql/error.h"
#include "taql/values/value.h"
#include "util/result.h"

namespace qv::taql {

/// A per-element statistic: `upper_name` is the whole name (SUMS), `stat` the
/// statistic without the final S (SUM).  Nothing when not handled, and the
/// dispatch goes on to the function table.
std::optional<Result<TqValue, TaqlError>> per_element_stat(std::string_view upper_name, std::string_view stat,
                                                           std::span<const TqValue> args);

/// A running statistic: `upper_name` is the whole name (RUNNINGMEAN or
/// BOXEDMEAN), `stat` the statistic after the prefix (MEAN).  Nothing when
/// not handled.
std::optional<Result<TqValue, TaqlError>> running_stat(std::string_view upper_name, std::string_view stat,
                                                       std::span<const TqValue> args);

/// Whether `upper_name` is one of the simple list functions.
bool is_array_function(std::string_view upper_name);

/// The simple list functions by upper-cased name; nothing for another name.
std::optional<Result<TqValue, TaqlError>> call_array_function(std::string_view upper_name,
                                                              std::span<const TqValue> args);

}  // namespace qv::taql
