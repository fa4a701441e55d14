// Encoders of the StandardStMan pieces: header, index objects, scalar cells,
// array elements, array-file records and string-array records.  Pure functions
// returning byte vectors; the file builder, the preserving flush and growth
// place the bytes.  The layouts are those of layout.h, shared with the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ssm/error.h"
#include "ssm/file.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::ssm {

/// The header object in the header's own byte order, not padded (callers pad
/// to 512 bytes).  A version-3 header is 74 bytes, a version-2 header 73.
std::vector<std::uint8_t> encode_ssm_header(const SsmHeader& header);

/// The index object of a new file, little-endian: ceil(rows / rows_per_bucket)
/// entries, entry i ending at min(rows, (i+1)*rows_per_bucket) - 1 in bucket i.
/// Written as version 1 (u32 last rows) unless the last row needs 64 bits.
/// Nothing when rows_per_bucket is 0.
std::optional<std::vector<std::uint8_t>> build_index_stream(std::uint64_t rows,
                                                            std::uint32_t rows_per_bucket,
                                                            std::int32_t column_count);

/// The index object build_index_stream makes, made a piece at a time from
/// the row count alone, so that a long table's index is never held whole.
class RegularIndex {
 public:
  /// None when rows_per_bucket is 0.
  static std::optional<RegularIndex> make(std::uint64_t rows, std::uint32_t rows_per_bucket,
                                          std::int32_t column_count);
  /// The object's length in bytes.
  std::uint64_t size() const { return head_.size() + width_ * entries_ + mid_.size() + 4 * entries_; }
  /// Copies its bytes [from, from + n) (within size()) to `out`.
  void copy(std::uint64_t from, std::uint64_t n, std::uint8_t* out) const;

 private:
  std::vector<std::uint8_t> head_;  // before the last rows
  std::vector<std::uint8_t> mid_;   // between the last rows and the bucket numbers
  std::uint64_t width_ = 4;         // bytes of a last row
  std::uint64_t entries_ = 0;
  std::uint64_t rows_ = 0;
  std::uint32_t rows_per_bucket_ = 1;
};

/// An index object with the given entries, in the given order: version 2 (u64
/// last rows) when the last of `last_rows` is >= 2^32, else version 1.  The
/// two lists are written as given.
/// `memory`, when given, is a buffer whose capacity the result takes over
/// (its bytes are dropped): a long index encoded into memory already in use
/// costs no page faults.
std::vector<std::uint8_t> encode_ssm_index(bool big_endian, std::uint32_t rows_per_bucket,
                                           std::int32_t column_count,
                                           std::span<const std::uint64_t> last_rows,
                                           std::span<const std::uint32_t> bucket_numbers,
                                           std::vector<std::uint8_t> memory = {});

/// The index object of a grown index, and the bytes it shares with the old
/// object at the same offsets: [same_from, same_to) holds the last rows
/// before the old last one, which growth does not change.
struct GrownIndex {
  std::vector<std::uint8_t> bytes;
  std::uint64_t same_from = 0;
  std::uint64_t same_to = 0;
};

/// As encode_ssm_index for an index whose first `old_entries` - 1 entries and
/// bucket numbers are those of `old_object`, an index object this encoder
/// wrote for `old_entries` entries of the same width of last rows: those
/// bytes are copied, not encoded again.  Nothing when `old_object` is not
/// laid out so.  `memory` as for encode_ssm_index; it is left empty when
/// taken.
std::optional<GrownIndex> encode_grown_ssm_index(bool big_endian, std::uint32_t rows_per_bucket,
                                                 std::int32_t column_count,
                                                 std::span<const std::uint64_t> last_rows,
                                                 std::span<const std::uint32_t> bucket_numbers,
                                                 std::span<const std::uint8_t> old_object,
                                                 std::uint64_t old_entries,
                                                 std::vector<std::uint8_t>& memory);

/// Index buckets of S bytes needed for `index_length` bytes of index data (each
/// carries S - 8).  0 for an empty index; nothing when S <= 8 cannot carry any.
std::optional<std::uint64_t> index_bucket_count(std::uint64_t index_length,
                                                std::uint32_t bucket_size);

/// One scalar cell of a column of `type` (maxlen for String columns).  Texts
/// longer than 8 bytes in a maxlen <= 0 column fail with LongStringUnsupported
/// (callers put those into string buckets).  Types without a cell give no bytes.
Result<std::vector<std::uint8_t>, SsmError> encode_scalar_cell(bool big_endian,
                                                               std::int32_t maxlen, DataType type,
                                                               const RecordValue& value);

/// The element bytes of an array (Bool packed LSB first).  String data fails
/// with ArrayTypeUnsupported.
Result<std::vector<std::uint8_t>, SsmError> encode_array_data(bool big_endian,
                                                              const ArrayValue& array);

/// One array-file record: axis count, stored-order axis lengths, elements.
/// Without the extra leading word of files whose head word is non-zero.
/// A String column fails with ArrayTypeUnsupported.
Result<std::vector<std::uint8_t>, SsmError> encode_array_record(bool big_endian, DataType type,
                                                                const ArrayValue& array);

/// The string-array record kept in string buckets for a String-array cell
/// (big-endian in every table).  Data other than String fails with
/// ArrayTypeUnsupported (String).
Result<std::vector<std::uint8_t>, SsmError> encode_string_array_content(const ArrayValue& array);

}  // namespace qv::ssm
