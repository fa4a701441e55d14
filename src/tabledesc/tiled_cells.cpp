// What a tiled column holds of a cell value (see tiled_cells.h).
#include "tabledesc/tiled_cells.h"

#include <algorithm>

#include "tabledesc/layout.h"

namespace qv::tabledesc {

bool holds_tiled_cell(const RecordValue& value) {
  const ArrayValue* a = value.as_array();
  // An empty array of shape [0, 3] still counts, because one axis is above 0; shape [0, 0] does
  // not, nor does an empty array with no axes at all.
  return a == nullptr || a->size() > 0 ||
         std::any_of(a->shape.begin(), a->shape.end(), [](std::uint32_t axis) { return axis > 0; });
}

bool keeps_one_shape(const ColumnDesc& column) {
  return column.kind.is_array() && column.fixed_shape() == nullptr &&
         (column.data_manager_type == kTiledShapeStMan || column.data_manager_type == kTiledColumnStMan);
}

// Narrower than keeps_one_shape: a TiledShapeStMan column can pass that test but never this one.
bool cells_from_first_row(const ColumnDesc& column) {
  return column.kind.is_array() && column.fixed_shape() == nullptr && column.data_manager_type == kTiledColumnStMan;
}

}  // namespace qv::tabledesc
