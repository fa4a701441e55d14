// Locks through a handle: the automatic refresh of read snapshots, the
// methods lock, unlock, haslock, lockoptions and ismultiused, and flush,
// close and the `with` block.
//
// Lock states live in the one LockFile of a directory in the process, so all
// handles of a directory see one state.  A read snapshot that took a lock at
// open gives up the process's read lock when it is destroyed; `lock` keeps
// the first snapshot it replaces alive (TableHandle::superseded_) so the lock it
// has just taken survives the replacement, and reopens without a lock of its
// own.
#include <fcntl.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/binding.h"
#include "core/errors.h"
#include "journal/journal.h"
#include "tables/handle.h"
#include "tables/lockoptions.h"
#include "util/format.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

// Raises `error`; for the bool results of the handle's checks.
bool fail(const WriteTableError& error) {
  err(error);
  return false;
}

// The lock file of a read snapshot or of a store's writer, or null.
lockfile::LockFileHandle lock_handle_of(const Inner& inner) {
  if (const SnapshotRef* snapshot = inner.snapshot()) return (*snapshot)->lock_file();
  const StoreRef& store = *inner.store();
  std::unique_lock<std::mutex> hold = lock_mutex(store->mutex);
  return store->data.writable.lock_handle();
}

// Gives up the table lock this process holds in `file`: a read lock always,
// a write lock only when `release_write`.  Errors: the system's.
Result<void, WriteTableError> release(LockFile& file, bool release_write) {
  if (file.state() == LockState::Read) {
    if (auto released = file.release_read(); !released) return WriteTableError::lower(std::move(released).error());
  } else if (file.state() == LockState::Write && release_write) {
    if (!file.no_lock_file()) {
      auto unlocked = file.main_locker().try_flock(FileLocker::Unlock);
      if (!unlocked) return WriteTableError::lower(std::move(unlocked).error());
    }
    file.set_state(LockState::None);
  }
  return {};
}

// What unlock and close do for a read snapshot: release the read lock, and
// a write lock that `lock` took through this handle.
Result<void, WriteTableError> release_snapshot_lock(TableHandle& handle, const qv::table::Table& snapshot) {
  const lockfile::LockFileHandle& shared = snapshot.lock_file();
  if (!shared) return {};
  auto locked = shared->lock();
  if (!locked) return WriteTableError::lower(std::move(locked).error());
  QV_TRY(release(**locked, handle.took_write_lock_));
  handle.took_write_lock_ = false;
  return {};
}

// Whether another process waits for the lock: the request count, the first
// 32-bit word of table.lock, is not 0, or a writer of another process is
// queued (its request-list entry may have been overwritten).  Errors: the
// system's (end of file inside the word counts as an I/O error).
Result<bool, WriteTableError> others_waiting(const LockFile& file) {
  std::array<std::uint8_t, 4> word{};
  auto got = datafile::read_at(file.fd(), 0, word);
  if (!got) return WriteTableError::lower(LockFileError(got.error()));
  if (*got < word.size()) return WriteTableError::lower(LockFileError(std::make_error_code(std::errc::io_error)));
  return word != std::array<std::uint8_t, 4>{} || file.writer_queued();
}

// Steps 2 to 5 of the refresh check: whether the snapshot should give up
// its read lock now.  The data source's mutex is held by the caller.
Result<bool, WriteTableError> inspect(const qv::table::Table& snapshot) {
  const LockOptions& mapped = snapshot.lock_options();
  const lockfile::LockFileHandle& shared = snapshot.lock_file();
  if (mapped.mode != LockMode::Auto || mapped.read_locking == 0 || !shared) return false;
  auto locked = shared->lock();
  if (!locked) return WriteTableError::lower(std::move(locked).error());
  LockFile& file = **locked;
  // Without a table.lock on disk no other process can be waiting, and there
  // is nothing to read.
  if (file.no_lock_file()) return false;
  if (!file.inspection_due()) return false;
  return others_waiting(file);
}

// The options a read snapshot is reopened with after `lock`: the handle's
// interval, attached to table.lock, but taking no lock at open.  A snapshot
// that took the read lock at open would let go of the process's lock when it
// is replaced; one that takes none can be dropped at any time.  (It is also
// never inspected by the refresh check, so an explicit lock is not given up
// behind the caller's back.)
LockOptions reopen_options(const LockOptions& own) {
  LockOptions options = own;
  options.mode = LockMode::AutoNoRead;
  return options;
}

// Whether the handle's own options make read snapshots that hold the read
// lock and give it up for waiting processes (auto, default).
bool refreshes(const LockOptions& own) {
  const LockOptions mapped = mapped_lock_options(own);
  return mapped.mode == LockMode::Auto && mapped.read_locking != 0;
}

// `lock` with the interpreter lock released.  `pending` says the refresh
// check had replaced the snapshot by an unlocked stand-in.
Result<void, WriteTableError> lock_impl(TableHandle& handle, bool write, std::uint32_t nattempts,
                                    bool pending) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store_ref = handle.inner_.store()) {
    Store& store = **store_ref;
    std::unique_lock<std::mutex> hold = lock_mutex(store.mutex);
    QV_TRY(store.data.writable.lock(write, nattempts));
    return sync_after_lock(store.data);
  }
  const fs::path dir = handle.dir_of();
  lockfile::LockFileHandle shared = (*handle.inner_.snapshot())->lock_file();
  if (!shared && pending && handle.options().mode != LockMode::NoLock) {
    // The stand-in has no lock file; the handle's own options have one.
    const LockOptions mapped = mapped_lock_options(handle.options());
    auto attached = lockfile::posix::attach(dir, mapped.interval_s, mapped.mode, false);
    if (!attached) return WriteTableError::lower(std::move(attached).error());
    shared = std::move(*attached);
  }
  if (!shared) return {};
  {
    auto locked = shared->lock();
    if (!locked) return WriteTableError::lower(std::move(locked).error());
    Result<bool, LockFileError> got = false;
    if (write) {
      got = (*locked)->acquire(true, nattempts);
    } else {
      // A reader rolls back first what a writer that died left half done.
      got = qv::journal::acquire_read_lock(dir, **locked, nattempts);
    }
    if (!got) return WriteTableError::lower(std::move(got).error());
    if (!*got) return WriteTableError::lower(LockFileError::refused(LockFileErrorKind::GaveUp, dir.string(), write));
  }
  if (write) handle.took_write_lock_ = true;
  QV_ASSIGN_OR_RETURN(SnapshotRef fresh, open_snapshot(dir, true, reopen_options(handle.options())));
  SnapshotRef replaced = std::exchange(std::get<SnapshotRef>(handle.inner_.source), std::move(fresh));
  // The first snapshot replaced may hold the lock from its open: it is kept
  // until the lock is given up.  Later ones hold none.
  if (!handle.superseded_) handle.superseded_ = std::move(replaced);
  return {};
}

// Gives up the locks of a read-only handle (unlock, close).  A handle whose
// snapshot `lock` replaced reads through a snapshot that the refresh check
// never inspects; in the refreshing modes the next read reopens it with the
// handle's own options instead, so later changes by others are seen again.
// The handle's auto-lock state and data source must be held.
Result<void, WriteTableError> release_read_only(TableHandle& handle) {
  QV_TRY(release_snapshot_lock(handle, **handle.inner_.snapshot()));
  if (handle.superseded_ && refreshes(handle.options())) handle.auto_state_.reopen = true;
  handle.superseded_.reset();
  return {};
}

// `unlock` with the interpreter lock released.
Result<void, WriteTableError> unlock_impl(TableHandle& handle) {
  std::unique_lock<std::mutex> auto_hold = lock_mutex(handle.auto_mutex_);
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store_ref = handle.inner_.store()) {
    Store& store = **store_ref;
    std::unique_lock<std::mutex> hold = lock_mutex(store.mutex);
    // Flushed whether dirty or not, and the snapshot retaken, so reads after
    // row edits see the table as written.  A clean store whose table was
    // replaced or moved away has nothing to write there.
    if (store.data.dirty || store.data.writable.check_disk_identity()) {
      QV_TRY(flush_store_locked(store.data));
    }
    store.data.writable.unlock();
    return {};
  }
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
    if (!opened) return fail(opened.error());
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
    // process waits for it.
    StoreRef store = *inner_.store();
    source.unlock();
    Result<void, WriteTableError> yielded;
    {
      ReleaseGil unlocked;
      std::unique_lock<std::mutex> hold = lock_mutex(store->mutex);
      if (store->data.writable.others_waiting()) {
        yielded = store->data.dirty ? flush_store_locked(store->data) : Result<void, WriteTableError>();
        store->data.writable.release_change_lock();
      }
    }
    if (!yielded) return fail(yielded.error());
    return true;
  }
  Result<bool, WriteTableError> waiting = inspect(**snapshot);
  source.unlock();
  if (!waiting) return fail(waiting.error());
  if (!*waiting) return true;

  // Another process waits for the lock: serve from a snapshot that holds
  // none, and let the locked one go, which releases the read lock.
  auto_state_.reopen = true;
  Result<SnapshotRef, WriteTableError> stand_in = WriteTableError();
  {
    ReleaseGil unlocked;  // opening reads table.dat under the directory's flush gate
    stand_in = open_consistent(dir_of(), options());
  }
  if (!stand_in) return fail(stand_in.error());
  SnapshotRef released, superseded;  // destroyed after the mutex is let go
  source.lock();
  released = std::exchange(std::get<SnapshotRef>(inner_.source), std::move(*stand_in));
  superseded = std::move(superseded_);
  source.unlock();
  return true;
}

bool TableHandle::flush() {
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  const StoreRef* store = inner_.store();
  if (store == nullptr) return true;
  Result<void, WriteTableError> flushed;
  {
    ReleaseGil unlocked;  // the flush may wait for another process's lock
    flushed = flush_if_dirty(**store);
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
  bool pending = false;
  {
    std::unique_lock<std::mutex> auto_hold = lock_mutex(handle.auto_mutex_);
    pending = std::exchange(handle.auto_state_.reopen, false);
  }
  Result<void, WriteTableError> locked;
  {
    ReleaseGil unlocked;  // waiting for another process's lock may take long
    locked = lock_impl(handle, write, nattempts, pending);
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
  bool held = false;
  if (const StoreRef* store = handle.inner_.store()) {
    std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
    held = (*store)->data.writable.permanent_lock();
  } else if (const lockfile::LockFileHandle& shared = (*handle.inner_.snapshot())->lock_file()) {
    auto locked = shared->lock();
    if (!locked) return err(locked.error());
    const LockState state = (*locked)->state();
    held = state == LockState::Write || (state == LockState::Read && !write);
  }
  return PyBool_FromLong(held ? 1 : 0);
}

PyObject* table_lockoptions(PyObject* self, PyObject*) {
  return lockoptions_dict(handle_of(self).options());
}

PyObject* table_ismultiused(PyObject* self, PyObject*) {
  TableHandle& handle = handle_of(self);
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  lockfile::LockFileHandle shared = lock_handle_of(handle.inner_);
  if (!shared) Py_RETURN_FALSE;
  auto locked = shared->lock();
  if (!locked) return err(locked.error());
  const LockFile& file = **locked;
  if (file.no_lock_file() || file.write_locks_unavailable()) Py_RETURN_FALSE;
  // Ask the system whether a write lock on the in-use region could be set,
  // without setting one: setting and removing it would also remove this
  // process's own read lock there, after which other processes no longer
  // saw this one as a user.  Locks of this process never conflict.
  const FileLocker& in_use = file.in_use_locker();
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(in_use.start);
  probe.l_len = static_cast<off_t>(in_use.len);
  if (::fcntl(file.fd(), F_GETLK, &probe) != 0) {
    return err(WriteTableError::lock_file(handle.dir_of(), datafile::last_error()));
  }
  return PyBool_FromLong(probe.l_type != F_UNLCK ? 1 : 0);
}

PyObject* table_flush(PyObject* self, PyObject*) {
  if (!handle_of(self).flush()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* table_close(PyObject* self, PyObject*) {
  TableHandle& handle = handle_of(self);
  if (!handle.flush()) return nullptr;
  {
    std::unique_lock<std::mutex> auto_hold = lock_mutex(handle.auto_mutex_);
    std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
    if (handle.inner_.snapshot() != nullptr) {
      if (auto released = release_read_only(handle); !released) return err(released.error());
    }
  }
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
