// The registered storage managers.
#include "table/storage_manager.h"

#include <algorithm>

#include "ism/builder.h"
#include "ism/file.h"
#include "ism/update.h"
#include "ssm/builder.h"
#include "ssm/encode.h"
#include "ssm/file.h"
#include "ssm/grow.h"
#include "ssm/patch.h"
#include "tsm/builder.h"
#include "tsm/grow.h"
#include "tsm/layout.h"
#include "tsm/patch.h"
#include "tsm/tsm_file.h"
#include "table/format_entries.h"
#include "util/format.h"

namespace qv::table {

namespace {

std::optional<std::string_view> ssm_unstorable(const ColumnDesc&) { return std::nullopt; }

std::optional<std::string_view> ism_unstorable(const ColumnDesc& column) {
  if (column.kind.is_scalar() && column.data_type != DataType::String) return std::nullopt;
  return "it stores only scalar columns of types other than string";
}

std::optional<std::string_view> tsm_unstorable(const ColumnDesc& column) {
  const bool fixed = column.shape && !column.shape->empty() &&
                     std::all_of(column.shape->begin(), column.shape->end(),
                                 [](std::int64_t len) { return len > 0; });
  if (column.kind.is_array() && fixed && tsm::element_bits(column.data_type)) return std::nullopt;
  return "it stores only numeric or boolean arrays of a fixed shape without empty axes";
}

std::optional<std::string_view> not_writable(const ColumnDesc&) {
  return "quorvel cannot write that data manager";
}

// The manager's own error, carried as the table engine's Storage error.
template <class T, class E>
Result<T, WriteTableError> as_storage(Result<T, E>&& done) {
  if (!done) return WriteTableError::storage(std::move(done).error());
  return std::move(*done);
}

Result<PatchOutcome, WriteTableError> ssm_patch(const std::filesystem::path& dir,
                                                const DataManager& dm,
                                                std::span<const ColumnEdits> cols, std::uint64_t,
                                                bool big_endian, FlushCarry& carry) {
  return as_storage(ssm::patch_columns(dir, dm.seq, dm.standard_stman(), cols, big_endian, carry.kept));
}

// The patch serves the manager's first column only (callers send a manager
// with other written columns to a rewrite).
Result<PatchOutcome, WriteTableError> tsm_patch(const std::filesystem::path& dir,
                                                const DataManager& dm,
                                                std::span<const ColumnEdits> cols,
                                                std::uint64_t nrow, bool big_endian, FlushCarry&) {
  if (cols.empty()) return PatchOutcome::Patched;
  return as_storage(tsm::patch_column(dir, dm.seq, cols[0], nrow, big_endian));
}

// The written cells as the IncrementalStMan update stores them, or none when
// one cannot be encoded (a text among them included).
std::optional<ism::PendingCells> ism_encoded(std::span<const ColumnEdits> cols, bool big_endian) {
  ism::PendingCells pending;
  for (const ColumnEdits& edits : cols) {
    std::vector<ism::PendingCell>& list = pending.emplace_back();
    for (const auto& [row, value] : edits.cells) {
      if (edits.column->data_type == DataType::String) return std::nullopt;
      auto bytes = ssm::encode_scalar_cell(big_endian, edits.column->maxlen, edits.column->data_type, *value);
      if (!bytes) return std::nullopt;
      list.push_back({row, std::move(*bytes)});
    }
  }
  return pending;
}

// The described columns of a manager, in its column order.
std::vector<ColumnDesc> descs_of(std::span<const ColumnEdits> cols) {
  std::vector<ColumnDesc> out;
  out.reserve(cols.size());
  for (const ColumnEdits& edits : cols) out.push_back(*edits.column);
  return out;
}

// The cells are written back by the update, over the same row count.
Result<PatchOutcome, WriteTableError> ism_patch(const std::filesystem::path& dir, const DataManager& dm,
                                                std::span<const ColumnEdits> cols, std::uint64_t nrow,
                                                bool big_endian, FlushCarry& carry) {
  // The update takes no String column; a text is not encoded (maxlen bytes
  // wide) only to be refused.
  for (const ColumnEdits& edits : cols) {
    if (edits.column->data_type == DataType::String) return PatchOutcome::Rebuild;
  }
  std::optional<ism::PendingCells> pending = ism_encoded(cols, big_endian);
  if (!pending) return PatchOutcome::Rebuild;
  QV_ASSIGN_OR_RETURN(const bool done, as_storage(ism::ism_update(dir, dm.seq, big_endian, descs_of(cols),
                                                                  nrow, nrow, *pending, false, carry.kept)));
  return done ? PatchOutcome::Patched : PatchOutcome::Rebuild;
}

// Growth writes defaults into the new rows; the written cells follow by the
// patch of the next flush step.
Result<bool, WriteTableError> ssm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                       std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                       std::uint64_t new_nrow, bool big_endian, bool check_only,
                                       FlushCarry& carry) {
  const ssm::StandardStMan* blob = dm.standard_stman();
  if (blob == nullptr) return false;
  return as_storage(ssm::ssm_grow(dir, dm.seq, big_endian, *blob, descs_of(cols), old_nrow, new_nrow,
                                  check_only, carry.kept));
}

// The written cells ride along with the growth, so that the file is
// updated once: the preserving flush that follows finds them stored and
// writes nothing.  Cells the update cannot take leave the growth to
// defaults alone and the cells to the preserving flush.
Result<bool, WriteTableError> ism_grow(const std::filesystem::path& dir, const DataManager& dm,
                                       std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                       std::uint64_t new_nrow, bool big_endian, bool check_only,
                                       FlushCarry& carry) {
  const std::vector<ColumnDesc> descs = descs_of(cols);
  std::optional<ism::PendingCells> pending;
  if (!check_only) pending = ism_encoded(cols, big_endian);
  if (pending) {
    QV_ASSIGN_OR_RETURN(const bool done, as_storage(ism::ism_update(dir, dm.seq, big_endian, descs, old_nrow,
                                                                    new_nrow, *pending, false, carry.kept)));
    if (done) return true;
  }
  return as_storage(
      ism::ism_update(dir, dm.seq, big_endian, descs, old_nrow, new_nrow, {}, check_only, carry.kept));
}

// One column only; the first written array's shape sizes the first
// hypercube of a table that had no rows.
Result<bool, WriteTableError> tsm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                       std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                       std::uint64_t new_nrow, bool big_endian, bool check_only,
                                       FlushCarry& carry) {
  if (cols.size() != 1) return false;
  std::optional<std::vector<std::int64_t>> first_shape;
  for (const auto& [row, value] : cols[0].cells) {
    const ArrayValue* array = value->as_array();
    if (array == nullptr || array->shape.empty()) continue;
    first_shape.emplace(array->shape.rbegin(), array->shape.rend());
    break;
  }
  return as_storage(tsm::tsm_grow(dir, dm.seq, big_endian, dm.type_name, *cols[0].column, old_nrow,
                                  new_nrow, first_shape, check_only, carry.kept));
}

// ---- Opening and checking the files of a snapshot

template <class File>
Result<std::shared_ptr<const void>, TableDatError> open_files(const std::filesystem::path& dir,
                                                              std::uint32_t seq, bool big_endian) {
  auto file = File::open(dir, seq, big_endian);
  if (!file) return TableDatError::storage(file.error().message());
  return std::shared_ptr<const void>(std::make_shared<const File>(std::move(*file)));
}

std::optional<std::uint64_t> ssm_rows_held(const void* files) {
  std::optional<std::uint64_t> fewest;
  for (const ssm::SsmIndex& index : static_cast<const ssm::StandardStManFile*>(files)->indices()) {
    if (!fewest || index.rows_covered() < *fewest) fewest = index.rows_covered();
  }
  return fewest;
}
bool ssm_rows_deferred(const void* files) {
  return !static_cast<const ssm::StandardStManFile*>(files)->indices_parsed();
}
std::optional<std::uint64_t> ism_rows_held(const void* files) {
  return static_cast<const ism::IsmFile*>(files)->index().rows_covered();
}
std::optional<std::uint64_t> tsm_rows_held(const void* files) {
  return static_cast<const tsm::TsmFile*>(files)->header().row_count;
}

// A fixed-width text must lie inside one bucket of its file: its maxlen
// sizes every read and growth of the column.
Result<void, TableDatError> ssm_check_column(const std::filesystem::path& dir, const void* files,
                                             const DataManager& dm, const ColumnDesc& column,
                                             std::uint64_t slot) {
  if (column.kind.is_array() || column.data_type != DataType::String || column.maxlen < 1) return {};
  const ssm::StandardStMan* blob = dm.standard_stman();
  if (blob == nullptr) return {};
  const auto& file = *static_cast<const ssm::StandardStManFile*>(files);
  const std::uint64_t offset = slot < blob->offsets.size() ? blob->offsets[slot] : 0;
  const std::uint64_t bucket = file.header().bucket_size;
  const std::uint64_t room = std::min<std::uint64_t>(offset < bucket ? bucket - offset : 0, file.data().size());
  if (static_cast<std::uint64_t>(column.maxlen) > room) {
    return TableDatError::storage(fmt::format("{}: maxlen {} of column {} exceeds the {} bytes a cell of table.f{} can hold",
                                              dir.string(), column.maxlen, column.name, room, dm.seq));
  }
  return {};
}

// The hypercubes' cell shapes, read from the header, against the column.
Result<void, TableDatError> tsm_check_column(const std::filesystem::path& dir, const void* files,
                                             const DataManager&, const ColumnDesc& column, std::uint64_t) {
  Result<void, TsmError> checked = tsm::check_cell_shapes(*static_cast<const tsm::TsmFile*>(files), column);
  if (!checked) return TableDatError::storage(fmt::format("{}: {}", dir.string(), checked.error().message()));
  return {};
}

std::optional<std::string_view> ssm_unreadable(const DataManager* dm) {
  if (dm == nullptr || dm->standard_stman() == nullptr) return "no spec";
  return std::nullopt;
}

// ---- Reading

bool ssm_raw_serves(const ColumnDesc& col) { return col.data_type != DataType::Bool || !col.kind.is_array(); }
bool ism_raw_serves(const ColumnDesc& col) { return !col.kind.is_array(); }
bool tsm_raw_serves(const ColumnDesc& col) { return col.kind.is_array(); }

void ssm_drop_pages(const void* files) {
  const auto& file = *static_cast<const ssm::StandardStManFile*>(files);
  file.data().drop_pages();
  if (file.array_file()) file.array_file()->drop_pages();
}
void ism_drop_pages(const void* files) { static_cast<const ism::IsmFile*>(files)->buffer().drop_pages(); }
void tsm_drop_pages(const void* files) {
  for (const tsm::TsmTileFile& tile : static_cast<const tsm::TsmFile*>(files)->tile_files()) tile.buffer.drop_pages();
}

// ---- Building the files of a new table

Result<BuiltManager, TableCreateError> ssm_build(std::string_view, std::uint32_t, const std::string& name,
                                                 std::uint64_t nrow, const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(ssm::SsmBuild built, ssm::build_ssm_data(nrow, name, desc, values, positions));
  BuiltManager out{.blob = ssm::write_standard_stman(built.blob), .data = std::move(built.data_file)};
  if (built.array_file) out.extra = BuiltManager::SideFile{"i", std::move(*built.array_file)};
  return out;
}

Result<BuiltManager, TableCreateError> ssm_build_encoded(const std::string& name, std::uint64_t nrow,
                                                         const TableDesc& desc,
                                                         const std::vector<std::vector<RecordValue>>& values,
                                                         const std::vector<std::size_t>& positions,
                                                         const EncodedColumns& encoded) {
  QV_ASSIGN_OR_RETURN(ssm::SsmBuild built, ssm::build_ssm_data(nrow, name, desc, values, positions, &encoded));
  BuiltManager out{.blob = ssm::write_standard_stman(built.blob), .data = std::move(built.data_file)};
  if (built.array_file) out.extra = BuiltManager::SideFile{"i", std::move(*built.array_file)};
  return out;
}

Result<BuiltManager, TableCreateError> ism_build(std::string_view, std::uint32_t, const std::string& name,
                                                 std::uint64_t nrow, const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> built, ism::build_ism_data(nrow, desc, values, positions));
  return BuiltManager{.blob = ism::write_ism_blob(name), .data = std::move(built)};
}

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

// ---- Rebuilding the files of an existing manager

Result<RebuiltManager, WriteTableError> ssm_rebuild(const DataManager& dm, std::uint64_t nrow,
                                                    const TableDesc& desc,
                                                    const std::vector<std::vector<RecordValue>>& values,
                                                    const std::vector<std::size_t>& cols, bool) {
  const std::string name = dm.standard_stman() != nullptr ? dm.standard_stman()->name : dm.type_name;
  QV_ASSIGN_OR_RETURN(ssm::SsmBuild built, as_storage(ssm::build_ssm_data(nrow, name, desc, values, cols)));
  RebuiltManager out{.data = std::move(built.data_file), .blob = DataManagerBlob(std::move(built.blob))};
  if (built.array_file) out.extra = BuiltManager::SideFile{"i", std::move(*built.array_file)};
  return out;
}

Result<RebuiltManager, WriteTableError> ism_rebuild(const DataManager&, std::uint64_t nrow,
                                                    const TableDesc& desc,
                                                    const std::vector<std::vector<RecordValue>>& values,
                                                    const std::vector<std::size_t>& cols, bool) {
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> built, as_storage(ism::build_ism_data(nrow, desc, values, cols)));
  return RebuiltManager{.data = std::move(built)};
}

// The first column only, in the table's byte order.
Result<RebuiltManager, WriteTableError> tsm_rebuild(const DataManager& dm, std::uint64_t,
                                                    const TableDesc& desc,
                                                    const std::vector<std::vector<RecordValue>>& values,
                                                    const std::vector<std::size_t>& cols, bool big_endian) {
  QV_ASSIGN_OR_RETURN(tsm::TsmData built, as_storage(tsm::build_tsm_data(dm.type_name, dm.seq, dm.type_name, desc,
                                                                         values, {cols.front()}, big_endian)));
  return RebuiltManager{.data = std::move(built.header),
                        .tiles = BuiltManager::SideFile{fmt::format("_TSM{}", built.tiled_shape),
                                                        std::move(built.tile_data)}};
}

constexpr StorageManagerOps ssm_ops() {
  return {.type_name = "StandardStMan", .writable = true, .tiled = false, .reader_name = "StandardStMan",
          .open = open_files<ssm::StandardStManFile>, .rows_held = ssm_rows_held,
          .rows_deferred = ssm_rows_deferred,
          .check_column = ssm_check_column, .unreadable = ssm_unreadable, .read_cell = ssm_read_cell,
          .read_cells = ssm_read_cells, .raw_serves = ssm_raw_serves, .raw_copy = ssm_raw_copy,
          .drop_pages = ssm_drop_pages, .describe = ssm_describe, .build = ssm_build, .builds_defaults = true,
          .build_encoded = ssm_build_encoded, .takes_encoded = ssm::takes_encoded_cells, .unstorable = ssm_unstorable,
          .patch = ssm_patch, .rebuild = ssm_rebuild, .grow = ssm_grow};
}

constexpr StorageManagerOps ism_ops() {
  return {.type_name = "IncrementalStMan", .writable = true, .tiled = false, .reader_name = "IncrementalStMan",
          .open = open_files<ism::IsmFile>, .rows_held = ism_rows_held, .read_cell = ism_read_cell,
          .read_cells = ism_read_cells, .raw_serves = ism_raw_serves, .raw_copy = ism_raw_copy,
          .drop_pages = ism_drop_pages, .describe = ism_describe, .build = ism_build, .unstorable = ism_unstorable, .patch = ism_patch, .rebuild = ism_rebuild, .grow = ism_grow};
}

constexpr StorageManagerOps tsm_ops(std::string_view type_name, bool writable,
                                    decltype(StorageManagerOps::describe) describe, bool buildable) {
  return {.type_name = type_name, .writable = writable, .tiled = true, .reader_name = "tiled storage manager",
          .open = open_files<tsm::TsmFile>, .rows_held = tsm_rows_held,
          .check_column = tsm_check_column, .read_cell = tsm_read_cell,
          .read_cells = tsm_read_cells, .raw_serves = tsm_raw_serves, .raw_copy = tsm_raw_copy,
          .drop_pages = tsm_drop_pages, .describe = describe, .build = buildable ? tsm_build : nullptr,
          .unstorable = writable ? tsm_unstorable : not_writable,
          .patch = tsm_patch, .rebuild = tsm_rebuild, .rebuilds_big_endian = true, .first_column_only = true,
          .grow = writable ? tsm_grow : nullptr};
}

const StorageManagerOps kManagers[] = {
    ssm_ops(),
    ism_ops(),
    tsm_ops(tsm::kTiledColumn, true, tsm_column_describe, true),
    tsm_ops(tsm::kTiledShape, true, tsm_shape_describe, true),
    tsm_ops(tsm::kTiledCell, false, nullptr, false),
};

}  // namespace

const StorageManagerOps* find_storage_manager(std::string_view type_name) {
  for (const StorageManagerOps& ops : kManagers) {
    if (ops.type_name == type_name) return &ops;
  }
  return nullptr;
}

std::span<const StorageManagerOps> storage_managers() { return kManagers; }

std::optional<std::string_view> unstorable_column(const ColumnDesc& column) {
  const StorageManagerOps* ops = find_storage_manager(column.data_manager_type);
  if (ops == nullptr) return not_writable(column);
  return ops->unstorable(column);
}

}  // namespace qv::table
