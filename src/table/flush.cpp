// WritableTable::flush: the only way buffered edits reach the directory.
//
// Under the table's write lock it compares the buffered description and row
// count with what is on disk and then
//   - writes the files of columns added in data managers of their own
//     beside the stored ones, which stay as they are, when nothing else
//     changed but the description (add_managers below);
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
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "table/column_set.h"
#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "lockfile/layout.h"
#include "lockfile/lock_nrrow.h"
#include "table/table_dat.h"
#include "table/table_dat_nrow.h"
#include "table/create.h"
#include "table/raw_fill.h"
#include "table/staged_cells.h"
#include "journal/flush_writer.h"
#include "journal/journal.h"
#include "table/storage_manager.h"
#include "table/table.h"
#include "table/writable.h"
#include "tabledesc/layout.h"
#include "tabledesc/tiled_cells.h"
#include "util/alloc_refusal.h"
#include "util/format.h"

namespace qv {

namespace {

bool same_storage(const ColumnDesc& a, const ColumnDesc& b) {
  return a.data_type == b.data_type && a.data_manager_type == b.data_manager_type &&
         a.data_manager_group == b.data_manager_group;
}

// Before growth: the row counts of table.dat and the synchronisation record
// of table.lock (its sector) change after the growers have written, each a
// step of its own.  Their old bytes go into the journal with the growers'
// entries, so that their overwrites wait for no sync of their own.  The
// lock file is read through the attached LockFile's descriptor: closing a
// second one would end this process's record locks.
Result<void, WriteTableError> copy_row_counts_ahead(journal::FlushWriter& writer, const std::filesystem::path& dir,
                                                    const lockfile::LockFileHandle& lock) {
  // The table.dat of the directory the flush writes, whatever its path
  // names now.
  const std::filesystem::path dat_path = dir / "table.dat";
  auto dat = datafile::open_read(writer.reached(dat_path));
  if (!dat) return WriteTableError::storage(FileIoError(dat_path, dat.error()));
  if (auto copied = writer.copy_ahead(dat->get(), dat_path, 0, UINT64_MAX); !copied) {
    return WriteTableError::storage(std::move(copied).error());
  }
  if (!lock) return {};
  auto locked = lock->lock();
  if (!locked) return WriteTableError::lock_file(dir, std::move(locked).error());
  if ((*locked)->no_lock_file() || (*locked)->write_locks_unavailable()) return {};
  const std::uint64_t sector_end = (lockfile::kSyncLengthAt / journal::kSectorBytes + 1) * journal::kSectorBytes;
  if (auto copied = writer.copy_ahead((*locked)->fd(), dir / "table.lock", lockfile::kSyncLengthAt,
                                      sector_end - lockfile::kSyncLengthAt);
      !copied) {
    return WriteTableError::storage(std::move(copied).error());
  }
  return {};
}

}  // namespace

namespace {

// The flush reads the table's files through its writer's descriptor path
// (/proc/self/fd/N), so that it sees the directory it writes; a failure
// met there is told at the table's own path, the one the user knows.
// What a refused flush names: "flush of {table}".
std::string flush_doing(const std::filesystem::path& table) { return "flush of " + table.string(); }

WriteTableError at_table_path(WriteTableError error, const std::filesystem::path& via,
                              const std::filesystem::path& dir) {
  const std::string reached = via.string();
  if (reached.empty() || via == dir) return error;
  std::string text = error.message();
  std::string shown;
  bool mapped = false;
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(reached, at);
    if (found == std::string::npos) {
      shown.append(text, at);
      break;
    }
    const std::size_t end = found + reached.size();
    // /proc/self/fd/1 is not the start of /proc/self/fd/12.
    const bool whole = end == text.size() || text[end] < '0' || text[end] > '9';
    shown.append(text, at, found - at);
    shown += whole ? dir.string() : reached;
    mapped = mapped || whole;
    at = end;
  }
  if (!mapped) return error;
  return WriteTableError::lower(WriteCause(storage::StorageError{std::move(shown), error.memory_refused()}));
}

// A failed flush told as the user knows the table.  A directory renamed or
// deleted under the flush: what was written went to it where it now is, and
// is rolled back; nothing reached the old path.  That is what the flush
// reports, rather than the failure of a read that looked for the table at
// its old path.  A file that could not be mapped for want of memory said so
// in its own words: the flush says it was refused, and of which table.
Result<void, WriteTableError> told_at_table_path(Result<void, WriteTableError> flushed,
                                                 const journal::FlushWriter& writer,
                                                 const std::filesystem::path& dir) {
  if (writer.dir_moved()) return WriteTableError::at(WriteTableError::Kind::Replaced, dir);
  if (flushed) return flushed;
  WriteTableError error = at_table_path(std::move(flushed).error(), writer.dir_reached(), dir);
  if (error.kind != WriteTableError::Kind::Memory && error.memory_refused()) {
    return WriteTableError::memory(flush_doing(dir), error.message());
  }
  return error;
}

}  // namespace

// The flush in the order it happens: check that this writer may write the
// directory it holds; write the changes by the path the disk allows (patch,
// grow or rewrite, flush_locked); commit (the synchronisation record and
// the journal's commit point, before the lock goes); release what reached
// the disk.  A failure anywhere before the commit point rolls the files
// back and puts the store back as it was, so the changes wait for the next
// flush.
Result<std::filesystem::path, WriteTableError> WritableTable::flush() {
  // Before anything of this writer is touched: in the child of a fork its
  // slot and lock file may be held by threads the child does not have, and
  // its cells are the parent's.
  if (inherited_from_fork()) return WriteTableError::at(WriteTableError::Kind::Forked, path_);
  // Whether every row stays where it was (nothing removed or cut off), for
  // the lock file's note of this process's own changes.
  const bool rows_kept = synced_nrow_ && !rows_removed_ && !removed_.active && low_nrow_ >= *synced_nrow_ &&
                         nrow_ >= *synced_nrow_;
  // Check.  The directory's writer slot, then the write lock
  // (writable_lock.cpp); the slot goes at the end of the flush, whatever its
  // outcome.
  struct GiveBack {
    WritableTable* self;
    ~GiveBack() {
      if (!self->keep_slot_) self->give_slot();
      self->keep_slot_ = false;
    }
  } give_back{this};
  QV_TRY(take_flush_lock());
  QV_TRY(recover_journal());
  // From here to the commit no open or copy of this process reads the
  // directory: they see it before this flush or after it.
  const std::optional<flushgate::Gate::Span> span = flushgate::gate(path_)->flushing();
  Result<void, WriteTableError> flushed = span ? check_flush_target() : Result<void, WriteTableError>(interrupted_wait());
  // Every write of the flush goes through its writer, whose journal is the
  // commit point; a failure below rolls it back (abandon) before the lock
  // goes.
  journal::FlushWriter writer(path_, /*journaled=*/static_cast<bool>(flushed), flush_recorder_);
  if (flushed) flushed = check_writer_dir(writer);
  // A failed flush is rolled back whole, so the store goes back to what it
  // held before: the columns keep their cells and the marks that send them
  // to the next flush, and the rows removed, the names stored, the row count
  // and counter last synchronised and the identity of the directory and its
  // table.dat stay those of the files the rollback restores.
  auto state = [this] {
    return std::tie(dirty_, stored_names_, synced_nrow_, rows_removed_, low_nrow_, removed_, desc_changed_,
                    synced_counter_, dir_id_, dat_id_);
  };
  const auto before = std::apply([](const auto&... field) { return std::make_tuple(field...); }, state());
  auto failed = [&](WriteTableError error) -> WriteTableError {
    state() = before;
    written_out_.clear();
    return error;
  };
  // Choose the path and write.
  written_out_.clear();
  if (flushed) flushed = write_changes(writer);
  flushed = told_at_table_path(std::move(flushed), writer, path_);
  if (!flushed) {
    writer.abandon();
    // The lock must go; the record keeps the last row count that reached the
    // files, and this error is the one reported.
    static_cast<void>(release_write_lock(false));
    return failed(std::move(flushed).error());
  }
  // Commit, then release what reached the disk.
  note_flushed_identity(writer);
  if (auto committed = commit_flush(writer, rows_kept); !committed) return failed(std::move(committed).error());
  for (std::size_t col : written_out_) clear_pending(col);
  if (!holds_slices()) slice_source_.reset();
  written_out_.clear();
  return path_;
}

Result<std::filesystem::path, WriteTableError> WritableTable::flush(const table::StagedCells& staged) {
  if (staged.parts() == 0) return flush();
  // A slice put after a part was taken would be laid over the stored cell
  // rather than over the part's.
  for (std::size_t k = 0; k < staged.parts(); ++k) {
    const std::uint64_t col = staged.column(k);
    if (col >= pending_.size()) return WriteTableError::no_such_column({});
    if (!pending_[static_cast<std::size_t>(col)]->slices.empty()) {
      return WriteTableError::bad_value(desc_.columns[static_cast<std::size_t>(col)].name,
                                        "a slice was put into a column whose cells are staged for the flush");
    }
  }
  staged_ = &staged;
  struct Unstage {
    const table::StagedCells*& staged;
    ~Unstage() { staged = nullptr; }
  } unstage{staged_};
  return flush();
}

Result<void, WriteTableError> WritableTable::check_flush_target() const {
  QV_TRY(check_disk_identity());
  // The journal, kept from flush to flush, is never written through a link
  // put in its place (its open refuses one as well; this says which file it
  // was).
  const std::filesystem::path journal_file = journal::journal_path(path_);
  auto status = datafile::link_status(journal_file);
  if (status && status->kind == datafile::PathKind::Link) {
    return WriteTableError::storage(
        FileIoError(journal_file, datafile::make_error_code(datafile::DataFileErrc::SymbolicLink)));
  }
  return {};
}

Result<void, WriteTableError> WritableTable::check_writer_dir(const journal::FlushWriter& writer) const {
  // The directory the writer holds is the one checked before it was made:
  // moved in between, nothing is written (table.lock's record, which goes
  // through its own descriptor, included).
  if (dir_id_ && (!writer.holds_dir() || writer.dir_moved() || !same_dir_as_noted())) {
    return WriteTableError::at(WriteTableError::Kind::Replaced, path_);
  }
  return {};
}

Result<void, WriteTableError> WritableTable::write_changes(journal::FlushWriter& writer) {
  // A flush that runs out of memory is rolled back like any other failure,
  // and says so, naming the table.
  try {
    return flush_locked(writer);
  } catch (const std::bad_alloc& e) {
    const std::uint64_t asked = refused_bytes(e);
    return WriteTableError::memory(
        flush_doing(path_), fmt::format("not enough memory or address space{}; {}; its changes are kept in memory",
                                        asked != 0 ? fmt::format(" (about {} bytes were asked for)", asked) : "",
                                        datafile::memory_limits()));
  }
}

Result<void, WriteTableError> WritableTable::commit_flush(journal::FlushWriter& writer, bool rows_kept) {
  // The record, then the commit point, before another process can take the
  // lock (release_write_lock commits when it lets the lock go).
  QV_TRY(release_write_lock(true, &writer));
  if (auto committed = writer.commit(); !committed) return WriteTableError::storage(std::move(committed).error());
  // Committed: the record's counter moved by one to the one noted by the
  // release.  A store of this process that another of its writers left
  // behind tells by these notes that nothing of another process came in
  // between (the store's catch-up).  Noted only while the record still
  // shows it: a record this flush did not write is nobody's note.
  if (lock_ && synced_counter_) {
    if (auto locked = lock_->lock(); locked) {
      auto info = (*locked)->get_info();
      if (info && info->has_value() && (*info)->modify_counter == *synced_counter_) {
        (*locked)->note_own_change(*synced_counter_ - 1, *synced_counter_, rows_kept);
      }
    }
  }
  return {};
}

namespace {

// The ways a flush reaches the disk, chosen in one place: the files are
// patched where they lie when they hold the rows this writer holds, grown
// in place when rows were only appended, and otherwise written anew.
enum class FlushPath { Patch, Grow, Rewrite };

FlushPath choose_path(bool files_usable, std::uint64_t on_disk, std::uint64_t nrow) {
  if (!files_usable || on_disk > nrow) return FlushPath::Rewrite;
  return on_disk == nrow ? FlushPath::Patch : FlushPath::Grow;
}

}  // namespace

Result<void, WriteTableError> WritableTable::flush_locked(journal::FlushWriter& writer) {
  QV_TRY(check_stored_files());
  QV_ASSIGN_OR_RETURN(const bool added, add_managers(writer));
  if (added) {
    stored_names_.clear();
    for (const ColumnDesc& column : desc_.columns) stored_names_.emplace_back(column.name);
    low_nrow_ = UINT64_MAX;
    return {};
  }
  std::optional<TableDat> dat = usable_disk_state(writer);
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
  const FlushPath path = choose_path(dat.has_value(), on_disk, nrow_);
  // Only a patch in place writes slices as they are (flush_manager); every
  // other path reads the buffered cells whole, so the slices become the
  // cells they make first, before anything is written.
  if (path != FlushPath::Patch) QV_TRY(settle_slices(true));
  // Only the patch takes staged parts one at a time; every other path
  // reads the written cells whole.
  if (path != FlushPath::Patch) QV_TRY(merge_staged(0));
  switch (path) {
    case FlushPath::Grow: {
      QV_ASSIGN_OR_RETURN(const bool grown, grow_in_place(*dat, on_disk, carries, writer));
      if (!grown) break;
      QV_ASSIGN_OR_RETURN(done, flush_preserving(*dat, carries, writer));
      break;
    }
    case FlushPath::Patch: {
      // Staged parts first, as they were taken before the cells held here.
      QV_ASSIGN_OR_RETURN(done, patch_staged(*dat, writer));
      if (done) {
        QV_ASSIGN_OR_RETURN(done, flush_preserving(*dat, carries, writer));
      }
      break;
    }
    case FlushPath::Rewrite:
      break;
  }
  // Patch and growth may each meet a manager they cannot handle, having
  // written nothing: the rewrite then does the whole.
  if (done) {
    // Keyword edits ride along with patched or grown files as well.
    if (desc_changed_ || !(desc_ == dat->desc)) {
      QV_TRY(rewrite_table_dat(*dat, writer));
      desc_changed_ = false;
    }
    std::fill(dirty_.begin(), dirty_.end(), 0);
  }
  if (!done) {
    // Stored cells a patch above wrote already read as their slices make
    // them, and so do those it did not: laying the slices again is the same.
    QV_TRY(settle_slices(true));
    QV_TRY(materialize_all(writer));
  }
  stored_names_.clear();
  for (const ColumnDesc& column : desc_.columns) stored_names_.emplace_back(column.name);
  synced_nrow_ = nrow_;
  rows_removed_ = false;
  low_nrow_ = UINT64_MAX;
  removed_ = {};
  return {};
}

Result<void, WriteTableError> WritableTable::check_stored_files() const {
  // At the path the patches and growers open the files at; a file that
  // does not open is theirs to report, in their own terms.
  if (auto checked = table::check_stored_files(path_, storage::Unopened::Skip); !checked) {
    return WriteTableError::storage(std::move(checked).error());
  }
  return {};
}

std::optional<TableDat> WritableTable::stored_dat(const journal::FlushWriter& writer) const {
  // Read where the flush writes, wherever the directory's path leads now.
  auto bytes = datafile::read_file(writer.reached(path_ / "table.dat"));
  if (!bytes) return std::nullopt;
  auto parsed = table::parse_table_dat(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<TableDat> WritableTable::usable_disk_state(const journal::FlushWriter& writer) const {
  if (dirty_.size() != desc_.columns.size()) return std::nullopt;
  std::optional<TableDat> parsed = stored_dat(writer);
  if (!parsed) return std::nullopt;
  TableDat& dat = *parsed;
  if (dat.desc.columns.size() != desc_.columns.size() ||
      dat.column_set.columns.size() != desc_.columns.size()) {
    return std::nullopt;
  }
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    if (!stored_as(dat, col)) return std::nullopt;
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

bool WritableTable::stored_as(const TableDat& dat, std::size_t col) const {
  if (col >= dat.desc.columns.size() || !same_storage(dat.desc.columns[col], desc_.columns[col])) return false;
  // The stored column is this one when the writer knows it by the name it
  // has on disk.  Renamed since, only table.dat changes (the data files
  // name no column).  A column removed and added again under its old name
  // is a new column: its unwritten rows must get defaults, not the old
  // column's cells.
  const std::optional<std::string> known =
      col < stored_names_.size() ? stored_names_[col] : std::optional<std::string>(desc_.columns[col].name);
  return known == dat.desc.columns[col].name;
}

Result<bool, WriteTableError> WritableTable::add_managers(journal::FlushWriter& writer) {
  if (staged_ != nullptr || rows_removed_ || !synced_nrow_ || *synced_nrow_ != nrow_ || dirty_.size() != desc_.columns.size()) {
    return false;
  }
  // Decided before table.dat is read, so that every other flush reads it
  // once (usable_disk_state): an added column is the last one, known by
  // no stored name, and no cell is written anywhere.
  if (stored_names_.size() != desc_.columns.size() || stored_names_.empty() || stored_names_.back()) return false;
  std::vector<std::size_t> all(desc_.columns.size());
  for (std::size_t col = 0; col < all.size(); ++col) all[col] = col;
  if (any_pending(all)) return false;
  std::optional<TableDat> parsed = stored_dat(writer);
  if (!parsed) return false;
  TableDat& dat = *parsed;
  const std::size_t stored = dat.desc.columns.size();
  if (dat.big_endian || stored >= desc_.columns.size() || dat.column_set.columns.size() != stored) return false;
  QV_ASSIGN_OR_RETURN(const std::uint64_t on_disk, disk_nrow(dat.nrow));
  if (on_disk != nrow_) return false;
  for (std::size_t col = 0; col < stored; ++col) {
    if (!stored_as(dat, col)) return false;
  }
  // The added columns group into managers of their own, of types this
  // system writes, as a new table's would.
  const table::DataManagerPlan plan = table::plan_data_managers(desc_);
  std::vector<std::size_t> added;
  for (std::size_t m = 0; m < plan.managers.size(); ++m) {
    const std::vector<std::size_t>& cols = plan.managers[m].columns;
    const bool old = cols.front() < stored;
    for (const std::size_t col : cols) {
      if ((col < stored) != old) return false;
    }
    if (old) continue;
    const table::StorageManagerOps* ops = table::find_storage_manager(plan.managers[m].type);
    if (ops == nullptr || ops->build == nullptr) return false;
    added.push_back(m);
  }
  std::set<std::uint64_t> used;
  for (const table::DataManager& dm : dat.column_set.data_managers) used.insert(dm.seq);
  const std::vector<std::vector<RecordValue>> defaults(desc_.columns.size());
  auto built = table::build_added_managers(path_, desc_, plan, added, defaults, nrow_, used);
  if (!built) return WriteTableError::storage(built.error().message(), path_.string());
  // table.dat: the stored managers as they are, then the new ones.
  std::vector<table::DmBlob> managers;
  for (const table::DataManager& dm : dat.column_set.data_managers) {
    managers.push_back({dm.type_name, storage::blob_bytes(dm.blob), dm.seq});
  }
  std::uint32_t seq_count =
      std::max<std::uint32_t>(dat.column_set.seq_count, static_cast<std::uint32_t>(dat.column_set.data_managers.size()));
  for (table::DmBlob& blob : built->blobs) {
    seq_count = std::max(seq_count, blob.seq + 1);
    managers.push_back(std::move(blob));
  }
  std::vector<std::uint32_t> seqs;
  for (const table::ColumnInfo& info : dat.column_set.columns) seqs.push_back(info.dm_seq);
  for (std::size_t col = stored; col < desc_.columns.size(); ++col) {
    const auto at = std::find(added.begin(), added.end(), plan.column_seqs[col]);
    seqs.push_back(built->seqs[static_cast<std::size_t>(at - added.begin())]);
  }
  auto dat_bytes = table::build_table_dat_with_seq_count(false, nrow_, desc_, managers, seqs, seq_count);
  if (!dat_bytes) return WriteTableError(std::move(dat_bytes).error());
  // The new files bear numbers no stored file has: staged, then renamed
  // into place and named by table.dat in one step.  Killed before table.dat
  // is replaced, the table is the stored one (the files it does not name
  // go with the next rewrite).
  QV_TRY(table::stage_files(path_, built->files, datafile::Durability::Synced, writer));
  auto step = writer.step();
  if (!step) {
    table::remove_staged(built->files, writer);
    return WriteTableError::storage(std::move(step).error());
  }
  QV_TRY(table::rename_files(path_, built->files, writer, datafile::Durability::Synced));
  auto written = writer.replace_file(path_ / "table.dat", *dat_bytes);
  if (!written) return WriteTableError::storage(std::move(written).error());
  std::fill(dirty_.begin(), dirty_.end(), 0);
  desc_changed_ = false;
  return true;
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
  auto bytes = table::rebuild_table_dat(dat, nrow_, desc_);
  if (!bytes) return WriteTableError(std::move(bytes).error());
  const std::filesystem::path dat_path = path_ / "table.dat";
  auto written = writer.replace_file(dat_path, *bytes);
  if (!written) return WriteTableError::storage(std::move(written).error());
  return {};
}

namespace {

// The table as stored, when table.dat is a regular file: what a full rewrite
// fills its columns from.  It is read where the flush writes (`writer`'s
// directory, wherever its path leads now): a directory renamed away and
// back during the flush must not make its stored cells look absent, or
// half of them.  A writer that holds stored rows needs the table: without
// table.dat its cells would be made defaults, so the flush is refused.
Result<void, WriteTableError> open_stored_table(const std::filesystem::path& dir, const journal::FlushWriter& writer,
                                                bool required, std::optional<table::Table>& old) {
  const std::filesystem::path via = writer.reached(dir);
  auto status = datafile::path_status(via / "table.dat");
  if (!status || status->kind != datafile::PathKind::Regular) {
    if (!required) return {};
    const std::error_code e = status ? std::make_error_code(std::errc::not_supported) : status.error();
    return WriteTableError::storage(FileIoError(dir / "table.dat", e));
  }
  auto opened = table::Table::open_with_lock(via, false, LockOptions::no_lock());
  if (!opened) return WriteTableError::storage(std::move(opened).error(), dir.string());
  old.emplace(std::move(*opened));
  return {};
}

// What the rewrite fills each column from: the stored table (null for none),
// its columns by name, each name's columns in order (a table of many columns
// finds each in constant time), and which stored rows still hold: the
// leading `stored` rows as they lie, then, after removals, the rows up to
// `moved_end` from the disk rows the writer maps them to.
struct RewriteSource {
  const table::Table* old = nullptr;
  const WritableTable* writer = nullptr;
  std::unordered_map<std::string_view, std::vector<std::size_t>> old_by_name;
  std::uint64_t nrow = 0;          // rows of the rewritten table
  std::uint64_t stored = 0;        // leading rows whose stored cells are still theirs
  std::uint64_t moved_end = 0;     // rows below it read a stored cell (>= stored)
  bool rows_removed = false;
  // Rows of the stored table whose cells span about kStretchBytes in its
  // files: a fill reads that many at a time and gives the pages back.
  std::uint64_t stretch_rows = 1;
};

// What a fill reads of the stored files before it gives their pages back.
constexpr std::uint64_t kStretchBytes = std::uint64_t{4} << 20;

RewriteSource rewrite_source(const table::Table* old, std::uint64_t nrow, const WritableTable& writer,
                             bool rows_removed) {
  RewriteSource src;
  src.old = old;
  src.writer = &writer;
  src.nrow = nrow;
  src.rows_removed = rows_removed;
  if (old == nullptr) return src;
  const auto& old_columns = old->desc().columns;
  src.old_by_name.reserve(old_columns.size());
  std::uint64_t row_bytes = 0;  // of the stored table's cells, texts and records counted as 8
  for (std::size_t c = 0; c < old_columns.size(); ++c) {
    src.old_by_name[old_columns[c].name].push_back(c);
    const std::uint64_t elems = table::raw_cell_elements(old_columns[c]).value_or(1);
    const std::uint64_t size = table::raw_element_size(old_columns[c].data_type).value_or(8);
    row_bytes += elems > kStretchBytes / size ? kStretchBytes : elems * size;
  }
  src.stretch_rows = std::max<std::uint64_t>(1, kStretchBytes / std::max<std::uint64_t>(row_bytes, 1));
  // Rows cut off since the last flush and added again hold no stored value.
  src.stored = std::min(nrow, writer.stored_rows(old->nrow()));
  src.moved_end = writer.stored_rows_moved() ? std::max(src.stored, std::min(nrow, writer.stored_view_end(old->nrow())))
                                             : src.stored;
  return src;
}

// Calls fn(row, disk_row, n) for each stretch of the rows [first, end) that
// read stored cells from consecutive disk rows (of those the stored table
// holds), ascending.
template <class F>
Result<void, WriteTableError> for_each_stored_run(const RewriteSource& src, std::uint64_t first, std::uint64_t end,
                                                  F&& fn) {
  end = std::min(end, src.moved_end);
  const std::uint64_t disk_nrow = src.old->nrow();
  for (std::uint64_t row = first; row < end;) {
    const std::uint64_t disk = src.writer->stored_row(row);
    if (disk >= disk_nrow) break;
    // Up to the next removed disk row, the first row past the leading
    // stored ones, and the end of the stored table.
    std::uint64_t n = std::min(end - row, disk_nrow - disk);
    if (row < src.stored) {
      n = std::min(n, src.stored - row);
    } else {
      const std::vector<std::uint64_t>& gone = src.writer->removed_stored_rows();
      const auto next_gone = std::upper_bound(gone.begin(), gone.end(), disk);
      if (next_gone != gone.end()) n = std::min(n, *next_gone - disk);
    }
    QV_TRY(fn(row, disk, n));
    row += n;
  }
  return {};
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

void overlay(const BufferedCells& cells, std::uint64_t from, std::uint64_t nrow, std::vector<RecordValue>& list) {
  for (const auto& [row, value] : cells) {
    if (row >= from && row < nrow) list[static_cast<std::size_t>(row)] = *value;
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
    overlay(pending.loaded, 0, src.nrow, list);
    overlay(pending.written, 0, src.nrow, list);
    return list;
  }
  list.reserve(static_cast<std::size_t>(src.moved_end));
  QV_TRY(for_each_stored_run(src, 0, src.moved_end,
                             [&](std::uint64_t row, std::uint64_t disk, std::uint64_t n) -> Result<void, WriteTableError> {
                               if (row > list.size()) list.resize(static_cast<std::size_t>(row), def());
                               auto read = src.old->getcol(*old_col, disk, n);
                               if (!read) return WriteTableError::storage(std::move(read).error(), dir.string());
                               std::move(read->begin(), read->end(), std::back_inserter(list));
                               return {};
                             }));
  const std::uint64_t stored_end = list.size();
  if (const std::uint64_t rows = rows_listed(pending, src.nrow, list.size()); rows != list.size()) {
    list.resize(static_cast<std::size_t>(rows), rows > list.size() ? def() : RecordValue());
  }
  // After removed rows, the cells loaded from disk (moved with the
  // removal) hold the rows that no longer read a stored cell.
  if (src.rows_removed) overlay(pending.loaded, stored_end, src.nrow, list);
  overlay(pending.written, 0, src.nrow, list);
  return list;
}

// The element bytes of a columnar cell of `column` (as EncodedColumns holds
// them), from a value; none when the column does not keep it columnar.
std::optional<std::vector<std::uint8_t>> cell_bytes_of(const ColumnDesc& column, RecordValue value) {
  BufferedCells one(column);
  one.put(0, std::move(value));
  if (!one.columnar()) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes;
  one.for_each_chunk(0, 1, [&](const CellChunk& chunk) {
    bytes.emplace(chunk.bytes, chunk.bytes + one.cell_bytes());
  });
  return bytes;
}

// Cells larger than this are made a part at a time (PartedFill).
constexpr std::uint64_t kFillStretchBytes = std::uint64_t{1} << 20;

// The fill of one column's cells for the rewrite (see StreamedColumns):
// the stored cells of the rows that read one, through the raw fill, the
// column's default past them, the loaded and written cells laid over both,
// a stretch of rows at a time.  A read failure is kept in `failure`.
struct StreamedColumn {
  const RewriteSource* src = nullptr;
  std::optional<std::size_t> old_col;
  const PendingColumn* pending = nullptr;
  std::vector<std::uint8_t> default_cell;  // empty for an array column, whose default is zeros
  std::uint64_t elem_bytes = 0;
  std::uint64_t cell_elems = 0;
  std::shared_ptr<std::optional<TableReadError>> failure;
  // Set: only these stored rows hold a cell (ascending runs [first, end) of
  // disk rows); the fill is never asked for a row that reads one of the
  // others without a buffered cell over it.
  std::shared_ptr<const std::vector<std::pair<std::uint64_t, std::uint64_t>>> stored_cells;
  // Cells of the column staged for the flush, laid under the written ones.
  const table::StagedCells* staged = nullptr;
  std::uint64_t col = 0;

  // Copies the stored cells of disk rows [disk, disk + n) to `into`, a
  // stretch at a time, its pages given back after it: the rows of a stored
  // file that holds other columns beside this one span more than their
  // cells.
  Result<void, WriteTableError> copy_stored(std::uint64_t disk, std::uint64_t n, std::uint8_t* into) const {
    const std::uint64_t cb = elem_bytes * cell_elems;
    for (std::uint64_t at = 0; at < n; at += src->stretch_rows) {
      const std::uint64_t m = std::min(src->stretch_rows, n - at);
      std::uint64_t done = 0;
      const std::span<std::uint8_t> part(into + at * cb, static_cast<std::size_t>(m * cb));
      auto read = table::raw_copy_column(
          table::raw_copy_request(*src->old, *old_col, disk + at, m, cell_elems, elem_bytes, part, &done));
      src->old->drop_data_file_pages();
      if (!read) {
        *failure = std::move(read).error();
        return WriteTableError::storage(**failure);
      }
    }
    return {};
  }

  std::error_code operator()(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    const std::uint64_t cb = elem_bytes * cell_elems;
    if (default_cell.empty()) {
      std::memset(out, 0, static_cast<std::size_t>(count * cb));
    } else {
      for (std::uint64_t k = 0; k < count; ++k) std::memcpy(out + k * cb, default_cell.data(), cb);
    }
    std::uint64_t stored_end = first;
    if (old_col) {
      auto copied = for_each_stored_run(
          *src, first, first + count, [&](std::uint64_t row, std::uint64_t disk, std::uint64_t n) -> Result<void, WriteTableError> {
            std::uint8_t* into = out + (row - first) * cb;
            if (stored_cells == nullptr) {
              QV_TRY(copy_stored(disk, n, into));
            } else {
              // The stored rows of the stretch that hold a cell.
              auto run = std::upper_bound(stored_cells->begin(), stored_cells->end(), disk,
                                          [](std::uint64_t d, const auto& r) { return d < r.second; });
              for (; run != stored_cells->end() && run->first < disk + n; ++run) {
                const std::uint64_t a = std::max(run->first, disk);
                const std::uint64_t b = std::min(run->second, disk + n);
                QV_TRY(copy_stored(a, b - a, into + (a - disk) * cb));
              }
            }
            stored_end = row + n;
            return {};
          });
      if (!copied) return std::make_error_code(std::errc::io_error);
    }
    auto lay = [&](const BufferedCells& cells, std::uint64_t from) {
      cells.for_each_chunk(std::max(from, first), first + count, [&](const CellChunk& chunk) {
        std::memcpy(out + (chunk.row - first) * cb, chunk.bytes, static_cast<std::size_t>(chunk.count * cb));
      });
    };
    if (src->rows_removed) lay(pending->loaded, stored_end);
    if (staged != nullptr) {
      if (auto laid = staged->lay(col, first, count, cb, out); !laid) return laid.error();
    }
    lay(pending->written, 0);
    return {};
  }

  // Bytes [from, from + length) of row `row`'s cell, as operator() would
  // make them, without the rest of the cell: a buffered cell's bytes, the
  // stored cell's elements read as a one-run slice, or zeros.
  std::error_code part(std::uint64_t row, std::uint64_t from, std::uint64_t length, std::uint8_t* out) const {
    bool laid = false;
    auto lay = [&](const BufferedCells& cells) {
      cells.for_each_chunk(row, row + 1, [&](const CellChunk& chunk) {
        std::memcpy(out, chunk.bytes + (row - chunk.row) * elem_bytes * cell_elems + from, static_cast<std::size_t>(length));
        laid = true;
      });
    };
    lay(pending->written);
    if (laid) return {};
    bool stored = false;
    if (old_col) {
      auto copied = for_each_stored_run(
          *src, row, row + 1, [&](std::uint64_t, std::uint64_t disk, std::uint64_t) -> Result<void, WriteTableError> {
            if (stored_cells != nullptr &&
                std::none_of(stored_cells->begin(), stored_cells->end(),
                             [&](const auto& r) { return r.first <= disk && disk < r.second; })) {
              return {};
            }
            storage::RawSlice slice;
            slice.cell_elements = cell_elems;
            slice.run_elements = length / elem_bytes;
            slice.run_starts = {from / elem_bytes};
            slice.shape = {slice.run_elements};
            std::uint64_t done = 0;
            table::RawCopyRequest request = table::raw_copy_request(*src->old, *old_col, disk, 1, slice.run_elements,
                                                                    elem_bytes, {out, static_cast<std::size_t>(length)},
                                                                    &done);
            request.slice = &slice;
            auto read = table::raw_copy_column(request);
            src->old->drop_data_file_pages();
            if (!read) {
              *failure = std::move(read).error();
              return WriteTableError::storage(**failure);
            }
            stored = true;
            return {};
          });
      if (!copied) return std::make_error_code(std::errc::io_error);
    }
    if (stored) return {};
    if (src->rows_removed) lay(pending->loaded);
    if (laid) return {};
    if (default_cell.empty()) {
      std::memset(out, 0, static_cast<std::size_t>(length));
    } else {
      std::memcpy(out, default_cell.data() + from, static_cast<std::size_t>(length));
    }
    return {};
  }
};

// The fill a builder takes of a StreamedColumn: one that also makes parts
// of a cell where the cells are larger than a builder's stretch.
CellFill as_fill(StreamedColumn column) {
  if (column.elem_bytes * column.cell_elems <= kFillStretchBytes) return column;
  auto shared = std::make_shared<const StreamedColumn>(std::move(column));
  return PartedFill{[shared](std::uint64_t first, std::uint64_t count, std::uint8_t* out) { return (*shared)(first, count, out); },
                    [shared](std::uint64_t row, std::uint64_t from, std::uint64_t length, std::uint8_t* out) {
                      return shared->part(row, from, length, out);
                    }};
}

// Whether the rewrite can make `column`'s cells on request (a manager that
// takes encoded cells, columnar pending cells, a stored column the raw fill
// reads in the same layout) and, if so, the fill.
std::optional<StreamedColumn> streamed_column(const RewriteSource& src, const ColumnDesc& column,
                                              const std::optional<std::string>& stored_name,
                                              const PendingColumn& pending,
                                              const std::shared_ptr<std::optional<TableReadError>>& failure,
                                              const table::StagedCells* staged = nullptr, std::size_t col = 0) {
  if (!table::takes_encoded_cells(column) || !pending.written.columnar() || !pending.loaded.columnar()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> elems = table::raw_cell_elements(column);
  const std::optional<std::uint64_t> size = table::raw_element_size(column.data_type);
  if (!elems || !size || *size != pending.written.elem_bytes() || *size != pending.loaded.elem_bytes()) {
    return std::nullopt;
  }
  // Every buffered cell has the column's own shape (a scalar's, or its
  // fixed one).
  for (const BufferedCells* cells : {&pending.written, &pending.loaded}) {
    if (!cells->empty() && cells->cell_elems() != *elems) return std::nullopt;
  }
  StreamedColumn fill{&src, std::nullopt, &pending, {}, *size, *elems, failure, nullptr, staged, col};
  // A column with no stored cells to read goes as its list, which a
  // builder fills up with defaults without a value each (an empty image's
  // one large cell is never made).
  if (src.old != nullptr) fill.old_col = stored_column(src, stored_name, column);
  if (!fill.old_col) return std::nullopt;
  {
    const ColumnDesc& stored = src.old->desc().columns[*fill.old_col];
    if (!src.old->raw_column_supported(*fill.old_col) || stored.shape != column.shape ||
        !(stored.kind == column.kind) || table::raw_cell_elements(stored) != elems) {
      return std::nullopt;
    }
  }
  if (column.kind.is_array()) {
    // Zeros, which the fill lays without a cell of them: a large fixed
    // shape's default is large.
  } else if (auto def = cell_bytes_of(column, table::default_cell_value(column)); def && def->size() == *size * *elems) {
    fill.default_cell = std::move(*def);
  } else {
    return std::nullopt;
  }
  return fill;
}

// Sorts runs of rows [first, end) and joins those that overlap or touch.
void join_runs(std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
  std::sort(runs.begin(), runs.end());
  std::size_t kept = 0;
  for (const auto& run : runs) {
    if (run.first >= run.second) continue;
    if (kept > 0 && runs[kept - 1].second >= run.first) {
      runs[kept - 1].second = std::max(runs[kept - 1].second, run.second);
    } else {
      runs[kept++] = run;
    }
  }
  runs.resize(kept);
}

// The fill of a tiled array column without a fixed shape whose cells are of
// one shape, as StreamedColumn makes a fixed-shape column's (the shape and
// the rows that hold a cell given beside it): the stored files show which
// stored rows hold a cell and that those are of one shape, and every
// buffered cell is of that shape.  A row holds a cell when it reads a stored
// one, or a buffered cell lies over it (one loaded from disk only past the
// rows that read stored ones, as StreamedColumn lays them); the other rows
// are left without one, rows added and never written among them.
// Otherwise none: the column goes as its list of values.
std::optional<ShapedFill> shaped_column(const RewriteSource& src, const ColumnDesc& column,
                                        const std::optional<std::string>& stored_name, const PendingColumn& pending,
                                        const std::shared_ptr<std::optional<TableReadError>>& failure) {
  if (!tabledesc::keeps_one_shape(column) || src.old == nullptr || src.nrow == 0 ||
      !pending.written.columnar() || !pending.loaded.columnar()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> size = table::raw_element_size(column.data_type);
  const std::optional<std::size_t> old_col = stored_column(src, stored_name, column);
  if (!size || !old_col) return std::nullopt;
  const ColumnDesc& stored = src.old->desc().columns[*old_col];
  if (!(stored.kind == column.kind) || stored.fixed_shape() != nullptr || stored.data_type != column.data_type) {
    return std::nullopt;
  }
  std::optional<storage::StoredCellRows> held = src.old->stored_cell_rows(*old_col, src.old->nrow());
  if (!held) return std::nullopt;
  // The one shape: the stored cells', else the buffered ones'.
  std::vector<std::uint64_t> shape = held->shape;
  for (const BufferedCells* cells : {&pending.written, &pending.loaded}) {
    if (cells->empty()) continue;
    const auto& given = cells->cell_shape();
    if (shape.empty()) shape.assign(given.begin(), given.end());
    if (cells->elem_bytes() != *size || !std::equal(shape.begin(), shape.end(), given.begin(), given.end())) {
      return std::nullopt;
    }
  }
  if (shape.empty()) return std::nullopt;
  std::uint64_t elems = 1;
  for (const std::uint64_t axis : shape) {
    if (axis < 1 || axis > UINT32_MAX || __builtin_mul_overflow(elems, axis, &elems)) return std::nullopt;
  }
  for (const BufferedCells* cells : {&pending.written, &pending.loaded}) {
    if (!cells->empty() && cells->cell_elems() != elems) return std::nullopt;
  }
  // The rows that read a stored cell: a stretch from row 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  const auto& cells_of = held->runs;
  std::uint64_t covered = 0;
  bool gapless = true;
  auto mapped = for_each_stored_run(src, 0, src.nrow,
                                    [&](std::uint64_t row, std::uint64_t disk, std::uint64_t n) -> Result<void, WriteTableError> {
    gapless = gapless && row == covered;
    covered = row + n;
    auto run = std::upper_bound(cells_of.begin(), cells_of.end(), disk,
                                [](std::uint64_t d, const auto& r) { return d < r.second; });
    for (; run != cells_of.end() && run->first < disk + n; ++run) {
      rows.emplace_back(row + (std::max(run->first, disk) - disk), row + (std::min(run->second, disk + n) - disk));
    }
    return {};
  });
  if (!mapped || !gapless) return std::nullopt;
  auto buffered = [&](const BufferedCells& cells, std::uint64_t from) {
    cells.for_each_chunk(from, src.nrow, [&](const CellChunk& chunk) { rows.emplace_back(chunk.row, chunk.row + chunk.count); });
  };
  if (src.rows_removed) buffered(pending.loaded, covered);
  buffered(pending.written, 0);
  join_runs(rows);
  if (rows.empty()) return std::nullopt;
  // A TiledColumnStMan leaves only its last rows without a cell; otherwise
  // the list's path gives the refusal.
  if (column.data_manager_type != tabledesc::kTiledShapeStMan && (rows.size() > 1 || rows.front().first != 0)) {
    return std::nullopt;
  }
  StreamedColumn fill{&src, old_col, &pending, std::vector<std::uint8_t>(*size * elems), *size, elems, failure};
  fill.stored_cells = std::make_shared<const std::vector<std::pair<std::uint64_t, std::uint64_t>>>(cells_of);
  return ShapedFill{std::move(fill), std::vector<std::int64_t>(shape.rbegin(), shape.rend()), std::move(rows)};
}

// The cells of one column of a StandardStMan manager, made as values a
// stretch of rows at a time (see ValueFill), for the columns whose cells are
// not fixed-width: the same cells column_values lists, without the list.
struct ValueColumn {
  const RewriteSource* src = nullptr;
  std::optional<std::size_t> old_col;  // none: no stored cell is read
  const PendingColumn* pending = nullptr;
  RecordValue default_cell;
  std::uint64_t stored_end = 0;  // rows below it read a stored cell
  std::uint64_t loaded_from = 0;  // rows from it on take a loaded cell
  bool record_texts = false;      // a record column: stored cells go over as their texts, unread
  std::shared_ptr<std::optional<TableReadError>> failure;
  // Texts or arrays of the column staged for the flush, laid under the
  // written ones.
  const table::StagedCells* staged = nullptr;
  std::uint64_t col = 0;

  // The stored cells of rows [disk, disk + n) of the old table, their pages
  // given back; a read that fails leaves its error in `failure`.
  Result<std::vector<RecordValue>, WriteTableError> stored_cells(std::uint64_t disk, std::uint64_t n) const {
    auto read = src->old->getcol(*old_col, disk, n);
    src->old->drop_data_file_pages();
    if (!read) {
      *failure = std::move(read).error();
      return WriteTableError::storage(**failure);
    }
    if (read->size() != n) return WriteTableError();  // fails the fill as an I/O error
    return std::move(*read);
  }

  // The rows of [first, end) whose stored cells are read: those below
  // stored_end, from the first to the last that no staged cell covers (a
  // stretch the staged cells cover whole reads none, as the rows of an
  // UPDATE of every row).
  std::pair<std::uint64_t, std::uint64_t> stored_span(std::uint64_t first, std::uint64_t end) const {
    end = std::min(end, stored_end);
    if (!old_col || first >= end) return {0, 0};
    if (staged == nullptr) return {first, end};
    std::uint64_t low = end;
    std::uint64_t high = first;
    std::uint64_t at = first;
    const auto gap = [&](std::uint64_t a, std::uint64_t b) {
      if (a >= b) return;
      low = std::min(low, a);
      high = std::max(high, b);
    };
    auto walked = staged->for_each_run(col, first, end, [&](std::uint64_t row, std::uint64_t n) {
      gap(at, row);
      at = row + n;
    });
    if (!walked) return {first, end};  // read them all: laying the texts reports the failure
    gap(at, end);
    return {low, std::max(low, high)};
  }

  std::error_code operator()(std::uint64_t first, std::uint64_t count, std::vector<RecordValue>& out) const {
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(count), default_cell);
    const std::uint64_t end = first + count;
    if (const auto [from, to] = stored_span(first, end); from < to && record_texts) {
      // The builder stores a text given for a record cell as it is, so a
      // cell that cannot be read keeps its bytes and blocks no other write;
      // a row about to take a pending cell is not read at all.
      auto copied = for_each_stored_run(
          *src, from, to,
          [&](std::uint64_t row, std::uint64_t disk, std::uint64_t n) -> Result<void, WriteTableError> {
            for (std::uint64_t k = 0; k < n; ++k) {
              if (pending->written.contains(row + k) || (row + k >= loaded_from && pending->loaded.contains(row + k))) {
                continue;
              }
              auto text = src->old->stored_record_text(*old_col, disk + k);
              if (!text || !*text) {
                *failure = text ? TableReadError::internal("a record column without stored texts")
                                : std::move(text).error();
                return WriteTableError::storage(**failure);
              }
              out[static_cast<std::size_t>(base + (row + k - first))] = RecordValue(std::move(**text));
            }
            // Their pages go back as they are read, as the other cells' do.
            src->old->drop_data_file_pages();
            return {};
          });
      if (!copied) return std::make_error_code(std::errc::io_error);
    } else if (from < to) {
      auto copied = for_each_stored_run(
          *src, from, to,
          [&](std::uint64_t row, std::uint64_t disk, std::uint64_t n) -> Result<void, WriteTableError> {
            QV_ASSIGN_OR_RETURN(std::vector<RecordValue> read, stored_cells(disk, n));
            std::move(read.begin(), read.end(), out.begin() + static_cast<std::ptrdiff_t>(base + (row - first)));
            return {};
          });
      if (!copied) return std::make_error_code(std::errc::io_error);
    }
    auto lay = [&](const BufferedCells& cells, std::uint64_t from) {
      if (cells.empty()) return;
      for (std::uint64_t row = std::max(from, first); row < end; ++row) {
        if (std::optional<RecordValue> cell = cells.get(row)) out[static_cast<std::size_t>(base + (row - first))] = std::move(*cell);
      }
    };
    lay(pending->loaded, loaded_from);
    if (staged != nullptr) {
      auto laid = staged->lay_values(col, first, count, [&](std::uint64_t row, RecordValue value) {
        out[static_cast<std::size_t>(base + (row - first))] = std::move(value);
      });
      if (!laid) return laid.error();
    }
    lay(pending->written, 0);
    return {};
  }
};

// The cells a ValueColumn makes of a String scalar column, as views of
// their texts (ValueFill::texts): the stored cells read as values and held
// until the next call, the writer's cells seen where they lie, so that no
// row is looked up alone and no text of the writer's is copied.
struct TextColumn {
  ValueColumn values;
  struct Held {
    std::vector<RecordValue> cells;  // the call's stored or copied cells, never moved once viewed
  };
  std::shared_ptr<Held> held = std::make_shared<Held>();

  std::error_code operator()(std::uint64_t first, std::uint64_t count, std::vector<std::string_view>& out) const {
    const std::size_t base = out.size();
    const std::uint64_t end = first + count;
    const std::string* fallback = values.default_cell.as_string();
    out.resize(base + static_cast<std::size_t>(count), fallback != nullptr ? std::string_view(*fallback) : std::string_view());
    held->cells.clear();
    held->cells.reserve(static_cast<std::size_t>(count));
    const auto view = [&](std::uint64_t row, RecordValue cell) -> bool {
      const std::string* text = cell.as_string();
      if (text == nullptr || held->cells.size() == held->cells.capacity()) return false;
      held->cells.push_back(std::move(cell));
      out[static_cast<std::size_t>(base + (row - first))] = *held->cells.back().as_string();
      return true;
    };
    if (const auto [from, to] = values.stored_span(first, end); from < to) {
      auto copied = for_each_stored_run(
          *values.src, from, to,
          [&](std::uint64_t row, std::uint64_t disk, std::uint64_t n) -> Result<void, WriteTableError> {
            QV_ASSIGN_OR_RETURN(std::vector<RecordValue> read, values.stored_cells(disk, n));
            for (std::uint64_t k = 0; k < n; ++k) {
              if (!view(row + k, std::move(read[static_cast<std::size_t>(k)]))) return WriteTableError();
            }
            return {};
          });
      if (!copied) return std::make_error_code(std::errc::io_error);
    }
    bool texts = true;
    const auto lay = [&](const BufferedCells& cells, std::uint64_t from) {
      if (!texts || cells.empty() || from >= end) return;
      texts = cells.for_each_text(std::max(from, first), end, [&](std::uint64_t row, std::string_view text) {
        out[static_cast<std::size_t>(base + (row - first))] = text;
      });
    };
    lay(values.pending->loaded, values.loaded_from);
    if (values.staged != nullptr) {
      // Seen where the staging read them, until the next call.
      auto laid = values.staged->lay_texts(values.col, first, count, [&](std::uint64_t row, std::string_view text) {
        out[static_cast<std::size_t>(base + (row - first))] = text;
      });
      if (!laid) return laid.error();
    }
    lay(values.pending->written, 0);
    // A cell that is no text is the values' to refuse.
    return texts ? std::error_code() : std::make_error_code(std::errc::io_error);
  }
};

// The fill of a ValueColumn: its values, and for a String scalar column its
// texts as views too.
ValueFill value_fill_of(ValueColumn column, const ColumnDesc& desc) {
  ValueFill fill;
  if (desc.data_type == DataType::String && desc.kind.is_scalar() && !column.record_texts) {
    fill.texts = TextColumn{column};
  }
  fill.make = std::move(column);
  return fill;
}

// The value fill of `column` for the rewrite, for a column of a StandardStMan
// manager whose cells are not made as bytes (see streamed_column).
// `staged`, when given, holds texts or arrays of the column (number `col`)
// staged for the flush.
std::optional<ValueColumn> value_column(const RewriteSource& src, const ColumnDesc& column,
                                        const std::optional<std::string>& stored_name, const PendingColumn& pending,
                                        const std::shared_ptr<std::optional<TableReadError>>& failure,
                                        const table::StagedCells* staged = nullptr, std::size_t col = 0) {
  if (column.data_manager_type != tabledesc::kStandardStMan) return std::nullopt;
  const std::optional<std::size_t> old_col = stored_column(src, stored_name, column);
  // A column with nothing stored and nothing pending (one just added) is
  // its default in every row, which the builder makes without a value per
  // row: as an empty list.
  if (!old_col && pending.written.empty() && pending.loaded.empty() && staged == nullptr) return std::nullopt;
  ValueColumn fill{&src,   std::nullopt, &pending, table::default_cell_value(column), 0, 0, column.kind.is_scalar_record(),
                   failure, staged,       col};
  // As column_values: a column whose every row is written, or without a
  // stored column, takes its defaults and the pending cells only.
  if (!old_col || (src.nrow > 0 && pending.written.size() >= src.nrow)) return fill;
  fill.old_col = old_col;
  // The rows reading a stored cell run from row 0 without a gap.
  std::uint64_t stored_end = 0;
  auto counted = for_each_stored_run(src, 0, src.moved_end,
                                     [&](std::uint64_t row, std::uint64_t, std::uint64_t n) -> Result<void, WriteTableError> {
                                       stored_end = row + n;
                                       return {};
                                     });
  if (!counted) return std::nullopt;
  fill.stored_end = stored_end;
  fill.loaded_from = src.rows_removed ? stored_end : UINT64_MAX;
  return fill;
}

}  // namespace

Result<bool, WriteTableError> WritableTable::rebuild_streamed(const table::DataManager& dm,
                                                              const table::StorageManagerOps& ops,
                                                              const std::vector<std::size_t>& cols, TableDat& dat,
                                                              journal::FlushWriter& writer) {
  std::optional<table::Table> old;
  QV_TRY(open_stored_table(path_, writer, /*required=*/false, old));
  if (!old) return false;  // nothing stored to rebuild from: the table is rewritten
  const RewriteSource src = rewrite_source(&*old, nrow_, *this, false);
  auto failure = std::make_shared<std::optional<TableReadError>>();
  std::vector<std::vector<RecordValue>> values(desc_.columns.size());
  StreamedColumns streamed(desc_.columns.size());
  for (const std::size_t col : cols) {
    const ColumnDesc& column = desc_.columns[col];
    const std::optional<std::string>& stored_name =
        col < stored_names_.size() ? stored_names_[col] : std::optional<std::string>(column.name);
    // Staged cells reach the files only through a fill that lays them: of
    // fixed-width cells no larger than the builders' stretch, or of values
    // (texts, arrays of changing shape) laid one by one.
    using Staged = table::StagedCells::Kind;
    const Staged staged = staged_ != nullptr ? staged_->kind(col) : Staged::None;
    const bool by_value = staged == Staged::Texts || staged == Staged::Values;
    if (staged == Staged::Mixed) return false;
    std::optional<StreamedColumn> fill;
    if (!by_value) fill = streamed_column(src, column, stored_name, *pending_[col], failure, staged_, col);
    if (staged == Staged::Fixed && (!fill || fill->elem_bytes * fill->cell_elems > kFillStretchBytes)) return false;
    if (fill) {
      streamed[col] = as_fill(std::move(*fill));
    } else if (std::optional<ValueColumn> values_fill = value_column(src, column, stored_name, *pending_[col], failure,
                                                                     by_value ? staged_ : nullptr, col)) {
      streamed[col] = value_fill_of(std::move(*values_fill), column);
    } else {
      return false;  // a column the fills do not serve: the table is rewritten
    }
  }
  auto built = ops.rebuild(dm, nrow_, desc_, values, cols, dat.big_endian, writer, &streamed);
  // A fill that failed to read the stored cells says why (for want of
  // memory, a damaged file), not only that its cells could not be made.
  if (!built && *failure) return WriteTableError::storage(**failure, path_.string());
  if (!built) return WriteTableError::storage(std::move(built).error());
  // Staged before the step: the fills read the stored files as the new
  // ones are written, which takes the flush gate shared.
  std::vector<table::NewFile> files;
  files.push_back({datafile::data_file_name(path_, dm.seq), std::move(built->data), {}, std::move(built->write_data)});
  for (std::optional<table::BuiltManager::SideFile>* side : {&built->extra, &built->tiles}) {
    if (!*side) continue;
    files.push_back({datafile::data_file_name(path_, dm.seq, (*side)->suffix), std::move((*side)->bytes), {},
                     std::move((*side)->write)});
  }
  auto staged = table::stage_files(path_, files, datafile::Durability::Synced, writer);
  old.reset();  // its mappings must not outlive the files it maps
  if (!staged && *failure) return WriteTableError::storage(**failure, path_.string());
  if (!staged) return WriteTableError(std::move(staged).error());
  TableDat updated = dat;
  if (built->blob) {
    for (table::DataManager& entry : updated.column_set.data_managers) {
      if (entry.seq == dm.seq) entry.blob = *built->blob;
    }
  }
  // The new files and the private data that describes their layout go in
  // one step, so that no reader of this process sees one without the other.
  auto step = writer.step();
  if (!step) {
    table::remove_staged(files, writer);
    return WriteTableError::storage(std::move(step).error());
  }
  auto renamed = table::rename_files(path_, files, writer, datafile::Durability::Synced);
  if (!renamed) return WriteTableError(std::move(renamed).error());
  if (built->blob) {
    QV_TRY(rewrite_table_dat(updated, writer));
    dat = std::move(updated);
    dat.desc = desc_;
    desc_changed_ = false;
  }
  return true;
}

Result<void, WriteTableError> WritableTable::materialize_all(journal::FlushWriter& writer) {
  std::optional<table::Table> old;
  QV_TRY(open_stored_table(path_, writer, /*required=*/synced_nrow_.value_or(0) > 0, old));
  const RewriteSource src = rewrite_source(old ? &*old : nullptr, nrow_, *this, rows_removed_);
  // Columns of fixed-width cells whose manager takes encoded cells are made
  // a stretch of rows at a time while the files are written, so that the
  // rewrite holds none of them whole; so are the other columns of a
  // StandardStMan manager, as values; the rest go as lists of values.
  auto failure = std::make_shared<std::optional<TableReadError>>();
  std::vector<std::vector<RecordValue>> values(desc_.columns.size());
  StreamedColumns streamed(desc_.columns.size());
  bool any_streamed = false;
  for (std::size_t col = 0; col < desc_.columns.size(); ++col) {
    const ColumnDesc& column = desc_.columns[col];
    const std::optional<std::string>& stored_name =
        col < stored_names_.size() ? stored_names_[col] : std::optional<std::string>(column.name);
    if (std::optional<StreamedColumn> fill = streamed_column(src, column, stored_name, *pending_[col], failure)) {
      streamed[col] = as_fill(std::move(*fill));
      any_streamed = true;
      continue;
    }
    if (std::optional<ValueColumn> fill = value_column(src, column, stored_name, *pending_[col], failure)) {
      streamed[col] = value_fill_of(std::move(*fill), column);
      any_streamed = true;
      continue;
    }
    if (std::optional<ShapedFill> fill = shaped_column(src, column, stored_name, *pending_[col], failure)) {
      streamed[col] = std::move(*fill);
      any_streamed = true;
      continue;
    }
    QV_ASSIGN_OR_RETURN(values[col], column_values(src, column, stored_name, *pending_[col], path_));
  }
  auto created = table::create_table(path_, desc_, values, nrow_, writer, any_streamed ? &streamed : nullptr);
  old.reset();  // its mappings must not outlive the rewrite
  if (!created && *failure) return WriteTableError::storage(**failure, path_.string());
  if (!created) return WriteTableError(std::move(created).error());
  ++rewrite_count_;
  // Every column's cells are in the new files; they are dropped from memory
  // once the flush commits, and kept should it not.
  for (std::size_t col = 0; col < pending_.size(); ++col) written_out_.push_back(col);
  std::fill(dirty_.begin(), dirty_.end(), 0);
  desc_changed_ = false;
  return {};
}

}  // namespace qv

