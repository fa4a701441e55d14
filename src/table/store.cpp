// The shared writable stores: their registry entries, opening and creating
// tables for writing, reloading a store from disk and flushing it.
//
// Two places close races that would lose buffered writes:
// - a store is reloaded only while it is clean, and the check and the reload
//   happen under the store's mutex, so a write made meanwhile either comes
//   before the check (no reload) or after the reload (kept);
// - two threads opening one directory writable at once both build a store,
//   but only the first to register keeps it: the other thread drops its own
//   and shares the registered one.
#include "table/store.h"
#include "table/storage_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "datafile/dirs.h"
#include "datafile/fork_epoch.h"
#include "datafile/interrupt.h"
#include "datafile/leftovers.h"
#include "table/create.h"
#include "table/disk_room.h"
#include "journal/journal.h"
#include "opendir/registry.h"

namespace qv::table {

namespace fs = std::filesystem;

namespace {

std::atomic<BlockingWait> blocking_wait{nullptr};

datafile::UniqueFd open_dir_fd(const fs::path& dir) {
  auto opened = datafile::open_dir(dir);
  return opened ? std::move(*opened) : datafile::UniqueFd();
}

// Records what creations a store read now has seen (before its table is read).
void note_creations(WriteData& data, const fs::path& dir) { data.creations = creation_mark(dir); }

// Gives up what a store holds for the table it was read from, which is no
// longer at its path: it takes no change and writes nothing any more.  The
// caller holds its mutex.
void retire_locked(WriteData& data) {
  data.retired = true;
  data.writable.release_change_lock();
  data.writable.unlock();
}

// Whether a creation at the store's path began or ended since (or while) the
// store was read: it is retired then.  No creation anywhere since is seen
// at the cost of one load.  The caller holds its mutex.
bool replaced_since_read(WriteData& data) {
  if (data.retired) return true;
  if (!replaced_since(data.creations, data.writable.path())) return false;
  retire_locked(data);
  return true;
}

// The refusal of a change, flush or reload of a store that a creation at
// its path has retired (see replaced_since_read).
Result<void, WriteTableError> refuse_if_replaced(WriteData& data) {
  if (replaced_since_read(data)) return WriteTableError::at(WriteTableError::Kind::ReplacedByTable, data.writable.path());
  return {};
}

// Whether the store's directory descriptor still names the directory at
// `dir` (same device and inode).  A store without a descriptor is trusted.
bool still_current(const WriteData& data, const fs::path& dir) {
  if (data.dir_fd.get() < 0) return true;
  const auto held = datafile::file_size(data.dir_fd.get());
  if (!held) return false;
  const auto now = datafile::path_status(dir);
  if (!now) return false;
  return held->dev == now->dev && held->ino == now->ino;
}

// Whether `store` still belongs to the directory at `dir`.  One that does
// not has lost its directory: it can never flush there, so the writer slot
// and the lock it holds for its changes are given up at once (its buffered
// cells stay with it, and its flush reports the loss); a writer of the
// directory now at the path never waits for them.
bool valid_for(Store& store, const fs::path& dir) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  if (replaced_since_read(store.data)) return false;
  if (still_current(store.data, dir)) return true;
  store.data.writable.release_change_lock();
  return false;
}

// Registers `made` unless a valid store is already registered for `dir`;
// returns the store that is registered afterwards.
StoreRef register_if_absent(const fs::path& dir, const StoreRef& made) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  for (;;) {
    StoreRef existing = opendir::find_kept<Store>(key);
    if (existing && valid_for(*existing, dir)) return existing;
    // None, or a stale one: put ours in its place unless another thread
    // changed the entry meanwhile, then look again.
    if (opendir::swap_kept<Store>(key, existing, made)) return made;
  }
}

// A writer's open of the table at `dir` that failed: where a data file of it
// is cut short or damaged, the refusal names that file (the open's own error
// may not).
WriteTableError writer_open_error(const fs::path& dir, WriteTableError failed) {
  if (auto checked = check_stored_files(dir, storage::Unopened::Refuse); !checked) {
    return WriteTableError::storage(std::move(checked).error());
  }
  return failed;
}

// ---------------------------------------------------------------------------
// Building stores

// A writable table over the table as `snapshot` shows it, attached to
// table.lock with the caller's options (permanent modes lock at once).  The
// attach makes a missing table.lock, as a creation does.
// The directory a table was just read from at `dir`: the one there before
// the read (`before`, WritableTable::dir_identity) when it is still there;
// none when the directory was renamed, deleted or replaced meanwhile.
std::optional<WritableTable::FileId> read_from(const fs::path& dir,
                                               const std::optional<WritableTable::FileId>& before) {
  if (!before || WritableTable::dir_identity(dir) != before) return std::nullopt;
  return before;
}

// `dir_read`: the directory the snapshot was read from (read_from).
Result<WritableTable, WriteTableError> writable_from(const Table& snapshot, const fs::path& dir,
                                                     const LockOptions& options,
                                                     const std::optional<WritableTable::FileId>& dir_read) {
  QV_ASSIGN_OR_RETURN(WritableTable writable, WritableTable::create_with_lock(dir, snapshot.desc(), options));
  writable.load_nrow(snapshot.nrow());
  writable.note_disk_identity(dir_read);
  writable.note_loaded_record();
  return writable;
}

// Rebuilds the store from disk: a new snapshot and a writable table with
// nothing buffered, as a first writable open makes it.  No stored cell is
// copied into memory: reads and flushes take the cells of unbuffered rows
// from the snapshot's files, a stretch at a time, so a reload costs the
// description and not the table (a statement that changed a table of large
// cells reloads the stores of its directory).  The store's mutex is held by
// the caller and the store is clean, so nothing buffered can be lost.
// False when the table cannot be read; the store is then unchanged.
bool refresh_write_locked(const fs::path& dir, WriteData& data, const LockOptions& options) {
  // A store of a replaced table is never loaded with the new one (it is
  // retired: its changes are refused).
  if (replaced_since_read(data)) return true;
  const std::optional<WritableTable::FileId> dir_before = WritableTable::dir_identity(dir);
  auto opened = Table::open(dir);
  if (!opened) return false;
  if (replaced_since_read(data)) return true;
  // Read while the directory moved: not known to be one table's state.
  const std::optional<WritableTable::FileId> dir_read = read_from(dir, dir_before);
  if (!dir_read) return false;
  auto snapshot = std::make_shared<const Table>(std::move(*opened));
  auto writable = writable_from(*snapshot, dir, options, dir_read);
  if (!writable) return false;
  data.snapshot = std::move(snapshot);
  data.writable = std::move(*writable);
  data.dirty = false;
  data.dir_fd = open_dir_fd(dir);
  return true;
}

bool permanent(const LockOptions& options) {
  return options.mode == LockMode::Permanent || options.mode == LockMode::PermanentWait;
}

namespace {

// How long a permanent open waits for the writers of this process.
constexpr auto kPermanentSlotWait = std::chrono::seconds(10);

// Why the permanent modes' write lock was not taken.  Refused by another
// holder, it is the permanent mode's refusal; any other failure (a system
// error on table.lock, an interrupted wait, a lock of this process that is
// unusable) is told as what it is, of this table, as an open that reads the
// table itself tells it.
WriteTableError permanent_lock_failed(const fs::path& dir, WriteTableError error) {
  const LockFileError* lock = error.cause ? std::get_if<LockFileError>(error.cause.get()) : nullptr;
  if (lock == nullptr) return error;
  switch (lock->kind) {
    case LockFileErrorKind::Busy:
    case LockFileErrorKind::GaveUp:
    case LockFileErrorKind::PermanentLock:
      return WriteTableError::lower(LockFileError::permanent_lock(dir.string()));
    case LockFileErrorKind::Internal:
      return WriteTableError::lower(LockFileError::in_file(dir.string(), *lock));
    default:
      return WriteTableError::lower(*lock);
  }
}

// The permanent modes' write lock for a store other handles share.  Only a
// record lock of another process refuses the permanent mode at once; the
// writer slot belongs to this process, and another of its writers (a
// statement, an image writer) holds it for a moment between taking the
// table lock and letting it go.  So the slot is waited for (bounded for
// "permanent"), outside the store's mutex, which its holder may need to
// let go; then, with the slot held, the record lock is tried as the mode
// says.
Result<void, WriteTableError> lock_permanently(const fs::path& dir, Store& store, std::uint8_t mode) {
  const std::uint32_t attempts = mode == LockMode::Permanent ? 1 : 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kPermanentSlotWait;
  // The interrupt check takes the interpreter lock: asked every 100 ms only.
  Clock::time_point next_check = Clock::now() + std::chrono::milliseconds(100);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
      WritableTable& writable = store.data.writable;
      const lockfile::SlotHold slot = writable.permanent_lock() ? lockfile::SlotHold() : writable.brief_slot(1);
      if (writable.permanent_lock() || slot.held()) {
        auto locked = writable.lock(true, attempts);
        if (!locked) return permanent_lock_failed(dir, std::move(locked).error());
        store.data.permanent_users = true;
        return {};
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_check) {
      if (datafile::wait_interrupted()) {
        return WriteTableError::lower(LockFileError::refused(LockFileErrorKind::Interrupted, dir.string(), true));
      }
      next_check = now + std::chrono::milliseconds(100);
    }
    if (attempts == 1 && now >= deadline) {
      return WriteTableError::lower(LockFileError::permanent_lock(dir.string()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

// Takes back the count of a user whose open (or use again) was refused.
void uncount(Store& store) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  if (store.data.open_users > 0) --store.data.open_users;
}

// The permanent mode a user opened with `options` keeps the store's write
// lock in: its own, else the store's (a store made in a permanent mode
// holds the lock for every user); none (NoLock) for the others.
std::uint8_t permanent_mode_of(const LockOptions& options, const WriteData& data) {
  if (permanent(options)) return options.mode;
  if (permanent(data.writable.lock_options())) return data.writable.lock_options().mode;
  return LockMode::NoLock;
}

}  // namespace

// The steps of a writable open that reuses a registered store; the opener
// is counted as an open user, before the lock is looked at, so that the
// last other user letting go meanwhile leaves the lock to it.
Result<void, WriteTableError> reuse_store(const fs::path& dir, Store& store, const LockOptions& options) {
  {
    std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
    ++store.data.open_users;
    // Only a clean store is reloaded, and only when another process made the
    // table longer than the store knows it.
    if (!store.data.dirty) {
      const std::optional<std::uint64_t> synced = lock_sync_nrrow(dir);
      if (synced && *synced > 0 && *synced > store.data.writable.nrow() &&
          !refresh_write_locked(dir, store.data, options)) {
        --store.data.open_users;
        return WriteTableError::at(WriteTableError::Kind::NotReloaded, dir);
      }
    }
  }
  if (permanent(options)) {
    if (auto locked = lock_permanently(dir, store, options.mode); !locked) {
      uncount(store);
      return std::move(locked).error();
    }
  }
  return {};
}

// What a creation finds in place, so that a refused one leaves the path as
// it was: the writer attaches (and so makes) the directory and its
// table.lock before its flush can find that the directory holds something
// other than a table.
struct CreationSite {
  fs::path first_missing;     // the outermost directory the creation makes; empty when none
  bool had_lock_file = false;
  bool was_empty = false;     // an existing directory with nothing in it
};

CreationSite survey_creation_site(const fs::path& dir) {
  CreationSite site;
  std::error_code ec;
  for (fs::path p = dir; p.has_relative_path(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    site.first_missing = p;
  }
  site.had_lock_file = fs::exists(fs::symlink_status(dir / "table.lock", ec));
  site.was_empty = site.first_missing.empty() && fs::is_directory(fs::symlink_status(dir, ec)) &&
                   fs::is_empty(dir, ec) && !ec;
  return site;
}

// Takes away what a refused creation made.  Where the directory is the
// creation's own (made by it, or empty before it), everything the creation
// wrote there goes, a table written before the refusal (the empty table
// that rows are then appended to) included.  Elsewhere its table.lock
// (unless a table.dat got written, which keeps it company) and the
// directories it made, innermost first, each only while empty.
void undo_creation(const fs::path& dir, const CreationSite& site) {
  std::error_code ec;
  if (!site.first_missing.empty()) {
    fs::remove_all(site.first_missing, ec);
    return;
  }
  if (site.was_empty) {
    std::vector<fs::path> written;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) written.push_back(it->path());
    for (const fs::path& p : written) fs::remove_all(p, ec);
    return;
  }
  const fs::path lock_path = dir / "table.lock";
  const fs::path dat_path = dir / "table.dat";
  if (!site.had_lock_file && !datafile::link_status(dat_path)) {
    const auto lock = datafile::link_status(lock_path);
    if (lock && lock->kind == datafile::PathKind::Regular) (void)datafile::remove_file(lock_path);
  }
  if (site.first_missing.empty()) return;
  fs::path made = dir;
  while (datafile::remove_empty_dir(made) && made != site.first_missing) made = made.parent_path();
}

// A creation replaces the table at `dir`: the store of the table it
// replaces (kept with unflushed changes after its last handle went, or still
// used by a handle of another thread) is retired first.  Its changes belong
// to the old table and are never written over the new one; it gives up the
// writer slot and the locks it holds for them, so the creation does not wait
// for a flush that nobody may ever ask for.  A flush of it under way in
// another thread ends first (its mutex is waited for).
void retire(Store& old) {
  std::unique_lock<std::mutex> hold = lock_waiting(old.mutex);
  retire_locked(old.data);
}

void retire_store(const fs::path& dir) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  const StoreRef old = opendir::find_kept<Store>(key);
  if (!old) return;
  retire(*old);
  opendir::swap_kept<Store>(key, old, nullptr);
}

// Registers the store of a table just created at `dir`.  A store another
// thread opened there while the creation ran was read from the table being
// replaced (or from the creation half done): it is retired as the one found
// first was, so that none of its handles writes into the new table (one not
// registered any more finds the creation count changed at its next change).
void register_created(const fs::path& dir, const StoreRef& made) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  for (;;) {
    StoreRef existing = opendir::find_kept<Store>(key);
    if (existing == made) return;
    if (opendir::swap_kept<Store>(key, existing, made)) {
      if (existing) retire(*existing);
      return;
    }
  }
}

Result<StoreRef, WriteTableError> create_table_at(const fs::path& dir, TableDesc desc, std::uint64_t nrow,
                                                  const LockOptions& options) {
  // Default cells the disk cannot hold are refused before anything is made.
  if (std::optional<std::string> refused = table::disk_room_refusal(dir, desc.columns, nrow, "default cells")) {
    return WriteTableError(WriteTableErrorFields{.kind = WriteTableError::Kind::NoRoom,
                                                 .text = "table", .detail = std::move(*refused)});
  }
  // The new table is written aside (NewTableSite) and takes its place when
  // complete; the store's writer is then made over it as a writable open
  // makes one.  Over a table the builder locks nothing (the old table's
  // lock is the site's); where none was it writes with the caller's lock
  // options, so that table.lock carries what such a writer leaves.  A
  // directory a subtable made first gets the table in place, by the
  // store's own writer.  The site counts the creation as begun before the
  // old store is retired and as ended before the new one is registered,
  // also when the creation fails.
  QV_ASSIGN_OR_RETURN(NewTableSite site, NewTableSite::at(dir));
  retire_store(dir);
  const bool aside = site.aside();
  QV_ASSIGN_OR_RETURN(WritableTable writable,
                      WritableTable::create_with_lock(site.build_dir(), std::move(desc),
                                                      site.replaces() ? LockOptions::no_lock() : options));
  {
    // The slot for both flushes and the replacement: a store of the
    // directory opened by another thread meanwhile that holds it for changes
    // of its own is flushed first when idle, never waited for as a whole.
    const lockfile::SlotHold slot = take_writer_slot(StoresHeld(), dir, writable.writer_owner());
    if (slot.interrupted()) {
      return WriteTableError::lock_file(dir, LockFileError::refused(LockFileErrorKind::Interrupted, dir.string(), true));
    }
    writable.record_flush_ops(site.recorder());
    QV_TRY(writable.flush());
    if (nrow > 0) {
      // The first flush wrote the empty table; the rows are appended to it.
      writable.set_nrow(writable.nrow() + nrow);
      QV_TRY(writable.flush());
    }
    writable.record_flush_ops(nullptr);
    QV_TRY(site.finish(""));
  }
  if (aside) {
    // The builder lets go of its locks before the store's writer takes the
    // table's: both lock one file for this process, and the builder's
    // letting go afterwards would drop the store's.
    const WritableTable builder = std::move(writable);
  }
  const std::optional<WritableTable::FileId> dir_before = WritableTable::dir_identity(dir);
  QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_consistent(dir, options));
  if (aside) {
    QV_ASSIGN_OR_RETURN(writable, writable_from(*snapshot, dir, options, read_from(dir, dir_before)));
  }
  StoreRef made = make_store(std::move(snapshot), std::move(writable), dir);
  made->data.open_users = 1;
  made->data.permanent_users = made->data.writable.permanent_lock() && permanent(options);
  note_creations(made->data, dir);
  register_created(dir, made);
  return made;
}

// Reloads a clean store from the table on disk, with the write (or read)
// lock held so that no other process flushes meanwhile.  The writer keeps
// its lock file and the locks it holds.  A creation at the path that began
// before or while the table was read (no lock of this process keeps it out)
// leaves the store as it was, retired: what was read may be the new table.
// The table read again at the store's path, and the directory it was read
// from.  Read while the directory moved, it is not known to be one table's
// state, nor is another directory at the path the store's table: Replaced.
struct Reread {
  SnapshotRef snapshot;
  std::optional<WritableTable::FileId> dir;
};
Result<Reread, WriteTableError> reread_table(WriteData& data) {
  QV_TRY(refuse_if_replaced(data));
  const std::optional<WritableTable::FileId> dir_before = WritableTable::dir_identity(data.writable.path());
  auto opened = open_unlocked(data.writable.path(), false);
  if (!opened) return writer_open_error(data.writable.path(), std::move(opened).error());
  SnapshotRef snapshot = std::move(*opened);
  QV_TRY(refuse_if_replaced(data));
  const std::optional<WritableTable::FileId> dir_read = read_from(data.writable.path(), dir_before);
  const std::optional<WritableTable::FileId>& noted = data.writable.noted_dir();
  if (!dir_read || (noted && *noted != *dir_read)) {
    return WriteTableError::at(WriteTableError::Kind::Replaced, data.writable.path());
  }
  return Reread{std::move(snapshot), dir_read};
}

Result<void, WriteTableError> reload_store(WriteData& data) {
  // A directory that moved leaves the store as it was (clean, on the table
  // it knows), and the change that asked for the reload is refused; should
  // the directory come back, the next change reloads.
  QV_ASSIGN_OR_RETURN(Reread read, reread_table(data));
  data.writable.resync(read.snapshot->desc(), read.snapshot->nrow(), read.dir);
  data.snapshot = std::move(read.snapshot);
  return {};
}

// A dirty store whose table only other writers of this process changed
// since it last synchronised (they wrote while it could not flush) catches
// up: the table is read again under the slot and write lock taken for the
// flush (which keeps them), and the buffered changes are laid over it
// (WritableTable::rebase).  Otherwise the store stays as it was, and a
// change of another process is refused by the flush as before.
Result<void, WriteTableError> catch_up_own_changes(WriteData& data) {
  if (!data.dirty || !data.snapshot) return {};
  QV_ASSIGN_OR_RETURN(const bool only_here, data.writable.changed_only_here());
  if (!only_here) return {};
  // Slices lie over the stored cells of the snapshot they were written
  // beside: they become whole cells before the table is read anew.
  QV_TRY(data.writable.settle_slices());
  auto read = reread_table(data);
  if (!read) return {};  // the flush meets what failed
  if (data.writable.rebase(data.snapshot->desc(), read->snapshot->desc(), read->snapshot->nrow(), read->dir)) {
    data.snapshot = std::move(read->snapshot);
  }
  return {};
}

}  // namespace

void set_blocking_wait(BlockingWait wait) { blocking_wait.store(wait); }

std::unique_lock<std::mutex> lock_waiting(std::mutex& mutex) {
  std::unique_lock<std::mutex> hold(mutex, std::try_to_lock);
  if (hold.owns_lock()) return hold;
  if (BlockingWait wait = blocking_wait.load()) {
    wait(hold);
  } else {
    hold.lock();
  }
  return hold;
}

StoreRef make_store(SnapshotRef snapshot, WritableTable writable, const fs::path& dir,
                    std::shared_ptr<const void> scratch) {
  WriteData data{std::move(snapshot), std::move(writable), open_dir_fd(dir), false, false, std::move(scratch)};
  note_creations(data, dir);
  return std::make_shared<Store>(std::move(data));
}

Result<StoreRef, WriteTableError> open_writable(const fs::path& dir, const LockOptions& options) {
  // What dead writers left beside the table and in it (this process's own
  // are never touched: a store of it may be flushing).
  datafile::sweep_table_leftovers(dir);
  if (StoreRef found = find_write(dir)) {
    QV_TRY(reuse_store(dir, *found, options));
    return found;
  }
  // What creations the store has seen is noted before the table is read.
  const CreationMark seen = creation_mark(dir);
  // And the directory the table is read from, before anything of it is read.
  const std::optional<WritableTable::FileId> dir_before = WritableTable::dir_identity(dir);
  if (auto recovered = journal::recover_abandoned_journal(dir); !recovered) {
    return WriteTableError::lower(std::move(recovered).error());
  }
  // The permanent modes take their write lock before anything else: a table
  // another process holds is refused at once (permanentwait waits for it),
  // and the table is then read under that lock.
  WriteLockAttach permanent_lock;
  if (permanent(options)) {
    QV_ASSIGN_OR_RETURN(permanent_lock, attach_write_lock(dir, options.interval_s, options.mode,
                                                          /*create=*/false));
  }
  // Otherwise read under a passing read lock: another process's flush is
  // never met half done (the store's snapshot itself holds no lock).
  auto opened = open_consistent(dir, options);
  if (!opened) return writer_open_error(dir, std::move(opened).error());
  SnapshotRef snapshot = std::move(*opened);
  // A table with a data file cut short or damaged is not opened for
  // writing: a read sees what holds, a write would make zeros of the rest.
  if (auto checked = check_data_files(dir, snapshot->dat(), storage::Unopened::Refuse); !checked) {
    return WriteTableError::storage(std::move(checked).error());
  }
  QV_ASSIGN_OR_RETURN(WritableTable writable, writable_from(*snapshot, dir, options, read_from(dir, dir_before)));
  StoreRef made = make_store(std::move(snapshot), std::move(writable), dir);
  made->data.creations = seen;
  made->data.open_users = 1;
  made->data.permanent_users = made->data.writable.permanent_lock() && permanent(options);
  StoreRef registered = register_if_absent(dir, made);
  if (registered != made) {
    // Another thread registered a store for the directory meanwhile: share it.
    made.reset();
    QV_TRY(reuse_store(dir, *registered, options));
  }
  return registered;
}

Result<StoreRef, WriteTableError> create_writable(const fs::path& dir, TableDesc desc, std::uint64_t nrow,
                                                  const LockOptions& options) {
  const CreationSite site = survey_creation_site(dir);
  std::optional<Result<StoreRef, WriteTableError>> created;
  try {
    created.emplace(create_table_at(dir, std::move(desc), nrow, options));
  } catch (...) {
    // A failed allocation (rows far past what memory holds) refuses the
    // creation as an error does: the path is left as it was, then the
    // caller reports it.
    undo_creation(dir, site);
    throw;
  }
  // The refused writer, and with it the lock file it attached, is gone.
  if (!*created) undo_creation(dir, site);
  return std::move(*created);
}

Result<Source, WriteTableError> open_source(const fs::path& dir, std::optional<TableDesc> desc, std::uint64_t nrow,
                                            bool writable, const LockOptions& options) {
  if (desc) {
    QV_ASSIGN_OR_RETURN(StoreRef store, create_writable(dir, std::move(*desc), nrow, options));
    return Source(std::move(store));
  }
  if (writable) {
    QV_ASSIGN_OR_RETURN(StoreRef store, open_writable(dir, options));
    return Source(std::move(store));
  }
  if (StoreRef store = find_write(dir)) {
    // The open goes on with what is on disk when this flush fails.
    (void)flush_if_dirty(*store, /*for_reader=*/true);
  }
  QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_snapshot(dir, true, options));
  return Source(std::move(snapshot));
}

StoreRef find_write(const fs::path& dir) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  StoreRef store = opendir::find_kept<Store>(key);
  if (!store || valid_for(*store, dir)) return store;
  // Dropped unless another thread has put a store in its place meanwhile.
  opendir::swap_kept<Store>(key, store, nullptr);
  return nullptr;
}

void register_write(const fs::path& dir, StoreRef store) {
  opendir::keep<Store>(opendir::DirKey::of(dir), std::move(store));
}

void begin_use(Store& store) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  ++store.data.open_users;
}

Result<void, WriteTableError> end_use(Store& store) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  WriteData& data = store.data;
  if (data.open_users > 0) --data.open_users;
  if (data.open_users > 0) return {};
  // Data first: the lock goes only once nothing is left unwritten.  A
  // retired store's changes belong to a table no longer there (it holds
  // no lock for them); a query result's go with its directory.
  if (data.dirty && !data.retired && !data.scratch) QV_TRY(flush_store_locked(data));
  if (std::exchange(data.permanent_users, false) || permanent(data.writable.lock_options())) {
    data.writable.unlock();
  }
  return {};
}

Result<void, WriteTableError> resume_use(const fs::path& dir, Store& store, const LockOptions& options) {
  std::uint8_t mode = LockMode::NoLock;
  {
    std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
    ++store.data.open_users;
    if (!store.data.retired) mode = permanent_mode_of(options, store.data);
  }
  if (mode == LockMode::NoLock) return {};
  if (auto locked = lock_permanently(dir, store, mode); !locked) {
    uncount(store);
    return std::move(locked).error();
  }
  // Unlocked while it was closed: another process may have written.
  Result<void, WriteTableError> synced;
  {
    std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
    synced = sync_after_lock(store.data);
  }
  if (!synced) {
    // The store is clean (only a clean one is reloaded): letting go writes nothing.
    (void)end_use(store);
    return std::move(synced).error();
  }
  return {};
}

bool unneeded_store(const WriteData& data) {
  const WritableTable& writable = data.writable;
  if (data.dirty || writable.desc_changed()) return false;
  // A permanent mode's lock is held for the handles opened with it: it goes
  // with the last of them (the writer lets go of it when the store ends).
  const std::uint8_t mode = writable.lock_options().mode;
  if (mode == LockMode::Permanent || mode == LockMode::PermanentWait) return true;
  return !writable.holds_lock();
}

void unregister_write(const fs::path& dir, const StoreRef& store, bool only_when_unused) {
  // Every other reference (a handle, a look-up under way) comes through the
  // registry or a handle: the registry's and the caller's leave two.
  opendir::swap_kept<Store>(opendir::DirKey::of(dir), store, nullptr, only_when_unused ? 2 : 0);
}

bool refresh_write(const fs::path& dir, Store& store, const LockOptions& options) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  return refresh_write_held(dir, store.data, options);
}

LockOptions reload_options(const WriteData& data) {
  const LockOptions& own = data.writable.lock_options();
  if (own.mode == LockMode::Auto || own.mode == LockMode::User) return own;
  return LockOptions::no_lock();
}

bool reload_outdated(WriteData& data) {
  if (!data.snapshot || !data.snapshot->flushed_since_open()) return true;
  return refresh_write_held(data.writable.path(), data, reload_options(data));
}

bool refresh_write_held(const fs::path& dir, WriteData& data, const LockOptions& options) {
  if (data.dirty) return false;
  return refresh_write_locked(dir, data, options);
}

Result<SnapshotRef, WriteTableError> open_snapshot(const fs::path& dir, bool read_only, const LockOptions& options) {
  auto opened = Table::open_with_lock(dir, read_only, options);
  if (!opened) return WriteTableError::lower(std::move(opened).error());
  return std::make_shared<const Table>(std::move(*opened));
}

Result<SnapshotRef, WriteTableError> open_unlocked(const fs::path& dir, bool read_only) {
  return open_snapshot(dir, read_only, LockOptions::no_lock());
}

Result<SnapshotRef, WriteTableError> open_consistent(const fs::path& dir, const LockOptions& options) {
  auto opened = Table::open_between_locks(dir, options);
  if (!opened) return WriteTableError::lower(std::move(opened).error());
  return std::make_shared<const Table>(std::move(*opened));
}

namespace {

// A store of the directory that holds the writer slot for changes of its
// own gives it up: flushed (or, without `flush_idle`, letting go of the slot
// with its changes kept); a clean one has nothing to write and lets go.  The
// caller holds the store's mutex.
void yield_slot(WriteData& data, bool flush_idle) {
  if (data.dirty && flush_idle && !data.retired) {
    // Flushed only when that waits for no other writer's slot: the caller
    // looks again a second later (a writer holding the slot may wait for
    // this thread's readings or the store's mutex).
    if (data.writable.try_take_slot()) static_cast<void>(flush_store_locked(data));
  } else {
    // A dirty store's changes stay with it, unwritten; a later change or
    // flush takes the slot again (and finds what happened to the table).
    data.writable.release_change_lock();
  }
}

}  // namespace

bool StoresHeld::holds(const Store* store) const {
  return std::find(stores_.begin(), stores_.end(), store) != stores_.end();
}

lockfile::SlotHold take_writer_slot(const StoresHeld& held, const fs::path& abs, lockfile::WriterSlot::Owner owner,
                                    bool flush_idle, std::uint32_t nattempts) {
  const std::shared_ptr<lockfile::WriterSlot> slot = lockfile::WriterSlot::of(abs);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(nattempts > 0 ? nattempts - 1 : 0);
  for (;;) {
    // A statement's readings go first: the slot's holder may be flushing,
    // waiting for them, and so may the flush of an idle store below.
    flushgate::let_go_reads();
    if (const StoreRef store = opendir::find_kept<Store>(opendir::DirKey::of(abs))) {
      if (held.holds(store.get())) {
        // The calling call holds it: waiting for it would never end.
        yield_slot(store->data, flush_idle);
      } else {
        std::unique_lock<std::mutex> idle(store->mutex, std::try_to_lock);
        if (idle.owns_lock() && (store->data.dirty || store->data.writable.holds_slot())) {
          yield_slot(store->data, flush_idle);
        }
      }
    }
    // A store busy a moment ago may hold the slot for changes it made
    // since: it is looked at again each second rather than waited for.
    const bool last = nattempts > 0 && Clock::now() + std::chrono::seconds(1) > deadline;
    lockfile::SlotHold hold(slot, owner, last ? (Clock::now() < deadline ? 2 : 1) : 2);
    if (hold.held() || hold.interrupted() || last) return hold;
  }
}

Result<void, WriteTableError> flush_store_locked(WriteData& data) {
  QV_TRY(refuse_if_replaced(data));
  if (auto caught = catch_up_own_changes(data); !caught) {
    data.writable.release_change_lock();
    return std::move(caught).error();
  }
  // The snapshot is retaken before another writer of this process writes:
  // the writer slot stays with the store until then.
  data.writable.keep_slot_after_flush(true);
  auto flushed = data.writable.flush();
  if (!flushed) {
    data.writable.release_slot();
    return std::move(flushed).error();
  }
  // The write lock may be gone already: another process may flush meanwhile.
  auto snapshot = open_consistent(*flushed, data.writable.lock_options());
  data.writable.release_slot();
  if (replaced_since_read(data)) {
    // Written into the table as it was; a creation has replaced it since,
    // and what was read after the flush may be the new table.
    data.dirty = false;
    return {};
  }
  if (!snapshot) return std::move(snapshot).error();
  data.snapshot = std::move(*snapshot);
  data.dirty = false;
  return {};
}

Result<void, WriteTableError> prepare_change(WriteData& data) {
  if (data.writable.inherited_from_fork()) {
    return WriteTableError::at(WriteTableError::Kind::Forked, data.writable.path());
  }
  QV_TRY(refuse_if_replaced(data));
  if (data.dirty && data.writable.others_waiting()) {
    QV_TRY(flush_store_locked(data));
    // The waiting process takes the lock before this one asks again.
    data.writable.gave_way();
  }
  QV_ASSIGN_OR_RETURN(const bool changed, data.writable.lock_for_change());
  // A creation may have begun while the lock was waited for: the table it
  // writes is never read into this store.
  QV_TRY(refuse_if_replaced(data));
  // Another writer of this process (a statement, an image writer) that
  // flushed since the store was read, also under a lock the store holds,
  // is caught up with here, once the slot keeps it out.
  const bool outdated = data.snapshot && data.snapshot->flushed_since_open();
  if ((changed || outdated) && !data.dirty) QV_TRY(reload_store(data));
  // Buffered changes over a table this process's other writers changed
  // meanwhile (under the write lock held now) are laid over it.
  if (changed && data.dirty) QV_TRY(catch_up_own_changes(data));
  return {};
}

Result<void, WriteTableError> sync_after_lock(WriteData& data) {
  QV_TRY(refuse_if_replaced(data));
  QV_ASSIGN_OR_RETURN(const bool changed, data.writable.disk_changed());
  if (changed && !data.dirty) QV_TRY(reload_store(data));
  return {};
}

Result<void, WriteTableError> sync_before_read(WriteData& data) {
  // A store of a replaced table keeps reading what it read; the new table
  // is never loaded into it.
  if (data.dirty || replaced_since_read(data)) return {};
  QV_ASSIGN_OR_RETURN(const bool moved, data.writable.flushed_elsewhere());
  if (!moved) return {};
  // Let go once the store has been reloaded.
  QV_ASSIGN_OR_RETURN(const lockfile::PassingReadLock pass, data.writable.passing_read_lock());
  Result<void, WriteTableError> reloaded = reload_store(data);
  if (!reloaded && data.retired) return {};
  return reloaded;
}

Result<void, WriteTableError> flush_if_dirty(Store& store, bool for_reader) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  if (for_reader && store.data.writable.permanent_lock()) return {};
  if (!store.data.dirty) {
    // A change refused after its lock was taken leaves nothing to write.
    store.data.writable.release_change_lock();
    return {};
  }
  return flush_store_locked(store.data);
}

std::vector<UnflushedStore> flush_all_stores() {
  std::vector<UnflushedStore> failed;
  for (auto& [key, store] : opendir::all_kept<Store>()) {
    if (auto flushed = flush_if_dirty(*store); !flushed) {
      std::unique_lock<std::mutex> hold = lock_waiting(store->mutex);
      failed.push_back(UnflushedStore{store->data.writable.path(), std::move(flushed).error()});
    }
  }
  return failed;
}

}  // namespace qv::table
