// Letting go of files a flush no longer needs without making the flush wait
// for it.
//
// The last close of a file whose name is gone frees its cached pages and its
// blocks: for a file of some hundred MiB that takes as long as writing a
// good part of it again (and, where the file system discards freed blocks,
// more), and it lands on whoever drops the last reference.  A flush that
// replaced such a file (or cut back its journal) is done once its commit
// point is on disk; the freeing is not its work.  So the name is removed at
// once, under the flush's lock, while a descriptor of the file is kept, and
// that descriptor is closed by a helper thread of the process.  The
// directory is the same at once as with a plain removal; only the freeing
// comes later.  A process that ends before the helper gets to a descriptor
// has it closed by the system as it exits.
#pragma once

#include <filesystem>
#include <system_error>

#include "datafile/datafile.h"
#include "datafile/op_recorder.h"
#include "util/result.h"

namespace qv::datafile {

/// Closes `fd` on the helper thread (started on the first call, and again
/// in a child of a fork); at once when no helper can be started.
void close_later(UniqueFd fd);

/// Removes the name `path` (recorded as a removal) and lets its file go
/// through close_later.  A file that cannot be opened first is removed the
/// plain way.  Errors: those of the removal.
Result<void, std::error_code> remove_file_later(const std::filesystem::path& path,
                                                OpRecorder* recorder = nullptr);

/// Waits until every descriptor handed to close_later so far is closed.
void wait_closed();

}  // namespace qv::datafile
