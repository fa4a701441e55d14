// Patching the written cells of one StandardStMan data manager into its
// existing files, without rewriting them cell by cell.
//
// Every change of every column is first collected: columnar cells as pieces
// (a stretch of consecutive cells inside one bucket, read straight from the
// writer's runs), other cells as patches to buckets (bit masks and byte
// runs); nothing is written while collecting, so a cell that cannot be
// written in place answers Rebuild with the files untouched.  Then the
// array file gets its new and rewritten records, and only after that the
// buckets that refer to them are changed, under the directory's flush gate
// held exclusively: touched buckets close together form regions, each read,
// patched and written back once; when the regions reach half of a file of
// 1 MiB or more, a new file is streamed through in large writes and replaces
// the old one.
#include "ssm/patch.h"
#include "datafile/datafile.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "flushgate/flushgate.h"
#include "ssm/array_file.h"
#include "ssm/carry.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "tabledesc/cell_edits.h"
#include "util/bits.h"
#include "util/bytes.h"
#include "util/format.h"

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

// The first row of the bucket holding `row` and the bucket's number, by the
// index's last rows.
struct BucketOf {
  std::uint64_t first_row = 0;
  std::uint32_t bucket = 0;
};

std::optional<BucketOf> bucket_of(const SsmIndex& index, std::uint64_t row) {
  const auto& last = index.last_rows;
  const auto p = static_cast<std::size_t>(std::lower_bound(last.begin(), last.end(), row) - last.begin());
  if (p >= last.size() || p >= index.bucket_numbers.size()) return std::nullopt;
  return BucketOf{p == 0 ? 0 : last[p - 1] + 1, index.bucket_numbers[p]};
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

// Copies `bytes` bytes of elements of `unit` bytes, reversing each element's
// bytes when `swap`.
void put_elements(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes, std::uint64_t unit,
                  bool swap) {
  if (!swap || unit <= 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(bytes));
    return;
  }
  for (std::uint64_t at = 0; at + unit <= bytes; at += unit) {
    for (std::uint64_t b = 0; b < unit; ++b) dst[at + b] = src[at + unit - 1 - b];
  }
}

void apply_piece(std::uint8_t* bucket, const Piece& p, const SlotLayout& layout, bool swap) {
  if (!layout.bools) {
    put_elements(bucket + p.bit / 8, p.src, p.count * layout.cell_bytes, layout.unit, swap);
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

}  // namespace

Result<PatchOutcome, SsmError> patch_columns(const std::filesystem::path& dir,
                                                std::uint32_t seq, const StandardStMan* blob,
                                                std::span<const ColumnEdits> cols,
                                                bool big_endian, std::any& kept) {
  // Texts, strings arrays and records live in string buckets, which are not
  // patched: the manager is rebuilt.
  for (const ColumnEdits& edits : cols) {
    const ColumnDesc& column = *edits.column;
    if (edits.cells.empty()) continue;
    if (column.kind.is_scalar_record() || column.data_type == DataType::String) {
      return Outcome::Rebuild;
    }
  }
  if (blob == nullptr) return Outcome::Rebuild;

  auto opened = StandardStManFile::open(dir, seq, big_endian, ssm_carry(kept).trusted);
  if (!opened) return std::move(opened).error();
  const StandardStManFile& file = *opened;
  const std::filesystem::path data_path = datafile::data_file_name(dir, seq);
  auto opened_rw = datafile::open_rw(data_path);
  if (!opened_rw) return SsmError(opened_rw.error());
  datafile::UniqueFd data_fd = std::move(*opened_rw);
  const std::uint64_t bucket_size = file.header().bucket_size;
  Collector patches(bucket_size);
  std::optional<ArrayFile> array_file;
  std::vector<Piece> pieces;
  std::vector<SlotLayout> layouts(cols.size());

  for (std::size_t slot = 0; slot < cols.size(); ++slot) {
    const auto& cells = cols[slot].cells;
    if (cells.empty()) continue;
    const ColumnDesc& column = *cols[slot].column;

    if (std::optional<SlotLayout> layout = slot_layout(column, *cells.cells)) {
      if (slot >= blob->index_map.size() || slot >= blob->offsets.size()) {
        return SsmError::blob_column_missing(slot);
      }
      const std::uint32_t index_nr = blob->index_map[slot];
      if (index_nr >= file.indices().size()) return SsmError::blob_index_missing(index_nr);
      if (column.kind.is_array() && !file.direct_cells_inline(*blob, slot, column)) {
        return SsmError::old_direct_layout(dir.string(), column.name);
      }
      QV_ASSIGN_OR_RETURN(const bool fits,
                          typed_pieces(file.indices()[index_nr], *cells.cells, static_cast<std::uint32_t>(slot),
                                       blob->offsets[slot], *layout, bucket_size, pieces));
      if (!fits) return Outcome::Rebuild;
      layouts[slot] = *layout;
      continue;
    }

    if (!column.kind.is_array()) {
      if (slot >= blob->index_map.size()) {
        return SsmError::blob_column_missing(slot);
      }
      const std::uint32_t index_nr = blob->index_map[slot];
      if (index_nr >= file.indices().size()) {
        return SsmError::blob_index_missing(index_nr);
      }
      if (slot >= blob->offsets.size()) {
        return SsmError::blob_column_missing(slot);
      }
      const std::uint64_t offset = blob->offsets[slot];
      const SsmIndex& index = file.indices()[index_nr];
      const std::uint64_t width = scalar_cell_bits(column.data_type, column.maxlen);
      for (const auto& [row, value] : cells) {
        std::optional<BucketOf> at = bucket_of(index, row);
        if (!at) return SsmError::patch_row_out_of_range(row);
        auto encoded = encode_scalar_cell(big_endian, column.maxlen, column.data_type, *value);
        if (!encoded) return std::move(encoded).error();
        const std::uint64_t q = (row - at->first_row) * width;
        bool fits = false;
        if (column.data_type == DataType::Bool) {
          const bool on = encoded->empty() || (*encoded)[0] != 0;
          fits = patches.bit(at->bucket, offset * 8 + q, on);
        } else {
          fits = patches.bytes(at->bucket, offset + q / 8, std::move(*encoded));
        }
        // A cell that does not fit its bucket is never dropped: rebuild.
        if (!fits) return Outcome::Rebuild;
      }
      continue;
    }

    if (slot >= blob->index_map.size() || slot >= blob->offsets.size()) return Outcome::Rebuild;
    const std::uint32_t index_nr = blob->index_map[slot];
    if (index_nr >= file.indices().size()) return Outcome::Rebuild;
    const std::uint64_t offset = blob->offsets[slot];
    const SsmIndex& index = file.indices()[index_nr];

    if (!is_direct_array(column)) {
      if (!array_file) {
        auto af = ArrayFile::open(dir, seq, big_endian);
        if (!af) return SsmError(af.error());
        array_file = std::move(*af);
      }
      const Buffer* old_records = file.array_file();
      // Places the record of one cell: over the old one when it has the
      // same shape, else appended with the cell pointing at it.
      const auto place_record = [&](std::uint64_t row, std::size_t axes,
                                    std::vector<std::uint8_t> record) -> Result<bool, SsmError> {
        std::optional<BucketRows> at = index.find(row);
        if (!at) return false;
        auto cell = file.cell_bytes(index_nr, static_cast<std::uint32_t>(offset), row, 8);
        if (!cell) return std::move(cell).error();
        if (cell->bytes.size() < 8) return false;
        const std::uint64_t reference = load<std::uint64_t>(cell->bytes.data(), !big_endian);

        // The old record is overwritten only when it has the same axis count
        // and shape, so the new record (same element type) has its length.
        bool in_place = false;
        if (reference >= 1 && old_records != nullptr) {
          std::span<const std::uint8_t> old = old_records->bytes();
          std::uint64_t header_at = reference;
          bool ok = true;
          if (array_file->prefixed()) {
            ok = reference <= old.size() && old.size() - reference >= 4 &&
                 load<std::uint32_t>(old.data() + reference, !big_endian) == 1;
            header_at = reference + 4;
          }
          const std::uint64_t shape_bytes = 4 + 4 * static_cast<std::uint64_t>(axes);
          ok = ok && header_at <= old.size() && old.size() - header_at >= record.size() &&
               record.size() >= shape_bytes &&
               std::equal(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(shape_bytes),
                          old.begin() + static_cast<std::ptrdiff_t>(header_at));
          in_place = ok;
        }
        if (in_place) {
          array_file->rewrite(reference, std::move(record));
          return true;
        }
        auto pushed = array_file->push(record);
        if (!pushed) return SsmError(pushed.error());
        std::vector<std::uint8_t> ref_bytes(8);
        store<std::uint64_t>(ref_bytes.data(), *pushed, !big_endian);
        return patches.bytes(at->bucket, offset + (row - at->first_row) * 8, std::move(ref_bytes));
      };
      const BufferedCells& buffered = *cells.cells;
      if (buffered.columnar() && buffered.kind() != ArrayData::Bool && buffered.kind() != ArrayData::String &&
          !buffered.cell_shape().empty() && buffered.cell_bytes() > 0) {
        // Columnar cells: each record is the shape and the element bytes
        // as they are held, in the file's byte order, with no value made.
        const std::vector<std::uint32_t>& shape = buffered.cell_shape();
        std::vector<std::uint8_t> head;
        {
          ByteWriter out(!big_endian);
          out.put<std::uint32_t>(static_cast<std::uint32_t>(shape.size()));
          for (auto axis = shape.rbegin(); axis != shape.rend(); ++axis) out.put<std::uint32_t>(*axis);
          head = out.take();
        }
        const bool complex = buffered.kind() == ArrayData::Complex || buffered.kind() == ArrayData::DComplex;
        const std::uint64_t unit = complex ? buffered.elem_bytes() / 2 : buffered.elem_bytes();
        const bool swap = big_endian == kHostLittle;
        const std::uint64_t cell_bytes = buffered.cell_bytes();
        bool placed_all = true;
        std::optional<SsmError> failed;
        buffered.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
          for (std::uint64_t k = 0; placed_all && !failed && k < chunk.count; ++k) {
            std::vector<std::uint8_t> record(head.size() + cell_bytes);
            std::copy(head.begin(), head.end(), record.begin());
            put_elements(record.data() + head.size(), chunk.bytes + k * cell_bytes, cell_bytes, unit, swap);
            auto placed = place_record(chunk.row + k, shape.size(), std::move(record));
            if (!placed) failed = std::move(placed).error();
            else placed_all = *placed;
          }
        });
        if (failed) return std::move(*failed);
        if (!placed_all) return Outcome::Rebuild;
        continue;
      }
      for (const auto& [row, value] : cells) {
        const ArrayValue* array = value->as_array();
        if (array == nullptr) return Outcome::Rebuild;
        auto record = encode_array_record(big_endian, column.data_type, *array);
        if (!record) return Outcome::Rebuild;
        QV_ASSIGN_OR_RETURN(const bool placed, place_record(row, array->shape.size(), std::move(*record)));
        if (!placed) return Outcome::Rebuild;
      }
      continue;
    }

    // Direct arrays inline in the buckets.
    if (!file.direct_cells_inline(*blob, slot, column)) {
      return SsmError::old_direct_layout(dir.string(), column.name);
    }
    const std::uint64_t nelem = direct_nelem(column).value_or(0);
    const std::uint64_t width = direct_cell_bits(column);
    for (const auto& [row, value] : cells) {
      const ArrayValue* array = value->as_array();
      if (array == nullptr || array->shape.empty()) return Outcome::Rebuild;
      const std::optional<std::uint64_t> count = shape_product(array->shape);
      if (!count || *count != nelem || array->size() != nelem) return Outcome::Rebuild;
      std::optional<BucketRows> at = index.find(row);
      if (!at) return Outcome::Rebuild;
      const std::uint64_t q = offset * 8 + (row - at->first_row) * width;
      if (const auto* bools = array->data.get_if<BoolElem>()) {
        for (std::uint64_t elem_idx = 0; elem_idx < bools->size(); ++elem_idx) {
          if (!patches.bit(at->bucket, q + elem_idx, (*bools)[elem_idx])) return Outcome::Rebuild;
        }
        continue;
      }
      auto data = encode_array_data(big_endian, *array);
      if (!data || data->size() * 8 != width) return Outcome::Rebuild;
      if (!patches.bytes(at->bucket, q / 8, std::move(*data))) return Outcome::Rebuild;
    }
  }

  // The records first: a cell never points at a record not yet written.
  if (array_file) {
    auto finished = std::move(*array_file).finish();
    if (!finished) return SsmError(finished.error());
  }
  if (patches.buckets().empty() && pieces.empty()) return Outcome::Patched;
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.bucket < b.bucket; });
  std::vector<std::uint32_t> touched;
  touched.reserve(pieces.size() + patches.buckets().size());
  for (const Piece& p : pieces) {
    if (touched.empty() || touched.back() != p.bucket) touched.push_back(p.bucket);
  }
  for (const auto& [bucket, patch] : patches.buckets()) touched.push_back(bucket);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  const bool swap = big_endian == kHostLittle;
  const std::uint64_t gap_buckets = kMergeGapBytes / std::max<std::uint64_t>(bucket_size, 1);
  const std::uint64_t region_buckets = std::max<std::uint64_t>(kRegionBytes / std::max<std::uint64_t>(bucket_size, 1), 1);

  // The changes of buckets [first, last], laid over their old bytes.
  std::size_t next_piece = 0;
  auto collected = patches.buckets().begin();
  const auto apply = [&](std::uint64_t first, std::uint64_t last, std::uint8_t* bytes) {
    for (; next_piece < pieces.size() && pieces[next_piece].bucket <= last; ++next_piece) {
      const Piece& p = pieces[next_piece];
      apply_piece(bytes + (p.bucket - first) * bucket_size, p, layouts[p.slot], swap);
    }
    for (; collected != patches.buckets().end() && collected->first <= last; ++collected) {
      std::uint8_t* bucket = bytes + (collected->first - first) * bucket_size;
      for (const auto& [byte, mask] : collected->second.bits) {
        bucket[byte] = static_cast<std::uint8_t>((bucket[byte] | mask.set) & ~mask.clear);
      }
      for (const auto& [offset, run] : collected->second.bytes) {
        std::copy(run.begin(), run.end(), bucket + offset);
      }
    }
  };
  // One region: touched buckets close enough together, read and written once.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  std::uint64_t region_bytes = 0;
  for (std::size_t t = 0; t < touched.size();) {
    const std::uint64_t first = touched[t];
    std::uint64_t last = first;
    ++t;
    while (t < touched.size() && touched[t] - last <= gap_buckets + 1 && touched[t] - first < region_buckets) {
      last = touched[t];
      ++t;
    }
    regions.emplace_back(first, last);
    region_bytes += (last - first + 1) * bucket_size;
  }

  auto gate = flushgate::gate(dir);
  auto hold = gate->write();
  if (!hold) return SsmError(hold.error());
  const std::uint64_t file_size = file.data().size();
  const std::uint64_t bucket_area = file_size > kHeaderAreaBytes ? file_size - kHeaderAreaBytes : 0;
  if (bucket_size > 0 && file_size >= datafile::kReplaceFileFrom && region_bytes * 2 >= bucket_area) {
    // Most of the file changes: a new file streamed through in large
    // writes replaces it, instead of old bytes copied aside for each
    // overwrite.  Bytes the changes do not reach are copied as they are.
    const std::uint64_t nbuckets = bucket_area / bucket_size;
    std::vector<std::uint8_t> chunk;
    // Whether the pieces of buckets [first, first + count) write every byte
    // of them, so that their old bytes need not be read.  Pieces never
    // overlap (other columns, other rows), so their bytes add up.
    const auto covers = [&](std::uint64_t first, std::uint64_t count, std::uint64_t len) {
      if (count == 0 || (collected != patches.buckets().end() && collected->first < first + count)) return false;
      std::uint64_t bytes = 0;
      for (std::size_t k = next_piece; k < pieces.size() && pieces[k].bucket < first + count; ++k) {
        const SlotLayout& layout = layouts[pieces[k].slot];
        if (layout.bools) return false;
        bytes += pieces[k].count * layout.cell_bytes;
      }
      return bytes == len;
    };
    auto replaced = datafile::write_atomic_with(data_path, [&](int out) -> Result<void, std::error_code> {
      std::uint64_t at = 0;
      std::uint64_t bucket = 0;
      while (at < file_size) {
        std::uint64_t len = std::min<std::uint64_t>(kRegionBytes, file_size - at);
        std::uint64_t buckets = 0;
        if (at >= kHeaderAreaBytes && bucket < nbuckets) {
          buckets = std::min<std::uint64_t>(region_buckets, nbuckets - bucket);
          len = buckets * bucket_size;
        } else if (at < kHeaderAreaBytes) {
          len = kHeaderAreaBytes - at;
        }
        chunk.resize(static_cast<std::size_t>(len));
        if (!covers(bucket, buckets, len)) {
          QV_ASSIGN_OR_RETURN(const std::uint64_t got, datafile::read_at(data_fd.get(), at, chunk));
          if (got != len) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
        }
        if (buckets > 0) {
          apply(bucket, bucket + buckets - 1, chunk.data());
          bucket += buckets;
        }
        QV_TRY(datafile::write_all_at(out, at, chunk));
        at += len;
      }
      return {};
    });
    if (!replaced) return SsmError(FileIoError(data_path, replaced.error()));
    return Outcome::Patched;
  }
  for (const auto& [first, last] : regions) {
    const std::uint64_t at = kHeaderAreaBytes + first * bucket_size;
    auto read = datafile::read_at(data_fd.get(), data_path, at, (last - first + 1) * bucket_size);
    if (!read) return SsmError(read.error());
    apply(first, last, read->data());
    auto written = datafile::write_at(data_fd.get(), data_path, at, *read);
    if (!written) return SsmError(written.error());
  }
  return Outcome::Patched;
}

}  // namespace qv::ssm
