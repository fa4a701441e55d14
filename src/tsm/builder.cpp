// Building the files of a tiled data manager from its column's values.
#include "tsm/builder.h"

#include <cstring>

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

}  // namespace

Result<TsmData, TableCreateError> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                                 std::string_view hypercolumn,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions,
                                                 bool big_endian) {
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
  const ColumnDesc& col = desc.columns[col_idx];
  const std::vector<RecordValue>& list = values[col_idx];
  const std::string where = fmt::format("{}.{}", desc.name, col.name);
  auto encode_error = [&](const TsmError& e) {
    return TableCreateError::from_text(fmt::format("encode {}: {}", where, e.message()));
  };
  const std::vector<std::int64_t> cell = cell_shape_of(col, list);
  const std::uint64_t rows = list.size();
  const DataType type = col.data_type;

  TsmData out;
  out.tiled_shape = type_name == tsm::kTiledShape ? 1 : 0;
  const auto unexpected = TsmError::unexpected_type(std::string(type_name),
                                                    std::string(tsm::kExpectedManager));

  tsm::TileLayout layout;
  if (type == DataType::Bool) {
    const auto elements = shape_product(cell);
    for (const RecordValue& v : list) {
      const ArrayValue* a = v.as_array();
      if (a == nullptr) return TableCreateError::from_text(where + ": expected an array value");
      if (a->data.kind() != ArrayData::Bool) {
        return TableCreateError::from_text(where + ": expected a bool array value");
      }
      if (!elements || a->data.size() != *elements) {
        return TableCreateError::from_text(fmt::format("{}: bool cell length {} does not match shape {}",
                                                       where, a->data.size(), shape_text(cell)));
      }
    }
    if (!writable_manager(type_name)) return encode_error(unexpected);
    if (!elements || *elements == 0) return encode_error(TsmError::unsupported_type(DataType::Bool));
    auto bool_layout = tsm::tsm_layout(cell, type, rows);
    if (!bool_layout) return encode_error(bool_layout.error());
    layout = *bool_layout;
    out.tile_data.assign(layout.tile_count * layout.tile_bytes, 0);
    std::span<std::uint8_t> tiles(out.tile_data);
    for (std::uint64_t row = 0; row < rows; ++row) {
      auto packed = tsm::tsm_encode_cell(big_endian, type, *list[row].as_array());
      if (!packed) return encode_error(packed.error());
      // Cell `row` goes to tile row / rows_per_tile, from bit
      // (row mod rows_per_tile) x elements of that tile.
      const std::uint64_t tile_at = (row / layout.rows_per_tile) * layout.tile_bytes;
      const std::uint64_t bit = (row % layout.rows_per_tile) * *elements;
      auto ored = tsm::or_bytes_at(tiles.subspan(tile_at), *packed, bit);
      if (!ored) return encode_error(ored.error());
    }
  } else {
    for (const RecordValue& v : list) {
      if (v.as_array() == nullptr) {
        return TableCreateError::from_text(where + ": expected an array value");
      }
    }
    const auto bits = tsm::element_bits(type);
    if (!writable_manager(type_name) || !bits) {
      // An encoding failure of any cell is reported before these.
      for (const RecordValue& v : list) {
        auto encoded = tsm::tsm_encode_cell(big_endian, type, *v.as_array());
        if (!encoded) return encode_error(encoded.error());
      }
      if (!writable_manager(type_name)) return encode_error(unexpected);
      return encode_error(TsmError::unsupported_type(type));
    }
    auto numeric_layout = tsm::tsm_layout(cell, type, rows);
    if (!numeric_layout) return encode_error(numeric_layout.error());
    layout = *numeric_layout;
    // tsm_layout checked the shape and that its byte count fits.
    const std::uint64_t cell_bytes = shape_product(cell).value_or(0) * (*bits / 8);
    out.tile_data.assign(layout.tile_count * layout.tile_bytes, 0);
    for (std::uint64_t row = 0; row < rows; ++row) {
      auto encoded = tsm::tsm_encode_cell(big_endian, type, *list[row].as_array());
      if (!encoded) return encode_error(encoded.error());
      // A cell of another size (another element type or shape) cannot be
      // stored in this column's tiles.
      if (encoded->size() != cell_bytes) return encode_error(TsmError::unsupported_type(type));
      const std::uint64_t at =
          (row / layout.rows_per_tile) * layout.tile_bytes + (row % layout.rows_per_tile) * cell_bytes;
      if (cell_bytes > 0) {
        std::memcpy(out.tile_data.data() + at, encoded->data(), static_cast<std::size_t>(cell_bytes));
      }
    }
  }

  tsm::TsmHeaderInput in;
  in.type_name = std::string(type_name);
  in.hypercolumn = std::string(hypercolumn);
  in.cell_shape = cell;
  in.rows = rows;
  in.file_length = out.tile_data.size();
  in.rows_per_tile = layout.rows_per_tile;
  in.seq = seq;
  in.type = type;
  in.version1 = big_endian;
  auto header = tsm::tsm_header(in);
  if (!header) return encode_error(header.error());
  out.header = std::move(*header);
  return out;
}

}  // namespace qv::tsm
