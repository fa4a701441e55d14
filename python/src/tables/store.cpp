// The shared writable stores: the write registry, opening and creating
// tables for handles, reloading a store from disk and flushing it.
//
// Nothing here touches a Python object: open_or_create runs with the
// interpreter lock released, and failures travel as WriteTableError values
// (RuntimeError with their message once they reach Python).
//
// A store's snapshot is only the writer's view of the files; it never takes
// a lock.  (Opened with the handle's options in the default and auto modes
// it would hold a read lock for as long as the store keeps it, and no other
// process could ever write the table meanwhile.)  The writer takes the write
// lock itself for each flush, or holds it throughout in the permanent modes.
//
// Two places close races that would lose buffered writes:
// - a store is reloaded only while it is clean, and the check and the reload
//   happen under the store's mutex, so a write made meanwhile either comes
//   before the check (no reload) or after the reload (kept);
// - two threads opening one directory writable at once both build a store,
//   but only the first to register keeps it: the other thread drops its own
//   and shares the registered one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <map>
#include <utility>
#include <vector>

#include "core/binding.h"
#include "journal/journal.h"
#include "tables/handle.h"
#include "util/format.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The write registry

struct Registry {
  std::mutex mutex;
  std::map<fs::path, StoreRef> stores;  // keys compared component by component
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: stores may outlive static destruction
  return *r;
}

datafile::UniqueFd open_dir_fd(const fs::path& dir) {
  return datafile::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether the store's directory descriptor still names the directory at
// `dir` (same device and inode).  A store without a descriptor is trusted.
bool still_current(const WriteData& data, const fs::path& dir) {
  if (data.dir_fd.get() < 0) return true;
  struct stat held {};
  struct stat now {};
  if (::fstat(data.dir_fd.get(), &held) != 0 || ::stat(dir.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Registers `store` unless a valid store is already registered for `dir`;
// returns the store that is registered afterwards.
StoreRef register_if_absent(const fs::path& dir, StoreRef store) {
  std::unique_lock<std::mutex> hold = lock_mutex(registry().mutex);
  auto [it, inserted] = registry().stores.try_emplace(dir, store);
  if (inserted) return store;
  StoreRef existing = it->second;
  bool valid = false;
  {
    std::unique_lock<std::mutex> store_hold = lock_mutex(existing->mutex);
    valid = still_current(existing->data, dir);
  }
  if (valid) return existing;
  it->second = store;
  return store;
}

// ---------------------------------------------------------------------------
// Names and directories

// The handle's name text and its directory.
struct NameAndDir {
  std::string name;
  fs::path dir;
};

fs::path dir_from_name(const std::string& name) {
  const std::size_t sep = name.find("::");
  if (sep == std::string::npos) return fs::path(name);
  // A path join: an absolute sub part replaces the parent.
  return fs::path(name.substr(0, sep)) / fs::path(name.substr(sep + 2));
}

NameAndDir name_and_dir(const std::string& given) {
  const std::size_t sep = given.find("::");
  NameAndDir out;
  if (sep == std::string::npos) {
    out.name = qv::table::absolute_dir(given).string();
  } else {
    out.name = qv::table::absolute_dir(given.substr(0, sep)).string() + "::" + given.substr(sep + 2);
  }
  out.dir = dir_from_name(out.name);
  return out;
}

// ---------------------------------------------------------------------------
// Building stores

// A writable table over the table as `snapshot` shows it, attached to
// table.lock with the caller's options (permanent modes lock at once).  The
// attach makes a missing table.lock, as a creation does.
Result<WritableTable, WriteTableError> writable_from(const qv::table::Table& snapshot,
                                                     const fs::path& dir, const LockOptions& options) {
  QV_ASSIGN_OR_RETURN(WritableTable writable,
                      WritableTable::create_with_lock(dir, snapshot.desc(), options));
  writable.load_nrow(snapshot.nrow());
  writable.note_disk_identity();
  return writable;
}

StoreRef make_store(SnapshotRef snapshot, WritableTable writable, const fs::path& dir) {
  WriteData data{std::move(snapshot), std::move(writable), open_dir_fd(dir), false};
  return std::make_shared<Store>(std::move(data));
}


// Rebuilds the store from disk: a new snapshot and a writable table that
// holds every stored cell as a loaded (not written) cell.  The store's
// mutex is held by the caller and the store is clean, so nothing buffered
// can be lost.  False when the table cannot be read; the store is then
// unchanged.
bool refresh_write_locked(const fs::path& dir, WriteData& data, const LockOptions& options) {
  auto opened = qv::table::Table::open(dir);
  if (!opened) return false;
  auto snapshot = std::make_shared<const qv::table::Table>(std::move(*opened));
  auto writable = writable_from(*snapshot, dir, options);
  if (!writable) return false;
  const std::uint64_t ncol = snapshot->desc().columns.size();
  for (std::uint64_t col_idx = 0; col_idx < ncol; ++col_idx) {
    if (writable->load_stored_column(col_idx, *snapshot)) continue;  // one copy
    auto cells = snapshot->getcol(col_idx, 0, snapshot->nrow());
    if (!cells) continue;  // a column that cannot be read keeps no loaded cells
    for (std::uint64_t row = 0; row < cells->size(); ++row) {
      // Cannot fail: the column and the row lie within the table just read.
      (void)writable->load_cell(col_idx, row, std::move((*cells)[row]));
    }
  }
  data.snapshot = std::move(snapshot);
  data.writable = std::move(*writable);
  data.dirty = false;
  data.dir_fd = open_dir_fd(dir);
  return true;
}

// The steps of a writable open that reuses a registered store.
Result<void, WriteTableError> reuse_store(const fs::path& dir, Store& store,
                                          const LockOptions& options) {
  {
    std::unique_lock<std::mutex> hold = lock_mutex(store.mutex);
    // Only a clean store is reloaded, and only when another process made the
    // table longer than the store knows it.
    if (!store.data.dirty) {
      const std::optional<std::uint64_t> synced = qv::table::lock_sync_nrrow(dir);
      if (synced && *synced > 0 && *synced > store.data.writable.nrow() &&
          !refresh_write_locked(dir, store.data, options)) {
        return WriteTableError::at(WriteTableError::Kind::NotReloaded, dir);
      }
    }
  }
  if (options.mode == LockMode::Permanent || options.mode == LockMode::PermanentWait) {
    std::unique_lock<std::mutex> hold = lock_mutex(store.mutex);
    const std::uint32_t attempts = options.mode == LockMode::Permanent ? 1 : 0;
    if (!store.data.writable.lock(true, attempts)) {
      return WriteTableError::lower(LockFileError::permanent_lock(dir.string()));
    }
  }
  return {};
}

Result<StoreRef, WriteTableError> open_writable(const fs::path& dir, const LockOptions& options) {
  if (StoreRef found = find_write(dir)) {
    QV_TRY(reuse_store(dir, *found, options));
    return found;
  }
  if (auto recovered = journal::recover_abandoned_journal(dir); !recovered) {
    return WriteTableError::lower(std::move(recovered).error());
  }
  // The permanent modes take their write lock before anything else: a table
  // another process holds is refused at once (permanentwait waits for it),
  // and the table is then read under that lock.
  qv::table::WriteLockAttach permanent;
  if (options.mode == LockMode::Permanent || options.mode == LockMode::PermanentWait) {
    QV_ASSIGN_OR_RETURN(permanent, qv::table::attach_write_lock(dir, options.interval_s, options.mode,
                                                                /*create=*/false));
  }
  // Otherwise read under a passing read lock: another process's flush is
  // never met half done (the store's snapshot itself holds no lock).
  QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_consistent(dir, options));
  QV_ASSIGN_OR_RETURN(WritableTable writable, writable_from(*snapshot, dir, options));
  StoreRef made = make_store(std::move(snapshot), std::move(writable), dir);
  StoreRef registered = register_if_absent(dir, made);
  if (registered != made) {
    // Another thread registered a store for the directory meanwhile: share it.
    made.reset();
    QV_TRY(reuse_store(dir, *registered, options));
  }
  return registered;
}

// What a creation finds in place, so that a refused one leaves the path as
// it was: the writer attaches (and so makes) the directory and its
// table.lock before its flush can find that the directory holds something
// other than a table.
struct CreationSite {
  fs::path first_missing;     // the outermost directory the creation makes; empty when none
  bool had_lock_file = false;
  bool was_empty = false;     // an existing directory with nothing in it
};

CreationSite survey_creation_site(const fs::path& dir) {
  CreationSite site;
  std::error_code ec;
  for (fs::path p = dir; p.has_relative_path(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    site.first_missing = p;
  }
  site.had_lock_file = fs::exists(fs::symlink_status(dir / "table.lock", ec));
  site.was_empty = site.first_missing.empty() && fs::is_directory(fs::symlink_status(dir, ec)) &&
                   fs::is_empty(dir, ec) && !ec;
  return site;
}

// Takes away what a refused creation made.  Where the directory is the
// creation's own (made by it, or empty before it), everything the creation
// wrote there goes, a table written before the refusal (the empty table
// that rows are then appended to) included.  Elsewhere its table.lock
// (unless a table.dat got written, which keeps it company) and the
// directories it made, innermost first, each only while empty.
void undo_creation(const fs::path& dir, const CreationSite& site) {
  std::error_code ec;
  if (!site.first_missing.empty()) {
    fs::remove_all(site.first_missing, ec);
    return;
  }
  if (site.was_empty) {
    std::vector<fs::path> written;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) written.push_back(it->path());
    for (const fs::path& p : written) fs::remove_all(p, ec);
    return;
  }
  struct stat st {};
  const fs::path lock_path = dir / "table.lock";
  const fs::path dat_path = dir / "table.dat";
  if (!site.had_lock_file && ::lstat(dat_path.c_str(), &st) != 0 &&
      ::lstat(lock_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::unlink(lock_path.c_str());
  }
  if (site.first_missing.empty()) return;
  fs::path made = dir;
  while (::rmdir(made.c_str()) == 0 && made != site.first_missing) made = made.parent_path();
}

Result<StoreRef, WriteTableError> create_table_at(const fs::path& dir, TableDesc desc, std::uint64_t nrow,
                                                  const LockOptions& options) {
  QV_ASSIGN_OR_RETURN(WritableTable writable, WritableTable::create_with_lock(dir, std::move(desc), options));
  QV_TRY(writable.flush());
  if (nrow > 0) {
    // The first flush wrote the empty table; the rows are appended to it.
    writable.set_nrow(writable.nrow() + nrow);
    QV_TRY(writable.flush());
  }
  QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_consistent(dir, options));
  StoreRef made = make_store(std::move(snapshot), std::move(writable), dir);
  register_write(dir, made);
  return made;
}

Result<StoreRef, WriteTableError> create_table(const fs::path& dir, TableDesc desc, std::uint64_t nrow,
                                               const LockOptions& options) {
  const CreationSite site = survey_creation_site(dir);
  std::optional<Result<StoreRef, WriteTableError>> created;
  try {
    created.emplace(create_table_at(dir, std::move(desc), nrow, options));
  } catch (...) {
    // A failed allocation (rows far past what memory holds) refuses the
    // creation as an error does: the path is left as it was, then the
    // binding raises MemoryError.
    undo_creation(dir, site);
    throw;
  }
  // The refused writer, and with it the lock file it attached, is gone.
  if (!*created) undo_creation(dir, site);
  return std::move(*created);
}

}  // namespace

// ---------------------------------------------------------------------------

StoreRef find_write(const fs::path& dir) {
  std::unique_lock<std::mutex> hold = lock_mutex(registry().mutex);
  auto it = registry().stores.find(dir);
  if (it == registry().stores.end()) return nullptr;
  StoreRef store = it->second;
  bool valid = false;
  {
    std::unique_lock<std::mutex> store_hold = lock_mutex(store->mutex);
    valid = still_current(store->data, dir);
  }
  if (valid) return store;
  registry().stores.erase(it);
  return nullptr;
}

void register_write(const fs::path& dir, StoreRef store) {
  StoreRef replaced;  // dropped after the registry's mutex is let go
  std::unique_lock<std::mutex> hold = lock_mutex(registry().mutex);
  StoreRef& slot = registry().stores[dir];
  replaced = std::exchange(slot, std::move(store));
}

bool unneeded_store(const WriteData& data) {
  const WritableTable& writable = data.writable;
  if (data.dirty || writable.desc_changed() || writable.permanent_lock()) return false;
  if (const lockfile::LockFileHandle& lock = writable.lock_handle()) {
    auto locked = lock->lock();
    if (!locked || (*locked)->state() != LockState::None) return false;
  }
  return true;
}

void unregister_write(const fs::path& dir, const StoreRef& store, bool only_when_unused) {
  StoreRef removed;  // dropped after the registry's mutex is let go
  std::unique_lock<std::mutex> hold = lock_mutex(registry().mutex);
  auto it = registry().stores.find(dir);
  if (it == registry().stores.end() || it->second != store) return;
  // Every other reference (a handle, a lookup under way) comes through the registry or a handle.
  if (only_when_unused && store.use_count() > 2) return;
  removed = std::move(it->second);
  registry().stores.erase(it);
}

bool refresh_write(const fs::path& dir, Store& store, const LockOptions& options) {
  std::unique_lock<std::mutex> hold = lock_mutex(store.mutex);
  if (store.data.dirty) return false;
  return refresh_write_locked(dir, store.data, options);
}

Result<SnapshotRef, WriteTableError> open_snapshot(const fs::path& dir, bool read_only,
                                                   const LockOptions& options) {
  auto opened = qv::table::Table::open_with_lock(dir, read_only, options);
  if (!opened) return WriteTableError::lower(std::move(opened).error());
  return std::make_shared<const qv::table::Table>(std::move(*opened));
}

Result<SnapshotRef, WriteTableError> open_unlocked(const fs::path& dir, bool read_only) {
  return open_snapshot(dir, read_only, LockOptions::no_lock());
}

Result<SnapshotRef, WriteTableError> open_consistent(const fs::path& dir, const LockOptions& options) {
  auto opened = qv::table::Table::open_between_locks(dir, options);
  if (!opened) return WriteTableError::lower(std::move(opened).error());
  return std::make_shared<const qv::table::Table>(std::move(*opened));
}

Result<void, WriteTableError> flush_store_locked(WriteData& data) {
  QV_ASSIGN_OR_RETURN(const fs::path flushed, data.writable.flush());
  // The write lock may be gone already: another process may flush meanwhile.
  QV_ASSIGN_OR_RETURN(data.snapshot, open_consistent(flushed, data.writable.lock_options()));
  data.dirty = false;
  return {};
}

namespace {

// Reloads a clean store from the table on disk, with the write (or read)
// lock held so that no other process flushes meanwhile.  The writer keeps
// its lock file and the locks it holds.
Result<void, WriteTableError> reload_store(WriteData& data) {
  QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_unlocked(data.writable.path(), false));
  data.writable.resync(snapshot->desc(), snapshot->nrow());
  data.snapshot = std::move(snapshot);
  return {};
}

}  // namespace

Result<void, WriteTableError> prepare_change(WriteData& data) {
  if (data.dirty && data.writable.others_waiting()) {
    QV_TRY(flush_store_locked(data));
    // Let the waiting process take the lock before this one asks again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  QV_ASSIGN_OR_RETURN(const bool changed, data.writable.lock_for_change());
  if (changed && !data.dirty) QV_TRY(reload_store(data));
  return {};
}

Result<void, WriteTableError> sync_after_lock(WriteData& data) {
  QV_ASSIGN_OR_RETURN(const bool changed, data.writable.disk_changed());
  if (changed && !data.dirty) QV_TRY(reload_store(data));
  return {};
}

Result<void, WriteTableError> flush_if_dirty(Store& store) {
  std::unique_lock<std::mutex> hold = lock_mutex(store.mutex);
  if (!store.data.dirty) {
    // A change refused after its lock was taken leaves nothing to write.
    store.data.writable.release_change_lock();
    return {};
  }
  return flush_store_locked(store.data);
}

void flush_all_stores() {
  std::vector<std::pair<fs::path, StoreRef>> stores;
  {
    std::unique_lock<std::mutex> hold = lock_mutex(registry().mutex);
    stores.assign(registry().stores.begin(), registry().stores.end());
  }
  for (auto& [dir, store] : stores) {
    if (auto flushed = flush_if_dirty(*store); !flushed) {
      std::fprintf(stderr, "quorvel: buffered changes of %s could not be written at exit: %s\n",
                   dir.c_str(), flushed.error().message().c_str());
    }
  }
}

Result<HandleParts, WriteTableError> open_or_create(const std::string& name, std::optional<TableDesc> desc,
                                                    std::uint64_t nrow, bool writable,
                                                    const LockOptions& options) {
  NameAndDir where = name_and_dir(name);
  HandleParts parts{where.name, Inner{}, options, writable};
  if (desc) {
    QV_ASSIGN_OR_RETURN(StoreRef store, create_table(where.dir, std::move(*desc), nrow, options));
    parts.inner.source = std::move(store);
    return parts;
  }
  if (writable) {
    QV_ASSIGN_OR_RETURN(StoreRef store, open_writable(where.dir, options));
    parts.inner.source = std::move(store);
    return parts;
  }
  if (StoreRef store = find_write(where.dir)) {
    // The open goes on with what is on disk when this flush fails.
    (void)flush_if_dirty(*store);
  }
  QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_snapshot(where.dir, true, options));
  parts.inner.source = std::move(snapshot);
  return parts;
}

fs::path TableHandle::dir_of() const { return dir_from_name(name_); }

}  // namespace qv::python::tables
