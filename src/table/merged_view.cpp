// The merged view of a shared store: which cells of a range are buffered,
// which are read from the stored files, which hold defaults.
#include "table/merged_view.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "table/create.h"
#include "table/raw_fill.h"

namespace qv::table {

std::uint64_t range_end(std::uint64_t start, std::uint64_t count, std::uint64_t step) {
  if (count == 0) return start;
  const std::uint64_t last = stepped_row(start, count - 1, step);
  return last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
}

std::uint64_t rows_below(std::uint64_t start, std::uint64_t step, std::uint64_t nrow) {
  return start >= nrow ? 0 : (nrow - start - 1) / step + 1;
}

std::optional<std::uint64_t> row_from_end(std::int64_t given, std::uint64_t nrow) {
  if (given >= 0) return static_cast<std::uint64_t>(given);
  // The magnitude without overflow at the most negative value.
  const std::uint64_t back = static_cast<std::uint64_t>(-(given + 1)) + 1;
  if (back > nrow) return std::nullopt;
  return nrow - back;
}

std::uint64_t disk_rows(const WriteData& data) {
  return data.snapshot ? data.writable.stored_rows(data.snapshot->nrow()) : 0;
}

std::uint64_t moved_rows_end(const WriteData& data) {
  if (!data.snapshot || !data.writable.stored_rows_moved()) return 0;
  return data.writable.stored_view_end(data.snapshot->nrow());
}

namespace {

// The cells of `range` from its index `next` on that read a stored cell of
// another disk row (rows behind removed ones), into `values`: each stretch
// of rows whose disk rows keep the range's step is read as one block.
Result<void, TableReadError> read_moved_rows(const WriteData& data, const MergedRange& range, std::uint64_t next,
                                             std::vector<RecordValue>& values) {
  const std::uint64_t end = moved_rows_end(data);
  const WritableTable& writable = data.writable;
  std::uint64_t k = next;
  while (k < range.count) {
    const std::uint64_t row = stepped_row(range.start, k, range.step);
    if (row >= end) break;
    const std::uint64_t first_disk = writable.stored_row(row);
    std::uint64_t n = 1;
    while (k + n < range.count) {
      const std::uint64_t later = stepped_row(range.start, k + n, range.step);
      if (later >= end || writable.stored_row(later) != first_disk + n * range.step) break;
      ++n;
    }
    QV_ASSIGN_OR_RETURN(std::vector<RecordValue> cells, data.snapshot->getcol(*range.disk, first_disk, n, range.step));
    for (std::uint64_t i = 0; i < n && i < cells.size(); ++i) {
      values[static_cast<std::size_t>(k + i)] = std::move(cells[static_cast<std::size_t>(i)]);
    }
    k += n;
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> disk_col_index(const WriteData& data, std::uint64_t col) {
  const auto& columns = data.writable.desc().columns;
  if (col >= columns.size() || !data.snapshot) return std::nullopt;
  const ColumnDesc& wanted = columns[col];
  const auto& disk = data.snapshot->desc().columns;
  auto same = [&](const ColumnDesc& c) { return c.name == wanted.name && c.data_type == wanted.data_type; };
  if (col < disk.size() && same(disk[col])) return col;
  for (std::uint64_t i = 0; i < disk.size(); ++i) {
    if (same(disk[i])) return i;
  }
  return std::nullopt;
}

bool view_is_snapshot(const WriteData& data) {
  const WritableTable& writable = data.writable;
  if (data.dirty || !data.snapshot || writable.desc_changed()) return false;
  const std::size_t columns = writable.desc().columns.size();
  return data.snapshot->desc().columns.size() == columns &&
         data.snapshot->nrow() == (columns == 0 ? 0 : writable.nrow());
}

std::uint64_t view_rows(const WriteData& data, std::uint64_t col) {
  return data.writable.pending(col) != nullptr ? data.writable.nrow() : 0;
}

MergedRange merged_range(const WriteData& data, std::uint64_t col, std::uint64_t start, std::uint64_t count,
                         std::uint64_t step) {
  MergedRange range{.col = col, .start = start, .count = count, .step = step};
  range.pending = data.writable.pending(col);
  range.disk = disk_col_index(data, col);
  if (range.disk) range.from_disk = std::min(count, rows_below(start, step, disk_rows(data)));
  return range;
}

Result<RecordValue, TableReadError> view_default(const WriteData& data, std::uint64_t col) {
  const auto& columns = data.writable.desc().columns;
  if (col >= columns.size()) return RecordValue(false);
  if (auto elements = tabledesc::fixed_cell_elements(columns[col]); !elements) {
    return TableReadError(TableReadErrorFields{.kind = TableReadError::Kind::Storage,
                                               .reason = elements.error().message()});
  }
  return default_cell_value(columns[col]);
}

Result<RecordValue, TableReadError> merged_cell(const WriteData& data, std::uint64_t col, std::uint64_t row) {
  const PendingColumn* pending = data.writable.pending(col);
  if (pending != nullptr) {
    if (std::optional<RecordValue> written = pending->written.get(row)) return std::move(*written);
  }
  if (row < disk_rows(data)) {
    if (std::optional<std::uint64_t> disk = disk_col_index(data, col)) return data.snapshot->getcell(*disk, row);
  }
  if (row < moved_rows_end(data)) {
    if (std::optional<std::uint64_t> disk = disk_col_index(data, col)) {
      return data.snapshot->getcell(*disk, data.writable.stored_row(row));
    }
  }
  if (pending != nullptr) {
    if (std::optional<RecordValue> loaded = pending->loaded.get(row)) return std::move(*loaded);
  }
  return view_default(data, col);
}

Result<std::vector<RecordValue>, TableReadError> merged_col(const WriteData& data, const MergedRange& range) {
  std::vector<RecordValue> values;
  const std::uint64_t count = range.count;
  std::uint64_t next = 0;  // the first cell not read from disk
  if (range.from_disk > 0) {
    QV_ASSIGN_OR_RETURN(values, data.snapshot->getcol(*range.disk, range.start, range.from_disk, range.step));
    next = range.from_disk;
  }
  values.reserve(count);

  if (next < count) {
    // Past the stored rows: loaded copies, else the default.
    QV_ASSIGN_OR_RETURN(RecordValue fallback, view_default(data, range.col));
    values.resize(static_cast<std::size_t>(count), fallback);
    if (range.pending != nullptr) {
      const std::uint64_t from = stepped_row(range.start, next, range.step);
      for_each_stepped(range.pending->loaded, from, count - next, range.step, [&](std::uint64_t k, RecordValue v) {
        values[static_cast<std::size_t>(next + k)] = std::move(v);
      });
    }
    if (range.disk) QV_TRY(read_moved_rows(data, range, next, values));
  }

  for_each_written(range, [&](std::uint64_t k, RecordValue v) { values[static_cast<std::size_t>(k)] = std::move(v); });
  return values;
}

namespace {

// Whether a column's written cells can be laid over its raw fill as they
// are: none, or columnar cells of the raw fill's element size, element
// count and (for an array column) cell shape.
bool overlay_fits(const ColumnDesc& column, const BufferedCells& written) {
  if (written.empty()) return true;
  if (!written.columnar()) return false;
  if (raw_element_size(column.data_type) != written.elem_bytes()) return false;
  if (raw_cell_elements(column) != written.cell_elems()) return false;
  if (!column.kind.is_array()) return true;
  const std::vector<std::uint32_t>& shape = written.cell_shape();
  const std::vector<std::int64_t>* fixed = column.fixed_shape();
  return fixed != nullptr && fixed->size() == shape.size() &&
         std::equal(fixed->rbegin(), fixed->rend(), shape.begin(),
                    [](std::int64_t a, std::uint32_t b) { return a == static_cast<std::int64_t>(b); });
}

}  // namespace

std::optional<MergedRange> stored_overlay(const WriteData& data, std::uint64_t col, std::uint64_t start,
                                          std::uint64_t count, std::uint64_t step) {
  if (!data.snapshot) return std::nullopt;
  MergedRange range = merged_range(data, col, start, count, step);
  if (!range.all_stored() || range.pending == nullptr) return std::nullopt;
  const ColumnDesc& column = data.writable.desc().columns[col];
  const ColumnDesc& stored = data.snapshot->desc().columns[*range.disk];
  if (column.shape != stored.shape || !(column.kind == stored.kind)) return std::nullopt;
  return range;
}

std::optional<MergedRange> raw_overlay(const WriteData& data, std::uint64_t col, std::uint64_t start,
                                       std::uint64_t count, std::uint64_t step) {
  std::optional<MergedRange> range = stored_overlay(data, col, start, count, step);
  if (!range || !overlay_fits(data.writable.desc().columns[col], range->pending->written) ||
      !data.snapshot->raw_column_supported(*range->disk)) {
    return std::nullopt;
  }
  return range;
}

void overlay_written(const MergedRange& range, const storage::RawSlice* slice, std::uint8_t* out) {
  const BufferedCells& written = range.pending->written;
  if (written.empty()) return;
  const std::uint64_t cb = written.cell_bytes();
  const std::uint64_t run_bytes = slice != nullptr ? slice->run_elements * written.elem_bytes() : cb;
  const std::uint64_t out_cb = slice != nullptr ? slice->elements() * written.elem_bytes() : cb;
  auto put = [&](std::uint64_t index, const std::uint8_t* cell) {
    std::uint8_t* to = out + index * out_cb;
    if (slice == nullptr) {
      std::memcpy(to, cell, static_cast<std::size_t>(cb));
      return;
    }
    for (std::uint64_t first : slice->run_starts) {
      storage::gather_elements(to, cell + first * written.elem_bytes(), slice->run_elements, written.elem_bytes(),
                               slice->run_step);
      to += run_bytes;
    }
  };
  const std::uint64_t start = range.start;
  const std::uint64_t step = range.step;
  written.for_each_chunk(start, range_end(start, range.count, step), [&](const CellChunk& chunk) {
    const std::uint64_t offset = chunk.row - start;
    if (step == 1 && slice == nullptr) {
      std::memcpy(out + offset * cb, chunk.bytes, static_cast<std::size_t>(chunk.count * cb));
      return;
    }
    for (std::uint64_t k = (step - offset % step) % step; k < chunk.count; k += step) {
      put((offset + k) / step, chunk.bytes + k * cb);
    }
  });
}

}  // namespace qv::table
