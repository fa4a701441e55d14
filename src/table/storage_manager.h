// The registry of storage managers: one entry (storage/ops.h) per manager
// type, looked up by the type name written in table.dat.  Every type is
// listed in the one table of storage_manager.cpp, the only file of the table
// engine that names a format.
#pragma once

#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "storage/ops.h"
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

}  // namespace qv::table
