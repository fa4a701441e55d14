// Scratch directories of TaQL results (see scratch.h).
#include "tables/taql/scratch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "aipsio/reader.h"
#include "datafile/dirs.h"
#include "datafile/fork_epoch.h"
#include "table/scratch_dir.h"
#include "util/format.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "quorvel-taql-";
constexpr std::int64_t kStaleAfterSeconds = 86400;

struct ScratchSet {
  std::mutex mutex;
  std::set<fs::path> paths;  // compared component by component
};

// Never destroyed: results may outlive static destruction.  The child of a
// fork starts with none: the parent's directories are the parent's to
// remove (at its exit).
ScratchSet& scratch_dirs() { return datafile::per_process<ScratchSet>(); }

std::string u128_text(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id of a name "quorvel-taql-{pid}-{digits}" with a pid that
// fits 32 bits; none for any other name.
std::optional<std::uint32_t> scratch_pid(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  std::uint64_t pid = 0;
  for (const char c : pid_text) {
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(pid);
}

bool exists_path(const std::string& path) { return datafile::path_status(path).has_value(); }

}  // namespace

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);  // removes a symbolic link inside, never its target
  ScratchSet& set = scratch_dirs();
  std::lock_guard<std::mutex> hold(set.mutex);
  set.paths.erase(path_);
}

void sweep_stale_scratch() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  if (!exists_path("/proc/self")) return;  // no process view: nothing can be told dead
  const fs::path dir = qv::table::temp_dir();
  const auto self = static_cast<std::uint32_t>(datafile::process_id());
  const std::uint32_t me = datafile::effective_user_id();
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (!aipsio::valid_utf8(bytes)) continue;
    const std::optional<std::uint32_t> pid = scratch_pid(name);
    if (!pid || *pid == self) continue;
    if (exists_path(fmt::format("/proc/{}", *pid))) continue;  // its process is alive
    const fs::path entry = dir / name;
    const auto st = datafile::link_status(entry);
    if (!st) continue;
    // Only our own directories: never a link, a file, or another user's entry.
    if (st->kind != datafile::PathKind::Directory || st->uid != me) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st->mtime_ns)));
    if (mtime > now || now - mtime <= std::chrono::seconds(kStaleAfterSeconds)) continue;
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
}

Result<std::shared_ptr<ScratchDir>, TableDirError> make_scratch_dir() {
  sweep_stale_scratch();
  const fs::path dir = qv::table::temp_dir();
  std::error_code ignored;
  fs::create_directories(dir, ignored);  // a failure shows in the mkdir below
  static std::atomic<std::uint64_t> last{0};
  const auto draw = [&dir] {
    unsigned __int128 nanos = qv::table::wall_clock_nanos();
    // A clock that has not moved since the last name draws the next number.
    const auto low = static_cast<std::uint64_t>(nanos);
    std::uint64_t prev = last.load();
    if (low <= prev && (nanos >> 64) == 0) nanos = prev + 1;
    last.store(static_cast<std::uint64_t>(nanos));
    return dir / fmt::format("{}{}-{}", kPrefix, datafile::process_id(), u128_text(nanos));
  };
  // An existing entry of a drawn name is never taken over: another is drawn.
  QV_ASSIGN_OR_RETURN(const fs::path path, qv::table::make_exclusive_dir(draw));
  ScratchSet& set = scratch_dirs();
  {
    std::lock_guard<std::mutex> hold(set.mutex);
    set.paths.insert(path);
  }
  return std::make_shared<ScratchDir>(path);
}

std::uint64_t cleanup_scratch() {
  std::set<fs::path> taken;
  {
    ScratchSet& set = scratch_dirs();
    std::lock_guard<std::mutex> hold(set.mutex);
    taken.swap(set.paths);
  }
  std::uint64_t removed = 0;
  for (const fs::path& path : taken) {
    std::error_code ec;
    if (fs::remove_all(path, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

}  // namespace qv::python::tables
