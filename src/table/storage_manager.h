// The storage-manager interface: one table of operations per manager type,
// looked up by the type name written in table.dat.  The table engine asks
// these entries what a manager can store and hands them the in-place work,
// so a new manager is one folder plus one entry in storage_manager.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "table/column_set.h"
#include "tabledesc/cell_edits.h"
#include "table/writable.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::table {

/// The operations of one storage-manager type.  Entries are static and
/// immutable; any thread may read them.
struct StorageManagerOps {
  std::string_view type_name;  // as written in table.dat, e.g. "StandardStMan"
  /// Whether this writer accepts the type in a dminfo request.
  bool writable = false;
  /// Whether the type keeps its cells in tile files (table.f<N>_TSM<k>).
  bool tiled = false;
  /// Why this manager cannot store `column`, or none when it can.
  std::optional<std::string_view> (*unstorable)(const ColumnDesc& column) = nullptr;
  /// Writes the written cells of the manager's columns `cols` (its column
  /// order) into its existing files.  Rebuild, with nothing written, when
  /// the cells cannot be patched in place; null when the type has no patch.
  /// Failures come back as WriteTableError::Storage carrying the manager's
  /// own error text.
  Result<PatchOutcome, WriteTableError> (*patch)(const std::filesystem::path& dir,
                                                 const DataManager& dm,
                                                 std::span<const ColumnEdits> cols,
                                                 std::uint64_t nrow, bool big_endian) = nullptr;
  /// Grows the manager's files in place from `old_nrow` to `new_nrow` rows
  /// (appended rows only), its columns `cols` carrying their written cells.
  /// `check_only`: answers whether it can, writing nothing.  False: refused,
  /// nothing written.  Null when the type cannot grow in place.
  Result<bool, WriteTableError> (*grow)(const std::filesystem::path& dir, const DataManager& dm,
                                        std::span<const ColumnEdits> cols,
                                        std::uint64_t old_nrow, std::uint64_t new_nrow,
                                        bool big_endian, bool check_only) = nullptr;
};

/// The entry of `type_name`, or nullptr for a type this library does not know.
const StorageManagerOps* find_storage_manager(std::string_view type_name);

/// Every known type, the writable ones first, in the order they are listed
/// to users.
std::span<const StorageManagerOps> storage_managers();

/// Why the table writer cannot store `column` with its data-manager type, or
/// none when it can ("quorvel cannot write that data manager" for a type
/// without a writer).
std::optional<std::string_view> unstorable_column(const ColumnDesc& column);

}  // namespace qv::table
