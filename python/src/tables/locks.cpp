// Locks through a handle: the automatic refresh of read snapshots, the
// methods lock, unlock, haslock, lockoptions and ismultiused, and flush,
// close and the `with` block.  The policy itself (when a snapshot gives its
// lock up, what a lock or unlock does to the directory's lock file) is the
// engine's, in table/lock_policy.h; here is what a handle keeps of it.
//
// A handle over a store is one of its open users from its open until
// close; one closed and then used again is open again (ready_for_call,
// which retakes a permanent mode's lock).  When the last open user of a
// store lets go (close, or the collection of an open handle), the store's
// changes are flushed and a permanent mode's lock goes, whatever closed
// handles still exist (table::end_use).
//
// A read snapshot that took a lock at open gives up the process's read lock
// when it is destroyed; `lock` keeps the first snapshot it replaces alive
// (TableHandle::superseded_) so the lock it has just taken survives the
// replacement, and reopens without a lock of its own.
#include <malloc.h>

#include "core/binding.h"
#include "core/errors.h"
#include "table/lock_policy.h"
#include "tables/handle.h"
#include "tables/lockoptions.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

// Raises `error`; for the bool results of the handle's checks.
bool fail(const WriteTableError& error) {
  err(error);
  return false;
}

// What unlock and close do for a read snapshot: let go of the holds that
// `lock` took through this handle and of the lock the snapshot took at open.
// Holds of other handles, writers and statements of the process stay.
Result<void, WriteTableError> release_snapshot_lock(TableHandle& handle, const qv::table::Table& snapshot) {
  const lockfile::LockFileHandle file = std::exchange(handle.held_file_, nullptr);
  Result<void, WriteTableError> released;
  if (std::exchange(handle.held_write_, false)) released = qv::table::let_go_reader_lock(file, true);
  if (std::exchange(handle.held_read_, false)) {
    auto read = qv::table::let_go_reader_lock(file, false);
    if (released && !read) released = std::move(read);
  }
  snapshot.let_go_lock();
  return released;
}

// Whether a read through `snapshot` answers from the state it read: always
// while it, or another holder of the process (an explicit lock), holds the
// lock; read without a lock (a mode that takes none for reads, or after an
// explicit lock was let go), the mapped files show that state only while no
// other process flushes.  Called with the interpreter lock released.
Result<void, WriteTableError> unlocked_state_unchanged(const qv::table::Table& snapshot) {
  if (snapshot.lock_state() != qv::table::kLockStateNone) return {};
  if (const lockfile::LockFileHandle& file = snapshot.lock_file()) {
    auto locked = file->lock();
    if (locked && (*locked)->state() != LockState::None) return {};
  }
  return qv::table::refuse_if_changed_unlocked(snapshot);
}

// `lock` with the interpreter lock released.
Result<void, WriteTableError> lock_impl(TableHandle& handle, bool write, std::uint32_t nattempts) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store = handle.inner_.store()) return qv::table::lock_store(**store, write, nattempts);
  const fs::path dir = handle.dir_of();
  // One hold of each kind per handle: a repeated lock keeps the one it has.
  const bool held = write ? handle.held_write_ : (handle.held_read_ || handle.held_write_);
  lockfile::LockFileHandle shared = held ? handle.held_file_ : (*handle.inner_.snapshot())->lock_file();
  if (!held) {
    QV_ASSIGN_OR_RETURN(shared, qv::table::lock_reader(qv::table::StoresHeld(), dir, shared, nullptr,
                                                       write, nattempts));
    if (!shared) return {};
    if (handle.held_file_ && handle.held_file_ != shared) {
      // The directory's lock file was replaced: the old holds go with it.
      (void)release_snapshot_lock(handle, **handle.inner_.snapshot());
    }
    handle.held_file_ = shared;
    (write ? handle.held_write_ : handle.held_read_) = true;
  }
  QV_ASSIGN_OR_RETURN(SnapshotRef fresh, open_snapshot(dir, true, qv::table::reopen_options(handle.options())));
  SnapshotRef replaced = std::exchange(std::get<SnapshotRef>(handle.inner_.source), std::move(fresh));
  // The first snapshot replaced may hold the lock from its open: it is kept
  // until the lock is given up.  Later ones hold none.
  if (!handle.superseded_) handle.superseded_ = std::move(replaced);
  return {};
}

// Gives up the locks of a read-only handle (unlock, close).  In the
// refreshing modes the next read reopens the snapshot with the handle's own
// options, under the read lock they take, so that it answers from the table
// as it is then, whole; a snapshot that `lock` put in place would also never
// be inspected by the refresh check.  The handle's auto-lock state and data
// source must be held.
Result<void, WriteTableError> release_read_only(TableHandle& handle) {
  QV_TRY(release_snapshot_lock(handle, **handle.inner_.snapshot()));
  if (qv::table::refreshes(handle.options())) handle.auto_state_.reopen = true;
  handle.superseded_.reset();
  return {};
}

// `unlock` with the interpreter lock released.
Result<void, WriteTableError> unlock_impl(TableHandle& handle) {
  std::unique_lock<std::mutex> auto_hold = lock_mutex(handle.auto_mutex_);
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store = handle.inner_.store()) return qv::table::unlock_store(**store);
  return release_read_only(handle);
}

constexpr Signature kLockSig{"lock", {"write", "nattempts"}, 0};
constexpr Signature kHaslockSig{"haslock", {"write"}, 0};
constexpr Signature kExitSig{"__exit__", {"_ty", "_value", "_tb"}, 3};

}  // namespace

bool TableHandle::auto_tick() {
  std::unique_lock<std::mutex> auto_hold = lock_mutex(auto_mutex_);
  if (auto_state_.reopen) {
    auto_state_.reopen = false;
    Result<SnapshotRef, WriteTableError> opened = WriteTableError();
    {
      // The reopen waits for the read lock the other process holds now.
      ReleaseGil unlocked;
      opened = open_snapshot(dir_of(), true, options_);
    }
    if (!opened) {
      auto_state_.reopen = true;  // the next read tries again, never reading unlocked
      return fail(opened.error());
    }
    SnapshotRef replaced, superseded;  // destroyed after the mutex is let go
    std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
    replaced = std::exchange(std::get<SnapshotRef>(inner_.source), std::move(*opened));
    superseded = std::move(superseded_);
    source.unlock();
    return true;
  }
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  const SnapshotRef* snapshot = inner_.snapshot();
  if (snapshot == nullptr) {
    // A store holding the write lock for its changes lets it go when another
    // process waits for it; a clean one catches up with another process's
    // flush.
    StoreRef store = *inner_.store();
    source.unlock();
    Result<void, WriteTableError> checked;
    {
      ReleaseGil unlocked;  // a reload waits for another process's flush to end
      checked = qv::table::store_refresh_check(*store);
    }
    if (!checked) return fail(checked.error());
    return true;
  }
  if ((*snapshot)->flushed_since_open()) {
    // A writer of this process flushed the directory since the snapshot
    // read it: its maps may show that flush's in-place writes beside its
    // old row count.  Reopened, values and row count together, as a flush
    // of another process is followed.  A snapshot that
    // `lock` put in place is reopened as it was opened, without a lock of
    // its own (the handle's holds are its own).
    const LockOptions options = superseded_ && options_.mode != LockMode::NoLock
                                    ? qv::table::reopen_options(options_) : options_;
    source.unlock();
    Result<SnapshotRef, WriteTableError> opened = WriteTableError();
    {
      ReleaseGil unlocked;
      opened = open_snapshot(dir_of(), true, options);
    }
    if (!opened) return fail(opened.error());
    SnapshotRef replaced;  // destroyed after the mutex is let go
    source.lock();
    replaced = std::exchange(std::get<SnapshotRef>(inner_.source), std::move(*opened));
    source.unlock();
    return true;
  }
  Result<bool, WriteTableError> waiting = false;
  {
    // The lock file's mutex may be held by a thread that waits for the
    // interpreter lock.
    ReleaseGil unlocked;
    waiting = qv::table::refresh_due(**snapshot);
    // Another process waits for the lock: it is given up, and taken again
    // (after a writer that waits, see LockFile::acquire) for this read, so
    // that the read answers from one whole state of the table.
    if (waiting && *waiting) (*snapshot)->let_go_lock();
  }
  if (!waiting) return fail(waiting.error());
  if (*waiting) {
    source.unlock();
    auto_state_.reopen = true;
    auto_hold.unlock();
    return auto_tick();
  }
  source.unlock();
  auto_hold.unlock();
  return unlocked_read_holds();
}

bool TableHandle::unlocked_read_holds() {
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  const SnapshotRef* snapshot = inner_.snapshot();
  if (snapshot == nullptr || held_read_ || held_write_) return true;
  const SnapshotRef read = *snapshot;
  source.unlock();
  return unlocked_snapshot_holds(read);
}

bool unlocked_snapshot_holds(const SnapshotRef& snapshot) {
  // A snapshot that holds its lock answers from its state: known without
  // letting the interpreter lock go.
  if (snapshot->lock_state() != qv::table::kLockStateNone) return true;
  Result<void, WriteTableError> same;
  {
    // The lock file's mutex and the lock-file registry's may be held by a
    // thread that waits for the interpreter lock (a writer's lock wait
    // looks for Ctrl-C).
    ReleaseGil released;
    same = unlocked_state_unchanged(*snapshot);
  }
  if (!same) return fail(same.error());
  return true;
}

bool TableHandle::flush(bool for_reader) {
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  const StoreRef* store = inner_.store();
  if (store == nullptr) return true;
  Result<void, WriteTableError> flushed;
  {
    ReleaseGil unlocked;  // the flush may wait for another process's lock
    flushed = flush_if_dirty(**store, for_reader);
  }
  if (!flushed) return fail(flushed.error());
  return true;
}

PyObject* table_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kLockSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool write = true;
  std::uint32_t nattempts = 0;
  if (!convert_arg(*bound, 0, to_bool, write) || !convert_arg(*bound, 1, to_u32, nattempts)) {
    return nullptr;
  }
  TableHandle& handle = handle_of(self);
  {
    // The lock reopens the snapshot under it: no reopen is left to do.
    std::unique_lock<std::mutex> auto_hold = lock_mutex(handle.auto_mutex_);
    handle.auto_state_.reopen = false;
  }
  Result<void, WriteTableError> locked;
  {
    ReleaseGil unlocked;  // waiting for another process's lock may take long
    locked = lock_impl(handle, write, nattempts);
  }
  if (!locked) return err(locked.error());
  Py_RETURN_NONE;
}

PyObject* table_unlock(PyObject* self, PyObject*) {
  Result<void, WriteTableError> unlocked;
  {
    ReleaseGil released;  // the flush may wait for another process's lock
    unlocked = unlock_impl(handle_of(self));
  }
  if (!unlocked) return err(unlocked.error());
  Py_RETURN_NONE;
}

PyObject* table_haslock(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::optional<Args> bound = bind(kHaslockSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool write = true;
  if (!convert_arg(*bound, 0, to_bool, write)) return nullptr;
  TableHandle& handle = handle_of(self);
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  Result<bool, WriteTableError> held = false;
  {
    ReleaseGil unlocked;  // the lock file's mutex: its holder may wait for the interpreter lock
    held = qv::table::holds_lock(handle.inner_.source, write);
  }
  if (!held) return err(held.error());
  return PyBool_FromLong(*held ? 1 : 0);
}

PyObject* table_lockoptions(PyObject* self, PyObject*) {
  return lockoptions_dict(handle_of(self).options());
}

PyObject* table_ismultiused(PyObject* self, PyObject*) {
  TableHandle& handle = handle_of(self);
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  lockfile::LockFileHandle shared = qv::table::lock_file_of(handle.inner_.source);
  if (!shared) Py_RETURN_FALSE;
  Result<bool, WriteTableError> used = false;
  {
    ReleaseGil unlocked;  // the lock file's mutex: its holder may wait for the interpreter lock
    auto locked = shared->lock();
    if (!locked) {
      used = WriteTableError::lower(std::move(locked).error());
    } else {
      used = qv::table::used_elsewhere(**locked, handle.dir_of());
    }
  }
  if (!used) return err(used.error());
  return PyBool_FromLong(*used ? 1 : 0);
}

PyObject* table_flush(PyObject* self, PyObject*) {
  if (!handle_of(self).flush()) return nullptr;
  Py_RETURN_NONE;
}

bool TableHandle::close() {
  std::unique_lock<std::mutex> auto_hold = lock_mutex(auto_mutex_);
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  if (inner_.snapshot() != nullptr) {
    if (auto released = release_read_only(*this); !released) return fail(released.error());
    return true;
  }
  if (closed_.exchange(true)) return true;
  // No longer an open user of the store: the last one flushes what other
  // handles wrote since this one's flush, then lets a permanent lock go,
  // whatever closed handles still exist.
  const StoreRef store = *inner_.store();
  Result<void, WriteTableError> ended;
  {
    ReleaseGil unlocked;  // the flush may wait for another process's lock
    ended = end_use(*store);
    // Refused, the handle stays open: nothing else happened.
    if (!ended) begin_use(*store);
  }
  if (!ended) {
    closed_.store(false);
    return fail(ended.error());
  }
  return true;
}

bool TableHandle::ready_for_call() {
  if (!usable_in_this_process() || !not_replaced()) return false;
  if (!closed_.load()) return true;
  Result<void, WriteTableError> resumed;
  {
    ReleaseGil unlocked;  // taking the permanent lock again may wait
    std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
    const StoreRef* store = inner_.store();
    if (store != nullptr && closed_.load()) {
      resumed = resume_use(dir_of(), **store, options_);
      if (resumed) closed_.store(false);
    }
  }
  if (!resumed) return fail(resumed.error());
  return true;
}

PyObject* table_close(PyObject* self, PyObject*) {
  TableHandle& handle = handle_of(self);
  if (!handle.flush() || !handle.close()) return nullptr;
  ::malloc_trim(0);
  Py_RETURN_NONE;
}

PyObject* table_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* table_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind(kExitSig, args, nargs, kwnames)) return nullptr;
  if (!handle_of(self).flush()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace qv::python::tables
