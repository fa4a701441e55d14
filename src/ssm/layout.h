// The byte layout of a StandardStMan data manager: the data file table.f<N>
// and the array file table.f<N>i.  Readers (file.cpp, cells.cpp) and encoders
// (encode.cpp) use these constants only, so the two sides cannot drift.
//
// Byte order: everything follows the table's byte order except the fields
// marked BE, which are big-endian in every table.
//
// table.f<N>
//   OFFSET          SIZE   FIELD
//   0                512   header area: the header object, then zero bytes
//   512 + b*S          S   bucket b (data, index or string bucket; only the
//                          header's counters tell which)
//
// Header object (AipsIO, with magic):
//   magic u32, length u32, "StandardStMan" string, version u32,
//   [endian byte u8: only when version > 2; 0 little-endian, 1 big-endian],
//   bucket size u32, bucket count u32, persistent cache size u32,
//   free bucket count u32, first free bucket i32, index bucket count u32,
//   first index bucket i32, index bucket offset i32, last string bucket i32,
//   index length u32, index count u32
//
// Index bucket:
//   0   4   head word, ignored (written 0xFFFFFFFF)
//   4   4   next index bucket, i32 BE; negative ends the chain
//   8   …   index data (from the header's index bucket offset when that is >= 1)
//
// Index data: `index count` "SSMIndex" objects (with magic), each
//   number used u32, rows per bucket u32, column count u32,
//   "SimpleOrderedMap" (no magic): default i32, count n u32, increment u32, n x (u32,u32)
//   "Block" (no magic): count u32, last rows (u32 when the SSMIndex version is 1, else u64)
//   "Block" (no magic): count u32, bucket numbers u32
//
// String bucket (all BE):
//   0   4   zero
//   4   4   used length of the data area
//   8   4   free length (capacity - used); written, never read
//  12   4   next string bucket of a continued text, i32; -1 when none
//  16   …   data area, capacity S - 16
//
// 12-byte string slot (table order): inline text (<= 8 bytes) in bytes 0..7 and
// its length at 8; or string bucket i32 at 0, offset i32 at 4, length at 8.
//
// String-array record (the content of a String-array slot, all BE):
//   axis count d u32, d axis lengths u32 (stored order), element count u32
//   (written 1, skipped), then per element: byte length u32 and the bytes.
//
// table.f<N>i (table order)
//   0   4   head word: 0, or non-zero when every record starts with an extra u32
//   4   8   used length of the file (written, not read)
//  12   4   zero
//  16   …   records: [extra u32], axis count d u32, d axis lengths u32 (stored
//           order), elements (Bool packed LSB first)
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::ssm {

// table.f<N>
inline constexpr std::uint64_t kHeaderAreaBytes = 512;
inline constexpr std::string_view kHeaderType = "StandardStMan";
inline constexpr std::uint32_t kHeaderVersion = 3;
inline constexpr std::uint32_t kLastVersionWithoutEndianByte = 2;

// Index buckets and objects.
inline constexpr std::uint32_t kIndexBucketHeadWord = 0xFFFFFFFFu;
inline constexpr std::uint64_t kIndexBucketNextAt = 4;
inline constexpr std::uint64_t kIndexBucketDataAt = 8;
inline constexpr std::string_view kIndexType = "SSMIndex";
inline constexpr std::string_view kOrderedMapType = "SimpleOrderedMap";
inline constexpr std::uint32_t kIndexVersion32 = 1;  // last rows as u32
inline constexpr std::uint32_t kIndexVersion64 = 2;  // last rows as u64
inline constexpr std::uint32_t kNestedObjectVersion = 1;

// String buckets.
inline constexpr std::uint64_t kStringBucketUsedAt = 4;
inline constexpr std::uint64_t kStringBucketFreeAt = 8;
inline constexpr std::uint64_t kStringBucketNextAt = 12;
inline constexpr std::uint64_t kStringBucketDataAt = 16;
// A content longer than the free room starts a new bucket when less than
// this is free, so that short contents are not split needlessly.
inline constexpr std::uint32_t kMinFreeToSplit = 50;

// Cells.
inline constexpr std::uint32_t kStringSlotBytes = 12;
inline constexpr std::int32_t kInlineStringMax = 8;  // longer texts live in string buckets
inline constexpr std::uint32_t kArrayRefBytes = 8;

// table.f<N>i
inline constexpr std::uint64_t kArrayFileHeadBytes = 16;
inline constexpr std::uint64_t kArrayFileUsedAt = 4;

// The reference layout of Direct columns: 32 rows per bucket and an area of
// 256 bytes (32 references of 8 bytes).
inline constexpr std::uint32_t kRefLayoutRowsPerBucket = 32;
inline constexpr std::uint64_t kRefLayoutAreaBytes = 256;

// The largest part of a bucket put together in memory at once: a bucket
// larger than this is written (built, grown) a part at a time.
inline constexpr std::uint64_t kAssemblyBytes = std::uint64_t{4} << 20;

// New files: rows per data bucket and the smallest bucket written.
inline constexpr std::uint32_t kSsmRowsPerBucket = 32;
inline constexpr std::uint32_t kSsmMinBucketSize = 64;

}  // namespace qv::ssm
