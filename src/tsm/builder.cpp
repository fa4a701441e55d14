// Building the files of a tiled data manager from its column's values.
#include "tsm/builder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"
#include "util/format.h"

namespace qv::tsm {

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Cell shape in stored order: the fixed shape, else the first array value
// with axes, reversed from C order.
std::vector<std::int64_t> cell_shape_of(const ColumnDesc& col, const std::vector<RecordValue>& list) {
  if (col.shape && !col.shape->empty()) return *col.shape;
  for (const RecordValue& v : list) {
    const ArrayValue* a = v.as_array();
    if (a == nullptr || a->shape.empty()) continue;
    return std::vector<std::int64_t>(a->shape.rbegin(), a->shape.rend());
  }
  return {};
}

bool writable_manager(std::string_view type_name) {
  return type_name == tsm::kTiledShape || type_name == tsm::kTiledColumn;
}

// The one column a tiled manager holds and what every step needs of it.
struct TsmColumn {
  std::string_view type_name;
  const ColumnDesc* col = nullptr;
  const std::vector<RecordValue>* list = nullptr;
  std::string where;                 // "{table}.{column}", the prefix of every message
  std::vector<std::int64_t> cell;    // cell shape in stored order
  std::uint64_t rows = 0;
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

// Check: exactly one column, inside the description.
Result<TsmColumn, TableCreateError> pick_column(std::string_view type_name, const TableDesc& desc,
                                                const std::vector<std::vector<RecordValue>>& values,
                                                const std::vector<std::size_t>& positions, bool big_endian) {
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
  c.list = &values[col_idx];
  c.where = fmt::format("{}.{}", desc.name, c.col->name);
  c.cell = cell_shape_of(*c.col, *c.list);
  c.rows = c.list->size();
  c.big_endian = big_endian;
  return c;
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

// Every value of a Bool column must be a bool array of the cell's length.
Result<void, TableCreateError> check_bool_values(const TsmColumn& c, std::optional<std::uint64_t> elements) {
  for (const RecordValue& v : *c.list) {
    const ArrayValue* a = v.as_array();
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

// Encode a Bool column: each cell's packed bits OR-ed into its tile.
Result<TileLayout, TableCreateError> encode_bool_tiles(const TsmColumn& c, std::vector<std::uint8_t>& tile_data) {
  const auto elements = shape_product(c.cell);
  QV_TRY(check_bool_values(c, elements));
  if (!writable_manager(c.type_name)) return c.encode_error(c.unexpected());
  if (!elements || *elements == 0) return c.encode_error(TsmError::unsupported_type(DataType::Bool));
  auto layout = tsm::tsm_layout(c.cell, DataType::Bool, c.rows);
  if (!layout) return c.encode_error(layout.error());
  tile_data.assign(layout->tile_count * layout->tile_bytes, 0);
  std::span<std::uint8_t> tiles(tile_data);
  for (std::uint64_t row = 0; row < c.rows; ++row) {
    auto packed = tsm::tsm_encode_cell(c.big_endian, DataType::Bool, *(*c.list)[row].as_array());
    if (!packed) return c.encode_error(packed.error());
    // Cell `row` goes to tile row / rows_per_tile, from bit
    // (row mod rows_per_tile) x elements of that tile.
    const std::uint64_t tile_at = (row / layout->rows_per_tile) * layout->tile_bytes;
    const std::uint64_t bit = (row % layout->rows_per_tile) * *elements;
    auto ored = tsm::or_bytes_at(tiles.subspan(tile_at), *packed, bit);
    if (!ored) return c.encode_error(ored.error());
  }
  return *layout;
}

// The error for a column these tiles cannot hold; an encoding failure of any
// cell is reported before it.
TableCreateError unwritable_numeric(const TsmColumn& c) {
  for (const RecordValue& v : *c.list) {
    auto encoded = tsm::tsm_encode_cell(c.big_endian, c.col->data_type, *v.as_array());
    if (!encoded) return c.encode_error(encoded.error());
  }
  if (!writable_manager(c.type_name)) return c.encode_error(c.unexpected());
  return c.encode_error(TsmError::unsupported_type(c.col->data_type));
}

// Encode a numeric column: each cell's bytes copied to its place in its tile.
Result<TileLayout, TableCreateError> encode_numeric_tiles(const TsmColumn& c,
                                                          std::vector<std::uint8_t>& tile_data) {
  const DataType type = c.col->data_type;
  for (const RecordValue& v : *c.list) {
    if (v.as_array() == nullptr) return c.value_error("expected an array value");
  }
  const auto bits = tsm::element_bits(type);
  if (!writable_manager(c.type_name) || !bits) return unwritable_numeric(c);
  auto layout = tsm::tsm_layout(c.cell, type, c.rows);
  if (!layout) return c.encode_error(layout.error());
  // tsm_layout checked the shape and that its byte count fits.
  const std::uint64_t cell_bytes = shape_product(c.cell).value_or(0) * (*bits / 8);
  tile_data.assign(layout->tile_count * layout->tile_bytes, 0);
  for (std::uint64_t row = 0; row < c.rows; ++row) {
    auto encoded = tsm::tsm_encode_cell(c.big_endian, type, *(*c.list)[row].as_array());
    if (!encoded) return c.encode_error(encoded.error());
    // A cell of another size (another element type or shape) cannot be
    // stored in this column's tiles.
    if (encoded->size() != cell_bytes) return c.encode_error(TsmError::unsupported_type(type));
    if (!has_cell_shape(c, *(*c.list)[row].as_array())) return shape_error(c, *(*c.list)[row].as_array());
    const std::uint64_t at =
        (row / layout->rows_per_tile) * layout->tile_bytes + (row % layout->rows_per_tile) * cell_bytes;
    if (cell_bytes > 0) {
      std::memcpy(tile_data.data() + at, encoded->data(), static_cast<std::size_t>(cell_bytes));
    }
  }
  return *layout;
}

}  // namespace

Result<TsmData, TableCreateError> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                                 std::string_view hypercolumn,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions,
                                                 bool big_endian) {
  QV_ASSIGN_OR_RETURN(const TsmColumn c, pick_column(type_name, desc, values, positions, big_endian));
  TsmData out;
  out.tiled_shape = type_name == tsm::kTiledShape ? 1 : 0;
  const bool bools = c.col->data_type == DataType::Bool;
  QV_ASSIGN_OR_RETURN(const TileLayout layout, bools ? encode_bool_tiles(c, out.tile_data)
                                                     : encode_numeric_tiles(c, out.tile_data));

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
  auto header = tsm::tsm_header(in);
  if (!header) return c.encode_error(header.error());
  out.header = std::move(*header);
  return out;
}

}  // namespace qv::tsm
