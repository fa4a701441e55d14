// WritableTable::flush: the only way buffered edits reach the directory.
//
// Under the table's write lock it compares the buffered description and row
// count with what is on disk and then
//   - patches the existing files (preserving flush, flush_preserving.cpp)
//     when the row count is unchanged and the files match the description;
//   - grows the files in place when rows were only appended (grow_in_place
//     below, through each manager's `grow` entry in storage_manager.cpp),
//     then patches the pending cells as above;
//   - otherwise rewrites the whole directory through table creation, every
//     cell materialised from the pending cells, the old files and the column
//     defaults.
// Last the synchronisation record is brought up to date and the write lock
// released; after a failure the lock is released and the record left alone,
// so that it never claims a row count the files do not hold.

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "table/column_set.h"
#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "lockfile/layout.h"
#include "lockfile/lock_nrrow.h"
#include "table/table_dat_nrow.h"
#include "table/create.h"
#include "journal/flush_writer.h"
#include "journal/journal.h"
#include "table/storage_manager.h"
#include "table/table.h"
#include "table/writable.h"
#include "util/format.h"

namespace qv {

namespace {

bool same_storage(const ColumnDesc& a, const ColumnDesc& b) {
  return a.name == b.name && a.data_type == b.data_type &&
         a.data_manager_type == b.data_manager_type && a.data_manager_group == b.data_manager_group;
}

// Before growth: the row counts of table.dat and the synchronisation record
// of table.lock (its sector) change after the growers have written, each a
// step of its own.  Their old bytes go into the journal with the growers'
// entries, so that their overwrites wait for no sync of their own.  The
// lock file is read through the attached LockFile's descriptor: closing a
// second one would end this process's record locks.
Result<void, WriteTableError> copy_row_counts_ahead(journal::FlushWriter& writer, const std::filesystem::path& dir,
                                                    const lockfile::LockFileHandle& lock) {
  const std::filesystem::path dat_path = dir / "table.dat";
  auto dat = datafile::open_read(dat_path);
  if (!dat) return WriteTableError::storage(FileIoError(dat_path, dat.error()));
  if (std::error_code e = writer.copy_ahead(dat->get(), 0, UINT64_MAX)) {
    return WriteTableError::storage(FileIoError(dat_path, e));
  }
  if (!lock) return {};
  auto locked = lock->lock();
  if (!locked) return WriteTableError::lock_file(dir, std::move(locked).error());
  if ((*locked)->no_lock_file() || (*locked)->write_locks_unavailable()) return {};
  const std::uint64_t sector_end = (lockfile::kSyncLengthAt / journal::kSectorBytes + 1) * journal::kSectorBytes;
  if (std::error_code e = writer.copy_ahead((*locked)->fd(), lockfile::kSyncLengthAt, sector_end - lockfile::kSyncLengthAt)) {
    return WriteTableError::storage(FileIoError(dir / "table.lock", e));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path, WriteTableError> WritableTable::flush() {
  // The directory's writer slot, then the write lock (writable_lock.cpp);
  // the slot goes at the end of the flush, whatever its outcome.
  struct GiveBack {
    WritableTable* self;
    ~GiveBack() {
      if (!self->keep_slot_) self->give_slot();
      self->keep_slot_ = false;
    }
  } give_back{this};
  QV_TRY(take_flush_lock());
  QV_TRY(recover_journal());
  Result<void, WriteTableError> flushed = check_disk_identity();
  if (flushed) {
    // The journal, kept from flush to flush, is never written through a
    // link put in its place (its open refuses one as well; this says which
    // file it was).
    const std::filesystem::path journal_file = journal::journal_path(path_);
    auto status = datafile::link_status(journal_file);
    if (status && status->kind == datafile::PathKind::Link) {
      flushed = WriteTableError::storage(
          FileIoError(journal_file, datafile::make_error_code(datafile::DataFileErrc::SymbolicLink)));
    }
  }
  // Every write of the flush goes through its writer, whose journal is the
  // commit point; a failure below rolls it back (abandon) before the lock
  // goes.
  journal::FlushWriter writer(path_, /*journaled=*/static_cast<bool>(flushed), flush_recorder_);
  // A failed flush is rolled back whole, so the columns keep the marks that
  // send their cells to the next one.
  const std::vector<std::uint8_t> dirty_before = dirty_;
  written_out_.clear();
  auto failed = [&](WriteTableError error) -> WriteTableError {
    dirty_ = dirty_before;
    written_out_.clear();
    return error;
  };
  if (flushed) flushed = flush_locked(writer);
  if (!flushed) writer.abandon();
  if (flushed) note_disk_identity();
  if (!flushed) {
    // The lock must go; the record keeps the last row count that reached the
    // files, and this error is the one reported.
    static_cast<void>(release_write_lock(false));
    return failed(std::move(flushed).error());
  }
  auto released = release_write_lock(true, &writer);
  if (!released) return failed(std::move(released).error());
  if (auto committed = writer.commit(); !committed) {
    return failed(WriteTableError::storage(std::move(committed).error()));
  }
  for (std::size_t col : written_out_) pending_[col].clear();
  written_out_.clear();
  return path_;
}

Result<void, WriteTableError> WritableTable::flush_locked(journal::FlushWriter& writer) {
  std::optional<TableDat> dat = usable_disk_state();
  QV_ASSIGN_OR_RETURN(const std::uint64_t on_disk, disk_nrow(dat ? dat->nrow : 0));
  // Rows another process appended since this writer last synchronised would
  // be overwritten or cut off: refuse rather than lose them.
  if (synced_nrow_ && on_disk > *synced_nrow_ && !rows_removed_) {
    return WriteTableError::changed_on_disk(path_.string(), on_disk, *synced_nrow_);
  }
  bool done = false;
  // Removed stored rows shift every later row: even when rows were added
  // again up to (or past) the disk count, the stored cells sit at the wrong
  // rows and only the full rewrite, from the cells moved in memory, puts
  // them right.  Rows cut off and added again are new rows that must get
  // defaults.  Rows removed past the stored ones moved pending cells only,
  // which growth writes as it writes any other (unless the disk holds rows
  // this writer never saw, which the rewrite handles as before).
  const bool unseen_rows = synced_nrow_ && on_disk > *synced_nrow_;
  if (stored_rows(on_disk) < on_disk || (rows_removed_ && unseen_rows)) dat.reset();
  if (on_disk < nrow_) {
    // New rows get default cells: a fixed shape too large for one cell is
    // refused here rather than in an allocation of its size.
    for (const ColumnDesc& column : desc_.columns) {
      if (auto elements = tabledesc::fixed_cell_elements(column); !elements) {
        return WriteTableError::storage(elements.error().message(), path_.string());
      }
    }
  }
  // What each manager's grow and patch hand one another, for this flush only.
  table::FlushCarries carries;
  if (dat && on_disk == nrow_) {
    QV_ASSIGN_OR_RETURN(done, flush_preserving(*dat, carries, writer));
  } else if (dat && on_disk < nrow_) {
    QV_ASSIGN_OR_RETURN(const bool grown, grow_in_place(*dat, on_disk, carries, writer));
    if (grown) {
      QV_ASSIGN_OR_RETURN(done, flush_preserving(*dat, carries, writer));
    }
  }
  if (done) {
    // Keyword edits ride along with patched or grown files as well.
    if (desc_changed_ || !(desc_ == dat->desc)) {
      QV_TRY(rewrite_table_dat(*dat, writer));
      desc_changed_ = false;
    }
    std::fill(dirty_.begin(), dirty_.end(), 0);
  }
  if (!done) QV_TRY(materialize_all(writer));
  stored_names_.clear();
  for (const ColumnDesc& column : desc_.columns) stored_names_.emplace_back(column.name);
  synced_nrow_ = nrow_;
  rows_removed_ = false;
  low_nrow_ = UINT64_MAX;
  return {};
}

std::optional<TableDat> WritableTable::usable_disk_state() const {
  if (dirty_.size() != desc_.columns.size()) return std::nullopt;
  auto bytes = datafile::read_file(path_ / "table.dat");
  if (!bytes) return std::nullopt;
  auto parsed = table::parse_table_dat(*bytes);
  if (!parsed) return std::nullopt;
  TableDat& dat = *parsed;
  if (dat.desc.columns.size() != desc_.columns.size() ||
      dat.column_set.columns.size() != desc_.columns.size()) {
    return std::nullopt;
  }
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    if (!same_storage(dat.desc.columns[col], desc_.columns[col])) return std::nullopt;
    // A column removed and added again under its old name is a new column:
    // its unwritten rows must get defaults, not the old column's cells.
    if (col < stored_names_.size() && stored_names_[col] != dat.desc.columns[col].name) return std::nullopt;
  }
  // Files whose layout the in-place steps do not handle (their manager
  // says) send the flush to a rewrite.
  for (const table::DataManager& dm : dat.column_set.data_managers) {
    const table::StorageManagerOps* ops = table::find_storage_manager(dm.type_name);
    if (ops == nullptr || ops->patchable == nullptr) continue;
    std::vector<const ColumnDesc*> columns;  // the manager's, in its column order
    for (std::size_t col = 0; col < dat.column_set.columns.size(); ++col) {
      if (dat.column_set.columns[col].dm_seq == dm.seq) columns.push_back(&dat.desc.columns[col]);
    }
    if (!ops->patchable(path_, dm, columns, dat.big_endian)) return std::nullopt;
  }
  return std::move(dat);
}

Result<std::uint64_t, WriteTableError> WritableTable::disk_nrow(std::uint64_t dat_nrow) const {
  std::optional<std::uint64_t> recorded;
  if (!lock_) {
    recorded = table::lock_sync_nrrow(path_);
  } else {
    auto locked = lock_->lock();
    if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
    auto info = (*locked)->get_info();
    if (info && info->has_value()) recorded = (*info)->nrrow;
  }
  if (recorded && *recorded != 0) return *recorded;
  return dat_nrow;
}

Result<bool, WriteTableError> WritableTable::grow_in_place(const TableDat& dat, std::uint64_t disk_nrow,
                                                          table::FlushCarries& carries,
                                                          journal::FlushWriter& writer) {
  // Every manager is checked before any is grown, so that a refusal leaves
  // all files as they were for the full rewrite.
  for (const bool check_only : {true, false}) {
    for (const table::DataManager& dm : dat.column_set.data_managers) {
      std::vector<std::size_t> cols;
      for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
        if (dat.column_set.columns[col].dm_seq == dm.seq) cols.push_back(col);
      }
      if (cols.empty()) continue;
      bool answer = false;
      const table::StorageManagerOps* ops = table::find_storage_manager(dm.type_name);
      if (ops != nullptr && ops->grow != nullptr) {
        QV_ASSIGN_OR_RETURN(answer, ops->grow(path_, dm, column_edits(cols), disk_nrow, nrow_,
                                              dat.big_endian, check_only, carries[dm.seq], writer));
      }
      if (answer) continue;
      if (check_only) return false;
      return WriteTableError::not_grown(path_, dm.seq);
    }
    if (check_only && !table::table_dat_nrow_fits(path_, nrow_)) return false;
    if (check_only) QV_TRY(copy_row_counts_ahead(writer, path_, lock_));
  }
  auto patched = table::patch_table_dat_nrow(path_, nrow_, writer);
  if (!patched) return WriteTableError::storage(std::move(patched).error());
  if (!lock_) {
    auto locked = lockfile::patch_lock_nrrow(path_, nrow_, writer);
    if (!locked) return WriteTableError::storage(std::move(locked).error());
  }
  return true;
}

Result<void, WriteTableError> WritableTable::rewrite_table_dat(const TableDat& dat,
                                                              journal::FlushWriter& writer) const {
  std::vector<table::DmBlob> managers;
  managers.reserve(dat.column_set.data_managers.size());
  for (const table::DataManager& dm : dat.column_set.data_managers) {
    managers.push_back(table::DmBlob{dm.type_name, storage::blob_bytes(dm.blob), dm.seq});
  }
  std::vector<std::uint32_t> seqs;
  seqs.reserve(dat.column_set.columns.size());
  for (const table::ColumnInfo& info : dat.column_set.columns) seqs.push_back(info.dm_seq);
  const auto seq_count = std::max<std::uint32_t>(
      dat.column_set.seq_count, static_cast<std::uint32_t>(dat.column_set.data_managers.size()));
  auto bytes = table::build_table_dat_with_seq_count(dat.big_endian, nrow_, desc_, managers, seqs,
                                                     seq_count);
  if (!bytes) return WriteTableError(std::move(bytes).error());
  const std::filesystem::path dat_path = path_ / "table.dat";
  auto written = writer.replace_file(dat_path, *bytes);
  if (!written) {
    return WriteTableError::storage(FileIoError(dat_path, written.error()));
  }
  return {};
}

namespace {

// The table as stored, when table.dat is a regular file: what a full rewrite
// fills its columns from.
Result<void, WriteTableError> open_stored_table(const std::filesystem::path& dir, std::optional<table::Table>& old) {
  auto status = datafile::path_status(dir / "table.dat");
  if (!status || status->kind != datafile::PathKind::Regular) return {};
  auto opened = table::Table::open_with_lock(dir, false, LockOptions::no_lock());
  if (!opened) return WriteTableError::storage(std::move(opened).error(), dir.string());
  old.emplace(std::move(*opened));
  return {};
}

// What the rewrite fills each column from: the stored table (null for none),
// its columns by name, each name's columns in order (a table of many columns
// finds each in constant time), and how many stored rows still hold.
struct RewriteSource {
  const table::Table* old = nullptr;
  std::unordered_map<std::string_view, std::vector<std::size_t>> old_by_name;
  std::uint64_t nrow = 0;          // rows of the rewritten table
  std::uint64_t stored = 0;        // leading rows whose stored cells are still theirs
  bool rows_removed = false;
};

RewriteSource rewrite_source(const table::Table* old, std::uint64_t nrow, const WritableTable& writer,
                             bool rows_removed) {
  RewriteSource src;
  src.old = old;
  src.nrow = nrow;
  src.rows_removed = rows_removed;
  if (old == nullptr) return src;
  const auto& old_columns = old->desc().columns;
  src.old_by_name.reserve(old_columns.size());
  for (std::size_t c = 0; c < old_columns.size(); ++c) src.old_by_name[old_columns[c].name].push_back(c);
  // Rows cut off since the last flush and added again hold no stored value.
  src.stored = std::min(nrow, writer.stored_rows(old->nrow()));
  return src;
}

// The stored column a column is filled from.  A renamed column is found
// under its stored name; a column added since the last flush has none and is
// never filled from an old column.
std::optional<std::size_t> stored_column(const RewriteSource& src, const std::optional<std::string>& stored_name,
                                         const ColumnDesc& column) {
  if (!stored_name) return std::nullopt;
  const auto same_name = src.old_by_name.find(*stored_name);
  if (same_name == src.old_by_name.end()) return std::nullopt;
  const auto& old_columns = src.old->desc().columns;
  for (std::size_t c : same_name->second) {
    // The same kind as well: scalars read back into an array column (or
    // the reverse) would be written as cells of the wrong form.
    if (old_columns[c].data_type == column.data_type && old_columns[c].kind.tag == column.kind.tag) return c;
  }
  return std::nullopt;
}

void overlay(const BufferedCells& cells, std::uint64_t nrow, std::vector<RecordValue>& list) {
  for (const auto& [row, value] : cells) {
    if (row < nrow) list[static_cast<std::size_t>(row)] = *value;
  }
}

// The rows of a column's list: from `from` up to the last pending cell
// below `nrow`.  Past them every cell is the default, which the builders
// write without a value each.
std::uint64_t rows_listed(const PendingColumn& pending, std::uint64_t nrow, std::uint64_t from) {
  std::uint64_t end = std::min(from, nrow);
  for (const BufferedCells* cells : {&pending.loaded, &pending.written}) {
    for (const auto& [row, value] : *cells) {
      if (row < nrow) end = std::max<std::uint64_t>(end, row + 1);
    }
  }
  return end;
}

// The cells of one column of the rewritten table: the stored cells where
// they still hold, the defaults past them, the pending cells over both; the
// defaults after the last stored or pending cell are left out.
Result<std::vector<RecordValue>, WriteTableError> column_values(const RewriteSource& src, const ColumnDesc& column,
                                                                const std::optional<std::string>& stored_name,
                                                                const PendingColumn& pending,
                                                                const std::filesystem::path& dir) {
  // Made only when a listed row needs it: a large fixed shape's default is large.
  auto def = [&column] { return table::default_cell_value(column); };
  const std::optional<std::size_t> old_col = stored_column(src, stored_name, column);
  const std::uint64_t written = pending.written.size();
  std::vector<RecordValue> list;
  if ((src.nrow > 0 && written >= src.nrow) || !old_col) {
    if (const std::uint64_t rows = rows_listed(pending, src.nrow, 0); rows > 0) {
      list.assign(static_cast<std::size_t>(rows), def());
    }
    overlay(pending.loaded, src.nrow, list);
    overlay(pending.written, src.nrow, list);
    return list;
  }
  auto read = src.old->getcol(*old_col, 0, src.stored);
  if (!read) return WriteTableError::storage(std::move(read).error(), dir.string());
  list = std::move(*read);
  if (const std::uint64_t rows = rows_listed(pending, src.nrow, list.size()); rows != list.size()) {
    list.resize(static_cast<std::size_t>(rows), rows > list.size() ? def() : RecordValue());
  }
  // After removed rows the stored rows no longer sit at these row
  // numbers: the cells loaded from disk (moved with the removal) are the
  // values then, not only the written ones.
  if (src.rows_removed) overlay(pending.loaded, src.nrow, list);
  overlay(pending.written, src.nrow, list);
  return list;
}

}  // namespace

Result<void, WriteTableError> WritableTable::materialize_all(journal::FlushWriter& writer) {
  std::optional<table::Table> old;
  QV_TRY(open_stored_table(path_, old));
  const RewriteSource src = rewrite_source(old ? &*old : nullptr, nrow_, *this, rows_removed_);
  std::vector<std::vector<RecordValue>> values(desc_.columns.size());
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    const ColumnDesc& column = desc_.columns[col];
    const std::optional<std::string>& stored_name =
        col < stored_names_.size() ? stored_names_[col] : std::optional<std::string>(column.name);
    QV_ASSIGN_OR_RETURN(values[col], column_values(src, column, stored_name, pending_[col], path_));
  }
  old.reset();  // its mappings and gate must not outlive the rewrite
  auto created = table::create_table(path_, desc_, values, nrow_, writer);
  if (!created) return WriteTableError(std::move(created).error());
  ++rewrite_count_;
  for (PendingColumn& column : pending_) column.clear();
  std::fill(dirty_.begin(), dirty_.end(), 0);
  desc_changed_ = false;
  return {};
}

}  // namespace qv
