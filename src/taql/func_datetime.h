// The date, time and angle functions of the function library (HMS, DMS,
// MJD, DATE, YEAR, CDATE, ...), entered from the dispatch of `scalar_func`.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "taql/error.h"
#include "taql/value.h"
#include "util/result.h"

namespace qv::taql {

/// The date, time or angle function of that upper-cased name; nothing for
/// another name.
std::optional<Result<TqValue, TaqlError>> call_datetime_function(std::string_view upper_name,
                                                                 std::span<const TqValue> args);

}  // namespace qv::taql
