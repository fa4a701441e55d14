// The date, time and angle functions (see func_datetime.h).  Not available
// yet: every name is left to the rest of the dispatch.
#include "taql/func_datetime.h"

namespace qv::taql {

std::optional<Result<TqValue, TaqlError>> call_datetime_function(std::string_view, std::span<const TqValue>) {
  return std::nullopt;
}

}  // namespace qv::taql
