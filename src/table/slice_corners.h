// The one meaning of a slice's corners below 0, for every slice reader and
// writer: -1, and only -1, stands for no position.  A reader takes a -1 in
// blc or trc as the whole cell (the cells are read uncut, whatever the
// other entries and the strides are); a writer takes blc -1 as the axis's
// start and trc -1 as "as far as the value reaches", and blc of nothing
// but 0 and -1 with trc of nothing but -1 as whole cells (the value is
// written as putcol writes it).  Every other entry is a position, which
// the cut checks against each cell's shape: one below -1, or past the
// cell, is refused naming the column, the row, the axis and the corners.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::table {

inline constexpr std::int64_t kSliceCornerOpen = -1;

/// Whether a reader's blc and trc ask for whole cells: an entry of -1 in
/// either, and none below it.
bool slice_reads_whole(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc);

/// Whether a writer's blc and trc ask for whole cells: as many entries in
/// each, every blc entry 0 or -1 and every trc entry -1 (both empty too).
bool slice_writes_whole(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc);

/// Why the positions blc..trc (inclusive) do not fit a cell of `shape`
/// (C order), for a refusal to name: the first axis whose positions leave
/// the cell ("axis 1: 7..9 is not within 0..3"), or the entry counts when
/// they are not one per axis.  Empty when they fit.
std::string slice_misfit(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
                         std::span<const std::int64_t> trc);

}  // namespace qv::table
