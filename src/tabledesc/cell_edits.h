// What a writer hands a storage manager to patch in place: the written cells
// of each column the manager stores, and what the patch came to.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tabledesc/tabledesc.h"
#include "types/value.h"

namespace qv {

/// The written cells of one column, ascending by row.  The values belong to
/// the writer and outlive the patch.
struct ColumnEdits {
  const ColumnDesc* column = nullptr;
  std::vector<std::pair<std::uint64_t, const RecordValue*>> cells;
};

/// What an in-place patch of one data manager came to.
enum class PatchOutcome : std::uint8_t {
  Patched,  // every written cell is in the files
  Rebuild,  // nothing written; the manager's files must be rebuilt
};

}  // namespace qv
