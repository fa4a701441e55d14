// Building the files of a tiled data manager from its column's values.
#include "tsm/builder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tabledesc/tiled_cells.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"
#include "util/bits.h"
#include "util/format.h"

namespace qv::tsm {

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Cell shape in stored order: the fixed shape, else the first stored array
// with axes, reversed from C order; without one, as many empty axes as a
// never-written cell has.
std::vector<std::int64_t> cell_shape_of(const ColumnDesc& col, const std::vector<const RecordValue*>& cells) {
  if (col.shape && !col.shape->empty()) return *col.shape;
  for (const RecordValue* v : cells) {
    const ArrayValue* a = v->as_array();
    if (a == nullptr || a->shape.empty()) continue;
    return std::vector<std::int64_t>(a->shape.rbegin(), a->shape.rend());
  }
  if (!cells.empty()) return {};
  return std::vector<std::int64_t>(tabledesc::unwritten_axes(col), 0);
}

bool writable_manager(std::string_view type_name) {
  return type_name == tsm::kTiledShape || type_name == tsm::kTiledColumn;
}

// Rows [first, last] that hold a cell each, stored one after the other.
struct CellRun {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// The one column a tiled manager holds and what every step needs of it.
struct TsmColumn {
  std::string_view type_name;
  const ColumnDesc* col = nullptr;
  std::vector<const RecordValue*> cells;  // the values that store a cell, in row order
  std::vector<CellRun> runs;              // the rows of `cells`
  std::string where;                 // "{table}.{column}", the prefix of every message
  std::vector<std::int64_t> cell;    // cell shape in stored order
  std::uint64_t rows = 0;
  std::uint64_t cube_rows = 0;       // cells along the data hypercube's row axis
  bool big_endian = false;

  TableCreateError encode_error(const TsmError& e) const {
    return TableCreateError::from_text(fmt::format("encode {}: {}", where, e.message()));
  }
  TableCreateError value_error(std::string_view what) const {
    return TableCreateError::from_text(fmt::format("{}: {}", where, what));
  }
  TsmError unexpected() const {
    return TsmError::unexpected_type(std::string(type_name), std::string(tsm::kExpectedManager));
  }
};

// The cells of the column's `rows` rows: a value that holds no cell, and
// every row past the list, leaves its row without one; in a column with a
// fixed shape those rows store zeros instead, after the listed cells.
void collect_cells(TsmColumn& c, const std::vector<RecordValue>& list) {
  const bool fixed = c.col->fixed_shape() != nullptr;
  c.cells.reserve(list.size());
  for (std::uint64_t row = 0; row < list.size(); ++row) {
    const RecordValue& v = list[static_cast<std::size_t>(row)];
    if (!fixed && !holds_tiled_cell(v)) continue;
    c.cells.push_back(&v);
    if (c.runs.empty() || c.runs.back().last + 1 != row) {
      c.runs.push_back({row, row});
    } else {
      c.runs.back().last = row;
    }
  }
  c.cube_rows = fixed ? c.rows : c.cells.size();
}

// Check: exactly one column, inside the description.
Result<TsmColumn, TableCreateError> pick_column(std::string_view type_name, const TableDesc& desc,
                                                const std::vector<std::vector<RecordValue>>& values,
                                                const std::vector<std::size_t>& positions, bool big_endian,
                                                std::optional<std::uint64_t> nrow) {
  if (positions.size() != 1) {
    return TableCreateError::from_text(fmt::format(
        "{} with {} columns is not supported (one array column per group)", type_name,
        positions.size()));
  }
  const std::size_t col_idx = positions[0];
  // The positions come from the caller's own column set; one outside the
  // description is a caller bug, reported rather than read past.
  if (col_idx >= desc.columns.size() || col_idx >= values.size()) {
    return TableCreateError::from_text(fmt::format(
        "column index {} outside the {} columns of {}", col_idx, desc.columns.size(), desc.name));
  }
  TsmColumn c;
  c.type_name = type_name;
  c.col = &desc.columns[col_idx];
  c.where = fmt::format("{}.{}", desc.name, c.col->name);
  const std::vector<RecordValue>& list = values[col_idx];
  if (nrow && *nrow < list.size()) return c.value_error(fmt::format("{} cells for {} rows", list.size(), *nrow));
  c.rows = nrow.value_or(list.size());
  c.big_endian = big_endian;
  collect_cells(c, list);
  c.cell = cell_shape_of(*c.col, c.cells);
  return c;
}

// The rows without a cell that come before a row with one, as "0, 3-5"
// (the first eight stretches, then "...").
std::string rows_before_cells(const std::vector<CellRun>& runs) {
  std::vector<std::string> gaps;
  std::uint64_t next = 0;
  for (const CellRun& run : runs) {
    if (gaps.size() == 8) {
      gaps.emplace_back("...");
      break;
    }
    if (run.first > next) {
      gaps.push_back(run.first - 1 == next ? fmt::format("{}", next) : fmt::format("{}-{}", next, run.first - 1));
    }
    next = run.last + 1;
  }
  return fmt::format("{}", fmt::join(gaps, ", "));
}

// Where the rows without a cell lie.  A TiledShapeStMan's row map marks
// them: a range in hypercube 0 (which is empty) before each run of cells,
// none after the last.  A TiledColumnStMan takes its rows in order from its
// hypercubes, so only the rows after the last cell can be left without one.
Result<std::optional<std::vector<RowRange>>, TableCreateError> row_map(const TsmColumn& c) {
  using Map = std::optional<std::vector<RowRange>>;
  if (c.cube_rows == c.rows) return Map{};
  if (c.type_name != tsm::kTiledShape) {
    if (c.runs.empty() || (c.runs.size() == 1 && c.runs[0].first == 0)) return Map{};
    return c.value_error(fmt::format("rows without a cell ({}) come before rows with one, which a {} cannot store",
                                     rows_before_cells(c.runs), c.type_name));
  }
  // The header checks that the rows fit 32 bits before the map is written.
  std::vector<RowRange> map;
  std::uint64_t position = 0;
  std::uint64_t next = 0;
  for (const CellRun& run : c.runs) {
    if (run.first > next) map.push_back({static_cast<std::uint32_t>(run.first - 1), 0, 0});
    position += run.last - run.first;
    map.push_back({static_cast<std::uint32_t>(run.last), 1, static_cast<std::uint32_t>(position)});
    ++position;
    next = run.last + 1;
  }
  return Map(std::move(map));
}

// Whether an array value has the column's cell shape (in stored order).  A
// cell of another shape with the same element count would otherwise be
// stored in the tiles and read back with the column's shape.
bool has_cell_shape(const TsmColumn& c, const ArrayValue& a) {
  return std::equal(a.shape.rbegin(), a.shape.rend(), c.cell.begin(), c.cell.end());
}

// Both shapes in C order, as the caller wrote the array.
TableCreateError shape_error(const TsmColumn& c, const ArrayValue& a) {
  return c.value_error(fmt::format("cell shape {} does not match the column's cell shape {}",
                                   shape_text(std::vector<std::int64_t>(a.shape.begin(), a.shape.end())),
                                   shape_text(std::vector<std::int64_t>(c.cell.rbegin(), c.cell.rend()))));
}

// The row of the k-th cell of `c.cells`.
std::uint64_t row_of_cell(const TsmColumn& c, std::uint64_t k) {
  for (const CellRun& run : c.runs) {
    if (k <= run.last - run.first) return run.first + k;
    k -= run.last - run.first + 1;
  }
  return k;
}

// A column without a fixed shape stores one cell shape, its first cell's: a
// cell of another shape is refused naming both shapes and their rows (in C
// order, as the caller wrote them), before any cell is encoded.
Result<void, TableCreateError> check_one_cell_shape(const TsmColumn& c) {
  if (c.col->fixed_shape() != nullptr) return {};
  std::optional<std::uint64_t> first;  // the cell that gave the shape
  for (std::uint64_t k = 0; k < c.cells.size(); ++k) {
    const ArrayValue* a = c.cells[k]->as_array();
    if (a == nullptr || a->shape.empty()) continue;
    if (!first) {
      first = k;
      continue;
    }
    if (has_cell_shape(c, *a)) continue;
    const ArrayValue& model = *c.cells[*first]->as_array();
    auto text = [](const ArrayValue& v) { return fmt::format("[{}]", fmt::join(v.shape, ", ")); };
    return TableCreateError::from_text(fmt::format(
        "column {}: a tiled column stores cells of one shape; row {} has shape {}, row {} has shape {}", c.col->name,
        row_of_cell(c, *first), text(model), row_of_cell(c, k), text(*a)));
  }
  return {};
}

// Every value of a Bool column must be a bool array of the cell's length.
Result<void, TableCreateError> check_bool_values(const TsmColumn& c, std::optional<std::uint64_t> elements) {
  QV_TRY(check_one_cell_shape(c));
  for (const RecordValue* v : c.cells) {
    const ArrayValue* a = v->as_array();
    if (a == nullptr) return c.value_error("expected an array value");
    if (a->data.kind() != ArrayData::Bool) return c.value_error("expected a bool array value");
    if (!elements || a->data.size() != *elements) {
      return c.value_error(fmt::format("bool cell length {} does not match shape {}", a->data.size(),
                                       shape_text(c.cell)));
    }
    if (!has_cell_shape(c, *a)) return shape_error(c, *a);
  }
  return {};
}

// Check a Bool column: every cell a bool array of the cell's shape.
Result<TileLayout, TableCreateError> check_bool_tiles(const TsmColumn& c) {
  const auto elements = shape_product(c.cell);
  QV_TRY(check_bool_values(c, elements));
  if (!writable_manager(c.type_name)) return c.encode_error(c.unexpected());
  // Cells without elements cannot be told apart in bit-packed tiles; a
  // column without cells stores none.
  if (c.cube_rows > 0 && (!elements || *elements == 0)) {
    return c.encode_error(TsmError::unsupported_type(DataType::Bool));
  }
  auto layout = tsm::tsm_layout(c.cell, DataType::Bool, c.cube_rows);
  if (!layout) return c.encode_error(layout.error());
  return *layout;
}

// The error for a column these tiles cannot hold; an encoding failure of any
// cell is reported before it.
TableCreateError unwritable_numeric(const TsmColumn& c) {
  for (const RecordValue* v : c.cells) {
    auto encoded = tsm::tsm_encode_cell(c.big_endian, c.col->data_type, *v->as_array());
    if (!encoded) return c.encode_error(encoded.error());
  }
  if (!writable_manager(c.type_name)) return c.encode_error(c.unexpected());
  return c.encode_error(TsmError::unsupported_type(c.col->data_type));
}

// Check a numeric column: every cell encodes to the cell's size and has its
// shape.  The encoded bytes are not kept: the tiles are put together again
// as they are written.
Result<TileLayout, TableCreateError> check_numeric_tiles(const TsmColumn& c) {
  const DataType type = c.col->data_type;
  for (const RecordValue* v : c.cells) {
    if (v->as_array() == nullptr) return c.value_error("expected an array value");
  }
  QV_TRY(check_one_cell_shape(c));
  const auto bits = tsm::element_bits(type);
  if (!writable_manager(c.type_name) || !bits) return unwritable_numeric(c);
  auto layout = tsm::tsm_layout(c.cell, type, c.cube_rows);
  if (!layout) return c.encode_error(layout.error());
  // tsm_layout checked the shape and that its byte count fits.
  const std::uint64_t cell_bytes = shape_product(c.cell).value_or(0) * (*bits / 8);
  for (const RecordValue* v : c.cells) {
    auto encoded = tsm::tsm_encode_cell(c.big_endian, type, *v->as_array());
    if (!encoded) return c.encode_error(encoded.error());
    // A cell of another size (another element type or shape) cannot be
    // stored in this column's tiles.
    if (encoded->size() != cell_bytes) return c.encode_error(TsmError::unsupported_type(type));
    if (!has_cell_shape(c, *v->as_array())) return shape_error(c, *v->as_array());
  }
  return *layout;
}

}  // namespace

bool holds_tiled_cell(const RecordValue& value) { return tabledesc::holds_tiled_cell(value); }

// What the tile file is put together from: the checked cells, one after
// the other along the data hypercube's row axis (zeros past them), and
// their layout.
struct TileSource {
  std::vector<const RecordValue*> cells;
  const CellFill* fill = nullptr;  // set: the cells, made a stretch at a time
  std::uint64_t rows = 0;          // with a fill: its cells, the data hypercube's rows
  // With a fill: the rows its cells are made for, as runs [first, end) in
  // order, and the index of each run's first cell.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fill_runs;
  std::vector<std::uint64_t> run_cells;
  DataType type;
  bool big_endian = false;
  TileLayout layout;
  std::uint64_t cell_bytes = 0;  // numeric cells
  std::uint64_t elements = 0;    // Bool cells: bits per cell

  std::uint64_t file_bytes() const { return layout.tile_count * layout.tile_bytes; }

  // Numeric cells are the file's bytes in order: the tiles hold whole
  // cells, one after the other, and only the last tile's end is padding.
  // The cells of a fill, about kFillBytes at a time, whole tiles of Bool
  // cells: fn(first row, count, bytes) for each stretch.
  template <class F>
  Result<void, std::error_code> each_filled(std::uint64_t unit_rows, std::uint64_t row_bytes, F&& fn) const {
    constexpr std::uint64_t kFillBytes = std::uint64_t{1} << 20;
    const std::uint64_t stretch =
        std::max<std::uint64_t>(1, kFillBytes / std::max<std::uint64_t>(row_bytes, 1) / unit_rows) * unit_rows;
    std::vector<std::uint8_t> made;
    for (std::uint64_t first = 0; first < rows; first += stretch) {
      const std::uint64_t n = std::min(stretch, rows - first);
      made.resize(static_cast<std::size_t>(n * row_bytes));
      if (std::error_code e = fill_cells(first, n, row_bytes, made.data())) return e;
      QV_TRY(fn(first, n, made.data()));
    }
    return {};
  }

  // Cells [k, k + n) of the fill, one after the other, each run of their
  // rows asked of the fill at once.
  std::error_code fill_cells(std::uint64_t k, std::uint64_t n, std::uint64_t row_bytes, std::uint8_t* out) const {
    auto run = std::upper_bound(run_cells.begin(), run_cells.end(), k) - run_cells.begin() - 1;
    for (std::uint64_t done = 0; done < n; ++run) {
      const auto r = static_cast<std::size_t>(run);
      const std::uint64_t into = k + done - run_cells[r];
      const std::uint64_t m = std::min(n - done, fill_runs[r].second - fill_runs[r].first - into);
      if (std::error_code e = (*fill)(fill_runs[r].first + into, m, out + done * row_bytes)) return e;
      done += m;
    }
    return {};
  }

  // The bytes a fill makes of a cell at a time, at most: cells larger than
  // that whose fill makes parts of one are made a part at a time.
  static constexpr std::uint64_t kPartBytes = std::uint64_t{1} << 20;

  // The fill's parts of cells, when the cells (`made_bytes` each as made)
  // are larger than a part.
  const PartedFill* parts_of(std::uint64_t made_bytes) const {
    const PartedFill* parts = fill != nullptr ? parted_fill(*fill) : nullptr;
    return made_bytes > kPartBytes ? parts : nullptr;
  }

  // The table row of the fill's cell k.
  std::uint64_t fill_row(std::uint64_t k) const {
    const auto r = static_cast<std::size_t>(std::upper_bound(run_cells.begin(), run_cells.end(), k) - run_cells.begin() - 1);
    return fill_runs[r].first + (k - run_cells[r]);
  }

  // Cells larger than a stretch whose fill makes parts of one: each cell
  // written a part at a time, never held whole.
  template <class Out>
  Result<bool, std::error_code> write_numeric_in_parts(Out& out) const {
    const PartedFill* parts = parts_of(cell_bytes);
    if (parts == nullptr) return false;
    std::vector<std::uint8_t> made(static_cast<std::size_t>(kPartBytes));
    for (std::uint64_t k = 0; k < rows; ++k) {
      const std::uint64_t row = fill_row(k);
      for (std::uint64_t from = 0; from < cell_bytes; from += kPartBytes) {
        const std::uint64_t n = std::min(kPartBytes, cell_bytes - from);
        if (std::error_code e = parts->part(row, from, n, made.data())) return e;
        QV_TRY(out.put(std::span<const std::uint8_t>(made).first(static_cast<std::size_t>(n))));
      }
    }
    return true;
  }

  template <class Out>
  Result<void, std::error_code> write_numeric(Out& out) const {
    QV_ASSIGN_OR_RETURN(const bool in_parts, write_numeric_in_parts(out));
    if (in_parts) return out.zeros(file_bytes() - rows * cell_bytes);
    if (fill != nullptr) {
      QV_TRY(each_filled(1, cell_bytes,
                         [&](std::uint64_t, std::uint64_t n, const std::uint8_t* bytes) -> Result<void, std::error_code> {
        return out.put(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(n * cell_bytes)));
      }));
      return out.zeros(file_bytes() - rows * cell_bytes);
    }
    for (const RecordValue* v : cells) {
      auto encoded = tsm::tsm_encode_cell(big_endian, type, *v->as_array());
      if (!encoded) return std::make_error_code(std::errc::invalid_argument);  // checked when built
      QV_TRY(out.put(*encoded));
    }
    return out.zeros(file_bytes() - cells.size() * cell_bytes);
  }

  // Bool cells of more elements than a part, whose fill makes parts of one:
  // each tile's bits packed as the parts come, never a cell held whole.
  template <class Out>
  Result<bool, std::error_code> write_bools_in_parts(Out& out) const {
    const PartedFill* parts = parts_of(elements);
    if (parts == nullptr) return false;
    std::vector<std::uint8_t> made(static_cast<std::size_t>(kPartBytes));
    BitPacker bits(kPartBytes);
    for (std::uint64_t first = 0; first < rows; first += layout.rows_per_tile) {
      std::uint64_t put = 0;  // bytes of this tile
      for (std::uint64_t k = first; k < std::min(rows, first + layout.rows_per_tile); ++k) {
        const std::uint64_t row = fill_row(k);
        for (std::uint64_t from = 0; from < elements; from += kPartBytes) {
          const std::uint64_t n = std::min(kPartBytes, elements - from);
          if (std::error_code e = parts->part(row, from, n, made.data())) return e;
          const std::span<const std::uint8_t> done = bits.add(made.data(), n);
          QV_TRY(out.put(done));
          put += done.size();
        }
      }
      const std::span<const std::uint8_t> last = bits.finish();
      QV_TRY(out.put(last));
      QV_TRY(out.zeros(layout.tile_bytes - put - last.size()));
    }
    const std::uint64_t full_tiles = (rows + layout.rows_per_tile - 1) / layout.rows_per_tile;
    QV_TRY(out.zeros((layout.tile_count - full_tiles) * layout.tile_bytes));
    return true;
  }

  // Bool cells are packed into their tile from bit (row mod rows per tile)
  // x elements; a tile is put together whole (but for cells made in parts),
  // the tiles past the list are zeros.
  template <class Out>
  Result<void, std::error_code> write_bools(Out& out) const {
    QV_ASSIGN_OR_RETURN(const bool in_parts, write_bools_in_parts(out));
    if (in_parts) return {};
    if (fill != nullptr) {
      std::vector<std::uint8_t> tile;
      QV_TRY(each_filled(layout.rows_per_tile, elements,
                         [&](std::uint64_t, std::uint64_t n, const std::uint8_t* bytes) -> Result<void, std::error_code> {
        for (std::uint64_t at = 0; at < n; at += layout.rows_per_tile) {
          const std::uint64_t k = std::min(layout.rows_per_tile, n - at);
          tile.assign(static_cast<std::size_t>(layout.tile_bytes), 0);
          ::qv::pack_bits(bytes + at * elements, k * elements, tile.data(), 0);
          QV_TRY(out.put(tile));
        }
        return {};
      }));
      const std::uint64_t full_tiles = (rows + layout.rows_per_tile - 1) / layout.rows_per_tile;
      return out.zeros((layout.tile_count - full_tiles) * layout.tile_bytes);
    }
    const std::uint64_t listed = cells.size();
    const std::uint64_t full_tiles = (listed + layout.rows_per_tile - 1) / layout.rows_per_tile;
    std::vector<std::uint8_t> tile;
    for (std::uint64_t t = 0; t < full_tiles; ++t) {
      tile.assign(static_cast<std::size_t>(layout.tile_bytes), 0);
      const std::uint64_t end = std::min(listed, (t + 1) * layout.rows_per_tile);
      for (std::uint64_t row = t * layout.rows_per_tile; row < end; ++row) {
        auto packed = tsm::tsm_encode_cell(big_endian, DataType::Bool, *cells[row]->as_array());
        if (!packed) return std::make_error_code(std::errc::invalid_argument);  // checked when built
        const std::uint64_t bit = (row % layout.rows_per_tile) * elements;
        if (!tsm::or_bytes_at(tile, *packed, bit)) return std::make_error_code(std::errc::invalid_argument);
      }
      QV_TRY(out.put(tile));
    }
    return out.zeros((layout.tile_count - full_tiles) * layout.tile_bytes);
  }

  template <class Out>
  Result<void, std::error_code> write(Out& out) const {
    return type == DataType::Bool ? write_bools(out) : write_numeric(out);
  }
};

std::uint64_t TsmTiles::size() const { return source_->file_bytes(); }

bool takes_encoded_cells(const ColumnDesc& column) {
  const std::vector<std::int64_t>* fixed = column.fixed_shape();
  if (!column.kind.is_array() || fixed == nullptr || fixed->empty()) return false;
  for (const std::int64_t axis : *fixed) {
    if (axis < 1) return false;
  }
  return encodable_element_type(column.data_type) && tsm::element_bits(column.data_type).has_value();
}

namespace {

// A column without a fixed shape whose cells a ShapedFill of `shape` makes:
// as takes_encoded_cells, with that shape.
bool takes_shaped_cells(const ColumnDesc& column, const std::vector<std::int64_t>& shape) {
  if (!column.kind.is_array() || column.fixed_shape() != nullptr || shape.empty()) return false;
  if (column.ndim > 0 && shape.size() != static_cast<std::size_t>(column.ndim)) return false;
  return std::all_of(shape.begin(), shape.end(), [](std::int64_t axis) { return axis >= 1; }) &&
         encodable_element_type(column.data_type) && tsm::element_bits(column.data_type).has_value();
}

}  // namespace

Result<void, std::error_code> TsmTiles::write_to(const datafile::FileOut& out) const {
  datafile::StreamOut stream(out);
  QV_TRY(source_->write(stream));
  return stream.finish();
}

std::vector<std::uint8_t> TsmTiles::bytes() const {
  datafile::MemoryOut out;
  out.bytes.reserve(static_cast<std::size_t>(size()));
  (void)source_->write(out);  // writing to memory does not fail
  return std::move(out.bytes);
}

Result<TsmData, TableCreateError> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                                 std::string_view hypercolumn,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions,
                                                 bool big_endian, std::optional<std::uint64_t> nrow,
                                                 const CellFill* fill) {
  QV_ASSIGN_OR_RETURN(TsmColumn c, pick_column(type_name, desc, values, positions, big_endian, nrow));
  // A fill of a column without a fixed shape gives every row a cell of its
  // one shape.
  const ShapedFill* shaped = fill != nullptr ? shaped_fill(*fill) : nullptr;
  const bool fillable = shaped != nullptr ? takes_shaped_cells(*c.col, shaped->shape) : takes_encoded_cells(*c.col);
  if (fill != nullptr && (!fillable || !c.cells.empty() || !nrow)) {
    return c.value_error("its cells cannot be made on request");
  }
  if (shaped != nullptr) {
    // Its rows, in order, inside the table; the rows between them are left
    // without a cell as a list's values without one would be.
    c.cell = shaped->shape;
    c.cube_rows = 0;
    for (const auto& [first, end] : shaped->rows) {
      if (first >= end || end > c.rows || (!c.runs.empty() && first <= c.runs.back().last)) {
        return c.value_error("its cells cannot be made on request");
      }
      c.runs.push_back({first, end - 1});
      c.cube_rows += end - first;
    }
  }
  const bool bools = c.col->data_type == DataType::Bool;
  QV_ASSIGN_OR_RETURN(const TileLayout layout, bools ? check_bool_tiles(c) : check_numeric_tiles(c));
  QV_ASSIGN_OR_RETURN(std::optional<std::vector<RowRange>> map, row_map(c));
  auto source = std::make_shared<TileSource>();
  source->cells = std::move(c.cells);
  source->fill = fill;
  if (fill != nullptr) {
    source->rows = c.cube_rows;
    if (shaped != nullptr) {
      source->fill_runs = shaped->rows;
    } else if (c.rows > 0) {
      source->fill_runs.emplace_back(0, c.rows);
    }
    std::uint64_t at = 0;
    for (const auto& [first, end] : source->fill_runs) {
      source->run_cells.push_back(at);
      at += end - first;
    }
  }
  source->type = c.col->data_type;
  source->big_endian = big_endian;
  source->layout = layout;
  const std::uint64_t elements = shape_product(c.cell).value_or(0);
  source->elements = elements;
  if (!bools) source->cell_bytes = elements * (tsm::element_bits(c.col->data_type).value_or(0) / 8);

  TsmData out{{}, TsmTiles(source), type_name == tsm::kTiledShape ? 1u : 0u};
  tsm::TsmHeaderInput in;
  in.type_name = std::string(type_name);
  in.hypercolumn = std::string(hypercolumn);
  in.cell_shape = c.cell;
  in.rows = c.rows;
  in.file_length = out.tile_data.size();
  in.rows_per_tile = layout.rows_per_tile;
  in.seq = seq;
  in.type = c.col->data_type;
  in.version1 = big_endian;
  if (c.cube_rows != c.rows) in.cube_rows = c.cube_rows;
  in.row_map = std::move(map);
  auto header = tsm::tsm_header(in);
  if (!header) return c.encode_error(header.error());
  out.header = std::move(*header);
  return out;
}

}  // namespace qv::tsm
