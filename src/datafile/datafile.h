// Data files of a table directory: read-only views of whole files, whole-file
// replacement by rename, and the few positioned-I/O helpers the lock file and
// the writers share.  This folder, src/flushgate/ and src/lockfile/ are the
// only code that makes system calls on table files.
//
// - UniqueFd: the one owner of an open descriptor.
// - Buffer: the bytes of one file, a shared read-only mapping (or, for an
//   empty file, an owned empty range).  Copies share the mapping.
// - FileIoError: a system I/O error with the path it happened on.
// - write_atomic: write a temporary sibling, sync it, rename it over the
//   target, sync the directory.
//
// Plain file I/O: a write is made when it is called, and no state is kept
// between calls.  The functions that change a file or a directory take an
// optional OpRecorder (op_recorder.h) and tell it what they did.
//
// System errors travel as std::error_code (generic category: the errno value,
// whose message() is the platform's text); the callers add the path.
#pragma once

#include <sys/stat.h>

#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "datafile/op_recorder.h"
#include "util/result.h"

namespace qv {

namespace datafile {

/// Owns one open file descriptor and closes it when dropped.  Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The error code of the current errno, in the generic category.
std::error_code last_error();

/// Errors of this module that have no errno value.
enum class DataFileErrc {
  MapTooLong = 1,      // the file is longer than a mapping can address
  NotRegularFile = 2,  // a FIFO, device, directory or socket where a file was expected
  UnexpectedEnd = 3,   // a file that ends before the bytes asked for
  SymbolicLink = 4,    // a symbolic link where a file is opened for writing
};
const std::error_category& datafile_category();
std::error_code make_error_code(DataFileErrc e);

/// Opens `path` with `flags` (close-on-exec added) and, when creating, `mode`,
/// retrying while interrupted by a signal.  An open for writing (or creating)
/// never follows a symbolic link at `path`: a link planted in a table
/// directory would carry the write to a file outside it.  Such a link fails
/// with DataFileErrc::SymbolicLink (links further up the path are followed).
/// `recorder` hears of a file created or cut by the open.
Result<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                            unsigned mode = 0, OpRecorder* recorder = nullptr);

/// ::open for writing without following a symbolic link at `path`, for the
/// callers that hold their own error handling: O_NOFOLLOW and close-on-exec
/// are added; -1 with errno set on failure (ELOOP for a link).
int open_nofollow(const std::filesystem::path& path, int flags, unsigned mode = 0);

/// The error of an open that open_nofollow (or open_file) refused: a
/// symbolic link at `path` becomes DataFileErrc::SymbolicLink, any other
/// errno the system's error.
std::error_code open_error(const std::filesystem::path& path, int err);

/// Opens `path` read-only (close-on-exec).  Only a regular file (or a
/// symbolic link to one) is opened; anything else gives
/// DataFileErrc::NotRegularFile at once, without waiting for a FIFO's writer.
Result<UniqueFd, std::error_code> open_read(const std::filesystem::path& path);

/// A new file with no name, for reading and writing, on the file system of
/// directory `dir`: made unnamed there (O_TMPFILE), or, where the file
/// system cannot, made as a hidden sibling (sibling_name, role "tmp") and
/// its name removed at once.  Nothing of it stays once the descriptor is
/// closed or the process ends.
Result<UniqueFd, std::error_code> open_unnamed(const std::filesystem::path& dir);

/// Reads up to out.size() bytes at `offset`, continuing short reads and
/// retrying interrupted ones; returns the number read (less only at the end of
/// the file).
Result<std::uint64_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                               std::span<std::uint8_t> out);

/// Whether a large write starts its way to the disk at once: worth it for a
/// file that will be synced, wasted on one that will not (a scratch file
/// removed unsynced would first have to wait for those disk writes).
enum class Writeback : std::uint8_t { Start, Leave };

/// Writes all of `bytes` at `offset`, continuing short writes and retrying
/// interrupted ones.
Result<void, std::error_code> write_all_at(int fd, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes,
                                           Writeback writeback = Writeback::Start,
                                           OpRecorder* recorder = nullptr);

/// Writes `parts` one after the other from `offset`, in as few calls as the
/// kernel takes them, continuing short writes and retrying interrupted ones.
Result<void, std::error_code> write_parts(int fd, std::uint64_t offset,
                                          std::span<const std::span<const std::uint8_t>> parts,
                                          Writeback writeback = Writeback::Start,
                                          OpRecorder* recorder = nullptr);

/// Syncs the file's data to disk, retrying while interrupted by a signal.
Result<void, std::error_code> sync_fd(int fd, OpRecorder* recorder = nullptr);
/// Syncs the file's data and its length (not its other metadata: fdatasync),
/// retrying while interrupted by a signal.
Result<void, std::error_code> sync_data(int fd, OpRecorder* recorder = nullptr);

/// The identity and length of an open file.
struct FileSize {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
};
Result<FileSize, std::error_code> file_size(int fd);

/// The bytes an unprivileged writer may still add to the file system that
/// holds `path` (the blocks free to it times the block size).
Result<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path);

/// For the test suite only: makes free_bytes answer `bytes` for every path
/// (none: ask the file system again), so that a full disk can be shown
/// without filling one.
void set_free_bytes_for_tests(std::optional<std::uint64_t> bytes);

/// The bytes of physical memory this machine has, or 0 when the system
/// cannot tell.
std::uint64_t physical_memory_bytes();

/// What an access to `file` refused for want of memory or address space says
/// after the path: that the memory ran out, the bytes the access asked for
/// (`asked_bytes`, when known: not 0), the file's size and what the process
/// may use.
std::string memory_refusal(const std::filesystem::path& file, std::uint64_t asked_bytes = 0);
/// What the process may use: "the process may use {n} bytes of address
/// space" under a limit, else "the machine has {n} bytes of memory".
std::string memory_limits();

/// The path an open descriptor was opened by (as the system reports it now),
/// or nothing when the system cannot tell.
std::optional<std::filesystem::path> fd_path(int fd);

/// Renames `from` to `to`, replacing `to`; no sync.
Result<void, std::error_code> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          OpRecorder* recorder = nullptr);
/// Makes `to` a second name of the file `from` (a hard link); no sync.
Result<void, std::error_code> link_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                        OpRecorder* recorder = nullptr);
/// Removes the name `path`; no sync.
Result<void, std::error_code> remove_file(const std::filesystem::path& path, OpRecorder* recorder = nullptr);

/// Reads a whole file into memory.  For small files only (table.lock); data
/// files are mapped through Buffer instead.
Result<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace datafile

/// A system I/O error together with the path it happened on.
struct FileIoError {
  FileIoError(std::filesystem::path p, std::error_code e) : path(std::move(p)), error(e) {}
  FileIoError(std::filesystem::path p, std::error_code e, std::uint64_t asked)
      : path(std::move(p)), error(e), asked_bytes(asked) {}

  std::filesystem::path path;  // copied from the caller's path
  std::error_code error;       // errno value or a DataFileErrc
  std::uint64_t asked_bytes = 0;  // what a refused mapping asked for; 0 when not known
  /// Whether the system refused the access for want of memory or address
  /// space: what message() words as such, and what the operations above
  /// pass on as their own refusal.
  bool memory_refused() const { return error == std::errc::not_enough_memory; }
  /// "{path}: {system text}", or for a refusal for want of memory the
  /// path and memory_refusal().
  std::string message() const;
};

/// Read-only bytes of one data file: a shared read-only mapping of the whole
/// file, or an owned empty range for an empty file (a zero-length mapping is
/// refused by the system), or, for a file too large for the address space
/// the process may use, a file read in windows (see Windows below).  The
/// length is the file size when the buffer was made; later changes of the
/// file's size are not followed.  A mapping stays readable, showing the old
/// bytes, after the file is replaced by rename (a windowed buffer keeps the
/// file open, which has the same effect).
///
/// Copying a Buffer is cheap and shares the mapping; the mapping is unmapped
/// when the last copy (or keep_alive() reference) goes.  Immutable, so any
/// number of threads may read it at once.
class Buffer {
 public:
  /// Whether the caller reads the buffer through view() and read(), and so
  /// takes a file in windows when mapping it whole would use too much of the
  /// address space the process may use (RLIMIT_AS): a quarter of it, or
  /// more than is left.  Callers that use data() and bytes() ask Whole.
  enum class Windows : std::uint8_t { Whole, Allowed };

  /// An owned empty buffer.
  Buffer() = default;

  /// Takes ownership of a descriptor opened for reading and maps the whole
  /// file.  The descriptor is closed before returning, on success and on
  /// failure; the mapping does not need it (a windowed buffer keeps it).
  /// Errors: the size query or the mapping failed (errno), or
  /// DataFileErrc::MapTooLong.  `group` files the mapping with its
  /// directory's for the truncation watch (map_guard.h).
  static Result<Buffer, std::error_code> from_file(datafile::UniqueFd file, std::uint64_t group = 0,
                                                   Windows windows = Windows::Whole);

  /// The whole file's bytes; null and empty for a windowed buffer.
  const std::uint8_t* data() const { return data_; }
  /// The file's length (for a windowed buffer too).
  std::uint64_t size() const { return size_; }
  /// The bytes of address space view(offset, length) maps for the range:
  /// its window, or the range from its page when it crosses a window's end;
  /// 0 for a buffer that is not windowed (mapped whole already).
  std::uint64_t view_mapping_bytes(std::uint64_t offset, std::uint64_t length) const;
  /// The whole file's bytes; empty for a windowed buffer.
  std::span<const std::uint8_t> bytes() const {
    return {data_, data_ == nullptr ? 0 : static_cast<std::size_t>(size_)};
  }
  /// True for a mapping of the whole file; false for the owned (empty)
  /// variant and for a windowed buffer.
  bool is_mapped() const { return region_ != nullptr; }
  /// True when the file is read in windows: data() and bytes() are empty,
  /// view() and read() serve every byte.
  bool is_windowed() const { return windows_ != nullptr; }

  /// Bytes of the file, valid while `keep` (or any copy of it) lives.
  struct View {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> keep;
  };
  /// The `length` bytes from `offset`: a part of the whole mapping, or of a
  /// window mapped for them.  Errors: DataFileErrc::UnexpectedEnd past the
  /// file's end, or the mapping of a window failed (errno).
  Result<View, std::error_code> view(std::uint64_t offset, std::uint64_t length) const;
  /// Copies out.size() bytes from `offset` into `out` (positioned reads for
  /// a windowed buffer).  Errors as view().
  Result<void, std::error_code> read(std::uint64_t offset, std::span<std::uint8_t> out) const;

  /// A reference that keeps the mapped bytes alive (null for the owned
  /// variant); for zero-copy views that outlive this Buffer object.
  std::shared_ptr<const void> keep_alive() const { return region_; }

  /// Advises the system that the mapped pages are not needed now (they are
  /// read back from the file on the next access).  Nothing for an owned
  /// buffer; never fails.
  void drop_pages() const;

 private:
  struct Region;
  struct WindowedFile;
  // A windowed buffer's view of the range alone (across a window's end, or
  // when a whole window finds no room).
  Result<View, std::error_code> view_alone(std::uint64_t offset, std::uint64_t length) const;
  // A live whole mapping of the file `st` describes, in `group`, that a new
  // buffer of it may share; null when there is none.
  struct WholeMappings;
  static WholeMappings& whole_mappings();
  static std::shared_ptr<const Region> shared_whole(const struct stat& st, std::uint64_t group);
  static void share_whole(const struct stat& st, std::uint64_t group, const std::shared_ptr<const Region>& region);

  Buffer(std::shared_ptr<const Region> region, const std::uint8_t* data, std::uint64_t size)
      : region_(std::move(region)), data_(data), size_(size) {}

  std::shared_ptr<const Region> region_;  // null: owned empty buffer, or windowed
  std::shared_ptr<WindowedFile> windows_;  // set for a windowed buffer
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;  // bytes mapped, = the file size at mapping time
};

namespace datafile {

using ::qv::Buffer;

/// Advises the system that the pages of `bytes` are not needed now: the
/// range is widened down to a page boundary, and a mapped file's pages are
/// read back from it on the next access.  Only a hint; never fails.
void release_pages(std::span<const std::uint8_t> bytes);
/// Advises the system that the cached pages of bytes [offset, offset +
/// length) of the file open as `fd` will not be read again (they are about
/// to be replaced), so that their memory serves the writes that replace
/// them.  Only a hint; never fails.
void drop_cached(int fd, std::uint64_t offset, std::uint64_t length);

/// Starts a helper thread of a call (joined before the call returns) with a
/// stack of `stack_bytes` and every signal blocked, so that signals meant
/// for the process reach the caller's threads, where the interpreter's
/// handlers run, and never interrupt the helper's system calls.  False when
/// no thread could be started; the caller then does the work itself.
bool start_helper_thread(pthread_t& thread, std::size_t stack_bytes, void* (*run)(void*), void* arg);
/// Advises the system to back the whole pages inside `bytes` (memory of
/// this process, not a file) with huge pages.  Only a hint; never fails.
void advise_huge_pages(std::span<std::uint8_t> bytes);
/// Makes the whole pages inside `bytes` (fresh memory of this process, about
/// to be filled) present before they are written: a large range faulted in
/// by a few threads at once, in small pages, since filling fresh memory
/// costs mostly its first touch.  The bytes' values are unspecified until
/// written.  Only a preparation; never fails (what the system does not
/// populate is faulted in when written, as without it).
void populate_pages(std::span<std::uint8_t> bytes);

/// Opens `path` read-only and maps it (in windows, where `windows` allows
/// and the address space asks it); either failure carries the path.
Result<Buffer, FileIoError> map_file(const std::filesystem::path& path,
                                     Buffer::Windows windows = Buffer::Windows::Whole);

/// The longest name of one directory entry the file systems we write on
/// take (NAME_MAX of Linux), in bytes.
inline constexpr std::size_t kNameMaxBytes = 255;

/// A hidden sibling of `target` for one step of this process:
/// <dir>/.<name>.quorvel-<role>-<pid>-<seq>, where <name> is the last
/// component of `target` and <dir> its parent ("." when there is none).
/// <name> is cut (never inside a UTF-8 sequence) so that the whole entry
/// fits kNameMaxBytes: a table may carry the longest name a directory takes,
/// and the pid and sequence number alone keep the sibling unique.
std::filesystem::path sibling_name(const std::filesystem::path& target, std::string_view role,
                                   std::int64_t pid, std::uint64_t seq);

/// The temporary sibling used to replace `path`: sibling_name with the role
/// "tmp", where <name> has invalid UTF-8 replaced by U+FFFD and is "file"
/// when `path` ends in no normal name.
std::filesystem::path temp_sibling(const std::filesystem::path& path, std::int64_t pid,
                                   std::uint64_t seq);

/// Whether a write waits for the data to reach the disk.  Unsynced serves
/// files that die with the process (query results in scratch directories).
/// SyncedStaged syncs the file's bytes but not its directory: for files that
/// are staged beside their targets and renamed into place later, the caller
/// syncs the directory once for them all before the renames.
enum class Durability : std::uint8_t { Synced, SyncedStaged, Unsynced };

/// Replaces the file at `path` by `bytes`: writes a temporary sibling (mode
/// 0666 less the umask), syncs it to disk, renames it over `path`, then syncs
/// the directory, so that a crash leaves either the old or the new complete
/// file (Unsynced skips both syncs: the rename stays atomic for readers,
/// but a crash may lose the file).  Each call in the process takes the next sequence number (from 0).
/// On failure the temporary file is removed and `path` is unchanged (unless
/// only the final directory sync failed, which is not reported).  Nothing
/// serialises two calls on one target; callers that need it hold the
/// directory's flush gate exclusively.
Result<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           Durability durability = Durability::Synced,
                                           OpRecorder* recorder = nullptr);

/// Syncs the entries of directory `dir` (renames, new and removed files) to
/// disk.  Best effort: a directory that cannot be opened or synced (some
/// file systems refuse fsync on directories) is not reported.
void sync_dir(const std::filesystem::path& dir, OpRecorder* recorder = nullptr);

/// The smallest data file that a patch changing most of it replaces by a new
/// file streamed through; smaller files are patched in place, where copying
/// their old bytes aside costs little and the file keeps its identity.
inline constexpr std::uint64_t kReplaceFileFrom = std::uint64_t{1} << 20;

/// A new file open for writing, for a caller that streams its contents out:
/// the writes start their way to the disk early only when the file will be
/// synced, and the recorder (if any) hears of them.
struct FileOut {
  int fd = -1;
  Writeback writeback = Writeback::Start;
  OpRecorder* recorder = nullptr;
  Result<void, std::error_code> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
    return write_all_at(fd, offset, bytes, writeback, recorder);
  }
};

/// Writes a new file front to back through a buffer of a fixed size, so
/// that memory stays the same whatever the file's length: small pieces are
/// gathered into one write, large ones go out as they are, and zeros are
/// written from the buffer, except a run of kBufferBytes or more past the
/// file's end, which is skipped (left a hole).  finish() writes what is
/// still gathered and gives the file its full length.
class StreamOut {
 public:
  static constexpr std::uint64_t kBufferBytes = std::uint64_t{4} << 20;
  explicit StreamOut(const FileOut& out, std::uint64_t from = 0) : out_(out), at_(from) {}
  Result<void, std::error_code> put(std::span<const std::uint8_t> bytes);
  Result<void, std::error_code> zeros(std::uint64_t count);
  Result<void, std::error_code> finish();
  /// The file offset of the next byte put.
  std::uint64_t offset() const { return at_ + buffer_.size(); }

 private:
  const FileOut& out_;
  std::uint64_t at_;                  // file offset of buffer_'s first byte
  std::vector<std::uint8_t> buffer_;  // gathered, at most kBufferBytes
  std::uint64_t hole_end_ = 0;        // the end of zeros skipped, while nothing follows them
};

/// StreamOut's calls into memory, for the callers that want a streamed
/// file's bytes (tests, small files): never fails.
struct MemoryOut {
  std::vector<std::uint8_t> bytes;
  Result<void, std::error_code> put(std::span<const std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  Result<void, std::error_code> zeros(std::uint64_t n) {
    bytes.resize(bytes.size() + static_cast<std::size_t>(n), 0);
    return {};
  }
};

/// write_atomic for contents made piece by piece: `fill` writes them into
/// the temporary file, in as many writes as it likes; its failure fails the
/// call as a failed write does.
Result<void, std::error_code> write_atomic_with(const std::filesystem::path& path,
                                                const std::function<Result<void, std::error_code>(const FileOut&)>& fill,
                                                Durability durability = Durability::Synced,
                                                OpRecorder* recorder = nullptr);

/// The data file `seq` of the table in `dir`: "<dir>/table.f<seq><suffix>",
/// with suffix "" for a manager's main file, "i" for a StandardStMan array
/// file and "_TSM<k>" for a tile file.  The one place these names are formed.
std::filesystem::path data_file_name(const std::filesystem::path& dir, std::uint64_t seq,
                                     std::string_view suffix = {});

/// "{path}: {system text}": the text of a system error on one file.
std::string io_text(const std::filesystem::path& path, const std::error_code& ec);

/// Opens an existing file for reading and writing (never creating or
/// truncating it).  Error: "{path}: {system text}".
Result<UniqueFd, FileIoError> open_rw(const std::filesystem::path& path);

/// Sets the length of the open file `fd` to `length` (nothing when it has
/// it).  Error: "{path}: {system text}".
Result<void, FileIoError> set_length(int fd, const std::filesystem::path& path, std::uint64_t length,
                                     OpRecorder* recorder = nullptr);

/// What tells one state of a file from another: device, inode, length and
/// the modification and status-change times.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path`, or nothing when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// A few opened files kept by the check pass of a flush step for the apply
/// pass that follows (in the state the flush hands its steps), so that a file is opened and
/// mapped once: `take` hands one back only while the file at its path still
/// has the stamp it had before it was opened.  At most `kSlots` are kept;
/// the oldest goes first.
template <class T>
class KeptForApply {
 public:
  static constexpr std::size_t kSlots = 4;
  void keep(std::filesystem::path path, FileStamp stamp, T value) {
    drop(path);
    if (kept_.size() == kSlots) kept_.erase(kept_.begin());
    kept_.push_back(Entry{std::move(path), stamp, std::move(value)});
  }
  std::optional<T> take(const std::filesystem::path& path) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->path != path) continue;
      Entry entry = std::move(*it);
      kept_.erase(it);
      if (file_stamp(path) != entry.stamp) return std::nullopt;
      return std::move(entry.value);
    }
    return std::nullopt;
  }
  /// What a check pass (`check_only`) or the apply pass after it works on:
  /// the value kept for `path` while the file is unchanged, else `open()`'s
  /// (an optional T; nothing when it fails).  `stamp` receives the file's
  /// stamp from before a fresh open, for `keep` after a check.
  template <class Open>
  std::optional<T> take_or_open(const std::filesystem::path& path, bool check_only,
                                std::optional<FileStamp>& stamp, Open open) {
    std::optional<T> value;
    if (!check_only) value = take(path);
    drop(path);
    stamp.reset();
    if (!value) {
      stamp = file_stamp(path);
      value = open();
    }
    return value;
  }
  void drop(const std::filesystem::path& path) {
    std::erase_if(kept_, [&](const Entry& e) { return e.path == path; });
  }

 private:
  struct Entry {
    std::filesystem::path path;
    FileStamp stamp;
    T value;
  };
  std::vector<Entry> kept_;
};

/// Reads exactly `length` bytes at `offset`; a file that ends early is an
/// error.  Error: "{path}: {system text}" or "{path}: unexpected end of file".
Result<std::vector<std::uint8_t>, FileIoError> read_at(int fd, const std::filesystem::path& path,
                                                       std::uint64_t offset, std::uint64_t length);

}  // namespace datafile
}  // namespace qv

namespace std {
template <>
struct is_error_code_enum<qv::datafile::DataFileErrc> : true_type {};
}  // namespace std
