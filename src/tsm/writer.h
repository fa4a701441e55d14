// Producing the bytes of tiled data managers.  This system always writes one
// data hypercube per manager (TiledShapeStMan adds an empty hypercube 0)
// whose cube shape is the cell shape plus the row count and whose tile shape
// is the cell shape plus the rows per tile: cell axes are never cut, and each
// tile holds whole cells of consecutive rows.  Rows without a cell (in a
// column without a fixed shape) are left out of the data hypercube: its row
// axis then counts the cells only, and a TiledShapeStMan's row map leads the
// other rows to hypercube 0.  Nothing here touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tsm/tsm_file.h"
#include "types/data_type.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::tsm {

/// The tile layout of a written manager.
struct TileLayout {
  std::uint64_t rows_per_tile = 0;
  std::uint64_t tile_count = 0;   // at least 1, also without rows
  std::uint64_t tile_bytes = 0;
};

/// Layout for `rows` cells of `cell_shape` (stored axis order) and element
/// type `type`, aiming at 524288-byte tiles.  Errors: UnsupportedType;
/// TooManyRows above 2^31 - 1 rows (the header stores the row axis as a
/// signed 32-bit value); InvalidGeometry for a cell axis outside 0..2^31 - 1
/// or sizes that overflow.
Result<TileLayout, TsmError> tsm_layout(std::span<const std::int64_t> cell_shape, DataType type,
                                        std::uint64_t rows);

/// One range of a TiledShapeStMan row map: the rows after the previous
/// range's last row up to `last_row` lie in hypercube `cube`, `last_row` at
/// `position` along its row axis.  Hypercube 0, the empty one, holds no cell.
struct RowRange {
  std::uint32_t last_row = 0;
  std::uint32_t cube = 0;
  std::uint32_t position = 0;
  bool operator==(const RowRange&) const = default;
};

/// What tsm_header writes.
struct TsmHeaderInput {
  std::optional<std::vector<std::int64_t>> tile_shape;  // cell axes; absent: the cell shape
  std::string type_name;
  std::string hypercolumn;
  std::vector<std::int64_t> cell_shape;  // stored axis order
  std::uint64_t rows = 0;
  std::uint64_t file_length = 0;         // bytes of the tile data file
  std::uint64_t rows_per_tile = 0;
  std::uint32_t seq = 0;
  DataType type = DataType::Bool;
  bool version1 = false;                 // "TiledStMan" version 1, no endian flag byte
  /// Cells along the data hypercube's row axis, at most `rows`; absent: `rows`.
  /// The rows past them hold no cell.
  std::optional<std::uint64_t> cube_rows;
  /// The TiledShapeStMan row map; absent: one range of all rows in
  /// hypercube 1 (none without rows).
  std::optional<std::vector<RowRange>> row_map;
};

/// The bytes of a header file table.f<N> (big-endian AipsIO).  Errors:
/// TooManyRows and InvalidGeometry as for tsm_layout, for values a header
/// cannot hold.
Result<std::vector<std::uint8_t>, TsmError> tsm_header(const TsmHeaderInput& in);

/// A header for a manager grown (or shrunk) to `rows` rows.
struct GrownHeader {
  std::vector<std::uint8_t> header;
  std::uint64_t file_length = 0;  // bytes the tile data file must have
  bool tiled_shape = false;       // a TiledShapeStMan (its tile file is number 1)
};

/// The header of the written layout for `rows` rows.  Errors: those of
/// tsm_layout.
Result<GrownHeader, TsmError> tsm_grown_header(std::string_view type_name, std::uint32_t seq,
                                               bool version1, std::string_view hypercolumn,
                                               DataType type,
                                               std::span<const std::int64_t> cell_shape,
                                               std::uint64_t rows);

/// The bytes of one cell: Bool columns bit-packed (Bool data required), other
/// columns the array's own elements in the given byte order.  Errors:
/// UnsupportedType (the column's type).
Result<std::vector<std::uint8_t>, TsmError> tsm_encode_cell(bool big_endian, DataType type,
                                                            const ArrayValue& array);

/// ORs `bytes` into `buffer` from bit `bit_offset` on.  The buffer must hold
/// bit_offset / 8 + bytes.size() bytes (IndexOutOfRange otherwise); the byte
/// after that, which would receive only the high bits shifted out of the last
/// byte, is written only when the buffer has it.  Bits are only set.
Result<void, TsmError> or_bytes_at(std::span<std::uint8_t> buffer,
                                   std::span<const std::uint8_t> bytes, std::uint64_t bit_offset);

/// True when `header` describes exactly the layout this system writes for
/// cells of `cell_shape` and element type `type`.
bool is_quorvel_layout(const TsmHeader& header, DataType type,
                       std::span<const std::int64_t> cell_shape);

}  // namespace qv::tsm
