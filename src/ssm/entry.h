// The StandardStMan entry of the storage-manager registry: every operation
// the table engine asks of a StandardStMan, implemented in this folder
// (entry.cpp: its blob, opening, checks, description, building, patching,
// growth; entry_read.cpp: cells and columns; entry_raw.cpp: raw fills).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// The StandardStMan entry.
const storage::StorageManagerOps& standard_stman_entry();

// ---- The operations written beside entry.cpp (entry_read.cpp, entry_raw.cpp).

Result<RecordValue, TableReadError> ssm_read_cell(const storage::ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
/// The stored text of a record cell, unread (see StorageManagerOps::record_text).
Result<std::string, TableReadError> ssm_record_text(const storage::ColumnSource& source, const ColumnDesc& col,
                                                   std::uint64_t row);
Result<std::vector<RecordValue>, TableReadError> ssm_read_cells(const storage::ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);
Result<std::optional<std::vector<std::uint64_t>>, TableReadError> ssm_cell_shape(const storage::ColumnSource& source,
                                                                                 const ColumnDesc& col,
                                                                                 std::uint64_t row);
Result<void, TableReadError> ssm_raw_copy(const storage::RawCopyRequest& req, const storage::ColumnSource& source,
                                          storage::PageDropper& pages);
Result<bool, TableReadError> ssm_raw_texts(const storage::ColumnSource& source, const ColumnDesc& col,
                                           std::uint64_t first_row, std::uint64_t row_count,
                                           std::uint64_t row_step, std::uint64_t table_nrow,
                                           storage::TextCells& out);

}  // namespace qv::ssm
