// The scratch directories of TaQL results: one directory per result, named
// "quorvel-taql-{pid}-{nanoseconds}" directly under the temporary directory,
// owned by the result's shared store and removed with it, at interpreter
// exit (_cleanup_scratch), or, once their process is gone, a day later by
// the first result of another process (the stale sweep).
//
// Nothing here touches a Python object; it may run with the interpreter lock
// released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "table/dir_ops.h"
#include "util/result.h"

namespace qv::python::tables {

/// The owner of one scratch directory: dropping it removes the directory
/// tree and takes its path out of the process's set of scratch directories.
class ScratchDir {
 public:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Makes a new scratch directory (mode 0700, by an exclusive mkdir: a name
/// that exists already is never reused, a new one is drawn), after the stale
/// sweep's one run per process, and records it in the process's set.
/// Error: the I/O error's text, "{system text} (os error {n})".
Result<std::shared_ptr<ScratchDir>, qv::TableDirError> make_scratch_dir();

/// Removes stale scratch directories of other processes, at most once per
/// process: only entries named exactly "quorvel-taql-{pid}-{digits}", that
/// are directories (a symbolic link is never followed nor removed) owned by
/// this user, whose process (a 32-bit pid) is gone from /proc, and whose
/// modification time is more than 86400 s past.  Does nothing where
/// /proc/self cannot be examined.  Reports nothing.
void sweep_stale_scratch();

/// Removes every scratch directory of the process still in the set and
/// empties it; the number removed (a directory already gone counts nothing).
std::uint64_t cleanup_scratch();

}  // namespace qv::python::tables
