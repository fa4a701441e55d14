// Column reads of the Python class `table` and the cell readers behind them.
//
// Divided into: the read error; row ranges; the readers (a writable
// handle's over the engine's merged view, table/merged_view.h); argument
// conversions; the Python methods and item access.
#include "tables/columns/column_read.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "convert/borrow.h"
#include "convert/column.h"
#include "convert/to_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/numpy_api.h"
#include "datafile/map_guard.h"
#include "table/create.h"
#include "table/raw_fill.h"
#include "tables/columns/raw_fill.h"
#include "tables/columns/shrink_watch.h"
#include "util/checked.h"
#include "table/slice_corners.h"
#include "util/format.h"

namespace qv::python::tables {

// ---------------------------------------------------------------------------
// The read error

ColumnReadError ColumnReadError::no_such_column(std::string_view name) {
  ColumnReadError e;
  e.kind = Kind::NoSuchColumn;
  e.text = std::string(name);
  return e;
}

ColumnReadError ColumnReadError::row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  ColumnReadError e;
  e.kind = Kind::RowOutOfRange;
  e.row = row;
  e.nrow = nrow;
  return e;
}

ColumnReadError ColumnReadError::engine(std::string text) {
  ColumnReadError e;
  e.kind = Kind::Engine;
  e.text = std::move(text);
  return e;
}

ColumnReadError range_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t nrow) {
  ColumnReadError e;
  e.kind = ColumnReadError::Kind::RangeOutOfRange;
  e.row = start;
  e.end = end;
  e.nrow = nrow;
  return e;
}

namespace {

// "column {}: " before a row refusal of one column's reader or writer.
std::string column_prefix(std::string_view column) {
  return column.empty() ? std::string() : fmt::format("column {}: ", column);
}

// The refusal of one row, as the caller numbered it, among `nrow` rows.
template <class Row>
std::string row_refusal(std::string_view column, Row row, std::uint64_t nrow) {
  return fmt::format("{}row {} is out of range (table has {} rows)", column_prefix(column), row, nrow);
}

}  // namespace

std::string ColumnReadError::message() const {
  switch (kind) {
    case Kind::NoSuchColumn:
      return fmt::format("no such column: {}", text);
    case Kind::RowOutOfRange:
      return row_refusal(column, row, nrow);
    case Kind::RangeOutOfRange:
      return fmt::format("{}row range {}..{} is outside the table ({} rows)", column_prefix(column), row, end, nrow);
    case Kind::Engine:
      return text;
    case Kind::SliceMisfit:
      return fmt::format("{}row {}: {}", column_prefix(column), row, text);
  }
  return text;
}

PyObject* ColumnReadError::raise() const {
  const std::string text_out = message();
  switch (kind) {
    case Kind::NoSuchColumn:
      return key_error(text_out);
    case Kind::RowOutOfRange:
    case Kind::RangeOutOfRange:
      return value_error(text_out);
    case Kind::Engine:
    case Kind::SliceMisfit:
      break;
  }
  return err(std::string_view(text_out));
}

ColumnReadError ColumnReadError::slice_read(const TableReadError& e, std::uint64_t row) {
  if (e.kind != TableReadError::Kind::SliceMismatch) return engine(e.message());
  const std::vector<std::uint64_t> shape(e.shape.begin(), e.shape.end());
  const std::string axis = qv::table::slice_misfit(shape, e.blc, e.trc);
  ColumnReadError out;
  out.kind = Kind::SliceMisfit;
  out.row = row;
  out.text = axis.empty() ? e.message() : fmt::format("{} ({})", e.message(), axis);
  return out;
}

PyObject* ColumnReadError::raise_for(std::string_view name) const {
  if (kind != Kind::RowOutOfRange && kind != Kind::RangeOutOfRange && kind != Kind::SliceMisfit) return raise();
  ColumnReadError named = *this;
  named.column = std::string(name);
  return named.raise();
}

namespace {

template <class E>
ColumnReadError from_engine(const E& error) {
  return ColumnReadError::engine(error.message());
}

// An engine read's value, or its failure as a RuntimeError's text.
template <class T, class E>
ReadResult<T> engine_result(Result<T, E> read) {
  if (!read) return from_engine(read.error());
  return std::move(*read);
}

}  // namespace

// ---------------------------------------------------------------------------
// Row ranges

std::optional<std::uint64_t> row_step(std::int64_t rowincr) {
  if (rowincr >= 1) return static_cast<std::uint64_t>(rowincr);
  value_error(fmt::format("rowincr must be at least 1, got {}", rowincr));
  return std::nullopt;
}

namespace {

std::uint64_t count_for(std::int64_t count, std::uint64_t start, std::uint64_t nrow, std::uint64_t step) {
  if (count >= 0) return static_cast<std::uint64_t>(count);
  return qv::table::rows_below(start, step, nrow);
}

}  // namespace

std::optional<std::uint64_t> row_or_raise(std::int64_t given, std::uint64_t nrow, PyObject* exception,
                                          std::string_view column) {
  if (std::optional<std::uint64_t> row = qv::table::row_from_end(given, nrow)) return row;
  const std::string text = row_refusal(column, given, nrow);
  PyErr_SetString(exception, text.c_str());
  return std::nullopt;
}

std::optional<RowRange> read_range(std::int64_t startrow, std::int64_t count, std::uint64_t nrow,
                                   std::uint64_t step, std::string_view column) {
  std::optional<std::uint64_t> start = row_or_raise(startrow, nrow, PyExc_ValueError, column);
  if (!start) return std::nullopt;
  return RowRange{*start, count_for(count, *start, nrow, step), step};
}

// ---------------------------------------------------------------------------
// The readers

namespace {

// The source of a handle, held for one read.
struct SourceHold {
  std::unique_lock<std::mutex> source;
  std::unique_lock<std::mutex> store;          // locked when the handle is writable and no view is pinned
  SnapshotRef snapshot;                        // set when the handle is read-only
  const qv::table::StoreView* view = nullptr;  // a writable handle's view pinned by its read call
  WriteData* data = nullptr;                   // a writable handle's store, held
  std::optional<qv::table::StoreView> taken;   // a view taken by this hold

  bool writable() const { return view != nullptr || data != nullptr; }
  // The view of a writable handle's column `col`: the one the call pinned
  // (which took the column it reads), else one taken now from the held store.
  const qv::table::StoreView& view_of(std::uint64_t col) {
    if (view != nullptr) return *view;
    if (!taken || taken->column(col) == nullptr) {
      const std::uint64_t cols[] = {col};
      taken = qv::table::take_view(*data, cols);
    }
    return *taken;
  }
};

SourceHold hold_source(TableHandle& handle) {
  SourceHold hold;
  if (const PinnedSource* pin = pinned_source(handle)) {
    hold.snapshot = pin->snapshot;
    hold.data = pin->data;
    hold.view = pin->view;
    return hold;
  }
  hold.source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store = handle.inner_.store()) {
    hold.store = lock_mutex((*store)->mutex);
    hold.data = &(*store)->data;
  } else {
    hold.snapshot = *handle.inner_.snapshot();
  }
  return hold;
}

// Lets go of the handle's data source, when this hold took it.
void let_source_go(SourceHold& hold) {
  if (hold.source.owns_lock()) hold.source.unlock();
}

}  // namespace

ReadCall::~ReadCall() {
  if (pinned_) unpin_source(pin_);
}

bool ReadCall::begin(TableHandle& handle, bool tick, bool columns, const CallColumns& reads) {
  if (pinned_source(handle) != nullptr) return true;
  if (tick && !handle.auto_tick()) return false;
  StoreRef store;
  SnapshotRef snapshot;
  {
    std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
    if (const StoreRef* held = handle.inner_.store()) {
      store = *held;
    } else {
      snapshot = *handle.inner_.snapshot();
    }
  }
  // The gate's reading side; waited for, when busy, without the
  // interpreter lock.
  const auto take_between = [this](const qv::table::Table& table) {
    if (std::optional<flushgate::Gate::Span> free = table.try_between_flushes()) {
      between_ = std::move(*free);
      return;
    }
    ReleaseGil unlocked;
    between_ = table.between_flushes();
  };
  if (store) {
    // A writable handle keeps its store for life: its mutex first, then the
    // gate (the store's order).
    store_ = lock_mutex(store->mutex);
    WriteData& data = store->data;
    for (int tries = 0;; ++tries) {
      if (!data.dirty && data.snapshot && data.snapshot->flushed_since_open()) {
        ReleaseGil unlocked;
        (void)qv::table::reload_outdated(data);
      }
      if (!data.snapshot) break;
      take_between(*data.snapshot);
      // A flush between the reload and the gate: once more, a few times.
      if (data.dirty || !data.snapshot->flushed_since_open() || tries == 2) break;
      between_.release();
    }
    if (columns && qv::table::view_is_snapshot(data)) {
      // A clean store's view is its snapshot: the call reads that alone and
      // lets the store go, so that other calls of the table (small reads,
      // opens, changes) run beside a long read.  A flush still waits for
      // the gate's reading side that the call keeps.
      pin_.snapshot = data.snapshot;
      store_.unlock();
    } else if (reads.name || reads.all) {
      // The columns the call reads are taken as they are now (their
      // buffered cells by reference count) and the store is let go: other
      // reads and changes of the table run beside this one, and a change
      // made meanwhile changes a copy of its own, not what this call reads.
      // The gate's reading side stays, so no flush patches the files it
      // reads until it ends.
      if (reads.all) {
        view_ = qv::table::take_view_all(data);
      } else {
        std::vector<std::uint64_t> cols;
        const auto& described = data.writable.desc().columns;
        for (std::uint64_t col = 0; col < described.size(); ++col) {
          if (described[col].name == *reads.name) {
            cols.push_back(col);
            break;
          }
        }
        view_ = qv::table::take_view(data, cols);
      }
      if (view_->detached()) {
        pin_.view = &*view_;
        store_.unlock();
      } else {
        view_.reset();
        pin_.data = &data;
      }
    } else {
      pin_.data = &data;
    }
  } else {
    take_between(*snapshot);
    if (snapshot->flushed_since_open()) {
      // The handle reopens its own at its next refresh check; this call
      // reads the table as the flush left it.
      ReleaseGil unlocked;
      if (auto opened = open_unlocked(snapshot->path(), true)) snapshot = std::move(*opened);
    }
    pin_.snapshot = std::move(snapshot);
  }
  pin_.handle = &handle;
  pin_source(pin_);
  pinned_ = true;
  return true;
}

// The handle's read snapshot, or null for a writable handle.
SnapshotRef read_only_snapshot(TableHandle& handle) {
  SourceHold hold = hold_source(handle);
  return hold.writable() ? nullptr : hold.snapshot;
}

ReadResult<RecordValue> slice_cell(RecordValue cell, const std::vector<std::int64_t>& blc,
                                   const std::vector<std::int64_t>& trc,
                                   const std::vector<std::int64_t>& inc, std::uint64_t row) {
  const ArrayValue* array = cell.as_array();
  if (array == nullptr || (blc.empty() && trc.empty())) return cell;
  auto sliced = qv::table::slice_array_value_inc(*array, blc, trc, inc);
  if (!sliced) return ColumnReadError::slice_read(sliced.error(), row);
  return RecordValue(std::move(*sliced));
}

ReadResult<std::uint64_t> col_index(TableHandle& handle, std::string_view name) {
  SourceHold hold = hold_source(handle);
  if (hold.view != nullptr) {
    // The call took the column it reads by this name, when there was one.
    for (const qv::table::StoreView::Column& column : hold.view->columns) {
      if (column.desc.name == name) return column.index;
    }
    return ColumnReadError::no_such_column(name);
  }
  const TableDesc& desc = hold.data != nullptr ? hold.data->writable.desc() : hold.snapshot->desc();
  const std::uint64_t count = desc.columns.size();
  // Callers that go through many columns mostly go in table order (an
  // import puts one column after the other): the column after the last one
  // found is tried first, so that such a walk costs one step per column
  // instead of a scan each.  Column names are unique in a table (creation
  // and addcols refuse a second column of a name), so the column found there
  // is the one a scan would find.
  const std::uint64_t hint = handle.col_hint_.load(std::memory_order_relaxed);
  if (hint < count && desc.columns[hint].name == name) {
    handle.col_hint_.store(hint + 1, std::memory_order_relaxed);
    return hint;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (desc.columns[i].name == name) {
      handle.col_hint_.store(i + 1, std::memory_order_relaxed);
      return i;
    }
  }
  return ColumnReadError::no_such_column(name);
}

std::optional<std::uint64_t> column_of(TableHandle& handle, std::string_view column) {
  ReadResult<std::uint64_t> col = col_index(handle, column);
  if (!col) {
    col.error().raise();
    return std::nullopt;
  }
  return *col;
}

ReadResult<RecordValue> read_cell(TableHandle& handle, std::uint64_t col, std::uint64_t row) {
  SourceHold hold = hold_source(handle);
  if (hold.writable()) {
    const qv::table::StoreView& view = hold.view_of(col);
    const std::uint64_t nrow = qv::table::view_rows(view, col);
    if (row >= nrow) return ColumnReadError::row_out_of_range(row, nrow);
    return engine_result(qv::table::merged_cell(view, col, row));
  }
  const std::uint64_t nrow = hold.snapshot->nrow();
  if (row >= nrow) return ColumnReadError::row_out_of_range(row, nrow);
  auto read = hold.snapshot->getcell(col, row);
  if (!read) return from_engine(read.error());
  return std::move(*read);
}

ReadResult<std::vector<RecordValue>> read_col(TableHandle& handle, std::uint64_t col, std::uint64_t start,
                                              std::uint64_t count, std::uint64_t step) {
  SourceHold hold = hold_source(handle);
  if (!hold.writable()) {
    if (range_end(start, count, step) > hold.snapshot->nrow()) {
      return range_out_of_range(start, range_end(start, count, step), hold.snapshot->nrow());
    }
    // The read finishes on this snapshot even when the handle reopens its
    // own meanwhile.
    let_source_go(hold);
    auto read = hold.snapshot->getcol(col, start, count, step);
    if (!read) return from_engine(read.error());
    return std::move(*read);
  }
  const qv::table::StoreView& view = hold.view_of(col);
  const std::uint64_t nrow = qv::table::view_rows(view, col);
  const std::uint64_t end = range_end(start, count, step);
  if (end > nrow) return range_out_of_range(start, end, nrow);
  return engine_result(qv::table::merged_col(view, qv::table::merged_range(view, col, start, count, step)));
}

ReadResult<std::vector<RecordValue>> read_colslice(TableHandle& handle, std::uint64_t col,
                                                   const std::vector<std::int64_t>& blc,
                                                   const std::vector<std::int64_t>& trc,
                                                   const std::vector<std::int64_t>& inc,
                                                   std::uint64_t start, std::uint64_t count,
                                                   std::uint64_t step) {
  if (qv::table::slice_reads_whole(blc, trc)) return read_col(handle, col, start, count, step);
  SourceHold hold = hold_source(handle);
  std::vector<RecordValue> values;
  if (hold.writable()) {
    const qv::table::StoreView& view = hold.view_of(col);
    const std::uint64_t nrow = qv::table::view_rows(view, col);
    const std::uint64_t end = range_end(start, count, step);
    if (end > nrow) return range_out_of_range(start, end, nrow);
    values.reserve(count);
    // Where every row lies on disk, a row that is not buffered is cut by
    // the engine, which reads only what the slice covers.
    const std::optional<qv::table::MergedRange> stored = qv::table::stored_overlay(view, col, start, count, step);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t row = stepped_row(start, k, step);
      if (stored && (stored->pending == nullptr || !stored->pending->written.contains(row))) {
        auto cut = view.snapshot->getcellslice_inc(*stored->disk, row, blc, trc, inc);
        if (!cut) return ColumnReadError::slice_read(cut.error(), row);
        values.push_back(std::move(*cut));
        continue;
      }
      QV_ASSIGN_OR_RETURN(RecordValue cell, engine_result(qv::table::merged_cell(view, col, row)));
      QV_ASSIGN_OR_RETURN(RecordValue cut, slice_cell(std::move(cell), blc, trc, inc, row));
      values.push_back(std::move(cut));
    }
    return values;
  }
  if (range_end(start, count, step) > hold.snapshot->nrow()) {
    return range_out_of_range(start, range_end(start, count, step), hold.snapshot->nrow());
  }
  values.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t row = stepped_row(start, k, step);
    auto read = hold.snapshot->getcellslice_inc(col, row, blc, trc, inc);
    if (!read) return ColumnReadError::slice_read(read.error(), row);
    values.push_back(std::move(*read));
  }
  return values;
}

namespace {

// getcellslice's cut cell: whole cells for a corner of -1; the row is
// checked against either handle's rows (a file's own refusal of a row past
// them would speak of its buckets).
ReadResult<RecordValue> read_cellslice(TableHandle& handle, std::uint64_t col, std::uint64_t row,
                                       const std::vector<std::int64_t>& blc,
                                       const std::vector<std::int64_t>& trc) {
  if (qv::table::slice_reads_whole(blc, trc)) return read_cell(handle, col, row);
  const std::vector<std::int64_t> no_strides;
  SourceHold hold = hold_source(handle);
  if (hold.writable()) {
    const qv::table::StoreView& view = hold.view_of(col);
    const std::uint64_t nrow = qv::table::view_rows(view, col);
    if (row >= nrow) return ColumnReadError::row_out_of_range(row, nrow);
    QV_ASSIGN_OR_RETURN(RecordValue cell, engine_result(qv::table::merged_cell(view, col, row)));
    return slice_cell(std::move(cell), blc, trc, no_strides, row);
  }
  if (row >= hold.snapshot->nrow()) return ColumnReadError::row_out_of_range(row, hold.snapshot->nrow());
  auto read = hold.snapshot->getcellslice_inc(col, row, blc, trc, no_strides);
  if (!read) return ColumnReadError::slice_read(read.error(), row);
  return std::move(*read);
}

// ---------------------------------------------------------------------------
// Argument conversions

constexpr const char* kIncMessage =
    "getcolslice/getcolslicenp inc must be a sequence of ints (strides) or an int (legacy quorvel "
    "startrow)";

}  // namespace

std::optional<std::vector<std::int64_t>> split_inc_startrow_nrow(PyObject* inc,
                                                                 std::int64_t& startrow,
                                                                 std::int64_t& nrow) {
  if (inc == nullptr || inc == Py_None) return std::vector<std::int64_t>{};
  if (std::optional<std::vector<std::int64_t>> strides = to_i64_list(inc)) return strides;
  PyErr_Clear();
  if (std::optional<std::int64_t> legacy_start = to_i64(inc)) {
    nrow = startrow;
    startrow = *legacy_start;
    return std::vector<std::int64_t>{};
  }
  PyErr_Clear();
  type_error(kIncMessage);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Python methods

namespace {

// Runs a reader with the interpreter lock released.
template <class F>
auto without_gil(F&& read) {
  ReleaseGil unlocked;
  return read();
}

// The handle's column result of `cells`, or the read's error raised; cells
// of differing shapes make no one array and are refused (getvarcol reads
// them).
PyObject* column_result(std::string_view column, const ReadResult<std::vector<RecordValue>>& cells) {
  if (!cells) return cells.error().raise_for(column);
  if (!convert::cells_share_shape(column, *cells)) return nullptr;
  return convert::column_to_python(*cells);
}

// The cell read, or the read's error raised, naming `column` when one
// column's reader asks (a row's reader names none).
PyObject* cell_result(const ReadResult<RecordValue>& cell, std::string_view column = {}) {
  if (!cell) return cell.error().raise_for(column);
  return convert::cell_to_py(*cell);
}

// The view's range of a writable handle's column when a raw read of the
// stored files with the written cells laid over it serves the read; none
// for a read-only handle or when the general path must.
std::optional<qv::table::MergedRange> raw_overlay_of(SourceHold& hold, std::uint64_t col,
                                                     const RowRange& range) {
  if (!hold.writable()) return std::nullopt;
  return qv::table::raw_overlay(hold.view_of(col), col, range.start, range.count, range.step);
}

// Lays the written cells of `view` over the array `filled` that a raw fill
// of it (cut to `slice` when given) has just made or filled.  The cells are
// the view's, which no change touches; where the caller holds the store,
// its waiters never hold the interpreter lock, so the copy may release it.
void lay_over(const qv::table::MergedRange& view, const qv::table::RawSlice* slice, PyObject* filled) {
  if (view.pending->written.empty()) return;
  auto* out = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(filled)));
  ReleaseGil unlocked;
  qv::table::overlay_written(view, slice, out);
}

// getcol's fast path on a writable handle: the rows that lie on disk are
// filled raw from the store's snapshot, then its written cells are copied
// over them, all under the store's lock.  None: take the general path;
// nullptr: an exception is set.
std::optional<PyObject*> getcol_overlay(TableHandle& handle, std::uint64_t col, const RowRange& range) {
  SourceHold hold = hold_source(handle);
  const std::optional<qv::table::MergedRange> view = raw_overlay_of(hold, col, range);
  if (!view) return std::nullopt;
  std::optional<PyObject*> filled =
      getcol_raw(*hold.view_of(col).snapshot, *view->disk, range.start, range.count, range.step);
  if (filled && *filled != nullptr) lay_over(*view, nullptr, *filled);
  return filled;
}

// The same for a String column: the list of the stored texts, with the
// written cells put in their places.
std::optional<PyObject*> getcol_texts_overlay(TableHandle& handle, std::uint64_t col, const RowRange& range) {
  SourceHold hold = hold_source(handle);
  if (!hold.writable()) return std::nullopt;
  const qv::table::StoreView& store_view = hold.view_of(col);
  const std::optional<qv::table::MergedRange> view =
      qv::table::stored_overlay(store_view, col, range.start, range.count, range.step);
  if (!view || store_view.column(col)->desc.kind.is_array()) return std::nullopt;
  std::optional<PyObject*> filled =
      getcol_texts_raw(*store_view.snapshot, *view->disk, range.start, range.count, range.step);
  if (!filled || *filled == nullptr) return filled;
  PyRef list(*filled);
  bool ok = true;
  qv::table::for_each_written(*view, [&](std::uint64_t k, const RecordValue& value) {
    if (!ok) return;
    PyObject* item = convert::cell_to_py(value);
    // PyList_SetItem steals the new item and drops the text it replaces.
    ok = item != nullptr && PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), item) == 0;
  });
  if (!ok) return nullptr;
  return list.release();
}

}  // namespace

std::optional<PyObject*> fill_overlay(TableHandle& handle, std::uint64_t col, const RowRange& range,
                                      PyObject* buffer, std::optional<CellCut> cut) {
  SourceHold hold = hold_source(handle);
  const std::optional<qv::table::MergedRange> view = raw_overlay_of(hold, col, range);
  if (!view) return std::nullopt;
  // Cut by the store's description of the column, which the view's cells follow.
  std::optional<qv::table::RawSlice> slice;
  if (cut) {
    const ColumnDesc& desc = hold.view_of(col).column(col)->desc;
    if (!whole_cells(desc, cut->blc, cut->trc, cut->inc)) {
      slice = raw_column_slice(desc, cut->blc, cut->trc, cut->inc);
      if (!slice) return std::nullopt;
    }
  }
  const qv::table::RawSlice* cut_to = slice ? &*slice : nullptr;
  switch (fill_numpy_raw(*hold.view_of(col).snapshot, *view->disk, range.start, range.count, buffer, range.step,
                         cut_to)) {
    case RawFillOutcome::filled:
      break;
    case RawFillOutcome::failed:
      return nullptr;
    case RawFillOutcome::not_handled:
      return std::nullopt;
  }
  // The buffer stays the caller's while the written cells go in: held as the
  // fill held it, so no other fill or read of it runs meanwhile.
  std::optional<convert::ArrayBorrow> borrow =
      convert::ArrayBorrow::take(reinterpret_cast<PyArrayObject*>(buffer), convert::ArrayBorrow::Mode::Exclusive);
  if (!borrow) return nullptr;
  lay_over(*view, cut_to, buffer);
  Py_RETURN_NONE;
}

namespace {

// getcolslice's fast path on a writable handle, as getcol_overlay.
std::optional<PyObject*> getcolslice_overlay(TableHandle& handle, std::uint64_t col,
                                             const std::vector<std::int64_t>& blc,
                                             const std::vector<std::int64_t>& trc,
                                             const std::vector<std::int64_t>& inc, const RowRange& range) {
  SourceHold hold = hold_source(handle);
  const std::optional<qv::table::MergedRange> view = raw_overlay_of(hold, col, range);
  if (!view) return std::nullopt;
  const qv::table::StoreView& store_view = hold.view_of(col);
  const std::optional<qv::table::RawSlice> slice = raw_column_slice(store_view.column(col)->desc, blc, trc, inc);
  if (!slice) return std::nullopt;
  std::optional<PyObject*> filled =
      getcolslice_raw(*store_view.snapshot, *view->disk, blc, trc, inc, range.start, range.count, range.step);
  if (filled && *filled != nullptr) lay_over(*view, &*slice, *filled);
  return filled;
}

// getcell's and getcellslice's fast path for an array column whose cells
// the raw fill serves: the cell, whole (blc and trc empty) or cut to
// blc..trc, copied straight into a new array, reading only the bytes the
// slice covers.  A read-only handle reads its snapshot; a writable one reads
// the stored cell when the row is not buffered, else cuts the buffered
// bytes in memory, under the store's lock.  None: take the general path;
// nullptr: an exception is set.
std::optional<PyObject*> getcell_fast(TableHandle& handle, std::uint64_t col, std::uint64_t row,
                                      const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
  SourceHold hold = hold_source(handle);
  if (!hold.writable()) {
    SnapshotRef snapshot = std::move(hold.snapshot);
    let_source_go(hold);  // the read finishes on this snapshot
    return getcell_raw(*snapshot, col, row, blc, trc);
  }
  const qv::table::StoreView& store_view = hold.view_of(col);
  const qv::table::StoreView::Column* column = store_view.column(col);
  if (column == nullptr) return std::nullopt;
  const ColumnDesc& desc = column->desc;
  if (!desc.kind.is_array() || row >= qv::table::view_rows(store_view, col)) return std::nullopt;
  const std::optional<qv::table::MergedRange> stored = qv::table::stored_overlay(store_view, col, row, 1);
  if (!stored) return std::nullopt;
  bool buffered = false;
  qv::table::for_each_written(*stored, [&](std::uint64_t, const auto&) { buffered = true; });
  if (!buffered) return getcell_raw(*store_view.snapshot, *stored->disk, row, blc, trc);
  // A buffered cell whose bytes are those of the raw fill's cells.
  const std::optional<qv::table::MergedRange> view = qv::table::raw_overlay(store_view, col, row, 1);
  if (!view) return std::nullopt;
  std::optional<qv::table::RawSlice> slice;
  if (!blc.empty() || !trc.empty()) {
    slice = raw_column_slice(desc, blc, trc, {});
    if (!slice) return std::nullopt;
  }
  std::optional<PyRef> array = convert::empty_for_column(desc.data_type, slice ? slice->shape : qv::table::raw_cell_shape(desc));
  if (!array) return std::nullopt;
  if (!*array) return nullptr;
  lay_over(*view, slice ? &*slice : nullptr, array->get());
  return array->release();
}

PyObject* getcol_impl(TableHandle& handle, std::string_view name, std::int64_t startrow,
                      std::int64_t nrow, std::uint64_t step = 1) {
  ReadCall call;
  if (!call.begin(handle, true, /*columns=*/true, {.name = name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, name);
  if (!col) return nullptr;
  const std::optional<RowRange> found = read_range(startrow, nrow, handle.row_count(), step, name);
  if (!found) return nullptr;
  const RowRange range = *found;

  // An empty range is an empty array of the column's dtype and cell shape
  // (rows, then a fixed cell shape), without reading.  A read-only handle
  // refuses a range past its rows as a writable one does.
  std::optional<DataType> type;
  std::vector<std::uint64_t> empty_shape{0};
  SnapshotRef snapshot;  // kept for the raw fill, which finishes on it
  {
    SourceHold hold = hold_source(handle);
    const ColumnDesc* described = nullptr;
    if (!hold.writable()) {
      if (*col < hold.snapshot->desc().columns.size()) described = &hold.snapshot->desc().columns[*col];
    } else if (const qv::table::StoreView::Column* column = hold.view_of(*col).column(*col)) {
      described = &column->desc;
    }
    if (described != nullptr) {
      type = described->data_type;
      if (const std::vector<std::int64_t>* fixed = described->fixed_shape()) {
        for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
          empty_shape.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(*axis, 0)));
        }
      }
    }
    const std::uint64_t nrow = hold.writable() ? qv::table::view_rows(hold.view_of(*col), *col) : hold.snapshot->nrow();
    const std::uint64_t end = range_end(range.start, range.count, range.step);
    if (end > nrow) return range_out_of_range(range.start, end, nrow).raise_for(name);
    if (!hold.writable()) snapshot = hold.snapshot;
  }
  if (type && range.count == 0) {
    std::optional<PyRef> zeros = convert::zeros_for_column(*type, empty_shape);
    if (zeros && !*zeros) return nullptr;
    if (zeros) return zeros->release();
    if (*type == DataType::String && empty_shape.size() == 1) return PyList_New(0);
  }
  if (snapshot) {
    std::optional<PyObject*> filled = getcol_raw(*snapshot, *col, range.start, range.count, range.step);
    if (!filled && type == DataType::String) {
      filled = getcol_texts_raw(*snapshot, *col, range.start, range.count, range.step);
    }
    if (filled) return *filled;
  } else if (range.count > 0) {
    std::optional<PyObject*> filled = getcol_overlay(handle, *col, range);
    if (!filled) filled = getcol_texts_overlay(handle, *col, range);
    if (filled) return *filled;
  }

  auto cells = without_gil([&] { return read_col(handle, *col, range.start, range.count, range.step); });
  return column_result(name, cells);
}

constexpr const char* kGetcolParams[] = {"column", "startrow", "nrow", "_rowincr"};
constexpr Signature kGetcolSig{"getcol", kGetcolParams, 1};

constexpr const char* kGetcolsliceParams[] = {"column",   "blc",  "trc",    "inc",
                                              "startrow", "nrow", "rowincr"};
constexpr Signature kGetcolsliceSig{"getcolslice", kGetcolsliceParams, 3};

constexpr const char* kGetcellParams[] = {"column", "row"};
constexpr Signature kGetcellSig{"getcell", kGetcellParams, 2};

constexpr const char* kGetcellsliceParams[] = {"column", "row", "blc", "trc"};
constexpr Signature kGetcellsliceSig{"getcellslice", kGetcellsliceParams, 4};

constexpr const char* kGetvarcolParams[] = {"column", "startrow", "nrow"};
constexpr Signature kGetvarcolSig{"getvarcol", kGetvarcolParams, 1};

}  // namespace

PyObject* table_getcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetcolSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  std::int64_t rowincr = 1;
  if (!convert_arg(*bound, 1, to_i64, startrow) || !convert_arg(*bound, 2, to_i64, nrow) ||
      !convert_arg(*bound, 3, to_i64, rowincr)) {
    return nullptr;
  }
  std::optional<std::uint64_t> step = row_step(rowincr);
  if (!step) return nullptr;
  const ShrinkWatch watch;
  return watch.checked(handle_of(self), getcol_impl(handle_of(self), *name, startrow, nrow, *step));
}

PyObject* table_getcolslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetcolsliceSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::vector<std::int64_t> blc;
  std::vector<std::int64_t> trc;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  std::int64_t rowincr = 1;
  if (!convert_arg(*bound, 1, to_i64_list, blc) || !convert_arg(*bound, 2, to_i64_list, trc) ||
      !convert_arg(*bound, 4, to_i64, startrow) || !convert_arg(*bound, 5, to_i64, nrow) ||
      !convert_arg(*bound, 6, to_i64, rowincr)) {
    return nullptr;
  }
  std::optional<std::vector<std::int64_t>> inc = split_inc_startrow_nrow(bound->get(3), startrow, nrow);
  if (!inc) return nullptr;
  std::optional<std::uint64_t> step = row_step(rowincr);
  if (!step) return nullptr;

  TableHandle& handle = handle_of(self);
  ReadCall call;
  if (!call.begin(handle, true, /*columns=*/true, {.name = *name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, *name);
  if (!col) return nullptr;
  const std::optional<RowRange> found = read_range(startrow, nrow, handle.row_count(), *step, *name);
  if (!found) return nullptr;
  const RowRange range = *found;
  const ShrinkWatch watch;
  if (SnapshotRef snapshot = read_only_snapshot(handle)) {
    const std::uint64_t end = range_end(range.start, range.count, range.step);
    if (end > snapshot->nrow()) return range_out_of_range(range.start, end, snapshot->nrow()).raise_for(*name);
    if (std::optional<PyObject*> raw =
            getcolslice_raw(*snapshot, *col, blc, trc, *inc, range.start, range.count, range.step)) {
      return watch.checked(handle, *raw);
    }
  } else if (range.count > 0) {
    if (std::optional<PyObject*> raw = getcolslice_overlay(handle, *col, blc, trc, *inc, range)) {
      return watch.checked(handle, *raw);
    }
  }
  auto cells = without_gil([&] {
    return read_colslice(handle, *col, blc, trc, *inc, range.start, range.count, range.step);
  });
  return watch.checked(handle, column_result(*name, cells));
}

PyObject* table_getcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetcellSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::int64_t given_row = 0;
  if (!convert_arg(*bound, 1, to_i64, given_row)) return nullptr;

  TableHandle& handle = handle_of(self);
  ReadCall call;
  if (!call.begin(handle, true, false, {.name = *name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, *name);
  if (!col) return nullptr;
  std::optional<std::uint64_t> from_end = row_or_raise(given_row, handle.row_count(), PyExc_ValueError, *name);
  if (!from_end) return nullptr;
  const std::uint64_t row = *from_end;
  const ShrinkWatch watch;
  if (std::optional<PyObject*> fast = getcell_fast(handle, *col, row, {}, {})) return watch.checked(handle, *fast);
  return watch.checked(handle, cell_result(read_cell(handle, *col, row), *name));
}

PyObject* table_getcellslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetcellsliceSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::int64_t given_row = 0;
  std::vector<std::int64_t> blc;
  std::vector<std::int64_t> trc;
  if (!convert_arg(*bound, 1, to_i64, given_row) || !convert_arg(*bound, 2, to_i64_list, blc) ||
      !convert_arg(*bound, 3, to_i64_list, trc)) {
    return nullptr;
  }

  TableHandle& handle = handle_of(self);
  ReadCall call;
  if (!call.begin(handle, true, false, {.name = *name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, *name);
  if (!col) return nullptr;
  std::optional<std::uint64_t> from_end = row_or_raise(given_row, handle.row_count(), PyExc_ValueError, *name);
  if (!from_end) return nullptr;
  const std::uint64_t row = *from_end;
  const ShrinkWatch watch;
  // A corner of -1 means the whole cell.
  const bool whole = qv::table::slice_reads_whole(blc, trc);
  const std::vector<std::int64_t> none;
  if (std::optional<PyObject*> fast = getcell_fast(handle, *col, row, whole ? none : blc, whole ? none : trc)) {
    return watch.checked(handle, *fast);
  }
  return watch.checked(handle, cell_result(read_cellslice(handle, *col, row, blc, trc), *name));
}

PyObject* table_getvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetvarcolSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  if (!convert_arg(*bound, 1, to_i64, startrow) || !convert_arg(*bound, 2, to_i64, nrow)) {
    return nullptr;
  }

  // No refresh check: the handle reads the snapshot it has.
  TableHandle& handle = handle_of(self);
  ReadCall call;
  if (!call.begin(handle, false, false, {.name = *name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, *name);
  if (!col) return nullptr;
  const std::optional<RowRange> found = read_range(startrow, nrow, handle.row_count(), 1, *name);
  if (!found) return nullptr;
  const RowRange range = *found;
  const ShrinkWatch watch;
  PyRef rows(PyDict_New());
  if (!rows) return nullptr;
  for (std::uint64_t k = 0; k < range.count; ++k) {
    PyRef value(cell_result(read_cell(handle, *col, range.start + k), *name));
    if (!value) return nullptr;
    const std::string key = fmt::format("r{}", k + 1);
    if (PyDict_SetItemString(rows.get(), key.c_str(), value.get()) < 0) return nullptr;
  }
  return watch.checked(handle, rows.release());
}

PyObject* table_getitem(PyObject* self, PyObject* key) {
  PyRef keep = PyRef::borrow(self);  // the handle stays alive for the whole call
  TableHandle& handle = handle_of(self);
  if (PyUnicode_Check(key)) {
    std::optional<std::string_view> name = to_str(key);
    if (!name) return nullptr;
    const ShrinkWatch watch;
    return watch.checked(handle, getcol_impl(handle, *name, 0, -1));
  }
  ReadCall call;
  if (!call.begin(handle, false, false, {.all = true})) return nullptr;
  const long number = PyLong_AsLong(key);
  if (number == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return type_error("table key must be a column name (str) or a row number (int)");
  }
  // A negative row counts from the end, as in every Python sequence.
  const std::uint64_t count = handle.row_count();
  std::optional<std::uint64_t> from_end = row_or_raise(number, count, PyExc_IndexError);
  if (!from_end) return nullptr;
  const std::uint64_t row = *from_end;
  // The names of the columns as the call took them (every column of a
  // writable handle's view, in order).
  std::vector<std::string> names;
  if (const PinnedSource* pin = pinned_source(handle); pin != nullptr && pin->view != nullptr) {
    for (const qv::table::StoreView::Column& column : pin->view->columns) names.push_back(column.desc.name);
  } else {
    for (ColumnDesc& column : handle.desc().columns) names.push_back(std::move(column.name));
  }
  const ShrinkWatch watch;
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (std::uint64_t col = 0; col < names.size(); ++col) {
    PyRef value(cell_result(read_cell(handle, col, row)));
    if (!value) return nullptr;
    PyRef name(text_to_py(names[col]));
    if (!name || PyDict_SetItem(out.get(), name.get(), value.get()) < 0) return nullptr;
  }
  return watch.checked(handle, out.release());
}

// ---------------------------------------------------------------------------
// Docstrings

}  // namespace qv::python::tables
