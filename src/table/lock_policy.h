// The lock policy of a table's readers and writers as a handle uses it: when
// a read snapshot gives its read lock up for a waiting process (the
// automatic refresh), the options it is reopened with, what an explicit
// lock and unlock do to the process's lock of the directory, and whether
// another process uses the table.
//
// Lock states live in the one LockFile of a directory in the process, so all
// readers and writers of a directory see one state.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lockfile/lock_file.h"
#include "lockfile/lock_mode.h"
#include "lockfile/writer_slot.h"
#include "table/store.h"
#include "table/table.h"
#include "table/writable.h"
#include "util/result.h"

namespace qv::table {

/// The lock file of a read snapshot or of a store's writer, or null.
lockfile::LockFileHandle lock_file_of(const Source& source);

/// Whether another process waits for the lock: the request count, the first
/// 32-bit word of table.lock, is not 0, or a writer of another process is
/// queued (its request-list entry may have been overwritten).  Errors: the
/// system's (end of file inside the word counts as an I/O error).
Result<bool, WriteTableError> others_waiting(const LockFile& file);

/// The refresh check of a read snapshot: whether it should give up its read
/// lock now because another process waits for it.  Only a snapshot of the
/// automatic mode that reads under a lock and has a table.lock on disk is
/// asked, paced by its lock file's inspection interval.  The caller holds
/// the snapshot's user's mutex.
Result<bool, WriteTableError> refresh_due(const Table& snapshot);

/// Before and after a read through a snapshot that holds no lock (a mode
/// that reads without one, or a handle that let its explicit lock go):
/// refuses with ChangedUnlocked when another process moved the table's
/// synchronisation record since the snapshot read the directory, or when a
/// journal of another process's flush that did not commit is there: the
/// mapped files may then show another state beside the snapshot's row
/// count and description.
Result<void, WriteTableError> refuse_if_changed_unlocked(const Table& snapshot);

/// The options a read snapshot is reopened with after an explicit lock: the
/// caller's interval, attached to table.lock, but taking no lock at open.  A
/// snapshot that took the read lock at open would let go of the process's
/// lock when it is replaced; one that takes none can be dropped at any time.
/// (It is also never inspected by the refresh check, so an explicit lock is
/// not given up behind the caller's back.)
LockOptions reopen_options(const LockOptions& own);

/// Whether `own` options make read snapshots that hold the read lock and
/// give it up for waiting processes (auto, default).
bool refreshes(const LockOptions& own);

/// An explicit lock on a read snapshot's directory, through the snapshot's
/// lock file `shared`; when that is null and `attach_with` is given (the
/// snapshot is an unlocked stand-in for one opened with those options), a
/// lock file is attached with them, mapped.  A reader first rolls back what
/// a writer that died left half done; a write lock goes through the
/// directory's writer slot.  The lock is taken for one holder (counted, see
/// LockFile::take), which the caller lets go through let_go_reader_lock.
/// Returns the lock file locked; null when there is none to lock (nothing
/// is done).  `held`: the stores the calling call holds (take_writer_slot).
/// Errors: the lock file's; GaveUp when the attempts ran out.
Result<lockfile::LockFileHandle, WriteTableError> lock_reader(const StoresHeld& held, const std::filesystem::path& dir,
                                                              lockfile::LockFileHandle shared,
                                                              const LockOptions* attach_with, bool write,
                                                              std::uint32_t nattempts);

/// Lets go of one hold that lock_reader took (of `write`'s kind) through
/// `shared`; the process keeps the lock while other holders hold it.
Result<void, WriteTableError> let_go_reader_lock(const lockfile::LockFileHandle& shared, bool write);

/// An explicit lock through a store: its writer takes the lock, then a clean
/// store is reloaded when another process changed the table since it last
/// synchronised.  Errors: the writer's lock errors, the reload's.
Result<void, WriteTableError> lock_store(Store& store, bool write, std::uint32_t nattempts);

/// An explicit unlock through a store: a dirty store is flushed and its
/// snapshot retaken, so reads after row edits see the table as written (a
/// clean store has nothing to write); then its writer lets a permanent lock
/// go.
Result<void, WriteTableError> unlock_store(Store& store);

/// The refresh check of a store, before a read and before its row count is
/// read: while its writer holds the write lock for its changes and another
/// process waits for it, the store is flushed (when dirty) and the lock let
/// go, and the call reads what it has just written; otherwise a clean store
/// catches up with another process's flush (sync_before_read).
Result<void, WriteTableError> store_refresh_check(Store& store);

/// Whether the process holds the table lock of `source`'s table: the lock
/// file's state (of a store's writer, or of a snapshot) when it is the
/// write lock, or with `write` false the read lock, whichever holder of
/// the process took it (a change buffered in the automatic mode holds the
/// write lock until its flush).  A store without a lock file (nolock): its
/// writer's flag of a lock taken on request; a snapshot without one: false.
/// Errors: the lock file's mutex.
Result<bool, WriteTableError> holds_lock(const Source& source, bool write);

/// Whether another process has the table open (holds a lock on the in-use
/// region of its table.lock).  False without a table.lock or where write
/// locks are unavailable.  Errors: the system's, for `dir`.
Result<bool, WriteTableError> used_elsewhere(const LockFile& file, const std::filesystem::path& dir);

}  // namespace qv::table
