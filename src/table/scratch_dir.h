// Private working directories under the temporary directory: where they go
// and how they are made without ever taking over an entry someone else put
// there first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "table/dir_ops.h"
#include "util/result.h"

namespace qv::table {

/// The temporary directory: TMPDIR when set and not empty, else /tmp; made
/// absolute and lexically normalised.
std::filesystem::path temp_dir();

/// The current wall-clock time in nanoseconds since 1970 (0 before it).
unsigned __int128 wall_clock_nanos();

/// Makes a new directory, mode 0700, by an exclusive mkdir of the path that
/// `draw` returns: a name that already exists (a directory, a file, a
/// symbolic link) is never reused, written into or removed; `draw` is called
/// again for another name, at most 1000 times in all.  Returns the path made.
/// Error: NoFreshDir carrying the text of the last failure, "{system text}
/// (os error {n})".
Result<std::filesystem::path, TableDirError> make_exclusive_dir(
    const std::function<std::filesystem::path()>& draw);

/// "{system text} (os error {n})" for an errno value.
std::string os_error_text(int code);

}  // namespace qv::table
