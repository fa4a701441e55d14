// The list functions (see func_array.h).  Not available yet: every name is
// left to the rest of the dispatch.
#include "taql/func_array.h"

namespace qv::taql {

std::optional<Result<TqValue, TaqlError>> per_element_stat(std::string_view, std::string_view,
                                                           std::span<const TqValue>) {
  return std::nullopt;
}

std::optional<Result<TqValue, TaqlError>> running_stat(std::string_view, std::string_view,
                                                       std::span<const TqValue>) {
  return std::nullopt;
}

std::optional<Result<TqValue, TaqlError>> call_array_function(std::string_view, std::span<const TqValue>) {
  return std::nullopt;
}

}  // namespace qv::taql
