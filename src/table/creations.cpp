#include "table/creations.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "datafile/fork_epoch.h"
#include "opendir/registry.h"

namespace qv::table {

namespace fs = std::filesystem;

namespace {

// Only paths a table was created at are listed, never dropped: one entry
// per such path, by the registry's key of the directory.
struct Counts {
  std::uint64_t steps = 0;      // every creation's
  std::uint64_t replacing = 0;  // those of creations that replace what lies below the path
};
std::mutex creations_mutex;
std::map<fs::path, Counts> creations;
std::atomic<std::uint64_t> creations_all{0};

// The child of a fork counts anew: the mutex may be held by a thread it does
// not have (the old map is left to leak), and nothing of the child was read
// before the fork.
void count_creations_anew() {
  new (&creations_mutex) std::mutex();
  new (&creations) std::map<fs::path, Counts>();
}
const bool creations_reset_registered = (datafile::at_fork_child(&count_creations_anew), true);

fs::path key_of(const fs::path& dir) { return opendir::DirKey::of(dir).path(); }

}  // namespace

void count_creation_step(const fs::path& dir, bool replaces_below) {
  (void)creations_reset_registered;
  const fs::path key = key_of(dir);
  const std::lock_guard<std::mutex> hold(creations_mutex);
  creations_all.fetch_add(1);
  Counts& counts = creations[key];
  ++counts.steps;
  if (replaces_below) ++counts.replacing;
}

CreationMark creation_mark(const fs::path& dir) {
  const fs::path key = key_of(dir);
  CreationMark mark;
  const std::lock_guard<std::mutex> hold(creations_mutex);
  mark.all = creations_all.load();
  if (creations.empty()) return mark;
  for (fs::path at = key;; at = at.parent_path()) {
    if (const auto it = creations.find(at); it != creations.end()) {
      const std::uint64_t steps = at == key ? it->second.steps : it->second.replacing;
      mark.here += steps;
      mark.running = mark.running || steps % 2 != 0;
    }
    if (!at.has_relative_path()) break;
  }
  return mark;
}

bool replaced_since(CreationMark& mark, const fs::path& dir) {
  if (mark.running) return true;
  if (creations_all.load() == mark.all) return false;
  const CreationMark now = creation_mark(dir);
  if (now.running || now.here != mark.here) return true;
  mark.all = now.all;
  return false;
}

}  // namespace qv::table
