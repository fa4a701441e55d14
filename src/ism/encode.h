// Encoders of the IncrementalStMan pieces: the header stream, the index stream
// and one bucket, plus the sizing rules shared by the builder of new files and
// the in-place update.  Pure functions returning byte vectors; the table
// engine places the bytes.  The layout is in ism/layout.h, shared with the
// reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "ism/file.h"
#include "types/data_type.h"

namespace qv::ism {

/// One column's input to the bucket encoder: the encoded cells of the
/// bucket's run of rows laid end to end (cell r at bytes r*width ..
/// (r+1)*width - 1, borrowed), compared and copied as opaque bytes.
struct WriteIsmColumn {
  std::span<const std::uint8_t> cells;
  std::uint32_t width = 0;  // bytes per cell
};

/// The header stream in the header's own byte order, not padded: magic,
/// "IncrementalStMan" with the header's version, the endian byte when the
/// version is above 4, the six counters.  Callers pad it to 512 bytes.
std::vector<std::uint8_t> encode_ism_header(const IsmHeader& header);

/// The index stream: "ISMIndex" of version 2 (u64 start rows) when the last
/// start row is 2^32 or more, else version 1 (u32); number used = the number
/// of bucket numbers.  The lists are written as given (callers pass one more
/// start row than bucket numbers).
std::vector<std::uint8_t> encode_ism_index(bool big_endian,
                                           std::span<const std::uint64_t> start_rows,
                                           std::span<const std::uint32_t> bucket_numbers);

/// One bucket of exactly `bucket_size` bytes holding `rows` rows of the given
/// columns (in the manager's column order): a column gets an entry at row 0
/// and at each row whose bytes differ from the row before (a width-0 column
/// only at row 0); the values are laid out in row order, columns interleaved.
/// Nothing when the content does not fit (data + column index + 4 bytes above
/// the bucket size), and nothing when it cannot be represented: more than
/// 2^32 rows, or a column index offset beyond 28 bits.  A column with fewer
/// than rows * width bytes is a caller error, also answered with nothing.
std::optional<std::vector<std::uint8_t>> encode_ism_bucket(
    bool big_endian, std::uint32_t bucket_size, std::uint64_t rows,
    std::span<const WriteIsmColumn> columns);

/// encode_ism_bucket into a buffer of the caller's, with working lists kept
/// from one bucket to the next, so that a writer of many buckets allocates
/// nothing per bucket and lays each straight where it is written.  One
/// thread at a time.
class BucketEncoder {
 public:
  /// encode_ism_bucket's bucket into `out` (exactly `bucket_size` bytes):
  /// true when written; false where encode_ism_bucket gives nothing, `out`
  /// then holding no bucket.
  bool encode(bool big_endian, std::uint32_t bucket_size, std::uint64_t rows,
              std::span<const WriteIsmColumn> columns, std::span<std::uint8_t> out);

 private:
  std::vector<std::vector<std::uint32_t>> entry_rows_;  // per column: rows with an entry
  std::vector<std::size_t> next_;                       // per column: its next entry while laying out
  std::vector<std::uint8_t*> offsets_at_;               // per column: where its next offset goes
};

/// Buckets laid one after the other in a buffer of a fixed size, so that a
/// writer encodes each where it goes and hands them on a stretch at a time.
class BucketStretch {
 public:
  /// Room for max(1, bytes / bucket_size) buckets, allocated once.
  BucketStretch(std::uint32_t bucket_size, std::uint64_t bytes);
  /// The place of the next bucket (bucket_size bytes); only when !full().
  std::span<std::uint8_t> next();
  bool full() const { return held_ == capacity_; }
  bool empty() const { return held_ == 0; }
  /// The buckets laid since the last clear().
  std::span<const std::uint8_t> bytes() const { return {buffer_.get(), held_ * std::size_t{bucket_size_}}; }
  void clear() { held_ = 0; }

 private:
  std::uint32_t bucket_size_;
  std::size_t capacity_;  // buckets
  std::size_t held_ = 0;  // buckets laid
  std::unique_ptr<std::uint8_t[]> buffer_;
};

/// Calls fn(std::integral_constant<std::uint32_t, W>{}) when `width` is one
/// of the scalar cell widths W (1, 2, 4, 8, 16), so that a loop over cells
/// gets a copy of its own per width, each cell a load and a store; false
/// (fn not called) for any other width.
template <class Fn>
bool with_scalar_width(std::uint32_t width, Fn&& fn) {
  switch (width) {
    case 1: fn(std::integral_constant<std::uint32_t, 1>{}); return true;
    case 2: fn(std::integral_constant<std::uint32_t, 2>{}); return true;
    case 4: fn(std::integral_constant<std::uint32_t, 4>{}); return true;
    case 8: fn(std::integral_constant<std::uint32_t, 8>{}); return true;
    case 16: fn(std::integral_constant<std::uint32_t, 16>{}); return true;
    default: return false;
  }
}

/// The cell width of a scalar column by type: Bool, Char, UChar 1; Short,
/// UShort 2; Int, UInt, Float 4; Double, Complex, Int64 8; DComplex 16; any
/// other type (String included, which callers refuse first) 0.
std::uint32_t cell_width(DataType type);

/// Rows per bucket such that a bucket of `bucket_size` bytes fits even when
/// every column changes on every row: (S - 4F - 4) / (sum of widths + 8F),
/// the numerator 0 when 4F + 4 > S, the divisor 1 when it is 0, and at least 1.
std::uint64_t rows_per_bucket(std::uint32_t bucket_size, std::span<const std::uint32_t> widths);

}  // namespace qv::ism
