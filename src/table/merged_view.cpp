// The merged view of a shared store: which cells of a range are buffered,
// which are read from the stored files, which hold defaults.
#include "table/merged_view.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "table/create.h"
#include "table/raw_fill.h"
#include "tabledesc/tiled_cells.h"
#include "util/format.h"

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

namespace {

std::uint64_t disk_rows(const WriteData& data) {
  return data.snapshot ? data.writable.stored_rows(data.snapshot->nrow()) : 0;
}

std::uint64_t moved_rows_end(const WriteData& data) {
  if (!data.snapshot || !data.writable.stored_rows_moved()) return 0;
  return data.writable.stored_view_end(data.snapshot->nrow());
}

// A column's description as a read needs it: its keywords, which no read of
// cells looks at, are not copied.
ColumnDesc without_keywords(const ColumnDesc& column) {
  return ColumnDesc{.name = column.name,
                    .comment = {},
                    .data_manager_type = column.data_manager_type,
                    .data_manager_group = column.data_manager_group,
                    .data_type = column.data_type,
                    .option = column.option,
                    .ndim = column.ndim,
                    .shape = column.shape,
                    .maxlen = column.maxlen,
                    .keywords = {},
                    .kind = column.kind};
}

}  // namespace

const StoreView::Column* StoreView::column(std::uint64_t col) const {
  if (col < columns.size() && columns[static_cast<std::size_t>(col)].index == col) {
    return &columns[static_cast<std::size_t>(col)];
  }
  for (const Column& taken : columns) {
    if (taken.index == col) return &taken;
  }
  return nullptr;
}

StoreView take_view(const WriteData& data, std::span<const std::uint64_t> cols) {
  StoreView view;
  view.snapshot = data.snapshot;
  view.nrow = data.writable.nrow();
  view.ncols = data.writable.desc().columns.size();
  view.disk_rows = disk_rows(data);
  view.moved_end = moved_rows_end(data);
  view.writer = &data.writable;
  view.columns.reserve(cols.size());
  for (std::uint64_t col : cols) {
    if (col >= view.ncols || view.column(col) != nullptr) continue;
    view.columns.push_back(StoreView::Column{.index = col,
                                             .desc = without_keywords(data.writable.desc().columns[col]),
                                             .pending = data.writable.shared_pending(col),
                                             .disk = disk_col_index(data, col)});
  }
  std::sort(view.columns.begin(), view.columns.end(),
            [](const StoreView::Column& a, const StoreView::Column& b) { return a.index < b.index; });
  return view;
}

StoreView take_view_all(const WriteData& data) {
  std::vector<std::uint64_t> cols(data.writable.desc().columns.size());
  std::iota(cols.begin(), cols.end(), std::uint64_t{0});
  return take_view(data, cols);
}

namespace {

// The cells of `range` from its index `next` on that read a stored cell of
// another disk row (rows behind removed ones), into `values`: each stretch
// of rows whose disk rows keep the range's step is read as one block.
Result<void, TableReadError> read_moved_rows(const StoreView& view, const MergedRange& range, std::uint64_t next,
                                             std::vector<RecordValue>& values) {
  const std::uint64_t end = view.moved_end;
  if (end == 0) return {};
  const WritableTable& writable = *view.writer;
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
    QV_ASSIGN_OR_RETURN(std::vector<RecordValue> cells, view.snapshot->getcol(*range.disk, first_disk, n, range.step));
    for (std::uint64_t i = 0; i < n && i < cells.size(); ++i) {
      values[static_cast<std::size_t>(k + i)] = std::move(cells[static_cast<std::size_t>(i)]);
    }
    k += n;
  }
  return {};
}

}  // namespace

namespace {

// The stored table's index of column `col` of `desc` (see disk_col_index).
std::optional<std::uint64_t> stored_index(const Table* stored, const TableDesc& desc, std::uint64_t col) {
  const auto& columns = desc.columns;
  if (col >= columns.size() || stored == nullptr) return std::nullopt;
  const ColumnDesc& wanted = columns[col];
  const auto& disk = stored->desc().columns;
  auto same = [&](const ColumnDesc& c) { return c.name == wanted.name && c.data_type == wanted.data_type; };
  if (col < disk.size() && same(disk[col])) return col;
  for (std::uint64_t i = 0; i < disk.size(); ++i) {
    if (same(disk[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> disk_col_index(const WriteData& data, std::uint64_t col) {
  return stored_index(data.snapshot.get(), data.writable.desc(), col);
}

namespace {

std::string one_shape_text(const std::vector<std::uint64_t>& shape, const std::vector<std::uint64_t>& one) {
  return fmt::format("cannot store a cell of shape [{}]: the column's tiles hold cells of one shape, [{}]",
                     fmt::join(shape, ", "), fmt::join(one, ", "));
}

std::vector<std::uint64_t> shape_of(const RecordValue& value) {
  const ArrayValue* a = value.as_array();
  return a == nullptr ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>(a->shape.begin(), a->shape.end());
}

// Whether the columnar cells of a column hold elements a tiled column keeps
// (tabledesc::holds_tiled_cell): they share one layout.
bool columnar_holds(const BufferedCells& cells) {
  const std::vector<std::uint32_t>& shape = cells.cell_shape();
  return cells.cell_elems() > 0 || std::any_of(shape.begin(), shape.end(), [](std::uint32_t n) { return n > 0; });
}

// The shape of the buffered cells holding elements that a put of the rows
// for which `is_put` holds leaves in place; none when it leaves none.  The
// cells of a column that keeps one shape are all of it (every put before
// was checked), so the first one serves.  Columnar cells share one layout
// and are looked at by row alone, never made into values.
template <class IsPut>
std::optional<std::vector<std::uint64_t>> buffered_shape(const BufferedCells& cells, IsPut is_put) {
  if (cells.empty()) return std::nullopt;
  if (cells.columnar()) {
    if (!columnar_holds(cells)) return std::nullopt;
    bool kept = false;
    cells.for_each_chunk(0, std::numeric_limits<std::uint64_t>::max(), [&](const CellChunk& chunk) {
      for (std::uint64_t k = 0; k < chunk.count && !kept; ++k) kept = !is_put(chunk.row + k);
    });
    if (!kept) return std::nullopt;
    const std::vector<std::uint32_t>& shape = cells.cell_shape();
    return std::vector<std::uint64_t>(shape.begin(), shape.end());
  }
  for (const auto& [row, value] : cells) {
    if (!is_put(row) && tabledesc::holds_tiled_cell(*value)) return shape_of(*value);
  }
  return std::nullopt;
}

// Whether a row of `runs` (ascending, disjoint [first, end)) is `row`.
bool in_runs(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs, std::uint64_t row) {
  auto run = std::upper_bound(runs.begin(), runs.end(), row,
                              [](std::uint64_t r, const auto& span) { return r < span.first; });
  return run != runs.begin() && row < std::prev(run)->second;
}

// What one column holds before a put, as the merged view reads it: for each
// row, whether it holds a cell with elements (a written cell, else the
// stored cell of the disk row it reads, else a loaded cell, else the
// default, which for a column without a fixed shape holds none).
class HeldCells {
 public:
  HeldCells(const PutTarget& target, std::uint64_t col)
      : writer_(target.writer), pending_(target.writer.pending(col)) {
    const std::optional<std::uint64_t> disk = stored_index(target.stored, writer_.desc(), col);
    if (!disk) return;
    const std::uint64_t disk_nrow = target.stored->nrow();
    stored_end_ = std::max(writer_.stored_rows(disk_nrow),
                           writer_.stored_rows_moved() ? writer_.stored_view_end(disk_nrow) : 0);
    stored_ = target.stored->stored_cell_rows(*disk, disk_nrow);
  }

  /// The stored cells: their shape and disk rows; none when the stored
  /// files do not settle them (the flush then judges).
  const std::optional<storage::StoredCellRows>& stored() const { return stored_; }
  /// The rows below which a row without a buffered written cell reads a
  /// stored cell.
  std::uint64_t stored_end() const { return stored_end_; }

  /// Whether row `row` holds a cell; none when the stored files do not tell.
  std::optional<bool> at(std::uint64_t row) const {
    if (pending_ != nullptr) {
      if (std::optional<bool> written = buffered(pending_->written, row)) return written;
    }
    if (row < stored_end_) {
      if (!stored_) return std::nullopt;
      return in_runs(stored_->runs, writer_.stored_row(row));
    }
    if (pending_ != nullptr) {
      if (std::optional<bool> loaded = buffered(pending_->loaded, row)) return loaded;
    }
    return false;
  }

  /// Whether row `row` has a buffered cell (written or loaded), which a
  /// stored cell does not show through.
  bool buffered_at(std::uint64_t row) const {
    return pending_ != nullptr && (pending_->written.contains(row) || pending_->loaded.contains(row));
  }

 private:
  static std::optional<bool> buffered(const BufferedCells& cells, std::uint64_t row) {
    if (!cells.contains(row)) return std::nullopt;
    if (cells.columnar()) return columnar_holds(cells);
    const std::optional<RecordValue> value = cells.get(row);
    return value && tabledesc::holds_tiled_cell(*value);
  }

  const WritableTable& writer_;
  const PendingColumn* pending_ = nullptr;
  std::uint64_t stored_end_ = 0;
  std::optional<storage::StoredCellRows> stored_;
};

// The shape (C order) of the column's cells a put of the rows for which
// `is_put` holds leaves in place: its buffered cells that hold elements,
// else its stored ones; none when no such cell is left (or the stored files
// do not settle one shape, which the flush then judges).
template <class IsPut>
std::optional<std::vector<std::uint64_t>> kept_shape(const PutTarget& target, std::uint64_t col, IsPut is_put) {
  const WritableTable& writer = target.writer;
  if (const PendingColumn* pending = writer.pending(col)) {
    for (const BufferedCells* cells : {&pending->written, &pending->loaded}) {
      if (std::optional<std::vector<std::uint64_t>> shape = buffered_shape(*cells, is_put)) return shape;
    }
  }
  const HeldCells held(target, col);
  if (!held.stored() || held.stored()->shape.empty()) return std::nullopt;
  const auto kept = [&](std::uint64_t row) { return !is_put(row) && !held.buffered_at(row); };
  if (writer.stored_rows_moved()) {
    // Stored rows were removed: a row reads the stored cell of the disk row
    // the writer maps it to, which may hold one or not.
    for (std::uint64_t row = 0; row < held.stored_end(); ++row) {
      if (kept(row) && in_runs(held.stored()->runs, writer.stored_row(row))) return held.stored()->shape;
    }
    return std::nullopt;
  }
  for (const auto& [first, run_end] : held.stored()->runs) {
    for (std::uint64_t row = first; row < std::min(run_end, held.stored_end()); ++row) {
      if (kept(row)) return held.stored()->shape;
    }
  }
  return std::nullopt;
}

// "4" or "2-4".
std::string row_span_text(std::uint64_t first, std::uint64_t last) {
  return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
}

// The refusal of a put after which a row without a cell would come before
// one with a cell, in a column whose cells lie in a stretch from row 0.
// `checked`: the put's rows (ascending) with whether each holds a cell;
// `after(row)`: whether a row holds a cell once the put is made (none: the
// stored files do not tell).
template <class After>
std::optional<CellFault> gap_fault(const ColumnDesc& column, std::uint64_t nrow,
                                   std::span<const std::pair<std::uint64_t, bool>> checked, After after) {
  for (const auto& [row, holds] : checked) {
    // The row whose cell the put would leave after a row without one.
    const std::uint64_t later = holds ? row : row + 1;
    if (later == 0 || later >= nrow) continue;
    if (!holds) {
      const std::optional<bool> next = after(later);
      if (!next || !*next) continue;
    }
    const std::optional<bool> before = after(later - 1);
    if (!before || *before) continue;
    std::uint64_t first = later - 1;
    while (first > 0) {
      const std::optional<bool> lower = after(first - 1);
      if (!lower || *lower) break;
      --first;
    }
    return CellFault{row, fmt::format("rows without a cell ({}) would come before the cell of row {}, which a {} "
                                      "cannot store (it holds cells from row 0 on, one row after another)",
                                      row_span_text(first, later - 1), later, column.data_manager_type)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<CellFault> storage_fault(const PutTarget& target, std::uint64_t col,
                                       std::span<const std::pair<std::uint64_t, const RecordValue*>> cells) {
  const auto& columns = target.writer.desc().columns;
  if (col >= columns.size()) return std::nullopt;
  const ColumnDesc& column = columns[col];
  if (tabledesc::cells_from_first_row(column)) {
    std::vector<std::pair<std::uint64_t, bool>> put;
    put.reserve(cells.size());
    for (const auto& [row, value] : cells) put.emplace_back(row, tabledesc::holds_tiled_cell(*value));
    std::sort(put.begin(), put.end());
    const HeldCells held(target, col);
    auto after = [&](std::uint64_t row) -> std::optional<bool> {
      auto at = std::lower_bound(put.begin(), put.end(), std::pair<std::uint64_t, bool>{row, false});
      if (at != put.end() && at->first == row) return at->second;
      return held.at(row);
    };
    if (std::optional<CellFault> fault = gap_fault(column, target.writer.nrow(), put, after)) return fault;
  }
  if (!tabledesc::keeps_one_shape(column)) return std::nullopt;
  // The put's own cells first: one shape among them.
  std::optional<std::vector<std::uint64_t>> one;
  std::uint64_t first_row = 0;
  for (const auto& [row, value] : cells) {
    if (!tabledesc::holds_tiled_cell(*value)) continue;
    std::vector<std::uint64_t> shape = shape_of(*value);
    if (!one) {
      one = std::move(shape);
      first_row = row;
    } else if (shape != *one) {
      return CellFault{row, one_shape_text(shape, *one)};
    }
  }
  if (!one) return std::nullopt;
  std::vector<std::uint64_t> rows;
  rows.reserve(cells.size());
  for (const auto& [row, value] : cells) rows.push_back(row);
  std::sort(rows.begin(), rows.end());
  const std::optional<std::vector<std::uint64_t>> kept =
      kept_shape(target, col, [&](std::uint64_t row) { return std::binary_search(rows.begin(), rows.end(), row); });
  if (!kept || *kept == *one) return std::nullopt;
  return CellFault{first_row, one_shape_text(*one, *kept)};
}

std::optional<CellFault> run_storage_fault(const PutTarget& target, std::uint64_t col, std::uint64_t first_row,
                                           std::uint64_t count, const std::vector<std::uint32_t>& shape) {
  const auto& columns = target.writer.desc().columns;
  if (count == 0 || col >= columns.size()) return std::nullopt;
  const ColumnDesc& column = columns[col];
  const auto is_put = [&](std::uint64_t row) { return row >= first_row && row - first_row < count; };
  if (tabledesc::cells_from_first_row(column)) {
    const HeldCells held(target, col);
    const std::pair<std::uint64_t, bool> first{first_row, true};
    auto after = [&](std::uint64_t row) -> std::optional<bool> { return is_put(row) ? true : held.at(row); };
    if (std::optional<CellFault> fault = gap_fault(column, target.writer.nrow(), std::span(&first, 1), after)) {
      return fault;
    }
  }
  if (!tabledesc::keeps_one_shape(column)) return std::nullopt;
  const std::vector<std::uint64_t> one(shape.begin(), shape.end());
  const std::optional<std::vector<std::uint64_t>> kept = kept_shape(target, col, is_put);
  if (!kept || *kept == one) return std::nullopt;
  return CellFault{first_row, one_shape_text(one, *kept)};
}

bool view_is_snapshot(const WriteData& data) {
  const WritableTable& writable = data.writable;
  if (data.dirty || !data.snapshot || writable.desc_changed()) return false;
  const std::size_t columns = writable.desc().columns.size();
  return data.snapshot->desc().columns.size() == columns &&
         data.snapshot->nrow() == (columns == 0 ? 0 : writable.nrow());
}

std::uint64_t view_rows(const StoreView& view, std::uint64_t col) { return col < view.ncols ? view.nrow : 0; }

MergedRange merged_range(const StoreView& view, std::uint64_t col, std::uint64_t start, std::uint64_t count,
                         std::uint64_t step) {
  MergedRange range{.col = col, .start = start, .count = count, .step = step};
  if (const StoreView::Column* column = view.column(col)) {
    range.pending = column->pending.get();
    range.disk = column->disk;
  }
  if (range.disk) range.from_disk = std::min(count, rows_below(start, step, view.disk_rows));
  return range;
}

Result<RecordValue, TableReadError> view_default(const StoreView& view, std::uint64_t col) {
  if (col >= view.ncols) return RecordValue(false);
  const StoreView::Column* column = view.column(col);
  if (column == nullptr) {
    // Every reader takes the columns it reads; a column missing here is a
    // fault of the reader, never a value.
    return TableReadError(TableReadErrorFields{.kind = TableReadError::Kind::Storage,
                                               .reason = fmt::format("column {} was not taken for this read", col)});
  }
  if (auto elements = tabledesc::fixed_cell_elements(column->desc); !elements) {
    return TableReadError(TableReadErrorFields{.kind = TableReadError::Kind::Storage,
                                               .reason = elements.error().message()});
  }
  return default_cell_value(column->desc);
}

namespace {

// Lays row `row`'s slices (pending->slices) over its stored cell `cell`,
// read as a value: the cell as written.
Result<void, TableReadError> lay_slices(const PendingColumn* pending, std::uint64_t row, RecordValue& cell) {
  if (pending == nullptr || !pending->slices.contains(row)) return {};
  ArrayValue* array = cell.as_array();
  if (array == nullptr) return TableReadError::internal(fmt::format("row {}: slices over a cell without an array", row));
  const std::vector<std::uint64_t> shape(array->shape.begin(), array->shape.end());
  return std::visit(
      [&](auto& elems) -> Result<void, TableReadError> {
        using Elem = typename std::decay_t<decltype(elems)>::value_type;
        if constexpr (std::is_same_v<Elem, std::string>) {
          return TableReadError::internal(fmt::format("row {}: slices over a cell of texts", row));
        } else {
          // The slices were checked against the column's fixed shape when
          // written; a stored cell of another size is not the one they lie over.
          std::uint64_t n = 1;
          for (std::uint64_t axis : shape) n *= axis;
          if (n != elems.size()) {
            return TableReadError::internal(fmt::format("row {}: the stored cell is not the shape its slices lie in", row));
          }
          pending->slices.lay_over(row, reinterpret_cast<std::uint8_t*>(elems.data()), shape, sizeof(Elem));
          return {};
        }
      },
      static_cast<ArrayDataVariant&>(array->data));
}

}  // namespace

Result<RecordValue, TableReadError> merged_cell(const StoreView& view, std::uint64_t col, std::uint64_t row) {
  const StoreView::Column* column = view.column(col);
  const PendingColumn* pending = column != nullptr ? column->pending.get() : nullptr;
  const std::optional<std::uint64_t> disk = column != nullptr ? column->disk : std::nullopt;
  if (pending != nullptr) {
    if (std::optional<RecordValue> written = pending->written.get(row)) return std::move(*written);
  }
  if (disk && (row < view.disk_rows || row < view.moved_end)) {
    QV_ASSIGN_OR_RETURN(RecordValue cell,
                        view.snapshot->getcell(*disk, row < view.disk_rows ? row : view.writer->stored_row(row)));
    QV_TRY(lay_slices(pending, row, cell));
    return cell;
  }
  if (pending != nullptr) {
    if (std::optional<RecordValue> loaded = pending->loaded.get(row)) return std::move(*loaded);
  }
  return view_default(view, col);
}

Result<std::vector<RecordValue>, TableReadError> merged_col(const StoreView& view, const MergedRange& range) {
  std::vector<RecordValue> values;
  const std::uint64_t count = range.count;
  std::uint64_t next = 0;  // the first cell not read from disk
  if (range.from_disk > 0) {
    QV_ASSIGN_OR_RETURN(values, view.snapshot->getcol(*range.disk, range.start, range.from_disk, range.step));
    next = range.from_disk;
  }
  values.reserve(count);

  if (next < count) {
    // Past the stored rows: loaded copies, else the default.
    QV_ASSIGN_OR_RETURN(RecordValue fallback, view_default(view, range.col));
    values.resize(static_cast<std::size_t>(count), fallback);
    if (range.pending != nullptr) {
      const std::uint64_t from = stepped_row(range.start, next, range.step);
      for_each_stepped(range.pending->loaded, from, count - next, range.step, [&](std::uint64_t k, RecordValue v) {
        values[static_cast<std::size_t>(next + k)] = std::move(v);
      });
    }
    if (range.disk) QV_TRY(read_moved_rows(view, range, next, values));
  }

  for_each_written(range, [&](std::uint64_t k, RecordValue v) { values[static_cast<std::size_t>(k)] = std::move(v); });
  if (range.pending != nullptr && !range.pending->slices.empty()) {
    // Rows with slices read their stored cells above, never a written one.
    for (std::uint64_t row : range.pending->slices.rows()) {
      if (row < range.start || (row - range.start) % range.step != 0) continue;
      const std::uint64_t k = (row - range.start) / range.step;
      if (k >= count) break;
      QV_TRY(lay_slices(range.pending, row, values[static_cast<std::size_t>(k)]));
    }
  }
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

std::optional<MergedRange> stored_overlay(const StoreView& view, std::uint64_t col, std::uint64_t start,
                                          std::uint64_t count, std::uint64_t step) {
  if (!view.snapshot) return std::nullopt;
  MergedRange range = merged_range(view, col, start, count, step);
  if (!range.all_stored() || range.pending == nullptr) return std::nullopt;
  // Rows with slices are read as values (merged_cell, merged_col), which
  // lay the slices over the stored cells.
  if (range.pending->slices.any_in(start, range_end(start, count, step))) return std::nullopt;
  const ColumnDesc& column = view.column(col)->desc;
  const ColumnDesc& stored = view.snapshot->desc().columns[*range.disk];
  if (column.shape != stored.shape || !(column.kind == stored.kind)) return std::nullopt;
  return range;
}

std::optional<MergedRange> raw_overlay(const StoreView& view, std::uint64_t col, std::uint64_t start,
                                       std::uint64_t count, std::uint64_t step) {
  std::optional<MergedRange> range = stored_overlay(view, col, start, count, step);
  if (!range || !overlay_fits(view.column(col)->desc, range->pending->written) ||
      !view.snapshot->raw_column_supported(*range->disk)) {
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
