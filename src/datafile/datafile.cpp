// Buffer mapping, positioned I/O and atomic whole-file replacement.
#include "datafile/datafile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <climits>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <limits>

#include "datafile/dirs.h"
#include "datafile/fork_epoch.h"
#include "datafile/file_writer.h"
#include "datafile/leftovers.h"
#include "datafile/map_guard.h"
#include "datafile/shrunk_files.h"
#include "util/utf8.h"
#include "util/format.h"

namespace qv {
namespace datafile {

namespace {

// The inode number of `fd` for the recorder (0 when unknown).
std::uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Whether `recorder` is told of the operations performed.
bool recording(const OpRecorder* recorder) { return recorder != nullptr && recorder->records(); }

void record(OpRecorder* recorder, const FileOp& op) {
  if (recording(recorder)) recorder->record(op);
}

// The failure `e` of an operation on the open file `fd`, told to `recorder`.
std::error_code failed_on(OpRecorder* recorder, int fd, std::error_code e) {
  if (recorder != nullptr) recorder->failed(fd, e);
  return e;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);  // close errors are not actionable for read or lock descriptors
  }
  fd_ = fd;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

namespace {

class DataFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qv.datafile"; }
  std::string message(int code) const override {
    switch (static_cast<DataFileErrc>(code)) {
      case DataFileErrc::MapTooLong:
        return "memory map length overflows isize";
      case DataFileErrc::NotRegularFile:
        return "not a regular file";
      case DataFileErrc::UnexpectedEnd:
        return "unexpected end of file";
      case DataFileErrc::SymbolicLink:
        return "is a symbolic link, which no table file is written through";
    }
    return "unknown data file error";
  }
};

// The page size, asked of the system once per process.
std::uint64_t page_size() {
  static const std::uint64_t size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{4096};
  }();
  return size;
}

// madvise over [addr, addr + len) widened down to a page boundary; the advice
// is only a hint, so its failure is ignored.
void advise(const void* addr, std::uint64_t len, int advice) {
  auto start = reinterpret_cast<std::uintptr_t>(addr);
  std::uintptr_t aligned = start - start % page_size();
  std::uint64_t widened = len + (start - aligned);
  (void)::madvise(reinterpret_cast<void*>(aligned), static_cast<std::size_t>(widened), advice);
}

std::atomic<std::uint64_t> write_atomic_seq{0};

// Removes a file, ignoring failure (used to clean up after a failed write).
void remove_quietly(const std::filesystem::path& path, OpRecorder* recorder) { (void)remove_file(path, recorder); }

}  // namespace

const std::error_category& datafile_category() {
  static const DataFileCategory category;
  return category;
}

std::error_code make_error_code(DataFileErrc e) {
  return std::error_code(static_cast<int>(e), datafile_category());
}

int open_nofollow(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::error_code open_error(const std::filesystem::path& path, int err) {
  // ELOOP also names a loop of links further up the path: only a link at
  // the path itself is the refused one.
  struct stat st {};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return make_error_code(DataFileErrc::SymbolicLink);
  }
  return std::error_code(err, std::generic_category());
}

Result<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                            unsigned mode, OpRecorder* recorder) {
  // For the recorder: whether the open creates the file or cuts it.
  const bool existed = recording(recorder) && (flags & (O_CREAT | O_TRUNC)) != 0 && ::access(path.c_str(), F_OK) == 0;
  // A file opened for writing is never reached through a link planted in
  // its place.
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  int fd;
  if (writes) {
    fd = open_nofollow(path, flags, mode);
    if (fd < 0) return open_error(path, errno);
  } else {
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
  }
  if (recording(recorder) && (flags & O_CREAT) != 0 && !existed) {
    record(recorder, {FileOpKind::Create, path, {}, inode_of(fd)});
  } else if (recording(recorder) && (flags & O_TRUNC) != 0 && existed) {
    record(recorder, {FileOpKind::SetLength, path, {}, inode_of(fd), 0, 0});
  }
  return UniqueFd(fd);
}

Result<UniqueFd, std::error_code> open_read(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO fails here instead of waiting for a writer;
  // and nothing but a regular file, so that a device such as /dev/zero is
  // never read (or mapped) as a table file of unbounded length.
  QV_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_error_code(DataFileErrc::NotRegularFile);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return fd;
}

Result<UniqueFd, std::error_code> open_unnamed(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files answer one of these; any other
  // failure (no directory, no room, no permission) is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_error();
  static std::atomic<std::uint64_t> seq{0};
  const std::filesystem::path named = sibling_name(dir / "cells", "tmp", ::getpid(), seq.fetch_add(1));
  QV_ASSIGN_OR_RETURN(UniqueFd made, open_file(named, O_RDWR | O_CREAT | O_EXCL, 0600));
  if (::unlink(named.c_str()) != 0) return last_error();
  return made;
}

Result<std::uint64_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                               std::span<std::uint8_t> out) {
  std::uint64_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    ssize_t got = ::pread(fd, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;  // end of file
    done += static_cast<std::uint64_t>(got);
  }
  return done;
}

namespace {

// Writes of at least this many bytes start their way to the disk at once.
constexpr std::uint64_t kStartWritebackBytes = 1 << 20;

}  // namespace

Result<void, std::error_code> write_parts(int fd, std::uint64_t offset,
                                          std::span<const std::span<const std::uint8_t>> parts,
                                          Writeback writeback, OpRecorder* recorder) {
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (total > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - total) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::size_t part = 0;
  std::uint64_t skip = 0;  // bytes of parts[part] already written
  std::uint64_t done = 0;
  std::vector<iovec> iov;
  while (done < total) {
    iov.clear();
    for (std::size_t k = part; k < parts.size() && iov.size() < IOV_MAX; ++k) {
      const std::uint64_t from = k == part ? skip : 0;
      if (parts[k].size() == from) continue;
      iov.push_back({const_cast<std::uint8_t*>(parts[k].data() + from), parts[k].size() - from});
    }
    const ssize_t put = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return failed_on(recorder, fd, last_error());
    }
    if (put == 0) return failed_on(recorder, fd, std::make_error_code(std::errc::io_error));  // no progress: give up
    done += static_cast<std::uint64_t>(put);
    for (std::uint64_t left = static_cast<std::uint64_t>(put); left > 0;) {
      const std::uint64_t rest = parts[part].size() - skip;
      if (left >= rest) {
        left -= rest;
        ++part;
        skip = 0;
      } else {
        skip += left;
        left = 0;
      }
    }
  }
  if (recording(recorder)) {
    FileOp op{FileOpKind::Write, {}, {}, inode_of(fd), offset};
    op.bytes.reserve(static_cast<std::size_t>(total));
    for (const auto& p : parts) op.bytes.insert(op.bytes.end(), p.begin(), p.end());
    recorder->record(op);
  }
  if (writeback == Writeback::Start && total >= kStartWritebackBytes) {
    // The flush syncs every file it wrote at its end: a large write starts
    // on its way to the disk now, while the flush goes on with other work.
    // Only a hint; the sync at the end is what makes the bytes durable.
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(total), SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

Result<void, std::error_code> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                           Writeback writeback, OpRecorder* recorder) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return write_parts(fd, offset, one, writeback, recorder);
}

namespace {

// Syncs `fd` through `sync` (fsync or fdatasync), retrying while interrupted
// by a signal.
Result<void, std::error_code> sync_with(int fd, int (*sync)(int), OpRecorder* recorder) {
  while (sync(fd) != 0) {
    if (errno != EINTR) return failed_on(recorder, fd, last_error());
  }
  if (recording(recorder)) record(recorder, {FileOpKind::Sync, {}, {}, inode_of(fd)});
  return {};
}

}  // namespace

Result<void, std::error_code> sync_fd(int fd, OpRecorder* recorder) { return sync_with(fd, ::fsync, recorder); }

Result<void, std::error_code> sync_data(int fd, OpRecorder* recorder) {
  return sync_with(fd, ::fdatasync, recorder);
}

Result<FileSize, std::error_code> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return FileSize{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size)};
}

namespace {
// UINT64_MAX: no figure set; ask the file system.
std::atomic<std::uint64_t> free_bytes_for_tests{UINT64_MAX};
}  // namespace

void set_free_bytes_for_tests(std::optional<std::uint64_t> bytes) {
  free_bytes_for_tests.store(bytes.value_or(UINT64_MAX), std::memory_order_relaxed);
}

Result<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) {
  if (const std::uint64_t set = free_bytes_for_tests.load(std::memory_order_relaxed); set != UINT64_MAX) return set;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return last_error();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                             &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = 0;
  if (pages <= 0 || page <= 0 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes)) {
    return 0;
  }
  return bytes;
}

std::optional<std::filesystem::path> fd_path(int fd) {
  std::array<char, 4096> target{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(n)));
}

Result<void, std::error_code> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          OpRecorder* recorder) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  record(recorder, {FileOpKind::Rename, from, to});
  return {};
}

Result<void, std::error_code> link_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                        OpRecorder* recorder) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  record(recorder, {FileOpKind::Link, from, to});
  return {};
}

Result<void, std::error_code> remove_file(const std::filesystem::path& path, OpRecorder* recorder) {
  if (::unlink(path.c_str()) != 0) return last_error();
  record(recorder, {FileOpKind::Remove, path});
  return {};
}

Result<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(UniqueFd fd, open_read(path));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  std::uint64_t offset = 0;
  for (;;) {
    QV_ASSIGN_OR_RETURN(std::uint64_t got, read_at(fd.get(), offset, chunk));
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
    offset += got;
  }
  return out;
}

}  // namespace datafile

std::string FileIoError::message() const {
  // The system's "Cannot allocate memory" reads as a fault of the file: say
  // what ran out, and how large the file is beside what the process may use.
  if (memory_refused()) {
    return fmt::format("{}: {}", path.string(), datafile::memory_refusal(path, asked_bytes));
  }
  return fmt::format("{}: {}", path.string(), error.message());
}

// The mapping of one whole file; unmapped when the last Buffer or keep_alive()
// reference goes.
struct Buffer::Region {
  Region(void* a, std::uint64_t l, std::uint64_t group) : addr(a), len(l) { datafile::watch_mapping(a, l, group); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    datafile::unwatch_mapping(addr);
    ::munmap(addr, static_cast<std::size_t>(len));
  }
  void* addr;
  std::uint64_t len;
};

// A file read in windows: the descriptor stays open for the windows and
// the positioned reads; the last two windows mapped are kept for the views
// that follow them, so that a walk through the file maps each window once,
// also when it takes turns between two places (a cell and the text it
// points to).
struct Buffer::WindowedFile {
  // The stretch one window covers at first.  Views that cross a window's
  // end get a mapping of their own.
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{16} << 20;
  // The size windows take once the address space left had no room for a
  // larger one: small, so that the two kept leave the room to the reads
  // and writes beside them.
  static constexpr std::uint64_t kSmallWindowBytes = std::uint64_t{1} << 20;

  WindowedFile(datafile::UniqueFd f, std::uint64_t s, std::uint64_t g) : fd(std::move(f)), size(s), group(g) {}

  Result<std::shared_ptr<const Region>, std::error_code> map(std::uint64_t offset, std::uint64_t length) const {
    void* addr = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd.get(),
                        static_cast<off_t>(offset));
    if (addr == MAP_FAILED) return datafile::last_error();
    datafile::advise(addr, length, MADV_SEQUENTIAL);
    return std::make_shared<const Region>(addr, length, group);
  }

  // The window that holds offset with the window size now.
  std::uint64_t window_at(std::uint64_t offset) const { return offset / window_bytes * window_bytes; }

  datafile::UniqueFd fd;
  std::uint64_t size;
  std::uint64_t group;
  std::mutex mutex;  // guards the members below
  // The size of the windows mapped from now on: small once the address
  // space left had no room for one, so that a tight room maps small
  // windows that later views reuse, rather than a mapping of each view's
  // own after two refused windows.
  std::uint64_t window_bytes = kWindowBytes;
  // The windows mapped last, the most recent first, and where they start.
  std::array<std::shared_ptr<const Region>, 2> recent;
  std::array<std::uint64_t, 2> recent_at{};
};

namespace {

// The address space the process maps now (VmSize), or nothing when it
// cannot be read.
std::optional<std::uint64_t> mapped_now() {
  const datafile::UniqueFd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (statm.get() < 0) return std::nullopt;
  std::array<char, 64> text{};
  const ssize_t got = ::read(statm.get(), text.data(), text.size() - 1);
  if (got <= 0) return std::nullopt;
  std::uint64_t pages = 0;
  for (ssize_t k = 0; k < got && text[static_cast<std::size_t>(k)] >= '0' && text[static_cast<std::size_t>(k)] <= '9'; ++k) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[static_cast<std::size_t>(k)] - '0');
  }
  return pages * datafile::page_size();
}

// Whether a mapping of `size` bytes would take too much of the address
// space the process may use: a quarter of its limit, or half of what the
// limit leaves, so that reads and results keep room beside it.  The
// quarter alone let a file take nearly all of a tight room, and the
// statement reading it then failed for want of a few megabytes.  No
// limit: never.
bool too_large_to_map(std::uint64_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const auto most = static_cast<std::uint64_t>(limit.rlim_cur);
  if (size > most / 4) return true;
  const std::uint64_t used = mapped_now().value_or(0);
  return size > (used < most ? most - used : 0) / 2;
}

}  // namespace

// The whole-file mappings alive in this process, by file: a file opened
// again while a mapping of it is alive (a write statement's fresh open of
// the table its caller holds, a second handle) shares that mapping rather
// than taking the file's size of address space once more.  Two shared
// mappings of one file show the same bytes, so the sharing changes nothing
// a reader sees; a mapping is shared only while the file keeps its length
// and none of its pages was found past the file's end.  A live mapping
// keeps its file, so its number names no other file meanwhile.  The child
// of a fork starts with none.
struct Buffer::WholeMappings {
  struct Key {
    dev_t dev;
    ino_t ino;
    std::uint64_t group;
    auto operator<=>(const Key&) const = default;
  };
  std::mutex mutex;
  std::map<Key, std::weak_ptr<const Region>> by_file;
  std::size_t sweep_at = 64;  // entries past which the expired are dropped
};

Buffer::WholeMappings& Buffer::whole_mappings() { return datafile::per_process<WholeMappings>(); }

std::shared_ptr<const Buffer::Region> Buffer::shared_whole(const struct stat& st, std::uint64_t group) {
  WholeMappings& known = whole_mappings();
  const std::lock_guard lock(known.mutex);
  auto found = known.by_file.find({st.st_dev, st.st_ino, group});
  if (found == known.by_file.end()) return nullptr;
  std::shared_ptr<const Region> region = found->second.lock();
  if (!region || region->len != static_cast<std::uint64_t>(st.st_size) || datafile::mapping_shrunk(region->addr)) {
    return nullptr;
  }
  return region;
}

void Buffer::share_whole(const struct stat& st, std::uint64_t group, const std::shared_ptr<const Region>& region) {
  WholeMappings& known = whole_mappings();
  const std::lock_guard lock(known.mutex);
  known.by_file[{st.st_dev, st.st_ino, group}] = region;
  if (known.by_file.size() < known.sweep_at) return;
  std::erase_if(known.by_file, [](const auto& entry) { return entry.second.expired(); });
  known.sweep_at = std::max<std::size_t>(64, 2 * known.by_file.size());
}

Result<Buffer, std::error_code> Buffer::from_file(datafile::UniqueFd file, std::uint64_t group, Windows windows) {
  // `file` is owned here, so every return below closes it (but for a
  // windowed buffer, which keeps it).
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return datafile::last_error();
  if (st.st_size == 0) return Buffer();
  if (st.st_size < 0) return make_error_code(datafile::DataFileErrc::MapTooLong);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (std::shared_ptr<const Region> shared = shared_whole(st, group)) {
    const auto* data = static_cast<const std::uint8_t*>(shared->addr);
    return Buffer(std::move(shared), data, size);
  }
  const bool may_window = windows == Windows::Allowed;
  bool in_windows = may_window && too_large_to_map(size);
  void* addr = MAP_FAILED;
  if (!in_windows) {
    addr = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.get(), 0);
    if (addr == MAP_FAILED && !(may_window && errno == ENOMEM)) return datafile::last_error();
    in_windows = addr == MAP_FAILED;
  }
  if (in_windows) {
    Buffer windowed;
    windowed.windows_ = std::make_shared<WindowedFile>(std::move(file), size, group);
    windowed.size_ = size;
    return windowed;
  }
  auto region = std::make_shared<const Region>(addr, size, group);
  datafile::name_watched_mapping(addr, file.get());
  share_whole(st, group, region);
  datafile::advise(addr, size, MADV_SEQUENTIAL);
  return Buffer(std::move(region), static_cast<const std::uint8_t*>(addr), size);
}

Result<Buffer::View, std::error_code> Buffer::view(std::uint64_t offset, std::uint64_t length) const {
  if (offset > size_ || size_ - offset < length) return make_error_code(datafile::DataFileErrc::UnexpectedEnd);
  if (length == 0) return View{};
  if (windows_ == nullptr) return View{bytes().subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)), region_};
  WindowedFile& file = *windows_;
  std::shared_ptr<const Region> region;
  std::uint64_t region_at = 0;
  std::unique_lock lock(file.mutex);
  for (std::size_t k = 0; k < file.recent.size(); ++k) {
    if (!file.recent[k] || offset < file.recent_at[k] || offset + length > file.recent_at[k] + file.recent[k]->len) {
      continue;
    }
    region = file.recent[k];
    region_at = file.recent_at[k];
    if (k > 0) {
      std::swap(file.recent[0], file.recent[k]);
      std::swap(file.recent_at[0], file.recent_at[k]);
    }
    break;
  }
  while (!region) {
    region_at = file.window_at(offset);
    const std::uint64_t bytes = file.window_bytes;
    if (offset + length > region_at + bytes) {
      lock.unlock();
      return view_alone(offset, length);
    }
    auto mapped = file.map(region_at, std::min(bytes, size_ - region_at));
    if (!mapped && mapped.error() == std::errc::not_enough_memory) {
      // Short of address space: the windows kept go first (views still
      // held keep theirs), then the windows become small; when even a
      // small one finds no room, the range alone is mapped.
      file.recent = {};
      mapped = file.map(region_at, std::min(bytes, size_ - region_at));
      if (!mapped && mapped.error() == std::errc::not_enough_memory) {
        if (bytes <= WindowedFile::kSmallWindowBytes) {
          lock.unlock();
          return view_alone(offset, length);
        }
        file.window_bytes = WindowedFile::kSmallWindowBytes;
        continue;
      }
    }
    if (!mapped) return std::move(mapped).error();
    region = std::move(mapped).value();
    file.recent[1] = std::move(file.recent[0]);
    file.recent_at[1] = file.recent_at[0];
    file.recent[0] = region;
    file.recent_at[0] = region_at;
  }
  lock.unlock();
  const auto* start = static_cast<const std::uint8_t*>(region->addr) + (offset - region_at);
  return View{{start, static_cast<std::size_t>(length)}, std::move(region)};
}

Result<Buffer::View, std::error_code> Buffer::view_alone(std::uint64_t offset, std::uint64_t length) const {
  // A mapping of its own, from the page the range starts in.
  const std::uint64_t map_at = offset - offset % datafile::page_size();
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const Region> region, windows_->map(map_at, offset + length - map_at));
  const auto* start = static_cast<const std::uint8_t*>(region->addr) + (offset - map_at);
  return View{{start, static_cast<std::size_t>(length)}, std::move(region)};
}

std::uint64_t Buffer::view_mapping_bytes(std::uint64_t offset, std::uint64_t length) const {
  if (windows_ == nullptr || length == 0 || offset > size_ || size_ - offset < length) return 0;
  // As view() maps: the window that holds the range, else the range from
  // the page it starts in.
  std::uint64_t window_at = 0;
  std::uint64_t window_bytes = 0;
  {
    const std::lock_guard lock(windows_->mutex);
    window_at = windows_->window_at(offset);
    window_bytes = windows_->window_bytes;
  }
  if (offset + length <= window_at + window_bytes) return std::min(window_bytes, size_ - window_at);
  return offset + length - (offset - offset % datafile::page_size());
}

Result<void, std::error_code> Buffer::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > size_ || size_ - offset < out.size()) return make_error_code(datafile::DataFileErrc::UnexpectedEnd);
  if (out.empty()) return {};
  if (windows_ == nullptr) {
    std::memcpy(out.data(), data_ + offset, out.size());
    return {};
  }
  QV_ASSIGN_OR_RETURN(std::uint64_t got, datafile::read_at(windows_->fd.get(), offset, out));
  if (got != out.size()) return make_error_code(datafile::DataFileErrc::UnexpectedEnd);
  return {};
}

void Buffer::drop_pages() const {
  if (region_) datafile::release_pages(bytes());
}

namespace datafile {

std::string memory_limits() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return fmt::format("the process may use {} bytes of address space", limit.rlim_cur);
  }
  return fmt::format("the machine has {} bytes of memory", physical_memory_bytes());
}

std::string memory_refusal(const std::filesystem::path& file, std::uint64_t asked_bytes) {
  // Said of reads and writes alike: the system ran out, not the file.  The
  // amount is what the refused mapping asked for; the file's size is said as
  // what the file holds, never as a need it is not.
  struct stat st {};
  const bool sized = ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
  const auto size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (asked_bytes > 0 && asked_bytes == size) {
    return fmt::format("not enough memory or address space left to map this file whole ({} bytes asked for); {}",
                       asked_bytes, memory_limits());
  }
  std::string text = asked_bytes > 0
                         ? fmt::format("not enough memory or address space to map {} bytes of this file", asked_bytes)
                         : std::string("not enough memory or address space left to work on this file");
  if (sized) text += fmt::format(", which holds {} bytes", size);
  return text + "; " + memory_limits();
}

}  // namespace datafile

namespace datafile {

void release_pages(std::span<const std::uint8_t> bytes) { advise(bytes.data(), bytes.size(), MADV_DONTNEED); }

bool start_helper_thread(pthread_t& thread, std::size_t stack_bytes, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
  // The new thread inherits the mask in force when it is made.
  sigset_t all;
  sigset_t kept;
  ::sigfillset(&all);
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &kept) == 0;
  const bool started = ::pthread_create(&thread, &attr, run, arg) == 0;
  if (masked) (void)::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  (void)::pthread_attr_destroy(&attr);
  return started;
}

void drop_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMax || length > kMax - offset) return;
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

void advise_huge_pages(std::span<std::uint8_t> bytes) {
  const std::uintptr_t page = page_size();
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// One piece of memory to populate, on a thread of its own.
struct PopulatePiece {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
};

void populate_piece(const PopulatePiece& piece) {
#ifdef MADV_POPULATE_WRITE
  // Refused (an older system, no memory to spare): left to the writes.
  if (piece.to > piece.from) (void)::madvise(reinterpret_cast<void*>(piece.from), piece.to - piece.from, MADV_POPULATE_WRITE);
#else
  (void)piece;
#endif
}

void* populate_thread(void* arg) {
  populate_piece(*static_cast<const PopulatePiece*>(arg));
  return nullptr;
}

}  // namespace

void populate_pages(std::span<std::uint8_t> bytes) {
  // No huge pages: where memory is full of cached files (the rule on a
  // machine that reads large tables) a huge page is made by compacting
  // memory on the spot, which took 2-10x the time of small pages faulted
  // in by a few threads.
  //
  // Below this a single thread's faults cost little beside a thread start.
  constexpr std::uintptr_t kParallelFrom = std::uintptr_t{8} << 20;
  constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;  // each thread's share a multiple of this
  constexpr std::size_t kThreads = 4;
  // The helpers need next to no stack: a small one each, so that they cost
  // no address space to speak of under a limit.
  constexpr std::size_t kHelperStack = std::size_t{64} << 10;
  const std::uintptr_t page = page_size();
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end <= begin || end - begin < kParallelFrom) return;
  const std::uintptr_t share = ((end - begin) / kThreads + kPiece - 1) & ~(kPiece - 1);
  std::array<PopulatePiece, kThreads> pieces{};
  for (std::size_t k = 0; k < kThreads; ++k) {
    pieces[k].from = std::min(end, begin + k * share);
    pieces[k].to = k + 1 == kThreads ? end : std::min(end, pieces[k].from + share);
  }
  std::array<pthread_t, kThreads> helpers{};
  std::array<bool, kThreads> started{};
  for (std::size_t k = 1; k < kThreads; ++k) {
    started[k] = start_helper_thread(helpers[k], kHelperStack, populate_thread, &pieces[k]);
  }
  // The pieces no thread took (none to spare) are done here.
  for (std::size_t k = 0; k < kThreads; ++k) {
    if (!started[k]) populate_piece(pieces[k]);
  }
  for (std::size_t k = 1; k < kThreads; ++k) {
    if (started[k]) (void)::pthread_join(helpers[k], nullptr);
  }
}

Result<void, std::error_code> StreamOut::finish() {
  if (!buffer_.empty()) {
    QV_TRY(out_.write(at_, buffer_));
    at_ += buffer_.size();
    buffer_.clear();
  }
  // Zeros left as a hole at the end: the file is given its length.
  if (hole_end_ != 0 && hole_end_ == at_) {
    auto extended = set_length(out_.fd, {}, at_, out_.recorder);
    if (!extended) return extended.error().error;
    hole_end_ = 0;
  }
  return {};
}

Result<void, std::error_code> StreamOut::put(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) QV_TRY(finish());
  if (bytes.size() >= kBufferBytes) {
    QV_TRY(out_.write(at_, bytes));
    at_ += bytes.size();
    return {};
  }
  if (buffer_.capacity() < kBufferBytes) buffer_.reserve(static_cast<std::size_t>(kBufferBytes));
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, std::error_code> StreamOut::zeros(std::uint64_t count) {
  // A long run of zeros past the file's end is not written: the file reads
  // zeros there once it reaches past them (a hole where the file system
  // keeps one), so a new raster of zeros costs no writes of its bytes.
  if (count >= kBufferBytes) {
    QV_TRY(finish());
    struct stat st {};
    if (::fstat(out_.fd, &st) != 0) return last_error();
    if (static_cast<std::uint64_t>(st.st_size) <= at_) {
      at_ += count;
      hole_end_ = at_;
      return {};
    }
  }
  while (count > 0) {
    const std::uint64_t room = kBufferBytes - buffer_.size();
    const std::uint64_t n = std::min(count, room);
    buffer_.resize(buffer_.size() + static_cast<std::size_t>(n), 0);
    count -= n;
    if (buffer_.size() == kBufferBytes) QV_TRY(finish());
  }
  return {};
}

Result<Buffer, FileIoError> map_file(const std::filesystem::path& path, Buffer::Windows windows) {
  auto fd = open_read(path);
  if (!fd) return FileIoError(path, fd.error());
  struct stat st {};
  const bool sized = ::fstat(fd->get(), &st) == 0 && st.st_size > 0;
  auto buffer = Buffer::from_file(std::move(*fd), mapping_group(path.parent_path()), windows);
  if (!buffer) {
    FileIoError error(path, buffer.error());
    // Only a mapping of the whole file is refused for want of memory here
    // (a file that may be read in windows is, instead): it asked for the
    // file's length.
    if (error.error == std::errc::not_enough_memory && sized) error.asked_bytes = static_cast<std::uint64_t>(st.st_size);
    return error;
  }
  return std::move(*buffer);
}

std::filesystem::path sibling_name(const std::filesystem::path& target, std::string_view role,
                                   std::int64_t pid, std::uint64_t seq) {
  const std::string tail = fmt::format(".quorvel-{}-{}-{}", role, pid, seq);
  std::string name = target.filename().native();
  // "." in front and the tail behind: what is left of the limit is the
  // name's.  A cut that lands inside a UTF-8 sequence moves back to its start.
  const std::size_t room = kNameMaxBytes > tail.size() + 1 ? kNameMaxBytes - tail.size() - 1 : 0;
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / fmt::format(".{}{}", name, tail);
}

std::filesystem::path temp_sibling(const std::filesystem::path& path, std::int64_t pid,
                                   std::uint64_t seq) {
  std::filesystem::path last = path.filename();
  std::string name = "file";
  if (!last.empty() && last != "." && last != "..") name = utf8_lossy(last.native());
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return sibling_name(dir / name, "tmp", pid, seq);
}

Result<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes, Durability durability,
                                           OpRecorder* recorder) {
  return write_atomic_with(path, [bytes](const FileOut& out) { return out.write(0, bytes); }, durability, recorder);
}

Result<void, std::error_code> write_atomic_with(const std::filesystem::path& path,
                                                const std::function<Result<void, std::error_code>(const FileOut&)>& fill,
                                                Durability durability, OpRecorder* recorder) {
  const bool sync = durability != Durability::Unsynced;
  std::uint64_t seq = write_atomic_seq.fetch_add(1);
  std::filesystem::path tmp = temp_sibling(path, ::getpid(), seq);

  // On failure nothing was created.
  QV_ASSIGN_OR_RETURN(UniqueFd fd, open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666, recorder));
  // Held until the temporary file has its final name: what a killed process
  // left is told from a file still being written (leftovers.h).
  const ItemLock held = ItemLock::of_fd(fd.get());

  auto written = fill(FileOut{fd.get(), sync ? Writeback::Start : Writeback::Leave, recorder});
  // Sync before the rename: otherwise a power loss after the rename can leave
  // the target empty, with the old contents already gone.
  if (written && sync) written = sync_fd(fd.get(), recorder);
  if (written && ::close(fd.release()) != 0) written = last_error();
  if (!written) {
    fd.reset();
    remove_quietly(tmp, recorder);
    return written.error();
  }
  if (auto renamed = rename_file(tmp, path, recorder); !renamed) {
    remove_quietly(tmp, recorder);
    return renamed.error();
  }
  // Make the rename itself durable.  The new file is in place whatever
  // happens here, so a directory that cannot be opened or synced (some file
  // systems refuse fsync on directories) is not reported as a failure.
  if (durability != Durability::Synced) return {};
  std::filesystem::path dir = path.parent_path();
  sync_dir(dir.empty() ? std::filesystem::path(".") : dir, recorder);
  return {};
}

void sync_dir(const std::filesystem::path& dir, OpRecorder* recorder) {
  auto opened = open_dir(dir);
  if (!opened) return;
  const UniqueFd dir_owner = std::move(*opened);
  int synced;
  do {
    synced = ::fsync(dir_owner.get());
  } while (synced != 0 && errno == EINTR);
  if (synced == 0) record(recorder, {FileOpKind::SyncDir, dir});
}

std::filesystem::path data_file_name(const std::filesystem::path& dir, std::uint64_t seq,
                                     std::string_view suffix) {
  return dir / fmt::format("table.f{}{}", seq, suffix);
}

std::string io_text(const std::filesystem::path& path, const std::error_code& ec) {
  return FileIoError(path, ec).message();
}

Result<UniqueFd, FileIoError> open_rw(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDWR);
  if (!fd) return FileIoError(path, fd.error());
  return std::move(fd).value();
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

Result<void, FileIoError> set_length(int fd, const std::filesystem::path& path, std::uint64_t length,
                                     OpRecorder* recorder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileIoError(path, last_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == length) return {};
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return FileIoError(path, std::make_error_code(std::errc::invalid_argument));
  }
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return FileIoError(path, failed_on(recorder, fd, last_error()));
  }
  record(recorder, {FileOpKind::SetLength, path, {}, static_cast<std::uint64_t>(st.st_ino), 0, length});
  return {};
}

Result<std::vector<std::uint8_t>, FileIoError> read_at(int fd, const std::filesystem::path& path,
                                                       std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  auto got = read_at(fd, offset, out);
  if (!got) return FileIoError(path, got.error());
  if (*got != length) return FileIoError(path, make_error_code(DataFileErrc::UnexpectedEnd));
  return out;
}

}  // namespace datafile
}  // namespace qv

namespace qv::datafile {

namespace {

class DirectWriter final : public FileWriter {
 public:
  Result<void, std::error_code> write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return write_all_at(fd, offset, bytes);
  }
  Result<void, std::error_code> sync(int fd) override { return sync_fd(fd); }
  Result<void, std::error_code> done(int) override { return {}; }
};

}  // namespace

FileWriter& direct_writer() {
  static DirectWriter writer;
  return writer;
}

}  // namespace qv::datafile
