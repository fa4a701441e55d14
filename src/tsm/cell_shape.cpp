// The cell shapes of a tiled manager's hypercubes, checked against a column
// when the table is opened: the cube shapes come from the header file, and
// one flipped bit there would otherwise let every row of a fixed-shape
// column report a shape the column cannot have.
#include "tsm/layout.h"
#include "tsm/tsm_file.h"

namespace qv::tsm {

Result<void, TsmError> check_cell_shapes(const TsmFile& file, const ColumnDesc& column) {
  const TsmHeader& header = file.header();
  const std::uint64_t row_axes = header.type_name == kTiledCell ? 0 : 1;
  const std::uint64_t bits = element_bits(column.data_type).value_or(8);
  for (std::size_t cube_idx = 0; cube_idx < header.cubes.size(); ++cube_idx) {
    const std::vector<std::int64_t>& cube_shape = header.cubes[cube_idx].cube_shape;
    // An empty cube holds no cell; a cube without rows serves none.
    if (cube_shape.size() <= row_axes) continue;
    if (row_axes == 1 && cube_shape.back() < 1) continue;
    std::vector<std::uint32_t> cell;
    bool placeable = true;
    for (std::size_t axis = 0; axis + row_axes < cube_shape.size(); ++axis) {
      const std::int64_t len = cube_shape[axis];
      placeable = placeable && len >= 0 && len <= std::int64_t{UINT32_MAX};
      cell.push_back(static_cast<std::uint32_t>(len));
    }
    if (!placeable) continue;  // cell_place reports its geometry
    // The tile file is not the bound here: rows whose tiles were never
    // written read as zeros although the file stops short of them.
    QV_TRY(tabledesc::check_stored_shape(column, cell, bits, UINT64_MAX));
  }
  return {};
}

}  // namespace qv::tsm
