// What a TaQL statement hands back: its in-memory result table, or the path
// of a table it created, and the list of directories it touched on disk.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "types/value.h"

namespace qv::taql {

/// An in-memory result table.  Every list in `columns` has the same length,
/// the row count; a result with no rows keeps its names and has empty lists.
/// The empty result table has no names, no columns and an empty record.
struct TaqlTable {
  std::vector<std::string> colnames;               // result order; need not be unique
  std::vector<std::vector<RecordValue>> columns;  // index-aligned with colnames
  TableRecord source_keywords;                     // keywords of the table a SELECT read

  std::uint64_t nrows() const { return columns.empty() ? 0 : columns.front().size(); }
};

/// The outcome of one statement: a result table, or the path of a table the
/// statement made on disk (CREATE TABLE, SELECT ... INTO).
struct TaqlResult {
  enum class Kind : std::uint8_t { Query, Created };

  Kind kind = Kind::Query;
  TaqlTable table;   // Query
  std::string path;  // Created

  static TaqlResult query(TaqlTable t) {
    TaqlResult r;
    r.table = std::move(t);
    return r;
  }
  static TaqlResult created(std::string p) {
    TaqlResult r;
    r.kind = Kind::Created;
    r.path = std::move(p);
    return r;
  }
};

/// Directories a statement created or changed, appended in the order the
/// changes happen (entries may repeat).  Owned by the caller; a statement
/// only appends.
using TouchedPaths = std::vector<std::string>;

}  // namespace qv::taql
