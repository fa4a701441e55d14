// TableSyncData: the synchronisation record kept in table.lock (layout in
// lockfile/layout.h): the row count, column count and change counters the
// last writer left.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lockfile/lock_file_error.h"
#include "util/result.h"

namespace qv {

struct TableSyncData {
  std::uint64_t nrrow = 0;                  // rows of the table
  std::int32_t ncolumn = 0;                 // negative: no change counters follow
  std::uint32_t modify_counter = 0;
  std::uint32_t table_change_counter = 0;   // 0 when ncolumn < 0
  std::vector<std::uint32_t> dm_counters;   // one per data manager; empty when ncolumn < 0

  /// Parses a sync blob (big-endian AipsIO, starting with the magic).  Bytes
  /// after the record are ignored; the object lengths are not used.  Errors:
  /// SyncRecord, SyncVersion, SyncBlock, BlockVersion, SyncTruncated.
  static Result<TableSyncData, LockFileError> parse(std::span<const std::uint8_t> blob);

  /// The fields up to the modify counter only (the change counters stay
  /// empty): what a reader that only asks whether the table changed needs.
  /// Errors: SyncRecord, SyncVersion, SyncTruncated.
  static Result<TableSyncData, LockFileError> parse_head(std::span<const std::uint8_t> blob);
  /// The largest head parse_head reads: the magic, the object length, the
  /// type name's length and text, the version, a 64-bit row count, the
  /// column count and the modify counter.
  static constexpr std::size_t kMaxHeadBytes = 4 + 4 + 4 + 4 + 4 + 8 + 4 + 4;

  /// The sync blob: version 1 (u32 row count) while nrrow < 2^32, else
  /// version 2 (u64 row count); the counters only when ncolumn >= 0.
  std::vector<std::uint8_t> encode() const;

  bool operator==(const TableSyncData&) const = default;
};

namespace lockfile {

/// The row-count field of one "sync" object found in raw lock-file bytes.
struct SyncRowField {
  std::uint64_t offset = 0;  // of the field in the bytes
  std::uint32_t width = 0;   // 4 (version 1) or 8 (version 2)
  std::uint64_t nrow = 0;    // the value it holds
};

/// Every synchronisation record's row-count field in `bytes` (a whole
/// table.lock read without its lock), in file order.  A record is the
/// big-endian name length 4, "sync", a big-endian version 1 (u32 rows) or 2
/// (u64 rows) and the row count.  The scan stops at a record whose count runs
/// past the end: the file was cut while it was written.  Nothing else of the
/// file is trusted, so this serves where the request list may be torn.
std::vector<SyncRowField> scan_sync_row_fields(std::span<const std::uint8_t> bytes);

}  // namespace lockfile
}  // namespace qv
