// The list functions (see func_array.h).
#include "taql/func_array.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "taql/pattern.h"

namespace qv::taql {

namespace {

using List = std::vector<TqValue>;
using Call = Result<TqValue, TaqlError>;

const List* list_of(const TqValue& v) { return v.get_if<List>(); }

// The number of elements: a list's top-level ones, a text's characters,
// 1 for any other value.
std::int64_t element_count(const TqValue& v) {
  if (const List* list = list_of(v)) return static_cast<std::int64_t>(list->size());
  if (const std::string* text = v.get_if<std::string>()) {
    return static_cast<std::int64_t>(to_chars(*text).size());
  }
  return 1;
}

// Every argument's top-level elements in order (a non-list argument is one
// element).
List flattened(std::span<const TqValue> args) {
  List out;
  for (const TqValue& a : args) {
    if (const List* list = list_of(a)) {
      out.insert(out.end(), list->begin(), list->end());
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::optional<Call> simple_array_function(std::string_view name, std::span<const TqValue> args) {
  const TqValue* first = args.empty() ? nullptr : &args[0];
  const List* first_list = first != nullptr ? list_of(*first) : nullptr;
  if (name == "ARRAY") return Call(TqValue(List(args.begin(), args.end())));
  if (name == "SHAPE") {
    if (first_list == nullptr) return Call(TqValue(List{}));
    return Call(TqValue(List{TqValue(static_cast<std::int64_t>(first_list->size()))}));
  }
  if (name == "NDIM") return Call(TqValue(std::int64_t{first_list != nullptr ? 1 : 0}));
  if (name == "NELEMENTS" || name == "COUNT") {
    return Call(TqValue(first != nullptr ? element_count(*first) : std::int64_t{0}));
  }
  if (name == "TRANSPOSE") return Call(first != nullptr ? *first : TqValue(std::int64_t{0}));
  if (name == "REVERSEARRAY" || name == "AREVERSE") {
    if (first_list == nullptr) return Call(first != nullptr ? *first : TqValue(std::int64_t{0}));
    return Call(TqValue(List(first_list->rbegin(), first_list->rend())));
  }
  if (name == "FLATTEN" || name == "ARRAYFLATTEN") return Call(TqValue(flattened(args)));
  return std::nullopt;
}

}  // namespace

std::optional<Result<TqValue, TaqlError>> call_array_function(std::string_view name,
                                                              std::span<const TqValue> args) {
  return simple_array_function(name, args);
}

}  // namespace qv::taql
