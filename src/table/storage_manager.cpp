// The registered storage managers.
#include "table/storage_manager.h"

#include <algorithm>

#include "ism/update.h"
#include "ssm/grow.h"
#include "ssm/patch.h"
#include "tsm/grow.h"
#include "tsm/layout.h"
#include "tsm/patch.h"

namespace qv::table {

namespace {

std::optional<std::string_view> ssm_unstorable(const ColumnDesc&) { return std::nullopt; }

std::optional<std::string_view> ism_unstorable(const ColumnDesc& column) {
  if (column.kind.is_scalar() && column.data_type != DataType::String) return std::nullopt;
  return "it stores only scalar columns of types other than string";
}

std::optional<std::string_view> tsm_unstorable(const ColumnDesc& column) {
  const bool fixed = column.shape && !column.shape->empty() &&
                     std::all_of(column.shape->begin(), column.shape->end(),
                                 [](std::int64_t len) { return len > 0; });
  if (column.kind.is_array() && fixed && tsm::element_bits(column.data_type)) return std::nullopt;
  return "it stores only numeric or boolean arrays of a fixed shape without empty axes";
}

std::optional<std::string_view> not_writable(const ColumnDesc&) {
  return "quorvel cannot write that data manager";
}

Result<PatchOutcome, WriteTableError> ssm_patch(const std::filesystem::path& dir,
                                                const DataManager& dm,
                                                std::span<const ColumnEdits> cols, std::uint64_t,
                                                bool big_endian) {
  auto patched = ssm::patch_columns(dir, dm.seq, dm.standard_stman(), cols, big_endian);
  if (!patched) return WriteTableError::storage(patched.error().message());
  return *patched;
}

// The patch serves the manager's first column only (callers send a manager
// with other written columns to a rewrite).
Result<PatchOutcome, WriteTableError> tsm_patch(const std::filesystem::path& dir,
                                                const DataManager& dm,
                                                std::span<const ColumnEdits> cols,
                                                std::uint64_t nrow, bool big_endian) {
  if (cols.empty()) return PatchOutcome::Patched;
  auto patched = tsm::patch_column(dir, dm.seq, cols[0], nrow, big_endian);
  if (!patched) return WriteTableError::storage(patched.error().message());
  return *patched;
}

// The described columns of a manager, in its column order.
std::vector<ColumnDesc> descs_of(std::span<const ColumnEdits> cols) {
  std::vector<ColumnDesc> out;
  out.reserve(cols.size());
  for (const ColumnEdits& edits : cols) out.push_back(*edits.column);
  return out;
}

// Growth writes defaults into the new rows; the written cells follow by the
// patch of the next flush step.
Result<bool, WriteTableError> ssm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                       std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                       std::uint64_t new_nrow, bool big_endian, bool check_only) {
  const ssm::StandardStMan* blob = dm.standard_stman();
  if (blob == nullptr) return false;
  auto grown = ssm::ssm_grow(dir, dm.seq, big_endian, *blob, descs_of(cols), old_nrow, new_nrow,
                             check_only);
  if (!grown) return WriteTableError::storage(grown.error().message());
  return *grown;
}

Result<bool, WriteTableError> ism_grow(const std::filesystem::path& dir, const DataManager& dm,
                                       std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                       std::uint64_t new_nrow, bool big_endian, bool check_only) {
  auto grown = ism::ism_update(dir, dm.seq, big_endian, descs_of(cols), old_nrow, new_nrow, {},
                               check_only);
  if (!grown) return WriteTableError::storage(grown.error().message());
  return *grown;
}

// One column only; the first written array's shape sizes the first
// hypercube of a table that had no rows.
Result<bool, WriteTableError> tsm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                       std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                       std::uint64_t new_nrow, bool big_endian, bool check_only) {
  if (cols.size() != 1) return false;
  std::optional<std::vector<std::int64_t>> first_shape;
  for (const auto& [row, value] : cols[0].cells) {
    const ArrayValue* array = value->as_array();
    if (array == nullptr || array->shape.empty()) continue;
    first_shape.emplace(array->shape.rbegin(), array->shape.rend());
    break;
  }
  auto grown = tsm::tsm_grow(dir, dm.seq, big_endian, dm.type_name, *cols[0].column, old_nrow,
                             new_nrow, first_shape, check_only);
  if (!grown) return WriteTableError::storage(grown.error().message());
  return *grown;
}

// IncrementalStMan cells are written back by the writer's own update
// (ism::ism_update over encoded cells), not by a patch entry.
constexpr StorageManagerOps kManagers[] = {
    {"StandardStMan", true, false, ssm_unstorable, ssm_patch, ssm_grow},
    {"IncrementalStMan", true, false, ism_unstorable, nullptr, ism_grow},
    {tsm::kTiledColumn, true, true, tsm_unstorable, tsm_patch, tsm_grow},
    {tsm::kTiledShape, true, true, tsm_unstorable, tsm_patch, tsm_grow},
    {tsm::kTiledCell, false, true, not_writable, tsm_patch, nullptr},
};

}  // namespace

const StorageManagerOps* find_storage_manager(std::string_view type_name) {
  for (const StorageManagerOps& ops : kManagers) {
    if (ops.type_name == type_name) return &ops;
  }
  return nullptr;
}

std::span<const StorageManagerOps> storage_managers() { return kManagers; }

std::optional<std::string_view> unstorable_column(const ColumnDesc& column) {
  const StorageManagerOps* ops = find_storage_manager(column.data_manager_type);
  if (ops == nullptr) return not_writable(column);
  return ops->unstorable(column);
}

}  // namespace qv::table
