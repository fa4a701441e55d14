// What a tiled column holds of a cell value: the rule shared by the tiled
// builder, which lays the cells into tiles, and the put, which refuses a
// cell the tiles cannot hold before a flush would.
#pragma once

#include "tabledesc/tabledesc.h"
#include "types/value.h"

namespace qv::tabledesc {

/// Whether a cell value holds elements a tiled column keeps in its tiles:
/// anything but an empty array whose axes are all 0, which stands for no
/// cell (a row never written).
bool holds_tiled_cell(const RecordValue& value);

/// Whether the column's storage keeps its cells in one shape: an array
/// column without a fixed shape in a TiledShapeStMan or TiledColumnStMan
/// manager, whose one hypercube takes cells of one shape.
bool keeps_one_shape(const ColumnDesc& column);

}  // namespace qv::tabledesc
