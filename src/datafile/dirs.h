// Paths and directories: what lies at a path, directory listings walked
// relative to their open directory, whole-tree removal, renames of
// directories, private directories, and the few facts about this process
// and its memory that the layers above need.  Like datafile.h, these are the
// system calls the rest of the code reaches only through this folder.
//
// System errors travel as std::error_code in the generic category (the
// errno value); the callers add the path and the words.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "datafile/datafile.h"
#include "util/result.h"

namespace qv::datafile {

/// What lies at a path or is listed in a directory.
enum class PathKind : std::uint8_t { Directory, Regular, Link, Other };

/// The status of whatever lies at a path.
struct PathStatus {
  PathKind kind = PathKind::Other;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t uid = 0;       // the owner
  std::int64_t mtime_ns = 0;   // last modification, nanoseconds since the epoch
};

/// The status of what `path` names, symbolic links followed (stat).
Result<PathStatus, std::error_code> path_status(const std::filesystem::path& path);
/// The status of `path` itself: a symbolic link there is described, not
/// followed (lstat), so a dangling link is found too.
Result<PathStatus, std::error_code> link_status(const std::filesystem::path& path);

/// What tells a directory or file from another that later takes its place
/// under the same name, inode reuse included: device (major << 32 | minor),
/// inode, time of the last status change, and the birth time where the file
/// system keeps one.  A symbolic link at `path` is described, not followed.
/// Nothing when the status cannot be read.
struct PathIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t ctime_ns = 0;
  std::optional<std::int64_t> birth_ns;
};
std::optional<PathIdentity> path_identity(const std::filesystem::path& path);
/// The same of the open file or directory `fd`.
std::optional<PathIdentity> fd_identity(int fd);

/// Opens the directory at `path` (links followed) as a descriptor, for
/// syncing it or for telling later whether `path` still names it.
Result<UniqueFd, std::error_code> open_dir(const std::filesystem::path& path);

/// The path through which the open directory `fd` is reached whatever its
/// name is now (/proc/self/fd/N); none where the process's descriptor paths
/// are not available or do not lead to it.
std::optional<std::filesystem::path> descriptor_path(int fd);

/// Makes the directory `path`, readable by its owner only (mode 0700).  Any
/// existing entry, a dangling symbolic link included, fails with EEXIST.
Result<void, std::error_code> make_private_dir(const std::filesystem::path& path);
/// Removes the directory `path` when it is empty.
Result<void, std::error_code> remove_empty_dir(const std::filesystem::path& path);
/// Makes the directory `path` and those above it that are missing (mode
/// 0777 less the umask); an existing directory is no error.  `recorder`
/// hears of each directory made.
Result<void, std::error_code> make_dirs(const std::filesystem::path& path, OpRecorder* recorder = nullptr);
/// Removes `path` with everything below it.  No symbolic link is followed:
/// one at `path` or inside is removed itself.  What was removed before a
/// failure stays removed.  `recorder` hears of each entry removed.
Result<void, std::error_code> remove_tree(const std::filesystem::path& path, OpRecorder* recorder = nullptr);
/// Exchanges the entries `a` and `b` in one step (both must exist).  Fails
/// with EINVAL, ENOSYS or ENOTSUP where the file system cannot.
Result<void, std::error_code> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b,
                                             OpRecorder* recorder = nullptr);

/// One entry of a directory listing.
struct DirEntry {
  std::string name;              // its bytes as listed, never made UTF-8
  std::optional<PathKind> kind;  // as the listing tells it; nothing where it does not
};

/// One open directory, listed entry by entry.  Its entries are reached
/// relative to it, so that a walk never leaves its tree through a directory
/// renamed or replaced by a symbolic link meanwhile.  Move-only.
class DirStream {
 public:
  /// Opens the directory at `path`; a symbolic link at `path` is followed.
  static Result<DirStream, std::error_code> open(const std::filesystem::path& path);
  /// Opens the subdirectory `name` of this directory, never through a
  /// symbolic link (ELOOP, or ENOTDIR for anything but a directory).
  Result<DirStream, std::error_code> open_child(const std::string& name) const;

  DirStream(DirStream&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  /// The next entry other than "." and ".."; nothing at the end.
  Result<std::optional<DirEntry>, std::error_code> next();
  /// The kind of a listed entry: the listing's, else the entry's own status
  /// (a link not followed).
  Result<PathKind, std::error_code> kind_of(const DirEntry& entry) const;
  /// Copies the regular file `name` of this directory to `target` with its
  /// permission bits, overwriting an existing target file.  Neither side is
  /// reached through a symbolic link; an entry that is no longer a regular
  /// file fails with EINVAL.
  Result<void, std::error_code> copy_file(const std::string& name, const std::filesystem::path& target) const;

 private:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  static Result<DirStream, std::error_code> open_at(int at_fd, const char* name, int flags);
  // Removes the entry `name` of the directory `at_fd` (reached as `path`)
  // with everything below it.
  static Result<void, std::error_code> remove_tree_at(int at_fd, const char* name, const std::filesystem::path& path,
                                                      OpRecorder* recorder);
  friend Result<void, std::error_code> remove_tree(const std::filesystem::path& path, OpRecorder* recorder);
  int fd() const;

  DIR* dir_;
};

/// Writes all of `bytes` to `fd` at its current position (a pipe or a
/// terminal as well as a file), continuing short writes and retrying
/// interrupted ones.
Result<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

/// The id of this process.
std::int64_t process_id();
/// The effective user id of this process.
std::uint32_t effective_user_id();

}  // namespace qv::datafile
