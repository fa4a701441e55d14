// The lock policy of readers and writers; see lock_policy.h.
#include "table/lock_policy.h"

#include <array>
#include <system_error>

#include "journal/journal.h"

namespace qv::table {

namespace fs = std::filesystem;

lockfile::LockFileHandle lock_file_of(const Source& source) {
  if (const SnapshotRef* snapshot = std::get_if<SnapshotRef>(&source)) return (*snapshot)->lock_file();
  const StoreRef& store = std::get<StoreRef>(source);
  std::unique_lock<std::mutex> hold = lock_waiting(store->mutex);
  return store->data.writable.lock_handle();
}

Result<bool, WriteTableError> others_waiting(const LockFile& file) {
  std::array<std::uint8_t, 4> word{};
  auto got = datafile::read_at(file.fd(), 0, word);
  if (!got) return WriteTableError::lower(LockFileError(got.error()));
  if (*got < word.size()) return WriteTableError::lower(LockFileError(std::make_error_code(std::errc::io_error)));
  return word != std::array<std::uint8_t, 4>{} || file.writer_queued();
}

Result<bool, WriteTableError> refresh_due(const Table& snapshot) {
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

LockOptions reopen_options(const LockOptions& own) {
  LockOptions options = own;
  options.mode = LockMode::AutoNoRead;
  return options;
}

bool refreshes(const LockOptions& own) {
  const LockOptions mapped = mapped_lock_options(own);
  return mapped.mode == LockMode::Auto && mapped.read_locking != 0;
}

Result<void, WriteTableError> refuse_if_changed_unlocked(const Table& snapshot) {
  // Another process's flush shows through the maps only where it
  // overwrites in place, which it journals before the first overwrite; it
  // moves the record before it commits.  While this process holds the
  // write lock, the record and the journal are its own flush's (one of its
  // threads may be between the record and the end of its flush), and a
  // flush of this process that ended since the snapshot was read shows in
  // the flush gate's count: the read then goes through a snapshot opened
  // anew (ReadCall), and the gate keeps this process's flushes apart from
  // its reads.
  // A flush of this process under way (or waiting to start) is found by
  // the gate: the read waits for it, then reads a snapshot opened anew.
  // Held through the checks below: no flush of this process starts
  // before they are done.
  const std::optional<flushgate::Gate::Span> between = snapshot.try_between_flushes();
  if (!between) return {};
  // The journal is looked at before the record: a flush moves the record
  // before it commits (which ends the journal), so that a flush whose
  // overwrite a read may have met is either still journaled here or has
  // moved the record read next.  Read the other way round, the record
  // could be read before the move and the journal after the commit, and
  // a read half of each state would pass.
  const bool hot = journal::journal_hot(snapshot.path());
  // Through the snapshot's own lock file where it has one: its record is
  // read from a mapping, with no lookup of the directory by its path.
  LockLook now;
  if (const lockfile::LockFileHandle& file = snapshot.lock_file()) {
    auto locked = file->lock();
    if (locked) {
      if (auto counter = (*locked)->modify_counter(); counter) now.counter = *counter;
      now.writing_here = (*locked)->state() == LockState::Write;
    } else {
      now = look_at_lock(snapshot.path());
    }
  } else {
    now = look_at_lock(snapshot.path());
  }
  if (now.writing_here) return {};
  const bool moved = now.counter != snapshot.read_at_counter() && !snapshot.flushed_since_open();
  if (!moved && !hot) return {};
  return WriteTableError::at(WriteTableError::Kind::ChangedUnlocked, snapshot.path());
}

Result<lockfile::LockFileHandle, WriteTableError> lock_reader(const StoresHeld& held, const fs::path& dir,
                                                              lockfile::LockFileHandle shared,
                                                              const LockOptions* attach_with, bool write,
                                                              std::uint32_t nattempts) {
  if (!shared && attach_with != nullptr) {
    const LockOptions mapped = mapped_lock_options(*attach_with);
    auto attached = lockfile::posix::attach(dir, mapped.interval_s, mapped.mode, false);
    if (!attached) return WriteTableError::lower(std::move(attached).error());
    shared = std::move(*attached);
  }
  if (!shared) return shared;
  // A write lock goes through the directory's writer slot: it is not
  // granted while a writer of this process is between taking and letting
  // go of its own hold.
  // A store of this process holding the slot for its changes is flushed
  // first when idle (it may belong to this very thread, which would
  // otherwise wait for itself), never waited for longer than the attempts.
  const lockfile::SlotHold slot =
      write ? take_writer_slot(held, dir, lockfile::WriterSlot::new_owner(), true, nattempts) : lockfile::SlotHold();
  if (slot.interrupted()) {
    return WriteTableError::lower(LockFileError::refused(LockFileErrorKind::Interrupted, dir.string(), write));
  }
  if (!slot.held()) return WriteTableError::lower(LockFileError::refused(LockFileErrorKind::GaveUp, dir.string(), write));
  auto locked = shared->lock();
  if (!locked) return WriteTableError::lower(std::move(locked).error());
  Result<bool, LockFileError> got = false;
  if (write) {
    got = (*locked)->take(true, nattempts);
  } else {
    // A reader rolls back first what a writer that died left half done.
    got = journal::acquire_read_lock(dir, **locked, nattempts);
  }
  if (!got) return WriteTableError::lower(std::move(got).error());
  if (!*got) return WriteTableError::lower(LockFileError::refused(LockFileErrorKind::GaveUp, dir.string(), write));
  return shared;
}

Result<void, WriteTableError> let_go_reader_lock(const lockfile::LockFileHandle& shared, bool write) {
  if (!shared) return {};
  auto locked = shared->lock();
  if (!locked) return WriteTableError::lower(std::move(locked).error());
  if (auto released = (*locked)->let_go(write); !released) {
    return WriteTableError::lower(std::move(released).error());
  }
  return {};
}

Result<void, WriteTableError> lock_store(Store& store, bool write, std::uint32_t nattempts) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  QV_TRY(store.data.writable.lock(write, nattempts));
  return sync_after_lock(store.data);
}

Result<void, WriteTableError> unlock_store(Store& store) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  WriteData& data = store.data;
  // Only a store with changes of its own is flushed: it has held the writer
  // slot since its first change, so no other writer of this process (a
  // statement writing under this very lock) wrote meanwhile.  A clean one
  // has nothing to write; flushing it anyway would wait for such a writer
  // and then write its stale view of the table.
  if (data.dirty) {
    QV_TRY(flush_store_locked(data));
  } else {
    data.writable.release_change_lock();
  }
  data.writable.unlock();
  return {};
}

Result<void, WriteTableError> store_refresh_check(Store& store) {
  std::unique_lock<std::mutex> hold = lock_waiting(store.mutex);
  if (store.data.writable.others_waiting()) {
    Result<void, WriteTableError> flushed =
        store.data.dirty ? flush_store_locked(store.data) : Result<void, WriteTableError>();
    store.data.writable.release_change_lock();
    store.data.writable.gave_way();
    QV_TRY(flushed);
    // This call reads what the store has just written; catching up here
    // could wait for the other process's whole change.
    return {};
  }
  return sync_before_read(store.data);
}

Result<bool, WriteTableError> holds_lock(const Source& source, bool write) {
  lockfile::LockFileHandle shared;
  if (const StoreRef* store = std::get_if<StoreRef>(&source)) {
    std::unique_lock<std::mutex> hold = lock_waiting((*store)->mutex);
    const WritableTable& writable = (*store)->data.writable;
    // Without a lock file (nolock) only the writer's own flag tells.
    if (!writable.lock_handle()) return writable.permanent_lock();
    shared = writable.lock_handle();
  } else {
    shared = std::get<SnapshotRef>(source)->lock_file();
  }
  if (!shared) return false;
  auto locked = shared->lock();
  if (!locked) return WriteTableError::lower(std::move(locked).error());
  const LockState state = (*locked)->state();
  return state == LockState::Write || (state == LockState::Read && !write);
}

Result<bool, WriteTableError> used_elsewhere(const LockFile& file, const fs::path& dir) {
  if (file.no_lock_file() || file.write_locks_unavailable()) return false;
  // Asked without setting a lock: setting and removing one would also
  // remove this process's own read lock on the in-use region, after which
  // other processes no longer saw this one as a user.
  auto held = file.in_use_locker().probe_elsewhere();
  if (!held) return WriteTableError::lock_file(dir, std::move(held).error());
  return *held;
}

}  // namespace qv::table
