// Reading and writing the synchronisation record of table.lock (layout in
// lockfile/layout.h).
#include "lockfile/sync_data.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "aipsio/reader.h"
#include "aipsio/writer.h"
#include "lockfile/layout.h"
#include "util/bytes.h"

namespace qv {

using aipsio::kBlockType;
using aipsio::kBlockVersion;
using lockfile::kSyncType;
using lockfile::kSyncVersionU32Rows;
using lockfile::kSyncVersionU64Rows;

namespace {

// A value cut short is reported with the AipsIO text alone.
LockFileError cut(const AipsIoError& e) { return LockFileError::sync(LockFileErrorKind::SyncTruncated, e); }

// The record up to its modify counter; `in` is left behind it.
Result<TableSyncData, LockFileError> read_head(aipsio::Reader& in) {
  TableSyncData out;
  auto head = in.read_object(/*with_magic=*/true, kSyncType);
  if (!head) return LockFileError::sync(LockFileErrorKind::SyncRecord, head.error());
  // The version has to be checked before reading on, because it sets the width of the row count: 4
  // bytes for version 1, 8 for version 2. With the wrong width, the column count and modify
  // counter would be read from shifted positions.
  if (head->version != kSyncVersionU32Rows && head->version != kSyncVersionU64Rows) {
    return LockFileError::bad_version(LockFileErrorKind::SyncVersion, head->version);
  }
  auto rows = in.read_uint(head->version == kSyncVersionU64Rows);
  if (!rows) return cut(rows.error());
  out.nrrow = *rows;
  auto ncolumn = in.read_i32();
  if (!ncolumn) return cut(ncolumn.error());
  out.ncolumn = *ncolumn;
  auto modify = in.read_u32();
  if (!modify) return cut(modify.error());
  out.modify_counter = *modify;
  return out;
}

}  // namespace

// Leaves the change counters unread, so the first 36 bytes of a blob (kMaxHeadBytes) are enough,
// however many counters follow.
Result<TableSyncData, LockFileError> TableSyncData::parse_head(std::span<const std::uint8_t> blob) {
  aipsio::Reader in(blob, /*little_endian=*/false);
  return read_head(in);
}

Result<TableSyncData, LockFileError> TableSyncData::parse(std::span<const std::uint8_t> blob) {
  aipsio::Reader in(blob, /*little_endian=*/false);
  QV_ASSIGN_OR_RETURN(TableSyncData out, read_head(in));
  // encode writes nothing after the modify counter for a negative column count, so reading on
  // would run past the record. Both counter fields keep their empty defaults.
  if (out.ncolumn < 0) return out;  // no change counters recorded

  auto table_change = in.read_u32();
  if (!table_change) return cut(table_change.error());
  out.table_change_counter = *table_change;
  // Only the outer sync object starts with the magic; the nested Block is read without one.
  auto block = in.read_object(/*with_magic=*/false, kBlockType);
  if (!block) return LockFileError::sync(LockFileErrorKind::SyncBlock, block.error());
  if (block->version != kBlockVersion) {
    return LockFileError::bad_version(LockFileErrorKind::BlockVersion, block->version);
  }
  auto count = in.read_u32();
  if (!count) return cut(count.error());
  auto counters = in.read_u32s(*count);
  if (!counters) return cut(counters.error());
  out.dm_counters = std::move(*counters);
  return out;
}

std::vector<std::uint8_t> TableSyncData::encode() const {
  aipsio::Writer out(/*little_endian=*/false);
  out.put_u32(aipsio::kMagic);
  // 4294967295 rows still fit version 1; 4294967296 is the first count that needs version 2, which
  // makes the record four bytes longer. The order of the puts below must stay that of read_head
  // and parse.
  bool wide = nrrow > std::numeric_limits<std::uint32_t>::max();
  out.put_object_start(kSyncType, wide ? kSyncVersionU64Rows : kSyncVersionU32Rows);
  out.put_uint(nrrow, wide);
  out.put_i32(ncolumn);
  out.put_u32(modify_counter);
  if (ncolumn >= 0) {
    out.put_u32(table_change_counter);
    out.put_block(dm_counters);
  }
  out.put_object_end();
  return out.take();
}

namespace lockfile {

std::vector<SyncRowField> scan_sync_row_fields(std::span<const std::uint8_t> bytes) {
  std::vector<SyncRowField> out;
  const std::uint64_t size = bytes.size();
  const std::uint8_t* p = bytes.data();
  // `at` is the position of the type text, with its length word in the four bytes before it. In a
  // version-1 blob from encode the text is at 12, the version at 16 and the row count at 20, so
  // the search goes on at 24.
  std::uint64_t at = 4;  // the name-length word comes first
  while (at + 8 <= size) {
    if (load_be<std::uint32_t>(p + at - 4) != kSyncType.size() ||
        std::memcmp(p + at, kSyncType.data(), kSyncType.size()) != 0) {
      // A record may start at any byte offset, so the search moves on by one byte, not by a word.
      ++at;
      continue;
    }
    const std::uint32_t version = load_be<std::uint32_t>(p + at + 4);
    const std::uint32_t width = version == kSyncVersionU64Rows   ? 8
                                : version == kSyncVersionU32Rows ? 4
                                                                 : 0;
    if (width == 0) {
      ++at;
      continue;
    }
    const std::uint64_t field = at + 8;
    // The loop condition covers only the text and the version, so the count needs its own bounds
    // check before it is loaded. Records found earlier are still returned.
    if (field + width > size) break;
    const std::uint64_t nrow =
        width == 8 ? load_be<std::uint64_t>(p + field) : load_be<std::uint32_t>(p + field);
    out.push_back(SyncRowField{field, width, nrow});
    at = field + width;
  }
  return out;
}

}  // namespace lockfile
}  // namespace qv
