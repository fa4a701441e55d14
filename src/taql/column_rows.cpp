// Cells of a column at chosen rows only (see column_rows.h).
#include "taql/column_rows.h"

#include <algorithm>
#include <bit>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>

#include "table/create.h"
#include "table/raw_fill.h"

namespace qv::taql {

namespace {

// Rows this close are copied as one range: one more copy call costs more
// than the cells read for nothing in between, up to this many bytes of them
// (and never fewer than kMinGapRows cells).
constexpr std::uint64_t kMaxGapBytes = std::uint64_t{64} << 10;
constexpr std::uint64_t kMinGapRows = 8;

template <class T>
T load_native(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
std::vector<T> elements_of(const std::uint8_t* p, std::uint64_t count) {
  std::vector<T> out(static_cast<std::size_t>(count));
  if (count != 0) std::memcpy(out.data(), p, static_cast<std::size_t>(count) * sizeof(T));
  return out;
}

// The elements of one raw-filled array cell as the typed list of `type`.
std::optional<ArrayData> array_data_of(DataType type, const std::uint8_t* p, std::uint64_t count) {
  switch (type) {
    case DataType::Bool: {
      std::vector<BoolElem> out(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) out[i] = BoolElem(p[i] != 0);
      return ArrayData(std::move(out));
    }
    case DataType::UChar: return ArrayData(elements_of<std::uint8_t>(p, count));
    case DataType::Short: return ArrayData(elements_of<std::int16_t>(p, count));
    case DataType::UShort: return ArrayData(elements_of<std::uint16_t>(p, count));
    case DataType::Int: return ArrayData(elements_of<std::int32_t>(p, count));
    case DataType::UInt: return ArrayData(elements_of<std::uint32_t>(p, count));
    case DataType::Int64: return ArrayData(elements_of<std::int64_t>(p, count));
    case DataType::Float: return ArrayData(elements_of<float>(p, count));
    case DataType::Double: return ArrayData(elements_of<double>(p, count));
    case DataType::Complex: return ArrayData(elements_of<std::complex<float>>(p, count));
    case DataType::DComplex: return ArrayData(elements_of<std::complex<double>>(p, count));
    default: return std::nullopt;
  }
}

// What the raw copy of a column needs to know: element width, elements
// per cell and, for an array column, the cells' shape in C order.
struct RawLayout {
  std::uint64_t element_size = 0;
  std::uint64_t per_cell = 0;
  std::vector<std::uint32_t> shape;  // empty for a scalar column
};

std::optional<RawLayout> raw_layout(const table::Table& table, std::uint64_t col) {
  const ColumnDesc& desc = table.desc().columns[col];
  const std::optional<std::uint64_t> size = table::raw_element_size(desc.data_type);
  const std::optional<std::uint64_t> per_cell = table::raw_cell_elements(desc);
  if (!size || !per_cell || *per_cell == 0 || !table.raw_column_supported(col)) return std::nullopt;
  if (!desc.kind.is_scalar() && !array_data_of(desc.data_type, nullptr, 0)) return std::nullopt;
  RawLayout layout{*size, *per_cell, {}};
  if (desc.kind.is_array()) {
    // The description keeps the shape last axis first; cells carry it in C order.
    for (auto axis = desc.shape->rbegin(); axis != desc.shape->rend(); ++axis) {
      if (*axis < 1 || *axis > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      layout.shape.push_back(static_cast<std::uint32_t>(*axis));
    }
  }
  return layout;
}

// The cells of `want` (ascending, distinct) through the raw fill, or none
// when a copy is refused.
std::optional<std::vector<RecordValue>> raw_cells(const table::Table& table, std::uint64_t col,
                                                  const RawLayout& layout, std::span<const std::uint64_t> want) {
  const ColumnDesc& desc = table.desc().columns[col];
  const std::uint64_t cell_bytes = layout.per_cell * layout.element_size;
  std::vector<std::uint8_t> bytes;
  std::vector<RecordValue> out;
  out.reserve(want.size());
  const std::uint64_t max_gap = std::max(kMinGapRows, kMaxGapBytes / cell_bytes);
  std::size_t at = 0;
  while (at < want.size()) {
    // One range: the rows from want[at] on whose gaps stay small.
    std::size_t end = at + 1;
    while (end < want.size() && want[end] - want[end - 1] <= max_gap) ++end;
    const std::uint64_t first = want[at];
    const std::uint64_t count = want[end - 1] - first + 1;
    bytes.resize(static_cast<std::size_t>(count * cell_bytes));
    if (!raw_copy_rows(table, col, first, count, layout.per_cell, layout.element_size, bytes)) return std::nullopt;
    for (; at < end; ++at) {
      const std::uint8_t* p = bytes.data() + (want[at] - first) * cell_bytes;
      if (layout.shape.empty()) {
        out.push_back(raw_scalar_record(desc.data_type, p));
      } else {
        out.emplace_back(ArrayValue{layout.shape, *array_data_of(desc.data_type, p, layout.per_cell)});
      }
    }
  }
  return out;
}

// The cells of `want` one by one, as getcell reads them.
Result<std::vector<RecordValue>, TableReadError> general_cells(const table::Table& table, std::uint64_t col,
                                                               std::span<const std::uint64_t> want) {
  auto hold = table.gate().read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(table::ColumnSource source, table.column_source(col));
  const ColumnDesc& desc = table.desc().columns[col];
  std::vector<RecordValue> out;
  out.reserve(want.size());
  for (const std::uint64_t row : want) {
    QV_ASSIGN_OR_RETURN(RecordValue cell, table.read_cell_from(source, desc, row));
    out.push_back(std::move(cell));
  }
  return out;
}

}  // namespace

Result<void, TableReadError> raw_copy_rows(const table::Table& table, std::uint64_t col, std::uint64_t first_row,
                                           std::uint64_t row_count, std::uint64_t per_cell,
                                           std::uint64_t element_size, std::span<std::uint8_t> out) {
  std::uint64_t cells_done = 0;
  return table::raw_copy_column(
      table::raw_copy_request(table, col, first_row, row_count, per_cell, element_size, out, &cells_done));
}

RecordValue raw_scalar_record(DataType type, const std::uint8_t* p) {
  switch (type) {
    case DataType::Bool: return RecordValue(*p != 0);
    case DataType::UChar: return RecordValue(*p);
    case DataType::Short: return RecordValue(load_native<std::int16_t>(p));
    case DataType::UShort: return RecordValue(load_native<std::uint16_t>(p));
    case DataType::Int: return RecordValue(load_native<std::int32_t>(p));
    case DataType::UInt: return RecordValue(load_native<std::uint32_t>(p));
    case DataType::Int64: return RecordValue(load_native<std::int64_t>(p));
    case DataType::Float: return RecordValue(load_native<float>(p));
    case DataType::Double: return RecordValue(load_native<double>(p));
    case DataType::Complex: return RecordValue(load_native<std::complex<float>>(p));
    case DataType::DComplex: return RecordValue(load_native<std::complex<double>>(p));
    default: return RecordValue(std::int64_t{0});  // raw reads serve only the types above
  }
}

std::optional<std::vector<std::uint8_t>> encoded_cells_at_rows(const table::Table& table, std::uint64_t col,
                                                               std::span<const std::uint64_t> rows) {
  // The raw fill gives the host's byte order, the encoded cells are
  // little-endian: equal only on a little-endian host.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  const ColumnDesc& desc = table.desc().columns[col];
  if (!desc.kind.is_scalar() || !table::takes_encoded_cells(desc)) return std::nullopt;
  const std::optional<RawLayout> layout = raw_layout(table, col);
  if (!layout || layout->per_cell != 1) return std::nullopt;
  const std::uint64_t width = layout->element_size;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows.size() * width));
  std::vector<std::uint8_t> bytes;
  const std::uint64_t max_gap = std::max(kMinGapRows, kMaxGapBytes / width);
  std::size_t at = 0;
  while (at < rows.size()) {
    // One range: the rows from rows[at] on whose gaps stay small.
    std::size_t end = at + 1;
    while (end < rows.size() && rows[end] - rows[end - 1] <= max_gap) ++end;
    const std::uint64_t first = rows[at];
    const std::uint64_t count = rows[end - 1] - first + 1;
    bytes.resize(static_cast<std::size_t>(count * width));
    if (!raw_copy_rows(table, col, first, count, 1, width, bytes)) return std::nullopt;
    for (; at < end; ++at) {
      std::memcpy(out.data() + at * width, bytes.data() + (rows[at] - first) * width, static_cast<std::size_t>(width));
    }
  }
  return out;
}

Result<std::vector<RecordValue>, TableReadError> cells_at_rows(const table::Table& table, std::uint64_t col,
                                                               std::span<const std::uint64_t> rows) {
  // Read each row once, in ascending order, then hand the cells out in the
  // caller's order.
  std::vector<std::uint64_t> want(rows.begin(), rows.end());
  const bool ascending = std::is_sorted(want.begin(), want.end()) &&
                         std::adjacent_find(want.begin(), want.end()) == want.end();
  if (!ascending) {
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
  }
  std::optional<std::vector<RecordValue>> cells;
  if (std::optional<RawLayout> layout = raw_layout(table, col)) cells = raw_cells(table, col, *layout, want);
  if (!cells) {
    QV_ASSIGN_OR_RETURN(std::vector<RecordValue> read, general_cells(table, col, want));
    cells = std::move(read);
  }
  if (ascending) return std::move(*cells);
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  for (const std::uint64_t row : rows) {
    const auto pos = std::lower_bound(want.begin(), want.end(), row) - want.begin();
    out.push_back((*cells)[static_cast<std::size_t>(pos)]);
  }
  return out;
}

}  // namespace qv::taql
