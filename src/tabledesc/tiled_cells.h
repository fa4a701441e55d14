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

/// Whether the column's storage holds cells only in a stretch of rows from
/// row 0: an array column without a fixed shape in a TiledColumnStMan,
/// which takes its rows in order from its one hypercube, so that only the
/// rows after its last cell can be without one.
bool cells_from_first_row(const ColumnDesc& column);

}  // namespace qv::tabledesc
