// The raw column fill's copy loops: one walk per kind of data manager, each
// handing the stored bytes of every cell to the cell step.
#include "table/raw_fill.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "datafile/datafile.h"
#include "table/format_entries.h"
#include "table/storage_manager.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "ssm/cells.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "tsm/tsm_file.h"
#include "util/bytes.h"
#include "util/checked.h"
#include "util/format.h"
#include "util/utf8.h"

namespace qv::table {

namespace {

// The StandardStMan and tiled walks give back the pages they read after
// every this many cells ...
constexpr std::uint64_t kDropEveryCells = 4096;
// ... once what they read since the last time spans this many bytes (each
// release costs a system call and, in a threaded process, a flush of every
// core's address cache: at every 4096 small cells that cost more than the
// copy itself and kept parallel reads from scaling) ...
constexpr std::uint64_t kDropMinBytes = std::uint64_t{64} << 20;
// ... all but the last this many bytes of it.
constexpr std::uint64_t kKeepBytes = std::uint64_t{32} << 20;

bool is_complex(DataType type) { return type == DataType::Complex || type == DataType::DComplex; }

TableReadError stored_too_short(const RawCopyRequest& req, std::uint64_t have, std::uint64_t need) {
  return TableReadError::raw_refused(req.column_desc->name,
                                     fmt::format("stored cell has {} bytes, expected {}", have, need));
}

// Copies `count` elements of `size` bytes, each made of parts of `unit`
// bytes (the whole element, or half of a complex one) reversed when the
// stored order is big-endian.
template <class U>
void swap_units(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t units) {
  for (std::uint64_t i = 0; i < units; ++i) {
    store<U>(dst + i * sizeof(U), load<U>(src + i * sizeof(U), false), true);
  }
}

void copy_stored(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes, std::uint64_t unit,
                 bool big_endian) {
  if (!big_endian || unit == 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(bytes));
    return;
  }
  const std::uint64_t units = bytes / unit;
  switch (unit) {
    case 2:
      swap_units<std::uint16_t>(dst, src, units);
      break;
    case 4:
      swap_units<std::uint32_t>(dst, src, units);
      break;
    default:
      swap_units<std::uint64_t>(dst, src, units);
      break;
  }
}

// The byte width of one byte-reversed part of an element.
std::uint64_t swap_unit(const RawCopyRequest& req) {
  return is_complex(req.column_desc->data_type) ? req.element_size / 2 : req.element_size;
}

// The row of the request's k-th cell.
std::uint64_t row_of(const RawCopyRequest& req, std::uint64_t k) {
  return req.row_step == 1 ? req.first_row + k : stepped_row(req.first_row, k, req.row_step);
}

// Bytes of one cell in the destination.
std::uint64_t cell_bytes_of(const RawCopyRequest& req) { return req.per_cell * req.element_size; }

// Bytes of one stored cell: the whole cell also when only a slice is copied.
std::uint64_t stored_cell_bytes(const RawCopyRequest& req) {
  return req.slice != nullptr ? req.slice->cell_elements * req.element_size : cell_bytes_of(req);
}

// One stored cell (of stored_cell_bytes) into its destination slot: whole,
// or the runs of the request's slice one after the other.
void copy_one_cell(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored) {
  if (req.slice == nullptr) {
    copy_stored(dst, stored, cell_bytes_of(req), swap_unit(req), req.big_endian);
    return;
  }
  const std::uint64_t run_bytes = req.slice->run_elements * req.element_size;
  for (std::uint64_t start : req.slice->run_starts) {
    copy_stored(dst, stored + start * req.element_size, run_bytes, swap_unit(req), req.big_endian);
    dst += run_bytes;
  }
}

// `cells` stored cells that follow one another (`stride` bytes apart) into
// the next destination slots, which the caller has taken.
void copy_cells(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored, std::uint64_t cells,
                std::uint64_t stride) {
  const std::uint64_t size = cell_bytes_of(req);
  if (req.slice == nullptr && stride == size) {
    copy_stored(dst, stored, cells * size, swap_unit(req), req.big_endian);
    return;
  }
  for (std::uint64_t c = 0; c < cells; ++c) copy_one_cell(req, dst + c * size, stored + c * stride);
}

// The place of the next `cells` cells in the destination, or null when they
// would not fit (the caller promises they do; a broken promise must not
// write past the buffer).  Cells never outnumber the rows asked, so the
// product cannot wrap for a buffer that holds them all.
std::uint8_t* next_slot(const RawCopyRequest& req, std::uint64_t cells) {
  const std::uint64_t size = cell_bytes_of(req);
  if (*req.cells_done + cells > req.row_count || req.destination.size() < (*req.cells_done + cells) * size) {
    return nullptr;
  }
  return req.destination.data() + *req.cells_done * size;
}

TableReadError buffer_too_small(const RawCopyRequest& req) {
  return TableReadError::internal(fmt::format("raw fill of column {}: buffer too small", req.column_desc->name));
}

// The cell steps without building a result on success: the hot loops call
// them once per cell, and a Result returned per cell would be cleared in
// full (the error type is large) every time.
enum class CellCopy : std::uint8_t { done, short_cell, no_room };

CellCopy copy_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored) {
  if (stored.size() < stored_cell_bytes(req)) return CellCopy::short_cell;
  std::uint8_t* dst = next_slot(req, 1);
  if (dst == nullptr) return CellCopy::no_room;
  copy_one_cell(req, dst, stored.data());
  ++*req.cells_done;
  return CellCopy::done;
}

CellCopy copy_bool_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored, std::uint64_t first_bit,
                        std::uint64_t bits) {
  const std::uint64_t e = req.per_cell;
  if (bits != e || stored.size() < (first_bit + bits + 7) / 8) return CellCopy::short_cell;
  std::uint8_t* dst = next_slot(req, 1);
  if (dst == nullptr) return CellCopy::no_room;
  // The bytes were checked above: the decoder cannot fail here.
  (void)tsm::decode_bits_into(stored, first_bit, std::span(reinterpret_cast<BoolElem*>(dst), static_cast<std::size_t>(e)));
  ++*req.cells_done;
  return CellCopy::done;
}

// A slice is cut by the column's fixed shape: a stored cell of another
// element count (another shape) is refused rather than cut wrongly.
std::optional<TableReadError> slice_refused(const RawCopyRequest& req, std::uint64_t stored_elements) {
  if (req.slice == nullptr || stored_elements == req.slice->cell_elements) return std::nullopt;
  return TableReadError::raw_refused(req.column_desc->name,
                                     fmt::format("stored cell has {} elements, the slice needs {}", stored_elements,
                                                 req.slice->cell_elements));
}

// The error of a cell step that did not copy.
TableReadError cell_error(const RawCopyRequest& req, CellCopy outcome, std::uint64_t have, std::uint64_t need) {
  if (outcome == CellCopy::no_room) return buffer_too_small(req);
  return stored_too_short(req, have, need);
}
TableReadError cell_error(const RawCopyRequest& req, CellCopy outcome, std::span<const std::uint8_t> stored) {
  return cell_error(req, outcome, stored.size(), stored_cell_bytes(req));
}
TableReadError bool_cell_error(const RawCopyRequest& req, CellCopy outcome, std::span<const std::uint8_t> stored,
                               std::uint64_t first_bit) {
  return cell_error(req, outcome, stored.size(), (first_bit + req.per_cell + 7) / 8);
}

}  // namespace

// The stretches of the mapped data files that a fill has read since it last
// gave their pages back.  Only what the fill itself read is released: a
// release of every file of the snapshot would walk all of their mappings
// again and again in one long read, and would unmap the pages that other
// threads reading other columns of the same snapshot are copying from at
// that moment.
class PageDropper {
 public:
  /// Notes bytes just read; they must lie inside `file`, else nothing is noted.
  void note(const Buffer& file, std::span<const std::uint8_t> bytes) {
    if (!file.is_mapped() || bytes.empty()) return;
    const std::uint8_t* lo = bytes.data();
    const std::uint8_t* hi = bytes.data() + bytes.size();
    if (lo < file.data() || hi > file.data() + file.size()) return;
    for (Stretch& s : stretches_) {
      if (s.file == &file) {
        s.lo = std::min(s.lo, lo);
        s.hi = std::max(s.hi, hi);
        return;
      }
    }
    stretches_.push_back({&file, lo, hi});
  }
  /// Whether the stretches are long enough to be given back.
  bool due() const { return bytes() >= kDropMinBytes; }
  /// The bytes the stretches span.
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const Stretch& s : stretches_) total += static_cast<std::uint64_t>(s.hi - s.lo);
    return total;
  }
  /// Gives back the pages of the stretches except their last kKeepBytes,
  /// which other threads reading the same file a little behind this one may
  /// still be copying from.
  void drop_behind() {
    for (Stretch& s : stretches_) {
      if (static_cast<std::uint64_t>(s.hi - s.lo) <= kKeepBytes) continue;
      const std::uint8_t* keep = s.hi - kKeepBytes;
      release(s.lo, keep);
      s.lo = keep;
    }
  }
  /// Gives the pages of the stretches back and forgets them.
  void drop() {
    for (const Stretch& s : stretches_) release(s.lo, s.hi);
    stretches_.clear();
  }

 private:
  // Page-aligned, from the page holding `lo`.
  static void release(const std::uint8_t* lo, const std::uint8_t* hi) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(lo);
    const std::uintptr_t aligned = start - start % page;
    (void)::madvise(reinterpret_cast<void*>(aligned),
                    static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(hi) - aligned), MADV_DONTNEED);
  }

  struct Stretch {
    const Buffer* file;
    const std::uint8_t* lo;
    const std::uint8_t* hi;
  };
  std::vector<Stretch> stretches_;  // one per file read, in the order first read
};

namespace {

// Gives the page cache back after every kDropEveryCells cells, when the
// stretch read is long enough.
void after_cells(const RawCopyRequest& req, std::uint64_t before, PageDropper& pages) {
  if (*req.cells_done / kDropEveryCells != before / kDropEveryCells && pages.due()) pages.drop_behind();
}

// ---------------------------------------------------------------------------
// StandardStMan

// Where the array file keeps the elements of fixed-shape cells: a record
// (an optional extra word, the axis count, the axis lengths, the elements)
// at the offset a cell's reference gives.
class ArrayRecords {
 public:
  ArrayRecords(const ssm::StandardStManFile& file, const ColumnDesc& col, std::uint64_t element_bytes) {
    const Buffer* array_file = file.array_file();
    const std::vector<std::int64_t>* fixed = col.fixed_shape();
    if (array_file == nullptr || array_file->size() < 4 || fixed == nullptr) return;
    bytes_ = array_file->bytes();
    big_endian_ = file.big_endian();
    extra_word_ = load<std::uint32_t>(bytes_.data(), !big_endian_) != 0 ? 4 : 0;
    std::uint64_t n = 1;
    for (std::int64_t axis : *fixed) {
      if (axis < 1 || axis > std::numeric_limits<std::uint32_t>::max()) return;
      axes_.push_back(static_cast<std::uint32_t>(axis));  // stored order, as in the record
      n *= static_cast<std::uint64_t>(axis);
    }
    cell_bytes_ = n * element_bytes;
    usable_ = true;
  }
  bool usable() const { return usable_; }
  /// The elements of the record at `reference` when it holds a cell of the
  /// column's fixed shape inside the file; else none (the reader's own
  /// locator then serves or reports the cell).
  std::optional<std::span<const std::uint8_t>> cell(std::uint64_t reference) const {
    const std::uint64_t head = extra_word_ + 4 + 4 * axes_.size();
    if (reference >= bytes_.size() || bytes_.size() - reference < head ||
        bytes_.size() - reference - head < cell_bytes_) {
      return std::nullopt;
    }
    const std::uint8_t* at = bytes_.data() + reference + extra_word_;
    if (load<std::uint32_t>(at, !big_endian_) != axes_.size()) return std::nullopt;
    for (std::size_t axis = 0; axis < axes_.size(); ++axis) {
      if (load<std::uint32_t>(at + 4 + 4 * axis, !big_endian_) != axes_[axis]) return std::nullopt;
    }
    return bytes_.subspan(static_cast<std::size_t>(reference + head), static_cast<std::size_t>(cell_bytes_));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_endian_ = false;
  std::uint64_t extra_word_ = 0;
  std::vector<std::uint32_t> axes_;
  std::uint64_t cell_bytes_ = 0;
  bool usable_ = false;
};

// Scalar cells, the inline cells of a Direct array column and the array
// references of an indirect one, of one bucket, follow one another in the
// file: a run of rows in one bucket is one block of bytes (references are
// followed one by one into the array file).  The index entries are visited
// in order (one search for the first row), and each run ends at a multiple
// of kDropEveryCells cells, where the pages are given back.  A row the index
// does not place plainly, a run outside the file or a record that is not of
// the column's shape goes through the reader's own locator, which reports
// it exactly.
Result<void, TableReadError> walk_ssm_fixed(const RawCopyRequest& req, const SsmSource& src,
                                            PageDropper& pages) {
  const ssm::StandardStManFile& file = *src.file;
  const ssm::StandardStMan& blob = *src.blob;
  const ColumnDesc& col = *req.column_desc;
  const bool array = col.kind.is_array();
  const std::uint64_t stored_elements = req.slice != nullptr ? req.slice->cell_elements : req.per_cell;
  // The bytes of one stored cell, 0 when the cells are not inline blocks of
  // the request's elements.
  std::uint64_t width = 0;
  std::optional<ArrayRecords> records;  // set when the cells are array references
  if (!array) {
    width = ssm::scalar_width(col.data_type) == req.element_size ? req.element_size : 0;
  } else if (ssm::array_element_bytes(col.data_type) == req.element_size) {
    if (ssm::is_direct_array(col) && file.direct_cells_inline(blob, src.slot, col)) {
      if (ssm::direct_nelem(col) == stored_elements) width = stored_elements * req.element_size;
    } else if (ArrayRecords refs(file, col, req.element_size); refs.usable()) {
      records.emplace(std::move(refs));
      width = ssm::kArrayRefBytes;
    }
  }
  const std::span<const std::uint8_t> data = file.data().bytes();
  const std::uint64_t bucket_size = file.header().bucket_size;
  const std::uint64_t step = req.row_step;
  const ssm::SsmIndex* index = nullptr;
  std::uint64_t col_offset = 0;
  if (width != 0 && src.slot < blob.index_map.size() && src.slot < blob.offsets.size() &&
      blob.index_map[src.slot] < file.indices().size()) {
    index = &file.indices()[blob.index_map[src.slot]];
    col_offset = blob.offsets[src.slot];
  }
  std::size_t entry = 0;
  if (index != nullptr) {
    entry = static_cast<std::size_t>(
        std::lower_bound(index->last_rows.begin(), index->last_rows.end(), req.first_row) - index->last_rows.begin());
  }
  // The file offset of `row`'s cell and the end of its bucket's run (at most
  // `limit`), when the index places the row plainly and the run lies inside
  // the file.
  struct Placed {
    std::uint64_t at = 0;
    std::uint64_t run_end = 0;
  };
  auto place = [&](std::uint64_t row, std::uint64_t limit) -> std::optional<Placed> {
    if (index == nullptr) return std::nullopt;
    while (entry < index->last_rows.size() && index->last_rows[entry] < row) ++entry;
    if (entry >= index->last_rows.size() || entry >= index->bucket_numbers.size()) return std::nullopt;
    const std::uint64_t entry_first = entry > 0 ? index->last_rows[entry - 1] + 1 : 0;
    if (entry_first > row) return std::nullopt;
    const std::uint64_t entry_last = index->last_rows[entry];
    const std::uint64_t run_end = entry_last >= limit - 1 ? limit : entry_last + 1;
    std::uint64_t at = 0;
    std::uint64_t stop = 0;
    std::uint64_t into = 0;
    std::uint64_t span = 0;
    const bool fits = !__builtin_mul_overflow(std::uint64_t{index->bucket_numbers[entry]}, bucket_size, &at) &&
                      !__builtin_add_overflow(at, ssm::kHeaderAreaBytes + col_offset, &at) &&
                      !__builtin_mul_overflow(row - entry_first, width, &into) &&
                      !__builtin_add_overflow(at, into, &at) &&
                      !__builtin_mul_overflow(run_end - row, width, &span) &&
                      !__builtin_add_overflow(at, span, &stop) && stop <= data.size();
    if (!fits) return std::nullopt;
    return Placed{at, run_end};
  };

  // Rows read with a step are single cells; consecutive rows join into runs.
  for (std::uint64_t k = 0; k < req.row_count;) {
    const std::uint64_t row = row_of(req, k);
    const std::uint64_t left = req.row_count - k;
    const std::uint64_t limit =
        step == 1 ? row + std::min(left, kDropEveryCells - *req.cells_done % kDropEveryCells) : row + 1;
    std::optional<Placed> placed = place(row, limit);
    if (!placed) {
      std::span<const std::uint8_t> stored;
      if (array) {
        auto region = file.array_cell_region(blob, src.slot, col, row);
        if (!region) return TableReadError(std::move(region).error());
        if (auto refused = slice_refused(req, region->element_count)) return std::move(*refused);
        stored = region->bytes;
        if (const Buffer* array_file = file.array_file()) pages.note(*array_file, stored);
      } else {
        auto cell = file.scalar_cell_raw(blob, src.slot, col.maxlen, col.data_type, row);
        if (!cell) return TableReadError(std::move(cell).error());
        stored = *cell;
      }
      if (CellCopy c = copy_cell(req, stored); c != CellCopy::done) return cell_error(req, c, stored);
      pages.note(file.data(), stored);
      after_cells(req, *req.cells_done - 1, pages);
      ++k;
      continue;
    }
    // Buckets that follow one another in the file (a column alone in its
    // data manager) join into one block.
    std::uint64_t run_end = placed->run_end;
    while (run_end < limit) {
      std::optional<Placed> next = place(run_end, limit);
      if (!next || next->at != placed->at + (run_end - row) * width) break;
      run_end = next->run_end;
    }
    const std::uint64_t cells = run_end - row;
    const std::uint8_t* block = data.data() + placed->at;
    if (records) {
      const std::uint64_t before = *req.cells_done;
      for (std::uint64_t c = 0; c < cells; ++c) {
        std::optional<std::span<const std::uint8_t>> stored =
            records->cell(load<std::uint64_t>(block + c * width, !file.big_endian()));
        if (!stored) {
          auto region = file.array_cell_region(blob, src.slot, col, row + c);
          if (!region) return TableReadError(std::move(region).error());
          if (auto refused = slice_refused(req, region->element_count)) return std::move(*refused);
          stored = region->bytes;
        }
        if (CellCopy copied = copy_cell(req, *stored); copied != CellCopy::done) {
          return cell_error(req, copied, *stored);
        }
        if (const Buffer* array_file = file.array_file()) pages.note(*array_file, *stored);
      }
      pages.note(file.data(), std::span(block, static_cast<std::size_t>(cells * width)));
      after_cells(req, before, pages);
      k += cells;
      continue;
    }
    std::uint8_t* dst = next_slot(req, cells);
    if (dst == nullptr) return buffer_too_small(req);
    copy_cells(req, dst, block, cells, width);
    pages.note(file.data(), std::span(block, static_cast<std::size_t>(cells * width)));
    const std::uint64_t before = *req.cells_done;
    *req.cells_done += cells;
    after_cells(req, before, pages);
    k += cells;
  }
  return {};
}

// Bool cells of one bucket are bits that follow one another from the
// column's offset: a run of rows in one bucket is unpacked a byte at a time.
// The index entries are visited in order (one search for the first row); a
// run the index does not place plainly inside the file is located by its
// first and last cells through the reader's locator, and a row the index
// does not cover goes through the cell reader, which reports it exactly as
// the general path does.
Result<void, TableReadError> walk_ssm_bool(const RawCopyRequest& req, const ColumnSource& source,
                                           PageDropper& pages) {
  const SsmSource src = ssm_source(source);
  const ssm::StandardStManFile& file = *src.file;
  const ssm::StandardStMan& blob = *src.blob;
  const ColumnDesc& col = *req.column_desc;
  auto reader_error = [&](std::uint64_t row) -> TableReadError {
    auto cell = ssm_read_cell(source, col, row);
    if (!cell) return std::move(cell).error();
    return TableReadError::raw_refused(col.name, "StandardStMan Bool cells are not placed by the index");
  };
  if (req.row_count == 0) return {};
  if (src.slot >= blob.index_map.size() || src.slot >= blob.offsets.size() ||
      blob.index_map[src.slot] >= file.indices().size()) {
    return reader_error(req.first_row);
  }
  const std::uint64_t index_nr = blob.index_map[src.slot];
  const std::uint32_t col_offset = blob.offsets[src.slot];
  const ssm::SsmIndex& index = file.indices()[index_nr];
  const std::uint64_t step = req.row_step;
  const std::span<const std::uint8_t> data = file.data().bytes();
  const std::uint64_t bucket_size = file.header().bucket_size;
  std::size_t entry = static_cast<std::size_t>(
      std::lower_bound(index.last_rows.begin(), index.last_rows.end(), req.first_row) - index.last_rows.begin());
  auto unpack = [&](std::span<const std::uint8_t> bits, std::uint64_t first_bit, std::uint64_t cells) -> bool {
    std::uint8_t* dst = next_slot(req, cells);
    if (dst == nullptr) return false;
    // The bits were checked against the file: the decoder cannot fail here.
    (void)tsm::decode_bits_into(bits, first_bit,
                                std::span(reinterpret_cast<BoolElem*>(dst), static_cast<std::size_t>(cells)));
    pages.note(file.data(), bits);
    const std::uint64_t before = *req.cells_done;
    *req.cells_done += cells;
    after_cells(req, before, pages);
    return true;
  };
  const std::size_t entries = std::min(index.last_rows.size(), index.bucket_numbers.size());
  for (std::uint64_t k = 0; k < req.row_count;) {
    const std::uint64_t row = row_of(req, k);
    const std::uint64_t left = req.row_count - k;
    const std::uint64_t limit =
        step == 1 ? row + std::min(left, kDropEveryCells - *req.cells_done % kDropEveryCells) : row + 1;
    while (entry < index.last_rows.size() && index.last_rows[entry] < row) ++entry;
    // The buckets the index places plainly inside the file, one after the
    // other up to `limit`, unpacked straight into the destination (a bucket
    // holds few rows: whatever is done per bucket counts).
    std::uint8_t* dst = next_slot(req, limit - row);
    if (dst == nullptr) return buffer_too_small(req);
    const std::uint8_t* lo = nullptr;  // the stretch of the file read
    const std::uint8_t* hi = nullptr;
    std::uint64_t done = row;  // rows before it are written
    while (done < limit && entry < entries) {
      const std::uint64_t entry_first = entry > 0 ? index.last_rows[entry - 1] + 1 : 0;
      const std::uint64_t entry_last = index.last_rows[entry];
      if (entry_first > done || entry_last < done) break;
      const std::uint64_t run_end = entry_last >= limit - 1 ? limit : entry_last + 1;
      const std::uint64_t r = done - entry_first;
      std::uint64_t base = 0, at = 0, stop = 0;
      if (__builtin_mul_overflow(std::uint64_t{index.bucket_numbers[entry]}, bucket_size, &base) ||
          __builtin_add_overflow(base, ssm::kHeaderAreaBytes + col_offset, &base) ||
          __builtin_add_overflow(base, r / 8, &at) ||
          __builtin_add_overflow(base, (r + (run_end - done) - 1) / 8 + 1, &stop) || stop > data.size()) {
        break;
      }
      tsm::unpack_bits(data.data() + at, r % 8, run_end - done, reinterpret_cast<BoolElem*>(dst + (done - row)));
      if (lo == nullptr || data.data() + at < lo) lo = data.data() + at;
      if (hi == nullptr || data.data() + stop > hi) hi = data.data() + stop;
      done = run_end;
      if (run_end == entry_last + 1) ++entry;
    }
    if (done > row) {
      pages.note(file.data(), std::span(lo, hi));
      const std::uint64_t before = *req.cells_done;
      *req.cells_done += done - row;
      after_cells(req, before, pages);
      k += done - row;
      continue;
    }
    const auto hit = index.find(row);
    if (!hit || hit->first_row > row) return reader_error(row);
    const std::uint64_t run_end = hit->last_row >= limit - 1 ? limit : hit->last_row + 1;
    auto first = file.cell_bytes(index_nr, col_offset, row, 0);
    if (!first) return TableReadError(std::move(first).error());
    auto last = file.cell_bytes(index_nr, col_offset, run_end - 1, 0);
    if (!last) return TableReadError(std::move(last).error());
    const std::uint64_t cells = run_end - row;
    if (!unpack(std::span(first->bytes.data(), last->bytes.data() + 1), first->bit, cells)) {
      return buffer_too_small(req);
    }
    k += cells;
  }
  return {};
}

// ---------------------------------------------------------------------------
// IncrementalStMan: a value is stored where it changes; the cursor parses a
// bucket's entries once and finds each row's value in them.

Result<void, TableReadError> walk_ism(const RawCopyRequest& req, const IsmSource& src, PageDropper& pages) {
  const bool bools = req.column_desc->data_type == DataType::Bool;
  const auto width = static_cast<std::uint32_t>(bools ? 1 : req.element_size);
  ism::CellCursor cursor(*src.file, src.slot, width);
  const std::uint64_t cell = cell_bytes_of(req);
  for (std::uint64_t k = 0; k < req.row_count;) {
    const std::uint64_t row = row_of(req, k);
    auto stored = cursor.at(row);
    if (!stored) return TableReadError(std::move(stored).error());
    pages.note(src.file->buffer(), *stored);
    std::uint8_t* first = next_slot(req, 1);
    if (bools) {
      if (first == nullptr) return buffer_too_small(req);
      *first = (*stored)[0] != 0 ? 1 : 0;
      ++*req.cells_done;
    } else if (CellCopy c = copy_cell(req, *stored); c != CellCopy::done) {
      return cell_error(req, c, *stored);
    }
    ++k;
    // The rows after it up to the next stored value repeat the cell just
    // written: copied from the destination in doubling blocks.
    if (req.row_step != 1 || cursor.run_end() <= row + 1) continue;
    const std::uint64_t repeats = std::min(cursor.run_end() - row - 1, req.row_count - k);
    std::uint8_t* rest = next_slot(req, repeats);
    if (rest == nullptr) return buffer_too_small(req);
    std::uint64_t done = 0;
    while (done < repeats) {
      const std::uint64_t n = std::min(done + 1, repeats - done);
      std::memcpy(rest + done * cell, first, n * cell);
      done += n;
    }
    *req.cells_done += repeats;
    k += repeats;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tiled managers

Result<void, TableReadError> walk_tsm(const RawCopyRequest& req, const TsmSource& src, PageDropper& pages) {
  const ColumnDesc& col = *req.column_desc;
  const bool bools = col.data_type == DataType::Bool;
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> zero_cell, Table::tsm_default_bytes(col));
  std::vector<std::uint8_t> gathered;  // reused by every cell cut over several tiles
  std::vector<BoolElem> unpacked;      // the same for Bool cells
  // The mapped tile file of a sequence number (placements name it).
  auto tile_file = [&](std::int32_t seq) -> const Buffer* {
    for (const tsm::TsmTileFile& tile : src.file->tile_files()) {
      if (tile.seq == seq) return &tile.buffer;
    }
    return nullptr;
  };
  // Whole cells that follow one another in a tile file (the rows of one
  // tile) are copied as one block, up to the next page release.
  // Bool cells of one tile likewise follow one another bit after bit and
  // are unpacked as one run.
  const std::uint64_t need = stored_cell_bytes(req);
  struct Pending {
    const std::uint8_t* from = nullptr;
    std::uint64_t cells = 0;
    const Buffer* file = nullptr;
    std::uint64_t first_bit = 0;  // Bool cells: the first cell's bit in from[0]
  } pending;
  auto flush = [&]() -> bool {  // false: the destination has no room
    if (pending.cells == 0) return true;
    std::uint8_t* dst = next_slot(req, pending.cells);
    if (dst == nullptr) return false;
    std::uint64_t read = pending.cells * need;
    if (bools) {
      // The cells' bytes were checked against the file when each was placed.
      tsm::unpack_bits(pending.from, pending.first_bit, pending.cells * req.per_cell, reinterpret_cast<BoolElem*>(dst));
      read = (pending.first_bit + pending.cells * req.per_cell + 7) / 8;
    } else {
      copy_cells(req, dst, pending.from, pending.cells, need);
    }
    if (pending.file != nullptr) pages.note(*pending.file, std::span(pending.from, read));
    const std::uint64_t before = *req.cells_done;
    *req.cells_done += pending.cells;
    pending = Pending{};
    after_cells(req, before, pages);
    return true;
  };
  // The cells of the rows after the k-th that its placement says lie right
  // after it join the pending block without being placed one by one, up to
  // the next page release; returns how many joined.
  auto take_following = [&](std::uint64_t k, const tsm::TiledCell::Contiguous& cell) -> std::uint64_t {
    if (req.row_step != 1) return 0;
    std::uint64_t extra = std::min(cell.rows_following, req.row_count - k - 1);
    const std::uint64_t total = *req.cells_done + pending.cells;
    extra = std::min(extra, (kDropEveryCells - total % kDropEveryCells) % kDropEveryCells);
    pending.cells += extra;
    return extra;
  };
  for (std::uint64_t k = 0; k < req.row_count; ++k) {
    auto place = src.file->cell_place(col.data_type, row_of(req, k));
    if (!place) {
      if (!flush()) return buffer_too_small(req);
      return TableReadError(std::move(place).error());
    }
    const auto* whole = *place ? std::get_if<tsm::TiledCell::Contiguous>(&(*place)->cell.form) : nullptr;
    if (bools && whole != nullptr && whole->element_count == req.per_cell && req.per_cell > 0 &&
        whole->bytes.size() >= (whole->bit_offset + req.per_cell + 7) / 8) {
      const std::uint64_t next_bit = pending.first_bit + pending.cells * req.per_cell;
      if (pending.cells > 0 && whole->bytes.data() >= pending.from &&
          static_cast<std::uint64_t>(whole->bytes.data() - pending.from) * 8 + whole->bit_offset == next_bit) {
        ++pending.cells;
      } else {
        if (!flush()) return buffer_too_small(req);
        pending = Pending{whole->bytes.data(), 1, tile_file(whole->file_seq), whole->bit_offset};
      }
      k += take_following(k, *whole);
      if ((*req.cells_done + pending.cells) % kDropEveryCells == 0 && !flush()) return buffer_too_small(req);
      continue;
    }
    if (!bools && whole != nullptr && whole->bytes.size() == need && need > 0 && !slice_refused(req, whole->element_count)) {
      if (pending.cells > 0 && pending.from + pending.cells * need == whole->bytes.data()) {
        ++pending.cells;
      } else {
        if (!flush()) return buffer_too_small(req);
        pending = Pending{whole->bytes.data(), 1, tile_file(whole->file_seq)};
      }
      if (whole->bit_offset == 0) k += take_following(k, *whole);
      if ((*req.cells_done + pending.cells) % kDropEveryCells == 0 && !flush()) return buffer_too_small(req);
      continue;
    }
    if (!flush()) return buffer_too_small(req);
    if (!*place) {
      const CellCopy c = bools ? copy_bool_cell(req, zero_cell, 0, req.per_cell) : copy_cell(req, zero_cell);
      if (c != CellCopy::done) return bools ? bool_cell_error(req, c, zero_cell, 0) : cell_error(req, c, zero_cell);
    } else if (const auto* range = std::get_if<tsm::TiledCell::Contiguous>(&(*place)->cell.form)) {
      if (auto refused = slice_refused(req, range->element_count)) return std::move(*refused);
      const CellCopy c = bools ? copy_bool_cell(req, range->bytes, range->bit_offset, range->element_count)
                               : copy_cell(req, range->bytes);
      if (c != CellCopy::done) {
        return bools ? bool_cell_error(req, c, range->bytes, range->bit_offset) : cell_error(req, c, range->bytes);
      }
      if (const Buffer* file = tile_file(range->file_seq)) pages.note(*file, range->bytes);
    } else {
      const auto& runs = std::get<tsm::TiledCell::Runs>((*place)->cell.form);
      if (auto refused = slice_refused(req, runs.element_count)) return std::move(*refused);
      if (const Buffer* file = tile_file(runs.file_seq); file != nullptr && runs.base < runs.end() &&
                                                          runs.end() <= runs.data.size()) {
        pages.note(*file, runs.data.subspan(static_cast<std::size_t>(runs.base),
                                            static_cast<std::size_t>(runs.end() - runs.base)));
      }
      if (bools) {
        if (runs.element_count != req.per_cell) {
          return stored_too_short(req, (runs.element_count + 7) / 8, (req.per_cell + 7) / 8);
        }
        // Unpacked aside first, so that a run outside the file writes nothing.
        unpacked.assign(static_cast<std::size_t>(req.per_cell), BoolElem{});
        auto done = runs.unpack_bools(unpacked);
        if (!done) return TableReadError(std::move(done).error());
        std::uint8_t* dst = next_slot(req, 1);
        if (dst == nullptr) return buffer_too_small(req);
        std::memcpy(dst, unpacked.data(), unpacked.size());
        ++*req.cells_done;
      } else {
        auto filled = runs.gather_bytes(gathered);
        if (!filled) return TableReadError(std::move(filled).error());
        if (CellCopy c = copy_cell(req, gathered); c != CellCopy::done) return cell_error(req, c, gathered);
      }
    }
    after_cells(req, *req.cells_done - 1, pages);
  }
  if (!flush()) return buffer_too_small(req);
  return {};
}

}  // namespace

std::optional<std::uint64_t> raw_element_size(DataType type) {
  // The widths of stored cells; Char has no NumPy element type here.
  const std::uint32_t width = type == DataType::Char ? 0 : ism::cell_width(type);
  if (width == 0) return std::nullopt;
  return width;
}

std::optional<std::uint64_t> raw_cell_elements(const ColumnDesc& column) {
  if (!column.kind.is_array()) return 1;
  if (!column.shape || column.shape->empty()) return std::nullopt;
  std::uint64_t n = 1;
  for (std::int64_t axis : *column.shape) {
    const std::uint64_t len = axis < 1 ? 0 : static_cast<std::uint64_t>(axis);
    if (__builtin_mul_overflow(n, len, &n)) return std::nullopt;
  }
  return n;
}

bool raw_rows_pending(const Table& snapshot) {
  const auto& managers = snapshot.managers();
  return std::any_of(managers.begin(), managers.end(), [](const OpenedManager& m) { return m.rows_to_check != 0; });
}

Result<void, TableReadError> raw_check_rows(const Table& snapshot, std::uint64_t column) {
  if (!raw_rows_pending(snapshot)) return {};
  auto hold = snapshot.gate().read();
  if (!hold) return {};  // the read itself reports the gate
  auto source = snapshot.column_source(column);
  if (!source && source.error().kind == TableReadError::Kind::RowsNotHeld) return std::move(source).error();
  return {};
}

std::optional<RawSlice> raw_slice_of(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
                                     std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
  const std::size_t ndim = shape.size();
  if (ndim == 0 || blc.size() != ndim || trc.size() != ndim) return std::nullopt;
  std::vector<std::uint64_t> step(ndim, 1), count(ndim, 0), stride(ndim, 1);
  RawSlice slice;
  slice.cell_elements = 1;
  slice.shape.resize(ndim);
  for (std::size_t axis = 0; axis < ndim; ++axis) {
    if (axis < inc.size() && inc[axis] >= 2) step[axis] = static_cast<std::uint64_t>(inc[axis]);
    if (blc[axis] < 0 || trc[axis] < blc[axis] || static_cast<std::uint64_t>(trc[axis]) >= shape[axis]) {
      return std::nullopt;
    }
    count[axis] = static_cast<std::uint64_t>(trc[axis] - blc[axis]) / step[axis] + 1;
    slice.shape[axis] = count[axis];
    slice.cell_elements *= shape[axis];  // a fixed shape whose product fits (raw_cell_elements)
  }
  for (std::size_t axis = ndim - 1; axis > 0; --axis) stride[axis - 1] = stride[axis] * shape[axis];
  // A run: the elements along the last axis when it is not strided, else
  // one; a whole last axis joins the runs of the axes before it while they
  // are whole too.
  std::size_t outer = ndim - 1;  // the axes before `outer`... are walked element by element
  slice.run_elements = step[ndim - 1] == 1 ? count[ndim - 1] : 1;
  if (step[ndim - 1] == 1) {
    while (outer > 0 && count[outer] == shape[outer] && step[outer - 1] == 1) {
      slice.run_elements *= count[outer - 1];
      --outer;
    }
  } else {
    outer = ndim;  // every axis walked; runs of one element
  }
  std::uint64_t runs = 1;
  for (std::size_t axis = 0; axis < outer; ++axis) runs *= count[axis];
  slice.run_starts.reserve(static_cast<std::size_t>(runs));
  std::vector<std::uint64_t> pos(outer, 0);
  for (std::uint64_t k = 0; k < runs; ++k) {
    std::uint64_t flat = 0;
    for (std::size_t axis = 0; axis < ndim; ++axis) {
      const std::uint64_t at = axis < outer ? pos[axis] : 0;
      flat += stride[axis] * (static_cast<std::uint64_t>(blc[axis]) + at * step[axis]);
    }
    slice.run_starts.push_back(flat);
    for (std::size_t axis = outer; axis-- > 0;) {
      if (++pos[axis] < count[axis]) break;
      pos[axis] = 0;
    }
  }
  return slice;
}

Result<void, TableReadError> raw_copy_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored) {
  if (CellCopy c = copy_cell(req, stored); c != CellCopy::done) return cell_error(req, c, stored);
  return {};
}

Result<void, TableReadError> raw_copy_bool_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored,
                                                std::uint64_t first_bit, std::uint64_t bits) {
  if (CellCopy c = copy_bool_cell(req, stored, first_bit, bits); c != CellCopy::done) {
    return bool_cell_error(req, c, stored, first_bit);
  }
  return {};
}

RawCopyRequest raw_copy_request(const Table& snapshot, std::uint64_t column, std::uint64_t first_row,
                                std::uint64_t row_count, std::uint64_t per_cell, std::uint64_t element_size,
                                std::span<std::uint8_t> destination, std::uint64_t* cells_done) {
  RawCopyRequest request;
  request.snapshot = &snapshot;
  request.column = column;
  request.first_row = first_row;
  request.row_count = row_count;
  request.destination = destination;
  request.cells_done = cells_done;
  request.per_cell = per_cell;
  request.element_size = element_size;
  request.column_desc = &snapshot.desc().columns[column];
  request.big_endian = snapshot.dat().big_endian;
  return request;
}

Result<void, TableReadError> raw_copy_column(const RawCopyRequest& req) {
  auto hold = req.snapshot->gate().read();
  if (!hold) return TableReadError::internal(hold.error().message());
  auto source = req.snapshot->column_source(req.column);
  if (!source) {
    const TableReadError& e = source.error();
    if (e.kind == TableReadError::Kind::NoReadableDm) return TableReadError::raw_refused(e.column, e.reason);
    return std::move(source).error();
  }
  PageDropper pages;
  QV_TRY(source->ops->raw_copy(req, *source, pages));
  if (pages.bytes() >= kDropPagesMinBytes) pages.drop();
  return {};
}


namespace {

// Appends one stored text, made well-formed as the general path's decoding
// makes it.
void append_text(TextCells& out, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (valid_utf8(bytes)) {
    out.bytes.append(text);
  } else {
    out.bytes.append(utf8_lossy(text));
  }
  out.ends.push_back(out.bytes.size());
}

}  // namespace

Result<bool, TableReadError> raw_copy_texts(const Table& snapshot, std::uint64_t column, std::uint64_t first_row,
                                            std::uint64_t row_count, std::uint64_t row_step, TextCells& out) {
  const auto& columns = snapshot.desc().columns;
  if (column >= columns.size()) return false;
  const ColumnDesc& col = columns[column];
  if (col.data_type != DataType::String || col.kind.is_array() || col.data_manager_type != "StandardStMan") {
    return false;
  }
  auto hold = snapshot.gate().read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, snapshot.column_source(column));
  if (source.ops->type_name != "StandardStMan") return false;
  const SsmSource src = ssm_source(source);
  const ssm::StandardStManFile& file = *src.file;
  const ssm::StandardStMan& blob = *src.blob;
  if (src.slot >= blob.index_map.size() || src.slot >= blob.offsets.size()) return false;
  const std::uint64_t index_nr = blob.index_map[src.slot];
  const std::uint32_t col_offset = blob.offsets[src.slot];
  QV_ASSIGN_OR_RETURN(const ssm::SsmIndex* index, file.index(index_nr));
  const bool fixed = col.maxlen >= 1;
  const std::uint64_t width = fixed ? static_cast<std::uint64_t>(col.maxlen) : ssm::kStringSlotBytes;
  const bool little = !file.big_endian();

  // Reserved for the rows the table holds, never for more.
  const std::uint64_t cells = std::min(row_count, snapshot.nrow());
  out.ends.clear();
  out.bytes.clear();
  out.ends.reserve(static_cast<std::size_t>(cells));
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cells, std::uint64_t{1} << 24) * 8));
  PageDropper pages;
  for (std::uint64_t k = 0; k < row_count;) {
    const std::uint64_t row = row_step == 1 ? first_row + k : stepped_row(first_row, k, row_step);
    // The cells of one bucket follow one another: locating the first and
    // the last of a run checks the whole run against the file.
    const auto hit = index->find(row);
    std::uint64_t run = 1;
    if (row_step == 1 && hit && hit->first_row <= row) run = std::min(hit->last_row - row + 1, row_count - k);
    QV_ASSIGN_OR_RETURN(ssm::CellBytes first, file.cell_bytes(index_nr, col_offset, row, width));
    if (run > 1) {
      auto last = file.cell_bytes(index_nr, col_offset, row + run - 1, width);
      if (!last) return TableReadError(std::move(last).error());
      pages.note(file.data(), std::span(first.bytes.data(), last->bytes.data() + width));
    } else {
      pages.note(file.data(), first.bytes);
    }
    for (std::uint64_t c = 0; c < run; ++c) {
      const std::span<const std::uint8_t> cell(first.bytes.data() + c * width, static_cast<std::size_t>(width));
      if (fixed) {
        // The text ends at the first zero byte, or fills the cell.
        const auto end = std::find(cell.begin(), cell.end(), std::uint8_t{0});
        append_text(out, cell.first(static_cast<std::size_t>(end - cell.begin())));
        continue;
      }
      // The length word, read signed, tells an inline text from one kept in
      // string buckets.
      const auto length = load<std::int32_t>(cell.data() + 8, little);
      if (length > ssm::kInlineStringMax) {
        QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> text,
                            file.read_string_content(load<std::int32_t>(cell.data(), little),
                                                     load<std::int32_t>(cell.data() + 4, little),
                                                     static_cast<std::uint32_t>(length)));
        append_text(out, text);
      } else {
        append_text(out, cell.first(static_cast<std::size_t>(std::max(length, 0))));
      }
    }
    k += run;
  }
  if (pages.bytes() >= kDropPagesMinBytes) pages.drop();
  return true;
}

// ---------------------------------------------------------------------------
// The entries of storage_manager.cpp

Result<void, TableReadError> ssm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  const ColumnDesc& col = *req.column_desc;
  if (col.data_type == DataType::Bool) {
    if (col.kind.is_array()) return TableReadError::raw_refused(col.name, "StandardStMan Bool cells are bit-packed");
    return walk_ssm_bool(req, source, pages);
  }
  return walk_ssm_fixed(req, ssm_source(source), pages);
}

Result<void, TableReadError> ism_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  return walk_ism(req, ism_source(source), pages);
}

Result<void, TableReadError> tsm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  return walk_tsm(req, tsm_source(source), pages);
}

}  // namespace qv::table
