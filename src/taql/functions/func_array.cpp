// The list functions (see func_array.h).
#include "taql/functions/func_array.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "taql/functions/pattern.h"
#include "taql/functions/stats.h"
#include "taql/values/brief.h"
#include "util/format.h"

namespace qv::taql {

namespace {

using List = std::vector<TqValue>;
using Call = Result<TqValue, TaqlError>;

// Null for any value that is not a list; the callers use that as their test for one.
const List* list_of(const TqValue& v) { return v.get_if<List>(); }

// The number of elements: those of a list at every depth (as the
// statistics count them), a text's characters, 1 for any other value.
std::int64_t count_of(const TqValue& v) {
  // A text is counted here by its characters, before the general count, which would not look
  // inside it.
  if (const std::string* text = v.get_if<std::string>()) {
    return static_cast<std::int64_t>(to_chars(*text).size());
  }
  return element_count(v, false);
}

// Every argument's top-level elements in order (a non-list argument is one
// element).
List flattened(std::span<const TqValue> args) {
  // Only one level is opened: from [1, [2, 3]] and 4 come the three elements 1, [2, 3] and 4.
  List out;
  for (const TqValue& a : args) {
    const std::span<const TqValue> elements = flat_elements(a);
    out.insert(out.end(), elements.begin(), elements.end());
  }
  return out;
}

// The simple list functions, by upper-cased name.
constexpr std::string_view kArrayFunctions[] = {
    "ARRAY", "SHAPE", "NDIM", "NELEMENTS", "COUNT", "TRANSPOSE", "REVERSEARRAY", "AREVERSE", "FLATTEN", "ARRAYFLATTEN",
};

// Takes the first argument alone, except for ARRAY and the flattening names, which use all of
// them; further arguments are ignored, not refused. The names compared here must stay the same as
// those in kArrayFunctions, which is_array_function searches.
std::optional<Call> simple_array_function(std::string_view name, std::span<const TqValue> args) {
  const TqValue* first = args.empty() ? nullptr : &args[0];
  const List* first_list = first != nullptr ? list_of(*first) : nullptr;
  if (name == "ARRAY") return Call(TqValue(List(args.begin(), args.end())));
  if (name == "SHAPE") {
    if (first_list == nullptr) return Call(TqValue(List{}));
    // The top level's length alone: [[1, 2], [3]] gives [2], while COUNT, going to every depth,
    // gives 3.
    return Call(TqValue(List{TqValue(static_cast<std::int64_t>(first_list->size()))}));
  }
  if (name == "NDIM") return Call(TqValue(std::int64_t{first_list != nullptr ? 1 : 0}));
  if (name == "NELEMENTS" || name == "COUNT") {
    return Call(TqValue(first != nullptr ? count_of(*first) : std::int64_t{0}));
  }
  if (name == "TRANSPOSE") return Call(first != nullptr ? *first : TqValue(std::int64_t{0}));
  if (name == "REVERSEARRAY" || name == "AREVERSE") {
    if (first_list == nullptr) return Call(first != nullptr ? *first : TqValue(std::int64_t{0}));
    // Inner lists keep their own order: [[1, 2], [3]] becomes [[3], [1, 2]].
    return Call(TqValue(List(first_list->rbegin(), first_list->rend())));
  }
  if (name == "FLATTEN" || name == "ARRAYFLATTEN") return Call(TqValue(flattened(args)));
  return std::nullopt;
}

// Calls the statistic once per position, with one value from each argument: SUMS of [1, 2, 3] and
// 10 hands SUM the pairs (1, 10), (2, 10) and (3, 10).
Call per_element(std::string_view upper_name, std::string_view stat, std::span<const TqValue> args) {
  // Every argument as a list; a list of one element acts at every position.
  std::vector<std::span<const TqValue>> lists;
  lists.reserve(args.size());
  std::size_t n = 0;
  for (const TqValue& a : args) {
    lists.push_back(flat_elements(a));
    n = std::max(n, lists.back().size());
  }
  // The sizes are checked only once n is the longest of all, as a later argument may be the
  // longest. An empty list beside a non-empty one is refused; when every list is empty, the result
  // is an empty list.
  for (std::size_t arg_idx = 0; arg_idx < lists.size(); ++arg_idx) {
    const std::size_t size = lists[arg_idx].size();
    if (size != 1 && size != n) {
      return Call(TaqlError::eval(
          fmt::format("{}: argument {} has {} elements, expected {}", upper_name, arg_idx + 1, size, n)));
    }
  }
  List results;
  results.reserve(n);
  // One buffer serves every position, since the loop below overwrites each of its slots before the
  // statistic reads them.
  List position_args(lists.size());
  for (std::size_t pos = 0; pos < n; ++pos) {
    for (std::size_t arg_idx = 0; arg_idx < lists.size(); ++arg_idx) {
      const std::span<const TqValue> list = lists[arg_idx];
      position_args[arg_idx] = list.size() == 1 ? list[0] : list[pos];
    }
    // The first position that fails ends the call with its error, and the results so far are
    // dropped.
    QV_ASSIGN_OR_RETURN(TqValue v, stats(stat, position_args));
    results.push_back(std::move(v));
  }
  return Call(TqValue(std::move(results)));
}

Call running(std::string_view stat, std::span<const TqValue> args) {
  const List values = flattened(args);
  // All values are checked before any statistic runs. A list nested inside an argument's list is
  // still a list after the flattening, so it is refused here too.
  for (const TqValue& v : values) {
    const TqValue::Kind kind = v.kind();
    if (kind != TqValue::Kind::Bool && kind != TqValue::Kind::Int && kind != TqValue::Kind::Float) {
      return Call(TaqlError::eval(fmt::format("{} on non-number {}", stat, brief_text(v))));
    }
  }
  // The k-th result is the statistic over the first k values, each handed
  // over as one argument, in place.
  List results;
  results.reserve(values.size());
  const std::span<const TqValue> all(values);
  // Starting at 1 means the statistic is never handed an empty span; no values give an empty list.
  // The values 4, 5, 6 are handed over as (4), (4, 5), (4, 5, 6), so the work grows with the
  // square of the count.
  for (std::size_t k = 1; k <= values.size(); ++k) {
    QV_ASSIGN_OR_RETURN(TqValue v, stats(stat, all.first(k)));
    results.push_back(std::move(v));
  }
  return Call(TqValue(std::move(results)));
}

}  // namespace

std::optional<Result<TqValue, TaqlError>> per_element_stat(std::string_view upper_name, std::string_view stat,
                                                           std::span<const TqValue> args) {
  return per_element(upper_name, stat, args);
}

// The whole name is not used, so both prefixes give the same running result, and a refusal names
// only the statistic.
std::optional<Result<TqValue, TaqlError>> running_stat(std::string_view, std::string_view stat,
                                                       std::span<const TqValue> args) {
  return running(stat, args);
}

bool is_array_function(std::string_view upper_name) {
  return std::find(std::begin(kArrayFunctions), std::end(kArrayFunctions), upper_name) != std::end(kArrayFunctions);
}

std::optional<Result<TqValue, TaqlError>> call_array_function(std::string_view upper_name,
                                                              std::span<const TqValue> args) {
  return simple_array_function(upper_name, args);
}

}  // namespace qv::taql
