// The statistics of one array cell straight from its stored elements (the
// raw fill's bytes), in typed loops: what a statement over many large cells
// computes per row without making a value of each element.  Each gives the
// value taql::stats gives for the cell's elements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "taql/values/value.h"
#include "types/value.h"

namespace qv::taql {

/// The statistics computed here, named once per statement rather than per row.
enum class CellStat : std::uint8_t {
  Min, Max, Sum, Mean, Any, All, NTrue, NFalse, Other  // Other: the remaining numeric statistics
};

/// The CellStat of an upper-case statistic name; none for a name that is
/// not one of the statistics (FRACTILE included: it takes a fraction).
std::optional<CellStat> cell_stat_of(std::string_view upper);

/// Whether `stat` counts truths (ANY, ALL, NTRUE, NFALSE).
inline bool counts_truths(CellStat stat) {
  return stat == CellStat::Any || stat == CellStat::All || stat == CellStat::NTrue || stat == CellStat::NFalse;
}

/// The value ANY, ALL, NTRUE or NFALSE (`stat`) takes for a cell of `n`
/// elements of which `ntrue` are not zero: a Bool as 0 or 1, a count.
inline std::int64_t truth_count(CellStat stat, std::uint64_t ntrue, std::uint64_t n) {
  switch (stat) {
    case CellStat::Any: return ntrue > 0 ? 1 : 0;
    case CellStat::All: return n > 0 && ntrue == n ? 1 : 0;
    case CellStat::NTrue: return static_cast<std::int64_t>(ntrue);
    default: return static_cast<std::int64_t>(n - ntrue);
  }
}

/// The elements not zero among the `count` of `type` at `bytes` (as for
/// reduce_cell; a complex number either part): the count ANY, ALL, NTRUE
/// and NFALSE take.  None for a type the raw fill does not hold.
std::optional<std::uint64_t> count_nonzero(DataType type, const std::uint8_t* bytes, std::uint64_t count);

/// MIN or MAX (`stat`) of one cell of `count` (> 0) Float or Double elements
/// at `bytes`, as reduce_cell gives it, without making a value of it; none
/// for another statistic or type.
std::optional<double> real_extreme(CellStat stat, DataType type, const std::uint8_t* bytes, std::uint64_t count);

/// SUM of each of the cells of Float or Double elements at cells[k], of
/// counts[k] elements, into sums[k], as reduce_cell gives it: the elements
/// sorted ascending, added in that order.  Cells whose sum in storage order
/// is that sum (exact_sum) take it; most others of one length are sorted a
/// few at a time, side by side.  False, with nothing written, for another
/// type or an empty cell (whose SUM is the Int 0).
bool sorted_sums(DataType type, std::span<const std::uint8_t* const> cells, std::span<const std::uint64_t> counts,
                 double* sums);

/// The statistic `stat` (named `upper`) of one cell of `count` elements of
/// `type` at `bytes` (native order, the raw fill's width; Bool as a byte 0
/// or 1), as taql::stats gives it for the cell's value.  Complex elements
/// count their truth (either part not zero) and have no numeric statistic.
/// None where that statistic fails (an integer result past 64 bits, a
/// complex number where a number is needed); `scratch` is a buffer kept
/// from cell to cell.
std::optional<TqValue> reduce_cell(CellStat stat, std::string_view upper, DataType type, const std::uint8_t* bytes,
                                   std::uint64_t count, std::vector<double>& scratch);

}  // namespace qv::taql
