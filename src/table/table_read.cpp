// Cell, column and slice reads from a read snapshot: which data manager
// serves a column, the decoding of one cell from its mapped files, whole
// column reads, and strided slices of array cells.
#include "table/table.h"

#include <algorithm>

#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "table/raw_fill.h"
#include "table/slice_corners.h"
#include "table/storage_manager.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv {

namespace table {

namespace {

// The bytes a read of nrow cells of `col` spans in the data files, at
// least: its fixed width times the rows (a String or variable-shape cell
// counted as one byte, what it takes at the least).
std::uint64_t stored_bytes_at_least(const ColumnDesc& col, std::uint64_t nrow) {
  const std::uint64_t width = raw_element_size(col.data_type).value_or(1) * raw_cell_elements(col).value_or(1);
  std::uint64_t bytes = 0;
  return __builtin_mul_overflow(width, nrow, &bytes) ? std::numeric_limits<std::uint64_t>::max() : bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Column resolution

Result<ColumnSource, TableReadError> Table::column_source(std::uint64_t col) const {
  const auto& columns = dat_.desc.columns;
  const auto& entries = dat_.column_set.columns;
  if (col >= columns.size() || col >= entries.size()) return TableReadError::column_missing(std::to_string(col));
  const ColumnDesc& desc = columns[col];
  const std::uint32_t seq = entries[col].dm_seq;
  // Counted once at open: a scan here made reading every column of a wide
  // table cost the square of its columns.
  const std::uint64_t slot = slots_[col];
  const table::DataManager* dm = dat_.column_set.find_manager(seq);
  const std::string& type = dm != nullptr ? dm->type_name : desc.data_manager_type;
  const StorageManagerOps* ops = find_storage_manager(type);
  if (ops == nullptr || ops->read_cell == nullptr) return TableReadError::no_readable_dm(desc.name, type);
  for (const OpenedManager& opened : managers_) {
    if (opened.seq != seq || opened.ops != ops) continue;
    if (ops->unreadable != nullptr) {
      if (auto why = ops->unreadable(dm)) return TableReadError::no_readable_dm(desc.name, std::string(*why));
    }
    if (opened.rows_to_check != 0) {
      // The check opening left for the first read (the files' own row
      // count needed parsing); after the first time rows_held is cheap.
      const std::optional<std::uint64_t> held = ops->rows_held(opened.files.get());
      if (held && *held < opened.rows_to_check) {
        return TableReadError::rows_not_held(path_.string(), opened.rows_to_check, *held, seq);
      }
    }
    return ColumnSource{ops, opened.files.get(), dm, slot};
  }
  return TableReadError::no_readable_dm(desc.name, std::string(ops->reader_name));
}

std::vector<const OpenedManager*> Table::managers_of(std::string_view type) const {
  std::vector<const OpenedManager*> out;
  for (const OpenedManager& opened : managers_) {
    if (type == "tiled" ? opened.ops->tiled : opened.ops->type_name == type) out.push_back(&opened);
  }
  return out;
}

// ---------------------------------------------------------------------------
// One cell

Result<RecordValue, TableReadError> Table::read_cell_from(const ColumnSource& source, const ColumnDesc& col,
                                                          std::uint64_t row) const {
  return source.ops->read_cell(source, col, row);
}

Result<RecordValue, TableReadError> Table::getcell(std::uint64_t col, std::uint64_t row) const {
  auto hold = gate_->read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, column_source(col));
  return read_cell_from(source, dat_.desc.columns[col], row);
}

Result<std::vector<RecordValue>, TableReadError> Table::getcol(std::uint64_t col, std::uint64_t start,
                                                               std::uint64_t nrow, std::uint64_t step) const {
  auto hold = gate_->read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, column_source(col));
  QV_ASSIGN_OR_RETURN(std::vector<RecordValue> values,
                      source.ops->read_cells(source, dat_.desc.columns[col], start, nrow, step, dat_.nrow));
  if (stored_bytes_at_least(dat_.desc.columns[col], nrow) >= kDropPagesMinBytes) drop_data_file_pages();
  return values;
}

Result<std::optional<std::string>, TableReadError> Table::stored_record_text(std::uint64_t col,
                                                                              std::uint64_t row) const {
  auto hold = gate_->read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, column_source(col));
  if (source.ops->record_text == nullptr) return std::optional<std::string>();
  if (row >= dat_.nrow) return TableReadError::row_out_of_range(dat_.desc.columns[col].name, row);
  QV_ASSIGN_OR_RETURN(std::string text, source.ops->record_text(source, dat_.desc.columns[col], row));
  return std::optional<std::string>(std::move(text));
}

namespace {

// Cells smaller than this are decoded whole and cut: the raw copy's set-up
// costs more than decoding a few thousand bytes.
constexpr std::uint64_t kRawSliceMinBytes = 8192;

// The slice blc..trc by inc of row `row`'s array cell copied straight from
// the stored bytes (only those the slice covers), when the raw fill serves
// the column; none when the general read must serve it (a row past the
// table, a cell never written in a column without a fixed shape, a slice
// that does not fit: the general read reports those).
std::optional<Result<RecordValue, TableReadError>> raw_cellslice(const Table& table, std::uint64_t col,
                                                                 std::uint64_t row,
                                                                 const std::vector<std::int64_t>& blc,
                                                                 const std::vector<std::int64_t>& trc,
                                                                 const std::vector<std::int64_t>& inc) {
  const ColumnDesc& desc = table.desc().columns[col];
  std::optional<RawCell> cell = raw_cell_of(table, col, row, blc, trc, inc);
  if (!cell || !cell->slice) return std::nullopt;
  const RawSlice* slice = &*cell->slice;
  const std::optional<std::uint64_t> size = raw_element_size(desc.data_type);
  std::optional<ArrayData> data = ArrayData::empty_of(desc.data_type);
  if (!size || !data || slice->cell_elements * *size < kRawSliceMinBytes) return std::nullopt;
  std::span<std::uint8_t> bytes;
  std::visit(
      [&](auto& elements) {
        using T = typename std::remove_cvref_t<decltype(elements)>::value_type;
        if constexpr (std::is_trivially_copyable_v<T>) {
          if (sizeof(T) != *size) return;
          elements.resize(static_cast<std::size_t>(slice->elements()));
          bytes = std::span(reinterpret_cast<std::uint8_t*>(elements.data()), elements.size() * sizeof(T));
        }
      },
      static_cast<ArrayDataVariant&>(*data));
  if (bytes.size() != slice->elements() * *size) return std::nullopt;
  std::uint64_t cells_done = 0;
  RawCopyRequest request = raw_copy_request(table, col, row, 1, slice->elements(), *size, bytes, &cells_done);
  request.slice = slice;
  if (auto copied = raw_copy_column(request); !copied) return Result<RecordValue, TableReadError>(copied.error());
  ArrayValue out;
  for (std::uint64_t n : slice->shape) out.shape.push_back(static_cast<std::uint32_t>(n));
  out.data = std::move(*data);
  return Result<RecordValue, TableReadError>(RecordValue(std::move(out)));
}

}  // namespace

Result<RecordValue, TableReadError> Table::getcellslice_inc(std::uint64_t col, std::uint64_t row,
                                                            const std::vector<std::int64_t>& blc,
                                                            const std::vector<std::int64_t>& trc,
                                                            const std::vector<std::int64_t>& inc) const {
  if (col < dat_.desc.columns.size() && !(blc.empty() && trc.empty())) {
    if (auto cut = raw_cellslice(*this, col, row, blc, trc, inc)) return std::move(*cut);
  }
  QV_ASSIGN_OR_RETURN(RecordValue cell, getcell(col, row));
  const ArrayValue* array = cell.as_array();
  if (array == nullptr || (blc.empty() && trc.empty())) return cell;
  QV_ASSIGN_OR_RETURN(ArrayValue sliced, slice_array_value_inc(*array, blc, trc, inc));
  return RecordValue(std::move(sliced));
}

// ---------------------------------------------------------------------------
// Raw fill support

namespace {

// The manager of `col` when the raw fill may serve its cells (a type with a
// NumPy element type, a manager whose raw copy serves the column), else null.
const StorageManagerOps* raw_manager(const TableDat& dat, std::uint64_t col) {
  const auto& columns = dat.desc.columns;
  if (col >= columns.size()) return nullptr;
  const ColumnDesc& desc = columns[col];
  const DataType t = desc.data_type;
  if (t == DataType::Char || t == DataType::String || t == DataType::Table || t == DataType::Record) return nullptr;
  std::string type = desc.data_manager_type;
  if (col < dat.column_set.columns.size()) {
    if (const auto* dm = dat.column_set.find_manager(dat.column_set.columns[col].dm_seq)) type = dm->type_name;
  }
  const StorageManagerOps* ops = find_storage_manager(type);
  return ops != nullptr && ops->raw_serves != nullptr && ops->raw_serves(desc) ? ops : nullptr;
}

}  // namespace

bool Table::raw_column_supported(std::uint64_t col) const {
  if (raw_manager(dat_, col) == nullptr) return false;
  const ColumnDesc& desc = dat_.desc.columns[col];
  return !desc.kind.is_array() || (desc.shape && !desc.shape->empty());
}

bool Table::raw_cell_supported(std::uint64_t col) const {
  const StorageManagerOps* ops = raw_manager(dat_, col);
  return ops != nullptr && ops->cell_shape != nullptr && dat_.desc.columns[col].kind.is_array();
}

Result<std::optional<std::vector<std::uint64_t>>, TableReadError> Table::stored_cell_shape(std::uint64_t col,
                                                                                          std::uint64_t row) const {
  auto hold = gate_->read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, column_source(col));
  if (source.ops->cell_shape == nullptr) return std::optional<std::vector<std::uint64_t>>{};
  return source.ops->cell_shape(source, dat_.desc.columns[col], row);
}

std::optional<storage::StoredCellRows> Table::stored_cell_rows(std::uint64_t col, std::uint64_t rows) const {
  auto hold = gate_->read();
  if (!hold || col >= dat_.desc.columns.size()) return std::nullopt;
  auto source = column_source(col);
  if (!source || source->ops->stored_cell_rows == nullptr) return std::nullopt;
  return source->ops->stored_cell_rows(*source, dat_.desc.columns[col], rows);
}

void Table::drop_data_file_pages() const {
  for (const OpenedManager& opened : managers_) opened.ops->drop_pages(opened.files.get());
}

// ---------------------------------------------------------------------------
// Slices

bool slice_reads_whole(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
  bool open = false;
  for (const std::vector<std::int64_t>* corner : {&blc, &trc}) {
    for (const std::int64_t entry : *corner) {
      if (entry < kSliceCornerOpen) return false;  // no position: the cut refuses it
      open = open || entry == kSliceCornerOpen;
    }
  }
  return open;
}

bool slice_writes_whole(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc) {
  return blc.size() == trc.size() &&
         std::all_of(blc.begin(), blc.end(), [](std::int64_t v) { return v == 0 || v == kSliceCornerOpen; }) &&
         std::all_of(trc.begin(), trc.end(), [](std::int64_t v) { return v == kSliceCornerOpen; });
}

std::string slice_misfit(std::span<const std::uint64_t> shape, std::span<const std::int64_t> blc,
                         std::span<const std::int64_t> trc) {
  if (blc.size() != shape.size() || trc.size() != shape.size()) {
    return fmt::format("blc has {} and trc {} entries for the {} axes of the cell", blc.size(), trc.size(),
                       shape.size());
  }
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    const std::int64_t first = blc[axis];
    const std::int64_t last = trc[axis];
    if (first < 0 || last < first || static_cast<std::uint64_t>(last) >= shape[axis]) {
      return shape[axis] == 0 ? fmt::format("axis {}: {}..{} is not within the empty axis", axis, first, last)
                              : fmt::format("axis {}: {}..{} is not within 0..{}", axis, first, last, shape[axis] - 1);
    }
  }
  return {};
}

Result<ArrayValue, TableReadError> slice_array_value_inc(const ArrayValue& array,
                                                         const std::vector<std::int64_t>& blc,
                                                         const std::vector<std::int64_t>& trc,
                                                         const std::vector<std::int64_t>& inc) {
  const std::size_t ndim = array.shape.size();
  auto mismatch = [&] { return TableReadError::slice_mismatch(blc, trc, array.shape); };
  if (blc.size() != ndim || trc.size() != ndim) return mismatch();

  // The slice as runs of elements that follow one another in the array (a
  // zero-axis array: its one element).
  RawSlice slice;
  if (ndim == 0) {
    slice.run_elements = 1;
    slice.run_starts = {0};
  } else {
    const std::vector<std::uint64_t> shape(array.shape.begin(), array.shape.end());
    std::optional<RawSlice> cut = raw_slice_of(shape, blc, trc, inc);
    if (!cut) return mismatch();
    slice = std::move(*cut);
  }
  // A stored array may hold fewer elements than its shape promises.
  const std::uint64_t have = array.data.size();
  for (std::uint64_t start : slice.run_starts) {
    if (start > have || slice.run_span() > have - start) return mismatch();
  }
  ArrayValue out;
  out.shape.reserve(ndim);
  for (std::uint64_t c : slice.shape) out.shape.push_back(static_cast<std::uint32_t>(c));
  out.data = std::visit(
      [&](const auto& elems) -> ArrayData {
        std::remove_cvref_t<decltype(elems)> picked;
        picked.reserve(static_cast<std::size_t>(slice.elements()));
        for (std::uint64_t start : slice.run_starts) {
          if (slice.run_step == 1) {
            const auto from = elems.begin() + static_cast<std::ptrdiff_t>(start);
            picked.insert(picked.end(), from, from + static_cast<std::ptrdiff_t>(slice.run_elements));
            continue;
          }
          for (std::uint64_t k = 0, at = start; k < slice.run_elements; ++k, at += slice.run_step) {
            picked.push_back(elems[static_cast<std::size_t>(at)]);
          }
        }
        return ArrayData(std::move(picked));
      },
      static_cast<const ArrayDataVariant&>(array.data));
  return out;
}

}  // namespace table
}  // namespace qv
