// Raw NumPy fills: the buffer checks, the copy with the interpreter lock
// released, and the methods getcolnp and getcolslicenp.
#include "tables/columns/raw_fill.h"

#include "core/numpy_api.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "convert/borrow.h"
#include "convert/column.h"
#include "convert/ndarray.h"
#include "convert/to_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "table/raw_fill.h"
#include "table/slice_corners.h"
#include "tables/columns/column_read.h"
#include "tables/columns/shrink_watch.h"

namespace qv::python::tables {

namespace {

// Arrays of at most this many elements are made before the row count is
// checked: they cost nothing worth guarding.
constexpr std::uint64_t kSmallFillElements = 4096;

// The buffer of a raw fill: a writeable NumPy array of exactly `type_num`,
// contiguous in either order, with memory, of exactly `elements` elements.
PyArrayObject* usable_buffer(PyObject* buffer, int type_num, std::uint64_t elements) {
  if (!convert::is_array_of(buffer, type_num)) return nullptr;
  auto* arr = reinterpret_cast<PyArrayObject*>(buffer);
  if (PyArray_BYTES(arr) == nullptr) return nullptr;
  if (!PyArray_IS_C_CONTIGUOUS(arr) && !PyArray_IS_F_CONTIGUOUS(arr)) return nullptr;
  // A buffer that cannot be written is refused by the general path's checks.
  if (!PyArray_ISWRITEABLE(arr)) return nullptr;
  if (static_cast<std::uint64_t>(PyArray_SIZE(arr)) != elements) return nullptr;
  return arr;
}

}  // namespace

RawFillOutcome fill_numpy_raw(const qv::table::Table& snapshot, std::uint64_t column, std::uint64_t first,
                              std::uint64_t nrow, PyObject* buffer, std::uint64_t step,
                              const qv::table::RawSlice* slice) {
  const ColumnDesc& desc = snapshot.desc().columns[column];
  const std::optional<std::uint64_t> per_cell =
      slice != nullptr ? std::optional(slice->elements()) : qv::table::raw_cell_elements(desc);
  const std::optional<std::uint64_t> size = qv::table::raw_element_size(desc.data_type);
  const std::optional<int> type_num = convert::column_type_num(desc.data_type);
  if (!per_cell || !size || !type_num) return RawFillOutcome::not_handled;
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(nrow, *per_cell, &elements) || __builtin_mul_overflow(elements, *size, &bytes)) {
    return RawFillOutcome::not_handled;
  }
  PyArrayObject* arr = usable_buffer(buffer, *type_num, elements);
  if (arr == nullptr) return RawFillOutcome::not_handled;
  // Held for writing until the copy is done: no other fill or read of this
  // memory runs meanwhile.
  std::optional<convert::ArrayBorrow> borrow = convert::ArrayBorrow::take(arr, convert::ArrayBorrow::Mode::Exclusive);
  if (!borrow) return RawFillOutcome::failed;

  std::uint64_t cells_done = 0;
  qv::table::RawCopyRequest request = qv::table::raw_copy_request(
      snapshot, column, first, nrow, *per_cell, *size,
      std::span(reinterpret_cast<std::uint8_t*>(PyArray_BYTES(arr)), static_cast<std::size_t>(bytes)), &cells_done);
  request.row_step = step;
  request.slice = slice;

  std::string failure;  // formed without the interpreter lock, raised with it
  bool ok = true;
  {
    ReleaseGil unlocked(bytes >= kReleaseGilFrom);
    auto copied = qv::table::raw_copy_column(request);
    if (!copied) {
      ok = false;
      failure = copied.error().message();
    }
  }
  if (ok) return RawFillOutcome::filled;
  err(std::string_view(failure));
  return RawFillOutcome::failed;
}

namespace {

// A new array of `shape` filled raw (cut to `slice` when given).  None:
// take the general path; nullptr: an exception is set.
std::optional<PyObject*> new_filled(const qv::table::Table& snapshot, std::uint64_t column, std::uint64_t start,
                                    std::uint64_t count, std::uint64_t step, std::span<const std::uint64_t> shape,
                                    const qv::table::RawSlice* slice) {
  // A row count the files do not hold is refused before it sizes a large
  // array; a small one is refused by the fill itself, with the same error.
  std::uint64_t elements = 1;  // capped just past kSmallFillElements
  for (std::uint64_t n : shape) {
    if (n == 0) {
      elements = 0;
      break;
    }
    elements = n > kSmallFillElements ? kSmallFillElements + 1
                                      : std::min(elements * n, kSmallFillElements + 1);
  }
  if (elements > kSmallFillElements) {
    std::optional<Result<void, TableReadError>> rows;
    {
      ReleaseGil unlocked(qv::table::raw_rows_pending(snapshot));
      rows.emplace(qv::table::raw_check_rows(snapshot, column));
    }
    if (!*rows) return err(std::string_view(rows->error().message()));
  }
  // The fill writes every element or fails, so the array starts unfilled.
  std::optional<PyRef> array = convert::empty_for_column(snapshot.desc().columns[column].data_type, shape);
  if (!array) return std::nullopt;
  if (!*array) return nullptr;
  switch (fill_numpy_raw(snapshot, column, start, count, array->get(), step, slice)) {
    case RawFillOutcome::filled:
      return array->release();
    case RawFillOutcome::failed:
      return nullptr;
    case RawFillOutcome::not_handled:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PyObject*> getcol_raw(const qv::table::Table& snapshot, std::uint64_t column, std::uint64_t start,
                                    std::uint64_t count, std::uint64_t step) {
  if (range_end(start, count, step) > snapshot.nrow() || !snapshot.raw_column_supported(column)) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> shape{count};
  const std::vector<std::uint64_t> cell = qv::table::raw_cell_shape(snapshot.desc().columns[column]);
  shape.insert(shape.end(), cell.begin(), cell.end());
  return new_filled(snapshot, column, start, count, step, shape, nullptr);
}

std::optional<PyObject*> getcell_raw(const qv::table::Table& snapshot, std::uint64_t column, std::uint64_t row,
                                     const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
  std::optional<qv::table::RawCell> cell;
  {
    // A column without a fixed shape looks up the cell's shape under the
    // flush gate, which is never waited for with the interpreter lock held.
    ReleaseGil unlocked(column < snapshot.desc().columns.size() && !snapshot.raw_column_supported(column));
    cell = qv::table::raw_cell_of(snapshot, column, row, blc, trc, {});
  }
  if (!cell) return std::nullopt;
  return new_filled(snapshot, column, row, 1, 1, cell->shape, cell->slice ? &*cell->slice : nullptr);
}

std::optional<qv::table::RawSlice> raw_column_slice(const ColumnDesc& desc, const std::vector<std::int64_t>& blc,
                                                    const std::vector<std::int64_t>& trc,
                                                    const std::vector<std::int64_t>& inc) {
  const std::vector<std::int64_t>* fixed = desc.fixed_shape();
  if (!desc.kind.is_array() || fixed == nullptr) return std::nullopt;
  std::vector<std::uint64_t> cell_shape;
  for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
    if (*axis < 1) return std::nullopt;
    cell_shape.push_back(static_cast<std::uint64_t>(*axis));
  }
  return qv::table::raw_slice_of(cell_shape, blc, trc, inc);
}

std::optional<PyObject*> getcol_texts_raw(const qv::table::Table& snapshot, std::uint64_t column,
                                          std::uint64_t start, std::uint64_t count, std::uint64_t step) {
  if (range_end(start, count, step) > snapshot.nrow()) return std::nullopt;
  qv::table::TextCells texts;
  std::optional<Result<bool, TableReadError>> read;
  {
    ReleaseGil unlocked;
    read.emplace(qv::table::raw_copy_texts(snapshot, column, start, count, step, texts));
  }
  if (!*read) return err(std::string_view(read->error().message()));
  if (!**read) return std::nullopt;
  return convert::text_list(texts.bytes, texts.ends, texts.ascii);
}

std::optional<PyObject*> getcolslice_raw(const qv::table::Table& snapshot, std::uint64_t column,
                                         const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                         const std::vector<std::int64_t>& inc, std::uint64_t start,
                                         std::uint64_t count, std::uint64_t step) {
  if (count == 0 || range_end(start, count, step) > snapshot.nrow() || !snapshot.raw_column_supported(column)) {
    return std::nullopt;
  }
  const ColumnDesc& desc = snapshot.desc().columns[column];
  std::optional<qv::table::RawSlice> slice = raw_column_slice(desc, blc, trc, inc);
  if (!slice) return std::nullopt;
  std::vector<std::uint64_t> shape{count};
  shape.insert(shape.end(), slice->shape.begin(), slice->shape.end());
  return new_filled(snapshot, column, start, count, step, shape, &*slice);
}

namespace {

// The handle's read snapshot, or null for a writable handle.  The handle's
// lock is held only while the reference is taken.
SnapshotRef snapshot_of(TableHandle& handle) {
  if (const PinnedSource* pin = pinned_source(handle)) return pin->snapshot;
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const SnapshotRef* snapshot = handle.inner_.snapshot()) return *snapshot;
  return nullptr;
}

// Whether a read-only handle's snapshot holds every row of `range`, as the
// writable handle's reads check theirs; false with the refusal raised (a
// file's own refusal of a row past them would speak of its buckets).
bool snapshot_covers(const SnapshotRef& snapshot, const RowRange& range, std::string_view column) {
  if (!snapshot) return true;
  const std::uint64_t end = range_end(range.start, range.count, range.step);
  if (end <= snapshot->nrow()) return true;
  range_out_of_range(range.start, end, snapshot->nrow()).raise_for(column);
  return false;
}

// The general path: the cells read as values (the interpreter lock released
// for the read) and copied into the buffer by its dtype.  Elements per cell:
// the product of the first Array cell's shape (0 counting as 1), else 1.
template <class Read>
PyObject* fill_from_cells(std::string_view column, PyObject* buffer, Read&& read) {
  ReadResult<std::vector<RecordValue>> cells = [&] {
    ReleaseGil unlocked;
    return read();
  }();
  if (!cells) return cells.error().raise_for(column);
  if (!convert::cells_share_shape(column, *cells)) return nullptr;
  std::uint64_t per_cell = 1;
  for (const RecordValue& cell : *cells) {
    if (const ArrayValue* array = cell.as_array()) {
      std::uint64_t n = 1;
      for (std::uint32_t axis : array->shape) n *= axis;
      per_cell = n == 0 ? 1 : n;
      break;
    }
  }
  if (!convert::fill_buffer_by_dtype(buffer, *cells, per_cell)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

bool whole_cells(const ColumnDesc& column, const std::vector<std::int64_t>& blc,
                 const std::vector<std::int64_t>& trc, const std::vector<std::int64_t>& inc) {
  if (blc.empty() && trc.empty()) return true;
  if (!column.kind.is_array()) return true;
  if (qv::table::slice_reads_whole(blc, trc)) return true;
  const std::vector<std::int64_t>* fixed = column.fixed_shape();
  if (fixed == nullptr) return false;
  const std::size_t k = fixed->size();
  if (blc.size() != k || trc.size() != k) return false;
  for (std::size_t i = 0; i < k; ++i) {
    const std::int64_t stored = (*fixed)[k - 1 - i];  // NumPy order is the stored order reversed
    const std::int64_t length = stored < 0 ? 0 : stored;
    if (blc[i] != 0 || trc[i] != length - 1) return false;
    if (i < inc.size() && inc[i] >= 2) return false;
  }
  return true;
}

namespace {

// The raw fill of a caller's buffer when the handle has a snapshot and the
// column qualifies, each cell cut to `slice` when given.  None: take the
// general path; nullptr: an exception is set.
std::optional<PyObject*> fill_raw(const SnapshotRef& snapshot, std::uint64_t col, const RowRange& range,
                                  PyObject* buffer, const qv::table::RawSlice* slice = nullptr) {
  if (!snapshot || !snapshot->raw_column_supported(col)) return std::nullopt;
  switch (fill_numpy_raw(*snapshot, col, range.start, range.count, buffer, range.step, slice)) {
    case RawFillOutcome::filled:
      Py_RETURN_NONE;
    case RawFillOutcome::failed:
      return nullptr;
    case RawFillOutcome::not_handled:
      break;
  }
  return std::nullopt;
}

constexpr const char* kGetcolnpParams[] = {"column", "buf", "startrow", "nrow"};
constexpr Signature kGetcolnpSig{"getcolnp", kGetcolnpParams, 2};

constexpr const char* kGetcolslicenpParams[] = {"column", "buf", "blc", "trc", "inc", "startrow", "nrow", "rowincr"};
constexpr Signature kGetcolslicenpSig{"getcolslicenp", kGetcolslicenpParams, 4};

}  // namespace

PyObject* table_getcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetcolnpSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  PyObject* buffer = bound->get(1);
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  if (!convert_arg(*bound, 2, to_i64, startrow) || !convert_arg(*bound, 3, to_i64, nrow)) return nullptr;

  PyRef keep = PyRef::borrow(self);  // the handle stays alive for the whole call
  TableHandle& handle = handle_of(self);
  ReadCall call;
  if (!call.begin(handle, true, /*columns=*/true, {.name = *name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, *name);
  if (!col) return nullptr;
  const std::optional<RowRange> found = read_range(startrow, nrow, handle.row_count(), 1, *name);
  if (!found) return nullptr;
  const RowRange range = *found;
  const ShrinkWatch watch;
  const SnapshotRef snapshot = snapshot_of(handle);
  if (!snapshot_covers(snapshot, range, *name)) return nullptr;
  std::optional<PyObject*> raw =
      snapshot ? fill_raw(snapshot, *col, range, buffer) : fill_overlay(handle, *col, range, buffer);
  if (raw) return watch.checked(handle, *raw);
  return watch.checked(handle, fill_from_cells(*name, buffer, [&] { return read_col(handle, *col, range.start, range.count); }));
}

PyObject* table_getcolslicenp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetcolslicenpSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::string_view> name = bound->str(0);
  if (!name) return nullptr;
  PyObject* buffer = bound->get(1);
  std::vector<std::int64_t> blc;
  std::vector<std::int64_t> trc;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  std::int64_t rowincr = 1;
  if (!convert_arg(*bound, 2, to_i64_list, blc) || !convert_arg(*bound, 3, to_i64_list, trc) ||
      !convert_arg(*bound, 5, to_i64, startrow) || !convert_arg(*bound, 6, to_i64, nrow) ||
      !convert_arg(*bound, 7, to_i64, rowincr)) {
    return nullptr;
  }
  std::optional<std::vector<std::int64_t>> inc = split_inc_startrow_nrow(bound->get(4), startrow, nrow);
  if (!inc) return nullptr;
  std::optional<std::uint64_t> step = row_step(rowincr);
  if (!step) return nullptr;

  PyRef keep = PyRef::borrow(self);
  TableHandle& handle = handle_of(self);
  ReadCall call;
  if (!call.begin(handle, true, /*columns=*/true, {.name = *name})) return nullptr;
  std::optional<std::uint64_t> col = column_of(handle, *name);
  if (!col) return nullptr;
  const std::optional<RowRange> found = read_range(startrow, nrow, handle.row_count(), *step, *name);
  if (!found) return nullptr;
  const RowRange range = *found;
  const SnapshotRef snapshot = snapshot_of(handle);
  if (!snapshot_covers(snapshot, range, *name)) return nullptr;
  const bool whole = snapshot && *col < snapshot->desc().columns.size() &&
                     whole_cells(snapshot->desc().columns[*col], blc, trc, *inc);
  // A slice that is not whole cells is cut while it is copied.
  std::optional<qv::table::RawSlice> slice;
  if (snapshot && !whole && range.count > 0 && *col < snapshot->desc().columns.size()) {
    slice = raw_column_slice(snapshot->desc().columns[*col], blc, trc, *inc);
  }
  const ShrinkWatch watch;
  if (whole || slice) {
    if (std::optional<PyObject*> raw = fill_raw(snapshot, *col, range, buffer, slice ? &*slice : nullptr)) {
      return watch.checked(handle, *raw);
    }
  } else if (!snapshot && range.count > 0) {
    if (std::optional<PyObject*> raw = fill_overlay(handle, *col, range, buffer, CellCut{blc, trc, *inc})) {
      return watch.checked(handle, *raw);
    }
  }
  return watch.checked(handle, fill_from_cells(*name, buffer, [&] {
    return read_colslice(handle, *col, blc, trc, *inc, range.start, range.count, range.step);
  }));
}

}  // namespace qv::python::tables
