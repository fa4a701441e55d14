// The shared writable stores: one per table directory in the process, kept
// by the directory's entry in the registry of open directories, so that
// every writer of the directory sees the others' buffered writes at once.
// Opening and creating tables for writing, reloading a store from disk,
// readying it for a change and flushing it.
//
// A store's snapshot is only the writer's view of the files; it never takes
// a lock.  (Opened with the writer's options in the default and auto modes
// it would hold a read lock for as long as the store keeps it, and no other
// process could ever write the table meanwhile.)  The writer takes the write
// lock itself for each flush, or holds it throughout in the permanent modes.
//
// Mutex order, never reversed: a store's mutex, then an attached LockFile's.
// The registry of open directories is innermost: no store is locked while it
// is held, and a store is checked (and dropped) outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datafile/datafile.h"
#include "lockfile/lock_mode.h"
#include "table/creations.h"
#include "table/table.h"
#include "table/writable.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::table {

/// A read snapshot, shared by the readers that use it.
using SnapshotRef = std::shared_ptr<const Table>;

/// The shared writable store of one directory.  Guarded by Store::mutex.
struct WriteData {
  SnapshotRef snapshot;       // the directory as on disk after the last flush or reload
  WritableTable writable;     // the description as edited and the buffered cells
  datafile::UniqueFd dir_fd;  // the directory, for the registry's identity check; may be -1
  bool dirty = false;         // set by every change, cleared by a flush or a reload
  // The table was created anew at its path (replaced) while this store
  // held it: it takes no change and writes nothing any more.
  bool retired = false;
  std::shared_ptr<const void> scratch;  // a query result's scratch directory, removed with the store
  // The creations this process had counted at its path before the store
  // was read (creations.h): a store read before or during a creation at its
  // path belongs to the table replaced.
  CreationMark creations;
  // The users of the store that are open (an embedding's handles that are
  // not closed): counted by open_source and begin_use or resume_use,
  // uncounted by end_use.
  std::uint64_t open_users = 0;
  // The write lock is held for users opened in a permanent mode (taken at
  // their open, or again when a closed one is used again): it goes when the
  // last open user lets go.
  bool permanent_users = false;
};

/// WriteData behind its mutex, shared by the registry and every writer of
/// the directory.
struct Store {
  explicit Store(WriteData d) : data(std::move(d)) {}
  std::mutex mutex;
  WriteData data;
};
using StoreRef = std::shared_ptr<Store>;

/// How a thread waits for a busy store (or any mutex taken through
/// lock_waiting): by default it simply blocks.  An embedding with a global
/// lock of its own (an interpreter lock) installs a waiter that lets it go
/// for the wait, so that no thread waits for a store while holding a lock
/// the store's holder may need.
using BlockingWait = void (*)(std::unique_lock<std::mutex>& unlocked);
void set_blocking_wait(BlockingWait wait);

/// Locks `mutex`; when it is busy, waits through the installed waiter.
std::unique_lock<std::mutex> lock_waiting(std::mutex& mutex);

/// A store of `dir` made from a snapshot of it and its writer; the directory
/// descriptor it identifies the directory by is opened here.
StoreRef make_store(SnapshotRef snapshot, WritableTable writable, const std::filesystem::path& dir,
                    std::shared_ptr<const void> scratch = nullptr);

/// The store of `dir` shared by every writer in the process: the registered
/// one, reloaded when clean and another process made the table longer
/// meanwhile, else a new one registered for the directory (an abandoned
/// journal recovered first).  The permanent modes take the write lock.
/// Errors: Lower with the lock's or the open's error; NotReloaded.
Result<StoreRef, WriteTableError> open_writable(const std::filesystem::path& dir, const LockOptions& options);

/// Creates the table at `dir` with `nrow` rows and registers its store.  A
/// refused creation leaves the path as it was.
Result<StoreRef, WriteTableError> create_writable(const std::filesystem::path& dir, TableDesc desc,
                                                  std::uint64_t nrow, const LockOptions& options);

/// What a table open hands its reader: a read snapshot or the shared store.
using Source = std::variant<SnapshotRef, StoreRef>;

/// Opens or creates a table: `desc` given creates it with `nrow` rows;
/// otherwise the directory is opened read-only (`writable` false, after
/// flushing a dirty store of the directory) or through its shared store.
/// A store handed out counts the caller as one of its open users (end_use).
Result<Source, WriteTableError> open_source(const std::filesystem::path& dir, std::optional<TableDesc> desc,
                                            std::uint64_t nrow, bool writable, const LockOptions& options);

/// The valid store of a directory, or null.  A store whose directory no
/// longer has the device and inode it was opened with is dropped.
StoreRef find_write(const std::filesystem::path& dir);

/// Registers `store` for `dir`, replacing any store registered under it.
void register_write(const std::filesystem::path& dir, StoreRef store);

/// Removes the registered store of `dir` when it is `store` and, with
/// `only_when_unused`, nothing but the registry and the caller's `store`
/// refer to it.  The registry's reference is dropped after its mutex is let go.
void unregister_write(const std::filesystem::path& dir, const StoreRef& store, bool only_when_unused);

// ---- Open users.  A store's users (an embedding's handles) are open from
// their open until they are closed; a closed one used again is open again.
// When the last open user lets go, nobody is left to keep the store's
// changes in memory or its permanent lock for: the changes are written and
// the lock goes, whatever closed users still exist.

/// Counts one more open user of a store made without open_source (a query
/// result's).
void begin_use(Store& store);

/// One open user lets go (closed, or dropped while open).  The last one
/// flushes the store's changes (a query result's, whose directory goes with
/// it, excepted), then lets a permanent lock go (permanent_users).  Errors:
/// the flush's; the changes then stay buffered and the lock stays held, so
/// nothing is lost, and the count stays uncounted (resume_use counts again).
Result<void, WriteTableError> end_use(Store& store);

/// A closed user of `dir`'s store that is used again, opened with
/// `options`: counted again, and when its options or the store's are a
/// permanent mode, the permanent lock is taken again as at its open (one
/// try, or waiting for permanentwait), and a clean store catches up with
/// what other processes wrote meanwhile.  Errors: the lock's, the
/// reload's; the user is then not counted, and holds nothing.
Result<void, WriteTableError> resume_use(const std::filesystem::path& dir, Store& store, const LockOptions& options);

/// Whether a store may leave the registry with its last handle: nothing
/// buffered, no description change, and no lock held through it (one taken
/// by lock()), a permanent mode's lock aside, which goes with the last
/// handle (the store's end lets go of it).  The caller holds the store's
/// mutex.
bool unneeded_store(const WriteData& data);

/// Reloads a store from disk: a fresh snapshot and a writable table with
/// nothing buffered (no stored cell is copied into memory), attached to
/// table.lock with `options`.  A dirty store is never reloaded (its buffered writes
/// would be lost): false then, as when the table cannot be read; the store
/// is unchanged in both cases.
bool refresh_write(const std::filesystem::path& dir, Store& store, const LockOptions& options);

/// The options a store is reloaded with after a flush of this process that
/// it did not make (a statement's): a store of the automatic or user mode
/// keeps its own, since reloaded without a lock file it would no longer
/// take the write lock (and the writer slot) for its next change, nor see
/// the next statement's changes before its flush; others take none.
LockOptions reload_options(const WriteData& data);
/// Reloads a clean store whose snapshot a flush of this process outdated
/// (Table::flushed_since_open), with reload_options; its mutex is held by
/// the caller.  False when it is dirty or the table cannot be read (the
/// store is then unchanged); true when reloaded or nothing was outdated.
bool reload_outdated(WriteData& data);
/// refresh_write with the store's mutex held by the caller.
bool refresh_write_held(const std::filesystem::path& dir, WriteData& data, const LockOptions& options);
/// Run with the store's mutex held before every change of it.  In the
/// automatic mode the store takes the table's write lock at its first change
/// after a flush and keeps it until that flush ends; taking it, a clean store
/// is reloaded when another process changed the table meanwhile, so that no
/// change is made to rows or columns it does not know to be on disk.  While
/// it holds the lock and another process waits for it, the store is flushed
/// first (which lets the lock go).
Result<void, WriteTableError> prepare_change(WriteData& data);

/// After a lock taken on a store (its mutex held): a clean store is reloaded
/// when another process changed the table since the store last synchronised.
Result<void, WriteTableError> sync_after_lock(WriteData& data);

/// Before a read through a store (its mutex held), so that no read mixes the
/// store's files with another process's later flush: a clean store in the
/// automatic mode whose synchronisation record moved since it last
/// synchronised (WritableTable::flushed_elsewhere) is reloaded, under a read
/// lock taken for the reload so that the flush is read whole.  A store
/// holding buffered changes is left as it is: they would be lost, and in the
/// automatic mode it holds the write lock, so nobody else flushed.
Result<void, WriteTableError> sync_before_read(WriteData& data);

/// Flushes a dirty store and retakes its snapshot; nothing when clean.  On
/// failure the store stays dirty with its buffered cells.  With
/// `for_reader` (before a read of the directory by other means: a
/// read-only open, a statement, a data-manager query) a store whose writer
/// holds the write lock across flushes (an explicit lock, a permanent mode)
/// is left as it is: its holder's change may be half made, and the read
/// sees the table as it is on disk.
Result<void, WriteTableError> flush_if_dirty(Store& store, bool for_reader = false);

/// Flushes the store's writable table whether or not it is dirty, retakes
/// the snapshot and clears dirty.  The store's mutex must be held.
Result<void, WriteTableError> flush_store_locked(WriteData& data);

/// The stores whose mutexes a call holds while it runs, passed down with the
/// call (a statement over handles holds their stores throughout): a writer
/// slot taken inside the call treats them as the call's own instead of
/// trying their mutexes, which the holding thread may not do.  A call that
/// holds no store passes an empty one.
class StoresHeld {
 public:
  StoresHeld() = default;
  explicit StoresHeld(std::vector<const Store*> stores) : stores_(std::move(stores)) {}
  /// Whether the call holds `store`'s mutex.
  bool holds(const Store* store) const;

 private:
  std::vector<const Store*> stores_;
};

/// The in-process writer slot of the table directory `abs` (absolute) for
/// `owner`, held while the result lives: no other writer of this process
/// writes the directory meanwhile.  A store of this process with changes of
/// its own holds the slot until its flush, so an idle one (not in use by
/// another thread, whose use lets go of the slot when it ends) is flushed
/// first (with `flush_idle` false, one that is about to lose its table,
/// lets go of the slot with its changes kept unwritten).  A store busy at
/// first is looked at again each second, never waited for as a whole.
///
/// `nattempts` bounds the wait as a lock request's attempts do
/// (LockFile::acquire): 0 waits as long as it takes, 1 tries once, n waits
/// at most about n - 1 seconds; held() on the result tells whether the slot
/// was had, interrupted() whether the interrupt check ended the wait
/// (datafile/interrupt.h), which the caller reports without going on.  A
/// store that `held` says the calling call holds is never waited for: it is
/// flushed, or lets go of the slot, at once.
lockfile::SlotHold take_writer_slot(const StoresHeld& held, const std::filesystem::path& abs,
                                    lockfile::WriterSlot::Owner owner, bool flush_idle = true,
                                    std::uint32_t nattempts = 0);

/// A read snapshot of `dir` opened with lock options (the engine maps the
/// mode and takes the lock it asks for, which may wait for another process).
/// Errors: Lower with the engine's open error.
Result<SnapshotRef, WriteTableError> open_snapshot(const std::filesystem::path& dir, bool read_only,
                                                   const LockOptions& options);

/// A read snapshot of `dir` that takes no lock and attaches no lock file
/// (interval 5, maximum wait 0, mode nolock), for writers' views of the disk.
Result<SnapshotRef, WriteTableError> open_unlocked(const std::filesystem::path& dir, bool read_only);

/// A snapshot that holds no lock, its directory read under a read lock taken
/// for the read alone when `options` lock at all and this process holds no
/// lock of the table yet (Table::open_between_locks).
Result<SnapshotRef, WriteTableError> open_consistent(const std::filesystem::path& dir,
                                                     const LockOptions& options);

/// A registered store whose buffered changes could not be written.
struct UnflushedStore {
  std::filesystem::path dir;
  WriteTableError error;
};

/// Flushes every registered dirty store; returns those whose flush failed.
std::vector<UnflushedStore> flush_all_stores();

}  // namespace qv::table
