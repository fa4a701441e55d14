#include "table/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "datafile/datafile.h"
#include "lockfile/lock_file.h"
#include "lockfile/lock_mode.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv::table {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = "table.journal";
constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'V', 'J', '1'};
constexpr std::uint32_t kEntryEnd = 0x4A4E4C21;  // after every complete entry, salted
std::atomic<std::uint32_t> salt_count{0};

enum Kind : std::uint8_t { Listing = 1, Size = 2, Bytes = 3, Kept = 4 };

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// Raw positioned writes: the journal's own bytes must not be observed.
std::error_code put_raw(int fd, std::uint64_t at,
                        std::initializer_list<std::span<const std::uint8_t>> pieces) {
  auto written = datafile::write_parts_unobserved(fd, at, std::span(pieces.begin(), pieces.size()));
  return written ? std::error_code() : written.error();
}

std::error_code put_raw(int fd, std::uint64_t at, std::span<const std::uint8_t> bytes) {
  return put_raw(fd, at, {bytes});
}

// A table file the journal guards or a rollback may remove: table.* and the
// staged or temporary siblings of table files.
bool table_file(const std::string& name) {
  return name.rfind("table.", 0) == 0 || name.rfind(".table.", 0) == 0;
}

// The descriptor to read or write a journaled file through.  table.lock is
// used through `lock_fd`, the descriptor this process holds it open with:
// closing a second descriptor of it would end this process's record locks.
// Returns -1 (errno set) when the file cannot be opened; `owned` says whether
// the caller closes it.
int entry_fd(const fs::path& dir, const std::string& name, int flags, int lock_fd, bool& owned) {
  owned = false;
  if (name == "table.lock") {
    if (lock_fd >= 0) return lock_fd;
    errno = EBADF;
    return -1;
  }
  // Written files are never reached through a link planted in their place.
  const int fd = flags == O_RDONLY ? ::open((dir / name).c_str(), flags | O_CLOEXEC)
                                   : datafile::open_nofollow(dir / name, flags);
  owned = fd >= 0;
  return fd;
}

}  // namespace

Journal::Journal(fs::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    listing_.insert(it->path().filename().string());
  }
  datafile::set_thread_write_observer(this);
}

Journal::~Journal() {
  datafile::set_thread_write_observer(nullptr);
  if (done_ || fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  (void)roll_back_journal(dir_, lock_fd_);
}

bool Journal::watched(const fs::path& path) const {
  return path.parent_path() == dir_ && listing_.count(path.filename().string()) != 0 &&
         path.filename() != kJournalName;
}

std::error_code Journal::append(std::uint8_t kind, const std::string& name, std::uint64_t a,
                                const std::vector<std::uint8_t>& bytes) {
  if (fd_ < 0) {
    // The journal file stays between flushes, its magic cleared at each
    // commit: overwriting a file of unchanged length syncs far faster than
    // creating one.  Entries of an earlier flush that remain past the end
    // carry another salt and end the replay.
    fd_ = datafile::open_nofollow(dir_ / kJournalName, O_RDWR | O_CREAT, 0666);
    if (fd_ < 0) return errno_code();
    salt_ = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint32_t>(::getpid()) << 16) ^ ++salt_count;
    std::string names;
    for (const std::string& n : listing_) names += n + '\n';
    ByteWriter head(/*little_endian=*/true);
    head.put_bytes(kMagic);
    head.put<std::uint32_t>(salt_);
    head.put<std::uint8_t>(Listing);
    head.put<std::uint32_t>(0);
    head.put<std::uint64_t>(0);
    head.put<std::uint64_t>(names.size());
    head.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(names.data()), names.size()));
    head.put<std::uint32_t>(kEntryEnd ^ salt_);
    if (std::error_code e = put_raw(fd_, 0, head.bytes())) return e;
    end_ = head.bytes().size();
  }
  // The old bytes are written from where they are: a copy of a large range
  // into the entry would cost as much as the write.
  ByteWriter head(/*little_endian=*/true);
  head.put<std::uint8_t>(kind);
  head.put<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
  head.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  head.put<std::uint64_t>(a);
  head.put<std::uint64_t>(bytes.size());
  ByteWriter tail(/*little_endian=*/true);
  tail.put<std::uint32_t>(kEntryEnd ^ salt_);
  const std::uint64_t size = head.bytes().size() + bytes.size() + tail.bytes().size();
  if (std::error_code e = put_raw(fd_, end_, {head.bytes(), bytes, tail.bytes()})) return e;
  end_ += size;
  unsynced_ = true;
  return {};
}

std::error_code Journal::sync() {
  if (!unsynced_) return {};
  if (::fdatasync(fd_) != 0) return errno_code();
  unsynced_ = false;
  return {};
}

std::error_code Journal::note_write(int fd, std::optional<std::string>& watched_name,
                                    std::uint64_t& old_size) {
  std::array<char, 4096> target{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return {};
  const fs::path path(std::string(target.data(), static_cast<std::size_t>(n)));
  if (path.parent_path() == dir_ && path.filename() == "table.lock") {
    lock_fd_ = fd;  // the lock file's own descriptor; its writer syncs it
  } else if (path.parent_path() == dir_ && path.filename() != kJournalName) {
    written_.insert(path.filename().string());
  }
  if (!watched(path)) return {};
  const std::string name = path.filename().string();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_code();
  const auto [known, first] = sized_.emplace(name, static_cast<std::uint64_t>(st.st_size));
  if (first) pending_.push_back({Size, name, known->second, {}});
  // Bytes past the old end need no copy and no journal of their own: the
  // old table never reads them, and a rollback cuts the file back to that
  // end, also when this flush itself wrote or extended the file past it.
  old_size = std::min<std::uint64_t>(known->second, static_cast<std::uint64_t>(st.st_size));
  watched_name = name;
  return {};
}

std::error_code Journal::before_unreferenced_write(int fd, std::uint64_t, std::uint64_t) {
  // Nothing the old table reaches changes: the write needs no copy, and
  // joins the journal's sizes when another write opens it.
  std::optional<std::string> name;
  std::uint64_t size = 0;
  return note_write(fd, name, size);
}

std::error_code Journal::before_write(int fd, std::uint64_t offset, std::uint64_t len) {
  std::optional<std::string> watched_name;
  std::uint64_t size = 0;
  if (std::error_code e = note_write(fd, watched_name, size)) return e;
  if (!watched_name) return {};
  const std::string& name = *watched_name;
  if (offset >= size || len == 0) return {};
  std::vector<std::uint8_t> old(static_cast<std::size_t>(std::min(len, size - offset)));
  auto got = datafile::read_at(fd, offset, old);
  if (!got) return got.error();
  old.resize(static_cast<std::size_t>(*got));
  // The synchronisation record alone (an empty flush) is one small write
  // that a kill cannot split: it opens no journal, but joins one that a
  // later overwrite opens.
  if (fd_ < 0 && name == "table.lock") {
    pending_.push_back({Bytes, name, offset, std::move(old)});
    return {};
  }
  if (std::error_code e = append_sizes()) return e;
  if (std::error_code e = append(Bytes, name, offset, old)) return e;
  return sync_once();
}

std::error_code Journal::append_sizes() {
  for (const JournalEntry& p : pending_) {
    if (std::error_code e = append(p.kind, p.name, p.a, p.bytes)) return e;
  }
  pending_.clear();
  return {};
}

std::error_code Journal::sync_once() {
  // On disk before the first byte is overwritten; later entries reach the
  // file (which outlives the process) before their writes.
  if (synced_once_) return {};
  synced_once_ = true;
  return sync();
}

std::error_code Journal::before_replace(const fs::path& path) {
  if (!watched(path)) return {};
  const std::string name = path.filename().string();
  // Even a full rewrite, which switches to new files by the rename of
  // table.dat, keeps the old table.dat: the synchronisation record written
  // after it must go back with it.
  if (!kept_.insert(name).second) return {};
  const fs::path keep = dir_ / fmt::format("{}.keep{}", kJournalName, keeps_.size());
  // A keep left by a flush killed after its commit is stale.
  (void)::unlink(keep.c_str());
  if (::link(path.c_str(), keep.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return errno_code();
  }
  keeps_.push_back(keep);
  // The link is on disk before the entry that names it.
  datafile::sync_dir(dir_);
  const std::string keep_name = keep.filename().string();
  if (std::error_code e = append_sizes()) return e;
  if (std::error_code e = append(Kept, name, 0, std::vector<std::uint8_t>(keep_name.begin(), keep_name.end()))) {
    return e;
  }
  return sync_once();
}

bool Journal::defer_remove(const fs::path& path) {
  deferred_.push_back(path);
  return true;
}

Result<void, FileIoError> Journal::commit() {
  if (done_) return {};
  datafile::set_thread_write_observer(nullptr);
  // The files written in place reach the disk before the commit point, so
  // that after a power loss either the journal still holds the old bytes or
  // the new ones are durable.  One sync per file changed; the record in
  // table.lock was synced by its writer when no journal is open.  A failure
  // leaves the journal to roll the flush back.
  bool created = false;
  for (const std::string& name : written_) {
    created = created || listing_.count(name) == 0;
    const fs::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A temporary file renamed since: write_atomic synced it.
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return FileIoError(path, errno_code());
    const bool synced = ::fdatasync(fd) == 0;
    const std::error_code e = synced ? std::error_code() : errno_code();
    ::close(fd);
    if (!synced) return FileIoError(path, e);
  }
  if (created) datafile::sync_dir(dir_);
  done_ = true;
  if (fd_ >= 0) {
    // Clearing the journal's magic and salt is the commit point, synced so
    // that it stays.  The entries behind them stay as they were: without the
    // magic nothing reads them, and the next flush's entries carry another
    // salt, so that a stale entry past their end ends the replay.  The length
    // is kept, so that no metadata changes.
    const std::vector<std::uint8_t> cleared(kMagic.size() + sizeof(std::uint32_t), 0);
    std::error_code e = put_raw(fd_, 0, cleared);
    if (!e && ::fdatasync(fd_) != 0) e = errno_code();
    ::close(fd_);
    fd_ = -1;
    if (e) return FileIoError(dir_ / kJournalName, e);
  }
  std::error_code ignored;
  for (const fs::path& p : deferred_) fs::remove(p, ignored);
  for (const fs::path& p : keeps_) fs::remove(p, ignored);
  return {};
}

fs::path journal_path(const fs::path& dir) { return dir / kJournalName; }

bool journal_hot(const fs::path& dir) {
  const int fd = ::open((dir / kJournalName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<std::uint8_t, kMagic.size()> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return got == static_cast<ssize_t>(head.size()) && head == kMagic;
}

namespace {

// The complete entries of a hot journal, in order (none when it holds no
// unfinished flush).  A torn entry was never followed by the change it
// guards: reading stops there.
Result<std::optional<std::vector<JournalEntry>>, FileIoError> read_entries(const fs::path& dir) {
  const fs::path journal = dir / kJournalName;
  if (!journal_hot(dir)) return std::optional<std::vector<JournalEntry>>();
  auto bytes = datafile::read_file(journal);
  if (!bytes) return FileIoError(journal, bytes.error());
  std::vector<JournalEntry> entries;
  ByteReader in(*bytes, /*little_endian=*/true);
  auto magic = in.bytes(kMagic.size());
  const bool valid = magic && std::equal(magic->begin(), magic->end(), kMagic.begin());
  auto salt = in.get<std::uint32_t>();
  if (!salt) return std::optional<std::vector<JournalEntry>>(std::move(entries));
  while (valid && in.remaining() > 0) {
    auto kind = in.get<std::uint8_t>();
    auto name_len = in.get<std::uint32_t>();
    if (!kind || !name_len || *name_len > in.remaining()) break;
    auto name = in.bytes(*name_len);
    auto a = in.get<std::uint64_t>();
    auto n = in.get<std::uint64_t>();
    if (!name || !a || !n || *n > in.remaining()) break;
    auto data = in.bytes(static_cast<std::size_t>(*n));
    auto end = in.get<std::uint32_t>();
    if (!data || !end || *end != (kEntryEnd ^ *salt)) break;
    std::string entry_name(name->begin(), name->end());
    if (entry_name.find('/') != std::string::npos) continue;  // never outside the directory
    entries.push_back({*kind, std::move(entry_name), *a,
                       std::vector<std::uint8_t>(data->begin(), data->end())});
  }
  return std::optional<std::vector<JournalEntry>>(std::move(entries));
}

}  // namespace

Result<void, FileIoError> roll_back_journal(const fs::path& dir, int lock_fd) {
  const fs::path journal = dir / kJournalName;
  QV_ASSIGN_OR_RETURN(std::optional<std::vector<JournalEntry>> read, read_entries(dir));
  if (!read) return {};
  const std::vector<JournalEntry>& entries = *read;
  // A restore that fails keeps the journal: removing it would leave the
  // table half written for good.
  std::error_code failed;
  auto note = [&](std::error_code e) {
    if (e && e != std::errc::no_such_file_or_directory && !failed) failed = e;
  };
  std::optional<std::set<std::string>> listing;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const fs::path path = dir / it->name;
    if (it->kind == Bytes) {
      bool owned = false;
      const int fd = entry_fd(dir, it->name, O_WRONLY, lock_fd, owned);
      if (fd < 0) {
        note(errno_code());
        continue;
      }
      note(put_raw(fd, it->a, it->bytes));
      if (::fsync(fd) != 0) note(errno_code());
      if (owned) ::close(fd);
    } else if (it->kind == Size) {
      const datafile::UniqueFd cut(datafile::open_nofollow(path, O_WRONLY));
      if (!cut.valid() || ::ftruncate(cut.get(), static_cast<off_t>(it->a)) != 0) note(errno_code());
    } else if (it->kind == Kept) {
      const fs::path keep = dir / std::string(it->bytes.begin(), it->bytes.end());
      if (::rename(keep.c_str(), path.c_str()) != 0) note(errno_code());
    } else if (it->kind == Listing) {
      listing.emplace();
      std::string names(it->bytes.begin(), it->bytes.end());
      std::size_t from = 0;
      for (std::size_t nl = names.find('\n'); nl != std::string::npos; nl = names.find('\n', from)) {
        listing->insert(names.substr(from, nl - from));
        from = nl + 1;
      }
    }
  }
  if (listing) {
    // Files the flush created go; the journal's own files last.
    std::error_code ec;
    std::vector<fs::path> extra;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!table_file(name) || name == kJournalName || name == "table.lock") continue;
      if (listing->count(name) != 0 || !it->is_regular_file(ec)) continue;
      extra.push_back(it->path());
    }
    for (const fs::path& p : extra) fs::remove(p, ec);
  }
  datafile::sync_dir(dir);
  if (failed) return FileIoError(journal, failed);
  if (::unlink(journal.c_str()) != 0) {
    return FileIoError(journal, errno_code());
  }
  datafile::sync_dir(dir);
  return {};
}

}  // namespace qv::table

namespace qv::table {

Result<void, FileIoError> recover_abandoned_journal(const std::filesystem::path& dir) {
  if (!journal_hot(dir)) return {};
  auto attached = lockfile::posix::attach(dir, 5, LockMode::Auto, /*create=*/false);
  if (!attached || !*attached) return {};
  lockfile::LockFileHandle handle = std::move(*attached);
  auto locked = handle->lock();
  if (!locked) return {};
  LockFile& file = **locked;
  // A lock this process holds already is its own store's business.
  if (file.no_lock_file() || file.write_locks_unavailable() || file.state() != LockState::None) return {};
  auto granted = file.acquire(true, 1);
  if (!granted || !*granted) return {};
  Result<void, FileIoError> rolled = roll_back_journal(dir, file.fd());
  (void)file.main_locker().try_flock(FileLocker::Unlock);
  file.set_state(LockState::None);
  return rolled;
}

}  // namespace qv::table

namespace qv::table {

bool journal_matches_disk(const fs::path& dir, int lock_fd) {
  auto read = read_entries(dir);
  if (!read) return false;
  if (!*read) return true;
  for (const JournalEntry& e : **read) {
    const fs::path path = dir / e.name;
    struct stat st {};
    if (e.kind == Bytes) {
      bool owned = false;
      const int fd = entry_fd(dir, e.name, O_RDONLY, lock_fd, owned);
      if (fd < 0) return false;
      const datafile::UniqueFd closer(owned ? fd : -1);
      std::vector<std::uint8_t> now(e.bytes.size());
      auto got = datafile::read_at(fd, e.a, now);
      if (!got || *got != now.size() || now != e.bytes) return false;
    } else if (e.kind == Size) {
      // Bytes appended past the old end are never read by the old table.
      if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < e.a) return false;
    } else if (e.kind == Kept) {
      struct stat kept {};
      const fs::path keep = dir / std::string(e.bytes.begin(), e.bytes.end());
      if (::stat(path.c_str(), &st) != 0 || ::stat(keep.c_str(), &kept) != 0 ||
          st.st_dev != kept.st_dev || st.st_ino != kept.st_ino) {
        return false;
      }
    }
  }
  return true;
}

Result<bool, LockFileError> acquire_read_lock(const fs::path& dir, LockFile& file, std::uint32_t nattempts) {
  auto io = [&](const LockFileError& e) { return LockFileError::of_table(dir.string(), e); };
  const int lock_fd = file.no_lock_file() ? -1 : file.fd();
  // A write lock of this process: its own flush may be under way.
  if (file.state() == LockState::Write || file.no_lock_file()) {
    auto got = file.acquire(false, nattempts);
    if (!got) return io(got.error());
    return *got;
  }
  // A few rounds: a hot journal found under the read lock has lost its
  // writer, and another reader may hold the lock only for a moment.
  constexpr int kRounds = 2;
  for (int round = 0;; ++round) {
    if (journal_hot(dir) && !file.write_locks_unavailable()) {
      // The first try does not queue; later ones ask the holders to let go.
      // A caller that may not wait (one attempt) never queues.
      auto got = file.acquire(true, round == 0 || nattempts == 1 ? 1 : 2);
      if (!got) return io(got.error());
      if (*got) {
        Result<void, FileIoError> rolled = roll_back_journal(dir, lock_fd);
        // Down to the read lock asked for, without letting go in between.
        auto shared = file.main_locker().try_flock(FileLocker::Shared);
        if (!shared) return io(shared.error());
        file.set_state(LockState::Read);
        if (!rolled && !journal_matches_disk(dir, lock_fd)) {
          (void)file.release_read();
          return LockFileError::half_written(dir.string(), rolled.error().path.string(), rolled.error().error);
        }
        return true;
      }
    }
    auto got = file.acquire(false, nattempts);
    if (!got) return io(got.error());
    if (!*got) return false;
    if (!journal_hot(dir)) return true;
    if (round + 1 < kRounds && !file.write_locks_unavailable()) {
      (void)file.release_read();
      continue;
    }
    // Read what is there when the interrupted flush changed nothing yet.
    if (journal_matches_disk(dir, lock_fd)) return true;
    (void)file.release_read();
    return LockFileError::half_written(dir.string());
  }
}

}  // namespace qv::table
