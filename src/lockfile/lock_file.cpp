// The table.lock protocol.
//
// Between processes table.lock is the only coordination.  Byte layout and
// lock regions are in layout.h.
//
// Attaching.  A process attaches a directory's table.lock once: the LockFile
// is held by the directory's entry in the registry of open directories, which
// hands every later attach the same live LockFile while it is current (the
// path still names the file held open).
// Attach opens the file read-write (created with `create`; read-only when
// permission or the file system refuses writing; /dev/null when the file is
// missing and `create` is not set), probes whether write locks work by taking
// and releasing byte 1048576, takes the shared in-use lock, and with `create`
// gives a short file its empty 260-byte request list.
//
// States of one LockFile (the table lock this process holds):
//
//   None --acquire(read)--> Read --acquire(write)--> Write
//   None --acquire(write)-------------------------> Write
//   Write --settle, readers still held--> Read
//   Read or Write --settle, no holder left--> None
//
// The holders of the lock in the process are counted (take, let_go): the
// record lock goes only when the last holder lets go, so that one holder's
// unlock never drops the lock another thread is writing or reading under.
// A refused or failed acquire leaves the state as it was.  Without a lock
// file, and for write requests while write locks are unavailable, acquire
// only records the state: no record lock is taken.
//
// Waiting.  A request that is not granted at once (and may wait) lists this
// process in the request list (count at 0, then [pid, 0] entries) so that the
// holder can see somebody waits, then either waits without limit (nattempts
// 0) or retries once a second.  Where an interrupt check is installed
// (datafile/interrupt.h) a wait without limit retries without blocking, with
// short pauses, so that a signal that comes just before it would block is
// not lost; otherwise it blocks in F_SETLKW.  However the wait ends, the
// request list is rewritten without this process and without processes that
// have exited.
// The list has no lock of its own: two processes registering at once may
// overwrite each other's entry; readers only test whether the count is
// non-zero.
//
// Writer queue.  A write request that waits also holds a shared record lock
// on the writer-queue byte until its wait ends.  A new read lock (from no
// lock, by a request that may wait) is not taken while another process holds
// that byte: it polls, for at most kWriterPrecedenceMs, so that readers who
// take turns holding the read lock cannot keep a writer out for good; the
// writer gets the lock once the readers holding it now let go.  Being a
// record lock, the queue mark dies with its process, unlike a request-list
// entry.
//
// Writing.  The request list is patched at offset 0, the sync record at 260
// (with an fsync after it).  Nothing ever rewrites the whole file.
//
// Record locks belong to the process: closing ANY descriptor of table.lock in
// this process drops all of its locks on the file.  So while a LockFile is
// attached, table.lock is read and written only through its descriptor, and
// code that opens the file itself does so through with_lock_file, under the
// registry's mutex, so that no attach can run in between.
#include "lockfile/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "datafile/fork_epoch.h"
#include "datafile/interrupt.h"
#include "datafile/map_guard.h"
#include "lockfile/layout.h"
#include "opendir/registry.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv {

using namespace lockfile;  // layout constants

namespace {

namespace enolck_note {
std::atomic<bool> noted{false};
}

// Prints the note about file systems without record locks, once per process.
void note_enolck() {
  if (!enolck_note::noted.exchange(true)) {
    std::fputs("LockFile: locks not supported on this filesystem (ENOLCK); proceeding without\n",
               stderr);
  }
}

Result<bool, LockFileError> fcntl_lock(const FileLocker& locker, std::uint8_t kind, int cmd) {
  struct flock request {};
  switch (kind) {
    case FileLocker::Shared: request.l_type = F_RDLCK; break;
    case FileLocker::Exclusive: request.l_type = F_WRLCK; break;
    case FileLocker::Unlock: request.l_type = F_UNLCK; break;
    default: return LockFileError(std::make_error_code(std::errc::invalid_argument));
  }
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(locker.start);
  request.l_len = static_cast<off_t>(locker.len);
  if (::fcntl(locker.fd, cmd, &request) == 0) return true;
  int err = errno;
  if (cmd == F_SETLK && (err == EAGAIN || err == EACCES)) return false;  // held elsewhere
  if (err == ENOLCK) {
    // The file system keeps no record locks: proceed without locking.
    note_enolck();
    return true;
  }
  return LockFileError(std::error_code(err, std::generic_category()));
}

using datafile::wait_interrupted;

using Clock = std::chrono::steady_clock;

// Sleeps for `span`; false when a signal cut the sleep short.
bool nap(Clock::duration span) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  if (nanos <= 0) return true;
  timespec t{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  return ::nanosleep(&t, nullptr) == 0;
}

// Paces a wait that polls: naps growing from `first` to `longest`, and the
// installed interrupt check (where there is one) asked at once, after any
// nap a signal cut short, and at least every datafile::kInterruptLookEvery,
// so that a signal that came at any moment of the wait, or before it, is
// seen within that time.
class PolledWait {
 public:
  PolledWait(Clock::duration first, Clock::duration longest) : pause_(first), longest_(longest) {}

  // False when the check says the wait is to end.
  bool go_on() {
    if (!watched_ || Clock::now() < next_look_) return true;
    if (wait_interrupted()) return false;
    next_look_ = Clock::now() + datafile::kInterruptLookEvery;
    return true;
  }

  void rest() {
    if (!nap(pause_)) next_look_ = Clock::now();
    pause_ = std::min(pause_ * 2, longest_);
  }

 private:
  const bool watched_ = datafile::interrupt_check_installed();
  Clock::time_point next_look_ = Clock::now();  // at once: a signal may have come before the wait
  Clock::duration pause_;
  const Clock::duration longest_;
};

// The shortest and the longest pause between two tries of a wait without
// limit that watches for interrupts: short at first, so that a lock let go
// soon is had soon, then long enough that a long wait costs next to nothing.
constexpr std::chrono::microseconds kFirstRetryPause{100};
constexpr std::chrono::microseconds kLongestRetryPause{10000};

// Waits without limit for `kind` on `main`.  Without an interrupt check:
// one blocking request, resumed after any signal.  With one, a blocking
// request could miss the signal that was to end it: one that came after
// the check was last asked but before the request blocked has nothing left
// to interrupt, and the request would wait until the holder lets go.  So
// the lock is tried without blocking, paced by a PolledWait: a signal that
// came at any moment of the wait, or before it, ends it with `interrupted`.
Result<bool, LockFileError> wait_without_limit(const FileLocker& main, std::uint8_t kind,
                                               const LockFileError& interrupted) {
  if (!datafile::interrupt_check_installed()) {
    for (;;) {
      Result<bool, LockFileError> waited = main.wait_flock(kind);
      if (waited || waited.error().kind != LockFileErrorKind::Io || waited.error().io.value() != EINTR) {
        return waited;
      }
    }
  }
  PolledWait wait(kFirstRetryPause, kLongestRetryPause);
  for (;;) {
    if (!wait.go_on()) return interrupted;
    QV_ASSIGN_OR_RETURN(bool obtained, main.try_flock(kind));
    if (obtained) return true;
    wait.rest();
  }
}

// The big-endian u32 at `offset`, or none when it cannot be read whole.
std::optional<std::uint32_t> read_u32_at(int fd, std::uint64_t offset) {
  std::uint8_t word[4];
  auto got = datafile::read_at(fd, offset, word);
  if (!got || *got < sizeof word) return std::nullopt;
  return load_be<std::uint32_t>(word);
}

// Writes a big-endian u32 at `offset`; failures are ignored by the callers.
void write_u32_at(int fd, std::uint64_t offset, std::uint32_t value) {
  std::uint8_t word[4];
  store_be(word, value);
  (void)datafile::write_all_at(fd, offset, word);
}

// Serialises attach and with_lock_file across the process: no attach opens
// or replaces a lock file while another runs, or while code that reads
// table.lock without an attached LockFile has its own descriptor open.  The
// LockFile of a directory is the held object of its entry in the registry of
// open directories.
struct Registry {
  CheckedMutex mutex;
};

Registry& registry() { return datafile::per_process<Registry>(); }

// The live, current LockFile attached for `key`, or null.  The caller holds
// the registry mutex.  is_current reads only fields fixed at attach, so the
// LockFile's own mutex is not needed (and a thread waiting for a table lock
// while holding it does not stall every attach of the process).
LockFileHandle find_current(const opendir::DirKey& key) {
  LockFileHandle live = opendir::find_held<SharedLockFile>(key);
  if (!live || !live->unlocked().is_current()) return nullptr;
  return live;
}

}  // namespace

Result<bool, LockFileError> FileLocker::try_flock(std::uint8_t kind) const {
  return fcntl_lock(*this, kind, F_SETLK);
}

Result<bool, LockFileError> FileLocker::wait_flock(std::uint8_t kind) const {
  return fcntl_lock(*this, kind, F_SETLKW);
}

Result<bool, LockFileError> FileLocker::probe_elsewhere() const {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(start);
  probe.l_len = static_cast<off_t>(len);
  // This process's own locks never conflict, so only another process shows.
  if (::fcntl(fd, F_GETLK, &probe) != 0) return LockFileError(datafile::last_error());
  return probe.l_type != F_UNLCK;
}

bool FileLocker::held_elsewhere() const {
  if (fd < 0) return false;
  const Result<bool, LockFileError> held = probe_elsewhere();
  return held && *held;
}

// Builds LockFiles for attach; the only code that may.
class LockFileFactory {
 public:
  static LockFile without_file(std::filesystem::path lock_path, datafile::UniqueFd dev_null,
                               std::uint32_t interval_s) {
    LockFile lf;
    lf.lock_path_ = std::move(lock_path);
    lf.file_ = std::move(dev_null);
    lf.interval_s_ = interval_s;
    lf.no_lock_file_ = true;
    lf.write_locks_unavailable_ = true;
    lf.in_use_ = FileLocker{kInUseLockStart, kInUseLockLen, -1};
    lf.main_ = FileLocker{kMainLockStart, kMainLockLen, -1};
    lf.writer_queue_ = FileLocker{kWriterQueueStart, kWriterQueueLen, -1};
    return lf;
  }

  static LockFile with_file(std::filesystem::path lock_path, datafile::UniqueFd file,
                            std::uint32_t interval_s, FileLocker in_use,
                            bool write_locks_unavailable) {
    LockFile lf;
    lf.lock_path_ = std::move(lock_path);
    lf.main_ = FileLocker{kMainLockStart, kMainLockLen, file.get()};
    lf.writer_queue_ = FileLocker{kWriterQueueStart, kWriterQueueLen, file.get()};
    lf.in_use_ = in_use;
    lf.file_ = std::move(file);
    lf.interval_s_ = interval_s;
    lf.write_locks_unavailable_ = write_locks_unavailable;
    lf.head_ = map_head(lf.file_.get(), lf.lock_path_);
    return lf;
  }

 private:
  // The first page of a regular, non-empty file, mapped read-only and
  // shared; none when the file is something else or the mapping fails.
  static LockFile::HeadMap map_head(int fd, const std::filesystem::path& lock_path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page < static_cast<long>(kSyncBlobAt)) return {};
    const auto len = static_cast<std::size_t>(page);
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return {};
    // Filed under the lock file's own path: a truncation of table.lock
    // concerns no data file of the table.
    datafile::watch_mapping(addr, len, datafile::mapping_group(lock_path));
    return LockFile::HeadMap(static_cast<const std::uint8_t*>(addr), len);
  }
};

void LockFile::HeadMap::reset() noexcept {
  if (data_ == nullptr) return;
  datafile::unwatch_mapping(data_);
  ::munmap(const_cast<std::uint8_t*>(data_), len_);
  data_ = nullptr;
  len_ = 0;
}

bool LockFile::is_current() const {
  struct stat at_path {};
  if (::stat(lock_path_.c_str(), &at_path) != 0) return no_lock_file_;  // still no file?
  if (no_lock_file_) return false;  // a file has appeared since
  struct stat held {};
  if (::fstat(file_.get(), &held) != 0) return false;
  return at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
}

bool LockFile::inspection_due() {
  if (interval_s_ == 0) return true;
  if (inspection_counter_ < 25) {
    ++inspection_counter_;
    return false;
  }
  inspection_counter_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (last_inspection_) {
    const auto elapsed = now > *last_inspection_ ? now - *last_inspection_ : std::chrono::steady_clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < interval_s_) return false;
  }
  last_inspection_ = now;
  return true;
}

std::uint32_t LockFile::request_count() const {
  if (no_lock_file_) return 0;
  return read_u32_at(file_.get(), kRequestCountAt).value_or(0);
}

Result<bool, LockFileError> LockFile::acquire(bool write, std::uint32_t nattempts) {
  const LockState wanted = write ? LockState::Write : LockState::Read;
  const std::uint8_t kind = write ? FileLocker::Exclusive : FileLocker::Shared;
  if (no_lock_file_ || (write && write_locks_unavailable_)) {
    state_ = wanted;  // nothing to lock: granted without a record lock
    return true;
  }
  if (state_ == LockState::Write || (state_ == LockState::Read && !write)) return true;

  // A signal the installed check answers with "end" (Ctrl-C in an
  // interpreter) ends any wait below with nothing taken; any other is
  // waited on.
  const LockFileError interrupted = LockFileErrorFields{.kind = LockFileErrorKind::Interrupted,
                                                        .text = write ? "write" : "read",
                                                        .path = lock_path_.parent_path().string()};
  if (!write && state_ == LockState::None && nattempts != 1) {
    // A writer another process queued goes first: it gets the lock as soon
    // as the readers that hold it now let go, instead of waiting for a
    // moment when none holds it.  Bounded, see kWriterPrecedenceMs.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriterPrecedenceMs);
    PolledWait wait(std::chrono::microseconds(200), std::chrono::microseconds(5000));
    while (writer_queue_.held_elsewhere() && Clock::now() < deadline) {
      if (!wait.go_on()) return interrupted;
      wait.rest();
    }
  }

  QV_ASSIGN_OR_RETURN(bool obtained, main_.try_flock(kind));
  if (obtained) {
    state_ = wanted;
    return true;
  }
  if (nattempts == 1) return false;

  // Tell the holder somebody waits.  A full list gets no entry; the wait
  // goes on regardless.
  if (!write_locks_unavailable_) {
    std::uint32_t count = request_count();
    if (count < kMaxRequests) {
      std::uint8_t entry[kRequestEntrySize] = {};
      store_be(entry, static_cast<std::uint32_t>(::getpid()));
      (void)datafile::write_all_at(file_.get(), kRequestEntriesAt + kRequestEntrySize * count, entry);
      write_u32_at(file_.get(), kRequestCountAt, count + 1);
    }
  }

  // Readers about to take a new read lock see the queued writer and wait
  // for it.  The queue is a record lock, so it goes with a process that dies.
  bool queued = false;
  if (write && !write_locks_unavailable_) {
    auto marked = writer_queue_.try_flock(FileLocker::Shared);
    queued = marked && *marked;
  }
  Result<bool, LockFileError> waited = false;
  if (nattempts == 0) {
    waited = wait_without_limit(main_, kind, interrupted);
  } else {
    // As long as n more tries a second apart after the first would take,
    // but tried as often as a wait without limit tries: a holder that lets
    // go for a moment (a writer giving way to this process) is had in that
    // moment, not at the next whole second, when it may hold the lock again.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(nattempts - 1);
    PolledWait wait(kFirstRetryPause, kLongestRetryPause);
    for (;;) {
      if (!wait.go_on()) {
        waited = interrupted;
        break;
      }
      waited = main_.try_flock(kind);
      if (!waited || *waited || Clock::now() >= until) break;
      wait.rest();
    }
  }
  if (queued) (void)writer_queue_.try_flock(FileLocker::Unlock);
  remove_req_id();
  if (!waited) return std::move(waited).error();
  if (*waited) state_ = wanted;
  return *waited;
}

void LockFile::remove_req_id() {
  if (no_lock_file_ || write_locks_unavailable_) return;
  std::optional<std::uint32_t> count = read_u32_at(file_.get(), kRequestCountAt);
  if (!count || *count == 0 || *count > kMaxRequests) return;
  std::vector<std::uint8_t> list(kRequestEntriesAt + kRequestEntrySize * *count);
  auto got = datafile::read_at(file_.get(), kRequestCountAt, list);
  if (!got || *got < list.size()) return;

  const pid_t self = ::getpid();
  ByteWriter kept(/*little_endian=*/false);
  kept.put<std::uint32_t>(0);  // the new count, patched below
  ByteReader in(list, /*little_endian=*/false);
  in.set_pos(kRequestEntriesAt);
  std::uint32_t nkept = 0;
  for (std::uint32_t entry_idx = 0; entry_idx < *count; ++entry_idx) {
    auto entry = in.bytes(kRequestEntrySize);
    if (!entry) return;  // cannot happen: the list was read whole
    auto pid = static_cast<std::int32_t>(load_be<std::uint32_t>(entry->data()));
    if (pid <= 0 || pid == self) continue;
    // A process of another user answers EPERM: it exists, keep it.
    if (::kill(pid, 0) != 0 && errno == ESRCH) continue;
    kept.put_bytes(*entry);
    ++nkept;
  }
  kept.patch<std::uint32_t>(0, nkept);
  // Entries beyond the new count stay as they were; readers ignore them.
  (void)datafile::write_all_at(file_.get(), kRequestCountAt, kept.bytes());
}

Result<bool, LockFileError> LockFile::take(bool write, std::uint32_t nattempts) {
  QV_ASSIGN_OR_RETURN(bool granted, acquire(write, nattempts));
  if (granted) count_holder(write);
  return granted;
}

void LockFile::count_holder(bool write) { ++(write ? write_holders_ : read_holders_); }

Result<void, LockFileError> LockFile::let_go(bool write) {
  std::uint32_t& count = write ? write_holders_ : read_holders_;
  if (count > 0) --count;
  return settle();
}

Result<void, LockFileError> LockFile::settle() {
  if (write_holders_ > 0 || state_ == LockState::None) return {};
  const LockState wanted = read_holders_ > 0 ? LockState::Read : LockState::None;
  if (state_ == wanted) return {};
  if (!no_lock_file_) {
    // Turning the process's own write lock into a read lock is one step of
    // the system (no other process can come in between) and never refused.
    QV_ASSIGN_OR_RETURN(bool done, main_.try_flock(wanted == LockState::Read ? FileLocker::Shared : FileLocker::Unlock));
    (void)done;
  }
  state_ = wanted;
  return {};
}

Result<std::optional<TableSyncData>, LockFileError> LockFile::get_info() const {
  if (no_lock_file_) return std::optional<TableSyncData>();
  // Unreadable or missing data reads as no record; only a malformed record
  // is an error.
  std::optional<std::uint32_t> len = read_u32_at(file_.get(), kSyncLengthAt);
  if (!len || *len == 0 || *len > kMaxSyncLength) return std::optional<TableSyncData>();
  std::vector<std::uint8_t> blob(*len);
  auto got = datafile::read_at(file_.get(), kSyncBlobAt, blob);
  if (!got || *got < blob.size()) return std::optional<TableSyncData>();
  QV_ASSIGN_OR_RETURN(TableSyncData sync, TableSyncData::parse(blob));
  return std::optional<TableSyncData>(std::move(sync));
}

Result<std::optional<std::uint32_t>, LockFileError> LockFile::modify_counter() const {
  if (no_lock_file_) return std::optional<std::uint32_t>();
  const std::span<const std::uint8_t> head = head_.bytes();
  // A mapping that met a truncated file holds zeros for good, whatever the
  // file holds since: the record is then read from the file.
  HeadCopy now;
  if (head.size() >= kSyncLengthAt + now.bytes.size() && !datafile::shrunk_mapping_in(lock_path_)) {
    // Copied out before it is read: another process may be writing the page
    // meanwhile.  A record torn so reads as changed (or fails to parse,
    // which the caller takes as changed): a reload, never a flush missed
    // for good.
    std::memcpy(now.bytes.data(), head.data() + kSyncLengthAt, now.bytes.size());
    const std::uint32_t len = load_be<std::uint32_t>(now.bytes.data());
    if (len == 0 || len > kMaxSyncLength) return std::optional<std::uint32_t>();
    if (kSyncBlobAt + len <= head.size()) {
      // The same bytes as last time are the same record: no parse.
      now.len = 4 + std::min<std::size_t>(len, TableSyncData::kMaxHeadBytes);
      if (seen_head_.len == now.len && std::memcmp(seen_head_.bytes.data(), now.bytes.data(), now.len) == 0) {
        return std::optional<std::uint32_t>(seen_head_.counter);
      }
      QV_ASSIGN_OR_RETURN(TableSyncData sync, TableSyncData::parse_head(std::span(now.bytes.data() + 4, now.len - 4)));
      now.counter = sync.modify_counter;
      seen_head_ = now;
      return std::optional<std::uint32_t>(sync.modify_counter);
    }
  }
  QV_ASSIGN_OR_RETURN(std::optional<TableSyncData> info, get_info());
  if (!info) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(info->modify_counter);
}

Result<void, LockFileError> LockFile::put_info(const TableSyncData& sync, bool durable, datafile::FileWriter& writer) {
  if (no_lock_file_ || write_locks_unavailable_) return {};
  std::vector<std::uint8_t> blob = sync.encode();
  ByteWriter out(/*little_endian=*/false);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(blob.size()));
  out.put_bytes(blob);
  QV_TRY(writer.write(file_.get(), kSyncLengthAt, out.bytes()));
  if (durable) (void)writer.sync(file_.get());  // a failed sync is not reported
  return {};
}

// Counters wrap at 2^32 as the format's do: positions in the run are
// distances from its base modulo 2^32.
void LockFile::note_own_change(std::optional<std::uint32_t> before, std::uint32_t after, bool rows_kept) {
  const bool follows = before && own_base_ && static_cast<std::uint32_t>(*before - *own_base_) == own_count_ &&
                       static_cast<std::uint32_t>(after - *before) == 1;
  if (!follows) {
    // Whatever came before `before` is not known to be this process's.
    own_base_ = before ? *before : after;
    own_count_ = 0;
    own_moved_upto_ = 0;
    if (!before || static_cast<std::uint32_t>(after - *before) != 1) return;
  }
  own_count_ += 1;
  if (!rows_kept) own_moved_upto_ = own_count_;
}

bool LockFile::only_own_changes(std::uint32_t since, std::uint32_t now) const {
  if (!own_base_ || since == now) return false;
  const std::uint64_t from = static_cast<std::uint32_t>(since - *own_base_);
  const std::uint64_t to = static_cast<std::uint32_t>(now - *own_base_);
  return to == own_count_ && from < to && from >= own_moved_upto_;
}

namespace lockfile {


void PassingReadLock::release() noexcept {
  if (!file_) return;
  // A failed unlock leaves the read lock with the process until the
  // descriptor closes; nothing a reader could do about it.
  if (auto locked = file_->lock(); locked) (void)(*locked)->let_go(false);
  file_.reset();
}

Result<CheckedMutex::Guard, LockFileError> CheckedMutex::lock(const char* what) {
  if (owner_.load() == std::this_thread::get_id()) {
    return LockFileError::internal(fmt::format("{} unusable: already held by this thread", what));
  }
  try {
    mutex_.lock();
  } catch (const std::system_error& e) {
    return LockFileError::internal(fmt::format("{} unusable: {}", what, e.code().message()));
  }
  owner_.store(std::this_thread::get_id());
  return Guard(this);
}

void CheckedMutex::release() {
  owner_.store(std::thread::id());
  mutex_.unlock();
}

Result<LockedFile, LockFileError> SharedLockFile::lock() {
  QV_ASSIGN_OR_RETURN(auto locked, mutex_.lock("lock file mutex"));
  return LockedFile(std::move(locked), &file_);
}

namespace posix {

Result<LockFileHandle, LockFileError> attach(const std::filesystem::path& dir,
                                             std::uint32_t interval_s, std::uint8_t mode,
                                             bool create) {
  if (mode == LockMode::NoLock) return LockFileHandle();
  if (create) QV_TRY(refuse_linked(dir));
  Registry& reg = registry();
  // Held through all of attach, so that no other thread opens or attaches
  // the same file meanwhile.
  QV_ASSIGN_OR_RETURN(auto reg_hold, reg.mutex.lock("lock-file registry"));
  // The directory is never made here: a table deleted or renamed under its
  // writer must not come back as a directory holding only table.lock.  Only
  // a creation makes a table's directory, before it attaches.
  const opendir::DirKey key = opendir::DirKey::of(dir);
  if (LockFileHandle current = find_current(key)) {
    if (!create || !current->unlocked().no_lock_file()) return current;
    // With create a real file is wanted: replace the one on /dev/null.
  }

  std::filesystem::path lock_path = dir / kLockFileName;
  bool read_only = false;
  auto opened = datafile::open_file(lock_path, O_RDWR | (create ? O_CREAT : 0), 0666);
  if (!opened) {
    const int err = opened.error().value();
    if (!create && err == ENOENT) {
      auto dev_null = datafile::open_file("/dev/null", O_RDONLY);
      if (!dev_null) return LockFileError(dev_null.error());
      return opendir::attach_held(key, std::make_shared<SharedLockFile>(LockFileFactory::without_file(
                                             std::move(lock_path), std::move(*dev_null), interval_s)));
    }
    const bool linked = opened.error() == datafile::make_error_code(datafile::DataFileErrc::SymbolicLink);
    if (linked && create) return LockFileError::in_file(lock_path.string(), LockFileError(opened.error()));
    if (!linked && (create || (err != EACCES && err != EPERM && err != EROFS))) {
      return LockFileError(opened.error());
    }
    // A reader may go on where it cannot write: it takes read locks and
    // writes nothing.  A link is followed only so, never written through
    // (writers refuse it, refuse_linked); whatever it names, nothing waits
    // for it to open.
    opened = linked ? datafile::open_file(lock_path, O_RDONLY | O_NONBLOCK) : datafile::open_read(lock_path);
    if (!opened) return LockFileError(opened.error());
    read_only = true;
  }
  datafile::UniqueFd file = std::move(*opened);

  // Write locks work only when the probe byte can be locked and unlocked; a
  // read-only descriptor cannot take one.  A probe refused because another
  // process probes at this moment proves that they work: taking that for
  // "unavailable" would let this process write without the table lock.
  bool write_locks_unavailable = true;
  if (!read_only) {
    FileLocker probe{kProbeLockStart, kProbeLockLen, file.get()};
    auto locked = probe.try_flock(FileLocker::Exclusive);
    if (locked && *locked) {
      auto unlocked = probe.try_flock(FileLocker::Unlock);
      write_locks_unavailable = !(unlocked && *unlocked);
    } else if (locked) {
      write_locks_unavailable = false;
    }
  }

  // Tells other processes the table is open; its outcome does not matter.
  bool permanent = mode == LockMode::Permanent || mode == LockMode::PermanentWait;
  FileLocker in_use{kInUseLockStart, permanent ? kInUseLockLenPermanent : kInUseLockLen, file.get()};
  (void)in_use.try_flock(FileLocker::Shared);

  if (create) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return LockFileError(datafile::last_error());
    if (st.st_size < static_cast<off_t>(kRequestListSize)) {
      // A short (new) file gets an empty request list; a longer one is kept.
      std::vector<std::uint8_t> zeros(kRequestListSize, 0);
      QV_TRY(datafile::write_all_at(file.get(), kRequestCountAt, zeros));
      (void)datafile::sync_fd(file.get());
    }
  }

  return opendir::attach_held(key, std::make_shared<SharedLockFile>(LockFileFactory::with_file(
                                         std::move(lock_path), std::move(file), interval_s, in_use,
                                         write_locks_unavailable)));
}

Result<void, LockFileError> refuse_linked(const std::filesystem::path& dir) {
  const std::filesystem::path lock_path = dir / kLockFileName;
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  return LockFileError::in_file(lock_path.string(),
                                LockFileError(datafile::make_error_code(datafile::DataFileErrc::SymbolicLink)));
}

Result<LockFileHandle, LockFileError> lookup(const std::filesystem::path& dir) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  Registry& reg = registry();
  QV_ASSIGN_OR_RETURN(auto reg_hold, reg.mutex.lock("lock-file registry"));
  return find_current(key);
}

Result<void, LockFileError> with_lock_file(const std::filesystem::path& dir,
                                           const std::function<void(LockFile&)>& attached,
                                           const std::function<void()>& unattached) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  Registry& reg = registry();
  QV_ASSIGN_OR_RETURN(auto reg_hold, reg.mutex.lock("lock-file registry"));
  LockFileHandle current = find_current(key);
  if (!current) {
    unattached();  // under the registry mutex: no attach can start meanwhile
    return {};
  }
  reg_hold.unlock();  // the handle keeps the LockFile alive
  QV_ASSIGN_OR_RETURN(auto file, current->lock());
  attached(*file);
  return {};
}

}  // namespace posix
}  // namespace lockfile
}  // namespace qv
