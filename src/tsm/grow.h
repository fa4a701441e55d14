// Growing a tiled data manager (TiledShapeStMan or TiledColumnStMan with one
// column, in the single-hypercube layout this system writes) to more rows:
// the tile data file is extended with zero bytes and the header file
// replaced by one for the new row count.  No cell data is written.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/flush_writer.h"
#include "tabledesc/tabledesc.h"
#include "tsm/tsm_file.h"
#include "util/result.h"

namespace qv::tsm {

/// Grows the manager <dir>/table.f<seq> of type `type_name`, holding the one
/// column `column`, from `disk_rows` to `new_rows` rows.  `first_cell_shape`
/// (stored axis order) is the shape of the first pending array cell among
/// the new rows, used only when the files hold no rows and the column has no
/// fixed shape.
///
/// Answers true when the manager can be grown (`check_only`) or was grown;
/// false when it is refused (a header that does not open or does not match
/// the type, the row count and the column's type; no cell shape; a layout
/// other than the one this system writes); nothing is written then.  Error
/// texts: the TsmError text of a header that cannot be written,
/// "{path}: {system text}".  The tile file is extended before the header is
/// replaced, and never shrunk in place: from 0 rows it is replaced by a new
/// file, so that a snapshot mapping the old one keeps its pages.  The files
/// change in one step of `writer` (the flush gate held exclusively).  `kept` is
/// the flush's carry of this manager: the check keeps there the header it
/// read for the grow after it.
Result<bool, TsmError> tsm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, std::string_view type_name,
                                   const ColumnDesc& column, std::uint64_t disk_rows,
                                   std::uint64_t new_rows,
                                   const std::optional<std::vector<std::int64_t>>& first_cell_shape,
                                   bool check_only, std::any& kept, journal::FlushWriter& writer);

/// tsm_grow outside a flush, with a carry and an unjournaled writer of its
/// own: a check keeps nothing and the grow reads the header itself.
inline Result<bool, TsmError> tsm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                       bool big_endian, std::string_view type_name,
                                       const ColumnDesc& column, std::uint64_t disk_rows,
                                       std::uint64_t new_rows,
                                       const std::optional<std::vector<std::int64_t>>& first_cell_shape,
                                       bool check_only) {
  std::any kept;
  journal::FlushWriter writer(dir, /*journaled=*/false);
  return tsm_grow(dir, seq, big_endian, type_name, column, disk_rows, new_rows, first_cell_shape, check_only,
                  kept, writer);
}

}  // namespace qv::tsm
