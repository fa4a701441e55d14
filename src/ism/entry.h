// The IncrementalStMan entry of the storage-manager registry: every
// operation the table engine asks of an IncrementalStMan (opening, cells,
// raw fills, description, building, patch and growth), implemented in
// entry.cpp with this folder's own code.
#pragma once

#include "storage/ops.h"

namespace qv::ism {

/// The IncrementalStMan entry.
const storage::StorageManagerOps& incremental_stman_entry();

}  // namespace qv::ism
