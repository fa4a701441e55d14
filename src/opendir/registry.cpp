// The process-wide map of open directories.
#include "opendir/registry.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>

#include "datafile/fork_epoch.h"
#include "record/subtable.h"

namespace qv::opendir {

namespace fs = std::filesystem;

DirKey DirKey::of(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (!ec) return DirKey(std::move(real));
  // Not there (yet): the key it will have once made, the part of the path
  // that exists resolved as the system will resolve it then.  A relative
  // path is joined to the working directory first, so that it keeps naming
  // the same directory after the working directory changes.
  const fs::path cwd = dir.is_absolute() ? fs::path() : fs::current_path(ec);
  if (ec) return DirKey(dir);
  const fs::path absolute = dir.is_absolute() ? dir : cwd / dir;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (!ec) return DirKey(std::move(resolved));
  return DirKey(fs::path(record::lexical_normalize(absolute.native())));
}

namespace detail {

namespace {

// What one layer attached to one directory: a held object (weakly) or a
// kept one (strongly), never both.
struct Attached {
  std::weak_ptr<void> held;
  Erased kept;
  bool alive() const { return kept != nullptr || !held.expired(); }
};

using Entry = std::map<std::type_index, Attached>;

struct Registry {
  std::mutex mutex;
  std::map<DirKey, Entry> entries;
};

// Never destroyed: held objects may be let go during static destruction,
// and their release prunes the registry.  The child of a fork starts an
// empty one: what the parent attached is the parent's.
Registry& registry() { return datafile::per_process<Registry>(); }

// What is attached to `key` for `type`, or null; the caller holds the
// registry's mutex.
const Attached* find_locked(const Registry& reg, const DirKey& key, std::type_index type) {
  auto it = reg.entries.find(key);
  if (it == reg.entries.end()) return nullptr;
  auto found = it->second.find(type);
  return found == it->second.end() ? nullptr : &found->second;
}

// Drops the entry of `key` when nothing attached to it is alive any more.
// The caller holds the registry's mutex.
void prune_locked(Registry& reg, const DirKey& key) {
  auto it = reg.entries.find(key);
  if (it == reg.entries.end()) return;
  std::erase_if(it->second, [](const auto& attached) { return !attached.second.alive(); });
  if (it->second.empty()) reg.entries.erase(it);
}

void prune(const DirKey& key) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  prune_locked(reg, key);
}

// The pointer users of a held object share: its last copy drops the object
// and then prunes the entry.  The object goes first, outside the registry's
// mutex, so its destructor may use the registry.
Erased shared_form(const DirKey& key, Erased object) {
  void* raw = object.get();
  return Erased(raw, [key, object = std::move(object)](void*) mutable {
    object.reset();
    prune(key);
  });
}

}  // namespace

Erased find_held(const DirKey& key, std::type_index type) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  const Attached* attached = find_locked(reg, key, type);
  return attached != nullptr ? attached->held.lock() : nullptr;
}

Erased attach_held(const DirKey& key, std::type_index type, Erased object) {
  Erased shared = shared_form(key, std::move(object));
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  reg.entries[key][type].held = shared;
  return shared;
}

Erased hold_or_make(const DirKey& key, std::type_index type, Erased (*make)()) {
  if (Erased found = find_held(key, type)) return found;
  // Made outside the registry's mutex; one that another thread's beats to
  // the entry is dropped after the mutex is let go.
  Erased made = make();
  Erased found;
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  Attached& slot = reg.entries[key][type];
  found = slot.held.lock();
  if (found) return found;
  // Wrapped under the mutex: a wrapped pointer dies only after it has been
  // handed out, and no copy is dropped here.
  Erased shared = shared_form(key, std::move(made));
  slot.held = shared;
  return shared;
}

Erased find_kept(const DirKey& key, std::type_index type) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  const Attached* attached = find_locked(reg, key, type);
  return attached != nullptr ? attached->kept : nullptr;
}

Erased swap_kept(const DirKey& key, std::type_index type, const void* expected, Erased fresh, long max_users,
                 bool* swapped) {
  Erased replaced;  // dropped by the caller, after the mutex is let go
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  Attached& slot = reg.entries[key][type];
  // Counted here, under the mutex: every reference made since came through
  // the registry or from a holder of one.
  *swapped = slot.kept.get() == expected && (max_users == 0 || slot.kept.use_count() <= max_users);
  if (*swapped) {
    replaced = std::exchange(slot.kept, std::move(fresh));
  } else {
    replaced = std::move(fresh);
  }
  prune_locked(reg, key);
  return replaced;
}

std::vector<std::pair<DirKey, Erased>> all_kept(std::type_index type) {
  std::vector<std::pair<DirKey, Erased>> out;
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  for (const auto& [key, entry] : reg.entries) {
    auto found = entry.find(type);
    if (found != entry.end() && found->second.kept) out.emplace_back(key, found->second.kept);
  }
  return out;
}

}  // namespace detail

std::size_t entry_count() {
  detail::Registry& reg = detail::registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  return reg.entries.size();
}

}  // namespace qv::opendir
