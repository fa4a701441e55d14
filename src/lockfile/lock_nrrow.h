// Patching the row count of the synchronisation record in table.lock, for a
// writer that has no lock file attached (or whose attached record must follow
// a growth of the table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace qv::lockfile {

/// Sets the row count of the synchronisation record of <dir>/table.lock.
/// When this process has the lock file attached, through it (a record that
/// is missing is not created).  Otherwise every "sync" object found in the
/// file's bytes gets its row-count field patched by positioned writes; no
/// table.lock, or none readable, succeeds without writing.  Errors (texts):
/// "{lock path}: {system text}", "{lock path}: {nrow} rows do not fit" (a
/// version-1 record and nrow >= 2^32; nothing written), "{lock path}: {record
/// read error}".
Result<void, std::string> patch_lock_nrrow(const std::filesystem::path& dir, std::uint64_t nrow);

}  // namespace qv::lockfile
