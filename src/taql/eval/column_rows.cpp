// Cells of a column at chosen rows only (see column_rows.h).
#include "taql/eval/column_rows.h"

#include <algorithm>
#include <bit>
#include <complex>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>

#include "datafile/datafile.h"
#include "table/create.h"
#include "table/raw_fill.h"
#include "taql/error.h"
#include "taql/eval/text_index.h"

namespace qv::taql {

namespace {

// Rows of small cells this close are copied as one range: one more copy
// call costs more than the cells read for nothing in between, up to this
// many bytes of them.  Larger cells join a range only across gaps of at most
// kStepGapBytes (below).
constexpr std::uint64_t kMaxGapBytes = std::uint64_t{64} << 10;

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
// per cell and, for an array column, the cells' shape in C order; and the
// description the copy reads the cells by (the column's own, or for an
// array column without a fixed shape, one that assumes the shape of a cell
// of it, which the copy then holds every cell to).
struct RawLayout {
  std::uint64_t element_size = 0;
  std::uint64_t per_cell = 0;
  std::vector<std::uint32_t> shape;  // empty for a scalar column
  std::optional<ColumnDesc> assumed;  // set when the cells' shape is assumed
  // Set when the raw copy takes the assumed shape on trust (a tiled
  // manager copies by its hypercubes' element counts): every wanted row's
  // stored shape is then looked up before the copy (shapes_at_rows).
  bool check_rows = false;
};

// The layout of `desc`, the column's own description or one that assumes
// a shape (whose manager the caller has checked serves it raw).
std::optional<RawLayout> raw_layout(const table::Table& table, std::uint64_t col, const ColumnDesc& desc) {
  const std::optional<std::uint64_t> size = table::raw_element_size(desc.data_type);
  const std::optional<std::uint64_t> per_cell = table::raw_cell_elements(desc);
  if (!size || !per_cell || *per_cell == 0) return std::nullopt;
  if (&desc == &table.desc().columns[col] && !table.raw_column_supported(col)) return std::nullopt;
  if (!desc.kind.is_scalar() && !array_data_of(desc.data_type, nullptr, 0)) return std::nullopt;
  RawLayout layout{*size, *per_cell, {}, {}};
  if (desc.kind.is_array()) {
    // The description keeps the shape last axis first; cells carry it in C order.
    for (auto axis = desc.shape->rbegin(); axis != desc.shape->rend(); ++axis) {
      if (*axis < 1 || *axis > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      layout.shape.push_back(static_cast<std::uint32_t>(*axis));
    }
  }
  return layout;
}

// The layout of an array column without a fixed shape whose cells are
// read as if they all had the shape of the cell at `row`, so that a wrong
// guess costs a read and never a wrong cell: a StandardStMan column's raw
// copy holds each stored cell's own shape to the assumed one and refuses
// the copy at the first that differs (or holds no array); a tiled column's
// shapes come from its hypercubes without reading a cell (the storage op
// cell_shape), and the caller checks every wanted row's before the copy.
// None when the cell is no array of at least one element, or was never
// written in a tiled column.
std::optional<RawLayout> assumed_layout(const table::Table& table, std::uint64_t col, std::uint64_t row) {
  const ColumnDesc& desc = table.desc().columns[col];
  if (!desc.kind.is_array() || desc.fixed_shape() != nullptr || !table::raw_element_size(desc.data_type)) {
    return std::nullopt;
  }
  if (!array_data_of(desc.data_type, nullptr, 0)) return std::nullopt;
  std::vector<std::uint32_t> shape;  // C order
  bool check_rows = false;
  {
    auto hold = table.gate().read();
    if (!hold) return std::nullopt;
    auto source = table.column_source(col);
    if (!source) return std::nullopt;
    if (source->ops->tiled && source->ops->cell_shape != nullptr && source->ops->raw_copy != nullptr) {
      auto stored = source->ops->cell_shape(*source, desc, row);
      if (!stored || !*stored) return std::nullopt;
      for (const std::uint64_t axis : **stored) {
        if (axis > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        shape.push_back(static_cast<std::uint32_t>(axis));
      }
      check_rows = true;
    } else if (source->ops->type_name == "StandardStMan") {
      auto cell = table.read_cell_from(*source, desc, row);
      if (!cell) return std::nullopt;
      const ArrayValue* array = cell->as_array();
      if (array == nullptr || array->data.element_type() != desc.data_type) return std::nullopt;
      shape = array->shape;
    } else {
      return std::nullopt;
    }
  }
  if (shape.empty()) return std::nullopt;
  std::optional<ColumnDesc> assumed = desc;
  assumed->shape.emplace(shape.rbegin(), shape.rend());  // stored order
  std::optional<RawLayout> layout = raw_layout(table, col, *assumed);
  if (!layout) return std::nullopt;
  layout->assumed = std::move(assumed);
  layout->check_rows = check_rows;
  return layout;
}

// Room for a result's cells.  A large buffer is asked for in huge pages,
// as NumPy asks for its own: filling it then costs a few page faults rather
// than one every 4 KiB, which cost more than copying the cells.  Only
// advice; the system may ignore it.
void reserve_cells(std::vector<std::uint8_t>& bytes, std::size_t n) {
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  reserve_or_say(bytes, n);
  if (n >= kWorthIt) datafile::advise_huge_pages(std::span(bytes.data(), bytes.capacity()));
}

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

template <std::size_t N, class Row>
void gather_fixed(const std::uint8_t* from, std::uint64_t first_row, std::span<const Row> rows, std::uint8_t* out) {
  for (const std::uint64_t row : rows) {
    std::memcpy(out, from + (row - first_row) * N, N);
    out += N;
  }
}

// Rows further apart than this many bytes of cells in between are read by
// a stepped copy, which reads the wanted cells alone, rather than as one
// range with the cells between them: past it, a cell placed costs less
// than the bytes skipped would.
constexpr std::uint64_t kStepGapBytes = 512;

// The aside buffer of the reads whose cells do not go straight to their
// places (rows out of the caller's order, ranges with gaps): at most about
// this many bytes, whatever the result's size, so that a result's cells
// are held once.
constexpr std::uint64_t kAsideBytes = std::uint64_t{4} << 20;

// Walks the entries of `rows` (any order, repeats allowed, each below the
// table's row count, fewer than 2^32) in ascending row order, a piece of at
// most `piece_size` entries at a time, so that a text column is read forward
// whatever the caller's order.  For each piece, piece(distinct, entries,
// slots) gets the piece's rows ascending without repeats, the places in
// `rows` of its entries and, for each, the index of its row in `distinct`;
// false from it ends the walk.  Rows in ascending order need no sort.
template <class Piece>
bool walk_in_row_order(std::span<const std::uint64_t> rows, std::uint32_t piece_size, Piece piece) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  // The caller's places by row, a repeat's places in order: each row below
  // 2^32 packed with its place into one word and the words sorted (no
  // comparison reads the rows at random), else the places sorted stably
  // by their rows.  Packed for lists of up to 2^22 rows (32 MiB), such as
  // a window of a result; a longer list sorts its places, at 4 bytes an
  // entry and half that beside, rather than 8.
  constexpr std::uint32_t kMostPacked = std::uint32_t{1} << 22;
  std::vector<std::uint64_t> packed;
  std::vector<std::uint32_t> by_row;
  if (!std::is_sorted(rows.begin(), rows.end())) {
    if (n <= kMostPacked &&
        *std::max_element(rows.begin(), rows.end()) <= std::numeric_limits<std::uint32_t>::max()) {
      reserve_or_say(packed, n);
      for (std::uint32_t k = 0; k < n; ++k) packed.push_back(rows[k] << 32 | k);
      std::sort(packed.begin(), packed.end());
    } else {
      reserve_or_say(by_row, n);
      by_row.resize(n);
      std::iota(by_row.begin(), by_row.end(), std::uint32_t{0});
      std::stable_sort(by_row.begin(), by_row.end(),
                       [rows](std::uint32_t a, std::uint32_t b) { return rows[a] < rows[b]; });
    }
  }
  std::vector<std::uint64_t> distinct;
  std::vector<std::uint32_t> entries;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t first = 0; first < n; first += piece_size) {
    const std::uint32_t end = first + std::min(piece_size, n - first);
    distinct.clear();
    entries.clear();
    slots.clear();
    for (std::uint32_t k = first; k < end; ++k) {
      const std::uint32_t entry = !packed.empty()   ? static_cast<std::uint32_t>(packed[k])
                                  : by_row.empty() ? k
                                                   : by_row[k];
      const std::uint64_t row = !packed.empty() ? packed[k] >> 32 : rows[entry];
      if (distinct.empty() || distinct.back() != row) distinct.push_back(row);
      entries.push_back(entry);
      slots.push_back(static_cast<std::uint32_t>(distinct.size() - 1));
    }
    if (!piece(std::span<const std::uint64_t>(distinct), std::span<const std::uint32_t>(entries),
               std::span<const std::uint32_t>(slots))) {
      return false;
    }
  }
  return true;
}

// The typed read of the rows, ascending, walked as pieces: a run of rows
// at one step (1: consecutive) copied by one raw copy, straight into the
// cells' places when the caller's order keeps them one after the other;
// else a range of nearby rows read aside, gaps included, and each cell
// copied to its place.
class CellWalk {
 public:
  CellWalk(const table::Table& table, std::uint64_t col, const RawLayout& layout, TypedCells& cells)
      : table_(table), col_(col), layout_(layout), cells_(cells), cell_bytes_(cells.cell_bytes),
        max_gap_(std::max<std::uint64_t>(1, (cells.cell_bytes <= 64 ? kMaxGapBytes : kStepGapBytes) /
                                                cells.cell_bytes)),
        aside_cells_(std::max<std::uint64_t>(1, kAsideBytes / cells.cell_bytes)) {}

  /// Every row of the table, in file order, straight into place.
  bool every_row() { return rows_from(0); }
  /// The rows first_row .. first_row + the cells - 1, in file order,
  /// straight into place.
  bool rows_from(std::uint64_t first_row) { return copy(first_row, cells_.count, 1, cells_.bytes.data()); }

  /// The rows of `want` (ascending by row), each cell to its place.
  bool run(const std::vector<RowPlaces::Entry>& want) {
    std::size_t at = 0;
    while (at < want.size()) {
      const std::size_t stepped = step_run_end(want, at);
      if (stepped > at + 1) {
        if (!copy_stepped(want, at, stepped)) return false;
        at = stepped;
        continue;
      }
      // One range: the rows from want[at] on whose gaps stay small, as
      // many as the aside buffer holds.
      std::size_t end = at + 1;
      while (end < want.size() && want[end].row - want[end - 1].row <= max_gap_ &&
             want[end].row - want[at].row < aside_cells_) {
        ++end;
      }
      if (!copy_range(want, at, end)) return false;
      at = end;
    }
    return true;
  }

 private:
  // The end of the run of rows from want[at] on at one step: rows one
  // after the other, or a step whose gaps are worth skipping.  at + 1 when
  // no run of two rows starts there.
  std::size_t step_run_end(const std::vector<RowPlaces::Entry>& want, std::size_t at) const {
    if (at + 1 >= want.size()) return at + 1;
    const std::uint64_t step = want[at + 1].row - want[at].row;
    if (step == 0 || (step > 1 && (step - 1) * cell_bytes_ <= kStepGapBytes && step <= max_gap_)) return at + 1;
    std::size_t end = at + 2;
    while (end < want.size() && want[end].row - want[end - 1].row == step) ++end;
    return end;
  }

  bool copy(std::uint64_t first_row, std::uint64_t count, std::uint64_t step, std::uint8_t* out) {
    std::uint64_t cells_done = 0;
    table::RawCopyRequest request = table::raw_copy_request(
        table_, col_, first_row, count, layout_.per_cell, layout_.element_size,
        std::span<std::uint8_t>(out, static_cast<std::size_t>(count * cell_bytes_)), &cells_done);
    request.row_step = step;
    if (layout_.assumed) request.column_desc = &*layout_.assumed;
    return table::raw_copy_column(request).has_value();
  }

  // Whether the places of want[at, end) follow one another.
  static bool places_in_order(const std::vector<RowPlaces::Entry>& want, std::size_t at, std::size_t end) {
    for (std::size_t k = at + 1; k < end; ++k) {
      if (want[k].place != want[k - 1].place + 1) return false;
    }
    return true;
  }

  bool copy_stepped(const std::vector<RowPlaces::Entry>& want, std::size_t at, std::size_t end) {
    const std::uint64_t step = want[at + 1].row - want[at].row;
    if (places_in_order(want, at, end)) {
      return copy(want[at].row, end - at, step, cells_.bytes.data() + want[at].place * cell_bytes_);
    }
    for (std::size_t from = at; from < end;) {
      const std::size_t to = from + static_cast<std::size_t>(std::min<std::uint64_t>(end - from, aside_cells_));
      aside_.resize(static_cast<std::size_t>((to - from) * cell_bytes_));
      if (!copy(want[from].row, to - from, step, aside_.data())) return false;
      for (std::size_t k = from; k < to; ++k) place(want[k].place, aside_.data() + (k - from) * cell_bytes_);
      from = to;
    }
    return true;
  }

  bool copy_range(const std::vector<RowPlaces::Entry>& want, std::size_t at, std::size_t end) {
    const std::uint64_t first = want[at].row;
    const std::uint64_t count = want[end - 1].row - first + 1;
    if (count == end - at && places_in_order(want, at, end)) {
      return copy(first, count, 1, cells_.bytes.data() + want[at].place * cell_bytes_);
    }
    aside_.resize(static_cast<std::size_t>(count * cell_bytes_));
    if (!copy(first, count, 1, aside_.data())) return false;
    for (std::size_t k = at; k < end; ++k) place(want[k].place, aside_.data() + (want[k].row - first) * cell_bytes_);
    return true;
  }

  void place(std::uint64_t place, const std::uint8_t* cell) {
    std::uint8_t* to = cells_.bytes.data() + place * cell_bytes_;
    // The common widths with a copy of known size, which compiles to one
    // move (the branch goes the same way for every cell).
    switch (cell_bytes_) {
      case 1: std::memcpy(to, cell, 1); return;
      case 2: std::memcpy(to, cell, 2); return;
      case 4: std::memcpy(to, cell, 4); return;
      case 8: std::memcpy(to, cell, 8); return;
      case 16: std::memcpy(to, cell, 16); return;
      default: std::memcpy(to, cell, static_cast<std::size_t>(cell_bytes_)); return;
    }
  }

  const table::Table& table_;
  std::uint64_t col_;
  const RawLayout& layout_;
  TypedCells& cells_;
  std::uint64_t cell_bytes_;
  std::uint64_t max_gap_;      // rows at most this far apart join one range
  std::uint64_t aside_cells_;  // cells the aside buffer holds
  std::vector<std::uint8_t> aside_;
};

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

bool shapes_at_rows(const table::Table& table, std::uint64_t col, std::span<const std::uint64_t> rows,
                    const std::vector<std::uint32_t>& shape) {
  auto hold = table.gate().read();
  if (!hold) return false;
  auto source = table.column_source(col);
  if (!source || source->ops->cell_shape == nullptr) return false;
  const ColumnDesc& desc = table.desc().columns[col];
  for (const std::uint64_t row : rows) {
    auto stored = source->ops->cell_shape(*source, desc, row);
    if (!stored || !*stored || !std::equal((*stored)->begin(), (*stored)->end(), shape.begin(), shape.end())) {
      return false;
    }
  }
  return true;
}

Result<void, TableReadError> raw_copy_rows(const table::Table& table, std::uint64_t col, std::uint64_t first_row,
                                           std::uint64_t row_count, std::uint64_t per_cell,
                                           std::uint64_t element_size, std::span<std::uint8_t> out) {
  std::uint64_t cells_done = 0;
  return table::raw_copy_column(
      table::raw_copy_request(table, col, first_row, row_count, per_cell, element_size, out, &cells_done));
}

namespace {

// Whether a tiled manager serves column `col`.
bool tiled_column(const table::Table& table, std::uint64_t col) {
  auto hold = table.gate().read();
  if (!hold) return false;
  auto source = table.column_source(col);
  return source && source->ops->tiled;
}

}  // namespace

std::optional<std::vector<storage::BitCount>> bit_counts_at_rows(const table::Table& table, std::uint64_t col,
                                                                  std::span<const std::uint64_t> rows, BitStop stop) {
  const ColumnDesc& desc = table.desc().columns[col];
  if (desc.data_type != DataType::Bool || !desc.kind.is_array()) return std::nullopt;
  // A column of one shape lays its cells out by it; the cells of a column
  // whose shapes differ are counted each as stored.
  std::uint64_t per_cell = 0;
  std::optional<RawLayout> assumed;
  if (table.raw_column_supported(col)) {
    const std::optional<std::uint64_t> fixed = table::raw_cell_elements(desc);
    if (!fixed) return std::nullopt;
    per_cell = *fixed;
  } else if (!table.raw_cell_supported(col) || desc.fixed_shape() != nullptr) {
    return std::nullopt;
  } else if (rows.empty() || !tiled_column(table, col) || !(assumed = assumed_layout(table, col, rows.front()))) {
    // A StandardStMan column reads each cell by its own record; a count
    // needs no shape.
    assumed.reset();
  } else {
    // A tiled column's cells of the first cell's element count are counted
    // a stretch at a time, every other one by its own: a count needs no
    // more than the element count of each.  The column's own description
    // stays the walk's, so that a row never written is refused (it holds
    // no element, not the first cell's) and left to the cell reads.
    per_cell = assumed->per_cell;
  }
  std::vector<storage::BitCount> out(rows.size());
  for (std::size_t at = 0; at < rows.size();) {
    std::size_t end = at + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
    std::uint64_t cells_done = 0;
    table::RawCopyRequest request = table::raw_copy_request(
        table, col, rows[at], end - at, per_cell, 1,
        std::span(reinterpret_cast<std::uint8_t*>(out.data() + at), (end - at) * sizeof(storage::BitCount)),
        &cells_done);
    request.bit_counts = stop;
    if (!table::raw_copy_column(request) || cells_done != end - at) return std::nullopt;
    at = end;
  }
  return out;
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

std::optional<TypedCells> typed_cells_at_rows(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows, RowList known,
                                              std::vector<std::uint8_t> room) {
  std::optional<RawLayout> layout = raw_layout(table, col, table.desc().columns[col]);
  if (!layout && !rows.empty()) layout = assumed_layout(table, col, rows.front());
  if (!layout) return std::nullopt;
  if (layout->check_rows && !shapes_at_rows(table, col, rows, layout->shape)) return std::nullopt;
  TypedCells cells;
  cells.type = table.desc().columns[col].data_type;
  cells.shape = layout->shape;
  cells.count = rows.size();
  cells.cell_bytes = layout->per_cell * layout->element_size;
  cells.bytes = std::move(room);  // its bytes are all overwritten below
  reserve_cells(cells.bytes, static_cast<std::size_t>(cells.count * cells.cell_bytes));
  cells.bytes.resize(static_cast<std::size_t>(cells.count * cells.cell_bytes));
  if (rows.empty()) return cells;
  CellWalk walk(table, col, *layout, cells);
  if (known == RowList::EveryRowInOrder) {
    if (!walk.every_row()) return std::nullopt;
    return cells;
  }
  if (rows.size() >= (std::uint64_t{1} << 32)) {
    if (!walk.run(row_places(rows).entries)) return std::nullopt;
    return cells;
  }
  // Rows one after the other: one copy.
  if (rows.back() >= rows.front() && rows.back() - rows.front() + 1 == rows.size() &&
      std::is_sorted(rows.begin(), rows.end())) {
    if (!walk.rows_from(rows.front())) return std::nullopt;
    return cells;
  }
  // Walked a piece at a time in ascending row order, so that nothing is
  // held per row beside the cells but a 4-byte place where the caller's
  // order is another.
  std::vector<RowPlaces::Entry> piece;
  const bool read = walk_in_row_order(rows, 65536, [&](std::span<const std::uint64_t> distinct,
                                                       std::span<const std::uint32_t> entries,
                                                       std::span<const std::uint32_t> slots) {
    piece.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) piece.push_back({distinct[slots[i]], entries[i]});
    return walk.run(piece);
  });
  if (!read) return std::nullopt;
  return cells;
}

namespace {

// Appends the texts of column `col` at `rows` (ascending, each below the
// row count) to `texts`, a stretch of rows at a time: the stored texts of
// the rows it spans straight from the file where the raw read serves them,
// else the cells it selects one by one; only the selected texts are kept.
// The stored pages read are given back every few MiB of texts (counted in
// `since_drop`): the result holds the texts once, and the file's pages
// need not stay too.  False when a cell cannot be read so (the general
// path then reports it) or is no text.
bool append_texts_at_rows(const table::Table& table, std::uint64_t col, std::span<const std::uint64_t> rows,
                          TextBlocks& texts, std::uint64_t& since_drop) {
  constexpr std::uint64_t kStretchRows = 16384;
  // Rows read as one stretch only while it holds at least one wanted row in
  // kMostPerWanted: scattered rows (a sorted result's, a sparse WHERE's) are
  // read alone, not each with thousands of neighbours.
  constexpr std::uint64_t kMostPerWanted = 16;
  constexpr std::uint64_t kDropBytes = std::uint64_t{4} << 20;
  table::TextCells stretch;
  for (std::size_t i = 0; i < rows.size();) {
    const std::uint64_t first = rows[i];
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j] - first < kStretchRows && rows[j] - first < (j - i + 1) * kMostPerWanted) ++j;
    const std::span<const std::uint64_t> want = rows.subspan(i, j - i);
    auto raw = table::raw_copy_texts(table, col, first, want.back() - first + 1, 1, stretch);
    if (raw && *raw) {
      for (const std::uint64_t row : want) {
        const std::uint64_t k = row - first;
        const std::uint64_t start = k == 0 ? 0 : stretch.ends[static_cast<std::size_t>(k) - 1];
        texts.append(std::string_view(stretch.bytes).substr(static_cast<std::size_t>(start),
                                                            static_cast<std::size_t>(stretch.ends[static_cast<std::size_t>(k)] - start)));
      }
      since_drop += stretch.bytes.size();
    } else {
      auto read = general_cells(table, col, want);
      if (!read) return false;
      for (const RecordValue& value : *read) {
        const std::string* text = value.get_if<std::string>();
        if (text == nullptr) return false;
        texts.append(*text);
        since_drop += text->size();
      }
    }
    if (since_drop >= kDropBytes) {
      table.drop_data_file_pages();
      since_drop = 0;
    }
    i = j;
  }
  return true;
}

bool holds_texts(const table::Table& table, std::uint64_t col) {
  const ColumnDesc& desc = table.desc().columns[col];
  return desc.data_type == DataType::String && desc.kind.is_scalar();
}

}  // namespace

std::optional<TypedCells> text_cells_at_rows(const table::Table& table, std::uint64_t col,
                                             std::span<const std::uint64_t> rows) {
  if (!holds_texts(table, col) || rows.empty() || !std::is_sorted(rows.begin(), rows.end()) ||
      rows.back() >= table.nrow()) {
    return std::nullopt;
  }
  TypedCells cells;
  cells.type = DataType::String;
  cells.count = rows.size();
  cells.texts.reserve(rows.size());
  std::uint64_t since_drop = 0;
  const bool read = append_texts_at_rows(table, col, rows, cells.texts, since_drop);
  if (since_drop != 0) table.drop_data_file_pages();
  if (!read) return std::nullopt;
  cells.texts.shrink_to_fit();
  return cells;
}

std::optional<TypedCells> whole_text_cells(const table::Table& table, std::uint64_t col) {
  if (!holds_texts(table, col) || table.nrow() == 0) return std::nullopt;
  TypedCells cells;
  cells.type = DataType::String;
  cells.count = table.nrow();
  // The rows a piece at a time: a list of every row would take 8 bytes a
  // row beside the texts.
  constexpr std::uint64_t kPieceRows = 16384;
  cells.texts.reserve(table.nrow());
  std::vector<std::uint64_t> piece;
  std::uint64_t since_drop = 0;
  bool read = true;
  for (std::uint64_t first = 0; read && first < table.nrow(); first += kPieceRows) {
    piece.resize(static_cast<std::size_t>(std::min(kPieceRows, table.nrow() - first)));
    std::iota(piece.begin(), piece.end(), first);
    read = append_texts_at_rows(table, col, piece, cells.texts, since_drop);
  }
  if (since_drop != 0) table.drop_data_file_pages();
  if (!read) return std::nullopt;
  cells.texts.shrink_to_fit();
  return cells;
}

std::optional<AscendingRows> ascending_rows(std::span<const std::uint64_t> rows) {
  if (rows.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(rows.size());
  AscendingRows out;
  // The caller's places by row, 4 bytes each, with the places of one row in
  // their order (a stable sort).
  std::vector<std::uint32_t> by_row(n);
  std::iota(by_row.begin(), by_row.end(), std::uint32_t{0});
  std::stable_sort(by_row.begin(), by_row.end(),
                   [rows](std::uint32_t a, std::uint32_t b) { return rows[a] < rows[b]; });
  std::uint32_t distinct = 0;
  for (std::uint32_t k = 0; k < n; ++k) distinct += k == 0 || rows[by_row[k]] != rows[by_row[k - 1]];
  out.rows.reserve(distinct);
  out.places.resize(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint64_t row = rows[by_row[k]];
    if (out.rows.empty() || out.rows.back() != row) out.rows.push_back(row);
    out.places[by_row[k]] = static_cast<std::uint32_t>(out.rows.size() - 1);
  }
  return out;
}

namespace {

// Whether `rows` can be walked for column `col`: a String scalar column,
// fewer than 2^32 entries, each a row of the table.
bool walkable_text_rows(const table::Table& table, std::uint64_t col, std::span<const std::uint64_t> rows) {
  if (!holds_texts(table, col) || rows.size() >= (std::uint64_t{1} << 32)) return false;
  return std::all_of(rows.begin(), rows.end(), [&table](std::uint64_t row) { return row < table.nrow(); });
}

// The distinct texts seen so far, each held once in the order first met,
// with the least place of the caller's list that shows it.
class DistinctTexts {
 public:
  // Counts `text` as shown at `place`.
  void add(std::string_view text, std::uint32_t place) {
    const auto [k, first] = index_.number_of(text);
    if (first) {
      first_place_.push_back(place);
    } else {
      first_place_[k] = std::min(first_place_[k], place);
    }
  }
  // The texts in the order of the places that first show them.
  TextBlocks in_place_order() && {
    TextBlocks held = std::move(index_).take_texts();
    std::vector<std::uint32_t> order(first_place_.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return first_place_[a] < first_place_[b];
    });
    held.shrink_to_fit();
    held.select(std::move(order));
    return held;
  }

 private:
  TextIndex index_;
  std::vector<std::uint32_t> first_place_;  // per held text
};

}  // namespace

std::optional<TypedCells> text_cells_in_order(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows) {
  if (std::is_sorted(rows.begin(), rows.end())) return text_cells_at_rows(table, col, rows);
  if (!walkable_text_rows(table, col, rows)) return std::nullopt;
  // Each piece's distinct rows are read in ascending order, and every place
  // learns which held text it shows.
  TypedCells cells;
  cells.type = DataType::String;
  std::vector<std::uint32_t> places;
  reserve_or_say(places, rows.size());
  places.resize(rows.size());
  std::uint64_t since_drop = 0;
  const bool read = walk_in_row_order(rows, 65536, [&](std::span<const std::uint64_t> distinct,
                                                    std::span<const std::uint32_t> entries,
                                                    std::span<const std::uint32_t> slots) {
    const auto base = static_cast<std::uint32_t>(cells.texts.held());
    for (std::size_t i = 0; i < entries.size(); ++i) places[entries[i]] = base + slots[i];
    return append_texts_at_rows(table, col, distinct, cells.texts, since_drop);
  });
  if (since_drop != 0) table.drop_data_file_pages();
  if (!read) return std::nullopt;
  cells.texts.shrink_to_fit();
  cells.texts.select(std::move(places));
  cells.count = cells.texts.size();
  return cells;
}

std::optional<TypedCells> distinct_text_cells(const table::Table& table, std::uint64_t col,
                                              std::span<const std::uint64_t> rows) {
  if (rows.empty() || !walkable_text_rows(table, col, rows)) return std::nullopt;
  DistinctTexts seen;
  TextBlocks piece_texts;  // one piece's texts at a time: a piece of rows as a text window reads them
  std::uint64_t since_drop = 0;
  const bool read = walk_in_row_order(rows, 16384, [&](std::span<const std::uint64_t> distinct,
                                                       std::span<const std::uint32_t> entries,
                                                       std::span<const std::uint32_t> slots) {
    piece_texts = TextBlocks();
    if (!append_texts_at_rows(table, col, distinct, piece_texts, since_drop)) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) seen.add(piece_texts.at(slots[i]), entries[i]);
    return true;
  });
  if (since_drop != 0) table.drop_data_file_pages();
  if (!read) return std::nullopt;
  TypedCells cells;
  cells.type = DataType::String;
  cells.texts = std::move(seen).in_place_order();
  cells.count = cells.texts.size();
  return cells;
}

namespace {

template <class Row>
void gather_rows(std::span<const std::uint8_t> from, std::uint64_t first_row, std::uint64_t cell_bytes,
                 std::span<const Row> rows, std::uint8_t* out) {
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

}  // namespace

void gather_cells(std::span<const std::uint8_t> from, std::uint64_t first_row, std::uint64_t cell_bytes,
                  std::span<const std::uint64_t> rows, std::uint8_t* out) {
  gather_rows(from, first_row, cell_bytes, rows, out);
}

void gather_cells(std::span<const std::uint8_t> from, std::uint64_t first_row, std::uint64_t cell_bytes,
                  std::span<const std::uint32_t> rows, std::uint8_t* out) {
  gather_rows(from, first_row, cell_bytes, rows, out);
}

PageGiver::~PageGiver() {
  if (total_ >= (std::uint64_t{1} << 20) && since_drop_ != 0) table_.drop_data_file_pages();
}

namespace {

// Bytes read (or mapped around sparse reads) between two givings back.  A
// block's own reads are too short for the raw fill to give their pages
// back as it does at the end of a long read.
constexpr std::uint64_t kGiveBackBytes = std::uint64_t{8} << 20;

}  // namespace

void PageGiver::read(std::uint64_t bytes) { count(bytes, bytes); }

void PageGiver::read_sparse(std::uint64_t bytes, std::uint64_t spanned) {
  // Pages the system maps around each cell read count too.
  count(bytes, spanned > 2 * bytes ? spanned : bytes);
}

void PageGiver::count(std::uint64_t bytes, std::uint64_t held) {
  since_drop_ += held;
  total_ += bytes;
  if (since_drop_ >= kGiveBackBytes) {
    table_.drop_data_file_pages();
    since_drop_ = 0;
  }
}

std::optional<PackedCells> PackedCells::read(const table::Table& table, std::uint64_t col) {
  const ColumnDesc& desc = table.desc().columns[col];
  const std::optional<std::uint64_t> width = table::raw_element_size(desc.data_type);
  if (!desc.kind.is_array() || !width || !array_data_of(desc.data_type, nullptr, 0)) return std::nullopt;
  PackedCells out;
  out.type_ = desc.data_type;
  out.element_size_ = *width;
  out.nrow_ = table.nrow();
  // Blocks of about kAsideBytes of cells (a cell of unknown size counted
  // as 1 KiB).
  const std::optional<std::uint64_t> per_cell = table::raw_cell_elements(desc);
  const std::uint64_t guess = per_cell && *per_cell != 0 ? *per_cell * *width : 1024;
  const std::uint64_t step = std::clamp<std::uint64_t>(kAsideBytes / guess, 1, 65536);
  // A fixed shape tells the bytes at once: growing the buffer by doubling
  // would hold up to twice the column while it moves.
  if (per_cell) out.bytes_.reserve(static_cast<std::size_t>(out.nrow_ * *per_cell * *width));
  bool sized = false;  // cell_bytes_ set by the first cell
  std::vector<std::uint64_t> rows;
  PageGiver pages(table);
  const auto add_cell = [&out, &sized](std::uint64_t row, const std::vector<std::uint32_t>& shape,
                                       const std::uint8_t* p, std::uint64_t bytes) {
    if (out.shapes_.empty() || out.shapes_.back().shape != shape) out.shapes_.push_back({row, shape});
    if (!sized) {
      out.cell_bytes_ = bytes;
      sized = true;
    }
    if (out.starts_.empty() && bytes != out.cell_bytes_) {
      // The first cell of another size: every start from here on is kept.
      out.starts_.resize(static_cast<std::size_t>(row) + 1);
      for (std::uint64_t r = 0; r <= row; ++r) out.starts_[static_cast<std::size_t>(r)] = r * out.cell_bytes_;
    }
    out.bytes_.insert(out.bytes_.end(), p, p + bytes);
    if (!out.starts_.empty()) out.starts_.push_back(out.bytes_.size());
  };
  for (std::uint64_t first = 0; first < out.nrow_; first += step) {
    rows.resize(static_cast<std::size_t>(std::min(step, out.nrow_ - first)));
    std::iota(rows.begin(), rows.end(), first);
    const std::uint64_t before = out.bytes_.size();
    if (std::optional<TypedCells> typed = typed_cells_at_rows(table, col, rows)) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        add_cell(rows[k], typed->shape, typed->bytes.data() + k * typed->cell_bytes, typed->cell_bytes);
      }
      pages.read(out.bytes_.size() - before);
      continue;
    }
    auto cells = general_cells(table, col, rows);
    if (!cells) return std::nullopt;
    std::vector<std::uint8_t> elements;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const ArrayValue* array = (*cells)[k].as_array();
      if (array == nullptr || array->data.element_type() != out.type_) return std::nullopt;
      elements.clear();
      const bool packed = std::visit(
          [&elements](const auto& list) {
            using T = typename std::decay_t<decltype(list)>::value_type;
            if constexpr (std::is_same_v<T, BoolElem>) {
              for (const BoolElem b : list) elements.push_back(b.value ? 1 : 0);
              return true;
            } else if constexpr (std::is_same_v<T, std::string>) {
              return false;
            } else {
              const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
              elements.insert(elements.end(), p, p + list.size() * sizeof(T));
              return true;
            }
          },
          static_cast<const ArrayDataVariant&>(array->data));
      if (!packed) return std::nullopt;
      add_cell(rows[k], array->shape, elements.data(), elements.size());
    }
    pages.read(out.bytes_.size() - before);
  }
  out.bytes_.shrink_to_fit();
  out.starts_.shrink_to_fit();
  return out;
}

const std::vector<std::uint32_t>& PackedCells::shape_of(std::uint64_t row) const {
  const auto after = std::upper_bound(shapes_.begin(), shapes_.end(), row,
                                      [](std::uint64_t r, const ShapeRun& run) { return r < run.first_row; });
  return std::prev(after)->shape;
}

RecordValue PackedCells::record(std::uint64_t row) const {
  const std::uint64_t start = starts_.empty() ? row * cell_bytes_ : starts_[static_cast<std::size_t>(row)];
  const std::uint64_t end = starts_.empty() ? start + cell_bytes_ : starts_[static_cast<std::size_t>(row) + 1];
  std::optional<ArrayData> data = array_data_of(type_, bytes_.data() + start, (end - start) / element_size_);
  return RecordValue(ArrayValue{shape_of(row), std::move(*data)});
}

std::vector<RecordValue> boxed_cells(const TypedCells& cells) {
  std::vector<RecordValue> out;
  out.reserve(static_cast<std::size_t>(cells.count));
  std::uint64_t per_cell = 1;
  for (const std::uint32_t axis : cells.shape) per_cell *= axis;
  if (cells.type == DataType::String && cells.shape.empty()) {
    for (std::uint64_t i = 0; i < cells.count; ++i) out.emplace_back(std::string(cells.texts.at(i)));
    return out;
  }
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
