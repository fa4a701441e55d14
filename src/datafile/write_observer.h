// Two per-thread hooks on the file operations of this layer.
//
// - WriteObserver: lets a flush journal what it overwrites before it is
//   overwritten.  The writers of this layer (write_all_at, write_parts_at,
//   set_length, write_atomic) tell the observer of the calling thread
//   first, and it may take a write to do it later, once the old bytes it
//   replaces are on disk in its journal: so that one sync of the journal
//   serves many overwrites.  The operations that must see such writes (a
//   read, a mapping, a sync or the close of the file) settle them first,
//   and the flush's writer settles them at the end of each step.  Without
//   an observer every write is done at once.  The observer's own file
//   operations are never observed.
// - OpRecorder: is told of every operation that changes a file or a
//   directory (creations, writes, length changes, syncs, renames, links,
//   removals, directory syncs) as this layer performs it; the crash-state
//   tests build from that record the states a disk may hold after a power
//   cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace qv::datafile {

class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  /// Before `len` bytes at `offset` of the open file `fd` are written.  An
  /// error stops the write.
  virtual std::error_code before_write(int fd, std::uint64_t offset, std::uint64_t len) = 0;
  /// Before `len` bytes at `offset` of `fd` are written that the file's
  /// current state does not refer to (buckets nothing reaches): their old
  /// bytes need not be kept.  By default, as any write.
  virtual std::error_code before_unreferenced_write(int fd, std::uint64_t offset, std::uint64_t len) {
    return before_write(fd, offset, len);
  }
  /// Right after before_write (or before_unreferenced_write) of the same
  /// range: whether the observer takes the write, to do it later, once the
  /// old bytes it replaces are on disk.  It copies `parts` then.  By default
  /// no: the write is done at once.
  virtual bool hold(int fd, std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
    (void)fd, (void)offset, (void)parts;
    return false;
  }
  /// Before the length of `fd` changes from `old_length` to `length`; the
  /// bytes a shorter length cuts off count as overwritten.  By default, as a
  /// write of the bytes cut off.
  virtual std::error_code before_set_length(int fd, std::uint64_t old_length, std::uint64_t length) {
    return before_write(fd, old_length < length ? old_length : length,
                        old_length > length ? old_length - length : 0);
  }
  /// Before `len` bytes at `offset` of `fd` are read (with `len` =
  /// UINT64_MAX: before the file is mapped, synced or its descriptor
  /// closed): the writes held back that the operation would miss are done.
  virtual std::error_code settle(int fd, std::uint64_t offset, std::uint64_t len) {
    (void)fd, (void)offset, (void)len;
    return {};
  }
  /// Does every write held back.  Called at the end of each step of a flush,
  /// so that the readers of this process see whole steps.
  virtual std::error_code settle_all() { return {}; }
  /// Before the file at `path` is replaced (renamed over).
  virtual std::error_code before_replace(const std::filesystem::path& path) = 0;
  /// Whether the removal of a superseded file is left to the observer (true)
  /// or done now (false).
  virtual bool defer_remove(const std::filesystem::path& path) = 0;
};

/// Sets (or with null clears) the calling thread's observer.
void set_thread_write_observer(WriteObserver* observer);

/// One operation that changed a file or a directory, as performed.
enum class FileOpKind : std::uint8_t {
  Create,     // `path` created, as file `file`
  Write,      // `bytes` written at `offset` of `file`
  SetLength,  // `file` cut or extended to `length`
  Sync,       // `file` synced (data, and its length)
  Rename,     // `path` renamed to `to` (replacing `to`)
  Link,       // `to` made a second name of `path`
  Remove,     // the name `path` removed
  SyncDir,    // directory `path` synced (its names)
};

struct FileOp {
  FileOpKind kind;
  std::filesystem::path path;
  std::filesystem::path to;
  std::uint64_t file = 0;    // inode number of the file written, cut or synced
  std::uint64_t offset = 0;  // Write: first byte
  std::uint64_t length = 0;  // SetLength: the new length
  std::vector<std::uint8_t> bytes;  // Write: the bytes written
};

class OpRecorder {
 public:
  virtual ~OpRecorder() = default;
  virtual void record(const FileOp& op) = 0;
};

/// Sets (or with null clears) the calling thread's recorder.
void set_thread_op_recorder(OpRecorder* recorder);

}  // namespace qv::datafile
