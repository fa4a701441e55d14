// The names of watched mappings found past the end of their file
// (map_guard.h), for messages that say which file was cut short.
#pragma once

#include <filesystem>
#include <string>

namespace qv::datafile {

/// Files the watched mapping at `addr` (watch_mapping) under the name the
/// system gives the open descriptor `fd` it maps, for shrunk_file_in; a
/// descriptor the system names no path for files none.  The name goes with
/// unwatch_mapping.
void name_watched_mapping(const void* addr, int fd);

/// The path of a file in `dir` (empty: in any directory) whose watched
/// mapping, still mapped, was found past the file's end, as the system names
/// the mapping; empty when there is none or the system does not say.
std::string shrunk_file_in(const std::filesystem::path& dir);

}  // namespace qv::datafile
