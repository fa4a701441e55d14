// The registry of storage managers: one entry (storage/ops.h) per manager
// type, looked up by the type name written in table.dat.  Every type is
// listed in the one table of storage_manager.cpp, the only file of the table
// engine that names a format.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "storage/ops.h"
#include "table/table_dat.h"
#include "tabledesc/tabledesc.h"

namespace qv::table {

using storage::BuiltManager;
using storage::RebuiltManager;
using storage::StorageManagerOps;

/// The entry of `type_name`, or nullptr for a type this library does not know.
const StorageManagerOps* find_storage_manager(std::string_view type_name);

/// Every known type, the writable ones first, in the order they are listed
/// to users.
std::span<const StorageManagerOps> storage_managers();

/// Why the table writer cannot store `column` with its data-manager type, or
/// none when it can (for a type without a writer, the types there are).
std::optional<std::string_view> unstorable_column(const ColumnDesc& column);

/// The writable types, as users are told them: "StandardStMan, ...".
const std::string& writable_managers_text();

/// The refusal of a new table's column whose data-manager type has no
/// writer: "column {}: data-manager type {} cannot be written to a new
/// table; new tables are written with {}".
std::string unwritable_manager_message(std::string_view column, std::string_view type);

/// Checks the data files of every manager `dat` lists, in `dir`, against
/// the lengths their headers and indices give them (each format's
/// check_lengths): the first file cut short or damaged is refused naming
/// it; one that cannot be opened as `unopened` says.  Reads headers,
/// indices and file lengths only, never cells.  Every writer asks it before
/// anything of the table is written: the writable open, each flush, a
/// rewrite of the table in place.
Result<void, storage::StorageError> check_data_files(const std::filesystem::path& dir, const TableDat& dat,
                                                    storage::Unopened unopened);
/// The same for the table stored in `dir`, its table.dat read first; a
/// table.dat that is missing or cannot be read lists no files to check.
Result<void, storage::StorageError> check_stored_files(const std::filesystem::path& dir, storage::Unopened unopened);

}  // namespace qv::table
