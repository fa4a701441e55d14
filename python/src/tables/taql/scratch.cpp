// Scratch directories of TaQL results (see scratch.h).
#include "tables/taql/scratch.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "datafile/dirs.h"
#include "datafile/fork_epoch.h"
#include "datafile/leftovers.h"
#include "table/scratch_dir.h"
#include "util/format.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "quorvel-taql-";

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

}  // namespace

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);  // removes a symbolic link inside, never its target
  ScratchSet& set = scratch_dirs();
  std::lock_guard<std::mutex> hold(set.mutex);
  set.paths.erase(path_);
}

void sweep_stale_scratch() { datafile::sweep_scratch_leftovers(qv::table::temp_dir(), kPrefix); }

Result<std::shared_ptr<ScratchDir>, TableDirError> make_scratch_dir() {
  static std::atomic<bool> swept{false};
  if (!swept.exchange(true)) sweep_stale_scratch();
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
  return std::make_shared<ScratchDir>(path, datafile::ItemLock::of_path(path));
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
