// The attached table.lock of one table directory: record locks, the request
// list of waiting processes and the synchronisation record.  The protocol is
// described at the top of lock_file.cpp; the byte layout in layout.h.
//
//   LockFileHandle lf;                      // shared by every user in the process
//   QV_ASSIGN_OR_RETURN(lf, lockfile::posix::attach(dir, 5, LockMode::Auto, false));
//   if (lf) {
//     QV_ASSIGN_OR_RETURN(auto file, lf->lock());      // the LockFile's mutex
//     QV_ASSIGN_OR_RETURN(bool got, file->acquire(/*write=*/true, 3));
//   }
//
// Lock order: flush gate, then the lock-file registry's mutex, then a
// LockFile's mutex.  Never call attach, lookup or with_lock_file while holding
// a LockFile's mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "datafile/file_writer.h"
#include "datafile/datafile.h"
#include "datafile/interrupt.h"
#include "lockfile/lock_file_error.h"
#include "lockfile/lock_mode.h"
#include "lockfile/sync_data.h"
#include "util/result.h"

namespace qv {

/// Which table lock a LockFile holds.
enum class LockState : std::uint8_t { Read = 0, Write = 1, None = 2 };

/// One lockable byte range of table.lock.  The descriptor is borrowed from the
/// LockFile (-1 when there is no lock file).
struct FileLocker {
  enum Kind : std::uint8_t { Shared = 0, Exclusive = 1, Unlock = 2 };

  std::uint64_t start = 0;
  std::uint64_t len = 0;
  int fd = -1;

  /// One non-blocking fcntl lock request of `kind` on the range.  Returns true
  /// (obtained), false (held by another process) or the system error.  A file
  /// system without record locks (ENOLCK) notes that once per process on
  /// standard error and counts as obtained.
  Result<bool, LockFileError> try_flock(std::uint8_t kind) const;
  /// Like try_flock, but waits until the lock is obtained (F_SETLKW); an
  /// interrupting signal or a deadlock reported by the system is an error.
  Result<bool, LockFileError> wait_flock(std::uint8_t kind) const;
  /// Whether another process holds a lock on the range that an exclusive
  /// lock would conflict with (F_GETLK), without taking one: locks of this
  /// process never conflict.  Errors: the system's.
  Result<bool, LockFileError> probe_elsewhere() const;
  /// probe_elsewhere, false when the system cannot tell.
  bool held_elsewhere() const;
};

/// The attached table.lock of one table directory.  Made by
/// lockfile::posix::attach only and shared through a LockFileHandle; every
/// member except is_current() and the accessors of fixed fields must be
/// called with the handle's mutex held.  Dropping it closes the descriptor,
/// which ends all of this process's record locks on the file.
class LockFile {
 public:
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&&) = default;
  LockFile& operator=(LockFile&&) = default;

  // Fixed at attach.
  const std::filesystem::path& lock_path() const { return lock_path_; }
  /// The directory had no table.lock: the descriptor is /dev/null and no
  /// record lock is ever taken.
  bool no_lock_file() const { return no_lock_file_; }
  /// Write locks are granted without a record lock and nothing is written
  /// (read-only file, or the probe lock failed).
  bool write_locks_unavailable() const { return write_locks_unavailable_; }
  const FileLocker& main_locker() const { return main_; }
  const FileLocker& in_use_locker() const { return in_use_; }
  int fd() const { return file_.get(); }
  std::uint32_t inspection_interval_s() const { return interval_s_; }

  // Changed by the users (under the mutex).
  /// The table lock this process holds in table.lock (its record lock).
  LockState state() const { return state_; }
  std::optional<std::chrono::steady_clock::time_point> last_inspection() const {
    return last_inspection_;
  }
  void set_last_inspection(std::chrono::steady_clock::time_point t) { last_inspection_ = t; }
  std::uint32_t inspection_counter() const { return inspection_counter_; }
  void set_inspection_counter(std::uint32_t n) { inspection_counter_ = n; }

  /// The pacing of the checks for waiting processes: without an interval
  /// every call is due; with one, 25 of every 26 calls only count, and the
  /// 26th is due when the interval has passed since the last due call.
  bool inspection_due();
  /// True while the file at lock_path() is the file held open (same device
  /// and inode); for a LockFile without a file, while there is still none.
  /// Reads only fields fixed at attach, so it needs no mutex.
  bool is_current() const;

  /// Takes the table lock (write: exclusive, else shared).  nattempts 1: one
  /// try; n >= 2: tries for n - 1 seconds (what n more tries one second
  /// apart after the first would take), as often as a wait without limit;
  /// 0: wait without limit.  While waiting, this process
  /// is listed in the request list, and a write request holds the writer
  /// queue.  A new read lock that may wait first gives way (for a bounded
  /// time) to a writer another process has queued, so that readers taking
  /// turns never keep a writer out.  Every wait ends early when the
  /// installed interrupt check says so, whenever the signal came (also just
  /// before the wait began): see InterruptCheck below.  Returns true (held),
  /// false (gave up; state unchanged) or an error (the system's, or
  /// Interrupted; state unchanged).  An upgrade from a read lock is a write
  /// request.
  Result<bool, LockFileError> acquire(bool write, std::uint32_t nattempts);

  /// The table lock for one holder.  Record locks belong to the process, so
  /// every user of the lock in the process (a snapshot reading under it, an
  /// explicit lock of a handle, a writer's change or flush, a statement, a
  /// passing read) is a holder, counted here: take() is acquire() that
  /// counts the holder when the lock is held, let_go() uncounts it, and the
  /// record lock goes (a write lock turns back into the read lock other
  /// holders still need) only when no holder needs it.  So no holder's
  /// letting go ever releases what another holder of the process holds.
  Result<bool, LockFileError> take(bool write, std::uint32_t nattempts);
  /// Counts a holder of the lock the process holds now (acquired without
  /// counting, for instance by an upgrade that is then turned back).
  void count_holder(bool write);
  /// Uncounts a holder of `write`'s kind (nothing when none is counted),
  /// then settles the record lock.  Errors: the unlock's.
  Result<void, LockFileError> let_go(bool write);
  /// Brings the record lock in line with the holders: a write lock no writer
  /// holds becomes a read lock while readers hold it, else goes; a read lock
  /// no holder holds goes.  Errors: the unlock's (the state is then kept).
  Result<void, LockFileError> settle();
  /// The holders of a kind counted now.
  std::uint32_t holders(bool write) const { return write ? write_holders_ : read_holders_; }

  /// Rewrites the request list without this process, processes that no
  /// longer exist and non-positive ids.  Every failure is ignored.
  void remove_req_id();

  /// The request count at offset 0 (processes waiting for the lock); 0 when
  /// there is no lock file or it cannot be read.
  std::uint32_t request_count() const;
  /// Whether a write request of another process waits (holds the writer
  /// queue).  Unlike a request-list entry, which a process registering at
  /// the same moment may overwrite, this mark cannot get lost.
  bool writer_queued() const { return writer_queue_.held_elsewhere(); }

  /// The synchronisation record; none when there is no lock file or it cannot
  /// be read or holds no record; an error only for a malformed record.
  Result<std::optional<TableSyncData>, LockFileError> get_info() const;

  /// The synchronisation record's modify counter; none when there is no
  /// lock file or no record.  Read through the mapped first page of the file
  /// when the record lies inside it (no system call: the page is the page
  /// cache's, so another process's write shows at once), else as get_info
  /// reads it.  Errors: a malformed record.
  Result<std::optional<std::uint32_t>, LockFileError> modify_counter() const;

  /// Writes the synchronisation record in place (a positioned write at 260)
  /// through `out` (a flush's writer journals it) and, when `durable`, syncs
  /// the file.  Nothing when there is no lock file or write locks are
  /// unavailable.
  Result<void, LockFileError> put_info(const TableSyncData& sync, bool durable = true,
                                       datafile::FileWriter& out = datafile::direct_writer());

  /// Notes a change of the table that a writer of this process committed:
  /// the record's modify counter went from `before` (none: there was no
  /// record) to `after`; `rows_kept` is false when the change removed or
  /// moved rows, or wrote the table anew.  The notes kept are one unbroken
  /// run of such changes, each starting from the counter the one before it
  /// left: a change from any other counter (another process wrote in
  /// between) starts the run anew.
  void note_own_change(std::optional<std::uint32_t> before, std::uint32_t after, bool rows_kept);

  /// Whether the table changed from a record at counter `since` to the
  /// record at counter `now` only through changes noted above, none of
  /// which removed or moved rows: nothing of another process lies in
  /// between.  False when `since` == `now`.
  bool only_own_changes(std::uint32_t since, std::uint32_t now) const;

 private:
  friend class LockFileFactory;
  LockFile() = default;

  // A read-only shared mapping of the file's first page, made at attach
  // when the file is a regular file with something in it; null otherwise.
  // Bytes past the end of the file read as zeros; a file truncated under it
  // is served zeros by the truncation watch (datafile/map_guard.h), after
  // which the record is read from the file instead.
  class HeadMap {
   public:
    HeadMap() = default;
    HeadMap(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}
    HeadMap(HeadMap&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), len_(std::exchange(other.len_, 0)) {}
    HeadMap& operator=(HeadMap&& other) noexcept {
      if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        len_ = std::exchange(other.len_, 0);
      }
      return *this;
    }
    HeadMap(const HeadMap&) = delete;
    HeadMap& operator=(const HeadMap&) = delete;
    ~HeadMap() { reset(); }
    std::span<const std::uint8_t> bytes() const { return {data_, len_}; }

   private:
    void reset() noexcept;
    const std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
  };

  // The record's length word and head as modify_counter last parsed them
  // from the mapping, with the counter they hold.
  struct HeadCopy {
    std::array<std::uint8_t, 4 + TableSyncData::kMaxHeadBytes> bytes{};
    std::size_t len = 0;  // bytes in use; 0 before the first parse
    std::uint32_t counter = 0;
  };

  std::filesystem::path lock_path_;
  HeadMap head_;
  mutable HeadCopy seen_head_;
  std::optional<std::chrono::steady_clock::time_point> last_inspection_;
  FileLocker in_use_;
  FileLocker main_;
  FileLocker writer_queue_;
  datafile::UniqueFd file_;
  std::uint32_t interval_s_ = 0;
  std::uint32_t inspection_counter_ = 0;  // calls counted by the automatic refresh
  bool write_locks_unavailable_ = false;
  bool no_lock_file_ = false;
  LockState state_ = LockState::None;
  std::uint32_t read_holders_ = 0;   // holders of the read lock (take(false))
  std::uint32_t write_holders_ = 0;  // holders of the write lock (take(true))
  // The run of changes this process committed one after another
  // (note_own_change): the counter before its first, how many, and how
  // many of them had been made when the last that moved rows ended (0:
  // none did).
  std::optional<std::uint32_t> own_base_;
  std::uint64_t own_count_ = 0;
  std::uint64_t own_moved_upto_ = 0;
};

namespace lockfile {

/// A mutex that reports misuse instead of hanging: locking it again on the
/// thread that holds it gives an Internal error (a plain std::mutex would
/// deadlock), as does a mutex the system reports unusable.
class CheckedMutex {
 public:
  /// Holds the mutex until dropped (or unlock()).  Move-only.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(CheckedMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    CheckedMutex* mutex_ = nullptr;
  };

  /// Blocks until held.  `what` names the mutex in the error text:
  /// "internal error: {what} unusable: {reason}".
  Result<Guard, LockFileError> lock(const char* what);

 private:
  void release();
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the holding thread; default id when free
};

/// Exclusive access to a LockFile: holds its mutex while alive.
class LockedFile {
 public:
  LockedFile(CheckedMutex::Guard hold, LockFile* file) : hold_(std::move(hold)), file_(file) {}
  LockFile* operator->() const { return file_; }
  LockFile& operator*() const { return *file_; }

 private:
  CheckedMutex::Guard hold_;
  LockFile* file_;
};

/// A LockFile behind its mutex; shared by every user of one directory in the
/// process through LockFileHandle.
class SharedLockFile {
 public:
  explicit SharedLockFile(LockFile file) : file_(std::move(file)) {}
  /// Locks the mutex.  Errors: Internal (the mutex is unusable, or already
  /// held by the calling thread).
  Result<LockedFile, LockFileError> lock();
  /// The LockFile without its mutex: only for its fixed fields and
  /// is_current().
  const LockFile& unlocked() const { return file_; }

 private:
  CheckedMutex mutex_;
  LockFile file_;
};

/// What a wait for table.lock (and every other wait of the module) does
/// when a signal interrupts it: datafile/interrupt.h.  A signal that the
/// installed check answers with "stop" ends the wait with the Interrupted
/// error, the lock not taken, this process off the request list and the
/// writer queue let go; any other signal resumes the wait.  The check is
/// asked at least every datafile::kInterruptLookEvery while a wait lasts,
/// so a signal that came before a blocking call began is not lost.
using datafile::InterruptCheck;
using datafile::set_interrupt_check;

/// Shared handle; null stands for "no lock file" (mode nolock, or nothing
/// attached).
using LockFileHandle = std::shared_ptr<SharedLockFile>;

/// A read lock taken (counted, LockFile::take) for one read and let go when
/// dropped; the record lock stays while other holders of the process hold
/// it.  Empty when nothing was taken.  Must be dropped without the
/// LockFile's mutex held.  Move-only.
class PassingReadLock {
 public:
  PassingReadLock() = default;
  explicit PassingReadLock(LockFileHandle file) : file_(std::move(file)) {}
  PassingReadLock(PassingReadLock&& other) noexcept = default;
  PassingReadLock& operator=(PassingReadLock&& other) noexcept {
    if (this != &other) {
      release();
      file_ = std::move(other.file_);
    }
    return *this;
  }
  PassingReadLock(const PassingReadLock&) = delete;
  PassingReadLock& operator=(const PassingReadLock&) = delete;
  ~PassingReadLock() { release(); }

  bool held() const { return file_ != nullptr; }

 private:
  void release() noexcept;
  LockFileHandle file_;
};

namespace posix {

/// Attaches <dir>/table.lock once per process.  Mode nolock gives null and
/// opens nothing.  A live, current LockFile of the same directory (however
/// spelled) is returned again, except that `create` replaces one without a
/// file.  `create` makes the file (260 zero bytes) when missing, in the
/// directory, which must exist (never made here: a missing directory is the
/// open's error, ENOENT); without it a missing file gives a LockFile on
/// /dev/null on which every lock request succeeds at once.  A table.lock
/// that is a symbolic
/// link is attached read-only, and refused with `create` (refuse_linked).
/// Errors: Io (opening, and with `create` sizing or initialising the file),
/// InFile (a link refused), Internal.
Result<LockFileHandle, LockFileError> attach(const std::filesystem::path& dir,
                                             std::uint32_t interval_s, std::uint8_t mode,
                                             bool create);

/// Refuses a table.lock in `dir` that is a symbolic link, for a writer: the
/// error (InFile with DataFileErrc::SymbolicLink) names the link.  A reader
/// may attach one (read-only: nothing is written through it).
Result<void, LockFileError> refuse_linked(const std::filesystem::path& dir);

/// The live, current LockFile attached for `dir`, or null.  Never opens a
/// file.  Errors: Internal.
Result<LockFileHandle, LockFileError> lookup(const std::filesystem::path& dir);

/// For code that reads or patches table.lock itself.  When this process has a
/// current LockFile for `dir`, runs `attached` with its mutex held: use its
/// descriptor only.  Otherwise runs `unattached` while holding the registry's
/// mutex, so no attach can start meanwhile: it may open its own descriptor of
/// table.lock (and close it) without dropping a record lock of this process.
/// Neither callback may call attach, lookup or with_lock_file.  Errors:
/// Internal.
Result<void, LockFileError> with_lock_file(const std::filesystem::path& dir,
                                           const std::function<void(LockFile&)>& attached,
                                           const std::function<void()>& unattached);

}  // namespace posix
}  // namespace lockfile
}  // namespace qv
