// The entries of the storage formats that the table engine's files hold:
// cell decoding (table_read.cpp), raw fills (raw_fill.cpp) and the
// data-manager information (dminfo.cpp) of each format.  The table engine reaches
// them only through their registration in storage_manager.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "table/dminfo.h"
#include "table/raw_fill.h"
#include "storage/read_error.h"
#include "table/table.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::table {

// Gives three storage formats a common set of functions, so that the table engine can call each of
// them through the same signatures. A ColumnSource carries its opened files without their format;
// the inline helpers turn it into a small typed view holding plain pointers. The cell and raw-copy
// entries take the ColumnSource itself, while the describe entries take the files as an untyped
// pointer with the manager's entry. Failures come back in the Result. PageDropper is only passed
// by reference here, so a declaration is enough.
class PageDropper;

/// A source's view for each format: the opened files and, for
/// StandardStMan, the manager's blob from table.dat.
struct SsmSource {
  std::uint64_t slot = 0;
  const ssm::StandardStManFile* file = nullptr;
  // Null when the source has no data manager, so test it before use; `file` is set from a
  // reference by the helper below.
  const ssm::StandardStMan* blob = nullptr;
};
struct IsmSource {
  std::uint64_t slot = 0;
  const ism::IsmFile* file = nullptr;
};
// Unlike the other two views this one keeps no slot, so code that needs the source's slot must
// take it from the ColumnSource.
struct TsmSource {
  const tsm::TsmFile* file = nullptr;
};
// The view borrows and owns nothing: it must not outlive the files behind the source. The template
// argument has to name the format the source was really opened with.
inline SsmSource ssm_source(const ColumnSource& s) {
  return {s.slot, &s.files_as<ssm::StandardStManFile>(), s.dm != nullptr ? s.dm->standard_stman() : nullptr};
}
inline IsmSource ism_source(const ColumnSource& s) { return {s.slot, &s.files_as<ism::IsmFile>()}; }
inline TsmSource tsm_source(const ColumnSource& s) { return {&s.files_as<tsm::TsmFile>()}; }

Result<RecordValue, TableReadError> ssm_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
Result<RecordValue, TableReadError> ism_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
Result<RecordValue, TableReadError> tsm_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row);
// The four trailing numbers share one type, so swapped arguments compile without a warning. The
// step is unsigned and cannot run backwards through the rows.
Result<std::vector<RecordValue>, TableReadError> ssm_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);
Result<std::vector<RecordValue>, TableReadError> ism_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);
Result<std::vector<RecordValue>, TableReadError> tsm_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow);

// The Result carries success or an error but no cells, and the request itself is const.
Result<void, TableReadError> ssm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages);
Result<void, TableReadError> ism_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages);
Result<void, TableReadError> tsm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages);

// `files` has lost its type, so the compiler cannot catch a describe function paired with another
// format's files.
Result<DmDescription, TableDatError> ssm_describe(const void* files, const DataManager& dm);
Result<DmDescription, TableDatError> ism_describe(const void* files, const DataManager& dm);
Result<DmDescription, TableDatError> tsm_column_describe(const void* files, const DataManager& dm);
Result<DmDescription, TableDatError> tsm_shape_describe(const void* files, const DataManager& dm);

}  // namespace qv::table
