// The entries of the tiled storage managers in the storage-manager
// registry: every operation the table engine asks of a TiledColumnStMan,
// TiledShapeStMan or TiledCellStMan, implemented in this folder (entry.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ops.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"

namespace qv::tsm {

/// A column source as the tiled entries read it.
struct TsmSource {
  const TsmFile* file = nullptr;
};
inline TsmSource tsm_source(const storage::ColumnSource& s) { return {&s.files_as<TsmFile>()}; }

/// The zero bytes of a never-written tiled cell of `col`: its fixed shape's
/// elements (bit-packed for Bool).  Fails with UnsupportedType for an element
/// type without a tiled width.
Result<std::vector<std::uint8_t>, TableReadError> default_cell_bytes(const ColumnDesc& col);

// ---- The operations of the entries.

std::optional<std::uint64_t> tsm_rows_held(const void* files);
Result<void, TableDatError> tsm_check_column(const std::filesystem::path& dir, const void* files,
                                             const storage::DataManager&, const ColumnDesc& column,
                                             std::uint64_t);
Result<RecordValue, TableReadError> tsm_read_cell(const storage::ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
Result<std::vector<RecordValue>, TableReadError> tsm_read_cells(const storage::ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);
bool tsm_raw_serves(const ColumnDesc& col);
Result<void, TableReadError> tsm_raw_copy(const storage::RawCopyRequest& req, const storage::ColumnSource& source,
                                          storage::PageDropper& pages);
void tsm_drop_pages(const void* files);
Result<storage::DmDescription, TableDatError> tsm_column_describe(const void* files, const storage::DataManager& dm);
Result<storage::DmDescription, TableDatError> tsm_shape_describe(const void* files, const storage::DataManager& dm);
Result<storage::BuiltManager, TableCreateError> tsm_build(std::string_view type_name, std::uint32_t seq,
                                                          const std::string& name, std::uint64_t,
                                                          const TableDesc& desc,
                                                          const std::vector<std::vector<RecordValue>>& values,
                                                          const std::vector<std::size_t>& positions);
std::optional<std::string_view> tsm_unstorable(const ColumnDesc& column);
Result<PatchOutcome, storage::StorageError> tsm_patch(const std::filesystem::path& dir,
                                                      const storage::DataManager& dm,
                                                      std::span<const ColumnEdits> cols, std::uint64_t nrow,
                                                      bool big_endian);
Result<storage::RebuiltManager, storage::StorageError> tsm_rebuild(
    const storage::DataManager& dm, std::uint64_t, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, const std::vector<std::size_t>& cols, bool big_endian);
Result<bool, storage::StorageError> tsm_grow(const std::filesystem::path& dir, const storage::DataManager& dm,
                                             std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                             std::uint64_t new_nrow, bool big_endian, bool check_only);

/// The entry of one tiled type.
constexpr storage::StorageManagerOps tiled_ops(std::string_view type_name, bool writable,
                                               decltype(storage::StorageManagerOps::describe) describe,
                                               bool buildable) {
  return {.type_name = type_name, .writable = writable, .tiled = true, .reader_name = "tiled storage manager",
          .open = storage::open_files<TsmFile>, .rows_held = tsm_rows_held,
          .check_column = tsm_check_column, .read_cell = tsm_read_cell,
          .read_cells = tsm_read_cells, .raw_serves = tsm_raw_serves, .raw_copy = tsm_raw_copy,
          .drop_pages = tsm_drop_pages, .describe = describe, .build = buildable ? tsm_build : nullptr,
          .unstorable = writable ? tsm_unstorable : storage::not_writable,
          .patch = tsm_patch, .rebuild = tsm_rebuild, .rebuilds_big_endian = true, .first_column_only = true,
          .grow = writable ? tsm_grow : nullptr};
}

/// The three tiled entries.
constexpr storage::StorageManagerOps tiled_column_ops() { return tiled_ops(kTiledColumn, true, tsm_column_describe, true); }
constexpr storage::StorageManagerOps tiled_shape_ops() { return tiled_ops(kTiledShape, true, tsm_shape_describe, true); }
constexpr storage::StorageManagerOps tiled_cell_ops() { return tiled_ops(kTiledCell, false, nullptr, false); }

}  // namespace qv::tsm
