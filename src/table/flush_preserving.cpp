// The preserving flush: the written cells of a table whose row count on disk
// equals the writer's go into the existing files, data manager by data
// manager.  A StandardStMan or tiled manager is patched in place
// (patch_ssm.cpp, patch_tsm.cpp), an IncrementalStMan file updated through
// ism::ism_update; a manager that cannot be patched is rebuilt
// alone from its columns on disk with the pending cells laid over them, and
// its files replaced.  Managers without written cells are not touched.
//
// Two cases go to the full rewrite instead (nothing of the manager written):
// a rebuild of a StandardStMan or IncrementalStMan manager of a big-endian
// table (their builders write little-endian files only), and a tiled manager
// holding more than one column whose other columns have written cells or
// that would need a rebuild (its builder and patch serve one column).
#include <algorithm>

#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "ism/builder.h"
#include "ism/update.h"
#include "ssm/builder.h"
#include "ssm/encode.h"
#include "table/column_set.h"
#include "table/storage_manager.h"
#include "table/table.h"
#include "table/writable.h"
#include "tsm/builder.h"
#include "util/format.h"

namespace qv {

using table::StorageManagerOps;

namespace {

Result<void, WriteTableError> replace_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  auto written = datafile::write_atomic(path, bytes);
  if (!written) {
    return WriteTableError::storage(FileIoError(path, written.error()));
  }
  return {};
}

}  // namespace

Result<bool, WriteTableError> WritableTable::flush_preserving(TableDat& dat) {
  if (desc_.columns.empty()) return true;
  std::vector<std::uint32_t> seqs;
  std::vector<std::uint32_t> distinct;
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    const std::uint32_t seq = dat.column_set.columns[col].dm_seq;
    seqs.push_back(seq);
    if (std::find(distinct.begin(), distinct.end(), seq) == distinct.end()) distinct.push_back(seq);
  }

  for (std::uint32_t seq : distinct) {
    std::vector<std::size_t> cols;
    for (std::size_t col = 0; col < seqs.size(); ++col) {
      if (seqs[col] == seq) cols.push_back(col);
    }
    const bool dirty = std::any_of(cols.begin(), cols.end(), [&](std::size_t c) { return dirty_[c] == 1; });
    const bool written = std::any_of(cols.begin(), cols.end(),
                                     [&](std::size_t c) { return !pending_cells(c).empty(); });
    if (!dirty || !written) continue;
    const table::DataManager* dm = dat.column_set.find_manager(seq);
    if (dm == nullptr) return WriteTableError::lost_manager(seq);

    // `dm` points into `dat`, which a rebuild may replace: read it first.
    const StorageManagerOps* ops = table::find_storage_manager(dm->type_name);
    const bool tiled = ops != nullptr && ops->tiled;
    PatchOutcome outcome = PatchOutcome::Rebuild;
    if (ops != nullptr && ops->patch == nullptr) {
      // IncrementalStMan: written back by the update over encoded cells.
      QV_ASSIGN_OR_RETURN(outcome, update_ism(seq, cols, dat.big_endian));
    } else if (ops != nullptr) {
      // A tiled manager's patch and builder serve its first column only.
      // Written cells of its other columns would be left behind, and a
      // rebuild would drop those columns from the header: the table is
      // rewritten instead.
      if (tiled) {
        const bool others_written = std::any_of(cols.begin() + 1, cols.end(), [&](std::size_t c) {
          return !pending_cells(c).empty();
        });
        if (others_written) return false;
      }
      QV_ASSIGN_OR_RETURN(outcome, ops->patch(path_, *dm, column_edits(cols), nrow_, dat.big_endian));
      if (tiled && outcome == PatchOutcome::Rebuild && cols.size() > 1) return false;
    } else {
      return WriteTableError::not_patchable(dm->type_name);
    }
    if (outcome == PatchOutcome::Rebuild) {
      // The manager entry is copied: the rebuild may replace it inside `dat`.
      const table::DataManager entry = *dm;
      QV_ASSIGN_OR_RETURN(const bool rebuilt, rebuild_manager(entry, cols, dat));
      if (!rebuilt) return false;
    }
    // Their cells are let go once the whole flush has committed: a later
    // manager that fails rolls this one's writes back, and its cells must
    // still be there for the next flush.
    if (tiled) {
      written_out_.push_back(cols.front());  // the other columns were not written
    } else {
      written_out_.insert(written_out_.end(), cols.begin(), cols.end());
    }
  }
  return true;
}

Result<WritableTable::PatchOutcome, WriteTableError> WritableTable::update_ism(
    std::uint32_t seq, const std::vector<std::size_t>& cols, bool big_endian) const {
  std::vector<ColumnDesc> columns;
  ism::PendingCells pending;
  for (std::size_t col : cols) {
    const ColumnDesc& column = desc_.columns[col];
    // The update takes no String column; a text is not encoded (maxlen bytes
    // wide) only to be refused.
    if (column.data_type == DataType::String) return PatchOutcome::Rebuild;
    columns.push_back(column);
    std::vector<ism::PendingCell>& cells = pending.emplace_back();
    for (const auto& [row, value] : pending_cells(col)) {
      auto bytes = ssm::encode_scalar_cell(big_endian, column.maxlen, column.data_type, *value);
      if (!bytes) return PatchOutcome::Rebuild;
      cells.push_back({row, std::move(*bytes)});
    }
  }
  auto updated = ism::ism_update(path_, seq, big_endian, columns, nrow_, nrow_, pending, false);
  if (!updated) return WriteTableError::storage(std::move(updated).error());
  return *updated ? PatchOutcome::Patched : PatchOutcome::Rebuild;
}

Result<bool, WriteTableError> WritableTable::rebuild_manager(const table::DataManager& dm,
                                                             const std::vector<std::size_t>& cols,
                                                             TableDat& dat) {
  const StorageManagerOps* ops = table::find_storage_manager(dm.type_name);
  const bool tiled = ops != nullptr && ops->tiled;
  if (dat.big_endian && !tiled) return false;
  const std::uint64_t n = nrow_;
  std::vector<std::vector<RecordValue>> values(desc_.columns.size());
  {
    // Opened once: a manager of many columns would otherwise read table.dat
    // and map the files once per column.  Closed before the files it maps
    // are replaced.
    auto disk = table::Table::open_with_lock(path_, false, LockOptions::no_lock());
    if (!disk) return WriteTableError::storage(std::move(disk).error(), path_.string());
    for (std::size_t col : cols) {
      QV_ASSIGN_OR_RETURN(values[col], materialize_col_from_disk(*disk, col, n));
    }
  }
  const std::filesystem::path data_path = datafile::data_file_name(path_, dm.seq);

  if (dm.type_name == "StandardStMan") {
    const std::string name = dm.standard_stman() != nullptr ? dm.standard_stman()->name : dm.type_name;
    auto built = ssm::build_ssm_data(n, name, desc_, values, cols);
    if (!built) return WriteTableError::storage(std::move(built).error());
    // The new file comes with its own bucket layout, which table.dat must
    // describe: the blob is replaced with the files, under the gate, so that
    // no reader of this process sees one without the other.
    TableDat updated = dat;
    for (table::DataManager& entry : updated.column_set.data_managers) {
      if (entry.seq == dm.seq) entry.blob = built->blob;
    }
    auto gate = flushgate::gate(path_);
    auto hold = gate->write();
    if (!hold) return WriteTableError::storage(std::move(hold).error());
    QV_TRY(replace_file(data_path, built->data_file));
    if (built->array_file) {
      QV_TRY(replace_file(datafile::data_file_name(path_, dm.seq, "i"), *built->array_file));
    }
    QV_TRY(rewrite_table_dat(updated));
    dat = std::move(updated);
    dat.desc = desc_;
    desc_changed_ = false;
    return true;
  }
  if (dm.type_name == "IncrementalStMan") {
    auto built = ism::build_ism_data(n, desc_, values, cols);
    if (!built) return WriteTableError::storage(std::move(built).error());
    QV_TRY(replace_file(data_path, *built));
    return true;
  }
  auto built = tsm::build_tsm_data(dm.type_name, dm.seq, dm.type_name, desc_, values,
                                     {cols.front()}, dat.big_endian);
  if (!built) return WriteTableError::storage(std::move(built).error());
  QV_TRY(replace_file(data_path, built->header));
  QV_TRY(replace_file(datafile::data_file_name(path_, dm.seq, fmt::format("_TSM{}", built->tiled_shape)),
                      built->tile_data));
  return true;
}

Result<std::vector<RecordValue>, WriteTableError> WritableTable::materialize_col_from_disk(
    const table::Table& disk, std::size_t col, std::uint64_t n) const {
  auto read = disk.getcol(col, 0, n);
  if (!read) {
    return WriteTableError::storage(std::move(read).error(), path_.string());
  }
  std::vector<RecordValue> values = std::move(*read);
  for (const auto& [row, value] : pending_cells(col)) {
    if (row < values.size()) values[static_cast<std::size_t>(row)] = *value;
  }
  return values;
}

}  // namespace qv
