// A writer whose buffered changes another writer of this process overtook
// (a statement by path, an explicit lock holder's writer, an image writer
// that flushed while this one could not) catches up with the table: when
// the lock file's notes show that only this process changed it since this
// writer last synchronised, the changes are laid over the table as it is
// now and flushed, instead of being refused for good as another process's
// change would be.
#include <unordered_map>
#include <utility>

#include "table/writable.h"

namespace qv {

namespace {

// The column as a cell store: everything but its keywords and comment.
bool same_cells(ColumnDesc a, ColumnDesc b) {
  a.keywords = TableRecord{};
  b.keywords = TableRecord{};
  a.comment.clear();
  b.comment.clear();
  return a == b;
}

// `disk` with the edits that turned `base` into `mine`: fields set or
// changed there are set, fields removed there are removed.
Result<TableRecord, RecordError> merged_keywords(const TableRecord& base, const TableRecord& mine,
                                                 TableRecord disk) {
  if (mine == base) return disk;
  for (const RecordDescField& field : mine.desc.fields) {
    const RecordValue* value = mine.get(field.name);
    const RecordValue* was = base.get(field.name);
    if (value != nullptr && (was == nullptr || !(*was == *value))) QV_TRY(disk.set(field.name, *value));
  }
  for (const RecordDescField& field : base.desc.fields) {
    if (!mine.index_of(field.name)) QV_TRY(disk.remove(field.name));
  }
  return disk;
}

}  // namespace

void WritableTable::note_loaded_record() {
  loaded_counter_.reset();
  if (!lock_) return;
  auto locked = lock_->lock();
  if (!locked) return;
  if (auto info = (*locked)->get_info(); info && info->has_value()) loaded_counter_ = (*info)->modify_counter;
}

Result<bool, WriteTableError> WritableTable::changed_only_here() {
  const std::optional<std::uint32_t> since = synced_counter_ ? synced_counter_ : loaded_counter_;
  // In the child of a fork the slot and lock file may be held by threads
  // the child does not have: its flush refuses before touching them.
  if (inherited_from_fork() || !lock_ || !since) return false;
  QV_TRY(take_flush_lock());
  auto locked = lock_->lock();
  if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
  const LockFile& file = **locked;
  if (file.no_lock_file() || file.write_locks_unavailable() || !file.is_current()) return false;
  auto info = file.get_info();
  if (!info || !info->has_value()) return false;
  return file.only_own_changes(*since, (*info)->modify_counter);
}

bool WritableTable::rebase(const TableDesc& base, const TableDesc& disk, std::uint64_t disk_nrow,
                           const std::optional<FileId>& dir_read) {
  // Slices lie over the stored cells this writer read: they are settled
  // before (flush_store_locked), and a writer still holding some stays on
  // its table.
  if (holds_slices()) return false;
  // Rows: none removed or cut here, and rows added here only where the
  // disk added none (they would take the same row numbers).
  if (!synced_nrow_ || rows_removed_ || removed_.active || low_nrow_ < *synced_nrow_ || nrow_ < *synced_nrow_) {
    return false;
  }
  const std::uint64_t added = nrow_ - *synced_nrow_;
  if (disk_nrow < *synced_nrow_ || (added > 0 && disk_nrow != *synced_nrow_)) return false;
  // Columns: the ones this writer last synchronised with, none added,
  // removed or renamed here.
  if (base.columns.size() != desc_.columns.size()) return false;
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    if (desc_.columns[col].name != base.columns[col].name || !stored_names_[col] ||
        *stored_names_[col] != desc_.columns[col].name) {
      return false;
    }
  }
  std::unordered_map<std::string_view, std::size_t> on_disk;
  for (std::size_t col = 0; col < disk.columns.size(); ++col) on_disk.emplace(disk.columns[col].name, col);
  // Each column here finds its place on disk; one with written cells or
  // keyword edits must still hold them as they were made.
  std::vector<std::optional<std::size_t>> place(desc_.columns.size());
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    const auto found = on_disk.find(desc_.columns[col].name);
    const bool written = dirty_[col] != 0 || !pending_[col]->written.empty() ||
                         !(desc_.columns[col].keywords == base.columns[col].keywords);
    if (found == on_disk.end()) {
      if (written) return false;
      continue;
    }
    if (!same_cells(base.columns[col], disk.columns[found->second])) {
      if (written) return false;
      continue;
    }
    place[col] = found->second;
  }
  if (!(desc_.private_keywords == base.private_keywords)) return false;
  // Keyword edits made here, applied to the keywords on disk.
  TableDesc next = disk;
  auto keywords = merged_keywords(base.keywords, desc_.keywords, std::move(next.keywords));
  if (!keywords) return false;
  next.keywords = std::move(*keywords);
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    if (!place[col]) continue;
    ColumnDesc& target = next.columns[*place[col]];
    auto merged = merged_keywords(base.columns[col].keywords, desc_.columns[col].keywords, std::move(target.keywords));
    if (!merged) return false;
    target.keywords = std::move(*merged);
  }
  // Nothing refused: the writer takes the table as it is now.
  std::vector<std::shared_ptr<PendingColumn>> pending;
  std::vector<std::uint8_t> dirty(next.columns.size(), 0);
  pending.reserve(next.columns.size());
  for (const ColumnDesc& column : next.columns) pending.push_back(std::make_shared<PendingColumn>(column));
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    if (!place[col]) continue;
    // A read under way keeps the cells it holds (changing() copies them).
    PendingColumn& moved = *pending[*place[col]];
    moved.written = std::move(changing(col).written);
    dirty[*place[col]] = dirty_[col];
  }
  const bool desc_edited = !(next == disk);
  pending_ = std::move(pending);
  dirty_ = std::move(dirty);
  stored_names_.clear();
  for (const ColumnDesc& column : next.columns) stored_names_.emplace_back(column.name);
  desc_ = std::move(next);
  load_nrow(disk_nrow);
  nrow_ = disk_nrow + added;
  desc_changed_ = desc_edited;
  note_disk_identity(dir_read);
  // The record read under the lock held since changed_only_here.
  synced_counter_.reset();
  if (auto locked = lock_->lock(); locked) {
    if (auto info = (*locked)->get_info(); info && info->has_value()) synced_counter_ = (*info)->modify_counter;
  }
  return true;
}

}  // namespace qv
