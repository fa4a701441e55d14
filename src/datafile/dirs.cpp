// Paths, directory listings and trees, and process facts (see dirs.h).
#include "datafile/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::datafile {

namespace {

// Link comes out only for a mode read without following links (lstat, or fstatat with
// AT_SYMLINK_NOFOLLOW); after a plain stat the mode is that of the link's target. Sockets, pipes
// and devices are all Other.
PathKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return PathKind::Directory;
  if (S_ISREG(mode)) return PathKind::Regular;
  if (S_ISLNK(mode)) return PathKind::Link;
  return PathKind::Other;
}

PathStatus status_of(const struct stat& st) {
  // The time is folded into one count of nanoseconds: 2 s and 5 ns become 2000000005.
  return PathStatus{kind_of_mode(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint32_t>(st.st_uid),
                    std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// The kind a listing gives, or nothing where it does not tell.
std::optional<PathKind> listed_kind(unsigned char type) {
  switch (type) {
    // Some file systems leave the type out of their listings; DirStream::kind_of then asks for the
    // entry's own status.
    case DT_UNKNOWN: return std::nullopt;
    case DT_DIR: return PathKind::Directory;
    case DT_REG: return PathKind::Regular;
    case DT_LNK: return PathKind::Link;
    default: return PathKind::Other;
  }
}

// Copies the bytes of `in` to `out`: copy_file_range where the file systems
// allow it, else read and write.
Result<void, std::error_code> copy_bytes(int in, int out) {
  bool kernel_copy = true;
  std::vector<std::uint8_t> buf;
  for (;;) {
    if (kernel_copy) {
      // Null offsets make the call use and advance the positions of both descriptors, so each turn
      // goes on where the last one ended, at most 1 GiB at a time.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These four errors say that this pair of files or this kernel cannot do the copy, so the
      // loop below takes over; any other error is a real failure and ends it.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      kernel_copy = false;  // positions are where the failed call left them
      buf.resize(std::size_t{1} << 20);
    }
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Short writes are finished before the next read refills the buffer, otherwise their remaining
    // bytes would be lost.
    QV_TRY(write_all(out, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got))));
  }
}

}  // namespace

Result<PathStatus, std::error_code> path_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return status_of(st);
}

Result<PathStatus, std::error_code> link_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return status_of(st);
}

namespace {

// The identity statx gives of `path` relative to `at` (with `flags`).
std::optional<PathIdentity> identity_at(int at, const char* path, int flags) {
  struct statx st {};
  const unsigned mask = STATX_INO | STATX_CTIME | STATX_BTIME;
  if (::statx(at, path, flags, mask, &st) != 0) return std::nullopt;
  const auto ns = [](const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  // Major 8 and minor 1 give 0x800000001. This packing differs from the st_dev number in
  // PathStatus::dev, so the two must not be compared with each other.
  PathIdentity id{(static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino,
                  ns(st.stx_ctime), std::nullopt};
  // The kernel sets this bit in the returned mask only when it filled the field in; without it the
  // birth time stays absent instead of reading as a real time of 0.
  if ((st.stx_mask & STATX_BTIME) != 0) id.birth_ns = ns(st.stx_btime);
  return id;
}

}  // namespace

std::optional<PathIdentity> path_identity(const std::filesystem::path& path) {
  return identity_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::optional<PathIdentity> fd_identity(int fd) {
  // AT_FDCWD is itself negative, and with an empty path it would describe the current directory
  // instead of failing.
  if (fd < 0) return std::nullopt;
  // With AT_EMPTY_PATH the empty name stands for the descriptor itself, so no path is looked up
  // and a rename does not matter.
  return identity_at(fd, "", AT_EMPTY_PATH);
}

Result<UniqueFd, std::error_code> open_dir(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

std::optional<std::filesystem::path> descriptor_path(int fd) {
  if (fd < 0) return std::nullopt;
  std::filesystem::path via = std::filesystem::path("/proc/self/fd") / std::to_string(fd);
  const auto held = file_size(fd);
  // The status must follow the link: the entry under /proc/self/fd is itself a symbolic link, and
  // its own device and inode would never match those of the open directory.
  const auto reached = path_status(via);
  if (!held || !reached || held->dev != reached->dev || held->ino != reached->ino) return std::nullopt;
  return via;
}

Result<void, std::error_code> make_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  return {};
}

Result<void, std::error_code> remove_empty_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

Result<void, std::error_code> make_dirs(const std::filesystem::path& path, OpRecorder* recorder) {
  // Ends the recursion for relative paths: the parent of "a" is the empty path, which stands for
  // the current directory.
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::error_code(ENOTDIR, std::generic_category());
  }
  // Parents come first. For "a/b/c" with only "a" there, the calls go up to "a", then make "a/b"
  // and "a/b/c". With a trailing slash, "a/b/" has the parent "a/b", which makes the directory;
  // the mkdir of "a/b/" then meets EEXIST and succeeds without a second record.
  if (path.has_relative_path() && path.parent_path() != path) QV_TRY(make_dirs(path.parent_path(), recorder));
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return last_error();
  }
  if (recorder != nullptr && ::stat(path.c_str(), &st) == 0) {
    recorder->record({FileOpKind::MakeDir, path, {}, static_cast<std::uint64_t>(st.st_ino)});
  }
  return {};
}

Result<void, std::error_code> remove_tree(const std::filesystem::path& path, OpRecorder* recorder) {
  // The path serves twice: as the name to open from the current directory, and as the prefix of
  // the paths the recorder hears.
  return DirStream::remove_tree_at(AT_FDCWD, path.c_str(), path, recorder);
}

Result<void, std::error_code> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b,
                                             OpRecorder* recorder) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return last_error();
  if (recorder != nullptr) recorder->record({FileOpKind::Exchange, a, b});
  return {};
}

Result<DirStream, std::error_code> DirStream::open_at(int at_fd, const char* name, int flags) {
  const int fd = ::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return last_error();
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    const std::error_code failed = last_error();
    ::close(fd);
    return failed;
  }
  return DirStream(dir);
}

Result<DirStream, std::error_code> DirStream::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.c_str(), 0);
}

Result<DirStream, std::error_code> DirStream::open_child(const std::string& name) const {
  return open_at(fd(), name.c_str(), O_NOFOLLOW);
}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is closed first, or its descriptor would leak; the self-assignment
    // check keeps this from closing the very stream being moved.
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(dir_);
}

// The descriptor stays the stream's: callers must not close it, nor ask a moved-from object, whose
// dir_ is null.
int DirStream::fd() const { return ::dirfd(dir_); }

Result<std::optional<DirEntry>, std::error_code> DirStream::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return std::optional<DirEntry>();
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      // The name is copied because a later readdir may overwrite the entry it lies in.
      return std::optional<DirEntry>(DirEntry{std::string(name), listed_kind(entry->d_type)});
    }
  }
}

Result<PathKind, std::error_code> DirStream::kind_of(const DirEntry& entry) const {
  if (entry.kind) return *entry.kind;
  struct stat st {};
  if (::fstatat(fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return kind_of_mode(st.st_mode);
}

Result<void, std::error_code> DirStream::copy_file(const std::string& name,
                                                   const std::filesystem::path& target) const {
  UniqueFd in(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return last_error();
  struct stat st {};
  // Status is taken from the open descriptor, so the file checked here is the one whose bytes are
  // copied, whatever happens to its name.
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::error_code(EINVAL, std::generic_category());  // swapped since listed
  const mode_t mode = st.st_mode & 07777;
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return last_error();
  // The mode is set after the bytes because writing can clear the set-user-ID and set-group-ID
  // bits; setting it also restores bits the umask took at creation.
  QV_TRY(copy_bytes(in.get(), out.get()));
  // An overwritten file keeps its old mode through open(): set it.
  if (::fchmod(out.get(), mode) != 0) return last_error();
  // Closed by hand because close can report a write error that a destructor would swallow;
  // release() keeps the destructor from closing the number again.
  if (::close(out.release()) != 0) return last_error();
  return {};
}

Result<void, std::error_code> DirStream::remove_tree_at(int at_fd, const char* name, const std::filesystem::path& path,
                                                       OpRecorder* recorder) {
  const auto removed = [&](FileOpKind kind) {
    if (recorder != nullptr) recorder->record({kind, path});
  };
  // The attempt to open decides whether this is a directory, leaving no gap between a check and
  // its use.
  auto opened = open_at(at_fd, name, O_NOFOLLOW);
  if (!opened) {
    // Not a directory (or a link to one): remove the entry itself.
    const int err = opened.error().value();
    if (err != ENOTDIR && err != ELOOP) return opened.error();
    if (::unlinkat(at_fd, name, 0) != 0) return last_error();
    removed(FileOpKind::Remove);
    return {};
  }
  DirStream& dir = *opened;
  // Take the listing first, so that removing entries cannot disturb it.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (;;) {
    // An error while listing returns before anything in this directory has been removed.
    QV_ASSIGN_OR_RETURN(std::optional<DirEntry> entry, dir.next());
    if (!entry) break;
    QV_ASSIGN_OR_RETURN(const PathKind kind, dir.kind_of(*entry));
    entries.emplace_back(std::move(entry->name), kind == PathKind::Directory);
  }
  for (const auto& [entry_name, is_dir] : entries) {
    const std::filesystem::path entry_path = path / entry_name;
    if (is_dir) {
      // Each level stays open while those below it are emptied, so a deep tree holds one
      // descriptor per level. Names resolve against that descriptor; entry_path only feeds the
      // recorder.
      QV_TRY(remove_tree_at(dir.fd(), entry_name.c_str(), entry_path, recorder));
    } else if (::unlinkat(dir.fd(), entry_name.c_str(), 0) != 0) {
      // Replaced by a directory since it was listed.
      if (errno != EISDIR) return last_error();
      QV_TRY(remove_tree_at(dir.fd(), entry_name.c_str(), entry_path, recorder));
    } else if (recorder != nullptr) {
      recorder->record({FileOpKind::Remove, entry_path});
    }
  }
  // Comes last since only an empty directory can go: an entry added after the listing makes this
  // fail. The recorder therefore hears of the contents before their directory.
  if (::unlinkat(at_fd, name, AT_REMOVEDIR) != 0) return last_error();
  removed(FileOpKind::RemoveDir);
  return {};
}

Result<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // If 4 of 10 bytes were taken, the next turn offers the remaining 6. An empty span never calls
    // write.
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::int64_t process_id() { return static_cast<std::int64_t>(::getpid()); }

std::uint32_t effective_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace qv::datafile
