// The StandardStMan entry's raw fills: fixed-width cells, Bool bits and
// texts copied straight from the mapped files.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ssm/cells.h"
#include "ssm/entry.h"
#include "ssm/layout.h"
#include "storage/raw_copy.h"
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
    // The bits were checked against the file.
    qv::unpack_bits(bits.data(), first_bit, cells, dst);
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
      qv::unpack_bits(data.data() + at, r % 8, run_end - done, dst + (done - row));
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

  // Reserved for the rows the table holds, never for more.
  const std::uint64_t cells = std::min(row_count, table_nrow);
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

Result<void, TableReadError> ssm_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  const ColumnDesc& col = *req.column_desc;
  if (col.data_type == DataType::Bool) {
    if (col.kind.is_array()) return TableReadError::raw_refused(col.name, "StandardStMan Bool cells are bit-packed");
    return walk_ssm_bool(req, source, pages);
  }
  return walk_ssm_fixed(req, ssm_source(source), pages);
}

}  // namespace qv::ssm
