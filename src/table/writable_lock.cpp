// The writer's side of table.lock: attaching it (and taking the write lock at
// once for the permanent modes), locking on request, and the end of a flush,
// which brings the synchronisation record up to date and releases the write
// lock unless it is held permanently.
//
// All lock-file state is touched under the LockFile's mutex only; the end of
// a flush holds it from reading the record to the release, so the record's
// read-modify-write is not interleaved with another thread of this process.
#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "datafile/dirs.h"
#include "lockfile/lock_nrrow.h"
#include "journal/flush_writer.h"
#include "journal/journal.h"
#include "table/writable.h"
#include "util/format.h"

namespace qv {

namespace table {

namespace {

// A lock-file failure while attaching, named after the table when it is the system's.
WriteTableError attach_error(const std::filesystem::path& path, LockFileError e) {
  return WriteTableError::lower(LockFileError::of_table(path.string(), std::move(e)));
}

// How long a writer that let go of the lock for a waiting process leaves it
// to that process before taking it again.  Waiters try again within
// milliseconds (LockFile::acquire), and one that polls more slowly (another
// implementation's reader, trying once a second) still finds the lock free;
// a waiter that got it takes itself off the request list, which ends the
// pause at once.
constexpr std::chrono::milliseconds kGiveWay{1300};

// Whether a process still waits for the lock of `file` (its request list,
// or a queued writer).  False when the lock file's mutex cannot be had.
bool still_waited_for(const lockfile::LockFileHandle& file) {
  auto locked = file->lock();
  if (!locked) return false;
  return (*locked)->request_count() > 0 || (*locked)->writer_queued();
}

// Leaves the lock to the processes that waited for it when the writer let
// it go at `since`: returns once none waits, or kGiveWay after `since`.  A
// writer that changes cells faster than a waiter polls would otherwise take
// the lock back before the waiter's next try, every time.  Entries of
// processes that have gone are cleared first, so they cause no pause.
void leave_to_waiters(const lockfile::LockFileHandle& file, std::chrono::steady_clock::time_point since) {
  using Clock = std::chrono::steady_clock;
  if (auto locked = file->lock(); locked) (*locked)->remove_req_id();
  while (Clock::now() < since + kGiveWay && still_waited_for(file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<WriteLockAttach, WriteTableError> attach_write_lock(const std::filesystem::path& path,
                                                           std::uint32_t interval_s,
                                                           std::uint8_t mode, bool create) {
  // A writer writes table.lock: never through a link planted in its place.
  if (mode != LockMode::NoLock) {
    if (auto linked = lockfile::posix::refuse_linked(path); !linked) return attach_error(path, std::move(linked).error());
  }
  auto attached = lockfile::posix::attach(path, interval_s, mode, create);
  if (!attached) return attach_error(path, std::move(attached).error());
  lockfile::LockFileHandle handle = std::move(*attached);
  if (!handle) return WriteLockAttach{};
  if (mode != LockMode::Permanent && mode != LockMode::PermanentWait) {
    return WriteLockAttach{std::move(handle), false};
  }
  // One try for permanent, no limit for permanentwait.  A hold of its own
  // (counted): other writers of this process writing under the lock meanwhile
  // keep theirs, and none lets go of this one.
  const std::uint32_t attempts = mode == LockMode::Permanent ? 1 : 0;
  Result<bool, LockFileError> granted = false;
  {
    auto locked = handle->lock();
    if (!locked) return attach_error(path, std::move(locked).error());
    granted = (*locked)->take(true, attempts);
  }
  if (!granted) return attach_error(path, std::move(granted).error());
  if (!*granted) return WriteTableError::lower(LockFileError::permanent_lock(path.string()));
  return WriteLockAttach{std::move(handle), true};
}

void WriteLockAttach::let_go() noexcept {
  if (!std::exchange(permanent, false) || !handle) return;
  if (auto locked = handle->lock(); locked) (void)(*locked)->let_go(true);
}

}  // namespace table

Result<void, WriteTableError> WritableTable::lock(bool write, std::uint32_t nattempts) {
  if (!lock_) {
    permanent_lock_ = write;
    return {};
  }
  // One hold of each kind per writer: a repeated lock keeps the one it has.
  if (write ? permanent_lock_ : (read_hold_ || permanent_lock_)) return {};
  {
    // Through the directory's writer slot: not granted while another writer
    // of this process is between taking and letting go of its hold, and
    // waited for no longer than the attempts allow.
    const lockfile::SlotHold slot = write ? brief_slot(nattempts) : lockfile::SlotHold();
    if (slot.interrupted()) return interrupted_wait();
    if (!slot.held()) {
      return WriteTableError::lock_file(path_, LockFileError::refused(LockFileErrorKind::GaveUp, path_.string(), write));
    }
    {
      auto locked = lock_->lock();
      if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
      Result<bool, LockFileError> granted = false;
      if (write) {
        granted = (*locked)->take(true, nattempts);
      } else {
        // A reader rolls back first what a writer that died left half done.
        granted = journal::acquire_read_lock(path_, **locked, nattempts);
      }
      if (!granted) return WriteTableError::lock_file(path_, std::move(granted).error());
      if (!*granted) {
        return WriteTableError::lock_file(path_, LockFileError::refused(LockFileErrorKind::GaveUp, path_.string(), write));
      }
    }
    if (write) {
      permanent_lock_ = true;
      // Still in the slot: a journal found now has lost its writer.  Once
      // the slot goes, another writer of this process (a statement under
      // this very lock) may be flushing, and its live journal would be
      // rolled back under it.
      QV_TRY(recover_journal());
      return {};
    }
  }
  read_hold_ = true;
  return {};
}

Result<bool, WriteTableError> WritableTable::lock_for_change() {
  // Held from an earlier change: the slot (and in the automatic mode the
  // lock) is this writer's until its flush.
  if (slot_held_) return false;
  if (!lock_ || permanent_lock_ || lock_options_.mode != LockMode::Auto) {
    // The slot in every mode: the process's other writers (a statement, an
    // image writer) write under an explicit or permanent lock as holders of
    // their own, and without a lock under the slot alone, so only the slot
    // keeps them from writing between this change and its flush, which
    // would then find the table changed under it.  Under a lock this
    // process holds, what they wrote shows in the record; the caller also
    // reloads a clean store that a flush of this process outdated.
    QV_TRY(take_slot());
    return permanent_lock_ ? disk_changed() : Result<bool, WriteTableError>(false);
  }
  if (gave_way_at_) table::leave_to_waiters(lock_, *std::exchange(gave_way_at_, std::nullopt));
  // First the directory's slot: another writer of this process may be
  // writing under the lock now, which this process's record lock alone
  // would not tell.
  QV_TRY(take_slot());
  bool borrowed = false;
  {
    auto locked = lock_->lock();
    if (!locked) {
      give_slot();
      return WriteTableError::lock_file(path_, std::move(locked).error());
    }
    // Another holder of this process may hold the write lock and keep it
    // (an explicit lock): this writer then writes under it while it has the
    // slot, as a holder of its own, so that the other's unlock leaves it.
    borrowed = (*locked)->state() == LockState::Write;
    auto granted = (*locked)->take(true, 0);
    if (!granted || !*granted) give_slot();
    if (!granted) return WriteTableError::lock_file(path_, std::move(granted).error());
    if (!*granted) {
      return WriteTableError::lock_file(path_, LockFileError::refused(LockFileErrorKind::Busy, path_.string(), true));
    }
    owns_write_ = true;
  }
  if (borrowed) return disk_changed();
  QV_TRY(recover_journal());
  // A table deleted, renamed or replaced since this writer loaded it takes
  // no change: refused now, before the change is buffered, rather than at
  // the flush that could not write it.
  if (!same_dir_as_noted()) {
    (void)release_write_lock(false);
    give_slot();
    return WriteTableError::at(WriteTableError::Kind::Replaced, path_);
  }
  return disk_changed();
}

Result<bool, WriteTableError> WritableTable::disk_changed() const {
  if (!lock_) return false;
  bool counter_moved = true;
  {
    auto locked = lock_->lock();
    if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
    auto info = (*locked)->get_info();
    // Without a readable record nothing tells that the table is unchanged:
    // a clean writer reloads, which is always safe.
    counter_moved = !info || !info->has_value() || synced_counter_ != (*info)->modify_counter;
  }
  // A table.dat that is not the one noted (a rollback put the old one back,
  // another writer rewrote the table) is noted afresh by the reload.  A
  // directory that is not the one noted is no reason to reload: the table
  // this writer holds is gone, which its flush reports.
  return counter_moved || (same_dir_as_noted() && !same_dat_as_noted());
}

Result<bool, WriteTableError> WritableTable::flushed_elsewhere() const {
  if (!lock_ || permanent_lock_ || lock_options_.mode != LockMode::Auto) return false;
  auto locked = lock_->lock();
  if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
  const LockFile& file = **locked;
  // Under this process's write lock nobody else flushes, and its own
  // flushes note the record they write.
  if (file.no_lock_file() || file.state() == LockState::Write) return false;
  auto counter = file.modify_counter();
  // A record that cannot be parsed tells nothing: reloading is always safe.
  if (!counter) return true;
  return counter->has_value() && *counter != synced_counter_;
}

Result<lockfile::PassingReadLock, WriteTableError> WritableTable::passing_read_lock() {
  if (!lock_ || lock_options_.read_locking == 0) return lockfile::PassingReadLock();
  {
    auto locked = lock_->lock();
    if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
    LockFile& file = **locked;
    if (file.no_lock_file()) return lockfile::PassingReadLock();
    // A holder of its own also where the process holds the lock already:
    // another holder's letting go does not end it during the read.
    auto granted = journal::acquire_read_lock(path_, file, 0);
    if (!granted) return WriteTableError::lock_file(path_, std::move(granted).error());
    if (!*granted) {
      return WriteTableError::lock_file(path_, LockFileError::refused(LockFileErrorKind::GaveUp, path_.string(), false));
    }
  }
  // Made once the lock file's mutex is let go: dropping it takes that mutex.
  return lockfile::PassingReadLock(lock_);
}

void WritableTable::resync(TableDesc desc, std::uint64_t nrow, const std::optional<FileId>& dir_read) {
  pending_.clear();
  slice_source_.reset();
  for (const ColumnDesc& column : desc.columns) pending_.push_back(std::make_shared<PendingColumn>(column));
  dirty_.assign(desc.columns.size(), 0);
  stored_names_.clear();
  for (const ColumnDesc& column : desc.columns) stored_names_.emplace_back(column.name);
  desc_ = std::move(desc);
  load_nrow(nrow);
  rows_removed_ = false;
  removed_ = {};
  desc_changed_ = false;
  synced_counter_.reset();
  note_disk_identity(dir_read);
  if (!lock_) return;
  auto locked = lock_->lock();
  if (!locked) return;  // unknown: the next change reloads again
  auto info = (*locked)->get_info();
  if (info && info->has_value()) synced_counter_ = (*info)->modify_counter;
}

namespace {

// Device and inode; for a directory also its birth time where the file
// system keeps one, and for a file the time of its last status change.  An
// inode freed and reused for a new directory or file is told apart by them.
std::optional<WritableTable::FileId> file_id(const std::optional<datafile::PathIdentity>& found, bool is_dir) {
  if (!found) return std::nullopt;
  WritableTable::FileId id{found->dev, found->ino, 0};
  if (!is_dir) {
    id.time_ns = found->ctime_ns;
  } else if (found->birth_ns) {
    id.time_ns = *found->birth_ns;
  }
  return id;
}

std::optional<WritableTable::FileId> file_id(const std::filesystem::path& path, bool is_dir) {
  return file_id(datafile::path_identity(path), is_dir);
}

}  // namespace

// No directory has it: the directory noted was renamed, deleted or replaced
// while its table was read.
constexpr WritableTable::FileId kGone{UINT64_MAX, UINT64_MAX, -1};

std::optional<WritableTable::FileId> WritableTable::dir_identity(const std::filesystem::path& dir) {
  return file_id(dir, true);
}

void WritableTable::note_disk_identity(const std::optional<FileId>& dir_read) {
  dir_id_ = dir_read.value_or(kGone);
  dat_id_ = file_id(path_ / "table.dat", false);
}

void WritableTable::note_flushed_identity(const journal::FlushWriter& writer) {
  // A new table's first flush makes its directory at the path.
  if (!writer.holds_dir()) {
    note_disk_identity(dir_identity(path_));
    return;
  }
  // The directory the flush wrote, whatever its path names now: should the
  // path name another at the commit, the commit refuses and the identity
  // noted before the flush comes back; should it be renamed away and back
  // meanwhile, the commit goes through and this is the table's directory.
  dir_id_ = file_id(datafile::fd_identity(writer.dir_fd()), true);
  dat_id_ = file_id(writer.reached(path_ / "table.dat"), false);
}

bool WritableTable::same_dir_as_noted() const { return !dir_id_ || file_id(path_, true) == dir_id_; }

bool WritableTable::same_dat_as_noted() const {
  return !dat_id_ || file_id(path_ / "table.dat", false) == dat_id_;
}

Result<void, WriteTableError> WritableTable::check_disk_identity() const {
  // The table's identity is its directory: this system's own flushes,
  // rollbacks included, never replace it.  Only deleting, renaming or
  // replacing it does.
  if (!same_dir_as_noted()) return WriteTableError::at(WriteTableError::Kind::Replaced, path_);
  if (same_dat_as_noted()) return {};
  // table.dat is another file than the one noted.  A flush of this system
  // replaces it (a full rewrite, table.dat written anew) and a rollback puts
  // the old one back, and each moves the synchronisation record along with
  // it: a record still at the counter this writer last wrote or loaded, in
  // the table.lock it holds open, says that the table is the one it knows.
  // Anything else (another writer's flush this one did not reload from, as
  // a writer without the lock for its changes never does, or a table made
  // anew in the directory) is refused: the directory is still this one, so
  // the refusal says that the table changed under this writer.
  if (lock_ && synced_counter_) {
    auto locked = lock_->lock();
    if (locked && (*locked)->is_current() && !(*locked)->no_lock_file()) {
      auto info = (*locked)->get_info();
      if (info && info->has_value() && (*info)->modify_counter == *synced_counter_) return {};
    }
  }
  // The directory renamed away, and another table made at its path, after
  // the first look: its table.dat is not this table's, and the refusal says
  // what happened to this one.
  if (!same_dir_as_noted()) return WriteTableError::at(WriteTableError::Kind::Replaced, path_);
  return WriteTableError::at(WriteTableError::Kind::ChangedByOther, path_);
}

bool WritableTable::others_waiting() const {
  if (!lock_ || permanent_lock_) return false;
  auto locked = lock_->lock();
  if (!locked) return false;
  LockFile& file = **locked;
  if (file.state() != LockState::Write || file.no_lock_file()) return false;
  // Paced as the read snapshots' checks are.
  return file.inspection_due() && (file.request_count() > 0 || file.writer_queued());
}

void WritableTable::gave_way() { gave_way_at_ = std::chrono::steady_clock::now(); }

void WritableTable::release_change_lock() {
  if (owns_write_) (void)release_write_lock(false);
  give_slot();
}

bool WritableTable::try_take_slot() {
  if (slot_held_) return true;
  if (!slot_) slot_ = lockfile::WriterSlot::of(path_);
  const lockfile::WriterSlot::Got got = slot_->take(writer_, 1);
  slot_held_ = got == lockfile::WriterSlot::Got::Took || got == lockfile::WriterSlot::Got::Had;
  return slot_held_;
}

lockfile::SlotHold WritableTable::brief_slot(std::uint32_t nattempts) {
  if (!slot_) slot_ = lockfile::WriterSlot::of(path_);
  return lockfile::SlotHold(slot_, writer_, nattempts);
}

Result<void, WriteTableError> WritableTable::take_slot() {
  if (slot_held_) return {};
  if (!slot_) slot_ = lockfile::WriterSlot::of(path_);
  const lockfile::WriterSlot::Got got = slot_->take(writer_);
  if (got == lockfile::WriterSlot::Got::Interrupted) return interrupted_wait();
  slot_held_ = got == lockfile::WriterSlot::Got::Took;
  return {};
}

WriteTableError WritableTable::interrupted_wait() const {
  return WriteTableError::lock_file(path_,
                                    LockFileError::refused(LockFileErrorKind::Interrupted, path_.string(), true));
}

void WritableTable::give_slot() noexcept {
  if (!slot_held_) return;
  slot_held_ = false;
  if (slot_) slot_->give_back(writer_);
}

Result<void, WriteTableError> WritableTable::take_flush_lock() {
  QV_TRY(take_slot());
  // Held already: across flushes, or by this writer since its first change.
  if (!lock_ || permanent_lock_ || owns_write_) return {};
  auto locked = lock_->lock();
  if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
  // A hold of its own also where another holder of this process keeps the
  // write lock (this flush writes under it): that holder's unlock during
  // the flush leaves the lock with this one.
  auto granted = (*locked)->take(true, 0);
  if (!granted) return WriteTableError::lock_file(path_, std::move(granted).error());
  if (!*granted) {
    return WriteTableError::lock_file(path_, LockFileError::refused(LockFileErrorKind::Busy, path_.string(), true));
  }
  owns_write_ = true;
  return {};
}

Result<void, WriteTableError> WritableTable::finish_write_lock() { return release_write_lock(true); }

void WritableTable::unlock() {
  release_permanent_lock();
  if (!std::exchange(read_hold_, false) || !lock_) return;
  if (auto locked = lock_->lock(); locked) (void)(*locked)->let_go(false);
}

Result<void, WriteTableError> WritableTable::release_write_lock(bool write_record, journal::FlushWriter* writer) {
  // The record goes through the flush's writer, which journals it.
  datafile::FileWriter& out = writer != nullptr ? *writer : datafile::direct_writer();
  if (!lock_) {
    if (!write_record) return {};
    auto patched = lockfile::patch_lock_nrrow(path_, nrow_, out);
    if (!patched) return WriteTableError::storage(std::move(patched).error());
    return {};
  }
  auto locked = lock_->lock();
  if (!locked) return WriteTableError::lock_file(path_, std::move(locked).error());
  LockFile& file = **locked;

  const auto ncolumn = static_cast<std::int32_t>(std::min<std::uint64_t>(
      desc_.columns.size(), static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
  TableSyncData sync;
  auto info = file.get_info();
  const bool counts_kept = info && info->has_value() && (**info).nrrow == nrow_ && (**info).ncolumn == ncolumn;
  if (info && info->has_value()) {
    sync = std::move(**info);
    sync.nrrow = nrow_;
    sync.ncolumn = ncolumn;
    sync.modify_counter += 1;  // wraps at 2^32 like the format's counter
  } else {
    sync.nrrow = nrow_;
    sync.ncolumn = ncolumn;
    sync.modify_counter = 1;
    sync.table_change_counter = 1;
    std::set<std::pair<std::string, std::string>> managers;
    for (const ColumnDesc& column : desc_.columns) {
      managers.emplace(column.data_manager_type, column.data_manager_group);
    }
    sync.dm_counters.assign(managers.size(), 1);
  }

  if (write_record) synced_counter_ = sync.modify_counter;
  // A record that changes only its counters need not be synced under a
  // journal: the record goes back with the rest when the flush does not
  // commit, and after a power loss the counters it carried mean nothing.
  const bool durable_record = writer == nullptr || !writer->journal_active() || !counts_kept;
  // Nothing is written or let go without a hold of this writer's own.
  if (!permanent_lock_ && !owns_write_) return {};
  if (write_record && file.state() == LockState::Write) {
    auto put = file.put_info(sync, durable_record, out);
    if (!put) {
      if (!permanent_lock_ && std::exchange(owns_write_, false)) (void)file.let_go(true);
      return WriteTableError::lock_file(path_, std::move(put).error());
    }
  }
  if (permanent_lock_ && !owns_write_) return {};
  // The flush commits before another process can take the lock.
  if (writer != nullptr && !permanent_lock_) {
    if (auto committed = writer->commit(); !committed) {
      // Rolled back before the lock goes: no other process sees it half done.
      writer->abandon();
      owns_write_ = false;
      (void)file.let_go(true);
      return WriteTableError::storage(std::move(committed).error());
    }
  }
  // This writer's hold alone: a lock another holder of this process holds
  // stays with it.
  owns_write_ = false;
  if (auto released = file.let_go(true); !released) {
    return WriteTableError::lock_file(path_, std::move(released).error());
  }
  return {};
}

Result<void, WriteTableError> WritableTable::recover_journal() const {
  // Only a real write lock says that the journal's writer is gone.
  if (!lock_) return {};
  {
    auto locked = lock_->lock();
    if (!locked) return {};
    const LockFile& file = **locked;
    if (file.state() != LockState::Write || file.no_lock_file() || file.write_locks_unavailable()) return {};
  }
  int lock_fd = -1;
  {
    auto locked = lock_->lock();
    if (!locked) return {};
    lock_fd = (*locked)->fd();
  }
  // Only this table's own journal, in the directory it was loaded from: a
  // directory another made at its path after it was renamed away has a
  // writer of its own.  Rolled back through a descriptor of the directory,
  // so that a rename meanwhile changes nothing.
  auto dir = datafile::open_dir(path_);
  if (!dir) return {};
  if (dir_id_ && file_id(datafile::fd_identity(dir->get()), true) != dir_id_) return {};
  const std::filesystem::path via = datafile::descriptor_path(dir->get()).value_or(path_);
  auto rolled = journal::roll_back_journal(via, lock_fd);
  if (!rolled) {
    // Named by the directory's path, as the user knows it.
    FileIoError e = std::move(rolled).error();
    if (via != path_ && e.path.parent_path() == via) e.path = path_ / e.path.filename();
    return WriteTableError::storage(std::move(e));
  }
  return {};
}

}  // namespace qv
