// One part of the cells of many rows written at once: the cells read a
// block of rows at a time as a column read gives them, the part laid into
// each, and the block stored as a run of whole cells.
#pragma once

#include <cstdint>
#include <span>

#include "table/store.h"
#include "util/result.h"

namespace qv::table {

/// Where each row's part lies in its cell: per cell axis (C order) the
/// first position and the number of positions.
struct PartPlace {
  std::span<const std::uint64_t> begin;
  std::span<const std::uint64_t> count;
};

/// Writes `parts[i]` (the part's elements in C order over `place.count`,
/// in the column's element type and host byte order) into the cell of row
/// `first + i` of store column `col`, a fixed-shape column of fixed-width
/// elements whose small cells lie on disk, for runs of rows long enough
/// that holding each part apart until the flush would cost more than the
/// cells themselves: the cells are read a block of at most
/// kSliceRowsBlockBytes at a time (the stored bytes by the raw fill, the
/// written cells over them), the parts laid in, and each block stored as
/// putcol stores a run of cells.  The store is held and readied for the
/// change.  Returns how many leading rows it wrote (0: none, when the call
/// is not one it serves; the caller writes the rest row by row).  Errors:
/// those of reading the stored cells and of storing the cells, the rows
/// before a failing block stored.
Result<std::uint64_t, WriteTableError> put_slice_rows(WriteData& data, std::uint64_t col, std::uint64_t first,
                                                      const PartPlace& place,
                                                      std::span<const std::uint8_t* const> parts);

/// The most bytes of whole cells put_slice_rows reads and holds apart at a
/// time.
inline constexpr std::uint64_t kSliceRowsBlockBytes = std::uint64_t{64} << 20;
/// The fewest rows, and the largest cell, put_slice_rows takes.
inline constexpr std::uint64_t kSliceRowsMin = 64;
inline constexpr std::uint64_t kSliceRowsCellMax = std::uint64_t{64} << 10;

}  // namespace qv::table
