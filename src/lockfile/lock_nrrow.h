// Patching the row count of the synchronisation record in table.lock, for a
// writer that has no lock file attached (or whose attached record must follow
// a growth of the table).
#pragma once

#include <cstdint>
#include <filesystem>

#include "datafile/file_writer.h"
#include "lockfile/lock_file_error.h"
#include "util/result.h"

namespace qv::lockfile {

/// Sets the row count of the synchronisation record of <dir>/table.lock.
/// When this process has the lock file attached, through it (a record that
/// is missing is not created).  Otherwise every "sync" object found in the
/// file's bytes gets its row-count field patched by positioned writes; no
/// table.lock, or none readable, succeeds without writing.  The writes go
/// through `out` (a flush's writer journals them).  Errors: InFile at the
/// lock path around the system or record failure, RowsDoNotFit (a version-1
/// record and nrow >= 2^32; nothing written).
Result<void, LockFileError> patch_lock_nrrow(const std::filesystem::path& dir, std::uint64_t nrow,
                                             datafile::FileWriter& out = datafile::direct_writer());

}  // namespace qv::lockfile
