// Keeps a reader alive when a mapped data file is truncated under it by
// another program.  Touching a mapped page past the new end of the file
// raises SIGBUS, which would end the process; the handler installed here
// puts a page of zeros in its place instead, counts the event and marks the
// mapping, so the read in progress finishes on zeros and its caller reports
// an error: compare shrunk_mapping_faults() before and after the read, and
// ask shrunk_mapping_in() whether a mapping of the directory read was marked
// before (its zero pages fault no more).
//
// Only mappings registered through watch_mapping are served; any other
// SIGBUS goes to the handler that was installed before (or the default
// action, which ends the process as before).
#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::datafile {

/// Registers a read-only file mapping (installing the handler on first use),
/// in the group of its file's directory (mapping_group).  Up to 4096
/// mappings are watched at once; past that a mapping is simply not protected.
void watch_mapping(const void* addr, std::uint64_t len, std::uint64_t group = 0);

/// Forgets a mapping before it is unmapped.
void unwatch_mapping(const void* addr);

/// How many pages of watched mappings were found past the end of their file
/// since the process started.
std::uint64_t shrunk_mapping_faults();

/// The group of the mappings of the files in directory `dir`: one for every
/// path that reaches the directory.
std::uint64_t mapping_group(const std::filesystem::path& dir);

/// Whether any mapping of this process is marked shrunk now (cheap: one
/// atomic load).
bool any_shrunk_mapping();

/// Whether the watched mapping that starts at `addr` was found past the end
/// of its file (cheap while no mapping is marked).
bool mapping_shrunk(const void* addr);

/// Whether a watched mapping of a file in `dir`, still mapped, was found
/// past the end of its file.
bool shrunk_mapping_in(const std::filesystem::path& dir);

}  // namespace qv::datafile
