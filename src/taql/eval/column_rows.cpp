// Cells of a column at chosen rows only (see column_rows.h).
#include "taql/eval/column_rows.h"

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

// A column of at most this many times as many rows as are wanted is read
// whole in one copy: cheaper than sorting the rows and copying runs, for at
// most this factor in memory.
constexpr std::uint64_t kDenseFactor = 4;

// The rows in ascending order, each with its place in the caller's list:
// one sort, after which every read walks the file forward and every cell
// goes straight to its place.
struct RowPlaces {
  struct Entry {
    std::uint64_t row;
    std::uint64_t place;
  };
  std::vector<Entry> entries;  // ascending by row (then place)
};

RowPlaces row_places(std::span<const std::uint64_t> rows) {
  RowPlaces order;
  order.entries.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.entries[i] = {rows[i], i};
  const auto by_row = [](const RowPlaces::Entry& a, const RowPlaces::Entry& b) {
    return a.row != b.row ? a.row < b.row : a.place < b.place;
  };
  if (!std::is_sorted(order.entries.begin(), order.entries.end(), by_row)) {
    std::sort(order.entries.begin(), order.entries.end(), by_row);
  }
  return order;
}

template <std::size_t N>
void gather_fixed(const std::uint8_t* from, std::uint64_t first_row, std::span<const std::uint64_t> rows,
                  std::uint8_t* out) {
  for (const std::uint64_t row : rows) {
    std::memcpy(out, from + (row - first_row) * N, N);
    out += N;
  }
}

// Dense: the column whole in one copy, then each cell to its place; every
// row in file order straight into place.
bool dense_cells(const table::Table& table, std::uint64_t col, const RawLayout& layout,
                 std::span<const std::uint64_t> rows, RowList known, TypedCells& cells) {
  const std::uint64_t nrow = table.nrow();
  if (known == RowList::EveryRowInOrder) {
    return raw_copy_rows(table, col, 0, nrow, layout.per_cell, layout.element_size, cells.bytes).has_value();
  }
  std::vector<std::uint8_t> whole(static_cast<std::size_t>(nrow * cells.cell_bytes));
  if (!raw_copy_rows(table, col, 0, nrow, layout.per_cell, layout.element_size, whole)) return false;
  gather_cells(whole, 0, cells.cell_bytes, rows, cells.bytes.data());
  return true;
}

// Sparse: runs of nearby rows in ascending order, each cell copied to its place.
bool sparse_cells(const table::Table& table, std::uint64_t col, const RawLayout& layout,
                  std::span<const std::uint64_t> rows, TypedCells& cells) {
  const RowPlaces order = row_places(rows);
  const std::vector<RowPlaces::Entry>& want = order.entries;
  const std::uint64_t cell_bytes = cells.cell_bytes;
  const std::uint64_t max_gap = std::max(kMinGapRows, kMaxGapBytes / cell_bytes);
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (at < want.size()) {
    // One range: the rows from want[at] on whose gaps stay small.
    std::size_t end = at + 1;
    while (end < want.size() && want[end].row - want[end - 1].row <= max_gap) ++end;
    const std::uint64_t first = want[at].row;
    const std::uint64_t count = want[end - 1].row - first + 1;
    bytes.resize(static_cast<std::size_t>(count * cell_bytes));
    if (!raw_copy_rows(table, col, first, count, layout.per_cell, layout.element_size, bytes)) return false;
    for (; at < end; ++at) {
      std::memcpy(cells.bytes.data() + want[at].place * cell_bytes, bytes.data() + (want[at].row - first) * cell_bytes,
                  static_cast<std::size_t>(cell_bytes));
    }
  }
  return true;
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
  std::optional<TypedCells> typed = typed_cells_at_rows(table, col, rows);
  if (!typed || !typed->shape.empty()) return std::nullopt;
  return std::move(typed->bytes);
}

std::optional<TypedCells> typed_cells_at_rows(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows, RowList known) {
  const std::optional<RawLayout> layout = raw_layout(table, col);
  if (!layout) return std::nullopt;
  TypedCells cells;
  cells.type = table.desc().columns[col].data_type;
  cells.shape = layout->shape;
  cells.count = rows.size();
  cells.cell_bytes = layout->per_cell * layout->element_size;
  cells.bytes.resize(static_cast<std::size_t>(cells.count * cells.cell_bytes));
  if (rows.empty()) return cells;
  const bool dense = table.nrow() <= kDenseFactor * rows.size();
  const bool read =
      dense ? dense_cells(table, col, *layout, rows, known, cells) : sparse_cells(table, col, *layout, rows, cells);
  if (!read) return std::nullopt;
  return cells;
}

void gather_cells(std::span<const std::uint8_t> from, std::uint64_t first_row, std::uint64_t cell_bytes,
                  std::span<const std::uint64_t> rows, std::uint8_t* out) {
  // The common widths with a copy of known size, which compiles to one move.
  switch (cell_bytes) {
    case 1: return gather_fixed<1>(from.data(), first_row, rows, out);
    case 2: return gather_fixed<2>(from.data(), first_row, rows, out);
    case 4: return gather_fixed<4>(from.data(), first_row, rows, out);
    case 8: return gather_fixed<8>(from.data(), first_row, rows, out);
    case 16: return gather_fixed<16>(from.data(), first_row, rows, out);
    default: break;
  }
  for (const std::uint64_t row : rows) {
    std::memcpy(out, from.data() + (row - first_row) * cell_bytes, static_cast<std::size_t>(cell_bytes));
    out += cell_bytes;
  }
}

std::vector<RecordValue> boxed_cells(const TypedCells& cells) {
  std::vector<RecordValue> out;
  out.reserve(static_cast<std::size_t>(cells.count));
  std::uint64_t per_cell = 1;
  for (const std::uint32_t axis : cells.shape) per_cell *= axis;
  for (std::uint64_t i = 0; i < cells.count; ++i) {
    const std::uint8_t* p = cells.bytes.data() + i * cells.cell_bytes;
    if (cells.shape.empty()) {
      out.push_back(raw_scalar_record(cells.type, p));
    } else {
      out.emplace_back(ArrayValue{cells.shape, *array_data_of(cells.type, p, per_cell)});
    }
  }
  return out;
}

void box_typed_columns(TaqlTable& table) {
  for (std::size_t col = 0; col < table.typed.size() && col < table.columns.size(); ++col) {
    if (table.typed[col]) table.columns[col] = boxed_cells(*table.typed[col]);
  }
  table.typed.clear();
}

Result<std::vector<RecordValue>, TableReadError> cells_at_rows(const table::Table& table, std::uint64_t col,
                                                               std::span<const std::uint64_t> rows) {
  if (std::optional<TypedCells> typed = typed_cells_at_rows(table, col, rows)) return boxed_cells(*typed);
  // Each row read once, in ascending order, then the cells handed out in
  // the caller's order.
  const RowPlaces order = row_places(rows);
  std::vector<std::uint64_t> want;
  std::vector<std::size_t> cell_of(rows.size());  // caller's place -> index in `want`
  want.reserve(rows.size());
  for (const RowPlaces::Entry& e : order.entries) {
    if (want.empty() || want.back() != e.row) want.push_back(e.row);
    cell_of[static_cast<std::size_t>(e.place)] = want.size() - 1;
  }
  QV_ASSIGN_OR_RETURN(std::vector<RecordValue> cells, general_cells(table, col, want));
  if (want.size() == rows.size() && std::is_sorted(rows.begin(), rows.end())) return cells;
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  for (const std::size_t at : cell_of) out.push_back(cells[at]);
  return out;
}

}  // namespace qv::taql
