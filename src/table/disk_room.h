// Whether the file system can hold the cells a new column or new rows will
// write: asked before anything is written, so that a statement, addcols or
// addrows that could never be flushed is refused at once, naming the table,
// the column and what it needs against what the file system has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tabledesc/error.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::table {

/// The bits one row of `column` takes at least in its manager's files (each
/// of which writes every row's cell): the fixed-width elements of a scalar
/// or fixed-shape array cell (a Bool element one bit).  0 where the width
/// varies (texts, records, arrays of changing shape).  Saturates.  Errors: a
/// fixed shape too large for one cell.
Result<std::uint64_t, TableDescError> row_disk_bits(const ColumnDesc& column);

/// Nothing when the cells of `columns` in `nrow` rows of the table at
/// `table_dir` (which may not exist yet: its nearest existing parent is
/// asked) fit the free space of its file system, or the file system cannot
/// tell its free space.  Otherwise the refusal: "the {what} of column {c}
/// ({nrow} rows) of {table_dir} need at least {n} bytes on disk, and the
/// file system holding {dir} has {free} bytes free"; several columns are
/// named together, with the largest one's share.  A cell shape too large
/// for one cell is refused with its own text.
std::optional<std::string> disk_room_refusal(const std::filesystem::path& table_dir,
                                             std::span<const ColumnDesc> columns, std::uint64_t nrow,
                                             std::string_view what);

}  // namespace qv::table
