// The column set of table.dat: the data managers of a table (type name,
// sequence number, private blob) and, per column, the sequence number of the
// manager that stores it.  The layout is read and written together with the
// rest of table.dat (table/table_dat.h); a private blob that its format
// parses is read and written by that format (storage/data_manager.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage/data_manager.h"

namespace qv::table {

using storage::DataManager;
using storage::DataManagerBlob;

/// One column entry of the column set, in description order.
struct ColumnInfo {
  std::string name;
  std::uint32_t dm_seq = 0;                        // sequence number of its data manager
  std::optional<std::vector<std::int64_t>> shape;  // array columns whose shape flag was set

  bool operator==(const ColumnInfo&) const = default;
};

/// The column set as read from table.dat.
struct ColumnSet {
  std::uint32_t version = 2;  // 1 for the old form without a version marker
  std::uint64_t nrow = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> extra;  // versions >= 3 only; kept, unused
  std::uint32_t seq_count = 0;  // data-manager sequence numbers handed out
  std::vector<DataManager> data_managers;  // in file order
  std::vector<ColumnInfo> columns;         // in description order

  /// The first data manager with sequence number `seq`, or nullptr.
  const DataManager* find_manager(std::uint32_t seq) const {
    for (const DataManager& dm : data_managers) {
      if (dm.seq == seq) return &dm;
    }
    return nullptr;
  }

  /// Per column, its slot: how many columns of its data manager come before
  /// it.  One pass over the columns.
  std::vector<std::uint64_t> column_slots() const {
    std::map<std::uint32_t, std::uint64_t> passed;  // per manager sequence number
    std::vector<std::uint64_t> slots;
    slots.reserve(columns.size());
    for (const ColumnInfo& column : columns) slots.push_back(passed[column.dm_seq]++);
    return slots;
  }

  bool operator==(const ColumnSet&) const = default;
};

/// One data manager as handed to the table.dat writer: type name, blob bytes
/// and sequence number.
struct DmBlob {
  std::string type_name;
  std::vector<std::uint8_t> blob;
  std::uint32_t seq = 0;
};

}  // namespace qv::table
