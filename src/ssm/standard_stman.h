// The StandardStMan blob of table.dat: for each column of one StandardStMan
// data manager, its byte offset inside every data bucket and the number of the
// index that locates its rows.
//
// Layout, big-endian in every table (AipsIO framing):
//   magic u32 0xBEBEBEBE, length u32, "SSM" string, version u32 (2 written)
//   name string
//   "Block" object (no magic): length u32, "Block", version u32 (1 written),
//       count n u32, n x u32 offsets
//   "Block" object the same way: the index numbers
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aipsio/reader.h"
// The blob places the columns in the buckets of table.f<N>: whoever reads
// one reads the other, with the file reader.
#include "ssm/file.h"
#include "tabledesc/column_set_error.h"
#include "util/result.h"

namespace qv::ssm {

inline constexpr std::string_view kSsmBlobType = "SSM";
inline constexpr std::uint32_t kSsmBlobVersion = 2;

/// The parsed blob.  Entry k of both lists belongs to the data manager's k-th
/// column (its slot).
struct StandardStMan {
  std::string name;                    // the data manager's name
  std::vector<std::uint32_t> offsets;  // byte offset of each column's area in a bucket
  std::vector<std::uint32_t> index_map;  // index number locating each column's rows

  bool operator==(const StandardStMan&) const = default;
};

/// Parses a blob.  `dm_type` is the data manager's type name from the column
/// set, used in the BlobType message.  Errors: AipsIo (truncated, bad magic,
/// bad string), BlobType, UnexpectedType.
Result<StandardStMan, ColumnSetError> parse_standard_stman(std::span<const std::uint8_t> bytes,
                                                           std::string_view dm_type);

/// Reads a nested "Block" object of u32 values and leaves the reader after it.
/// Errors: UnexpectedType (another type name), AipsIo.
Result<std::vector<std::uint32_t>, ColumnSetError> read_block_u32(aipsio::Reader& in);

/// The blob's bytes.  Cannot fail.
std::vector<std::uint8_t> write_standard_stman(const StandardStMan& blob);

}  // namespace qv::ssm
