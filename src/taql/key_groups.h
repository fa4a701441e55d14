// Grouping by one numeric column with one-pass aggregates.
//
// `SELECT K, GMEAN(X), GCOUNT() FROM t GROUPBY K` needs of each group only
// its first row, its size and a few running sums.  This path reads the key
// and the aggregated columns a block of rows at a time straight from the
// raw fill (or from the statement's cache when a clause read them already),
// finds each row's group in a table indexed by the key (integers over a
// narrow range) or in an open-addressing table of the key's bits, and adds
// the row to its group's sums at once: no value per cell, no key list per
// row, no row list per group.  The groups, their sizes and the aggregates
// are those the general grouping and `EvalCtx::aggregate` give.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "taql/eval.h"
#include "taql/value.h"

namespace qv::taql {

/// The G aggregates that one pass over the rows computes for every group
/// (upper case): GMIN, GMAX, GSUM, GAVG and GMEAN.
bool one_pass_aggregate(std::string_view upper);

/// One aggregate asked of every group.
struct OnePassCall {
  std::string stat;          // the statistic without its G: MIN, MAX, SUM, AVG or MEAN
  std::uint64_t column = 0;  // the aggregated column's index
};

/// The rows a grouping runs over: every row of the table when `list` is
/// absent, else the listed rows (ascending, below the table's row count).
struct GroupRows {
  std::optional<std::span<const std::uint64_t>> list;
};

/// The groups of one key column, in the order of their first rows.
struct KeyGroups {
  std::vector<std::uint64_t> first_rows;         // per group
  std::vector<std::uint64_t> sizes;              // rows per group
  std::vector<std::vector<TqValue>> aggregates;  // [call][group], the value each call gives
};

/// Groups `rows` by the value of column `key_column` (key equality as the
/// general grouping has it: integers by value, reals by their bits) and
/// computes `calls` for every group in the same pass, each group's values
/// taken in row order.  None when the path cannot serve the statement: a
/// column that is not a numeric scalar (UChar .. Double, Int64) the raw fill
/// reads, a refused raw read (the general path then reports it), more rows
/// than group numbers hold, or an integer sum that the order of its terms
/// could change (the general path sorts those).
std::optional<KeyGroups> group_by_key_column(EvalCtx& ctx, std::uint64_t key_column,
                                             std::span<const OnePassCall> calls, GroupRows rows);

}  // namespace qv::taql
