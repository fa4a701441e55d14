// Encoders of StandardStMan headers, indices, cells and array records.
#include "ssm/encode.h"

#include <algorithm>
#include <cstring>

#include "aipsio/writer.h"
#include "record/cell_bytes.h"
#include "ssm/cells.h"
#include "ssm/layout.h"

namespace qv::ssm {


// Turns headers, index entries and cell values into the byte layouts that are stored, in the byte
// order the caller asks for or in one fixed by the function. The writers take a little-endian
// flag, so a big_endian argument is negated on its way in. All index builders share index_frame
// for everything but the two lists: encode_ssm_index writes both lists in full,
// encode_grown_ssm_index copies most of them from the previous object, and RegularIndex computes
// any byte range on demand. They must agree byte for byte, so a layout change belongs in
// index_frame and in every place that places the lists around it. Cells and array records are
// independent of this and report failures as SsmError.
std::vector<std::uint8_t> encode_ssm_header(const SsmHeader& h) {
  aipsio::Writer out(!h.big_endian);
  out.put_u32(aipsio::kMagic);
  out.put_object_start(kHeaderType, h.version);
  if (h.version > kLastVersionWithoutEndianByte) out.put_u8(h.big_endian ? 1 : 0);
  out.put_u32(h.bucket_size);
  out.put_u32(h.bucket_count);
  out.put_u32(h.cache_size);
  out.put_u32(h.free_bucket_count);
  out.put_i32(h.first_free_bucket);
  out.put_u32(h.index_bucket_count);
  out.put_i32(h.first_index_bucket);
  out.put_i32(h.index_bucket_offset);
  out.put_i32(h.last_string_bucket);
  out.put_u32(h.index_length);
  out.put_u32(h.index_count);
  out.put_object_end();
  return out.take();
}

namespace {

// An index object around its two lists: `head` is everything before the
// last rows, `mid` the head of the bucket-number block between the lists;
// their counts and object lengths are those of n last rows of the given
// width and m bucket numbers.  Nothing follows the bucket numbers.
struct IndexFrame {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> mid;
};

// Builds the bytes around the lists without seeing the lists: n and m alone fix the counts and
// object lengths. That lets a caller learn the offsets, or compare an existing object with the
// expected frame, before any entry is written.
IndexFrame index_frame(bool big_endian, std::uint32_t rows_per_bucket, std::int32_t column_count,
                       std::uint64_t n, std::uint64_t m, bool wide) {
  aipsio::Writer head(!big_endian);
  head.put_u32(aipsio::kMagic);
  head.put_object_start(kIndexType, wide ? kIndexVersion64 : kIndexVersion32);
  // Remembers where the length field of the object just opened lies, because its value depends on
  // list bytes that are never put into this writer.
  const std::uint64_t index_at = head.open_objects().back();
  head.put_u32(static_cast<std::uint32_t>(n));  // number used
  head.put_u32(rows_per_bucket);
  head.put_i32(column_count);

  head.put_object_start(kOrderedMapType, kNestedObjectVersion);
  head.put_i32(0);  // default value
  head.put_u32(0);  // entries
  head.put_u32(1);  // increment
  head.put_object_end();

  head.put_object_start(aipsio::kBlockType, aipsio::kBlockVersion);
  const std::uint64_t rows_at = head.open_objects().back();
  head.put_u32(static_cast<std::uint32_t>(n));
  // A separate writer, since the last rows go between the two parts. It gets no magic word because
  // the block is nested in the index object.
  aipsio::Writer mid(!big_endian);
  mid.put_object_start(aipsio::kBlockType, aipsio::kBlockVersion);
  mid.put_u32(static_cast<std::uint32_t>(m));

  IndexFrame frame{head.take(), mid.take()};
  // An object's length counts from its length field to its end.  The index
  // length fits in 32 bits (growth and the builders check it).
  const std::uint64_t rows_bytes = (wide ? 8 : 4) * n;
  const std::uint64_t buckets_bytes = 4 * m;
  const auto length = [&](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  // With n = 3 narrow rows, 12 bytes are added to what the head already holds of this block.
  store<std::uint32_t>(frame.head.data() + rows_at, length(frame.head.size() - rows_at + rows_bytes),
                       !big_endian);
  // The index object encloses both blocks, so its length covers the rest of the head, both lists
  // and mid.
  store<std::uint32_t>(frame.head.data() + index_at,
                       length(frame.head.size() - index_at + rows_bytes + frame.mid.size() + buckets_bytes),
                       !big_endian);
  // The block start is the first thing in mid, so its length field is at offset 0.
  store<std::uint32_t>(frame.mid.data(), length(frame.mid.size() + buckets_bytes), !big_endian);
  return frame;
}

// An output buffer that takes over the capacity of `memory`; one that must
// grow gets room to spare, since the next index is a little longer.
aipsio::Writer writer_into(bool big_endian, std::vector<std::uint8_t> memory, std::size_t need) {
  aipsio::Writer out(!big_endian);
  // Must be read before the swap, after which `memory` holds the writer's former buffer. A reused
  // buffer that is too small for 800 bytes reserves 900; a first one reserves exactly 800.
  const bool reused = memory.capacity() != 0;
  memory.clear();
  out.bytes().swap(memory);
  if (out.bytes().capacity() < need) out.bytes().reserve(reused ? need + need / 8 : need);
  return out;
}

}  // namespace

// Writes head, last rows, mid and bucket numbers in that order. One width holds for all rows: a
// final row of 4294967295 still gives 4-byte entries, while 4294967296 makes every entry 8 bytes
// and changes the version in the head. An empty list is narrow.
std::vector<std::uint8_t> encode_ssm_index(bool big_endian, std::uint32_t rows_per_bucket,
                                           std::int32_t column_count,
                                           std::span<const std::uint64_t> last_rows,
                                           std::span<const std::uint32_t> bucket_numbers,
                                           std::vector<std::uint8_t> memory) {
  // Last rows increase, so only the last one decides whether 32 bits suffice.
  const bool wide = !last_rows.empty() && last_rows.back() > 0xFFFFFFFFull;
  const IndexFrame frame =
      index_frame(big_endian, rows_per_bucket, column_count, last_rows.size(), bucket_numbers.size(), wide);
  aipsio::Writer out = writer_into(big_endian, std::move(memory),
                                   frame.head.size() + (wide ? 8 : 4) * last_rows.size() +
                                       frame.mid.size() + 4 * bucket_numbers.size());
  out.byte_writer().put_bytes(frame.head);
  out.put_words(last_rows, wide);
  out.byte_writer().put_bytes(frame.mid);
  out.byte_writer().put_run(bucket_numbers);
  return out.take();
}

// Extends an encoded index by copying its unchanged entries instead of encoding them again. The
// copied bytes are not compared with the spans: last_rows must match the old object in all old
// entries but the last, and bucket_numbers in all old entries. `old_object` must not view
// `memory`, whose buffer is overwritten while the old bytes are still being read. On nullopt
// `memory` is left as it was, and the caller can use encode_ssm_index.
std::optional<GrownIndex> encode_grown_ssm_index(bool big_endian, std::uint32_t rows_per_bucket,
                                                 std::int32_t column_count,
                                                 std::span<const std::uint64_t> last_rows,
                                                 std::span<const std::uint32_t> bucket_numbers,
                                                 std::span<const std::uint8_t> old_object,
                                                 std::uint64_t old_entries,
                                                 std::vector<std::uint8_t>& memory) {
  const bool wide = !last_rows.empty() && last_rows.back() > 0xFFFFFFFFull;
  const std::uint64_t n = last_rows.size();
  // Zero old entries would make `kept` wrap around below.
  if (old_entries == 0 || old_entries > n || bucket_numbers.size() != n) return std::nullopt;
  const std::uint64_t width = wide ? 8 : 4;
  // The old object must be laid out as this encoder lays out old_entries
  // entries of the same width: its head and the head of its bucket block
  // are then exactly those of the frame.
  const IndexFrame old_frame =
      index_frame(big_endian, rows_per_bucket, column_count, old_entries, old_entries, wide);
  const std::uint64_t rows_at = old_frame.head.size();
  const std::uint64_t mid_at = rows_at + width * old_entries;
  const std::uint64_t buckets_at = mid_at + old_frame.mid.size();
  // The size is compared first, so the two comparisons after it stay inside old_object. If growth
  // crosses the 32-bit limit, the old narrow object does not match the wide frame and is refused
  // here.
  if (old_object.size() != buckets_at + 4 * old_entries ||
      !std::equal(old_frame.head.begin(), old_frame.head.end(), old_object.begin()) ||
      !std::equal(old_frame.mid.begin(), old_frame.mid.end(), old_object.begin() + static_cast<std::ptrdiff_t>(mid_at))) {
    return std::nullopt;
  }
  const IndexFrame frame = index_frame(big_endian, rows_per_bucket, column_count, n, n, wide);
  // With 10 rows per bucket, growing from 25 to 35 rows turns last rows 9, 19, 24 into 9, 19, 29,
  // 34: two entries are kept and 24 is replaced by 29.
  const std::uint64_t kept = old_entries - 1;  // the old last entry may change
  aipsio::Writer out = writer_into(big_endian, std::move(memory),
                                   frame.head.size() + width * n + frame.mid.size() + 4 * n);
  ByteWriter& bytes = out.byte_writer();
  bytes.put_bytes(frame.head);
  bytes.put_bytes(old_object.subspan(static_cast<std::size_t>(rows_at), static_cast<std::size_t>(width * kept)));
  out.put_words(last_rows.subspan(static_cast<std::size_t>(kept)), wide);
  bytes.put_bytes(frame.mid);
  // Bucket numbers end the object, so the rest of old_object is exactly the old list; unlike the
  // last rows, all of it is kept.
  bytes.put_bytes(old_object.subspan(static_cast<std::size_t>(buckets_at)));
  bytes.put_run(bucket_numbers.subspan(static_cast<std::size_t>(old_entries)));
  // Counts and lengths have fixed width, so both heads are equally long. The two offsets bound the
  // kept last rows, which lie at the same place in the old and new objects.
  return GrownIndex{out.take(), rows_at, rows_at + width * kept};
}

// Describes the index of a table whose buckets are filled in order, bucket i holding entry i. Only
// the frame is stored, so memory does not grow with the number of rows. Zero rows give an index
// with empty lists.
std::optional<RegularIndex> RegularIndex::make(std::uint64_t rows, std::uint32_t rows_per_bucket,
                                               std::int32_t column_count) {
  if (rows_per_bucket == 0) return std::nullopt;
  RegularIndex index;
  // Rounds up without adding to `rows` first, which could overflow: 25 rows at 10 per bucket give
  // 3 entries.
  index.entries_ = rows / rows_per_bucket + (rows % rows_per_bucket != 0 ? 1 : 0);
  index.rows_ = rows;
  index.rows_per_bucket_ = rows_per_bucket;
  // As encode_ssm_index decides: the last entry's last row, rows - 1.
  const bool wide = index.entries_ != 0 && rows - 1 > 0xFFFFFFFFull;
  index.width_ = wide ? 8 : 4;
  // Little-endian, as in build_index_stream and as copy produces the list bytes.
  IndexFrame frame = index_frame(false, rows_per_bucket, column_count, index.entries_, index.entries_, wide);
  index.head_ = std::move(frame.head);
  index.mid_ = std::move(frame.mid);
  return index;
}

// Writes bytes [from, from + n) of the encoded index to `out`, which needs room for n bytes. Each
// of the four parts fills its own overlap with the range; positions beyond the end of the index
// are left untouched.
void RegularIndex::copy(std::uint64_t from, std::uint64_t n, std::uint8_t* out) const {
  const std::uint64_t end = from + n;
  // The bytes of [at, at + len) of one part that fall in [from, end).
  auto part = [&](std::uint64_t at, std::uint64_t len, auto&& byte_of) {
    // For a part at 100 of length 12 and a request for [105, 110), byte_of gets offsets 5 to 9.
    // Without an overlap lo is not below hi and the loop does nothing.
    const std::uint64_t lo = std::max(at, from);
    const std::uint64_t hi = std::min(at + len, end);
    for (std::uint64_t o = lo; o < hi; ++o) out[o - from] = byte_of(o - at);
  };
  auto little = [](std::uint64_t word, std::uint64_t byte) { return static_cast<std::uint8_t>(word >> (8 * byte)); };
  const std::uint64_t rows_at = head_.size();
  const std::uint64_t mid_at = rows_at + width_ * entries_;
  const std::uint64_t buckets_at = mid_at + mid_.size();
  part(0, head_.size(), [&](std::uint64_t o) { return head_[static_cast<std::size_t>(o)]; });
  part(rows_at, width_ * entries_, [&](std::uint64_t o) {
    const std::uint64_t k = o / width_;
    // For 25 rows, 10 per bucket and width 4, offset 8 is byte 0 of entry 2: min(25, 30) - 1 = 24.
    // The minimum matters only for a last bucket that is partly filled.
    return little(std::min(rows_, (k + 1) * rows_per_bucket_) - 1, o % width_);
  });
  part(mid_at, mid_.size(), [&](std::uint64_t o) { return mid_[static_cast<std::size_t>(o)]; });
  // A bucket number equals its entry's position, so offset 4 is the low byte of the number 1.
  part(buckets_at, 4 * entries_, [&](std::uint64_t o) { return little(o / 4, o % 4); });
}

// Materialises the whole index that RegularIndex describes, from the same entry rule and the same
// frame. It allocates both lists, so its memory grows with the number of buckets.
std::optional<std::vector<std::uint8_t>> build_index_stream(std::uint64_t rows,
                                                            std::uint32_t rows_per_bucket,
                                                            std::int32_t column_count) {
  if (rows_per_bucket == 0) return std::nullopt;
  const std::uint64_t buckets = rows / rows_per_bucket + (rows % rows_per_bucket != 0 ? 1 : 0);
  std::vector<std::uint64_t> last_rows(static_cast<std::size_t>(buckets));
  std::vector<std::uint32_t> bucket_numbers(static_cast<std::size_t>(buckets));
  for (std::uint64_t i = 0; i < buckets; ++i) {
    // 25 rows at 10 per bucket give 9, 19 and 24.
    last_rows[i] = std::min(rows, (i + 1) * rows_per_bucket) - 1;
    bucket_numbers[i] = static_cast<std::uint32_t>(i);
  }
  return encode_ssm_index(false, rows_per_bucket, column_count, last_rows, bucket_numbers);
}

// Number of buckets an index of this length occupies, rounded up: with 100 data bytes per bucket,
// 250 bytes take 3.
std::optional<std::uint64_t> index_bucket_count(std::uint64_t index_length,
                                                std::uint32_t bucket_size) {
  if (index_length == 0) return 0;
  // Such a bucket has no room for index data; going on would divide by zero or wrap the
  // subtraction. An empty index is answered before this, whatever the bucket size.
  if (bucket_size <= kIndexBucketDataAt) return std::nullopt;
  const std::uint64_t per_bucket = bucket_size - kIndexBucketDataAt;
  return index_length / per_bucket + (index_length % per_bucket != 0 ? 1 : 0);
}

// Encodes one cell by column type. Strings are laid out here according to maxlen; every other type
// goes to encode_fixed_cell, whose error is wrapped as a cell value error. A value that holds no
// string is written as an empty one in a String column.
Result<std::vector<std::uint8_t>, SsmError> encode_scalar_cell(bool big_endian,
                                                               std::int32_t maxlen, DataType type,
                                                               const RecordValue& value) {
  std::vector<std::uint8_t> cell;
  switch (type) {
    case DataType::String: {
      const std::string* text = value.as_string();
      const std::string_view s = text ? std::string_view(*text) : std::string_view();
      if (maxlen >= 1) {
        // Fixed-length slot without a length field: with maxlen 5, "abc" is followed by two zero
        // bytes, and a longer text is cut to its first 5 bytes without an error.
        cell.assign(static_cast<std::size_t>(maxlen), 0);
        std::copy_n(s.begin(), std::min<std::size_t>(s.size(), cell.size()), cell.begin());
        return cell;
      }
      if (s.size() > static_cast<std::size_t>(kInlineStringMax)) {
        return SsmError::long_string_unsupported(0, s.size());
      }
      // The text starts at byte 0 and its length sits at byte 8, so the inline limit must not let
      // text reach that field. Only the length follows the byte order: big-endian "abc" has 00 00
      // 00 03 in bytes 8 to 11.
      cell.assign(kStringSlotBytes, 0);
      std::copy(s.begin(), s.end(), cell.begin());
      store<std::uint32_t>(cell.data() + 8, static_cast<std::uint32_t>(s.size()), !big_endian);
      return cell;
    }
    default:
      break;
  }
  auto fixed = record::encode_fixed_cell(big_endian, type, value);
  if (!fixed) return SsmError::cell_value(std::move(fixed).error());
  return std::move(*fixed);
}

// Encodes the elements alone, with no shape in front; encode_array_record adds that. Any failure
// of the element encoder is reported as an unsupported String array.
Result<std::vector<std::uint8_t>, SsmError> encode_array_data(bool big_endian,
                                                              const ArrayValue& array) {
  auto bytes = record::encode_array_elements(big_endian, array.data);
  if (!bytes) return SsmError::array_type_unsupported(DataType::String);
  return std::move(*bytes);
}

// Writes the axis count, the axes and then the elements. `type` serves only to turn String away;
// the element encoding follows array.data.
Result<std::vector<std::uint8_t>, SsmError> encode_array_record(bool big_endian, DataType type,
                                                                const ArrayValue& array) {
  if (type == DataType::String) return SsmError::array_type_unsupported(DataType::String);
  ByteWriter out(!big_endian);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(array.shape.size()));
  // Stored order is the C-order shape reversed.
  for (auto axis = array.shape.rbegin(); axis != array.shape.rend(); ++axis) {
    // A shape of {2, 3} is stored as 2, 3, 2: the count, then the axes from last to first. The
    // elements keep their order, since reversing the axes already describes the same sequence.
    out.put<std::uint32_t>(*axis);
  }
  QV_ASSIGN_OR_RETURN(auto elements, encode_array_data(big_endian, array));
  out.put_bytes(elements);
  return out.take();
}

// Always big-endian, whatever the table's order, as decode_string_array_content expects. Data that
// is not held as strings is refused.
Result<std::vector<std::uint8_t>, SsmError> encode_string_array_content(const ArrayValue& array) {
  const auto* texts = array.data.get_if<std::string>();
  if (!texts) return SsmError::array_type_unsupported(DataType::String);
  ByteWriter out(/*little_endian=*/false);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(array.shape.size()));
  for (auto axis = array.shape.rbegin(); axis != array.shape.rend(); ++axis) {
    out.put<std::uint32_t>(*axis);
  }
  out.put<std::uint32_t>(1);  // element count field: readers skip it
  // Each text is its length and its bytes, with no padding or terminator, so the length is what
  // separates neighbours. For {"ab", ""} the record is 1, 2, 1, then 2, 'a', 'b', then 0. The
  // number of texts must equal the product of the axes, because no other usable count is stored.
  for (const std::string& text : *texts) {
    out.put<std::uint32_t>(static_cast<std::uint32_t>(text.size()));
    out.put_bytes(text);
  }
  return out.take();
}

}  // namespace qv::ssm
