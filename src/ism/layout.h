// The IncrementalStMan data file `table.f<N>`, written down once for the
// reader and the encoders.  Every multi-byte word is in the file's byte order
// (the table's endian flag); the header and index are AipsIO streams.
//
//   OFFSET              SIZE   CONTENT
//        0               512   header stream, zero-padded
//      512 + b*S           S   bucket b (b = 0 .. number of buckets - 1)
//      512 + S*nbuckets  ...   index stream, up to the end of the file
//
// Header stream:
//   u32 magic 0xBEBEBEBE
//   object "IncrementalStMan", version v
//   u8  endian byte (only when v >= 5): 1 big-endian, 0 little-endian
//   u32 bucket size S
//   u32 number of buckets
//   u32 persistent cache size          (carried unchanged)
//   u32 unique number                  (carried unchanged)
//   u32 number of free buckets         (carried unchanged)
//   i32 first free bucket, -1 for none (carried unchanged)
//
// Index stream:
//   u32 magic 0xBEBEBEBE
//   object "ISMIndex", version 1 or 2
//     u32 number of buckets in use, nused
//     object "Block": u32 n, n start rows (u32 when the ISMIndex version is
//                     1 or less, u64 from version 2); the last start row is
//                     the row count
//     object "Block": u32 m, m bucket numbers (u32); entry i holds rows
//                     start_i .. start_{i+1} - 1
//
// Bucket (S bytes):
//   0        u32 index word: low 28 bits = offset of the column index in the
//            bucket; any of the top four bits set = row numbers are u64
//   4 ..     data area; a data offset counts from byte 4
//   index    per column, in the manager's column order:
//            u32 k, k row numbers (relative to the bucket's first row),
//            k u32 data offsets
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::ism {

inline constexpr std::uint64_t kHeaderBytes = 512;  // buckets start here
inline constexpr std::string_view kHeaderType = "IncrementalStMan";
inline constexpr std::string_view kIndexType = "ISMIndex";

/// Header versions from this one on carry the endian byte.
inline constexpr std::uint32_t kEndianByteVersion = 5;
/// Header versions whose layout the in-place update writes back.
inline constexpr std::uint32_t kOldestHeaderVersion = 4;
inline constexpr std::uint32_t kNewestHeaderVersion = 5;
/// New files: bucket size and header version (the one with the endian byte).
inline constexpr std::uint32_t kIsmBucketSize = 32768;
inline constexpr std::uint32_t kIsmHeaderVersion = kEndianByteVersion;
/// ISMIndex versions from this one on store u64 start rows.
inline constexpr std::uint32_t kWideIndexVersion = 2;

inline constexpr std::uint64_t kIndexWordBytes = 4;  // the data area follows
inline constexpr std::uint32_t kIndexOffsetMask = 0x0FFFFFFFu;
inline constexpr std::uint32_t kWideRowsFlag = 0x10000000u;  // word >= this: u64 rows

/// Byte offset in the file of bucket `bucket` for buckets of `bucket_size` bytes.
inline constexpr std::uint64_t bucket_offset(std::uint32_t bucket, std::uint32_t bucket_size) {
  return kHeaderBytes + std::uint64_t{bucket} * bucket_size;
}

}  // namespace qv::ism
