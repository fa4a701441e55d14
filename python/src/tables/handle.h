// The Python class `table` of quorvel.tables and the handles behind it.
//
// A handle (python::tables::TableHandle) is one table directory seen either through
// a read snapshot or through the one shared writable store of that directory
// in this process (WriteData, kept by the registry of open directories).  Every
// writable handle of a directory shares that store, so each sees the others'
// buffered writes at once; nothing reaches disk before a flush.
//
// Files: handle.cpp (the mutexes, what the data source holds, path
// arguments), store.cpp (names and directories of handles, opening and
// creating through the engine's stores of table/store.h), locks.cpp
// (automatic refresh, lock methods, flush, close, `with`);
// module/table_class.cpp makes the class (its method table, the factory,
// wrap and handle_of).  Every folder below tables/ builds on this header.
//
// Mutex order, never reversed: a handle's auto-lock state, then its data
// source, then a store, then an attached LockFile; the registry of open
// directories is innermost and held for look-ups only.  Every mutex here is taken with
// lock_mutex(), which waits with the interpreter lock released, so no thread
// waits for one of them while holding the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "datafile/datafile.h"
#include "datafile/fork_epoch.h"
#include "lockfile/lock_mode.h"
#include "table/creations.h"
#include "table/store.h"
#include "table/table.h"
#include "table/writable.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::table {
struct StoreView;
}  // namespace qv::table

namespace qv::python::tables {

/// Locks `mutex`.  When it is busy and the calling thread holds the
/// interpreter lock, that lock is released for the wait and taken back once
/// the mutex is held, so no thread sits on the interpreter lock while
/// waiting for a handle or a store.
std::unique_lock<std::mutex> lock_mutex(std::mutex& mutex);

// The engine's shared writable stores (table/store.h), by their short names.
using qv::table::SnapshotRef;
using qv::table::Store;
using qv::table::StoreRef;
using qv::table::WriteData;

/// A handle's data source: a read snapshot or the shared store.
struct Inner {
  std::variant<SnapshotRef, StoreRef> source;

  const SnapshotRef* snapshot() const { return std::get_if<SnapshotRef>(&source); }
  const StoreRef* store() const { return std::get_if<StoreRef>(&source); }
};

/// A handle's automatic-refresh state (behind TableHandle::auto_mutex_).
struct AutoLockState {
  bool reopen = false;  // the lock was let go: the next read reopens with own options
};

/// What a new handle is made of.
struct HandleParts {
  std::string name;  // absolute, normalised directory; or parent + "::" + sub
  Inner inner;
  LockOptions options;  // as the caller gave them (mode not mapped)
  bool writable = false;
  // The open counted the handle as an open user of its store
  // (table::open_source does); otherwise the handle counts itself.
  bool counted = false;
  // What creations of tables at its path the process had counted before the
  // table was read (none: taken as the handle is made).
  std::optional<qv::table::CreationMark> seen;
};

/// The table directory of a handle's name: the name itself, or for
/// parent::sub the sub part joined onto the parent.
std::filesystem::path dir_of_name(const std::string& name);

/// One Python `table` object's state.
class TableHandle {
 private:
  const std::string name_;
  const std::filesystem::path dir_;
  const LockOptions options_;
  const bool writable_;
  const std::uint64_t fork_generation_ = datafile::fork_generation();  // the process it was made in

 public:
  /// A handle over a store is one of its open users (table::end_use)
  /// from here until it is closed or dropped.
  explicit TableHandle(HandleParts parts);
  /// Dropped while open, the handle lets go of its store as close does:
  /// the last open user's changes are flushed, then a permanent lock goes.
  /// A flush that fails is reported as an unraisable RuntimeError (the
  /// changes stay buffered and the lock held).  Dropped as the interpreter
  /// ends, nothing is done: its exit flush ran (register_exit_flush).
  ~TableHandle();
  TableHandle(const TableHandle&) = delete;
  TableHandle& operator=(const TableHandle&) = delete;

  const std::string& name() const { return name_; }
  const LockOptions& options() const { return options_; }
  /// Made before this process was forked: its mutexes may be held by threads
  /// of the parent that the child does not have, its locks are the parent's
  /// and its buffered cells too, so it serves nothing here.
  bool inherited_from_fork() const { return datafile::inherited_from_fork(fork_generation_); }
  /// False with RuntimeError set (naming the table and the fork) for a
  /// handle inherited_from_fork(); checked before any of its mutexes.
  bool usable_in_this_process() const;
  /// Before a call that uses the table: usable_in_this_process(),
  /// not_replaced(), and a
  /// closed handle over a store is open again, having taken again what
  /// its lock mode holds for open handles (table::resume_use).  False with
  /// the Python error set when either fails (the handle stays closed).
  bool ready_for_call();
  /// close's part beyond the flush: a read-only handle lets go of its
  /// locks; a handle over a store stops being one of its open users
  /// (nothing when closed already).  Interpreter lock held; false with
  /// RuntimeError set when the last open user's flush fails (the handle
  /// then stays open).
  bool close();
  bool writable() const { return writable_; }

  /// The table directory (dir_of_name).
  const std::filesystem::path& dir_of() const { return dir_; }
  /// False with RuntimeError set (naming the table) once another table was
  /// made at its path or above it, by whatever call, since the handle read
  /// it: the handle then serves nothing, so that no call answers half from
  /// each table or writes into the new one.
  bool not_replaced();

  /// A copy of the description: the store's as edited, or the snapshot's.
  TableDesc desc();
  /// The row count: the store's (0 for a table without columns) or the
  /// snapshot's.
  std::uint64_t row_count();

  /// The refresh check run before every read.  Interpreter lock held;
  /// false with RuntimeError set on failure.
  bool auto_tick();
  /// Before a read of a read-only handle that holds no lock (a mode that
  /// reads without one, or an explicit lock let go): false with
  /// RuntimeError set when another process changed the table since the
  /// snapshot read it or is writing it now, so that the read may meet
  /// another state in the mapped files (unlocked_snapshot_holds).  True for
  /// every other handle.  Interpreter lock held, the data source not.
  bool unlocked_read_holds();
  /// Flushes the store when it is dirty; nothing for a snapshot.  Interpreter
  /// lock held; false with RuntimeError set on failure.
  /// With `for_reader`, before a read of the directory by other means: a
  /// store under a lock held across flushes is left as it is
  /// (flush_if_dirty).
  bool flush(bool for_reader = false);

  // Where col_index tries first: one past the column it found last.  Only
  // a hint, so it needs no lock.
  std::atomic<std::uint64_t> col_hint_{0};

  // Lock order: auto_mutex_, then source_mutex_ (then a store, a LockFile).
  std::mutex auto_mutex_;
  AutoLockState auto_state_;
  std::mutex source_mutex_;
  Inner inner_;  // guarded by source_mutex_
  // Guarded by source_mutex_: the first snapshot that `lock` replaced, kept
  // alive while the lock is held (dropping a snapshot that took a read lock
  // at open would let go of the process's read lock).
  SnapshotRef superseded_;
  // Guarded by source_mutex_: the holds that `lock` took through this
  // read-only handle (one of each kind at most, counted by the lock file
  // they were taken through), which unlock and close let go again.
  lockfile::LockFileHandle held_file_;
  bool held_read_ = false;
  bool held_write_ = false;
  // A handle over a store that close() made stop being an open user, until
  // ready_for_call() opens it again.  Changed under source_mutex_; read
  // without it first, so that an open handle's calls pay one load.
  std::atomic<bool> closed_{false};

 private:
  // The creations counted when the handle read its table; the count of all
  // paths is brought forward by each check that finds the table still there.
  const qv::table::CreationMark seen_;
  std::atomic<std::uint64_t> seen_all_;
};

/// What a read call holds of a handle for its whole length (ReadCall,
/// tables/columns/column_read.h): the snapshot it reads (a read-only
/// handle), or the store whose mutex it holds (a writable one).  While one
/// is pinned on a thread, that thread reads the handle through it without
/// taking the handle's or the store's mutex again.
struct PinnedSource {
  const TableHandle* handle = nullptr;
  SnapshotRef snapshot;       // a read-only handle's
  WriteData* data = nullptr;  // a writable handle's store, its mutex held by the call
  // Or a writable handle's view of the columns the call reads, taken under
  // a short hold of its store, which the call then let go.
  const qv::table::StoreView* view = nullptr;
  const PinnedSource* outer = nullptr;
};

/// The check of TableHandle::unlocked_read_holds for the snapshot a read
/// went through, after the read: true when the snapshot or the process
/// holds a lock of the table, or the table is as the snapshot read it.
/// Interpreter lock held; false with RuntimeError set.
bool unlocked_snapshot_holds(const SnapshotRef& snapshot);

/// The source pinned for `handle` on this thread, or null.
const PinnedSource* pinned_source(const TableHandle& handle);
/// Pins `pin` on this thread until unpin_source(pin).
void pin_source(PinnedSource& pin);
void unpin_source(PinnedSource& pin);

/// The snapshots that calls of read-only handles pinned on this thread
/// since a watch began: a read call lets its pin go when it returns, before
/// the call that made it has checked what it read (ShrinkWatch).  Recorded
/// only while a watch is open; `end_read_watch` drops what was recorded
/// since its `mark`.
std::size_t begin_read_watch();
void end_read_watch(std::size_t mark);
/// The snapshots of `handle` pinned since `mark`, each once.
std::vector<SnapshotRef> snapshots_read_since(std::size_t mark, const TableHandle& handle);

/// The shared store of a writable handle (taken under its data-source
/// lock); null with ValueError "table is not writable" raised for a handle
/// over a read snapshot.  Interpreter lock held.
StoreRef writable_store(TableHandle& handle);

/// The type object of class `table` (borrowed), made on the first call and
/// kept for the process; nullptr with an exception set when making it fails.
PyObject* table_class();

/// The method definition of the factory `table` of quorvel.tables.
PyMethodDef* factory_def();

/// Registers with `atexit` a hook that flushes every dirty shared store, so
/// that buffered writes are not lost when a script ends without flushing.
bool register_exit_flush(PyObject* module);

/// A new Python `table` object owning `handle`.
PyObject* wrap(std::unique_ptr<TableHandle> handle);

/// The handle of a Python `table` object (which must be one).
TableHandle& handle_of(PyObject* self);

/// A path argument as text: a str as it is, otherwise the str its
/// `__fspath__()` returns.  An object whose `__fspath__` call fails (or that
/// has none) gives TypeError "expected a str or os.PathLike"; an `__fspath__`
/// result that is not a str gives the str conversion's TypeError.
std::optional<std::string> path_string(PyObject* obj);

// ---- Opening through the engine's stores (store.cpp).  These run with or
// without the interpreter lock; errors are WriteTableError values
// (RuntimeError in Python).

/// Opens or creates a table: `desc` given creates it with `nrow` rows;
/// otherwise the directory is opened read-only (`writable` false, after
/// flushing a dirty store of the directory) or through its shared store.
Result<HandleParts, WriteTableError> open_or_create(const std::string& name, std::optional<TableDesc> desc,
                                                    std::uint64_t nrow, bool writable,
                                                    const LockOptions& options);

using qv::table::begin_use;
using qv::table::end_use;
using qv::table::find_write;
using qv::table::flush_if_dirty;
using qv::table::flush_store_locked;
using qv::table::open_consistent;
using qv::table::open_snapshot;
using qv::table::open_unlocked;
using qv::table::prepare_change;
using qv::table::refresh_write;
using qv::table::register_write;
using qv::table::resume_use;
using qv::table::sync_after_lock;
using qv::table::unneeded_store;
using qv::table::unregister_write;

/// The store's mutex, held, once prepare_change() has made the store ready
/// for a change; none, with the Python error set and the mutex let go, when
/// it cannot be.
std::optional<std::unique_lock<std::mutex>> lock_for_change(Store& store);

/// Made after a store's mutex is locked for a change: at its end (the mutex
/// still held) a store that the change left clean, refused or empty, lets go
/// of the write lock and the writer slot it took for the change, which
/// other writers of the directory would otherwise wait for until a flush.
struct ReleaseIfUnchanged {
  Store& store;
  ~ReleaseIfUnchanged() {
    if (!store.data.dirty) store.data.writable.release_change_lock();
  }
};

/// Flushes every registered dirty store; a failure is reported on standard
/// error.  For the interpreter's exit.
void flush_all_stores();

// ---- Python methods of locks.cpp (fast-call-with-keywords form unless
// noted).

PyObject* table_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_unlock(PyObject* self, PyObject*);  // no arguments
PyObject* table_haslock(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* table_lockoptions(PyObject* self, PyObject*);  // no arguments
PyObject* table_ismultiused(PyObject* self, PyObject*);  // no arguments
PyObject* table_flush(PyObject* self, PyObject*);        // no arguments
PyObject* table_close(PyObject* self, PyObject*);        // no arguments
PyObject* table_enter(PyObject* self, PyObject*);        // no arguments
PyObject* table_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::python::tables
