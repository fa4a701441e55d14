// The IncrementalStMan entry of the storage-manager registry: every
// operation the table engine asks of an IncrementalStMan, implemented in this
// folder (entry.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ism/file.h"
#include "storage/ops.h"

namespace qv::ism {

/// A column source as the IncrementalStMan entries read it.
struct IsmSource {
  std::uint64_t slot = 0;
  const IsmFile* file = nullptr;
};
inline IsmSource ism_source(const storage::ColumnSource& s) { return {s.slot, &s.files_as<IsmFile>()}; }

// ---- The operations of the entry.

std::optional<std::uint64_t> ism_rows_held(const void* files);
Result<RecordValue, TableReadError> ism_read_cell(const storage::ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
Result<std::vector<RecordValue>, TableReadError> ism_read_cells(const storage::ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);
bool ism_raw_serves(const ColumnDesc& col);
Result<void, TableReadError> ism_raw_copy(const storage::RawCopyRequest& req, const storage::ColumnSource& source,
                                          storage::PageDropper& pages);
void ism_drop_pages(const void* files);
Result<storage::DmDescription, TableDatError> ism_describe(const void* files, const storage::DataManager& dm);
Result<storage::BuiltManager, TableCreateError> ism_build(std::string_view, std::uint32_t, const std::string& name,
                                                          std::uint64_t nrow, const TableDesc& desc,
                                                          const std::vector<std::vector<RecordValue>>& values,
                                                          const std::vector<std::size_t>& positions);
std::optional<std::string_view> ism_unstorable(const ColumnDesc& column);
Result<PatchOutcome, storage::StorageError> ism_patch(const std::filesystem::path& dir,
                                                      const storage::DataManager& dm,
                                                      std::span<const ColumnEdits> cols, std::uint64_t nrow,
                                                      bool big_endian);
Result<storage::RebuiltManager, storage::StorageError> ism_rebuild(
    const storage::DataManager&, std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, const std::vector<std::size_t>& cols, bool);
Result<bool, storage::StorageError> ism_grow(const std::filesystem::path& dir, const storage::DataManager& dm,
                                             std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                             std::uint64_t new_nrow, bool big_endian, bool check_only);

/// The IncrementalStMan entry.
constexpr storage::StorageManagerOps incremental_stman_ops() {
  return {.type_name = "IncrementalStMan", .writable = true, .tiled = false, .reader_name = "IncrementalStMan",
          .open = storage::open_files<IsmFile>, .rows_held = ism_rows_held, .read_cell = ism_read_cell,
          .read_cells = ism_read_cells, .raw_serves = ism_raw_serves, .raw_copy = ism_raw_copy,
          .drop_pages = ism_drop_pages, .describe = ism_describe, .build = ism_build, .unstorable = ism_unstorable,
          .patch = ism_patch, .rebuild = ism_rebuild, .grow = ism_grow};
}

}  // namespace qv::ism
