// A per-thread observer of the writes that change existing files, so that a
// flush can journal what it overwrites before it overwrites it.  The writers
// of this layer (write_all_at, write_atomic) and the table creation ask the
// observer of the calling thread first; without one they write at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace qv::datafile {

class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  /// Before `len` bytes at `offset` of the open file `fd` are written.
  virtual std::error_code before_write(int fd, std::uint64_t offset, std::uint64_t len) = 0;
  /// Before `len` bytes at `offset` of `fd` are written that the file's
  /// current state does not refer to (buckets nothing reaches): their old
  /// bytes need not be kept.  By default, as any write.
  virtual std::error_code before_unreferenced_write(int fd, std::uint64_t offset, std::uint64_t len) {
    return before_write(fd, offset, len);
  }
  /// Before the file at `path` is replaced (renamed over).
  virtual std::error_code before_replace(const std::filesystem::path& path) = 0;
  /// Whether the removal of a superseded file is left to the observer (true)
  /// or done now (false).
  virtual bool defer_remove(const std::filesystem::path& path) = 0;
};

/// The calling thread's observer, or null.
WriteObserver* thread_write_observer();
/// Sets (or with null clears) the calling thread's observer.
void set_thread_write_observer(WriteObserver* observer);

}  // namespace qv::datafile
