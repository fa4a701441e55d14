// The scratch directories of TaQL results: one directory per result, named
// "quorvel-taql-{pid}-{nanoseconds}" directly under the temporary directory,
// owned by the result's shared store and removed with it, at interpreter
// exit (_cleanup_scratch), or, once their process is gone (ended by a
// signal or os._exit, as multiprocessing workers end), by the next start of
// the module in another process: at its import and at its first result
// (the stale sweep).
//
// Nothing here touches a Python object; it may run with the interpreter lock
// released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "datafile/leftovers.h"
#include "table/dir_ops.h"
#include "util/result.h"

namespace qv::python::tables {

/// The owner of one scratch directory: dropping it removes the directory
/// tree and takes its path out of the process's set of scratch directories.
class ScratchDir {
 public:
  /// `lock`: the directory's lock, held while it lives (datafile/leftovers.h).
  ScratchDir(std::filesystem::path path, datafile::ItemLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  datafile::ItemLock lock_;  // let go once the directory is removed
};

/// Makes a new scratch directory (mode 0700, by an exclusive mkdir: a name
/// that exists already is never reused, a new one is drawn), locked as this
/// process's, after the stale sweep (at the first result of the process),
/// and records it in the process's set.
/// Error: the I/O error's text, "{system text} (os error {n})".
Result<std::shared_ptr<ScratchDir>, qv::TableDirError> make_scratch_dir();

/// Removes the scratch directories that processes now gone left under the
/// temporary directory (datafile::sweep_scratch_leftovers: entries named
/// exactly "quorvel-taql-{pid}-{digits}", directories of this user, never
/// a symbolic link, whose 32-bit pid is gone from /proc and whose lock is
/// free).  Run when the module is imported.  Reports nothing.
void sweep_stale_scratch();

/// Removes every scratch directory of the process still in the set and
/// empties it; the number removed (a directory already gone counts nothing).
std::uint64_t cleanup_scratch();

}  // namespace qv::python::tables
