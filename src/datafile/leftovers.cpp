// The leftovers of dead processes and their removal (see leftovers.h).
#include "datafile/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "datafile/dirs.h"
#include "util/format.h"

namespace qv::datafile {

namespace fs = std::filesystem;

ItemLock ItemLock::of_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return ItemLock(std::move(fd));
}

ItemLock ItemLock::of_fd(int fd) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return {};
  if (::flock(dup.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return ItemLock(std::move(dup));
}

namespace {

enum class Role : std::uint8_t { New, Tmp, Old, Del };

// The parts of a hidden sibling's name ".<base>.quorvel-<role>-<pid>-<seq>".
struct Sibling {
  std::string_view base;
  Role role = Role::New;
  std::uint32_t pid = 0;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A pid as this module writes it: decimal, not 0, at most 32 bits.
std::optional<std::uint32_t> pid_of(std::string_view text) {
  if (!all_digits(text) || text.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (const char c : text) pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<Sibling> parse_sibling(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const std::size_t seq_dash = name.rfind('-');
  if (seq_dash == std::string_view::npos || seq_dash == 0 || !all_digits(name.substr(seq_dash + 1))) {
    return std::nullopt;
  }
  const std::size_t pid_dash = name.rfind('-', seq_dash - 1);
  if (pid_dash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> pid = pid_of(name.substr(pid_dash + 1, seq_dash - pid_dash - 1));
  if (!pid) return std::nullopt;
  const std::string_view head = name.substr(0, pid_dash);  // ".<base>.quorvel-<role>"
  static constexpr std::array<std::pair<std::string_view, Role>, 4> kRoles = {{
      {".quorvel-new", Role::New}, {".quorvel-tmp", Role::Tmp}, {".quorvel-old", Role::Old}, {".quorvel-del", Role::Del}}};
  for (const auto& [tail, role] : kRoles) {
    if (head.size() > tail.size() + 1 && head.ends_with(tail)) {
      return Sibling{head.substr(1, head.size() - tail.size() - 1), role, *pid};
    }
  }
  return std::nullopt;
}

// What the process table tells: nothing is judged gone where this process
// cannot see itself there.
bool processes_visible() {
  struct stat st {};
  return ::stat("/proc/self", &st) == 0;
}

bool process_gone(std::uint32_t pid) {
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  return ::stat(proc.c_str(), &st) != 0 && errno == ENOENT;
}

enum class Kind : std::uint8_t { Directory, File };

// Removes the entry `name` of `dir` when it is an item the dead process
// `pid` left: of the kind asked, this user's, and its flock free.  Whether
// it was such an item.
bool remove_if_left(const fs::path& dir, const std::string& name, std::uint32_t pid, Kind kind) {
  if (static_cast<std::int64_t>(pid) == process_id() || !process_gone(pid)) return false;
  const fs::path entry = dir / name;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir != (kind == Kind::Directory) || (!is_dir && !S_ISREG(st.st_mode))) return false;
  // The descriptor holds the item's lock until it is removed, so that two
  // sweeps never remove one item at once; a file with another name is
  // judged by its pid alone (see leftovers.h).
  UniqueFd held;
  if (is_dir || st.st_nlink == 1) {
    held.reset(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (is_dir ? O_DIRECTORY : 0)));
    if (!held.valid()) return false;
    struct stat opened {};
    if (::fstat(held.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return false;
    // Taken, or not to be had on this file system (then the pid decides).
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) return false;
  }
  if (is_dir) {
    (void)remove_tree(entry);
  } else {
    (void)remove_file(entry);
  }
  return true;
}

// `dir` absolute and without a trailing separator, a symbolic link at it
// resolved: where its siblings are.
std::optional<fs::path> located(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (abs.has_parent_path() && abs.filename().empty()) abs = abs.parent_path();
  if (auto status = link_status(abs); status && status->kind == PathKind::Link) {
    abs = fs::canonical(abs, ec);
    if (ec) return std::nullopt;
  }
  const fs::path last = abs.filename();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return abs;
}

bool holds_table(const fs::path& dir) {
  auto status = link_status(dir / "table.dat");
  return status && status->kind == PathKind::Regular;
}

// Whether `name` is that of a data file, "table.f<digits>" with a suffix
// (data_file_name).
bool data_file(std::string_view name) {
  constexpr std::string_view kPrefix = "table.f";
  return name.size() > kPrefix.size() && name.starts_with(kPrefix) && name[kPrefix.size()] >= '0' &&
         name[kPrefix.size()] <= '9';
}

// Each entry of `dir` in turn.
template <class Visit>
void each_entry(const fs::path& dir, Visit visit) {
  auto stream = DirStream::open(dir);
  if (!stream) return;
  for (;;) {
    auto next = stream->next();
    if (!next || !*next) return;
    visit((*next)->name);
  }
}

// A hidden sibling of a table (or subtable) directory at `target`: a
// directory only; an old table moved aside only once a table is at
// `target` again (until then it may be the only copy of the table).
void remove_dir_sibling(const fs::path& dir, const std::string& name, const Sibling& sibling,
                        const fs::path& target) {
  if (sibling.role == Role::Tmp) return;
  if (sibling.role == Role::Old && !holds_table(target)) return;
  remove_if_left(dir, name, sibling.pid, Kind::Directory);
}

void sweep_siblings_of(const fs::path& target) {
  const std::string own = target.filename().native();
  const fs::path parent = target.parent_path();
  each_entry(parent, [&](const std::string& name) {
    const std::optional<Sibling> sibling = parse_sibling(name);
    if (!sibling) return;
    // The base is the target's name, or its start where the name was cut to
    // fit the longest entry name (see sibling_name).
    const bool cut = name.size() + 3 >= kNameMaxBytes && own.starts_with(sibling->base);
    if (sibling->base != own && !cut) return;
    remove_dir_sibling(parent, name, *sibling, target);
  });
}

void sweep_inside(const fs::path& dir) {
  bool half_made = false;
  const bool no_table = !holds_table(dir) && !link_status(dir / "table.journal");
  each_entry(dir, [&](const std::string& name) {
    const std::optional<Sibling> sibling = parse_sibling(name);
    if (!sibling) return;
    const std::string_view base = sibling->base;
    // Files of the table staged or being written (a temporary file of a
    // staged one is named after it).  Of the journal's only the temporary
    // file of its renewal, which is never the journal until its rename.
    const bool table_file = base.starts_with("table.") || base.starts_with(".table.");
    const bool journal = base.starts_with("table.journal") || base.starts_with(".table.journal");
    if (journal && !(base == "table.journal" && sibling->role == Role::Tmp)) return;
    if (table_file && (sibling->role == Role::New || sibling->role == Role::Tmp)) {
      const bool removed = remove_if_left(dir, name, sibling->pid, Kind::File);
      half_made = half_made || (removed && no_table && sibling->role == Role::New && base == "table.dat");
    } else {
      remove_dir_sibling(dir, name, *sibling, dir / std::string(base));  // a subtable's
    }
  });
  // A new table's creation renames its data files into place, then
  // table.dat.  Killed in between, it leaves data files beside its staged
  // table.dat in a directory that holds no table and no journal: a creation
  // starts only where no data file is, and a rewrite of a table keeps its
  // table.dat (and journal) until its own is renamed over it.  Those data
  // files are the creation's.
  if (!half_made) return;
  each_entry(dir, [&](const std::string& name) {
    if (!data_file(name)) return;
    struct stat st {};
    const fs::path entry = dir / name;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      (void)remove_file(entry);
    }
  });
}

}  // namespace

void sweep_table_leftovers(const fs::path& dir) {
  if (!processes_visible()) return;
  const std::optional<fs::path> target = located(dir);
  if (!target) return;
  sweep_siblings_of(*target);
  sweep_inside(*target);
}

void sweep_sibling_leftovers(const fs::path& dir) {
  if (!processes_visible()) return;
  if (const std::optional<fs::path> target = located(dir)) sweep_siblings_of(*target);
}

void sweep_scratch_leftovers(const fs::path& parent, std::string_view prefix) {
  if (!processes_visible()) return;
  each_entry(parent, [&](const std::string& name) {
    if (!name.starts_with(prefix)) return;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return;
    const std::optional<std::uint32_t> pid = pid_of(rest.substr(0, dash));
    if (pid) remove_if_left(parent, name, *pid, Kind::Directory);
  });
}

}  // namespace qv::datafile
