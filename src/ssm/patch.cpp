// Patching the written cells of one StandardStMan data manager into its
// existing files, without rewriting them cell by cell.
//
// The steps: plan (what cannot be patched in place answers Rebuild), place
// (every change of every column collected, nothing written), write (the
// array file), commit (the buckets, under the gate).
//
// Every change of every column is first collected: columnar cells as pieces
// (a stretch of consecutive cells inside one bucket, read straight from the
// writer's runs), other cells as patches to buckets (bit masks and byte
// runs); nothing is written while collecting, so a cell that cannot be
// written in place answers Rebuild with the files untouched.  Then the
// array file gets its new and rewritten records, and only after that the
// buckets that refer to them are changed, in one step of the flush's writer
// (the directory's flush gate held exclusively): touched buckets close together form regions, each read,
// patched and written back once; when the regions reach half of a file of
// 1 MiB or more, a new file is streamed through in large writes and replaces
// the old one.
#include "ssm/patch.h"
#include "datafile/datafile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "ssm/array_file.h"
#include "ssm/carry.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "tabledesc/cell_edits.h"
#include "util/bits.h"
#include "util/byte_ranges.h"
#include "util/bytes.h"
#include "util/format.h"
#include "util/give_back.h"

namespace qv::ssm {

namespace {

using Outcome = PatchOutcome;

struct BitMask {
  std::uint8_t set = 0;
  std::uint8_t clear = 0;
};

// The patches of one bucket.
struct BucketPatches {
  std::map<std::uint64_t, BitMask> bits;  // byte offset in the bucket -> masks
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> bytes;  // in collection order
};

class Collector {
 public:
  explicit Collector(std::uint64_t bucket_size) : bucket_size_(bucket_size) {}

  // One bit of a bucket; a later patch of the same bit wins.  False when the
  // bit lies outside the bucket.
  bool bit(std::uint32_t bucket, std::uint64_t bit_pos, bool on) {
    const std::uint64_t byte = bit_pos / 8;
    if (byte >= bucket_size_) return false;
    const auto mask = static_cast<std::uint8_t>(1U << (bit_pos % 8));
    BitMask& m = buckets_[bucket].bits[byte];
    if (on) {
      m.set = static_cast<std::uint8_t>(m.set | mask);
      m.clear = static_cast<std::uint8_t>(m.clear & ~mask);
    } else {
      m.clear = static_cast<std::uint8_t>(m.clear | mask);
      m.set = static_cast<std::uint8_t>(m.set & ~mask);
    }
    return true;
  }

  // A run of bytes; false when it would reach past the bucket.
  bool bytes(std::uint32_t bucket, std::uint64_t offset, std::vector<std::uint8_t> run) {
    if (offset > bucket_size_ || run.size() > bucket_size_ - offset) return false;
    buckets_[bucket].bytes.emplace_back(offset, std::move(run));
    return true;
  }

  const std::map<std::uint32_t, BucketPatches>& buckets() const { return buckets_; }

 private:
  std::uint64_t bucket_size_;
  std::map<std::uint32_t, BucketPatches> buckets_;  // ascending bucket numbers
};

// Bits of one scalar cell in a bucket.
std::uint64_t scalar_cell_bits(DataType type, std::int32_t maxlen) {
  if (type == DataType::Bool) return 1;
  if (type == DataType::String) {
    return maxlen > 0 ? 8 * static_cast<std::uint64_t>(maxlen) : 8 * kStringSlotBytes;
  }
  return 8 * scalar_width(type);
}

// A stretch of consecutive cells of one column inside one bucket, taken
// straight from the writer's columnar cells.
struct Piece {
  std::uint32_t bucket = 0;
  std::uint32_t slot = 0;
  std::uint64_t bit = 0;    // the first cell's first bit in the bucket
  std::uint64_t count = 0;  // cells
  const std::uint8_t* src = nullptr;
};

// How a column's columnar cells become bucket bytes.
struct SlotLayout {
  std::uint64_t width = 0;       // bits of one cell in the bucket
  std::uint64_t cell_bytes = 0;  // bytes of one buffered cell
  std::uint64_t elems = 1;       // elements of one cell
  std::uint64_t unit = 1;        // bytes swapped together for the other byte order
  bool bools = false;
};

// The pieces of one column's columnar cells; false when a cell does not fit
// its bucket (the manager is rebuilt then).
Result<bool, SsmError> typed_pieces(const SsmIndex& index, const BufferedCells& cells, std::uint32_t slot,
                                    std::uint64_t offset, const SlotLayout& layout,
                                    std::uint64_t bucket_size, std::vector<Piece>& out) {
  bool fits = true;
  std::optional<SsmError> failed;
  cells.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    std::uint64_t row = chunk.row;
    std::uint64_t left = chunk.count;
    const std::uint8_t* src = chunk.bytes;
    while (fits && !failed && left > 0) {
      std::optional<BucketRows> at = index.find(row);
      if (!at) {
        failed = SsmError::patch_row_out_of_range(row);
        return;
      }
      const std::uint64_t n = std::min(left, at->last_row - row + 1);
      const std::uint64_t bit = offset * 8 + (row - at->first_row) * layout.width;
      if (bit > bucket_size * 8 || n * layout.width > bucket_size * 8 - bit) {
        fits = false;
        return;
      }
      out.push_back(Piece{at->bucket, slot, bit, n, src});
      row += n;
      left -= n;
      src += n * layout.cell_bytes;
    }
  });
  if (failed) return std::move(*failed);
  return fits;
}

// Bytes [from, to) of the `bytes` bytes copy_elements would write: whole
// elements swapped in place, an element cut by either end through a copy.
void put_elements_part(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t from, std::uint64_t to,
                       std::uint64_t unit, bool swap) {
  if (!swap || unit <= 1) {
    std::memcpy(dst, src + from, static_cast<std::size_t>(to - from));
    return;
  }
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t elem = at / unit * unit;
    if (at == elem && elem + unit <= to) {
      const std::uint64_t whole = (to - at) / unit * unit;
      copy_elements(dst + (at - from), src + at, whole, unit, true);
      at += whole;
      continue;
    }
    std::array<std::uint8_t, 16> one{};
    copy_elements(one.data(), src + elem, unit, unit, true);
    const std::uint64_t end = std::min(elem + unit, to);
    std::memcpy(dst + (at - from), one.data() + (at - elem), static_cast<std::size_t>(end - at));
    at = end;
  }
}

// The part of a piece that falls into bytes [from, to) of its bucket, laid
// over those bytes at `window`.
void apply_piece_part(std::uint8_t* window, std::uint64_t from, std::uint64_t to, const Piece& p,
                      const SlotLayout& layout, bool swap) {
  if (!layout.bools) {
    const std::uint64_t start = p.bit / 8;
    const std::uint64_t lo = std::max(start, from);
    const std::uint64_t hi = std::min(start + p.count * layout.cell_bytes, to);
    if (lo < hi) put_elements_part(window + (lo - from), p.src, lo - start, hi - start, layout.unit, swap);
    return;
  }
  // Bits of the window: [from * 8, to * 8) of the bucket.
  const auto put_bits = [&](const std::uint8_t* values, std::uint64_t n, std::uint64_t bit) {
    const std::uint64_t lo = std::max(bit, from * 8);
    const std::uint64_t hi = std::min(bit + n, to * 8);
    if (lo < hi) pack_bits(values + (lo - bit), hi - lo, window, lo - from * 8);
  };
  if (layout.width == layout.elems) {
    put_bits(p.src, p.count * layout.elems, p.bit);
    return;
  }
  const std::uint64_t first = p.bit >= from * 8 ? 0 : (from * 8 - p.bit) / layout.width;
  for (std::uint64_t cell = first; cell < p.count && p.bit + cell * layout.width < to * 8; ++cell) {
    put_bits(p.src + cell * layout.elems, layout.elems, p.bit + cell * layout.width);
  }
}

// The bytes of its bucket a piece changes: [first, end).
std::pair<std::uint64_t, std::uint64_t> piece_bytes(const Piece& p, const SlotLayout& layout) {
  if (!layout.bools) return {p.bit / 8, p.bit / 8 + p.count * layout.cell_bytes};
  return {p.bit / 8, (p.bit + p.count * layout.width + 7) / 8};
}

void apply_piece(std::uint8_t* bucket, const Piece& p, const SlotLayout& layout, bool swap) {
  if (!layout.bools) {
    copy_elements(bucket + p.bit / 8, p.src, p.count * layout.cell_bytes, layout.unit, swap);
    return;
  }
  if (layout.width == layout.elems) {
    pack_bits(p.src, p.count * layout.elems, bucket, p.bit);
    return;
  }
  // Cell by cell: a cell's bits are consecutive, cells lie `width` bits apart.
  for (std::uint64_t cell = 0; cell < p.count; ++cell) {
    pack_bits(p.src + cell * layout.elems, layout.elems, bucket, p.bit + cell * layout.width);
  }
}

// The layout of a column's columnar cells in the buckets, when they can be
// placed as they are: scalars of the column's width, direct arrays of the
// column's element count.
std::optional<SlotLayout> slot_layout(const ColumnDesc& column, const BufferedCells& cells) {
  if (!cells.columnar() || column.data_type == DataType::String || column.kind.is_scalar_record()) {
    return std::nullopt;
  }
  SlotLayout layout;
  layout.bools = column.data_type == DataType::Bool;
  layout.cell_bytes = cells.cell_bytes();
  layout.elems = cells.cell_elems();
  const bool complex = column.data_type == DataType::Complex || column.data_type == DataType::DComplex;
  layout.unit = complex ? cells.elem_bytes() / 2 : cells.elem_bytes();
  if (column.kind.is_array()) {
    if (!is_direct_array(column) || direct_nelem(column).value_or(0) != layout.elems) return std::nullopt;
    layout.width = direct_cell_bits(column);
  } else {
    if (layout.elems != 1) return std::nullopt;
    layout.width = scalar_cell_bits(column.data_type, column.maxlen);
  }
  const std::uint64_t want = layout.bools ? layout.elems : layout.width / 8;
  if (want != (layout.bools ? layout.elems : layout.cell_bytes)) return std::nullopt;
  return layout;
}

// Buckets whose gap to the next touched one is at most this many bytes are
// read and written together with it: a few unchanged bytes cost less than
// another pair of system calls.
constexpr std::uint64_t kMergeGapBytes = 64 * 1024;
// The largest region read and written at once.
constexpr std::uint64_t kRegionBytes = 8 * 1024 * 1024;

// ---- The steps of patch_columns: plan (what cannot be patched in place),
// place (every change collected, nothing written), write (the array file),
// commit (the buckets, under the gate).  What passes between them is in the
// structs below.

// What every step reads: the request and the opened file.
struct PatchSource {
  const std::filesystem::path& dir;
  std::uint32_t seq;
  const StandardStMan& blob;
  const StandardStManFile& file;
  bool big_endian;
  journal::FlushWriter& writer;
};

// Everything the patch writes, collected before anything is written.
struct PatchPlan {
  PatchPlan(std::uint64_t bucket_size, std::size_t columns) : patches(bucket_size), layouts(columns) {}
  Collector patches;                    // bit masks and byte runs, per bucket
  std::vector<Piece> pieces;            // stretches of columnar cells
  std::vector<SlotLayout> layouts;      // per column slot, of its pieces
  std::optional<ArrayFile> array_file;  // opened for the first indirect array
};

// Where one column's cells lie: the index that finds their buckets, and the
// column's area in a bucket.
struct ColumnPlace {
  std::uint32_t slot = 0;
  std::uint32_t index_nr = 0;
  const SsmIndex* index = nullptr;
  std::uint64_t offset = 0;  // bytes into the bucket
};

// The manager's blob and file must know the column: a slot or index they
// lack is an error, as is a direct array laid out in the old way (its cells
// referenced, not inline).
Result<ColumnPlace, SsmError> column_place(const PatchSource& src, std::size_t slot, const ColumnDesc& column) {
  if (slot >= src.blob.index_map.size() || slot >= src.blob.offsets.size()) {
    return SsmError::blob_column_missing(slot);
  }
  const std::uint32_t index_nr = src.blob.index_map[slot];
  // An index that could not be read (for want of memory, say) is reported
  // as what it is, not as a missing one.
  auto index = src.file.index(index_nr);
  if (!index) {
    if (index.error().kind == SsmErrorKind::IndexMissing) return SsmError::blob_index_missing(index_nr);
    return std::move(index).error();
  }
  if (is_direct_array(column) && !src.file.direct_cells_inline(src.blob, slot, column)) {
    return SsmError::old_direct_layout(src.dir.string(), column.name);
  }
  return ColumnPlace{static_cast<std::uint32_t>(slot), index_nr, *index, src.blob.offsets[slot]};
}

// The bucket and rows of `row`; a row past the index is an error.
Result<BucketRows, SsmError> bucket_rows(const SsmIndex& index, std::uint64_t row) {
  std::optional<BucketRows> at = index.find(row);
  if (!at) return SsmError::patch_row_out_of_range(row);
  return *at;
}

// Scalars one by one: a bit or a run of bytes each.
Result<bool, SsmError> place_scalars(const PatchSource& src, const ColumnPlace& place, const ColumnDesc& column,
                                     const ColumnEdits::Cells& cells, PatchPlan& plan) {
  const std::uint64_t width = scalar_cell_bits(column.data_type, column.maxlen);
  for (const auto& [row, value] : cells) {
    QV_ASSIGN_OR_RETURN(const BucketRows at, bucket_rows(*place.index, row));
    auto encoded = encode_scalar_cell(src.big_endian, column.maxlen, column.data_type, *value);
    if (!encoded) return std::move(encoded).error();
    const std::uint64_t q = (row - at.first_row) * width;
    bool fits = false;
    if (column.data_type == DataType::Bool) {
      fits = plan.patches.bit(at.bucket, place.offset * 8 + q, encoded->empty() || (*encoded)[0] != 0);
    } else {
      fits = plan.patches.bytes(at.bucket, place.offset + q / 8, std::move(*encoded));
    }
    // A cell that does not fit its bucket is never dropped: rebuild.
    if (!fits) return false;
  }
  return true;
}

// Whether the old record at `reference` has the shape head `head` of a new
// record of `length` bytes (same element type), so that the new one has its
// length and may overwrite it.
Result<bool, SsmError> same_shape_record(ArrayFile& arrays, std::uint64_t reference,
                                         std::span<const std::uint8_t> head, std::uint64_t length,
                                         bool big_endian) {
  if (reference < 1 || length < head.size()) return false;
  std::uint64_t header_at = reference;
  if (arrays.prefixed()) {
    std::array<std::uint8_t, 4> prefix{};
    QV_ASSIGN_OR_RETURN(const bool read, arrays.read(reference, prefix));
    if (!read || load<std::uint32_t>(prefix.data(), !big_endian) != 1) return false;
    header_at = reference + 4;
  }
  if (!arrays.holds(header_at, length)) return false;
  std::vector<std::uint8_t> old_shape(head.size());
  QV_ASSIGN_OR_RETURN(const bool read, arrays.read(header_at, old_shape));
  return read && std::equal(old_shape.begin(), old_shape.end(), head.begin());
}

// The record of one cell held as a value, encoded again when it is written
// (the last one kept, for a record written in several pieces).
class ValueRecord final : public RecordMaker {
 public:
  ValueRecord(const ArrayValue& array, DataType type, bool big_endian)
      : array_(array), type_(type), big_endian_(big_endian) {}

  void make(const std::uint8_t* /*cell*/, std::uint64_t from, std::span<std::uint8_t> out) const override {
    if (encoded_.empty()) {
      auto record = encode_array_record(big_endian_, type_, array_);
      if (record) encoded_ = std::move(*record);  // encoded before, to place it
    }
    const std::uint64_t n = std::min<std::uint64_t>(out.size(), encoded_.size() > from ? encoded_.size() - from : 0);
    std::memcpy(out.data(), encoded_.data() + from, static_cast<std::size_t>(n));
    if (from + out.size() >= encoded_.size()) give_back(encoded_);
  }

 private:
  const ArrayValue& array_;
  DataType type_;
  bool big_endian_;
  mutable std::vector<std::uint8_t> encoded_;
};

// Places the record of one indirect cell: over the old one when it has the
// same shape, else appended with the cell pointing at it.  False: rebuild.
Result<bool, SsmError> place_record(const PatchSource& src, const ColumnPlace& place, const ColumnDesc& column,
                                    PatchPlan& plan, std::uint64_t row, const ArrayValue& array,
                                    std::vector<std::uint8_t> record) {
  const std::size_t axes = array.shape.size();
  QV_ASSIGN_OR_RETURN(const BucketRows at, bucket_rows(*place.index, row));
  QV_ASSIGN_OR_RETURN(const CellBytes cell,
                      src.file.cell_bytes(place.index_nr, static_cast<std::uint32_t>(place.offset), row, 8));
  if (cell.bytes.size() < 8) return false;
  const std::uint64_t reference = load<std::uint64_t>(cell.bytes.data(), !src.big_endian);
  ArrayFile& arrays = *plan.array_file;
  const std::uint64_t head = 4 + 4 * static_cast<std::uint64_t>(axes);
  bool same = false;
  if (head <= record.size()) {
    QV_ASSIGN_OR_RETURN(same, same_shape_record(arrays, reference, std::span(record).first(static_cast<std::size_t>(head)),
                                                record.size(), src.big_endian));
  }
  if (same) {
    arrays.rewrite(RecordRun{reference, 1, record.size(), nullptr, 0,
                             std::make_shared<ValueRecord>(array, column.data_type, src.big_endian)});
    return true;
  }
  auto pushed = arrays.push(record);
  if (!pushed) return SsmError(pushed.error());
  std::vector<std::uint8_t> ref_bytes(8);
  store<std::uint64_t>(ref_bytes.data(), *pushed, !src.big_endian);
  return plan.patches.bytes(at.bucket, place.offset + (row - at.first_row) * 8, std::move(ref_bytes));
}

// Whether an indirect column's cells are held columnar, so that each record
// is the shape and the element bytes as they are held (Bool elements packed
// to bits).
bool columnar_records(const BufferedCells& buffered) {
  return buffered.columnar() && buffered.kind() != ArrayData::String && !buffered.cell_shape().empty() &&
         buffered.cell_bytes() > 0;
}

// Puts bytes [from, from + out.size()) of the elements of one cell, `bytes`
// long in `unit`-byte elements, reversing each element's bytes when `swap`.
void put_element_range(std::uint8_t* out, const std::uint8_t* cell, std::uint64_t from, std::uint64_t n,
                       std::uint64_t unit, bool swap) {
  if (!swap || unit <= 1) {
    std::memcpy(out, cell + from, static_cast<std::size_t>(n));
    return;
  }
  const auto swapped = [&](std::uint64_t at) { return cell[at - at % unit + unit - 1 - at % unit]; };
  std::uint64_t at = from;
  const std::uint64_t end = from + n;
  for (; at < end && at % unit != 0; ++at) *out++ = swapped(at);
  const std::uint64_t whole = (end - at) / unit * unit;
  copy_elements(out, cell + at, whole, unit, true);
  out += whole;
  for (at += whole; at < end; ++at) *out++ = swapped(at);
}

// The record of columnar indirect cells, made from the held cell: the shape
// head, then the elements in the file's byte order (Bool elements packed).
struct ColumnarRecord final : RecordMaker {
  std::vector<std::uint8_t> head;
  std::uint64_t length = 0;      // of the record
  std::uint64_t cell_bytes = 0;  // as held
  std::uint64_t cell_elems = 0;
  std::uint64_t unit = 0;        // bytes swapped as one
  bool bools = false;
  bool swap = false;

  ColumnarRecord(const BufferedCells& buffered, bool big_endian) {
    const std::vector<std::uint32_t>& shape = buffered.cell_shape();
    ByteWriter head_out(!big_endian);
    head_out.put<std::uint32_t>(static_cast<std::uint32_t>(shape.size()));
    for (auto axis = shape.rbegin(); axis != shape.rend(); ++axis) head_out.put<std::uint32_t>(*axis);
    head = head_out.take();
    bools = buffered.kind() == ArrayData::Bool;
    cell_bytes = buffered.cell_bytes();
    cell_elems = buffered.cell_elems();
    const bool complex = buffered.kind() == ArrayData::Complex || buffered.kind() == ArrayData::DComplex;
    unit = complex ? buffered.elem_bytes() / 2 : buffered.elem_bytes();
    swap = big_endian == kHostLittle;
    length = head.size() + (bools ? (cell_elems + 7) / 8 : cell_bytes);
  }

  std::optional<AsHeld> as_held(const std::uint8_t* cell) const override {
    if (bools || (swap && unit > 1)) return std::nullopt;
    return AsHeld{head, std::span<const std::uint8_t>(cell, static_cast<std::size_t>(cell_bytes))};
  }

  void make(const std::uint8_t* cell, std::uint64_t from, std::span<std::uint8_t> out) const override {
    std::uint8_t* to = out.data();
    std::uint64_t n = out.size();
    if (from < head.size()) {
      const std::uint64_t h = std::min<std::uint64_t>(head.size() - from, n);
      std::memcpy(to, head.data() + from, static_cast<std::size_t>(h));
      to += h;
      n -= h;
      from += h;
    }
    if (n == 0) return;
    from -= head.size();
    if (!bools) {
      put_element_range(to, cell, from, n, unit, swap);
      return;
    }
    // Packed byte j holds the bits of elements 8j to 8j + 7.
    std::memset(to, 0, static_cast<std::size_t>(n));
    const std::uint64_t first = from * 8;
    pack_bits(cell + first, std::min(cell_elems - first, n * 8), to, 0);
  }
};

// The cells of rows [first, first + count) of one bucket (`at`), their
// elements at `cells`: each record written over the old one when that has
// the same shape, else appended; the references of the rows then go into
// the bucket as one piece, when one of them changed.  False: rebuild.
Result<bool, SsmError> place_record_run(const PatchSource& src, const ColumnPlace& place, PatchPlan& plan,
                                        const BucketRows& at, std::uint64_t first, std::uint64_t count,
                                        const std::uint8_t* cells,
                                        const std::shared_ptr<const ColumnarRecord>& record) {
  ArrayFile& arrays = *plan.array_file;
  std::vector<std::uint8_t> references(static_cast<std::size_t>(count * kArrayRefBytes));
  std::vector<std::uint8_t> appended;
  bool changed = false;
  for (std::uint64_t k = 0; k < count; ++k) {
    QV_ASSIGN_OR_RETURN(const CellBytes cell, src.file.cell_bytes(place.index_nr, static_cast<std::uint32_t>(place.offset),
                                                                  first + k, kArrayRefBytes));
    if (cell.bytes.size() < kArrayRefBytes) return false;
    std::uint64_t reference = load<std::uint64_t>(cell.bytes.data(), !src.big_endian);
    const std::uint8_t* held = cells + k * record->cell_bytes;
    QV_ASSIGN_OR_RETURN(const bool same, same_shape_record(arrays, reference, record->head, record->length, src.big_endian));
    if (same) {
      arrays.rewrite(RecordRun{reference, 1, record->length, held, record->cell_bytes, record});
    } else {
      appended.resize(static_cast<std::size_t>(record->length));
      record->make(held, 0, appended);
      QV_ASSIGN_OR_RETURN(reference, arrays.push(appended));
      changed = true;
    }
    store<std::uint64_t>(references.data() + k * kArrayRefBytes, reference, !src.big_endian);
  }
  if (!changed) return true;
  return plan.patches.bytes(at.bucket, place.offset + (first - at.first_row) * kArrayRefBytes,
                            std::move(references));
}

// Columnar indirect cells: each record is the shape and the element bytes
// in the file's byte order, with no value made; a bucket's references are
// placed as one piece.
Result<bool, SsmError> place_columnar_records(const PatchSource& src, const ColumnPlace& place,
                                              const BufferedCells& buffered, PatchPlan& plan) {
  const auto record = std::make_shared<const ColumnarRecord>(buffered, src.big_endian);
  bool placed_all = true;
  std::optional<SsmError> failed;
  const auto place_chunk = [&](const CellChunk& chunk) -> Result<bool, SsmError> {
    for (std::uint64_t k = 0; k < chunk.count;) {
      QV_ASSIGN_OR_RETURN(const BucketRows at, bucket_rows(*place.index, chunk.row + k));
      const std::uint64_t n = std::min(chunk.count - k, at.last_row + 1 - (chunk.row + k));
      QV_ASSIGN_OR_RETURN(const bool placed, place_record_run(src, place, plan, at, chunk.row + k, n,
                                                              chunk.bytes + k * record->cell_bytes, record));
      if (!placed) return false;
      k += n;
    }
    return true;
  };
  buffered.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    if (!placed_all || failed) return;
    auto placed = place_chunk(chunk);
    if (!placed) failed = std::move(placed).error();
    else placed_all = *placed;
  });
  if (failed) return std::move(*failed);
  return placed_all;
}

// The bytes of a stretch of a record's elements, from a slice's bytes in
// the host's order: in the file's order as they are written.
struct StretchRecord final : RecordMaker {
  std::uint64_t unit = 0;  // bytes swapped as one
  bool swap = false;
  void make(const std::uint8_t* cell, std::uint64_t from, std::span<std::uint8_t> out) const override {
    put_element_range(out.data(), cell, from, out.size(), unit, swap);
  }
};

// Indirect fixed-shape arrays of whole-byte elements: the stretches a row's
// slices cover are written over the elements of its record where they lie
// (the record keeps its shape, so its head and the reference stay).  False
// when a row has no record of the column's shape: rebuild.
Result<bool, SsmError> place_slices(const PatchSource& src, const ColumnPlace& place, const ColumnDesc& column,
                                    const PendingSlices& slices, PatchPlan& plan) {
  const std::vector<std::int64_t>* fixed = column.fixed_shape();
  if (fixed == nullptr || !patches_slices(column)) return false;
  const std::uint64_t elem = array_element_bytes(column.data_type);
  ByteWriter head_out(!src.big_endian);
  head_out.put<std::uint32_t>(static_cast<std::uint32_t>(fixed->size()));
  std::vector<std::uint64_t> shape;  // C order
  std::uint64_t elements = 1;
  for (std::int64_t axis : *fixed) {
    if (axis < 1 || axis > INT32_MAX) return false;
    head_out.put<std::uint32_t>(static_cast<std::uint32_t>(axis));
    shape.insert(shape.begin(), static_cast<std::uint64_t>(axis));
    elements *= static_cast<std::uint64_t>(axis);
  }
  const std::vector<std::uint8_t> head = head_out.take();
  const std::uint64_t length = head.size() + elements * elem;
  auto maker = std::make_shared<StretchRecord>();
  const bool complex = column.data_type == DataType::Complex || column.data_type == DataType::DComplex;
  maker->unit = complex ? elem / 2 : elem;
  maker->swap = src.big_endian == kHostLittle;
  ArrayFile& arrays = *plan.array_file;
  for (std::uint64_t row : slices.rows()) {
    QV_ASSIGN_OR_RETURN(const CellBytes cell, src.file.cell_bytes(place.index_nr, static_cast<std::uint32_t>(place.offset),
                                                                  row, kArrayRefBytes));
    if (cell.bytes.size() < kArrayRefBytes) return false;
    const std::uint64_t reference = load<std::uint64_t>(cell.bytes.data(), !src.big_endian);
    QV_ASSIGN_OR_RETURN(const bool same, same_shape_record(arrays, reference, head, length, src.big_endian));
    if (!same) return false;
    const std::uint64_t elements_at = reference + (arrays.prefixed() ? 4 : 0) + head.size();
    for (const PendingSlices::Stretch& st : slices.stretches(row, shape, elem)) {
      arrays.rewrite(RecordRun{elements_at + st.at, 1, st.length, st.bytes, 0, maker, true});
    }
  }
  return true;
}

// Indirect arrays: their records go to the array file.
Result<bool, SsmError> place_indirect(const PatchSource& src, const ColumnPlace& place, const ColumnDesc& column,
                                      const ColumnEdits::Cells& cells, PatchPlan& plan) {
  if (!plan.array_file) {
    auto opened = ArrayFile::open(src.dir, src.seq, src.big_endian, src.writer);
    if (!opened) return SsmError(opened.error());
    plan.array_file = std::move(*opened);
  }
  if (!cells.empty() && columnar_records(*cells.cells)) return place_columnar_records(src, place, *cells.cells, plan);
  for (const auto& [row, value] : cells) {
    const ArrayValue* array = value->as_array();
    if (array == nullptr) return false;
    auto record = encode_array_record(src.big_endian, column.data_type, *array);
    if (!record) return false;
    QV_ASSIGN_OR_RETURN(const bool placed, place_record(src, place, column, plan, row, *array, std::move(*record)));
    if (!placed) return false;
  }
  return true;
}

// Direct arrays inline in the buckets, cell by cell.  A cell whose shape
// differs from the column's answers rebuild.
Result<bool, SsmError> place_direct(const PatchSource& src, const ColumnPlace& place, const ColumnDesc& column,
                                    const ColumnEdits::Cells& cells, PatchPlan& plan) {
  const std::uint64_t nelem = direct_nelem(column).value_or(0);
  const std::uint64_t width = direct_cell_bits(column);
  for (const auto& [row, value] : cells) {
    const ArrayValue* array = value->as_array();
    if (array == nullptr || array->shape.empty()) return false;
    const std::optional<std::uint64_t> count = shape_product(array->shape);
    if (!count || *count != nelem || array->size() != nelem) return false;
    QV_ASSIGN_OR_RETURN(const BucketRows at, bucket_rows(*place.index, row));
    const std::uint64_t q = place.offset * 8 + (row - at.first_row) * width;
    if (const auto* bools = array->data.get_if<BoolElem>()) {
      // The bits before the first whole byte and after the last one one at
      // a time, the bytes between packed into one run (not a patch per bit).
      const std::uint64_t n = bools->size();
      const auto* values = reinterpret_cast<const std::uint8_t*>(bools->data());
      const std::uint64_t head = std::min<std::uint64_t>(n, (8 - q % 8) % 8);
      const std::uint64_t whole = (n - head) / 8;
      for (std::uint64_t elem_idx = 0; elem_idx < head; ++elem_idx) {
        if (!plan.patches.bit(at.bucket, q + elem_idx, values[elem_idx] != 0)) return false;
      }
      if (whole > 0) {
        std::vector<std::uint8_t> run(static_cast<std::size_t>(whole));
        pack_bits(values + head, whole * 8, run.data(), 0);
        if (!plan.patches.bytes(at.bucket, (q + head) / 8, std::move(run))) return false;
      }
      for (std::uint64_t elem_idx = head + whole * 8; elem_idx < n; ++elem_idx) {
        if (!plan.patches.bit(at.bucket, q + elem_idx, values[elem_idx] != 0)) return false;
      }
      continue;
    }
    auto data = encode_array_data(src.big_endian, *array);
    if (!data || data->size() * 8 != width) return false;
    if (!plan.patches.bytes(at.bucket, q / 8, std::move(*data))) return false;
  }
  return true;
}

// Collects the changes of one column's cells.  False: a cell cannot be
// written in place (the manager is rebuilt).
Result<bool, SsmError> place_column(const PatchSource& src, std::size_t slot, const ColumnEdits& edits,
                                    PatchPlan& plan) {
  const ColumnDesc& column = *edits.column;
  QV_ASSIGN_OR_RETURN(const ColumnPlace place, column_place(src, slot, column));
  if (edits.slices != nullptr && !edits.slices->empty()) {
    if (!patches_slices(column)) return false;
    if (!edits.cells.empty()) {
      QV_ASSIGN_OR_RETURN(const bool placed, place_indirect(src, place, column, edits.cells, plan));
      if (!placed) return false;
    } else if (!plan.array_file) {
      auto opened = ArrayFile::open(src.dir, src.seq, src.big_endian, src.writer);
      if (!opened) return SsmError(opened.error());
      plan.array_file = std::move(*opened);
    }
    return place_slices(src, place, column, *edits.slices, plan);
  }
  if (std::optional<SlotLayout> layout = slot_layout(column, *edits.cells.cells)) {
    plan.layouts[slot] = *layout;
    return typed_pieces(*place.index, *edits.cells.cells, place.slot, place.offset, *layout,
                        src.file.header().bucket_size, plan.pieces);
  }
  if (!column.kind.is_array()) return place_scalars(src, place, column, edits.cells, plan);
  if (!is_direct_array(column)) return place_indirect(src, place, column, edits.cells, plan);
  return place_direct(src, place, column, edits.cells, plan);
}

// Texts, string arrays and records live in string buckets, which are not
// patched; but for texts a grow of this flush placed (`placed`, per column).
bool in_string_buckets(std::span<const ColumnEdits> cols, std::span<const std::uint8_t> placed) {
  for (std::size_t slot = 0; slot < cols.size(); ++slot) {
    const ColumnEdits& edits = cols[slot];
    if (edits.cells.empty() || (slot < placed.size() && placed[slot])) continue;
    if (edits.column->kind.is_scalar_record() || edits.column->data_type == DataType::String) return true;
  }
  return false;
}

// The buckets the plan changes, ascending.
std::vector<std::uint32_t> touched_buckets(const PatchPlan& plan) {
  std::vector<std::uint32_t> touched;
  touched.reserve(plan.pieces.size() + plan.patches.buckets().size());
  for (const Piece& p : plan.pieces) {
    if (touched.empty() || touched.back() != p.bucket) touched.push_back(p.bucket);
  }
  for (const auto& [bucket, patch] : plan.patches.buckets()) touched.push_back(bucket);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

// Touched buckets close enough together, read and written once: [first, last].
using Region = std::pair<std::uint64_t, std::uint64_t>;

std::vector<Region> regions_of(std::span<const std::uint32_t> touched, std::uint64_t bucket_size) {
  const std::uint64_t gap_buckets = kMergeGapBytes / std::max<std::uint64_t>(bucket_size, 1);
  const std::uint64_t region_buckets = std::max<std::uint64_t>(kRegionBytes / std::max<std::uint64_t>(bucket_size, 1), 1);
  std::vector<Region> regions;
  for (std::size_t t = 0; t < touched.size();) {
    const std::uint64_t first = touched[t];
    std::uint64_t last = first;
    ++t;
    while (t < touched.size() && touched[t] - last <= gap_buckets + 1 && touched[t] - first < region_buckets) {
      last = touched[t];
      ++t;
    }
    regions.emplace_back(first, last);
  }
  return regions;
}

// Lays the plan's changes over the old bytes of buckets, in ascending
// bucket order: each change is applied once, by the call whose buckets
// hold it.
class ChangeApplier {
 public:
  ChangeApplier(const PatchPlan& plan, std::uint64_t bucket_size, bool big_endian)
      : plan_(plan), bucket_size_(bucket_size), swap_(big_endian == kHostLittle),
        collected_(plan.patches.buckets().begin()) {}

  // The changes of buckets [first, last], over their bytes at `bytes`.
  void apply(std::uint64_t first, std::uint64_t last, std::uint8_t* bytes) {
    const std::vector<Piece>& pieces = plan_.pieces;
    for (; next_piece_ < pieces.size() && pieces[next_piece_].bucket <= last; ++next_piece_) {
      const Piece& p = pieces[next_piece_];
      apply_piece(bytes + (p.bucket - first) * bucket_size_, p, plan_.layouts[p.slot], swap_);
    }
    for (; collected_ != plan_.patches.buckets().end() && collected_->first <= last; ++collected_) {
      std::uint8_t* bucket = bytes + (collected_->first - first) * bucket_size_;
      for (const auto& [byte, mask] : collected_->second.bits) {
        bucket[byte] = static_cast<std::uint8_t>((bucket[byte] | mask.set) & ~mask.clear);
      }
      for (const auto& [offset, run] : collected_->second.bytes) {
        std::copy(run.begin(), run.end(), bucket + offset);
      }
    }
  }

  // The changes of bytes [from, to) of bucket `bucket`, over those bytes
  // at `window`: for buckets larger than a region, which are read, changed
  // and written a window at a time.  Independent of apply()'s progress.
  void apply_window(std::uint32_t bucket, std::uint64_t from, std::uint64_t to, std::uint8_t* window) const {
    for (auto [p, end] = pieces_of(bucket); p != end; ++p) {
      apply_piece_part(window, from, to, *p, plan_.layouts[p->slot], swap_);
    }
    const auto collected = plan_.patches.buckets().find(bucket);
    if (collected == plan_.patches.buckets().end()) return;
    for (auto it = collected->second.bits.lower_bound(from); it != collected->second.bits.end() && it->first < to;
         ++it) {
      std::uint8_t& byte = window[it->first - from];
      byte = static_cast<std::uint8_t>((byte | it->second.set) & ~it->second.clear);
    }
    for (const auto& [offset, run] : collected->second.bytes) {
      const std::uint64_t lo = std::max(offset, from);
      const std::uint64_t hi = std::min(offset + run.size(), to);
      if (lo < hi) std::memcpy(window + (lo - from), run.data() + (lo - offset), static_cast<std::size_t>(hi - lo));
    }
  }

  // Whether the changes write every byte of [from, to) of `bucket`, so that
  // its old bytes need not be read first: the union of the byte ranges of
  // pieces and byte runs fills it; a bit patch needs the other bits.
  bool covers_window(std::uint32_t bucket, std::uint64_t from, std::uint64_t to) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    const auto clip = [&](std::uint64_t first, std::uint64_t end) {
      if (first < to && end > from) spans.emplace_back(std::max(first, from), std::min(end, to));
    };
    const auto collected = plan_.patches.buckets().find(bucket);
    if (collected != plan_.patches.buckets().end()) {
      const BucketPatches& patches = collected->second;
      const auto bit = patches.bits.lower_bound(from);
      if (bit != patches.bits.end() && bit->first < to) return false;
      for (const auto& [offset, run] : patches.bytes) clip(offset, offset + run.size());
    }
    for (auto [p, end] = pieces_of(bucket); p != end; ++p) {
      const SlotLayout& layout = plan_.layouts[p->slot];
      const auto [first, last] = piece_bytes(*p, layout);
      if (layout.bools && first < to && last > from) return false;
      clip(first, last);
    }
    std::sort(spans.begin(), spans.end());
    std::uint64_t reached = from;
    for (const auto& [first, end] : spans) {
      if (first > reached) return false;
      reached = std::max(reached, end);
    }
    return reached == to;
  }

  // The byte ranges of `bucket` the changes reach, ascending, merged where
  // the gap between them is small.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changed_spans(std::uint32_t bucket) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (auto [p, end] = pieces_of(bucket); p != end; ++p) spans.push_back(piece_bytes(*p, plan_.layouts[p->slot]));
    const auto collected = plan_.patches.buckets().find(bucket);
    if (collected != plan_.patches.buckets().end()) {
      const auto more = spans_of_collected(collected->second);
      spans.insert(spans.end(), more.begin(), more.end());
    }
    return merge_byte_ranges(std::move(spans), kMergeGapBytes);
  }

  // Whether the pieces of buckets [first, first + count) write every byte
  // of them (`len`), so that their old bytes need not be read.  Pieces never
  // overlap (other columns, other rows), so their bytes add up.
  bool covers(std::uint64_t first, std::uint64_t count, std::uint64_t len) const {
    if (count == 0 || (collected_ != plan_.patches.buckets().end() && collected_->first < first + count)) {
      return false;
    }
    std::uint64_t bytes = 0;
    for (std::size_t k = next_piece_; k < plan_.pieces.size() && plan_.pieces[k].bucket < first + count; ++k) {
      const SlotLayout& layout = plan_.layouts[plan_.pieces[k].slot];
      if (layout.bools) return false;
      bytes += plan_.pieces[k].count * layout.cell_bytes;
    }
    return bytes == len;
  }

 private:
  // The pieces of one bucket (sorted by bucket).
  std::pair<std::vector<Piece>::const_iterator, std::vector<Piece>::const_iterator> pieces_of(
      std::uint32_t bucket) const {
    return std::equal_range(plan_.pieces.begin(), plan_.pieces.end(), Piece{bucket},
                            [](const Piece& a, const Piece& b) { return a.bucket < b.bucket; });
  }

  static std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_of_collected(const BucketPatches& patches) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& [byte, mask] : patches.bits) spans.emplace_back(byte, byte + 1);
    for (const auto& [offset, run] : patches.bytes) spans.emplace_back(offset, offset + run.size());
    return spans;
  }

  const PatchPlan& plan_;
  std::uint64_t bucket_size_;
  bool swap_;
  std::size_t next_piece_ = 0;
  std::map<std::uint32_t, BucketPatches>::const_iterator collected_;
};

// Most of the file changes: a new file streamed through in large writes
// replaces it, instead of old bytes copied aside for each overwrite.  Bytes
// the changes do not reach are copied as they are.
Result<void, SsmError> replace_data_file(journal::FlushWriter& writer, const std::filesystem::path& data_path,
                                         int data_fd, std::uint64_t file_size, std::uint64_t bucket_size,
                                         ChangeApplier& changes) {
  const std::uint64_t nbuckets = (file_size - kHeaderAreaBytes) / bucket_size;
  const std::uint64_t region_buckets = std::max<std::uint64_t>(kRegionBytes / bucket_size, 1);
  std::vector<std::uint8_t> chunk;
  auto replaced = writer.replace_file(data_path, [&](const datafile::FileOut& out) -> Result<void, std::error_code> {
    std::uint64_t bucket = 0;
    for (std::uint64_t at = 0; at < file_size;) {
      std::uint64_t len = std::min<std::uint64_t>(kRegionBytes, file_size - at);
      std::uint64_t buckets = 0;
      if (at >= kHeaderAreaBytes && bucket < nbuckets) {
        buckets = std::min<std::uint64_t>(region_buckets, nbuckets - bucket);
        len = buckets * bucket_size;
      } else if (at < kHeaderAreaBytes) {
        len = kHeaderAreaBytes - at;
      }
      if (buckets > 0 && bucket_size > kRegionBytes) {
        // A bucket larger than a region goes a window at a time.
        const std::uint64_t within = (at - kHeaderAreaBytes) % bucket_size;
        len = std::min(kRegionBytes, bucket_size - within);
        chunk.resize(static_cast<std::size_t>(len));
        const auto number = static_cast<std::uint32_t>(bucket);
        if (!changes.covers_window(number, within, within + len)) {
          QV_ASSIGN_OR_RETURN(const std::uint64_t got, writer.read_into(data_fd, at, chunk));
          if (got != len) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
        }
        changes.apply_window(number, within, within + len, chunk.data());
        if (within + len == bucket_size) ++bucket;
        QV_TRY(out.write(at, chunk));
        at += len;
        continue;
      }
      chunk.resize(static_cast<std::size_t>(len));
      if (!changes.covers(bucket, buckets, len)) {
        QV_ASSIGN_OR_RETURN(const std::uint64_t got, writer.read_into(data_fd, at, chunk));
        if (got != len) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
      }
      if (buckets > 0) {
        changes.apply(bucket, bucket + buckets - 1, chunk.data());
        bucket += buckets;
      }
      QV_TRY(out.write(at, chunk));
      at += len;
    }
    return {};
  });
  if (!replaced) return SsmError(std::move(replaced).error());
  return {};
}

// Each region read, changed and written back in place.
Result<void, SsmError> patch_regions(journal::FlushWriter& writer, const std::filesystem::path& data_path,
                                     int data_fd, std::span<const Region> regions, std::uint64_t bucket_size,
                                     ChangeApplier& changes) {
  for (const auto& [first, last] : regions) {
    const std::uint64_t at = kHeaderAreaBytes + first * bucket_size;
    auto read = writer.read_at(data_fd, data_path, at, (last - first + 1) * bucket_size);
    if (!read) return SsmError(read.error());
    changes.apply(first, last, read->data());
    auto written = writer.write_at(data_fd, data_path, at, *read);
    if (!written) return SsmError(written.error());
  }
  return {};
}

// The changed bytes of a bucket larger than a region, a window at a time.
struct Window {
  std::uint32_t bucket = 0;
  std::uint64_t from = 0;  // bytes into the bucket
  std::uint64_t to = 0;
};

std::vector<Window> windows_of(std::span<const std::uint32_t> touched, const ChangeApplier& changes) {
  std::vector<Window> windows;
  for (const std::uint32_t bucket : touched) {
    for (const auto& [first, end] : changes.changed_spans(bucket)) {
      for (std::uint64_t at = first; at < end; at += kRegionBytes) {
        windows.push_back(Window{bucket, at, std::min(end, at + kRegionBytes)});
      }
    }
  }
  return windows;
}

// Each window read (unless the changes cover it), changed and written back
// in place.
Result<void, SsmError> patch_windows(journal::FlushWriter& writer, const std::filesystem::path& data_path,
                                     int data_fd, std::span<const Window> windows, std::uint64_t bucket_size,
                                     const ChangeApplier& changes) {
  std::vector<std::uint8_t> chunk;
  for (const Window& w : windows) {
    const std::uint64_t at = kHeaderAreaBytes + w.bucket * bucket_size + w.from;
    chunk.assign(static_cast<std::size_t>(w.to - w.from), 0);
    if (!changes.covers_window(w.bucket, w.from, w.to)) {
      auto got = writer.read_into(data_fd, at, chunk);
      if (!got) return SsmError(writer.error_of(data_path, got.error()));
      if (*got != chunk.size()) {
        return SsmError(FileIoError(data_path, datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd)));
      }
    }
    changes.apply_window(w.bucket, w.from, w.to, chunk.data());
    auto written = writer.write_at(data_fd, data_path, at, chunk);
    if (!written) return SsmError(written.error());
  }
  return {};
}

// Writes the changed buckets as one step of the flush (the gate held
// exclusively): region by region (buckets larger than a region: only their
// changed bytes, a window at a time), or, when what changes reaches half of
// a file of kReplaceFileFrom bytes or more, through a new file.
Result<void, SsmError> commit_buckets(const PatchSource& src, int data_fd, PatchPlan& plan) {
  std::stable_sort(plan.pieces.begin(), plan.pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.bucket < b.bucket; });
  const std::uint64_t bucket_size = src.file.header().bucket_size;
  const std::vector<std::uint32_t> touched = touched_buckets(plan);
  const std::filesystem::path data_path = datafile::data_file_name(src.dir, src.seq);
  ChangeApplier changes(plan, bucket_size, src.big_endian);
  const bool windowed = bucket_size > kRegionBytes;
  std::vector<Region> regions;
  std::vector<Window> windows;
  std::uint64_t region_bytes = 0;
  if (windowed) {
    windows = windows_of(touched, changes);
    for (const Window& w : windows) region_bytes += w.to - w.from;
  } else {
    regions = regions_of(touched, bucket_size);
    for (const auto& [first, last] : regions) region_bytes += (last - first + 1) * bucket_size;
  }

  auto step = src.writer.step();
  if (!step) return SsmError(step.error());
  const std::uint64_t file_size = src.file.data().size();
  const std::uint64_t bucket_area = file_size > kHeaderAreaBytes ? file_size - kHeaderAreaBytes : 0;
  if (bucket_size > 0 && file_size >= datafile::kReplaceFileFrom && region_bytes * 2 >= bucket_area) {
    return replace_data_file(src.writer, data_path, data_fd, file_size, bucket_size, changes);
  }
  if (windowed) return patch_windows(src.writer, data_path, data_fd, windows, bucket_size, changes);
  return patch_regions(src.writer, data_path, data_fd, regions, bucket_size, changes);
}

}  // namespace

bool patches_slices(const ColumnDesc& column) {
  return column.kind.is_array() && column.fixed_shape() != nullptr && !is_direct_array(column) &&
         column.data_type != DataType::Bool && encodable_element_type(column.data_type) &&
         array_element_bytes(column.data_type) > 0;
}

Result<PatchOutcome, SsmError> patch_columns(const std::filesystem::path& dir,
                                                std::uint32_t seq, const StandardStMan* blob,
                                                std::span<const ColumnEdits> cols,
                                                bool big_endian, std::any& kept,
                                                journal::FlushWriter& writer) {
  // Plan: what is not patched in place rebuilds the manager.
  const std::vector<std::uint8_t>& placed = ssm_carry(kept).texts_placed;
  if (in_string_buckets(cols, placed) || blob == nullptr) return Outcome::Rebuild;
  // The index a grow of this flush wrote is taken as it wrote it.
  QV_ASSIGN_OR_RETURN(const StandardStManFile file,
                      StandardStManFile::open(dir, seq, big_endian, ssm_carry(kept).trusted, /*map_arrays=*/false));
  auto opened_rw = writer.open(datafile::data_file_name(dir, seq));
  if (!opened_rw) return SsmError(opened_rw.error());
  const int data_fd = opened_rw->fd();
  const PatchSource src{dir, seq, *blob, file, big_endian, writer};
  // Place: every change collected, nothing written.
  PatchPlan plan(file.header().bucket_size, cols.size());
  for (std::size_t slot = 0; slot < cols.size(); ++slot) {
    const bool sliced = cols[slot].slices != nullptr && !cols[slot].slices->empty();
    if ((cols[slot].cells.empty() && !sliced) || (slot < placed.size() && placed[slot])) continue;
    QV_ASSIGN_OR_RETURN(const bool done, place_column(src, slot, cols[slot], plan));
    if (!done) return Outcome::Rebuild;
  }
  // Write: the records first, so that a cell never points at a record not
  // yet written.
  if (plan.array_file) {
    auto finished = std::move(*plan.array_file).finish();
    if (!finished) return SsmError(finished.error());
  }
  if (plan.patches.buckets().empty() && plan.pieces.empty()) return Outcome::Patched;
  // Commit: the buckets.
  QV_TRY(commit_buckets(src, data_fd, plan));
  return Outcome::Patched;
}

}  // namespace qv::ssm
