// The preserving flush: the written cells of a table whose row count on disk
// equals the writer's go into the existing files, data manager by data
// manager, through each manager's entry in table/storage_manager.cpp.  Its
// `patch` writes the cells in place; a manager that cannot be patched is
// rebuilt alone by its `rebuild` from its columns on disk with the pending
// cells laid over them, and its files (and, when the entry says so, its
// private data in table.dat) replaced.  Managers without written cells are
// not touched, and a type without those entries is refused.
//
// Two cases go to the full rewrite instead (nothing of the manager written):
// a rebuild in a big-endian table by a manager whose builder writes
// little-endian files only, and a manager whose patch and builder serve its
// first column only, holding more than one column whose other columns have
// written cells or that would need a rebuild.
#include <algorithm>
#include <utility>

#include "datafile/datafile.h"
#include "journal/flush_writer.h"
#include "table/column_set.h"
#include "table/storage_manager.h"
#include "table/table.h"
#include "table/writable.h"

namespace qv {

using table::StorageManagerOps;

namespace {

Result<void, WriteTableError> replace_file(journal::FlushWriter& writer, const std::filesystem::path& path,
                                           const table::BuiltManager::SideFile& file) {
  auto written = file.write ? writer.replace_file(path, file.write) : writer.replace_file(path, file.bytes);
  if (!written) return WriteTableError::storage(std::move(written).error());
  return {};
}

Result<void, WriteTableError> replace_file(journal::FlushWriter& writer, const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  auto written = writer.replace_file(path, bytes);
  if (!written) return WriteTableError::storage(std::move(written).error());
  return {};
}

// The files of a rebuilt manager with sequence number `seq`, in place of its own.
Result<void, WriteTableError> replace_files(journal::FlushWriter& writer, const std::filesystem::path& dir,
                                            std::uint32_t seq, const table::RebuiltManager& built) {
  QV_TRY(replace_file(writer, datafile::data_file_name(dir, seq), built.data));
  if (built.extra) {
    QV_TRY(replace_file(writer, datafile::data_file_name(dir, seq, built.extra->suffix), *built.extra));
  }
  if (built.tiles) {
    QV_TRY(replace_file(writer, datafile::data_file_name(dir, seq, built.tiles->suffix), *built.tiles));
  }
  return {};
}

// The columns of each data manager, by sequence number, in the order the
// managers first appear among the columns.
std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> columns_by_manager(const TableDat& dat,
                                                                                   std::size_t ncol) {
  std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> out;
  for (std::size_t col = 0; col < ncol; ++col) {
    const std::uint32_t seq = dat.column_set.columns[col].dm_seq;
    auto found = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == seq; });
    if (found == out.end()) found = out.insert(out.end(), {seq, {}});
    found->second.push_back(col);
  }
  return out;
}

}  // namespace

Result<bool, WriteTableError> WritableTable::flush_preserving(TableDat& dat, table::FlushCarries& carries,
                                                             journal::FlushWriter& writer) {
  for (const auto& [seq, cols] : columns_by_manager(dat, desc_.columns.size())) {
    if (!has_written_cells(cols)) continue;
    QV_ASSIGN_OR_RETURN(const bool kept, flush_manager(seq, cols, dat, carries[seq], writer));
    if (!kept) return false;
  }
  return true;
}

bool WritableTable::has_written_cells(std::span<const std::size_t> cols) const {
  const bool dirty = std::any_of(cols.begin(), cols.end(), [&](std::size_t c) { return dirty_[c] == 1; });
  return dirty && any_pending(cols);
}

bool WritableTable::any_pending(std::span<const std::size_t> cols) const {
  return std::any_of(cols.begin(), cols.end(),
                     [&](std::size_t c) { return !pending_cells(c).empty() || !pending_[c]->slices.empty(); });
}

Result<bool, WriteTableError> WritableTable::flush_manager(std::uint32_t seq, const std::vector<std::size_t>& cols,
                                                           TableDat& dat, table::FlushCarry& carry,
                                                           journal::FlushWriter& writer) {
  const table::DataManager* dm = dat.column_set.find_manager(seq);
  if (dm == nullptr) return WriteTableError::lost_manager(seq);
  const StorageManagerOps* ops = table::find_storage_manager(dm->type_name);
  if (ops == nullptr || ops->patch == nullptr) return WriteTableError::not_patchable(dm->type_name);
  // Written cells of the other columns of a manager served by its first
  // column alone would be left behind, and a rebuild would drop those
  // columns: the table is rewritten instead.
  const bool first_only = ops->first_column_only;
  if (first_only && any_pending(std::span(cols).subspan(1))) return false;
  // Slices go to a patch that writes the bytes they cover; the other
  // columns' slices become whole cells first.
  std::vector<std::size_t> whole;
  bool sliced = false;
  for (std::size_t col : cols) {
    if (pending_[col]->slices.empty()) continue;
    if (ops->patches_slices != nullptr && ops->patches_slices(desc_.columns[col])) {
      sliced = true;
    } else {
      whole.push_back(col);
    }
  }
  QV_TRY(settle_columns(whole));
  QV_ASSIGN_OR_RETURN(PatchOutcome outcome,
                      ops->patch(path_, *dm, column_edits(cols), nrow_, dat.big_endian, carry, writer));
  if (outcome == PatchOutcome::Rebuild && sliced) {
    // Nothing was written: the slices as whole cells, patched once more.
    QV_TRY(settle_columns(cols));
    QV_ASSIGN_OR_RETURN(outcome, ops->patch(path_, *dm, column_edits(cols), nrow_, dat.big_endian, carry, writer));
  }
  if (outcome == PatchOutcome::Rebuild) {
    if (first_only && cols.size() > 1) return false;
    // The manager entry is copied: `dm` points into `dat`, which the rebuild
    // may replace.
    const table::DataManager entry = *dm;
    QV_ASSIGN_OR_RETURN(const bool rebuilt, rebuild_manager(entry, *ops, cols, dat, writer));
    if (!rebuilt) return false;
  }
  // Their cells are let go once the whole flush has committed: a later
  // manager that fails rolls this one's writes back, and its cells must
  // still be there for the next flush.
  if (first_only) {
    written_out_.push_back(cols.front());  // the other columns were not written
  } else {
    written_out_.insert(written_out_.end(), cols.begin(), cols.end());
  }
  return true;
}

Result<bool, WriteTableError> WritableTable::rebuild_manager(const table::DataManager& dm,
                                                             const StorageManagerOps& ops,
                                                             const std::vector<std::size_t>& cols,
                                                             TableDat& dat, journal::FlushWriter& writer) {
  if (ops.rebuild == nullptr) return WriteTableError::not_patchable(dm.type_name);
  if (dat.big_endian && !ops.rebuilds_big_endian) return false;
  if (ops.rebuild_takes_fills) return rebuild_streamed(dm, ops, cols, dat, writer);
  std::vector<std::vector<RecordValue>> values(desc_.columns.size());
  {
    // Opened once: a manager of many columns would otherwise read table.dat
    // and map the files once per column.  Closed before the files it maps
    // are replaced.
    auto disk = table::Table::open_with_lock(path_, false, LockOptions::no_lock());
    if (!disk) return WriteTableError::storage(std::move(disk).error(), path_.string());
    for (std::size_t col : cols) {
      QV_ASSIGN_OR_RETURN(values[col], materialize_col_from_disk(*disk, col, nrow_));
    }
  }
  QV_ASSIGN_OR_RETURN(table::RebuiltManager built,
                      ops.rebuild(dm, nrow_, desc_, values, cols, dat.big_endian, writer, nullptr));
  if (built.blob) {
    QV_TRY(replace_with_blob(dm.seq, built, dat, writer));
  } else {
    QV_TRY(replace_files(writer, path_, dm.seq, built));
  }
  return true;
}

Result<void, WriteTableError> WritableTable::replace_with_blob(std::uint32_t seq, const table::RebuiltManager& built,
                                                               TableDat& dat, journal::FlushWriter& writer) {
  // The new files come with their own layout, which table.dat must
  // describe: the private data is replaced with the files in one step, so
  // that no reader of this process sees one without the other.
  TableDat updated = dat;
  for (table::DataManager& entry : updated.column_set.data_managers) {
    if (entry.seq == seq) entry.blob = *built.blob;
  }
  auto step = writer.step();
  if (!step) return WriteTableError::storage(std::move(step).error());
  QV_TRY(replace_files(writer, path_, seq, built));
  QV_TRY(rewrite_table_dat(updated, writer));
  dat = std::move(updated);
  dat.desc = desc_;
  desc_changed_ = false;
  return {};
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
