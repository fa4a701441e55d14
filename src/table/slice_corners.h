// The one meaning of a slice's corners below 0, for every slice reader and
// writer: -1, and only -1, stands for no position.  A reader takes a -1 in
// blc or trc as the whole cell (the cells are read uncut); a writer takes
// blc -1 as the axis's start and trc -1 as "as far as the value reaches",
// and blc of nothing but 0 and -1 with trc of nothing but -1 as whole
// cells.  Every other entry is a position, which the cut checks against
// each cell's shape: one below -1 lies outside every cell and is refused
// with the cell's shape.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::table {

inline constexpr std::int64_t kSliceCornerOpen = -1;

/// Whether a reader's blc and trc ask for whole cells: an entry of -1 in
/// either, and none below it.
bool slice_reads_whole(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc);

/// Whether a writer's blc and trc ask for whole cells: as many entries in
/// each, every blc entry 0 or -1 and every trc entry -1 (both empty too).
bool slice_writes_whole(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc);

}  // namespace qv::table
