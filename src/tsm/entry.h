// The entries of the tiled storage managers in the storage-manager
// registry: every operation the table engine asks of a TiledColumnStMan,
// TiledShapeStMan or TiledCellStMan (opening, cells, raw fills, description,
// building, patch and growth), implemented in entry.cpp with this folder's
// own code.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/ops.h"

namespace qv::tsm {

/// The entries of the three tiled types (TiledCellStMan is read only).
const storage::StorageManagerOps& tiled_column_entry();
const storage::StorageManagerOps& tiled_shape_entry();
const storage::StorageManagerOps& tiled_cell_entry();

/// The zero bytes of a never-written tiled cell of `col`: its fixed shape's
/// elements (bit-packed for Bool).  Fails with UnsupportedType for an element
/// type without a tiled width.
Result<std::vector<std::uint8_t>, TableReadError> default_cell_bytes(const ColumnDesc& col);

}  // namespace qv::tsm
