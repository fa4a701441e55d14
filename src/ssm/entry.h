// The StandardStMan entry of the storage-manager registry: every operation
// the table engine asks of a StandardStMan, implemented in this folder
// (entry.cpp: opening, checks, description, building, patching, growth;
// entry_read.cpp: cells and columns; entry_raw.cpp: raw fills).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssm/builder.h"
#include "ssm/file.h"
#include "ssm/standard_stman.h"
#include "storage/ops.h"

namespace qv::ssm {

/// A column source as the StandardStMan entries read it: the opened files
/// and the manager's parsed blob from table.dat.
struct SsmSource {
  std::uint64_t slot = 0;
  const StandardStManFile* file = nullptr;
  const StandardStMan* blob = nullptr;
};
inline SsmSource ssm_source(const storage::ColumnSource& s) {
  return {s.slot, &s.files_as<StandardStManFile>(), s.dm != nullptr ? s.dm->standard_stman() : nullptr};
}

/// The form of a parsed StandardStMan blob.
extern const storage::BlobForm kBlobForm;

// ---- The operations of the entry.

Result<storage::ParsedBlob, ColumnSetError> parse_blob(std::span<const std::uint8_t> bytes,
                                                       std::string_view type_name);
std::optional<std::uint64_t> ssm_rows_held(const void* files);
bool ssm_rows_deferred(const void* files);
Result<void, TableDatError> ssm_check_column(const std::filesystem::path& dir, const void* files,
                                             const storage::DataManager& dm, const ColumnDesc& column,
                                             std::uint64_t slot);
std::optional<std::string_view> ssm_unreadable(const storage::DataManager* dm);
Result<RecordValue, TableReadError> ssm_read_cell(const storage::ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
Result<std::vector<RecordValue>, TableReadError> ssm_read_cells(const storage::ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);
bool ssm_raw_serves(const ColumnDesc& col);
Result<void, TableReadError> ssm_raw_copy(const storage::RawCopyRequest& req, const storage::ColumnSource& source,
                                          storage::PageDropper& pages);
Result<bool, TableReadError> ssm_raw_texts(const storage::ColumnSource& source, const ColumnDesc& col,
                                           std::uint64_t first_row, std::uint64_t row_count,
                                           std::uint64_t row_step, std::uint64_t table_nrow,
                                           storage::TextCells& out);
void ssm_drop_pages(const void* files);
Result<storage::DmDescription, TableDatError> ssm_describe(const void* files, const storage::DataManager& dm);
Result<storage::BuiltManager, TableCreateError> ssm_build(std::string_view, std::uint32_t, const std::string& name,
                                                          std::uint64_t nrow, const TableDesc& desc,
                                                          const std::vector<std::vector<RecordValue>>& values,
                                                          const std::vector<std::size_t>& positions);
Result<storage::BuiltManager, TableCreateError> ssm_build_encoded(
    const std::string& name, std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, const std::vector<std::size_t>& positions,
    const EncodedColumns& encoded);
std::optional<std::string_view> ssm_unstorable(const ColumnDesc&);
bool ssm_patchable(const std::filesystem::path& dir, const storage::DataManager& dm,
                   std::span<const ColumnDesc* const> columns, bool big_endian);
Result<PatchOutcome, storage::StorageError> ssm_patch(const std::filesystem::path& dir,
                                                      const storage::DataManager& dm,
                                                      std::span<const ColumnEdits> cols, std::uint64_t,
                                                      bool big_endian);
Result<storage::RebuiltManager, storage::StorageError> ssm_rebuild(
    const storage::DataManager& dm, std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, const std::vector<std::size_t>& cols, bool);
Result<bool, storage::StorageError> ssm_grow(const std::filesystem::path& dir, const storage::DataManager& dm,
                                             std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                             std::uint64_t new_nrow, bool big_endian, bool check_only);
void ssm_flush_ended();

/// The StandardStMan entry.
constexpr storage::StorageManagerOps standard_stman_ops() {
  return {.type_name = "StandardStMan", .writable = true, .tiled = false, .reader_name = "StandardStMan",
          .parse_blob = parse_blob,
          .open = storage::open_files<StandardStManFile>, .rows_held = ssm_rows_held,
          .rows_deferred = ssm_rows_deferred,
          .check_column = ssm_check_column, .unreadable = ssm_unreadable, .read_cell = ssm_read_cell,
          .read_cells = ssm_read_cells, .raw_serves = ssm_raw_serves, .raw_copy = ssm_raw_copy,
          .raw_texts = ssm_raw_texts,
          .drop_pages = ssm_drop_pages, .describe = ssm_describe, .build = ssm_build, .builds_defaults = true,
          .build_encoded = ssm_build_encoded, .takes_encoded = takes_encoded_cells, .unstorable = ssm_unstorable,
          .patchable = ssm_patchable, .patch = ssm_patch, .rebuild = ssm_rebuild, .grow = ssm_grow,
          .flush_ended = ssm_flush_ended};
}

}  // namespace qv::ssm
