// Tile layout, header bytes, bit-offset OR and the layout test of the tiled
// writers.  The header follows the field table of tsm/layout.h.
#include "tsm/writer.h"

#include <algorithm>

#include "aipsio/writer.h"
#include "record/cell_bytes.h"
#include "tsm/layout.h"
#include "util/checked.h"

namespace qv::tsm {

namespace {

std::vector<std::int64_t> with_axis(std::span<const std::int64_t> shape, std::uint64_t last) {
  std::vector<std::int64_t> out(shape.begin(), shape.end());
  out.push_back(static_cast<std::int64_t>(last));
  return out;
}

// Every value a header stores as a 32-bit IPosition entry must fit, and so
// must the row count: refuse instead of writing a shape that wraps.
Result<void, TsmError> check_header_values(std::span<const std::int64_t> cell_shape,
                                           std::span<const std::int64_t> tile_cell_shape,
                                           std::uint64_t rows, std::uint64_t rows_per_tile) {
  if (rows > kMaxWrittenRows) return TsmError::too_many_rows(rows);
  auto fits = [](std::int64_t v) { return v >= 0 && v <= static_cast<std::int64_t>(kMaxWrittenRows); };
  if (!std::all_of(cell_shape.begin(), cell_shape.end(), fits) ||
      !std::all_of(tile_cell_shape.begin(), tile_cell_shape.end(), fits) ||
      rows_per_tile > kMaxWrittenRows) {
    return TsmError::invalid_geometry(with_axis(cell_shape, rows),
                                      with_axis(tile_cell_shape, rows_per_tile));
  }
  return {};
}

void put_iposition(aipsio::Writer& w, std::span<const std::int64_t> values) {
  w.put_object_start(aipsio::kIPositionType, aipsio::kIPositionWriteVersion);
  w.put_u32(static_cast<std::uint32_t>(values.size()));
  // Version 1 holds 32-bit values; check_header_values keeps them in range.
  for (std::int64_t v : values) w.put_i32(static_cast<std::int32_t>(v));
  w.put_object_end();
}

void put_value_record(aipsio::Writer& w) {
  w.put_object_start(kRecord, kRecordVersion);
  w.put_object_start(kRecordDesc, kRecordDescVersion);
  w.put_u32(0);  // no fields
  w.put_object_end();
  w.put_i32(kValueRecordType);
  w.put_object_end();
}

void put_file_entry(aipsio::Writer& w, std::uint32_t file_seq, std::uint64_t length) {
  w.put_u8(1);  // present
  const bool wide = length > UINT32_MAX;
  w.put_u32(wide ? 2 : 1);  // entry version
  w.put_u32(file_seq);
  w.put_uint(length, wide);
}

}  // namespace

Result<TileLayout, TsmError> tsm_layout(std::span<const std::int64_t> cell_shape, DataType type,
                                        std::uint64_t rows) {
  const auto bits = element_bits(type);
  if (!bits) return TsmError::unsupported_type(type);
  QV_TRY(check_header_values(cell_shape, cell_shape, rows, 1));
  const bool is_bool = *bits == 1;
  // Axes are below 2^31 here, but their product may still overflow.
  const auto elements = qv::shape_product(cell_shape);
  const auto cell_bits = elements ? checked_mul(*elements, *bits) : std::nullopt;
  if (!cell_bits) {
    return TsmError::invalid_geometry(with_axis(cell_shape, rows), with_axis(cell_shape, 1));
  }
  const std::uint64_t cell_bytes = bytes_for_bits(*cell_bits);
  const std::uint64_t g = std::max<std::uint64_t>(cell_bytes, 1);

  TileLayout out;
  out.rows_per_tile = std::max<std::uint64_t>(g <= kTargetTileBytes ? kTargetTileBytes / g : 1, 1);
  out.tile_count = std::max<std::uint64_t>(rows / out.rows_per_tile +
                                               (rows % out.rows_per_tile != 0 ? 1 : 0),
                                           1);
  const auto tile_bits = is_bool ? checked_mul(*elements, out.rows_per_tile)
                                 : checked_mul(cell_bytes, out.rows_per_tile);
  const auto tile_bytes =
      is_bool && tile_bits ? std::optional<std::uint64_t>(bytes_for_bits(*tile_bits)) : tile_bits;
  const auto file_bytes = tile_bytes ? checked_mul(*tile_bytes, out.tile_count) : std::nullopt;
  if (!file_bytes) {
    return TsmError::invalid_geometry(with_axis(cell_shape, rows),
                                      with_axis(cell_shape, out.rows_per_tile));
  }
  out.tile_bytes = *tile_bytes;
  return out;
}

Result<std::vector<std::uint8_t>, TsmError> tsm_header(const TsmHeaderInput& in) {
  const std::vector<std::int64_t>& tile_cells = in.tile_shape ? *in.tile_shape : in.cell_shape;
  QV_TRY(check_header_values(in.cell_shape, tile_cells, in.rows, in.rows_per_tile));
  const std::uint64_t cube_rows = in.cube_rows.value_or(in.rows);
  if (cube_rows > in.rows) return TsmError::invalid_geometry(with_axis(in.cell_shape, cube_rows), {});
  const bool shape_manager = in.type_name == kTiledShape;
  const std::uint32_t data_file = shape_manager ? 1 : 0;
  const std::vector<std::int64_t> cube_shape = with_axis(in.cell_shape, cube_rows);
  // A tile axis is at least 1 long (readers refuse a 0): a cell axis of
  // length 0 gets a tile axis of 1, which still holds no element.
  std::vector<std::int64_t> tile_axes = tile_cells;
  for (std::int64_t& len : tile_axes) len = std::max<std::int64_t>(len, 1);
  const std::vector<std::int64_t> tile_shape = with_axis(tile_axes, in.rows_per_tile);

  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(in.type_name, kOuterVersion);
  // TiledColumnStMan stores an (empty) default tile shape before its base.
  if (in.type_name == kTiledColumn) put_iposition(w, {});

  w.put_object_start(kTiledStMan, in.version1 ? 1 : 2);
  if (!in.version1) w.put_u8(0);  // endian flag; the table's flag governs the tile data
  w.put_u32(in.seq);
  w.put_u32(static_cast<std::uint32_t>(in.rows));
  w.put_u32(1);  // one column
  w.put_u32(record::data_type_code(in.type));
  w.put_string(in.hypercolumn);
  w.put_u32(0);  // maximum cache size
  w.put_u32(static_cast<std::uint32_t>(in.cell_shape.size() + 1));

  if (shape_manager) {
    w.put_u32(2);
    w.put_u8(0);  // file 0 absent
  } else {
    w.put_u32(1);
  }
  put_file_entry(w, data_file, in.file_length);

  if (shape_manager) {
    w.put_u32(2);
    // Hypercube 0 of a TiledShapeStMan is empty and has no file.
    w.put_u32(kHypercubeEntryVersion);
    put_value_record(w);
    w.put_u8(0);
    w.put_u32(0);
    put_iposition(w, {});
    put_iposition(w, {});
    w.put_i32(kNoFile);
    w.put_u32(0);
  } else {
    w.put_u32(1);
  }
  w.put_u32(kHypercubeEntryVersion);
  put_value_record(w);
  w.put_u8(1);  // extensible
  w.put_u32(static_cast<std::uint32_t>(cube_shape.size()));
  put_iposition(w, cube_shape);
  put_iposition(w, tile_shape);
  w.put_u32(data_file);
  w.put_u32(0);  // offset
  w.put_object_end();  // TiledStMan

  if (shape_manager) {
    put_iposition(w, tile_shape);
    if (in.row_map) {
      std::vector<std::uint32_t> last_rows;
      std::vector<std::uint32_t> cubes;
      std::vector<std::uint32_t> positions;
      for (const RowRange& range : *in.row_map) {
        last_rows.push_back(range.last_row);
        cubes.push_back(range.cube);
        positions.push_back(range.position);
      }
      w.put_u32(static_cast<std::uint32_t>(in.row_map->size()));
      w.put_block(last_rows);
      w.put_block(cubes);
      w.put_block(positions);
    } else if (in.rows > 0) {
      // One row range: all rows in hypercube 1, the last at position rows - 1.
      const auto last = static_cast<std::uint32_t>(in.rows - 1);
      w.put_u32(1);
      w.put_block(std::vector<std::uint32_t>{last});
      w.put_block(std::vector<std::uint32_t>{1});
      w.put_block(std::vector<std::uint32_t>{last});
    } else {
      w.put_u32(0);
      w.put_block({});
      w.put_block({});
      w.put_block({});
    }
  }
  w.put_object_end();
  return w.take();
}

Result<GrownHeader, TsmError> tsm_grown_header(std::string_view type_name, std::uint32_t seq,
                                               bool version1, std::string_view hypercolumn,
                                               DataType type,
                                               std::span<const std::int64_t> cell_shape,
                                               std::uint64_t rows) {
  QV_ASSIGN_OR_RETURN(TileLayout layout, tsm_layout(cell_shape, type, rows));
  TsmHeaderInput in;
  in.type_name = std::string(type_name);
  in.hypercolumn = std::string(hypercolumn);
  in.cell_shape.assign(cell_shape.begin(), cell_shape.end());
  in.rows = rows;
  // tsm_layout checked that this product fits.
  in.file_length = layout.tile_count * layout.tile_bytes;
  in.rows_per_tile = layout.rows_per_tile;
  in.seq = seq;
  in.type = type;
  in.version1 = version1;
  GrownHeader out;
  QV_ASSIGN_OR_RETURN(out.header, tsm_header(in));
  out.file_length = in.file_length;
  out.tiled_shape = type_name == kTiledShape;
  return out;
}

Result<std::vector<std::uint8_t>, TsmError> tsm_encode_cell(bool big_endian, DataType type,
                                                            const ArrayValue& array) {
  // A Bool column takes only Bool data: the StandardStMan array encoding packs
  // it exactly as tiles hold it (element i at bit i mod 8 of byte i div 8).
  // Other columns take the array's own elements; callers compare the length
  // with the cell size.
  if (type == DataType::Bool && array.data.kind() != ArrayData::Bool) {
    return TsmError::unsupported_type(DataType::Bool);
  }
  auto bytes = record::encode_array_elements(big_endian, array.data);
  if (!bytes) return TsmError::unsupported_type(type);
  return std::move(*bytes);
}

Result<void, TsmError> or_bytes_at(std::span<std::uint8_t> buffer,
                                   std::span<const std::uint8_t> bytes, std::uint64_t bit_offset) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return {};
  const std::uint64_t first = bit_offset / 8;
  if (first > buffer.size() || n > buffer.size() - first) {
    return TsmError::index_out_of_range(first, n, buffer.size());
  }
  const unsigned shift = static_cast<unsigned>(bit_offset % 8);
  if (shift == 0) {
    for (std::uint64_t i = 0; i < n; ++i) buffer[first + i] |= bytes[i];
    return {};
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    buffer[first + i] = static_cast<std::uint8_t>(buffer[first + i] | ((bytes[i] << shift) & 0xFF));
    // The byte past the cell gets only the zero padding of its last byte, so
    // a buffer that ends with the cell's last bit loses nothing.
    if (first + i + 1 < buffer.size()) {
      buffer[first + i + 1] =
          static_cast<std::uint8_t>(buffer[first + i + 1] | (bytes[i] >> (8 - shift)));
    }
  }
  return {};
}

bool is_quorvel_layout(const TsmHeader& header, DataType type,
                       std::span<const std::int64_t> cell_shape) {
  const bool shape_manager = header.type_name == kTiledShape;
  const std::uint64_t s = shape_manager ? 1 : 0;
  const std::uint64_t r = header.row_count;
  auto layout = tsm_layout(cell_shape, type, r);
  if (!layout) return false;
  if (header.cubes.size() != 1 + s) return false;
  if (header.data_files.size() != 1 || header.data_files[0].seq != static_cast<std::int32_t>(s)) {
    return false;
  }
  if (shape_manager && !(r == 0 && header.last_rows.empty())) {
    auto single = [](const std::vector<std::uint32_t>& list, std::uint64_t v) {
      return list.size() == 1 && list[0] == v;
    };
    // r >= 1 here or the lists cannot match (r - 1 would not fit 32 bits).
    if (r == 0 || !single(header.last_rows, r - 1) || !single(header.cube_numbers, 1) ||
        !single(header.positions, r - 1)) {
      return false;
    }
  }
  const TsmCube& cube = header.cubes[s];
  return cube.file_seq == static_cast<std::int32_t>(s) && cube.offset == 0 &&
         cube.cube_shape == with_axis(cell_shape, r) &&
         cube.tile_shape == with_axis(cell_shape, layout->rows_per_tile);
}

}  // namespace qv::tsm
