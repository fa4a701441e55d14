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
// hypercube of a table that had no rows.
Result<bool, StorageError> tsm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                    std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                    std::uint64_t new_nrow, bool big_endian, bool check_only,
                                    FlushCarry& carry, journal::FlushWriter& writer) {
  if (cols.size() != 1) return false;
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

void tsm_drop_pages(const void* files) {
  for (const tsm::TsmTileFile& tile : static_cast<const tsm::TsmFile*>(files)->tile_files()) tile.buffer.drop_pages();
}

// ---------------------------------------------------------------------------
// Tiled managers

Result<void, TableReadError> walk_tsm(const RawCopyRequest& req, const TsmSource& src, PageDropper& pages) {
  const ColumnDesc& col = *req.column_desc;
  const bool bools = col.data_type == DataType::Bool;
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> zero_cell, default_cell_bytes(col));
  std::vector<std::uint8_t> gathered;  // reused by every cell cut over several tiles
  std::vector<BoolElem> unpacked;      // the same for Bool cells
  // The mapped tile file of a sequence number (placements name it).
  auto tile_file = [&](std::int32_t seq) -> const Buffer* {
    for (const tsm::TsmTileFile& tile : src.file->tile_files()) {
      if (tile.seq == seq) return &tile.buffer;
    }
    return nullptr;
  };
  // Whole cells that follow one another in a tile file (the rows of one
  // tile) are copied as one block, up to the next page release.
  // Bool cells of one tile likewise follow one another bit after bit and
  // are unpacked as one run.
  const std::uint64_t need = stored_cell_bytes(req);
  struct Pending {
    const std::uint8_t* from = nullptr;
    std::uint64_t cells = 0;
    const Buffer* file = nullptr;
    std::uint64_t first_bit = 0;  // Bool cells: the first cell's bit in from[0]
  } pending;
  auto flush = [&]() -> bool {  // false: the destination has no room
    if (pending.cells == 0) return true;
    std::uint8_t* dst = next_slot(req, pending.cells);
    if (dst == nullptr) return false;
    std::uint64_t read = pending.cells * need;
    if (bools) {
      // The cells' bytes were checked against the file when each was placed.
      tsm::unpack_bits(pending.from, pending.first_bit, pending.cells * req.per_cell, reinterpret_cast<BoolElem*>(dst));
      read = (pending.first_bit + pending.cells * req.per_cell + 7) / 8;
    } else {
      copy_cells(req, dst, pending.from, pending.cells, need);
    }
    if (pending.file != nullptr) pages.note(*pending.file, std::span(pending.from, read));
    const std::uint64_t before = *req.cells_done;
    *req.cells_done += pending.cells;
    pending = Pending{};
    after_cells(req, before, pages);
    return true;
  };
  // The cells of the rows after the k-th that its placement says lie right
  // after it join the pending block without being placed one by one, up to
  // the next page release; returns how many joined.
  auto take_following = [&](std::uint64_t k, const tsm::TiledCell::Contiguous& cell) -> std::uint64_t {
    if (req.row_step != 1) return 0;
    std::uint64_t extra = std::min(cell.rows_following, req.row_count - k - 1);
    const std::uint64_t total = *req.cells_done + pending.cells;
    extra = std::min(extra, (kDropEveryCells - total % kDropEveryCells) % kDropEveryCells);
    pending.cells += extra;
    return extra;
  };
  for (std::uint64_t k = 0; k < req.row_count; ++k) {
    auto place = src.file->cell_place(col.data_type, row_of(req, k));
    if (!place) {
      if (!flush()) return buffer_too_small(req);
      return TableReadError(std::move(place).error());
    }
    const auto* whole = *place ? std::get_if<tsm::TiledCell::Contiguous>(&(*place)->cell.form) : nullptr;
    if (bools && whole != nullptr && whole->element_count == req.per_cell && req.per_cell > 0 &&
        whole->bytes.size() >= (whole->bit_offset + req.per_cell + 7) / 8) {
      const std::uint64_t next_bit = pending.first_bit + pending.cells * req.per_cell;
      if (pending.cells > 0 && whole->bytes.data() >= pending.from &&
          static_cast<std::uint64_t>(whole->bytes.data() - pending.from) * 8 + whole->bit_offset == next_bit) {
        ++pending.cells;
      } else {
        if (!flush()) return buffer_too_small(req);
        pending = Pending{whole->bytes.data(), 1, tile_file(whole->file_seq), whole->bit_offset};
      }
      k += take_following(k, *whole);
      if ((*req.cells_done + pending.cells) % kDropEveryCells == 0 && !flush()) return buffer_too_small(req);
      continue;
    }
    if (!bools && whole != nullptr && whole->bytes.size() == need && need > 0 && !slice_refused(req, whole->element_count)) {
      if (pending.cells > 0 && pending.from + pending.cells * need == whole->bytes.data()) {
        ++pending.cells;
      } else {
        if (!flush()) return buffer_too_small(req);
        pending = Pending{whole->bytes.data(), 1, tile_file(whole->file_seq)};
      }
      if (whole->bit_offset == 0) k += take_following(k, *whole);
      if ((*req.cells_done + pending.cells) % kDropEveryCells == 0 && !flush()) return buffer_too_small(req);
      continue;
    }
    if (!flush()) return buffer_too_small(req);
    if (!*place) {
      const CellCopy c = bools ? copy_bool_cell(req, zero_cell, 0, req.per_cell) : copy_cell(req, zero_cell);
      if (c != CellCopy::done) return bools ? bool_cell_error(req, c, zero_cell, 0) : cell_error(req, c, zero_cell);
    } else if (const auto* range = std::get_if<tsm::TiledCell::Contiguous>(&(*place)->cell.form)) {
      if (auto refused = slice_refused(req, range->element_count)) return std::move(*refused);
      const CellCopy c = bools ? copy_bool_cell(req, range->bytes, range->bit_offset, range->element_count)
                               : copy_cell(req, range->bytes);
      if (c != CellCopy::done) {
        return bools ? bool_cell_error(req, c, range->bytes, range->bit_offset) : cell_error(req, c, range->bytes);
      }
      if (const Buffer* file = tile_file(range->file_seq)) pages.note(*file, range->bytes);
    } else {
      const auto& runs = std::get<tsm::TiledCell::Runs>((*place)->cell.form);
      if (auto refused = slice_refused(req, runs.element_count)) return std::move(*refused);
      if (const Buffer* file = tile_file(runs.file_seq); file != nullptr && runs.base < runs.end() &&
                                                          runs.end() <= runs.data.size()) {
        pages.note(*file, runs.data.subspan(static_cast<std::size_t>(runs.base),
                                            static_cast<std::size_t>(runs.end() - runs.base)));
      }
      if (bools) {
        if (runs.element_count != req.per_cell) {
          return stored_too_short(req, (runs.element_count + 7) / 8, (req.per_cell + 7) / 8);
        }
        // Unpacked aside first, so that a run outside the file writes nothing.
        unpacked.assign(static_cast<std::size_t>(req.per_cell), BoolElem{});
        auto done = runs.unpack_bools(unpacked);
        if (!done) return TableReadError(std::move(done).error());
        std::uint8_t* dst = next_slot(req, 1);
        if (dst == nullptr) return buffer_too_small(req);
        std::memcpy(dst, unpacked.data(), unpacked.size());
        ++*req.cells_done;
      } else {
        auto filled = runs.gather_bytes(gathered);
        if (!filled) return TableReadError(std::move(filled).error());
        if (CellCopy c = copy_cell(req, gathered); c != CellCopy::done) return cell_error(req, c, gathered);
      }
    }
    after_cells(req, *req.cells_done - 1, pages);
  }
  if (!flush()) return buffer_too_small(req);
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

// A tiled manager keeps nothing in table.dat; its cells go to one tile file.
Result<BuiltManager, TableCreateError> tsm_build(std::string_view type_name, std::uint32_t seq,
                                                 const std::string& name, std::uint64_t,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(tsm::TsmData built, tsm::build_tsm_data(type_name, seq, name, desc, values, positions,
                                                              /*big_endian=*/false));
  return BuiltManager{.data = std::move(built.header),
                      .tiles = BuiltManager::SideFile{fmt::format("_TSM{}", built.tiled_shape),
                                                      std::move(built.tile_data)}};
}

// The first column only, in the table's byte order.
Result<RebuiltManager, StorageError> tsm_rebuild(const DataManager& dm, std::uint64_t,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& cols, bool big_endian,
                                                 journal::FlushWriter&) {
  QV_ASSIGN_OR_RETURN(tsm::TsmData built, as_storage(tsm::build_tsm_data(dm.type_name, dm.seq, dm.type_name, desc,
                                                                         values, {cols.front()}, big_endian)));
  return RebuiltManager{.data = std::move(built.header),
                        .tiles = BuiltManager::SideFile{fmt::format("_TSM{}", built.tiled_shape),
                                                        std::move(built.tile_data)}};
}

// The entry of one tiled type.
constexpr StorageManagerOps tiled_ops(std::string_view type_name, bool writable,
                                      decltype(StorageManagerOps::describe) describe, bool buildable) {
  return {.type_name = type_name, .writable = writable, .tiled = true, .reader_name = "tiled storage manager",
          .open = open_files<TsmFile>, .rows_held = tsm_rows_held,
          .check_column = tsm_check_column, .read_cell = tsm_read_cell,
          .read_cells = tsm_read_cells, .raw_serves = tsm_raw_serves, .raw_copy = tsm_raw_copy,
          .drop_pages = tsm_drop_pages, .describe = describe, .build = buildable ? tsm_build : nullptr,
          .unstorable = writable ? tsm_unstorable : not_writable,
          .patch = tsm_patch, .rebuild = tsm_rebuild, .rebuilds_big_endian = true, .first_column_only = true,
          .grow = writable ? tsm_grow : nullptr};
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
