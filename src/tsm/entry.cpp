// The tiled entries: opening the header and tile files, reading cells and
// raw fills through the tiles, the description of the hypercubes, and the
// building, patching and growth of one column's tiles.
#include "tsm/entry.h"

#include <algorithm>
#include <cstring>

#include "storage/cell_reads.h"
#include "tsm/builder.h"
#include "tsm/grow.h"
#include "tsm/layout.h"
#include "tsm/patch.h"
#include "tsm/tsm_file.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::tsm {

// The interface's types and the steps of the raw fill.
using namespace storage;  // NOLINT(google-build-using-namespace)

namespace {

// A column source as the tiled managers read it.
struct TsmSource {
  const TsmFile* file = nullptr;
};
TsmSource tsm_source(const ColumnSource& s) { return {&s.files_as<TsmFile>()}; }

// Bytes of one element as the data-manager information counts them: a Bool
// element is one byte here, although tiles store it as one bit.
std::optional<std::uint64_t> element_bytes(DataType type) {
  if (type == DataType::Bool) return 1;
  const auto bits = tsm::element_bits(type);
  if (!bits) return std::nullopt;
  return *bits / 8;
}

// One TiledShapeStMan hypercube.  The shapes come from the file: a negative
// tile axis or a tile whose byte count overflows is a corrupt header, not a
// number to report.
Result<TsmHypercube, TsmError> shape_hypercube(const tsm::TsmCube& cube, std::uint64_t element_size) {
  TsmHypercube out;
  out.cube_shape = cube.cube_shape;
  out.tile_shape = cube.tile_shape;
  if (!cube.cube_shape.empty()) {
    out.cell_shape.assign(cube.cube_shape.begin(), cube.cube_shape.end() - 1);
  }
  std::uint64_t bytes = element_size;
  for (const std::int64_t axis : cube.tile_shape) {
    const auto next = axis < 0 ? std::nullopt : checked_mul(bytes, static_cast<std::uint64_t>(axis));
    if (!next || *next > static_cast<std::uint64_t>(INT64_MAX)) {
      return TsmError::invalid_geometry(cube.cube_shape, cube.tile_shape);
    }
    bytes = *next;
  }
  out.bucket_size = static_cast<std::int64_t>(bytes);
  return out;
}

Result<DmSpec::TiledShapeStMan, TableDatError> shape_spec(const tsm::TsmHeader& header, std::uint32_t seq) {
  // A header listing no data type gives no element size; the column set says
  // the manager stores columns, so the header contradicts it.
  if (header.data_types.empty()) {
    return TableDatError::storage(fmt::format("tiled header table.f{} lists no data types", seq));
  }
  const DataType type = header.data_types.front();
  const auto size = element_bytes(type);
  if (!size) return TableDatError::storage(TsmError::unsupported_type(type).message());
  DmSpec::TiledShapeStMan spec;
  spec.default_tile_shape = header.default_tile_shape;
  spec.seq = header.seq;
  spec.hypercubes.reserve(header.cubes.size());
  for (const tsm::TsmCube& cube : header.cubes) {
    auto hypercube = shape_hypercube(cube, *size);
    if (!hypercube) return TableDatError::storage(hypercube.error().message());
    spec.hypercubes.push_back(std::move(*hypercube));
  }
  return spec;
}

DmSpec::TiledColumnStMan column_spec(const tsm::TsmHeader& header) {
  DmSpec::TiledColumnStMan spec;
  for (const tsm::TsmCube& cube : header.cubes) {
    spec.cube_shapes.push_back(cube.cube_shape);
    spec.tile_shapes.push_back(cube.tile_shape);
  }
  return spec;
}

std::optional<std::string_view> tsm_unstorable(const ColumnDesc& column) {
  const bool fixed = column.shape && !column.shape->empty() &&
                     std::all_of(column.shape->begin(), column.shape->end(),
                                 [](std::int64_t len) { return len > 0; });
  if (column.kind.is_array() && fixed && tsm::element_bits(column.data_type)) return std::nullopt;
  return "it stores only numeric or boolean arrays of a fixed shape without empty axes";
}

// The patch serves the manager's first column only (callers send a manager
// with other written columns to a rewrite).
Result<PatchOutcome, StorageError> tsm_patch(const std::filesystem::path& dir,
                                             const DataManager& dm,
                                             std::span<const ColumnEdits> cols,
                                             std::uint64_t nrow, bool big_endian, FlushCarry&,
                                             journal::FlushWriter& writer) {
  if (cols.empty()) return PatchOutcome::Patched;
  return as_storage(tsm::patch_column(dir, dm.seq, cols[0], nrow, big_endian, writer));
}

// One column only; the first written array's shape sizes the first
// hypercube of a table that had no rows.  In a column without a fixed
// shape every new row must get a cell: the grown tiles would give a row
// left without one zeros, so such a flush rewrites the manager.
Result<bool, StorageError> tsm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                    std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                    std::uint64_t new_nrow, bool big_endian, bool check_only,
                                    FlushCarry& carry, journal::FlushWriter& writer) {
  if (cols.size() != 1) return false;
  if (cols[0].column->fixed_shape() == nullptr) {
    std::uint64_t new_cells = 0;
    for (const auto& [row, value] : cols[0].cells) new_cells += row >= old_nrow && tsm::holds_tiled_cell(*value);
    if (new_cells < new_nrow - old_nrow) return false;
  }
  std::optional<std::vector<std::int64_t>> first_shape;
  for (const auto& [row, value] : cols[0].cells) {
    const ArrayValue* array = value->as_array();
    if (array == nullptr || array->shape.empty()) continue;
    first_shape.emplace(array->shape.rbegin(), array->shape.rend());
    break;
  }
  return as_storage(tsm::tsm_grow(dir, dm.seq, big_endian, dm.type_name, *cols[0].column, old_nrow,
                                  new_nrow, first_shape, check_only, carry.kept, writer));
}

// ---- Opening and checking the files of a snapshot

std::optional<std::uint64_t> tsm_rows_held(const void* files) {
  return static_cast<const tsm::TsmFile*>(files)->header().row_count;
}

// The hypercubes' cell shapes, read from the header, against the column.
Result<void, TableDatError> tsm_check_column(const std::filesystem::path& dir, const void* files,
                                             const DataManager&, const ColumnDesc& column, std::uint64_t) {
  Result<void, TsmError> checked = tsm::check_cell_shapes(*static_cast<const tsm::TsmFile*>(files), column);
  if (!checked) return TableDatError::storage(fmt::format("{}: {}", dir.string(), checked.error().message()));
  return {};
}

// ---- Reading

Result<RecordValue, TableReadError> tsm_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row) {
  const TsmSource src = tsm_source(source);
  QV_ASSIGN_OR_RETURN(std::optional<ArrayValue> cell, src.file->read_cell(col.data_type, row));
  if (cell) return RecordValue(std::move(*cell));
  // A row without tile data yet reads as zeros of the fixed shape, or, in a
  // column without one, as the array of a cell never written.
  const std::vector<std::int64_t>* fixed = col.fixed_shape();
  if (fixed == nullptr) return RecordValue(tabledesc::unwritten_array(col));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> zeros, default_cell_bytes(col));
  ArrayValue out;
  for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
    out.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
  }
  QV_ASSIGN_OR_RETURN(out.data, tsm::decode_tile_data(zeros, col.data_type, default_cell_elements(col),
                                                      src.file->big_endian()));
  return RecordValue(std::move(out));
}

}  // namespace

Result<std::vector<std::uint8_t>, TableReadError> default_cell_bytes(const ColumnDesc& col) {
  const std::uint64_t n = default_cell_elements(col);
  if (col.data_type == DataType::Bool) return std::vector<std::uint8_t>(static_cast<std::size_t>((n + 7) / 8), 0);
  const std::uint64_t width = col.data_type.fixed_bytes().value_or(0);
  if (width == 0) return TableReadError(TsmError::unsupported_type(col.data_type));
  // The shape comes from table.dat: a product that no memory can hold is a
  // corrupt description, not a cell to allocate.
  if (n > (std::uint64_t{1} << 40) / width) {
    return TableReadError(TsmError::invalid_geometry(col.shape.value_or(std::vector<std::int64_t>{}), {}));
  }
  return std::vector<std::uint8_t>(static_cast<std::size_t>(n * width), 0);
}

namespace {

Result<std::vector<RecordValue>, TableReadError> tsm_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow) {
  return cells_by_row<tsm_read_cell>(source, col, start, nrow, step, table_nrow);
}

bool tsm_raw_serves(const ColumnDesc& col) { return col.kind.is_array(); }

// The cell axes of the row's hypercube, reversed into C order; none for a
// row without tile data.
Result<std::optional<std::vector<std::uint64_t>>, TableReadError> tsm_cell_shape(const ColumnSource& source,
                                                                                 const ColumnDesc& col,
                                                                                 std::uint64_t row) {
  using Shape = std::optional<std::vector<std::uint64_t>>;
  const TsmFile& file = *tsm_source(source).file;
  auto placed = file.cell_place(col.data_type, row);
  if (!placed) return TableReadError(std::move(placed).error());
  if (!*placed) return Shape{};
  const std::vector<std::int64_t>& cube = (*placed)->cube->cube_shape;
  const std::size_t axes = file.header().type_name == "TiledCellStMan" || cube.empty() ? cube.size() : cube.size() - 1;
  std::vector<std::uint64_t> shape;
  shape.reserve(axes);
  for (std::size_t i = axes; i-- > 0;) shape.push_back(cube[i] < 0 ? 0 : static_cast<std::uint64_t>(cube[i]));
  return Shape(std::move(shape));
}

// From the header alone: which rows below `rows` hold a cell, each in a
// hypercube of cells (its last axis the rows) whose cell axes are one
// shape.  A TiledShapeStMan's row map names each row's hypercube (an empty
// one, or none, for rows without a cell; rows past the map have none); a
// TiledColumnStMan takes its rows from its hypercubes in order, and the
// rows past them have none.  Placement reads them the same way
// (TsmFile::cell_place).
std::optional<StoredCellRows> tsm_stored_cell_rows(const ColumnSource& source, const ColumnDesc&,
                                                   std::uint64_t rows) {
  const tsm::TsmHeader& h = tsm_source(source).file->header();
  std::optional<std::vector<std::int64_t>> cell;
  // The rows cube k holds along its last axis: 0 for an empty cube (rows
  // without a cell), none for one that holds no whole cells of the one
  // shape.
  auto cube_rows = [&](std::size_t k) -> std::optional<std::uint64_t> {
    if (k >= h.cubes.size()) return 0;
    const TsmCube& cube = h.cubes[k];
    if (cube.cube_shape.empty() || cube.cube_shape.back() < 1) return 0;
    if (cube.cube_shape.size() < 2 || cube.file_seq < 0) return std::nullopt;
    std::vector<std::int64_t> axes(cube.cube_shape.begin(), cube.cube_shape.end() - 1);
    if (std::any_of(axes.begin(), axes.end(), [](std::int64_t n) { return n < 1; })) return std::nullopt;
    if (!cell) cell = axes;
    if (*cell != axes) return std::nullopt;
    return static_cast<std::uint64_t>(cube.cube_shape.back());
  };
  StoredCellRows out;
  auto add = [&](std::uint64_t first, std::uint64_t end) {
    end = std::min(end, rows);
    if (first >= end) return;
    if (!out.runs.empty() && out.runs.back().second == first) {
      out.runs.back().second = end;
    } else {
      out.runs.emplace_back(first, end);
    }
  };
  if (h.row_count < rows) return std::nullopt;
  if (h.type_name == tsm::kTiledShape) {
    if (h.last_rows.size() > h.cube_numbers.size() || h.last_rows.size() > h.positions.size()) return std::nullopt;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < h.last_rows.size() && first < rows; ++i) {
      const std::uint64_t end = std::uint64_t{h.last_rows[i]} + 1;
      if (end <= first) return std::nullopt;  // ranges out of order: leave it to the general path
      const std::optional<std::uint64_t> held = cube_rows(h.cube_numbers[i]);
      if (!held) return std::nullopt;
      if (*held > 0) {
        // The range's rows lie at positions [positions[i] - (end - 1 - first), positions[i]].
        if (h.positions[i] < end - 1 - first || h.positions[i] >= *held) return std::nullopt;
        add(first, end);
      }
      first = end;
    }
  } else if (h.type_name == tsm::kTiledColumn) {
    std::uint64_t held = 0;
    for (std::size_t k = 0; k < h.cubes.size() && held < rows; ++k) {
      const std::optional<std::uint64_t> n = cube_rows(k);
      if (!n) return std::nullopt;
      add(held, held + *n);
      held += *n;
    }
  } else {
    return std::nullopt;
  }
  if (cell) out.shape.assign(cell->rbegin(), cell->rend());
  return out;
}

void tsm_drop_pages(const void* files) {
  for (const tsm::TsmTileFile& tile : static_cast<const tsm::TsmFile*>(files)->tile_files()) tile.buffer.drop_pages();
}

// ---------------------------------------------------------------------------
// Tiled managers

// The raw fill of a tiled column, in named steps: each row is placed
// (TsmFile::cell_place); whole cells that follow one another in a tile file
// (the rows of one tile) join one block, copied as one piece (Bool cells bit
// after bit, unpacked as one run) when a cell that does not join comes or a
// page release is due; the other cells (a row without a stored cell, a cell
// cut over several tiles) are copied one by one.

// Cells placed but not copied yet: `cells` whole cells from bit `first_bit`
// of `from` on, one after the other in one tile file.
struct Block {
  const std::uint8_t* from = nullptr;
  std::uint64_t cells = 0;
  const Buffer* file = nullptr;
  std::uint64_t first_bit = 0;  // Bool cells: the first cell's bit in from[0]
  std::shared_ptr<const void> keep;  // the window of a file read in windows
};

// What passes from step to step of one walk.
struct TsmWalk {
  const RawCopyRequest& req;
  const TsmFile& file;
  PageDropper& pages;
  bool bools = false;
  std::uint64_t stored_elements = 0;         // of one whole stored cell
  std::uint64_t stored_bytes = 0;            // of one whole stored cell of fixed-width elements
  std::vector<std::uint8_t> zero_cell;       // made when a row without a cell comes
  tsm::TilePieces pieces;                    // of the cube of the last cell cut over several tiles
  const TsmCube* pieces_of = nullptr;
  Block block;
};

// The tile file of a sequence number (placements name it).
const tsm::TsmTileFile* tile_of(const TsmWalk& w, std::int32_t seq) {
  for (const tsm::TsmTileFile& tile : w.file.tile_files()) {
    if (tile.seq == seq) return &tile;
  }
  return nullptr;
}

// The mapped tile file of a sequence number.
const Buffer* tile_file(const TsmWalk& w, std::int32_t seq) {
  const tsm::TsmTileFile* tile = tile_of(w, seq);
  return tile != nullptr ? &tile->buffer : nullptr;
}

// Copy the block into the next destination slots; false when they have no
// room.  The cells' bytes were checked against the file when each was placed.
bool copy_block(TsmWalk& w) {
  Block& b = w.block;
  if (b.cells == 0) return true;
  const RawCopyRequest& req = w.req;
  std::uint8_t* dst = next_slot(req, b.cells);
  if (dst == nullptr) return false;
  std::uint64_t read = b.cells * w.stored_bytes;
  if (w.bools) {
    unpack_cells(req, dst, b.from, b.first_bit, b.cells, w.stored_elements);
    read = (b.first_bit + b.cells * w.stored_elements + 7) / 8;
  } else {
    copy_cells(req, dst, b.from, b.cells, w.stored_bytes);
  }
  if (b.file != nullptr) w.pages.note(*b.file, std::span(b.from, static_cast<std::size_t>(read)));
  const std::uint64_t before = *req.cells_done;
  *req.cells_done += b.cells;
  b = Block{};
  after_cells(req, before, w.pages);
  return true;
}

// Whether a contiguous cell is a whole stored cell that a block can hold.
bool joinable(const TsmWalk& w, const tsm::TiledCell::Contiguous& cell) {
  if (w.stored_elements == 0 || cell.element_count != w.stored_elements) return false;
  if (w.bools) return cell.bytes.size() >= (cell.bit_offset + w.stored_elements + 7) / 8;
  return cell.bit_offset == 0 && cell.bytes.size() == w.stored_bytes;
}

// Plan the run: the k-th row's cell joins the block (or starts a new one,
// after the block is copied), and the cells its placement says follow it
// in the same tile join too, up to the next page release.  Returns the rows
// taken beyond the k-th; false when the destination has no room.
std::optional<std::uint64_t> join_block(TsmWalk& w, std::uint64_t k, const tsm::TiledCell::Contiguous& cell) {
  const RawCopyRequest& req = w.req;
  Block& b = w.block;
  const std::uint64_t next_bit = b.first_bit + b.cells * (w.bools ? w.stored_elements : w.stored_bytes * 8);
  // Cells of a file read in windows join only inside one window.
  if (b.cells > 0 && cell.bytes.data() >= b.from && cell.keep == b.keep &&
      static_cast<std::uint64_t>(cell.bytes.data() - b.from) * 8 + cell.bit_offset == next_bit) {
    ++b.cells;
  } else {
    if (!copy_block(w)) return std::nullopt;
    b = Block{cell.bytes.data(), 1, tile_file(w, cell.file_seq), cell.bit_offset, cell.keep};
  }
  std::uint64_t extra = 0;
  if (req.row_step == 1) {
    extra = std::min(cell.rows_following, req.row_count - k - 1);
    const std::uint64_t total = *req.cells_done + b.cells;
    extra = std::min(extra, (kDropEveryCells - total % kDropEveryCells) % kDropEveryCells);
    b.cells += extra;
  }
  if ((*req.cells_done + b.cells) % kDropEveryCells == 0 && !copy_block(w)) return std::nullopt;
  return extra;
}

// Copy a row without a stored cell: the zeros of a never-written cell, made
// once when the first such row comes.
Result<void, TableReadError> copy_zero_cell(TsmWalk& w) {
  const RawCopyRequest& req = w.req;
  if (w.zero_cell.empty()) {
    QV_ASSIGN_OR_RETURN(w.zero_cell, default_cell_bytes(*req.column_desc));
  }
  const CellCopy c = w.bools ? copy_bool_cell(req, w.zero_cell, 0, w.stored_elements) : copy_cell(req, w.zero_cell);
  if (c != CellCopy::done) return w.bools ? bool_cell_error(req, c, w.zero_cell, 0) : cell_error(req, c, w.zero_cell);
  return {};
}

// Copy a contiguous cell of a file read in windows that no view holds
// whole: the runs of the slice (the whole cell in window-sized stretches)
// one by one, each viewed where it lies.
Result<void, TableReadError> copy_unviewed(TsmWalk& w, const tsm::TiledCell::Contiguous& cell) {
  const RawCopyRequest& req = w.req;
  if (req.bit_counts) return TableReadError::raw_refused(req.column_desc->name, "its bits are not counted in windows");
  const tsm::TsmTileFile* tile = tile_of(w, cell.file_seq);
  const bool fits = w.bools ? cell.element_count == stored_cell_elements(req) &&
                                  cell.length >= stored_bits_bytes(req, cell.bit_offset)
                            : cell.length >= stored_cell_bytes(req);
  if (tile == nullptr || !fits) {
    return w.bools ? stored_too_short(req, cell.length, stored_bits_bytes(req, cell.bit_offset))
                   : stored_too_short(req, cell.length, stored_cell_bytes(req));
  }
  std::uint8_t* dst = next_slot(req, 1);
  if (dst == nullptr) return buffer_too_small(req);
  const std::uint64_t size = req.element_size;
  const std::uint64_t unit = swap_unit(req);
  // Elements from, from + step, ... (n of them) of the cell into dst.
  auto copy = [&](std::uint64_t from, std::uint64_t n, std::uint64_t step,
                  std::uint8_t* to) -> Result<void, TableReadError> {
    const std::uint64_t span = n == 0 ? 0 : (n - 1) * step + 1;
    const std::uint64_t bit = cell.bit_offset + from;
    const std::uint64_t at = w.bools ? cell.offset + bit / 8 : cell.offset + from * size;
    const std::uint64_t bytes = w.bools ? (bit % 8 + span + 7) / 8 : span * size;
    auto viewed = tile->buffer.view(at, bytes);
    if (!viewed) return TableReadError(TsmError(FileIoError(tile->path, viewed.error(), tile->buffer.view_mapping_bytes(at, bytes))));
    if (w.bools) {
      unpack_bits_stepped(viewed->bytes.data(), bit % 8, n, step, to);
    } else {
      copy_stored_stepped(to, viewed->bytes.data(), n, size, step, unit, req.big_endian);
    }
    return {};
  };
  if (req.slice == nullptr) {
    const std::uint64_t stretch = std::max<std::uint64_t>(1, (std::uint64_t{16} << 20) / std::max<std::uint64_t>(size, 1));
    // The slot holds the cell the request expects, as the mapped path
    // copies it, whatever element count the stored cell claims.
    const std::uint64_t count = stored_cell_elements(req);
    for (std::uint64_t from = 0; from < count; from += stretch) {
      QV_TRY(copy(from, std::min(stretch, count - from), 1, dst + from * size));
    }
  } else {
    const std::uint64_t run = req.slice->run_elements;
    for (std::uint64_t start : req.slice->run_starts) {
      QV_TRY(copy(start, run, req.slice->run_step, dst));
      dst += run * size;
    }
  }
  ++*req.cells_done;
  return {};
}

// Copy a contiguous cell that no block takes (another element count).
Result<void, TableReadError> copy_contiguous(TsmWalk& w, const tsm::TiledCell::Contiguous& cell) {
  const RawCopyRequest& req = w.req;
  if (auto refused = slice_refused(req, cell.element_count)) return std::move(*refused);
  if (cell.bytes.size() < cell.length) return copy_unviewed(w, cell);
  const CellCopy c =
      w.bools ? copy_bool_cell(req, cell.bytes, cell.bit_offset, cell.element_count) : copy_cell(req, cell.bytes);
  if (c != CellCopy::done) {
    return w.bools ? bool_cell_error(req, c, cell.bytes, cell.bit_offset) : cell_error(req, c, cell.bytes);
  }
  if (const Buffer* file = tile_file(w, cell.file_seq)) w.pages.note(*file, cell.bytes);
  return {};
}

// Copy a cell cut over several tiles straight from its tiles into its
// slot: the whole cell, or only the pieces of the tiles that the slice
// covers, found from the cube's shapes (a plane or a box of a large cube
// reads only what it covers); Bool pieces are unpacked bit by bit as they
// are read.  The cell's last byte (the last byte of its last tile's part)
// lies inside the file, so no piece reaches past it: that is checked before
// anything is written, and each piece again before it is read.
Result<void, TableReadError> copy_runs(TsmWalk& w, const tsm::TiledCell::Runs& runs, const TsmCube& cube) {
  const RawCopyRequest& req = w.req;
  if (req.bit_counts) return TableReadError::raw_refused(req.column_desc->name, "its bits are not counted across tiles");
  if (auto refused = slice_refused(req, runs.element_count)) return std::move(*refused);
  if (runs.element_count != w.stored_elements) {
    return w.bools ? stored_too_short(req, (runs.element_count + 7) / 8, (w.stored_elements + 7) / 8)
                   : stored_too_short(req, runs.element_count * req.element_size, w.stored_bytes);
  }
  const std::uint64_t have = runs.file_size;
  if (runs.end() > have) return TableReadError(TsmError::index_out_of_range(runs.base, runs.end() - runs.base, have));
  if (w.pieces_of != &cube) {
    const std::uint64_t row_axes = w.file.header().type_name == "TiledCellStMan" ? 0 : 1;
    if (!w.pieces.reset(cube, row_axes)) {
      return TableReadError(TsmError::invalid_geometry(cube.cube_shape, cube.tile_shape));
    }
    w.pieces_of = &cube;
  }
  std::uint8_t* dst = next_slot(req, 1);
  if (dst == nullptr) return buffer_too_small(req);
  const std::uint64_t size = req.element_size;  // of the destination's elements (a Bool one byte)
  const std::uint64_t unit = swap_unit(req);
  // Null for a file read in windows: each piece is then viewed in its window.
  const std::uint8_t* data = runs.data.empty() ? nullptr : runs.data.data();
  Buffer::View hold;
  std::uint64_t lo = have;
  std::uint64_t hi = 0;
  std::optional<TsmError> outside;
  // The elements from, from + step, ... (n of them) of the cell: the pieces
  // of the stretch they span, each giving the elements of the step it holds.
  auto stretch = [&](std::uint64_t from, std::uint64_t n, std::uint64_t step) {
    const std::uint64_t span = n == 0 ? 0 : (n - 1) * step + 1;
    w.pieces.each(from, span, [&](std::uint64_t tile, std::uint64_t piece_at, std::uint64_t piece_pos,
                                  std::uint64_t piece_count) {
      // The first element of the step in the piece, and how many it holds.
      const std::uint64_t skip = (step - piece_pos % step) % step;
      if (skip >= piece_count) return;
      const std::uint64_t at = piece_at + skip;
      const std::uint64_t pos = (piece_pos + skip) / step;
      const std::uint64_t count = (piece_count - skip - 1) / step + 1;
      const std::uint64_t covered = (count - 1) * step + 1;  // elements of the piece read
      const std::uint64_t tile_at = runs.base + runs.tile_bytes * tile;
      const std::uint64_t bit = w.bools ? tile_at * 8 + runs.start + at : 0;
      const std::uint64_t src = w.bools ? bit / 8 : tile_at + (runs.start + at) * size;
      const std::uint64_t bytes = w.bools ? (bit % 8 + covered + 7) / 8 : covered * size;
      if (outside || src > have || bytes > have - src) {
        if (!outside) outside = TsmError::index_out_of_range(src, bytes, have);
        return;
      }
      const std::uint8_t* from_ptr = data + src;
      if (data == nullptr) {
        auto viewed = runs.bytes_at(src, bytes, hold);
        if (!viewed) {
          outside = std::move(viewed).error();
          return;
        }
        from_ptr = *viewed;
      }
      if (w.bools) {
        unpack_bits_stepped(from_ptr, bit % 8, count, step, dst + pos);
      } else {
        copy_stored_stepped(dst + pos * size, from_ptr, count, size, step, unit, req.big_endian);
      }
      lo = std::min(lo, src);
      hi = std::max(hi, src + bytes);
    });
  };
  if (req.slice == nullptr) {
    stretch(0, runs.element_count, 1);
  } else {
    const std::uint64_t run = req.slice->run_elements;
    for (std::uint64_t start : req.slice->run_starts) {
      if (outside) break;
      stretch(start, run, req.slice->run_step);
      dst += run * size;
    }
  }
  if (outside) return TableReadError(std::move(*outside));
  if (const Buffer* file = tile_file(w, runs.file_seq); file != nullptr && data != nullptr && lo < hi) {
    w.pages.note(*file, runs.data.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)));
  }
  ++*req.cells_done;
  return {};
}

Result<void, TableReadError> walk_tsm(const RawCopyRequest& req, const TsmSource& src, PageDropper& pages) {
  TsmWalk w{req, *src.file, pages};
  w.bools = req.column_desc->data_type == DataType::Bool;
  w.stored_elements = stored_cell_elements(req);
  w.stored_bytes = stored_cell_bytes(req);
  for (std::uint64_t k = 0; k < req.row_count; ++k) {
    auto place = w.file.cell_place(req.column_desc->data_type, row_of(req, k));
    if (!place) {
      if (!copy_block(w)) return buffer_too_small(req);
      return TableReadError(std::move(place).error());
    }
    const auto* whole = *place ? std::get_if<tsm::TiledCell::Contiguous>(&(*place)->cell.form) : nullptr;
    if (whole != nullptr && joinable(w, *whole)) {
      std::optional<std::uint64_t> extra = join_block(w, k, *whole);
      if (!extra) return buffer_too_small(req);
      k += *extra;
      continue;
    }
    if (!copy_block(w)) return buffer_too_small(req);
    if (!*place) {
      QV_TRY(copy_zero_cell(w));
    } else if (whole != nullptr) {
      QV_TRY(copy_contiguous(w, *whole));
    } else {
      QV_TRY(copy_runs(w, std::get<tsm::TiledCell::Runs>((*place)->cell.form), *(*place)->cube));
    }
    after_cells(req, *req.cells_done - 1, pages);
  }
  if (!copy_block(w)) return buffer_too_small(req);
  return {};
}

Result<void, TableReadError> tsm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  return walk_tsm(req, tsm_source(source), pages);
}

Result<DmDescription, TableDatError> tsm_column_describe(const void* files, const DataManager&) {
  const tsm::TsmHeader& h = static_cast<const tsm::TsmFile*>(files)->header();
  return DmDescription{DmSpec{column_spec(h)}, h.hypercolumn};
}

Result<DmDescription, TableDatError> tsm_shape_describe(const void* files, const DataManager& dm) {
  const tsm::TsmHeader& h = static_cast<const tsm::TsmFile*>(files)->header();
  QV_ASSIGN_OR_RETURN(DmSpec::TiledShapeStMan spec, shape_spec(h, dm.seq));
  return DmDescription{DmSpec{std::move(spec)}, h.hypercolumn};
}

// ---- Building the files of a new table, and again for an existing manager

// The tile file, written as it is put together.
BuiltManager::SideFile tile_side_file(const tsm::TsmData& built) {
  return BuiltManager::SideFile{fmt::format("_TSM{}", built.tiled_shape), {},
                                [tiles = built.tile_data](const datafile::FileOut& out) {
                                  return tiles.write_to(out);
                                }};
}

// A tiled manager keeps nothing in table.dat; its cells go to one tile file.
Result<BuiltManager, TableCreateError> tsm_build(std::string_view type_name, std::uint32_t seq,
                                                 const std::string& name, std::uint64_t nrow,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(tsm::TsmData built, tsm::build_tsm_data(type_name, seq, name, desc, values, positions,
                                                              /*big_endian=*/false, nrow));
  return BuiltManager{.data = std::move(built.header), .tiles = tile_side_file(built)};
}

// The cells of the column given encoded or by a fill (see StreamedColumns);
// encoded cells are handed on as a fill of their own.
Result<BuiltManager, TableCreateError> tsm_build_encoded(std::uint32_t seq, const std::string& name, std::uint64_t nrow,
                                                         const TableDesc& desc,
                                                         const std::vector<std::vector<RecordValue>>& values,
                                                         const std::vector<std::size_t>& positions,
                                                         const EncodedColumns& encoded,
                                                         const StreamedColumns* fills) {
  if (positions.empty()) return TableCreateError::from_text("a tiled manager without a column");
  const std::size_t col = positions.front();
  const ColumnDesc& column = desc.columns[col];
  const std::string& type = column.data_manager_type;
  auto own = std::make_shared<CellFill>();
  if (fills != nullptr && col < fills->size() && (*fills)[col]) {
    *own = (*fills)[col];
  } else if (col < encoded.size() && encoded[col]) {
    const std::uint64_t cell = encoded[col]->size() / std::max<std::uint64_t>(nrow, 1);
    *own = [bytes = &*encoded[col], cell](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
      if ((first + count) * cell > bytes->size()) return std::make_error_code(std::errc::invalid_argument);
      std::copy_n(bytes->data() + first * cell, count * cell, out);
      return std::error_code();
    };
  }
  QV_ASSIGN_OR_RETURN(tsm::TsmData built, tsm::build_tsm_data(type, seq, name, desc, values, positions,
                                                              /*big_endian=*/false, nrow, *own ? own.get() : nullptr));
  BuiltManager out{.data = std::move(built.header), .tiles = tile_side_file(built)};
  // The fill lives as long as the tile file's writer.
  out.tiles->write = [write = std::move(out.tiles->write), own](const datafile::FileOut& file) { return write(file); };
  return out;
}

// The first column only, in the table's byte order.
Result<RebuiltManager, StorageError> tsm_rebuild(const DataManager& dm, std::uint64_t,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& cols, bool big_endian,
                                                 journal::FlushWriter&, const StreamedColumns*) {
  QV_ASSIGN_OR_RETURN(tsm::TsmData built, as_storage(tsm::build_tsm_data(dm.type_name, dm.seq, dm.type_name, desc,
                                                                         values, {cols.front()}, big_endian)));
  return RebuiltManager{.data = std::move(built.header), .tiles = tile_side_file(built)};
}

// The tile files against their header's lengths (TsmFile::check_lengths).
Result<void, StorageError> tsm_check_lengths(const std::filesystem::path& dir, std::uint32_t seq, bool,
                                             Unopened unopened) {
  return TsmFile::check_lengths(dir, seq, unopened);
}

// The entry of one tiled type.
constexpr StorageManagerOps tiled_ops(std::string_view type_name, bool writable,
                                      decltype(StorageManagerOps::describe) describe, bool buildable) {
  return {.type_name = type_name, .writable = writable, .tiled = true, .reader_name = "tiled storage manager",
          .open = open_files<TsmFile>, .rows_held = tsm_rows_held,
          .check_column = tsm_check_column,
          .check_lengths = tsm_check_lengths, .read_cell = tsm_read_cell,
          .read_cells = tsm_read_cells, .raw_serves = tsm_raw_serves, .cell_shape = tsm_cell_shape,
          .stored_cell_rows = tsm_stored_cell_rows,
          .raw_copy = tsm_raw_copy, .raw_counts_bits = true, .drop_pages = tsm_drop_pages, .describe = describe,
          .build = buildable ? tsm_build : nullptr, .builds_defaults = true,
          .build_encoded = buildable ? tsm_build_encoded : nullptr,
          .takes_encoded = buildable ? tsm::takes_encoded_cells : nullptr,
          .max_rows = kMaxWrittenRows, .unstorable = writable ? tsm_unstorable : not_writable,
          .patch = tsm_patch, .rebuild = tsm_rebuild, .rebuilds_big_endian = true, .first_column_only = true,
          .patches_slices = tsm::patches_slices, .grow = writable ? tsm_grow : nullptr};
}

}  // namespace

const StorageManagerOps& tiled_column_entry() {
  static constexpr StorageManagerOps kEntry = tiled_ops(kTiledColumn, true, tsm_column_describe, true);
  return kEntry;
}

const StorageManagerOps& tiled_shape_entry() {
  static constexpr StorageManagerOps kEntry = tiled_ops(kTiledShape, true, tsm_shape_describe, true);
  return kEntry;
}

const StorageManagerOps& tiled_cell_entry() {
  static constexpr StorageManagerOps kEntry = tiled_ops(kTiledCell, false, nullptr, false);
  return kEntry;
}

}  // namespace qv::tsm
