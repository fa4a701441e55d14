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
#include <map>
#include <set>
#include <utility>

#include "datafile/datafile.h"
#include "journal/flush_writer.h"
#include "table/column_set.h"
#include "table/raw_fill.h"
#include "table/staged_cells.h"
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

Result<bool, WriteTableError> WritableTable::patch_staged(TableDat& dat, journal::FlushWriter& writer) {
  if (staged_ == nullptr) return true;
  const auto managers = columns_by_manager(dat, desc_.columns.size());
  // A manager whose parts change much of its file is written anew in one
  // stream with the parts laid in as it goes (as a flush that held them
  // would replace the file): patched part by part, each part's old bytes
  // would go to the journal first.
  // A manager whose patch reads cells beneath the written ones takes all
  // its parts in one pass too.
  std::set<std::uint32_t> rebuilt;
  for (const auto& [seq, cols] : managers) {
    QV_ASSIGN_OR_RETURN(bool done, rebuild_for_staged(seq, cols, dat, writer));
    if (!done) {
      QV_ASSIGN_OR_RETURN(done, patch_with_staged(seq, cols, dat, writer));
    }
    if (done) rebuilt.insert(seq);
  }
  const std::size_t parts = staged_->parts();
  for (std::size_t first = 0; first < parts;) {
    // Consecutive parts of distinct columns (taken together, over the same
    // rows) go together: a manager holding several of them rewrites its
    // places once.
    std::map<std::size_t, BufferedCells> loaded;
    std::size_t end = first;
    for (; end < parts; ++end) {
      const auto col = static_cast<std::size_t>(staged_->column(end));
      if (loaded.contains(col)) break;
      auto placed = loaded.try_emplace(col, desc_.columns[col]).first;
      if (!rebuilt.contains(dat.column_set.columns[col].dm_seq)) QV_TRY(staged_->load(end, placed->second));
    }
    for (const auto& [seq, cols] : managers) {
      if (rebuilt.contains(seq)) continue;
      if (std::none_of(cols.begin(), cols.end(), [&](std::size_t c) { return loaded.contains(c); })) continue;
      const table::DataManager* dm = dat.column_set.find_manager(seq);
      if (dm == nullptr) return WriteTableError::lost_manager(seq);
      const StorageManagerOps* ops = table::find_storage_manager(dm->type_name);
      if (ops == nullptr || ops->patch == nullptr) return WriteTableError::not_patchable(dm->type_name);
      // A manager served by its first column alone is rewritten with the
      // rest, and so is one that cannot patch the parts in place (nothing of
      // them written); the parts from here on go with the rewrite.
      const bool others = std::any_of(cols.begin() + 1, cols.end(), [&](std::size_t c) { return loaded.contains(c); });
      if (ops->first_column_only && others) {
        QV_TRY(merge_staged(first));
        return false;
      }
      std::vector<ColumnEdits> edits;
      edits.reserve(cols.size());
      for (const std::size_t c : cols) {
        const auto part = loaded.find(c);
        edits.push_back(ColumnEdits{&desc_.columns[c],
                                    part != loaded.end() ? ColumnEdits::Cells{&part->second} : ColumnEdits::Cells{},
                                    nullptr});
      }
      // A carry of its own: what a manager notes of one patch (the cells it
      // wrote, known by where they lie) must not pass for the next parts'.
      table::FlushCarry carry;
      QV_ASSIGN_OR_RETURN(const PatchOutcome outcome,
                          ops->patch(path_, *dm, edits, nrow_, dat.big_endian, carry, writer));
      if (outcome == PatchOutcome::Rebuild) {
        QV_TRY(merge_staged(first));
        return false;
      }
    }
    first = end;
  }
  return true;
}

Result<bool, WriteTableError> WritableTable::rebuild_for_staged(std::uint32_t seq, const std::vector<std::size_t>& cols,
                                                                TableDat& dat, journal::FlushWriter& writer) {
  // Rows staged in most of the manager's rows touch nearly all its buckets:
  // patched, each would have its old bytes copied to the journal first.
  // Staged texts and records are never patched in place (their string
  // buckets are written anew): the stream lays them in, however few.
  std::uint64_t staged = 0;
  bool in_string_buckets = false;
  for (const std::size_t c : cols) {
    staged = std::max(staged, staged_->column_cells(c));
    const table::StagedCells::Kind kind = staged_->kind(c);
    in_string_buckets = in_string_buckets || kind == table::StagedCells::Kind::Texts ||
                        (kind == table::StagedCells::Kind::Values && desc_.columns[c].kind.is_scalar_record());
  }
  if (staged == 0 || (!in_string_buckets && staged * 2 < nrow_)) return false;
  const table::DataManager* dm = dat.column_set.find_manager(seq);
  if (dm == nullptr) return WriteTableError::lost_manager(seq);
  const StorageManagerOps* ops = table::find_storage_manager(dm->type_name);
  if (ops == nullptr || ops->rebuild == nullptr || !ops->rebuild_takes_fills || ops->first_column_only ||
      (dat.big_endian && !ops->rebuilds_big_endian)) {
    return false;
  }
  const auto size = datafile::file_stamp(datafile::data_file_name(path_, seq));
  if (!in_string_buckets && (!size || size->size < datafile::kReplaceFileFrom)) return false;
  // The fills lay no slices: a manager one of whose columns holds some goes
  // part by part instead (the flush refuses slices in a staged column).
  if (!std::all_of(cols.begin(), cols.end(), [&](std::size_t c) { return pending_[c]->slices.empty(); })) return false;
  const table::DataManager entry = *dm;
  QV_ASSIGN_OR_RETURN(const bool rebuilt, rebuild_streamed(entry, *ops, cols, dat, writer));
  if (!rebuilt) return false;
  // The cells this writer holds went in with the parts: no patch writes
  // them again, and they are let go once the flush commits.
  for (const std::size_t c : cols) dirty_[c] = 0;
  written_out_.insert(written_out_.end(), cols.begin(), cols.end());
  return true;
}

Result<bool, WriteTableError> WritableTable::patch_with_staged(std::uint32_t seq, const std::vector<std::size_t>& cols,
                                                               TableDat& dat, journal::FlushWriter& writer) {
  if (std::none_of(cols.begin(), cols.end(), [&](std::size_t c) { return staged_->column_cells(c) > 0; })) return false;
  const table::DataManager* dm = dat.column_set.find_manager(seq);
  if (dm == nullptr) return WriteTableError::lost_manager(seq);
  const StorageManagerOps* ops = table::find_storage_manager(dm->type_name);
  if (ops == nullptr || ops->patch == nullptr || !ops->patch_takes_beneath) return false;
  std::vector<std::unique_ptr<CellLayer>> layers;
  std::vector<ColumnEdits> edits;
  for (const std::size_t c : cols) {
    if (!pending_[c]->slices.empty()) return false;
    ColumnEdits edit{&desc_.columns[c], pending_cells(c), nullptr};
    if (staged_->column_cells(c) > 0) {
      if (staged_->kind(c) != table::StagedCells::Kind::Fixed) return false;
      const std::optional<std::uint64_t> width = table::raw_element_size(desc_.columns[c].data_type);
      if (!width || !desc_.columns[c].kind.is_scalar()) return false;
      layers.push_back(staged_->layer(c, *width));
      edit.beneath = layers.back().get();
    }
    edits.push_back(edit);
  }
  // A carry of its own, as for each part (see patch_staged).
  table::FlushCarry carry;
  QV_ASSIGN_OR_RETURN(const PatchOutcome outcome, ops->patch(path_, *dm, edits, nrow_, dat.big_endian, carry, writer));
  if (outcome == PatchOutcome::Rebuild) return false;
  // The cells this writer holds went in with the parts.
  for (const std::size_t c : cols) dirty_[c] = 0;
  written_out_.insert(written_out_.end(), cols.begin(), cols.end());
  return true;
}

Result<void, WriteTableError> WritableTable::merge_staged(std::size_t first) {
  if (staged_ == nullptr) return {};
  // Per column: its parts in the order they were taken, then the cells this
  // writer was given after them, laid over them.
  std::map<std::size_t, BufferedCells> merged;
  for (std::size_t k = first; k < staged_->parts(); ++k) {
    const auto col = static_cast<std::size_t>(staged_->column(k));
    auto placed = merged.try_emplace(col, desc_.columns[col]).first;
    QV_TRY(staged_->load(k, placed->second));
  }
  for (auto& [col, cells] : merged) {
    const BufferedCells& own = pending_[col]->written;
    bool fits = true;
    if (own.columnar()) {
      own.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
        fits = fits && cells.copy_cells(chunk.row, chunk.count, chunk.bytes, own.cell_shape());
      });
    } else {
      for (const auto& [row, value] : own) cells.put(row, *value);
    }
    if (!fits) return WriteTableError::bad_value(desc_.columns[col].name, "its staged cells and its later cells differ in shape");
    changing(col).written = std::move(cells);
    dirty_[col] = 1;
  }
  // The parts are this writer's cells now.
  staged_ = nullptr;
  return {};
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
