// Keeps a reader alive when a mapped data file is truncated under it by
// another program.  Touching a mapped page past the new end of the file
// raises SIGBUS, which would end the process; the handler installed here
// puts a page of zeros in its place instead and counts the event, so the
// read in progress finishes on zeros and its caller reports an error
// (compare shrunk_mapping_faults() before and after the read).
//
// Only mappings registered through watch_mapping are served; any other
// SIGBUS goes to the handler that was installed before (or the default
// action, which ends the process as before).
#pragma once

#include <cstdint>

namespace qv::datafile {

/// Registers a read-only file mapping (installing the handler on first use).
/// Up to 4096 mappings are watched at once; past that a mapping is simply not
/// protected.
void watch_mapping(const void* addr, std::uint64_t len);

/// Forgets a mapping before it is unmapped.
void unwatch_mapping(const void* addr);

/// How many pages of watched mappings were found past the end of their file
/// since the process started.
std::uint64_t shrunk_mapping_faults();

}  // namespace qv::datafile
