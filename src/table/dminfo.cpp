// Data-manager information: one DmInfo per data manager that stores a
// column, built from the column set and the freshly opened file headers.
#include "table/dminfo.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "table/storage_manager.h"
#include "util/format.h"

namespace qv::table {

Result<DmInfoMap, TableDatError> get_dminfo(const std::filesystem::path& dir, const TableDat& table_dat) {
  DmInfoMap out;
  std::uint32_t number = 0;
  const table::ColumnSet& set = table_dat.column_set;
  for (const table::DataManager& dm : set.data_managers) {
    std::vector<std::string> columns;
    for (const table::ColumnInfo& col : set.columns) {
      if (col.dm_seq == dm.seq) columns.push_back(col.name);
    }
    // A manager without columns gets no entry and uses no number.
    if (columns.empty()) continue;
    std::sort(columns.begin(), columns.end());

    // A type without a description of its own is listed by its type name.
    DmDescription described{DmSpec{DmSpec::Other{dm.type_name}}, std::nullopt};
    const StorageManagerOps* ops = find_storage_manager(dm.type_name);
    if (ops != nullptr && ops->describe != nullptr && ops->open != nullptr) {
      // The files are opened for the description and closed again.
      QV_ASSIGN_OR_RETURN(std::shared_ptr<const void> files, ops->open(dir, dm.seq, table_dat.big_endian));
      QV_ASSIGN_OR_RETURN(described, ops->describe(files.get(), dm));
    }
    ++number;
    out.emplace(fmt::format("*{}", number),
                DmInfo{dm.type_name, described.name.value_or(dm.type_name), dm.seq, std::move(columns),
                       std::move(described.spec)});
  }
  return out;
}

}  // namespace qv::table
