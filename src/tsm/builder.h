// The tiled file builder: the complete files of one TiledShapeStMan or
// TiledColumnStMan data manager (header table.f<N> and tile data
// table.f<N>_TSM<k>) from the values of its single array column, in the one
// layout this system writes (one data hypercube, whole cells per tile, about
// 524288 bytes per tile).  Writes nothing: the callers write the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <string_view>
#include <vector>

#include "datafile/datafile.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/create_error.h"
#include "tabledesc/tabledesc.h"
#include "tsm/writer.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::tsm {

struct TileSource;

/// The tile file of a new tiled data manager, put together as it is
/// written: the cells' bytes in row order, each tile filled up with zeros,
/// so that memory holds one cell (or one tile of Bool cells) at a time.
/// It borrows the builder's value lists, which must outlive it.
class TsmTiles {
 public:
  explicit TsmTiles(std::shared_ptr<const TileSource> source) : source_(std::move(source)) {}
  /// The file's length in bytes.
  std::uint64_t size() const;
  /// Writes the whole file into `out` from offset 0 through a buffer of a
  /// fixed size.
  Result<void, std::error_code> write_to(const datafile::FileOut& out) const;
  /// The whole file in memory, for callers that need its bytes.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::shared_ptr<const TileSource> source_;
};

/// The two files of a tiled data manager.
struct TsmData {
  std::vector<std::uint8_t> header;     // for table.f<N>
  TsmTiles tile_data;                   // for table.f<N>_TSM<k>, k = tiled_shape
  std::uint32_t tiled_shape = 0;        // 1 for a TiledShapeStMan (tile file 1), else 0
};

/// Whether `value` stores a cell in a tiled column without a fixed shape.
/// An array without elements or axis lengths (what a cell never written
/// reads as) stores none: its row is left without a cell, which is how it
/// reads back.  Any other value is a cell (or refused as one).
bool holds_tiled_cell(const RecordValue& value);

/// Builds the files of the tiled data manager `type_name` with sequence number
/// `seq` holding the column of `desc` at `positions[0]`, one cell per value of
/// `values[positions[0]]`, the rows past that list (up to `nrow`) holding
/// zeros in a column with a fixed shape.  In a column without one, those
/// rows and the values that hold no cell (holds_tiled_cell) are left
/// without a cell: the data hypercube holds only the cells, and a
/// TiledShapeStMan's row map leads each run of rows without a cell to the
/// empty hypercube 0 (a TiledColumnStMan can leave only its last rows
/// without one).  When every row has a cell the one layout tsm_header
/// describes is written.  Tile data are in the table's byte order: little-
/// endian with a "TiledStMan" version 2 header, or big-endian (`big_endian`)
/// with version 1.  The cell shape is the column's fixed shape, else the
/// first array value's shape reversed into stored order.
///
/// Errors, all TableCreateError Io texts: "{type} with {n} columns is not
/// supported (one array column per group)"; "{table}.{column}: expected an
/// array value", "... expected a bool array value", "... bool cell length {n}
/// does not match shape [..]"; "encode {table}.{column}: {tiled error}" for a
/// manager type other than TiledShapeStMan/TiledColumnStMan, an unsupported
/// element type, a cell of another size than the first, or a layout that a
/// header cannot describe (2^31 rows or more); "{table}.{column}: rows without
/// a cell ({rows}) come before rows with one, which a TiledColumnStMan cannot
/// store".  With a `fill` (borrowed; it must outlive the tile file's writes)
/// a fixed-shape column takes its `nrow` cells from it, about 1 MiB at a
/// time as the tile file is written, and its list must be empty; a failing
/// fill fails the write with its code.
Result<TsmData, TableCreateError> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                                 std::string_view hypercolumn,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions,
                                                 bool big_endian, std::optional<std::uint64_t> nrow = std::nullopt,
                                                 const CellFill* fill = nullptr);

/// Whether build_tsm_data takes `column`'s cells from a fill (see
/// StreamedColumns): a fixed-shape array column of numbers, complex values
/// or Bool, whose cells are given as their elements in stored order (Bool
/// one byte each, packed into the tiles).
bool takes_encoded_cells(const ColumnDesc& column);

}  // namespace qv::tsm
