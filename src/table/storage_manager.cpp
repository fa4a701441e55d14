// The registry of storage managers: one line per type, each entry exported
// by its format's folder.  The only file of the table engine that names a
// format.
#include "table/storage_manager.h"

#include "ism/entry.h"
#include "ssm/entry.h"
#include "tsm/entry.h"
#include "datafile/datafile.h"
#include "table/table.h"
#include "util/format.h"

namespace qv::table {

std::span<const StorageManagerOps> storage_managers() {
  // Copied from the formats' entries on first use (any thread may come
  // first), in the order they are listed to users: the writable ones first.
  static const StorageManagerOps kManagers[] = {
      ssm::standard_stman_entry(),
      ism::incremental_stman_entry(),
      tsm::tiled_column_entry(),
      tsm::tiled_shape_entry(),
      tsm::tiled_cell_entry(),
  };
  return kManagers;
}

const StorageManagerOps* find_storage_manager(std::string_view type_name) {
  for (const StorageManagerOps& ops : storage_managers()) {
    if (ops.type_name == type_name) return &ops;
  }
  return nullptr;
}

const std::string& writable_managers_text() {
  static const std::string kText = [] {
    std::string text;
    for (const StorageManagerOps& ops : storage_managers()) {
      if (!ops.writable) continue;
      if (!text.empty()) text += ", ";
      text += ops.type_name;
    }
    return text;
  }();
  return kText;
}

std::string unwritable_manager_message(std::string_view column, std::string_view type) {
  return fmt::format("column {}: data-manager type {} cannot be written to a new table; new tables are written with {}",
                     column, type, writable_managers_text());
}

std::optional<std::string_view> unstorable_column(const ColumnDesc& column) {
  // A type without a writer (read only, or not known at all) names the
  // ones there are.
  static const std::string kNotWritable = "new tables are written with " + writable_managers_text();
  const StorageManagerOps* ops = find_storage_manager(column.data_manager_type);
  if (ops == nullptr || !ops->writable) return std::string_view(kNotWritable);
  return ops->unstorable(column);
}

Result<void, storage::StorageError> check_data_files(const std::filesystem::path& dir, const TableDat& dat,
                                                    storage::Unopened unopened) {
  for (const DataManager& dm : dat.column_set.data_managers) {
    const StorageManagerOps* ops = find_storage_manager(dm.type_name);
    if (ops == nullptr || ops->check_lengths == nullptr) continue;
    QV_TRY(ops->check_lengths(dir, dm.seq, dat.big_endian, unopened));
  }
  return {};
}

Result<void, storage::StorageError> check_stored_files(const std::filesystem::path& dir,
                                                      storage::Unopened unopened) {
  auto bytes = datafile::read_file(dir / "table.dat");
  if (!bytes) return {};
  auto parsed = parse_table_dat(*bytes);
  if (!parsed) return {};
  return check_data_files(dir, *parsed, unopened);
}

// ---- The snapshot's inspection of one format's files.

std::vector<const OpenedManager*> Table::ssm_files() const { return managers_of("StandardStMan"); }
std::vector<const OpenedManager*> Table::ism_files() const { return managers_of("IncrementalStMan"); }
std::vector<const OpenedManager*> Table::tsm_files() const { return managers_of("tiled"); }

Result<std::vector<std::uint8_t>, TableReadError> Table::tsm_default_bytes(const ColumnDesc& col) {
  return tsm::default_cell_bytes(col);
}

}  // namespace qv::table
