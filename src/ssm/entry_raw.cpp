// The StandardStMan entry's raw fills: fixed-width cells, Bool bits and
// texts copied straight from the mapped files.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ssm/cells.h"
#include "ssm/entry.h"
#include "ssm/layout.h"
#include "storage/raw_copy.h"
#include "tabledesc/cell_shape.h"
#include "util/bytes.h"
#include "util/checked.h"
#include "util/utf8.h"

namespace qv::ssm {

// The interface's types and the steps of the raw fill.
using namespace storage;  // NOLINT(google-build-using-namespace)

namespace {

// Where the array file keeps the elements of fixed-shape cells: a record
// (an optional extra word, the axis count, the axis lengths, the elements)
// at the offset a cell's reference gives.
class ArrayRecords {
 public:
  ArrayRecords() = default;
  /// `cell_bytes`: the bytes of the elements of one cell of the column's
  /// fixed shape of `elements` elements.
  ArrayRecords(const ssm::StandardStManFile& file, const ColumnDesc& col, std::uint64_t cell_bytes) {
    const Buffer* array_file = file.array_file();
    const std::vector<std::int64_t>* fixed = col.fixed_shape();
    // A file read in windows has no bytes to hold: its cells go through the
    // locator, which views each record.
    if (array_file == nullptr || array_file->is_windowed() || array_file->size() < 4 || fixed == nullptr) return;
    bytes_ = array_file->bytes();
    big_endian_ = file.big_endian();
    extra_word_ = load<std::uint32_t>(bytes_.data(), !big_endian_) != 0 ? 4 : 0;
    for (std::int64_t axis : *fixed) {
      if (axis < 1 || axis > std::numeric_limits<std::uint32_t>::max()) return;
      axes_.push_back(static_cast<std::uint32_t>(axis));  // stored order, as in the record
    }
    cell_bytes_ = cell_bytes;
    usable_ = true;
  }
  /// The records of a Bool column without a fixed shape, each read by its
  /// own shape (for a count of its bits, which needs no other).
  static ArrayRecords any_shape(const ssm::StandardStManFile& file, const ColumnDesc& col) {
    ArrayRecords records;
    const Buffer* array_file = file.array_file();
    if (array_file == nullptr || array_file->is_windowed() || array_file->size() < 4) return records;
    records.bytes_ = array_file->bytes();
    records.big_endian_ = file.big_endian();
    records.extra_word_ = load<std::uint32_t>(records.bytes_.data(), !records.big_endian_) != 0 ? 4 : 0;
    records.column_ = &col;
    records.usable_ = true;
    return records;
  }
  bool usable() const { return usable_; }
  bool of_any_shape() const { return column_ != nullptr; }
  /// The packed bits of the record at `reference` in a column read by
  /// any_shape, and their count, when the record is one the cell reader
  /// takes as it stands (its shape checked as that reader checks it, its
  /// bits inside the file); else none (the reader's locator then serves or
  /// reports the cell).
  std::optional<std::pair<std::span<const std::uint8_t>, std::uint64_t>> bits_cell(std::uint64_t reference) const {
    const std::uint64_t size = bytes_.size();
    if (reference >= size || size - reference < extra_word_ + 4) return std::nullopt;
    std::uint64_t at = reference + extra_word_;
    const std::uint32_t ndim = load<std::uint32_t>(bytes_.data() + at, !big_endian_);
    at += 4;
    if (ndim > (size - at) / 4) return std::nullopt;
    stored_axes_.clear();
    std::uint64_t n = ndim == 0 ? 0 : 1;
    for (std::uint32_t axis = 0; axis < ndim; ++axis, at += 4) {
      stored_axes_.push_back(load<std::uint32_t>(bytes_.data() + at, !big_endian_));
      if (__builtin_mul_overflow(n, std::uint64_t{stored_axes_.back()}, &n)) return std::nullopt;
    }
    if (!tabledesc::check_stored_shape(*column_, stored_axes_, 1, size) || bytes_for_bits(n) > size - at) return std::nullopt;
    return std::pair{bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(bytes_for_bits(n))), n};
  }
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
  const ColumnDesc* column_ = nullptr;          // set for records read by their own shape
  mutable std::vector<std::uint32_t> stored_axes_;  // bits_cell's, kept from record to record
};

// The raw fill of a StandardStMan column, in three steps: the plan (how the
// column's cells lie, worked out once), the runs (the rows of one bucket,
// placed by the index) and their copy, after which the pages read are given
// back every kDropEveryCells cells.  A row the index does not place plainly,
// a run outside the file or a record that is not of the column's shape goes
// through the reader's own locator, which reports it exactly.

// The forms a column's cells take in the data file.
enum class Stored : std::uint8_t {
  located,     // each cell through the reader's locator
  bytes,       // inline cells of `width` bytes: scalars, inline Direct arrays
  bits,        // inline cells of `width` bits: Bool scalars and inline Direct Bool arrays
  references,  // 8-byte references to records of the array file
};

// What the walk knows of the column before its first row.
struct SsmPlan {
  Stored form = Stored::located;
  std::uint64_t width = 0;          // bytes of an inline cell or reference; bits of a bit cell
  bool bools = false;               // elements packed as bits
  const ssm::SsmIndex* index = nullptr;  // null: every cell located
  std::uint64_t index_nr = 0;
  std::uint32_t col_offset = 0;
  std::optional<ArrayRecords> records;  // set for references
};

// Bytes of the elements of one array record of `elements` elements.
std::uint64_t record_bytes(const RawCopyRequest& req, bool bools, std::uint64_t elements) {
  return bools ? (elements + 7) / 8 : elements * req.element_size;
}

SsmPlan plan_cells(const RawCopyRequest& req, const SsmSource& src) {
  const ssm::StandardStManFile& file = *src.file;
  const ssm::StandardStMan& blob = *src.blob;
  const ColumnDesc& col = *req.column_desc;
  const std::uint64_t stored = stored_cell_elements(req);
  SsmPlan plan;
  plan.bools = col.data_type == DataType::Bool;
  if (!col.kind.is_array()) {
    if (plan.bools) {
      plan = SsmPlan{Stored::bits, 1, true};
    } else if (ssm::scalar_width(col.data_type) == req.element_size) {
      plan.form = Stored::bytes;
      plan.width = req.element_size;
    }
  } else if (plan.bools || ssm::array_element_bytes(col.data_type) == req.element_size) {
    if (ssm::is_direct_array(col) && file.direct_cells_inline(blob, src.slot, col)) {
      if (ssm::direct_nelem(col) == stored) {
        plan.form = plan.bools ? Stored::bits : Stored::bytes;
        plan.width = plan.bools ? stored : stored * req.element_size;
      }
    } else if (ArrayRecords refs = req.bit_counts && col.fixed_shape() == nullptr
                                       ? ArrayRecords::any_shape(file, col)
                                       : ArrayRecords(file, col, record_bytes(req, plan.bools, stored));
               refs.usable()) {
      plan.records.emplace(std::move(refs));
      plan.form = Stored::references;
      plan.width = ssm::kArrayRefBytes;
    }
  }
  if (plan.form != Stored::located && src.slot < blob.index_map.size() && src.slot < blob.offsets.size() &&
      blob.index_map[src.slot] < file.indices().size()) {
    plan.index_nr = blob.index_map[src.slot];
    plan.index = &file.indices()[plan.index_nr];
    plan.col_offset = blob.offsets[src.slot];
  }
  return plan;
}

// Where a run of cells lies in the data file: `cells` cells from bit
// `first_bit` of `from` on, spanning `bytes` bytes.
struct PlacedRun {
  const std::uint8_t* from = nullptr;
  std::uint64_t first_bit = 0;  // 0 but for bit cells
  std::uint64_t cells = 0;
  std::uint64_t bytes = 0;
};

// Where the buckets of the column's index lie, for rows placed in ascending
// order.  The copy loop takes it by value: the bytes it writes may alias
// anything held in memory, so state reached through a reference would be
// loaded again for every bucket.
struct BucketPlacer {
  const std::uint64_t* last_rows = nullptr;
  const std::uint32_t* bucket_numbers = nullptr;
  std::size_t last_count = 0;     // entries of last_rows
  std::size_t entries = 0;        // entries that also have a bucket number
  std::size_t entry = 0;          // the entry of the last row placed
  // An index held as its pattern places by arithmetic (its lists are empty).
  std::uint64_t pattern_entries = 0;
  std::uint64_t pattern_last_row = 0;
  const ssm::SsmIndex* index = nullptr;
  std::uint64_t rows_per_bucket = 0;
  const std::uint8_t* data = nullptr;  // the data file mapped whole; null when read in windows
  std::uint64_t data_size = 0;
  // A data file read in windows: each run is viewed, its view held until
  // the run after next is placed (the copy loop copies a run once the next
  // is placed, so the two last placed are alive).
  const Buffer* windowed = nullptr;
  Buffer::View held;
  Buffer::View held_before;
  std::uint64_t bucket_size = 0;
  std::uint64_t area_offset = 0;  // of the column's area in a bucket, from the bucket's file offset
  std::uint64_t stride_bits = 0;  // from one cell's start to the next

  BucketPlacer() = default;
  BucketPlacer(const SsmPlan& plan, const ssm::StandardStManFile& file, std::uint64_t first_row)
      : last_rows(plan.index->last_rows.data()),
        bucket_numbers(plan.index->bucket_numbers.data()),
        last_count(plan.index->last_rows.size()),
        entries(std::min(plan.index->last_rows.size(), plan.index->bucket_numbers.size())),
        pattern_entries(plan.index->pattern_entries),
        pattern_last_row(plan.index->pattern_last_row),
        index(plan.index),
        rows_per_bucket(plan.index->rows_per_bucket),
        data(file.data().bytes().data()),
        data_size(file.data().size()),
        windowed(file.data().is_windowed() ? &file.data() : nullptr),
        bucket_size(file.header().bucket_size),
        area_offset(ssm::kHeaderAreaBytes + std::uint64_t{plan.col_offset}),
        stride_bits(plan.form == Stored::bits ? plan.width : plan.width * 8) {
    entry = static_cast<std::size_t>(std::lower_bound(last_rows, last_rows + last_count, first_row) - last_rows);
  }

  /// The cells of `row`'s bucket from `row` up to `limit` (exclusive), into
  /// `out`, when the index places the row plainly and they lie inside the
  /// file.
  bool place(std::uint64_t row, std::uint64_t limit, PlacedRun& out) {
    std::uint64_t entry_first = 0;
    std::uint64_t entry_last = 0;
    std::uint64_t bucket = 0;
    if (pattern_entries != 0) {
      const std::uint64_t i = row / rows_per_bucket;
      if (i >= pattern_entries) return false;
      entry_first = i * rows_per_bucket;
      entry_last = i + 1 == pattern_entries ? pattern_last_row : entry_first + rows_per_bucket - 1;
      if (row > entry_last) return false;
      bucket = index->bucket(i);
    } else {
      while (entry < last_count && last_rows[entry] < row) ++entry;
      if (entry >= entries) return false;
      entry_first = entry > 0 ? last_rows[entry - 1] + 1 : 0;
      if (entry_first > row) return false;
      entry_last = last_rows[entry];
      bucket = bucket_numbers[entry];
    }
    const std::uint64_t cells = (entry_last >= limit - 1 ? limit : entry_last + 1) - row;
    // Every quantity below comes from the file: an overflow places nothing.
    std::uint64_t area = 0;    // the column's area in the bucket
    std::uint64_t first = 0;   // the run's first bit in the area
    std::uint64_t length = 0;  // the run's bits, rounded up to whole bytes below
    std::uint64_t at = 0;
    std::uint64_t stop = 0;
    if (__builtin_mul_overflow(bucket, bucket_size, &area) ||
        __builtin_add_overflow(area, area_offset, &area) ||
        __builtin_mul_overflow(row - entry_first, stride_bits, &first) ||
        __builtin_mul_overflow(cells, stride_bits, &length) || __builtin_add_overflow(length, first % 8 + 7, &length) ||
        __builtin_add_overflow(area, first / 8, &at) || __builtin_add_overflow(at, length / 8, &stop) ||
        stop > data_size) {
      return false;
    }
    if (windowed != nullptr) {
      // A view that cannot be had places nothing: the cell reader reports it.
      auto viewed = windowed->view(at, stop - at);
      if (!viewed) return false;
      held_before = std::move(held);
      held = std::move(*viewed);
      out = PlacedRun{held.bytes.data(), first % 8, cells, length / 8};
      return true;
    }
    out = PlacedRun{data + at, first % 8, cells, length / 8};
    return true;
  }
};

// What passes from step to step of one walk.
struct SsmWalk {
  const RawCopyRequest& req;
  const ColumnSource& source;
  const SsmSource src;
  PageDropper& pages;
  SsmPlan plan;
  BucketPlacer placer;  // set when the plan has an index
};

// The error of a Bool cell the index does not place: the cell reader's own,
// as the general path reports it.
TableReadError unplaced_bits(const SsmWalk& w, std::uint64_t row) {
  auto cell = ssm_read_cell(w.source, *w.req.column_desc, row);
  if (!cell) return std::move(cell).error();
  return TableReadError::raw_refused(w.req.column_desc->name, "StandardStMan Bool cells are not placed by the index");
}

// Copy the slice of one inline array cell of a data file read in windows:
// only the stored stretch from the slice's first element to its last is
// viewed, so that a part of a cell larger than the address space left is
// read (a rewrite copies large cells a part at a time).
Result<void, TableReadError> copy_viewed_slice(SsmWalk& w, std::uint64_t row) {
  const RawSlice& slice = *w.req.slice;
  const std::uint64_t size = w.req.element_size;
  const auto [lo, hi] = std::minmax_element(slice.run_starts.begin(), slice.run_starts.end());
  const std::uint64_t first = *lo;
  const std::uint64_t end = *hi + slice.run_span();
  auto part = w.src.file->cell_part(w.plan.index_nr, w.plan.col_offset, row, w.plan.width, first * size,
                                    (end - first) * size);
  if (!part) return TableReadError(std::move(part).error());
  // The same slice, counted from the stretch's first element.
  RawSlice shifted = slice;
  shifted.cell_elements = end - first;
  for (std::uint64_t& start : shifted.run_starts) start -= first;
  RawCopyRequest req = w.req;
  req.slice = &shifted;
  if (CellCopy c = copy_cell(req, part->bytes); c != CellCopy::done) return cell_error(req, c, part->bytes);
  return {};
}

// Copy one cell through the reader's locator.
Result<void, TableReadError> copy_located_cell(SsmWalk& w, std::uint64_t row) {
  const RawCopyRequest& req = w.req;
  const ssm::StandardStManFile& file = *w.src.file;
  const ColumnDesc& col = *req.column_desc;
  if (col.kind.is_array() && w.plan.form == Stored::bytes && w.plan.index != nullptr && req.slice != nullptr &&
      !req.slice->run_starts.empty() && file.data().is_windowed()) {
    return copy_viewed_slice(w, row);
  }
  if (w.plan.form == Stored::bits) {
    if (w.plan.index == nullptr) return unplaced_bits(w, row);
    auto bits = file.cell_bits(w.plan.index_nr, w.plan.col_offset, row, w.plan.width);
    if (!bits) return TableReadError(std::move(bits).error());
    if (CellCopy c = copy_bool_cell(req, bits->bytes, bits->bit, w.plan.width); c != CellCopy::done) {
      return bool_cell_error(req, c, bits->bytes, bits->bit);
    }
    w.pages.note(file.data(), bits->bytes);
    return {};
  }
  if (!col.kind.is_array()) {
    auto cell = file.scalar_cell_raw(*w.src.blob, w.src.slot, col.maxlen, col.data_type, row);
    if (!cell) return TableReadError(std::move(cell).error());
    if (CellCopy c = copy_cell(req, cell->bytes); c != CellCopy::done) return cell_error(req, c, cell->bytes);
    w.pages.note(file.data(), cell->bytes);
    return {};
  }
  auto region = file.array_cell_region(*w.src.blob, w.src.slot, col, row);
  if (!region) return TableReadError(std::move(region).error());
  if (auto refused = slice_refused(req, region->element_count)) return std::move(*refused);
  const std::span<const std::uint8_t> stored = region->bytes;
  const CellCopy c = w.plan.bools ? copy_bool_cell(req, stored, 0, region->element_count) : copy_cell(req, stored);
  if (c != CellCopy::done) return w.plan.bools ? bool_cell_error(req, c, stored, 0) : cell_error(req, c, stored);
  if (const Buffer* array_file = file.array_file()) w.pages.note(*array_file, stored);
  return {};
}

// Copy the cells a run of array references points to, one record after the
// other; a record the plan cannot read plainly goes through the locator.
Result<void, TableReadError> copy_referenced(SsmWalk& w, std::uint64_t row, const PlacedRun& run) {
  const RawCopyRequest& req = w.req;
  const ssm::StandardStManFile& file = *w.src.file;
  const Buffer* array_file = file.array_file();
  for (std::uint64_t c = 0; c < run.cells; ++c) {
    const auto reference = load<std::uint64_t>(run.from + c * w.plan.width, !file.big_endian());
    if (w.plan.records->of_any_shape()) {
      // Counted bits of a record of its own shape.
      const auto bits = w.plan.records->bits_cell(reference);
      if (!bits) {
        QV_TRY(copy_located_cell(w, row + c));
        continue;
      }
      if (const CellCopy copied = copy_bool_cell(req, bits->first, 0, bits->second); copied != CellCopy::done) {
        return bool_cell_error(req, copied, bits->first, 0);
      }
      if (array_file != nullptr) w.pages.note(*array_file, bits->first);
      continue;
    }
    std::optional<std::span<const std::uint8_t>> stored = w.plan.records->cell(reference);
    if (!stored) {
      QV_TRY(copy_located_cell(w, row + c));
      continue;
    }
    if (w.plan.bools) {
      const CellCopy copied = copy_bool_cell(req, *stored, 0, stored_cell_elements(req));
      if (copied != CellCopy::done) return bool_cell_error(req, copied, *stored, 0);
    } else if (const CellCopy copied = copy_cell(req, *stored); copied != CellCopy::done) {
      return cell_error(req, copied, *stored);
    }
    if (array_file != nullptr) w.pages.note(*array_file, *stored);
  }
  return {};
}

// Copy a run of inline cells to `dst`, which the caller has checked for
// room.  No result is built per run, and the copy and unpacking steps are
// inlined here (flatten): a bucket holds few rows, and whatever is done per
// bucket counts.
[[gnu::flatten]] void copy_inline(const RawCopyRequest& req, const SsmPlan& plan, std::uint8_t* dst,
                                  const PlacedRun& run) {
  if (plan.form == Stored::bits) {
    unpack_cells(req, dst, run.from, run.first_bit, run.cells, plan.width);
  } else {
    copy_cells(req, dst, run.from, run.cells, plan.width);
  }
}

// Plan the runs and copy them: the cells from `row` up to `limit` that the
// index places plainly, bucket after bucket.  Returns the rows copied (0
// when the index does not place `row` plainly); the stretch of the data file
// they span is noted once.
Result<std::uint64_t, TableReadError> copy_placed(SsmWalk& w, std::uint64_t row, std::uint64_t limit) {
  if (w.plan.index == nullptr) return std::uint64_t{0};
  const RawCopyRequest& req = w.req;
  const bool inline_cells = w.plan.form != Stored::references;
  std::uint8_t* dst = inline_cells ? next_slot(req, limit - row) : nullptr;  // the slot of `row`'s cell
  if (inline_cells && dst == nullptr) return buffer_too_small(req);
  const std::uint64_t cell_bytes = cell_bytes_of(req);
  BucketPlacer placer = w.placer;
  PlacedRun run;
  std::uint64_t at = row;
  const std::uint8_t* lo = nullptr;  // the stretch read
  const std::uint8_t* hi = nullptr;
  // Runs of plain cells that follow one another in the file (a column alone
  // in its manager) are joined and copied as one: a copy of many megabytes
  // goes past the cache, which a bucket's copy at a time does not.
  // Runs viewed in windows lie in mappings of their own and are copied one
  // by one.
  const bool windowed = w.placer.windowed != nullptr;
  const bool joins = inline_cells && w.plan.form != Stored::bits && !windowed;
  PlacedRun pending;
  std::uint64_t pending_at = row;
  while (at < limit && placer.place(at, limit, run)) {
    if (joins && pending.cells != 0 && pending.from + pending.cells * w.plan.width == run.from) {
      pending.cells += run.cells;
      pending.bytes += run.bytes;
    } else if (inline_cells) {
      if (pending.cells != 0) copy_inline(req, w.plan, dst + (pending_at - row) * cell_bytes, pending);
      pending = run;
      pending_at = at;
    } else if (auto copied = copy_referenced(w, at, run); !copied) {
      return std::move(copied).error();
    }
    if (lo == nullptr || run.from < lo) lo = run.from;
    if (hi == nullptr || run.from + run.bytes > hi) hi = run.from + run.bytes;
    at += run.cells;
  }
  if (pending.cells != 0) copy_inline(req, w.plan, dst + (pending_at - row) * cell_bytes, pending);
  w.placer.entry = placer.entry;
  if (inline_cells) *req.cells_done += at - row;  // the references' cells count themselves
  // A window's pages go with its mapping; a file mapped whole gives back
  // the stretch read.
  if (lo != nullptr && !windowed) w.pages.note(w.src.file->data(), std::span(lo, hi));
  return at - row;
}

Result<void, TableReadError> walk_ssm(const RawCopyRequest& req, const ColumnSource& source, PageDropper& pages) {
  const SsmSource src = ssm_source(source);
  SsmWalk w{req, source, src, pages, plan_cells(req, src)};
  if (w.plan.index != nullptr) w.placer = BucketPlacer(w.plan, *src.file, req.first_row);
  // Rows read with a step are single cells; consecutive rows join into runs
  // that end where the pages are next given back.
  for (std::uint64_t k = 0; k < req.row_count;) {
    const std::uint64_t row = row_of(req, k);
    const std::uint64_t limit =
        req.row_step == 1 ? row + std::min(req.row_count - k, kDropEveryCells - *req.cells_done % kDropEveryCells)
                          : row + 1;
    const std::uint64_t before = *req.cells_done;
    QV_ASSIGN_OR_RETURN(std::uint64_t copied, copy_placed(w, row, limit));
    if (copied == 0) {
      QV_TRY(copy_located_cell(w, row));
      copied = 1;
    }
    k += copied;
    after_cells(req, before, pages);
  }
  return {};
}

// The bytes of a fixed-width text: up to its cell's first zero byte, or
// the whole cell.
std::uint64_t fixed_text_bytes(const std::uint8_t* cell, std::uint64_t width) {
  return static_cast<std::uint64_t>(std::find(cell, cell + width, std::uint8_t{0}) - cell);
}

// The slots of consecutive text cells that lie in one bucket.
struct TextRun {
  const std::uint8_t* first = nullptr;  // the first cell's bytes
  std::uint64_t cells = 0;
};

}  // namespace

Result<bool, TableReadError> ssm_raw_texts(const ColumnSource& source, const ColumnDesc& col,
                                           std::uint64_t first_row, std::uint64_t row_count,
                                           std::uint64_t row_step, std::uint64_t table_nrow, TextCells& out) {
  if (col.data_type != DataType::String || col.kind.is_array() || col.data_manager_type != "StandardStMan") {
    return false;
  }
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

  // Plan: where the cells lie, a run per bucket, and the bytes of their
  // texts, so that the block is made once at its size.
  std::vector<TextRun> runs;
  // Reserved for the rows the table holds, never for more: the plan locates
  // every row before the block and the ends are reserved.
  runs.reserve(static_cast<std::size_t>(std::min(row_count, table_nrow) / (row_step == 1 ? 32 : 1) + 1));
  std::uint64_t text_bytes = 0;
  PageDropper pages;
  // A data file read in windows: the windows the runs lie in, held until
  // the texts are copied (a window's pages go with its mapping).
  const bool windowed = file.data().is_windowed();
  std::vector<std::shared_ptr<const void>> windows;
  for (std::uint64_t k = 0; k < row_count;) {
    const std::uint64_t row = row_step == 1 ? first_row + k : stepped_row(first_row, k, row_step);
    // The cells of one bucket follow one another: a run of them is viewed
    // at once, checked against the file's end.
    const auto hit = index->find(row);
    std::uint64_t run = 1;
    if (row_step == 1 && hit && hit->first_row <= row) run = std::min(hit->last_row - row + 1, row_count - k);
    QV_ASSIGN_OR_RETURN(ssm::CellBytes first, file.cell_run(index_nr, col_offset, row, width, run));
    if (!windowed) {
      pages.note(file.data(), first.bytes);
    } else if (windows.empty() || windows.back() != first.keep) {
      windows.push_back(std::move(first.keep));
    }
    runs.push_back({first.bytes.data(), run});
    if (fixed) {
      for (std::uint64_t c = 0; c < run; ++c) text_bytes += fixed_text_bytes(first.bytes.data() + c * width, width);
    } else {
      for (std::uint64_t c = 0; c < run; ++c) {
        const auto length = load<std::int32_t>(first.bytes.data() + c * width + 8, little);
        text_bytes += static_cast<std::uint64_t>(std::max(length, 0));
      }
    }
    k += run;
  }

  // Copy: each text appended to the block, its end noted.
  out.ends.clear();
  out.bytes.clear();
  out.ends.reserve(static_cast<std::size_t>(row_count));
  // A length word is not trusted for more than the file could hold.
  out.bytes.reserve(static_cast<std::size_t>(std::min(text_bytes, file.data().size() + row_count * width)));
  for (const TextRun& run : runs) {
    for (std::uint64_t c = 0; c < run.cells; ++c) {
      const std::uint8_t* cell = run.first + c * width;
      if (fixed) {
        out.bytes.append(reinterpret_cast<const char*>(cell), static_cast<std::size_t>(fixed_text_bytes(cell, width)));
      } else if (const auto length = load<std::int32_t>(cell + 8, little); length > ssm::kInlineStringMax) {
        // The length word, read signed, tells an inline text from one kept
        // in string buckets.
        QV_TRY(file.append_string_content(load<std::int32_t>(cell, little), load<std::int32_t>(cell + 4, little),
                                          static_cast<std::uint32_t>(length), out.bytes));
      } else {
        out.bytes.append(reinterpret_cast<const char*>(cell), static_cast<std::size_t>(std::max(length, 0)));
      }
      out.ends.push_back(out.bytes.size());
    }
  }
  out.make_well_formed();
  if (pages.bytes() >= kDropPagesMinBytes) pages.drop();
  return true;
}

Result<void, TableReadError> ssm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  return walk_ssm(req, source, pages);
}

}  // namespace qv::ssm
