// What a tiled column holds of a cell value (see tiled_cells.h).
#include "tabledesc/tiled_cells.h"

#include <algorithm>

namespace qv::tabledesc {

bool holds_tiled_cell(const RecordValue& value) {
  const ArrayValue* a = value.as_array();
  return a == nullptr || a->size() > 0 ||
         std::any_of(a->shape.begin(), a->shape.end(), [](std::uint32_t axis) { return axis > 0; });
}

}  // namespace qv::tabledesc
