// Opening and creating tables for handles: the handle's name and directory,
// the engine's shared writable stores (table/store.h) behind them, the flush
// of every store at the interpreter's exit, and how a thread holding the
// interpreter lock waits for a busy handle or store.
//
// Nothing here touches a Python object: open_or_create runs with the
// interpreter lock released, and failures travel as WriteTableError values
// (RuntimeError with their message once they reach Python).
#include <cstdio>

#include "core/binding.h"
#include "core/errors.h"
#include "tables/handle.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

// A thread that must wait for a busy mutex (a store's, or a handle's through
// lock_mutex) lets the interpreter lock go for the wait, so that no thread
// sits on it while the mutex's holder may need it.
void wait_releasing_gil(std::unique_lock<std::mutex>& hold) {
  if (PyGILState_Check() != 0) {
    ReleaseGil unlocked;
    hold.lock();
    return;
  }
  hold.lock();
}

// Installed when the module is loaded, before any handle or store exists.
const bool kWaiterInstalled = (qv::table::set_blocking_wait(&wait_releasing_gil),
                               lockfile::set_interrupt_check(&ctrl_c_pending), true);

// The handle's name text and its directory.
struct NameAndDir {
  std::string name;
  fs::path dir;
};

NameAndDir name_and_dir(const std::string& given) {
  const std::size_t sep = given.find("::");
  NameAndDir out;
  if (sep == std::string::npos) {
    out.name = qv::table::absolute_dir(given).string();
  } else {
    out.name = qv::table::absolute_dir(given.substr(0, sep)).string() + "::" + given.substr(sep + 2);
  }
  out.dir = dir_of_name(out.name);
  return out;
}

}  // namespace

fs::path dir_of_name(const std::string& name) {
  const std::size_t sep = name.find("::");
  if (sep == std::string::npos) return fs::path(name);
  // A path join: an absolute sub part replaces the parent.
  return fs::path(name.substr(0, sep)) / fs::path(name.substr(sep + 2));
}

std::unique_lock<std::mutex> lock_mutex(std::mutex& mutex) {
  (void)kWaiterInstalled;
  return qv::table::lock_waiting(mutex);
}

void flush_all_stores() {
  for (const qv::table::UnflushedStore& failed : qv::table::flush_all_stores()) {
    std::fprintf(stderr, "quorvel: buffered changes of %s could not be written at exit: %s\n",
                 failed.dir.c_str(), failed.error.message().c_str());
  }
}

Result<HandleParts, WriteTableError> open_or_create(const std::string& name, std::optional<TableDesc> desc,
                                                    std::uint64_t nrow, bool writable,
                                                    const LockOptions& options) {
  NameAndDir where = name_and_dir(name);
  // An open notes the creations before it reads the table; a creation after
  // it has made the table, which is the handle's.
  std::optional<qv::table::CreationMark> seen;
  if (!desc) seen = qv::table::creation_mark(where.dir);
  QV_ASSIGN_OR_RETURN(qv::table::Source source,
                      qv::table::open_source(where.dir, std::move(desc), nrow, writable, options));
  return HandleParts{where.name, Inner{std::move(source)}, options, writable, /*counted=*/true, seen};
}

}  // namespace qv::python::tables
