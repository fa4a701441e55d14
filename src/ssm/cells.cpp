// Cells of a StandardStMan: the locators that find one cell's bytes in the
// mapped files (allocation-free, views into the maps), the Direct-column
// geometry, string buckets, and the decoders that turn cell bytes into values.
//
//   - locators: StandardStManFile::cell_bits / cell_bytes / scalar_cell_raw /
//     array_cell_region / direct_cells_inline
//   - string buckets: read_string_content and the readers built on it
//   - decoders: decode_scalar, decode_array_elements,
//     decode_string_array_content, read_array_cell, record_from_cell_text
#include "ssm/cells.h"
#include "datafile/datafile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "record/cell_text.h"
#include "ssm/standard_stman.h"
#include "ssm/layout.h"
#include "storage/cell_reads.h"
#include "util/utf8.h"
#include "util/bits.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::ssm {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool is_array_column(const ColumnDesc& column) { return column.kind.is_array(); }

// n Bool elements from bit `start_bit` of `bytes` on, a byte at a time.
// Unchecked: the caller has checked the bits against the bytes.
void unpack_bool_elems(const std::uint8_t* bytes, std::uint64_t start_bit, std::uint64_t n, BoolElem* out) {
  // The cast below writes one byte per element straight into `out`, which is only right while a
  // BoolElem is exactly one byte.
  static_assert(sizeof(BoolElem) == 1);
  qv::unpack_bits(bytes, start_bit, n, reinterpret_cast<std::uint8_t*>(out));
}

// The fixed shape in C order (stored order reversed), each axis its low 32 bits.
std::vector<std::uint32_t> c_order_shape(const ColumnDesc& column) {
  std::vector<std::uint32_t> shape;
  if (!column.shape) return shape;
  shape.reserve(column.shape->size());
  for (auto axis = column.shape->rbegin(); axis != column.shape->rend(); ++axis) {
    // The casts keep the low 32 bits: a stored shape of [2, 3, 4] comes out as {4, 3, 2}, and an
    // axis of 2^32 + 3 would come out as 3.
    shape.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*axis)));
  }
  return shape;
}

// Scalar cell width by type: 0 for bit cells (Bool) and types without a cell.
std::uint64_t scalar_cell_width(DataType type, std::int32_t maxlen) {
  if (type == DataType::String) {
    // A String column with a maximum length keeps its text in the cell itself, maxlen bytes wide;
    // without one, the cell is a slot that holds either a short text or a reference to a string
    // bucket.
    return maxlen >= 1 ? static_cast<std::uint64_t>(maxlen) : kStringSlotBytes;
  }
  return scalar_width(type);
}

// A fixed-width scalar at offset `at`, or the AipsIO truncation naming the
// bytes the read needed.
template <class T>
Result<T, SsmError> scalar_at(std::span<const std::uint8_t> bytes, std::uint64_t at,
                              bool big_endian) {
  if (bytes.size() < at + sizeof(T)) {
    return SsmError(AipsIoError::truncated(sizeof(T), at, bytes.size()));
  }
  return load<T>(bytes.data() + at, !big_endian);
}

// Bytes from a file as text, invalid UTF-8 replaced by U+FFFD.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Text up to the first zero byte (all of it when there is none).
std::string text_to_nul(std::span<const std::uint8_t> bytes) {
  // With no zero byte, `end` is the end of the span, so the whole cell is taken; a text that fills
  // its maxlen bytes has no terminator.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return text_of(bytes.first(static_cast<std::size_t>(end - bytes.begin())));
}

}  // namespace

// --- Column geometry ----------------------------------------------------------

std::uint64_t scalar_width(DataType type) { return type.fixed_bytes().value_or(0); }

// Falls back to 8 bytes where scalar_width falls back to 0. Bool elements are bits, so the callers
// here branch on Bool before they use this width.
std::uint64_t array_element_bytes(DataType type) { return type.fixed_bytes().value_or(8); }

// Gives no count for a missing or empty shape or an axis below 1, which makes is_direct_array
// refuse the column. A shape of [2, 3, 4] gives 24, while [2, 0] gives nothing rather than 0.
std::optional<std::uint64_t> direct_nelem(const ColumnDesc& column) {
  if (!column.shape || column.shape->empty()) return std::nullopt;
  for (std::int64_t axis : *column.shape) {
    if (axis < 1) return std::nullopt;
  }
  return shape_product(std::span<const std::int64_t>(*column.shape));
}

// Judges by the column's description alone: bit 0 of `option` must be set, the type must not be
// String, and the fixed shape must be usable. Whether the file really holds such cells in its
// buckets is decided by direct_cells_inline.
bool is_direct_array(const ColumnDesc& column) {
  return is_array_column(column) && column.data_type != DataType::String &&
         (column.option & 1) != 0 && direct_nelem(column).has_value();
}

std::uint64_t direct_cell_bits(const ColumnDesc& column) {
  // A column without a usable fixed shape counts as 0 bits. Otherwise a Bool element takes one bit
  // and others their full width: a Float cell of shape [2, 3] is 6 * 32 = 192 bits.
  const std::uint64_t n = direct_nelem(column).value_or(0);
  if (column.data_type == DataType::Bool) return n;
  // Saturates for an absurd fixed shape: such a cell never fits a bucket.
  return checked_mul(n, 8 * array_element_bytes(column.data_type)).value_or(kU64Max);
}

// --- Locators -----------------------------------------------------------------

Result<CellBytes, SsmError> StandardStManFile::cell_bits(std::uint64_t index_nr,
                                                         std::uint32_t column_offset,
                                                         std::uint64_t row,
                                                         std::uint64_t bits_per_cell) const {
  // place_cell does all the range checks and view_placed relies on them, so the order is fixed.
  // The first bit travels with the bytes because a bit cell may start inside a byte.
  QV_ASSIGN_OR_RETURN(const PlacedCell placed, place_cell(index_nr, column_offset, row, bits_per_cell));
  return view_placed(placed.file_at, placed.count, placed.first_bit);
}

// Views only `length` bytes from byte `from` of a cell that is `width` bytes wide. The whole cell
// is placed first, so a part is refused when its cell does not fit the file, even if the part
// itself would.
Result<CellBytes, SsmError> StandardStManFile::cell_part(std::uint64_t index_nr, std::uint32_t column_offset,
                                                         std::uint64_t row, std::uint64_t width,
                                                         std::uint64_t from, std::uint64_t length) const {
  const auto bits = checked_mul(width, 8);
  if (!bits) return SsmError::cell_outside_bucket(kU64Max, width, 0);
  QV_ASSIGN_OR_RETURN(const PlacedCell placed, place_cell(index_nr, column_offset, row, *bits));
  // Compared by subtraction so that from + length cannot wrap: with a cell of 16 bytes, from 12
  // and length 8, the 4 bytes left are fewer than 8 and the part is refused.
  if (from > placed.count || placed.count - from < length) {
    return SsmError::cell_outside_bucket(placed.in_bucket, placed.count, placed.bucket);
  }
  return view_placed(placed.file_at + from, length, 0);
}

// Views `count` cells of consecutive rows as one stretch, starting at `row`. Only the first cell
// is looked up in the index and the stretch is checked against the file's end, so the caller must
// keep the run within the rows of the bucket that holds `row`.
Result<CellBytes, SsmError> StandardStManFile::cell_run(std::uint64_t index_nr, std::uint32_t column_offset,
                                                        std::uint64_t row, std::uint64_t width,
                                                        std::uint64_t count) const {
  // Bit cells (width 0) have no run in whole bytes, and the upper limit keeps width * 8 below from
  // wrapping.
  if (width == 0 || width > kU64Max / 8) return SsmError::cell_outside_bucket(column_offset, width, 0);
  QV_ASSIGN_OR_RETURN(const PlacedCell placed, place_cell(index_nr, column_offset, row, width * 8));
  const auto bytes = checked_mul(width, count);
  std::uint64_t end = 0;
  if (!bytes || __builtin_add_overflow(placed.file_at, *bytes, &end) || end > data_.size()) {
    return SsmError::cell_outside_bucket(placed.in_bucket, bytes.value_or(kU64Max), placed.bucket);
  }
  return view_placed(placed.file_at, *bytes, 0);
}

// Precondition: file_at + count lies within the file. In a file mapped whole the range is cut
// without another check; in a windowed file the view's `keep` is handed on with the bytes, since
// they point into that window.
Result<CellBytes, SsmError> StandardStManFile::view_placed(std::uint64_t file_at, std::uint64_t count, std::uint64_t first_bit) const {
  if (!data_.is_windowed()) {
    return CellBytes{data_.bytes().subspan(static_cast<std::size_t>(file_at), static_cast<std::size_t>(count)),
                     static_cast<std::uint32_t>(first_bit)};
  }
  auto viewed = data_.view(file_at, count);
  if (!viewed) return SsmError(FileIoError(path_, viewed.error(), data_.view_mapping_bytes(file_at, count)));
  return CellBytes{viewed->bytes, static_cast<std::uint32_t>(first_bit), std::move(viewed->keep)};
}

// Turns a row into a place in the file: the index gives the bucket and its first row, and the
// row's distance from it gives a bit position in the column's area. With 12-bit cells, the fourth
// row of a bucket starts at bit 36, so 4 bytes past the column's offset at bit 4, and covers (12 +
// 4 + 7) / 8 = 2 bytes.
Result<StandardStManFile::PlacedCell, SsmError> StandardStManFile::place_cell(std::uint64_t index_nr, std::uint32_t column_offset,
                                                           std::uint64_t row, std::uint64_t bits_per_cell) const {
  QV_ASSIGN_OR_RETURN(const SsmIndex* index, this->index(index_nr));
  const auto hit = index->find(row);
  if (!hit) return SsmError::row_not_covered(row);
  // A corrupt index may give a first row past `row`; the subtraction then
  // wraps and the range checks below reject the cell.
  const std::uint64_t r = row - hit->first_row;
  const auto bit_pos = checked_mul(r, bits_per_cell);
  const std::uint64_t first_bit = bit_pos ? *bit_pos % 8 : 0;
  // Rounds up to every byte the cell touches. first_bit and the rounding add at most 7 each, hence
  // the limit of 14 below the maximum, past which the sum would wrap.
  const std::uint64_t count =
      bits_per_cell > kU64Max - 14 ? kU64Max : (bits_per_cell + first_bit + 7) / 8;
  std::uint64_t in_bucket = kU64Max;
  std::uint64_t file_at = 0, file_end = 0;
  // Each step runs only if the one before did not overflow, so no later sum is built on a wrapped
  // one. When the bit position itself overflows, in_bucket keeps the maximum and the error reports
  // that.
  const bool fits = bit_pos && !__builtin_add_overflow(column_offset, *bit_pos / 8, &in_bucket) &&
                    !__builtin_add_overflow(kHeaderAreaBytes + std::uint64_t{hit->bucket} *
                                                                   header_.bucket_size,
                                            in_bucket, &file_at) &&
                    !__builtin_add_overflow(file_at, count, &file_end) && file_end <= data_.size();
  if (!fits) return SsmError::cell_outside_bucket(in_bucket, count, hit->bucket);
  return PlacedCell{file_at, count, first_bit, in_bucket, hit->bucket};
}

Result<CellBytes, SsmError> StandardStManFile::cell_bytes(std::uint64_t index_nr,
                                                          std::uint32_t column_offset,
                                                          std::uint64_t row,
                                                          std::uint64_t width) const {
  // A byte cell of w bytes is a bit cell of 8w bits that starts on a byte; a
  // width of 0 is a one-bit cell.
  if (width == 0) return cell_bits(index_nr, column_offset, row, 1);
  // Keeps width * 8 from wrapping to a small number of bits, which could then pass the range
  // checks as a cell of the wrong size.
  if (width > kU64Max / 8) return SsmError::cell_outside_bucket(column_offset, width, 0);
  return cell_bits(index_nr, column_offset, row, width * 8);
}

Result<CellBytes, SsmError> StandardStManFile::scalar_cell_raw(
    const ssm::StandardStMan& blob, std::uint64_t slot, std::int32_t maxlen, DataType type,
    std::uint64_t row) const {
  // index_map and offsets are both looked up by slot, and each is checked by itself because
  // nothing here ensures that they are equally long.
  if (slot >= blob.index_map.size()) return SsmError::index_missing(slot, blob.index_map.size());
  if (slot >= blob.offsets.size()) return SsmError::index_missing(slot, blob.offsets.size());
  return cell_bytes(blob.index_map[slot], blob.offsets[slot], row, scalar_cell_width(type, maxlen));
}

// Finds an array cell's elements in one of two places: inside the data file's bucket for a Direct
// column, or in a record of the array file that an 8-byte reference in the bucket points to.
// Either way the region has its shape in C order and its elements still in the file's byte order.
Result<ArrayRegion, SsmError> StandardStManFile::array_cell_region(
    const ssm::StandardStMan& blob, std::uint64_t slot, const ColumnDesc& column,
    std::uint64_t row) const {
  if (slot >= blob.index_map.size()) return SsmError::index_missing(slot, blob.index_map.size());
  if (slot >= blob.offsets.size()) return SsmError::index_missing(slot, blob.offsets.size());
  const std::uint64_t index_nr = blob.index_map[slot];
  const std::uint32_t column_offset = blob.offsets[slot];
  const DataType type = column.data_type;

  if (is_direct_array(column) && direct_cells_inline(blob, slot, column)) {
    // Bool Direct cells are bit-packed: callers read them through cell_bits.
    if (type == DataType::Bool) return SsmError::array_column_unsupported(column.name);
    const std::uint64_t n = *direct_nelem(column);
    const auto width = checked_mul(n, array_element_bytes(type));
    if (!width) return SsmError::cell_outside_bucket(column_offset, kU64Max, 0);
    QV_ASSIGN_OR_RETURN(CellBytes cell, cell_bytes(index_nr, column_offset, row, *width));
    return ArrayRegion{c_order_shape(column), n, cell.bytes, std::move(cell.keep)};
  }

  QV_ASSIGN_OR_RETURN(CellBytes ref_cell, cell_bytes(index_nr, column_offset, row, kArrayRefBytes));
  // Read as signed so that a negative reference can be told apart and refused below before it is
  // used as an offset.
  const auto reference = static_cast<std::int64_t>(load<std::uint64_t>(ref_cell.bytes.data(),
                                                                       !big_endian_));
  if (!array_file_) {
    return SsmError::array_file_missing(column.name,
                                        datafile::data_file_name(path_.parent_path(), seq_, "i").string());
  }
  // The array file may be read in windows (a file too large for the address
  // space): the record's words are read out and its elements viewed.
  const Buffer& file = *array_file_;
  const std::uint64_t file_size = file.size();
  // A record past the file's end: the array file named, as cut short or
  // damaged.
  auto outside = [&] {
    SsmError e = SsmError::array_reference_outside(reference, file_size);
    e.path = datafile::data_file_name(path_.parent_path(), seq_, "i").string();
    return e;
  };
  // From here on the offset starts inside the file and moves on only after a successful read, so
  // the additions to `at` cannot wrap.
  if (reference < 0 || static_cast<std::uint64_t>(reference) >= file_size) return outside();
  // Running past the end means a damaged record and is reported as a bad place; other codes are
  // reported as I/O errors of the array file.
  auto file_error = [&](std::uint64_t offset, std::uint64_t length, std::error_code ec) -> SsmError {
    if (ec == datafile::DataFileErrc::UnexpectedEnd) return SsmError::cell_outside_bucket(offset, length, 0);
    return FileIoError(datafile::data_file_name(path_.parent_path(), seq_, "i"), ec);
  };
  auto word = [&](std::uint64_t offset) -> Result<std::uint32_t, SsmError> {
    std::array<std::uint8_t, 4> bytes{};
    if (auto read = file.read(offset, bytes); !read) return file_error(offset, 4, read.error());
    return load<std::uint32_t>(bytes.data(), !big_endian_);
  };
  std::uint64_t at = static_cast<std::uint64_t>(reference);
  // The array file's first word decides the form of its records: nonzero means that each has one
  // more word before its axis count. For a reference of 100 the axis count is then at 104,
  // otherwise at 100.
  QV_ASSIGN_OR_RETURN(std::uint32_t head_word, word(0));
  if (head_word != 0) {
    QV_TRY(word(at));  // the extra word: its value is not used
    at += 4;
  }
  QV_ASSIGN_OR_RETURN(std::uint32_t ndim, word(at));
  at += 4;
  // The axis count comes from the file: reserve no more than the file can fill.
  std::vector<std::uint32_t> stored;
  const std::uint64_t left = at < file_size ? file_size - at : 0;
  stored.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ndim, left / 4)));
  for (std::uint32_t axis = 0; axis < ndim; ++axis) {
    QV_ASSIGN_OR_RETURN(std::uint32_t len, word(at));
    stored.push_back(len);
    at += 4;
  }
  // Judged before anything reports or sizes a buffer by it.
  const std::uint64_t element_bits = type == DataType::Bool ? 1 : 8 * array_element_bytes(type);
  QV_TRY(tabledesc::check_stored_shape(column, stored, element_bits, file_size));
  // A record without axes holds no elements, so the product must start from 0 there, not from 1.
  std::uint64_t n = ndim == 0 ? 0 : 1;
  for (std::uint32_t len : stored) {
    const auto next = checked_mul(n, len);
    if (!next) return outside();
    n = *next;
  }
  // Bool elements are packed as bits and rounded up to whole bytes, so 10 of them take 2 bytes.
  const auto byte_len = type == DataType::Bool ? std::optional<std::uint64_t>(bytes_for_bits(n))
                                               : checked_mul(n, array_element_bytes(type));
  // The words up to `at` have been read, so `at` is not past the file's end and the subtraction
  // cannot wrap.
  if (!byte_len || *byte_len > file_size - at) return outside();
  std::reverse(stored.begin(), stored.end());
  auto elements = file.view(at, *byte_len);
  if (!elements) return file_error(at, *byte_len, elements.error());
  return ArrayRegion{std::move(stored), n, elements->bytes, std::move(elements->keep)};
}

// Tells whether a Direct column's cells sit in its buckets (true) or the buckets hold references
// into the array file (false). It answers true whenever something needed to judge is missing or
// unreadable, so false takes positive evidence of the reference layout.
bool StandardStManFile::direct_cells_inline(const ssm::StandardStMan& blob,
                                            std::uint64_t slot, const ColumnDesc& column) const {
  if (!array_file_ || slot >= blob.index_map.size() || slot >= blob.offsets.size()) return true;
  const std::uint64_t index_nr = blob.index_map[slot];
  auto found = this->index(index_nr);
  if (!found) return true;
  const Buffer& file = *array_file_;
  std::array<std::uint8_t, 4> head{};
  if (file.size() <= 3 || !file.read(0, head)) return true;

  const SsmIndex& index = **found;
  const std::uint64_t own = blob.offsets[slot];
  // The column's area ends at the next greater offset of any slot, or at the
  // bucket's end when no offset is greater.
  std::optional<std::uint64_t> next_offset;
  for (std::uint32_t offset : blob.offsets) {
    if (offset > own && (!next_offset || offset < *next_offset)) next_offset = offset;
  }
  // With offsets 0, 256 and 640, the column at 0 has an area of 256 bytes; the one at 640 reaches
  // to the bucket's end.
  const std::uint64_t next = next_offset.value_or(header_.bucket_size);
  const std::uint32_t head_word = load<std::uint32_t>(head.data(), !big_endian_);
  // The reference layout needs all of these to match, so one mismatch settles for inline cells.
  // `next < own` is tested before the subtraction, which would wrap for an offset past the
  // bucket's end.
  if (index.rows_per_bucket != kRefLayoutRowsPerBucket || next < own ||
      next - own != kRefLayoutAreaBytes || head_word != 0) {
    return true;
  }
  const auto bits = checked_mul(direct_cell_bits(column), index.rows_per_bucket);
  // The area has the size of the reference layout; if inline cells would need another size, they
  // cannot be what it holds. At 32 rows a Float cell of 6 elements would need 768 bytes, so it is
  // a reference, while one of 2 elements needs 256 and stays undecided.
  if (!bits || bytes_for_bits(*bits) != kRefLayoutAreaBytes) return false;
  // Both layouts need 256 bytes per bucket: row 0 decides.  A plausible
  // reference into the array file means the reference layout.
  if (index.entries() == 0) return true;
  const auto cell = cell_bytes(index_nr, blob.offsets[slot], 0, kArrayRefBytes);
  if (!cell) return true;
  const auto v = static_cast<std::int64_t>(load<std::uint64_t>(cell->bytes.data(), !big_endian_));
  // Plausible means past the array file's head and before its end. The signed comparison comes
  // first, so a negative value is ruled out before the cast.
  return !(v >= static_cast<std::int64_t>(kArrayFileHeadBytes) &&
           static_cast<std::uint64_t>(v) < file.size());
}

// --- String buckets -------------------------------------------------------------

Result<std::span<const std::uint8_t>, SsmError> StandardStManFile::bucket_span(std::uint32_t bucket,
                                                                           Buffer::View& hold) const {
  // A file mapped whole is cut without a view, so that a walk over many
  // texts counts no references to the mapping.
  if (!data_.is_windowed()) {
    const auto at = bucket_start(bucket);
    // `hold` is left alone on this path, as the span points into the mapping of the whole file.
    if (!at) return SsmError::bucket_missing(bucket);
    return data_.bytes().subspan(static_cast<std::size_t>(*at), header_.bucket_size);
  }
  // The span points into `hold`, so the next call with the same `hold` ends its validity: callers
  // must be done with one bucket before they ask for another.
  QV_ASSIGN_OR_RETURN(hold, bucket_bytes(bucket));
  return hold.bytes;
}

// Passes a content to `piece` part by part, in order, following the chain of buckets until
// `length` bytes are gathered. A chain can break after some parts were passed on, so on failure
// the caller must discard what it received.
template <class Piece>
Result<void, SsmError> StandardStManFile::visit_string_content(std::int32_t bucket, std::int32_t offset,
                                                               std::uint32_t length, Piece piece) const {
  const auto bad = [&] { return SsmError::bad_string_reference(bucket, offset, length); };
  if (bucket < 0 || offset < 0) return bad();
  // Content comes from distinct buckets of this file, so it can never be longer
  // than the file: a longer length (or a chain that loops) is corrupt.
  if (length > data_.size()) return bad();
  const std::uint64_t size = header_.bucket_size;
  Buffer::View hold;  // the bucket read last, for a file read in windows
  QV_ASSIGN_OR_RETURN(std::span<const std::uint8_t> current,
                      bucket_span(static_cast<std::uint32_t>(bucket), hold));
  // Must come before the first load from the bucket's head, which would otherwise read past a
  // bucket smaller than that head.
  if (size < kStringBucketDataAt) return bad();  // no room for a string bucket's head

  // The heads of string buckets are read as big-endian whatever the file's own byte order, unlike
  // the slots that refer to them.
  const std::uint32_t used = load_be<std::uint32_t>(current.data() + kStringBucketUsedAt);
  const auto start = static_cast<std::uint64_t>(offset);
  if (start >= used) return bad();
  // With 100 bytes used, offset 90 and length 25, this bucket gives 10 bytes and the next ones the
  // other 15, from the start of their data areas.
  const std::uint64_t take = std::min<std::uint64_t>(used - start, length);
  // `used` comes from the file and may claim more than the bucket holds, so the part is checked
  // against the bucket's real size as well.
  if (kStringBucketDataAt + start + take > size) return bad();
  piece(current.subspan(static_cast<std::size_t>(kStringBucketDataAt + start), static_cast<std::size_t>(take)));
  std::uint64_t gathered = take;

  // These two only shape the error: a chain that ends in the first bucket is reported as the
  // reference given, one that ends later by the number of the bucket it stopped in.
  std::int32_t current_nr = bucket;
  bool at_first = true;
  while (gathered < length) {
    // Taken from the current bucket before bucket_span replaces it; a negative number ends the
    // chain.
    const std::int32_t next = load_be<std::int32_t>(current.data() + kStringBucketNextAt);
    if (next < 0) return at_first ? bad() : SsmError::bad_string_reference(current_nr, 0, length);
    at_first = false;
    QV_ASSIGN_OR_RETURN(current, bucket_span(static_cast<std::uint32_t>(next), hold));
    current_nr = next;
    const std::uint64_t missing = length - gathered;
    const std::uint32_t next_used = load_be<std::uint32_t>(current.data() + kStringBucketUsedAt);
    // An empty bucket adds nothing, so a chain looping through such buckets would not end.
    // Refusing it means each turn gathers at least one byte, and the loop stops after at most
    // `length` turns.
    if (next_used == 0) return SsmError::bad_string_reference(next, 0, missing);
    const std::uint64_t part = std::min<std::uint64_t>(next_used, missing);
    if (kStringBucketDataAt + part > size) return SsmError::bad_string_reference(next, 0, length);
    piece(current.subspan(static_cast<std::size_t>(kStringBucketDataAt), static_cast<std::size_t>(part)));
    gathered += part;
  }
  return {};
}

Result<std::vector<std::uint8_t>, SsmError> StandardStManFile::read_string_content(
    std::int32_t bucket, std::int32_t offset, std::uint32_t length) const {
  std::vector<std::uint8_t> out;
  QV_TRY(visit_string_content(bucket, offset, length, [&](std::span<const std::uint8_t> part) {
    // Reserved once the first bucket has vouched for the reference.
    if (out.empty()) out.reserve(length);
    out.insert(out.end(), part.begin(), part.end());
  }));
  return out;
}

Result<void, SsmError> StandardStManFile::append_string_content(std::int32_t bucket, std::int32_t offset,
                                                                std::uint32_t length, std::string& out) const {
  const std::size_t before = out.size();
  auto appended = visit_string_content(bucket, offset, length, [&](std::span<const std::uint8_t> part) {
    out.append(reinterpret_cast<const char*>(part.data()), part.size());
  });
  // Parts may have been appended before the chain broke; cutting back leaves `out` as the caller
  // passed it.
  if (!appended) out.resize(before);
  return appended;
}

Result<std::string, SsmError> StandardStManFile::read_long_string(std::int32_t bucket,
                                                                  std::int32_t offset,
                                                                  std::uint32_t length) const {
  // The content is gathered whole before it becomes text, because a UTF-8 character may be split
  // between two buckets and converting part by part would replace both halves.
  QV_ASSIGN_OR_RETURN(auto bytes, read_string_content(bucket, offset, length));
  return text_of(bytes);
}

Result<RecordValue, SsmError> StandardStManFile::read_string_array(std::int32_t bucket,
                                                                   std::int32_t offset,
                                                                   std::uint32_t length) const {
  QV_ASSIGN_OR_RETURN(auto bytes, read_string_content(bucket, offset, length));
  return decode_string_array_content(bytes);
}

Result<std::string, SsmError> StandardStManFile::record_cell_text(std::span<const std::uint8_t> slot) const {
  if (slot.size() < kStringSlotBytes) {
    return SsmError::cell_outside_bucket(0, kStringSlotBytes, 0);
  }
  // The slot holds the bucket, the offset and the length, 4 bytes each, in the file's byte order.
  // Unlike a String cell, a short text is not looked for in the slot itself: any nonzero length is
  // read from the buckets.
  const auto bucket = load<std::int32_t>(slot.data(), !big_endian_);
  const auto offset = load<std::int32_t>(slot.data() + 4, !big_endian_);
  const auto length = load<std::uint32_t>(slot.data() + 8, !big_endian_);
  // Returned before the reference is looked at, since reading a content of length 0 would still
  // fail if its bucket or offset were not valid.
  if (length == 0) return std::string();
  std::string text;
  QV_TRY(append_string_content(bucket, offset, length, text));
  return text;
}

Result<TableRecord, SsmError> StandardStManFile::read_record_cell(
    std::span<const std::uint8_t> slot) const {
  QV_ASSIGN_OR_RETURN(std::string text, record_cell_text(slot));
  // A cell without text is an empty record and is not given to the parser.
  if (text.empty()) return TableRecord{};
  return record_from_cell_text(text);
}

Result<TableRecord, SsmError> record_from_cell_text(std::string_view text) {
  // The qualified name selects the shared parser; without it the call would find this function
  // itself. Only the error is translated here.
  auto parsed = record::record_from_cell_text(text);
  if (!parsed) return SsmError::record_text(std::move(parsed).error());
  return std::move(parsed).value();
}

// --- Decoders --------------------------------------------------------------------

Result<RecordValue, SsmError> decode_scalar(std::span<const std::uint8_t> bytes,
                                            const ColumnDesc& column, bool big_endian) {
  const DataType type = column.data_type;
  if (type == DataType::String) {
    if (column.maxlen >= 1) return RecordValue(text_to_nul(bytes));
    // The 12-byte slot: a length above 8 says the text lives in string
    // buckets, which callers read with read_long_string.
    QV_ASSIGN_OR_RETURN(auto length, scalar_at<std::int32_t>(bytes, 8, big_endian));
    if (length > kInlineStringMax) {
      return SsmError::long_string_unsupported(load<std::int32_t>(bytes.data(), !big_endian),
                                               static_cast<std::uint64_t>(length));
    }
    // A short text lies at the slot's start, where a long one has its bucket and offset. A
    // negative length counts as 0 and gives an empty text.
    return RecordValue(text_of(bytes.first(static_cast<std::size_t>(std::max(length, 0)))));
  }
  // Numbers, Bool and complex numbers: the decoder every format shares.
  if (std::optional<RecordValue> value = storage::decode_fixed_cell(bytes, type, big_endian)) {
    return std::move(*value);
  }
  // The shared decoder gave no value. A type with a known width must then have had too few bytes,
  // while one without is not a scalar this decoder can read.
  const std::optional<std::uint64_t> width = type == DataType::Bool ? 1 : type.fixed_bytes();
  if (width) {
    // Too few bytes: the truncation of the part that did not fit (the
    // second of a complex number when the first did).
    const bool complex = type == DataType::Complex || type == DataType::DComplex;
    const std::uint64_t part = complex ? *width / 2 : *width;
    // A DComplex cell with 10 bytes has its first 8-byte part, so the error names 8 bytes wanted
    // at offset 8; with 5 bytes it names offset 0.
    const std::uint64_t at = complex && bytes.size() >= part ? part : 0;
    return SsmError(AipsIoError::truncated(part, at, bytes.size()));
  }
  return SsmError::array_column_unsupported(fmt::format("{} ({})", column.data_type, column.name));
}

// Turns a region's elements into a value. Except for Bool, the number of elements comes from the
// length of `bytes`, and `count` only appears in errors, so the caller must pass bytes that match
// the shape.
Result<RecordValue, SsmError> decode_array_elements(bool big_endian, DataType type,
                                                    std::vector<std::uint32_t> shape,
                                                    std::uint64_t count,
                                                    std::span<const std::uint8_t> bytes) {
  // `tag` only carries the element type, and `size` must be that type's width. A remainder means
  // the last element is cut short, which is refused rather than dropped.
  const auto numbers = [&](auto tag, std::uint64_t size) -> Result<ArrayData, SsmError> {
    using T = decltype(tag);
    if (bytes.size() % size != 0) return SsmError::array_truncated(count, bytes.size() / size);
    return ArrayData(load_run<T>(bytes.data(), bytes.size() / size, !big_endian));
  };
  ArrayData data;
  switch (type) {
    case DataType::Bool: {
      // Bool needs `count` because the bytes alone do not tell how many bits are in use: 10
      // elements in 2 bytes leave 6 bits over.
      if (count > bytes.size() * 8) return SsmError::array_truncated(count, bytes.size() * 8);
      std::vector<BoolElem> bits(static_cast<std::size_t>(count));
      unpack_bool_elems(bytes.data(), 0, count, bits.data());
      data = std::move(bits);
      break;
    }
    case DataType::Char:
    case DataType::UChar:
      data = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      break;
    case DataType::Short: { QV_ASSIGN_OR_RETURN(data, numbers(std::int16_t{}, 2)); break; }
    case DataType::UShort: { QV_ASSIGN_OR_RETURN(data, numbers(std::uint16_t{}, 2)); break; }
    case DataType::Int: { QV_ASSIGN_OR_RETURN(data, numbers(std::int32_t{}, 4)); break; }
    case DataType::UInt: { QV_ASSIGN_OR_RETURN(data, numbers(std::uint32_t{}, 4)); break; }
    case DataType::Float: { QV_ASSIGN_OR_RETURN(data, numbers(float{}, 4)); break; }
    case DataType::Double: { QV_ASSIGN_OR_RETURN(data, numbers(double{}, 8)); break; }
    case DataType::Int64: { QV_ASSIGN_OR_RETURN(data, numbers(std::int64_t{}, 8)); break; }
    case DataType::Complex:
      if (bytes.size() % 8 != 0) return SsmError::array_truncated(count, bytes.size() / 8);
      data = load_run<std::complex<float>>(bytes.data(), bytes.size() / 8, !big_endian);
      break;
    case DataType::DComplex:
      if (bytes.size() % 16 != 0) return SsmError::array_truncated(count, bytes.size() / 16);
      data = load_run<std::complex<double>>(bytes.data(), bytes.size() / 16, !big_endian);
      break;
    default:
      return SsmError::array_type_unsupported(type);
  }
  return RecordValue(ArrayValue{std::move(shape), std::move(data)});
}

// Reads a big-endian content of axis count, axes, element count and then each text after its
// length. For axes 3 and 2 these words lie at 0, 4, 8 and 12, the first text's length is at 16,
// six texts follow, and the shape comes out as {2, 3}. `at` stays within the size throughout, so
// size - at does not wrap.
Result<RecordValue, SsmError> decode_string_array_content(std::span<const std::uint8_t> bytes) {
  // Every failure names bucket 0 and the offset where the record broke.
  const auto bad = [](std::uint64_t at, std::uint64_t length) {
    return SsmError::bad_string_reference(0, static_cast<std::int64_t>(at), length);
  };
  // A word with this bit set would be negative as a signed 32-bit number, so it is refused as an
  // axis count, an axis or a text length.
  constexpr std::uint32_t kTopBit = 0x80000000u;
  const auto word = [&](std::uint64_t at) { return load_be<std::uint32_t>(bytes.data() + at); };
  const std::uint64_t size = bytes.size();
  if (size < 4) return bad(0, 0);
  const std::uint32_t ndim = word(0);
  if ((ndim & kTopBit) != 0) return bad(4, 0);
  std::uint64_t at = 4;
  std::vector<std::uint32_t> shape;
  shape.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ndim, (size - at) / 4)));
  std::uint64_t count = ndim == 0 ? 0 : 1;
  for (std::uint32_t axis = 0; axis < ndim; ++axis) {
    if (size - at < 4) return bad(at, 0);
    const std::uint32_t len = word(at);
    if ((len & kTopBit) != 0) return bad(at + 4, 0);
    shape.push_back(len);
    // Saturates: a product this large runs out of bytes below anyway.
    count = checked_mul(count, len).value_or(kU64Max);
    at += 4;
  }
  if (size - at < 4) return bad(at, 0);
  // How many texts are read follows from the product of the axes, not from this field.
  at += 4;  // the element count field, skipped

  std::vector<std::string> texts;
  // Each text takes at least its 4-byte length, so the bytes left limit how many can follow,
  // however large `count` claims to be.
  texts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (size - at) / 4)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (size - at < 4) return bad(at, 0);
    const std::uint32_t len = word(at);
    at += 4;
    if ((len & kTopBit) != 0 || size - at < len) return bad(at, len);
    texts.push_back(text_of(bytes.subspan(static_cast<std::size_t>(at), len)));
    at += len;
  }
  std::reverse(shape.begin(), shape.end());
  return RecordValue(ArrayValue{std::move(shape), ArrayData(std::move(texts))});
}

// Decodes a bit-packed Bool cell as cell_bits gives it, starting inside the first byte if need be.
// The shape comes from the column's description, so `count` must be that shape's number of
// elements.
Result<RecordValue, SsmError> read_array_cell(const CellBytes& bits, std::uint64_t count,
                                              const ColumnDesc& column) {
  const std::uint64_t held = bits.bytes.size() * 8;
  // The bits before the cell's start do not count: 2 bytes from bit 4 on leave 12. Taking the
  // minimum keeps the subtraction from wrapping when the start lies past the bytes held.
  const std::uint64_t available = held - std::min<std::uint64_t>(bits.bit, held);
  if (count > available) return SsmError::array_truncated(count, available);
  std::vector<BoolElem> out(static_cast<std::size_t>(count));
  unpack_bool_elems(bits.bytes.data(), bits.bit, count, out.data());
  return RecordValue(ArrayValue{c_order_shape(column), ArrayData(std::move(out))});
}

}  // namespace qv::ssm
