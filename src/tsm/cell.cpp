// Placing and decoding tiled cells: which hypercube holds a row, where its
// bytes lie in the tile files (one contiguous range, or runs over several
// tiles), and how those bytes become element data.  Nothing here allocates
// except the decoded results; placements borrow from the TsmFile.
#include <algorithm>
#include <array>
#include <cstring>

#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "util/bytes.h"
#include "util/checked.h"

namespace qv::tsm {

std::optional<std::uint64_t> element_bits(DataType type) {
  if (type == DataType::Bool) return 1;  // packed, one bit per value
  const auto bytes = type.fixed_bytes();
  if (!bytes) return std::nullopt;
  return *bytes * 8;
}

namespace {

// Checks that [at, at + count) lies inside a buffer of `len` bytes.
Result<void, TsmError> check_range(std::uint64_t at, std::uint64_t count, std::uint64_t len) {
  if (at > len || count > len - at) return TsmError::index_out_of_range(at, count, len);
  return {};
}

}  // namespace

Result<void, TsmError> decode_bits_into(std::span<const std::uint8_t> bytes,
                                        std::uint64_t start_bit, std::span<BoolElem> out) {
  const std::uint64_t n = out.size();
  if (n == 0) return {};
  // Every bit read must lie inside the data: check the last one once.
  auto last_bit = checked_add(start_bit, n - 1);
  if (!last_bit) return TsmError::index_out_of_range(start_bit / 8, bytes_for_bits(n), bytes.size());
  QV_TRY(check_range(start_bit / 8, *last_bit / 8 - start_bit / 8 + 1, bytes.size()));
  unpack_bits(bytes.data(), start_bit, n, out.data());
  return {};
}


Result<void, TsmError> or_bits_from(std::span<std::uint8_t> dst, std::uint64_t dst_bit,
                                    std::span<const std::uint8_t> src, std::uint64_t src_bit,
                                    std::uint64_t count) {
  if (count == 0) return {};
  auto src_last = checked_add(src_bit, count - 1);
  auto dst_last = checked_add(dst_bit, count - 1);
  if (!src_last) return TsmError::index_out_of_range(src_bit / 8, bytes_for_bits(count), src.size());
  if (!dst_last) return TsmError::index_out_of_range(dst_bit / 8, bytes_for_bits(count), dst.size());
  QV_TRY(check_range(src_bit / 8, *src_last / 8 - src_bit / 8 + 1, src.size()));
  QV_TRY(check_range(dst_bit / 8, *dst_last / 8 - dst_bit / 8 + 1, dst.size()));

  for (std::uint64_t s = 0; s < count; s += 8) {
    const std::uint64_t k = std::min<std::uint64_t>(8, count - s);
    const std::uint64_t sb = src_bit + s;
    const unsigned s_shift = static_cast<unsigned>(sb % 8);
    std::uint32_t x = std::uint32_t{src[sb / 8]} >> s_shift;
    if (s_shift + k > 8) x |= std::uint32_t{src[sb / 8 + 1]} << (8 - s_shift);
    x &= (1u << k) - 1;
    const std::uint64_t db = dst_bit + s;
    const unsigned d_shift = static_cast<unsigned>(db % 8);
    dst[db / 8] = static_cast<std::uint8_t>(dst[db / 8] | ((x << d_shift) & 0xFF));
    if (d_shift + k > 8) {
      dst[db / 8 + 1] = static_cast<std::uint8_t>(dst[db / 8 + 1] | (x >> (8 - d_shift)));
    }
  }
  return {};
}

Result<ArrayData, TsmError> decode_tile_data(std::span<const std::uint8_t> bytes, DataType type,
                                             std::uint64_t n, bool big_endian) {
  const auto bits = element_bits(type);
  if (!bits) return TsmError::unsupported_type(type);
  if (type == DataType::Bool) {
    QV_TRY(check_range(0, bytes_for_bits(n), bytes.size()));
    std::vector<BoolElem> out(static_cast<std::size_t>(n));
    QV_TRY(decode_bits_into(bytes, 0, out));
    return ArrayData(std::move(out));
  }
  const std::uint64_t width = *bits / 8;
  const auto need = checked_mul(n, width);
  // Checked before anything is allocated for the n elements.
  if (!need || *need > bytes.size()) {
    return TsmError::truncated(need.value_or(UINT64_MAX), 0, bytes.size());
  }
  const std::uint8_t* p = bytes.data();
  const bool little = !big_endian;
  switch (type) {
    case DataType::Char:
    case DataType::UChar: return ArrayData(std::vector<std::uint8_t>(p, p + n));
    case DataType::Short: return ArrayData(load_run<std::int16_t>(p, n, little));
    case DataType::UShort: return ArrayData(load_run<std::uint16_t>(p, n, little));
    case DataType::Int: return ArrayData(load_run<std::int32_t>(p, n, little));
    case DataType::UInt: return ArrayData(load_run<std::uint32_t>(p, n, little));
    case DataType::Float: return ArrayData(load_run<float>(p, n, little));
    case DataType::Double: return ArrayData(load_run<double>(p, n, little));
    case DataType::Int64: return ArrayData(load_run<std::int64_t>(p, n, little));
    case DataType::Complex:
      return ArrayData(load_run<std::complex<float>>(p, n, little));
    case DataType::DComplex:
      return ArrayData(load_run<std::complex<double>>(p, n, little));
    default: return TsmError::unsupported_type(type);
  }
}

// ---------------------------------------------------------------------------
// Runs of a cell cut over several tiles

std::uint64_t TiledCell::Runs::end() const {
  if (runs.empty()) return 0;
  const TileRun& last = runs.back();
  // Saturating: a sum that does not fit lies beyond any file.
  auto add = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    return a && b ? checked_add(*a, *b) : std::nullopt;
  };
  auto mul = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    return a && b ? checked_mul(*a, *b) : std::nullopt;
  };
  const auto q = checked_add(last.start, start);
  auto at = add(base, mul(tile_bytes, last.tile));
  std::optional<std::uint64_t> end_bytes;
  if (bits) {
    end_bytes = q ? add(add(at, *q / 8), bytes_for_bits(*q % 8 + last.count)) : std::nullopt;
  } else {
    end_bytes = add(add(at, mul(q, element_size)), mul(last.count, element_size));
  }
  return end_bytes.value_or(UINT64_MAX);
}

Result<const std::uint8_t*, TsmError> TiledCell::Runs::bytes_at(std::uint64_t from, std::uint64_t n,
                                                               Buffer::View& hold) const {
  QV_TRY(check_range(from, n, file_size));
  if (!data.empty()) return data.data() + from;
  if (n == 0 || file == nullptr) return static_cast<const std::uint8_t*>(nullptr);
  auto viewed = file->buffer.view(from, n);
  if (!viewed) return TsmError(FileIoError(file->path, viewed.error(), file->buffer.view_mapping_bytes(from, n)));
  hold = std::move(*viewed);
  return hold.bytes.data();
}

Result<void, TsmError> TiledCell::Runs::gather_into(std::span<std::uint8_t> out) const {
  Buffer::View hold;
  for (const TileRun& run : runs) {
    const std::uint64_t q = run.start + start;
    const std::uint64_t tile_at = base + tile_bytes * run.tile;
    std::uint64_t from = 0, to = 0, n = 0;
    if (bits) {
      // Bool runs keep their bit layout: the run's first bit stays at bit
      // q mod 8 of the byte at its destination element index.
      from = tile_at + q / 8;
      n = bytes_for_bits(q % 8 + run.count);
      to = run.destination;
    } else {
      from = tile_at + q * element_size;
      n = run.count * element_size;
      to = run.destination * element_size;
    }
    QV_TRY(check_range(to, n, out.size()));
    QV_ASSIGN_OR_RETURN(const std::uint8_t* src, bytes_at(from, n, hold));
    if (n > 0) std::memcpy(out.data() + to, src, static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, TsmError> TiledCell::Runs::gather_bytes(std::vector<std::uint8_t>& out) const {
  const auto len = checked_mul(element_count, element_size);
  // A placed cell lies inside its tile file, so it has at most 8 elements per
  // byte of that file; anything larger did not come from cell_place.
  if (!len || *len / 8 > file_size) {
    return TsmError::index_out_of_range(0, len.value_or(UINT64_MAX), file_size);
  }
  out.assign(static_cast<std::size_t>(*len), 0);
  return gather_into(out);
}

Result<void, TsmError> TiledCell::Runs::unpack_bools(std::span<BoolElem> out) const {
  Buffer::View hold;
  for (const TileRun& run : runs) {
    const std::uint64_t q = run.start + start;
    const std::uint64_t byte = base + tile_bytes * run.tile + q / 8;
    QV_TRY(check_range(run.destination, run.count, out.size()));
    const std::uint64_t n = bytes_for_bits(q % 8 + run.count);
    QV_ASSIGN_OR_RETURN(const std::uint8_t* src, bytes_at(byte, n, hold));
    QV_TRY(decode_bits_into(std::span(src, static_cast<std::size_t>(n)), q % 8,
                            out.subspan(static_cast<std::size_t>(run.destination),
                                        static_cast<std::size_t>(run.count))));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Placement, in named steps: the row's hypercube (find_cube_row), the checks
// of its shapes and the sizes of its tiles (tile_grid), then the place of the
// cell, cut over several tiles (place_runs) or one range of one tile
// (place_contiguous).

namespace {

// Where a row lies among the hypercubes.
struct CubeRow {
  std::uint64_t cube = 0;        // f: the hypercube
  std::uint64_t position = 0;    // p: along its last axis
  std::uint64_t same_range = 0;  // rows after the row that the row map keeps in this hypercube, in order
};

// Step 1: the hypercube that holds `row` (below the row count); none when
// the row has no stored cell.
Result<std::optional<CubeRow>, TsmError> find_cube_row(const TsmHeader& h, std::uint64_t row) {
  const std::uint64_t ncube = h.cubes.size();
  if (h.type_name == kTiledCell) {
    if (row >= ncube || h.cubes[row].cube_shape.empty()) return std::optional<CubeRow>{};
    return std::optional<CubeRow>(CubeRow{row, 0, 0});
  }
  if (!h.last_rows.empty()) {
    // Row ranges of a TiledShapeStMan: the first range whose last row is at
    // or after the row holds it.
    auto it = std::lower_bound(h.last_rows.begin(), h.last_rows.end(), row,
                               [](std::uint32_t last, std::uint64_t r) { return last < r; });
    if (it == h.last_rows.end()) return std::optional<CubeRow>{};
    const auto i = static_cast<std::uint64_t>(it - h.last_rows.begin());
    // The three lists come from three blocks of the file and may disagree.
    if (i >= h.positions.size()) return TsmError::index_out_of_range(i, 1, h.positions.size());
    if (i >= h.cube_numbers.size()) return TsmError::index_out_of_range(i, 1, h.cube_numbers.size());
    // row <= last_rows[i] < 2^32 here, so this cannot overflow.
    const std::int64_t pos = static_cast<std::int64_t>(row) + h.positions[i] - h.last_rows[i];
    const std::uint64_t f = h.cube_numbers[i];
    if (pos < 0 || f >= ncube) return std::optional<CubeRow>{};
    const auto& shape = h.cubes[f].cube_shape;
    if (shape.empty() || shape.back() < 1) return std::optional<CubeRow>{};
    return std::optional<CubeRow>(CubeRow{f, static_cast<std::uint64_t>(pos), h.last_rows[i] - row});
  }
  // Rows laid along the last axis of the hypercubes, taken in order.
  std::uint64_t passed = 0;
  for (std::uint64_t cube_idx = 0; cube_idx < ncube; ++cube_idx) {
    const auto& shape = h.cubes[cube_idx].cube_shape;
    if (shape.empty() || shape.back() <= 0) continue;
    const auto len = static_cast<std::uint64_t>(shape.back());
    if (row - passed < len) {  // row >= passed always holds here
      const std::uint64_t p = row - passed;
      return std::optional<CubeRow>(CubeRow{cube_idx, p, len - p - 1});
    }
    passed += len;  // <= row, so no overflow
  }
  return std::optional<CubeRow>{};
}

// The sizes of one hypercube's tiles for an element type, and the row's
// tile.
struct TileGrid {
  std::size_t cell_axes = 0;        // m
  std::uint64_t elements = 0;       // of one cell
  std::uint64_t bits = 0;           // of one element
  std::uint64_t tile_bytes = 0;     // D
  std::uint64_t row_tile = 0;       // rows a tile holds along the last axis
  std::uint64_t tile_row = 0;       // v: the row's tile along the last axis
  std::uint64_t row_in_tile = 0;    // r
};

// Step 2: the hypercube's shapes checked and its tile sizes.  None when a
// size overflows: such a cell cannot lie inside its tile file.
Result<std::optional<TileGrid>, TsmError> tile_grid(const TsmCube& cube, bool cell_per_row, DataType type,
                                                     std::uint64_t position) {
  const auto& L = cube.cube_shape;
  const auto& T = cube.tile_shape;
  const auto n = static_cast<std::uint64_t>(std::max<std::int32_t>(cube.ndim, 0));
  bool valid = n > 0 && n == L.size() && n == T.size();
  for (std::size_t i = 0; valid && i < L.size(); ++i) {
    // A negative axis length is as inconsistent as a tile length below 1.
    valid = T[i] >= 1 && L[i] >= 0;
  }
  if (!valid) return TsmError::invalid_geometry(L, T);
  const auto bits = element_bits(type);
  if (!bits) return TsmError::unsupported_type(type);
  TileGrid g;
  g.cell_axes = static_cast<std::size_t>(cell_per_row ? n : n - 1);
  g.bits = *bits;
  const auto elements = qv::shape_product(std::span<const std::int64_t>(L.data(), g.cell_axes));
  const auto tile_elements = qv::shape_product(std::span<const std::int64_t>(T));
  const auto tile_bits = tile_elements ? checked_mul(*tile_elements, *bits) : std::nullopt;
  if (!elements || !tile_bits) return std::optional<TileGrid>{};
  g.elements = *elements;
  g.tile_bytes = bytes_for_bits(*tile_bits);
  g.row_tile = static_cast<std::uint64_t>(T[n - 1]);
  g.tile_row = position / g.row_tile;
  g.row_in_tile = position % g.row_tile;
  return std::optional<TileGrid>(g);
}

// Step 3, for a cell cut over several tiles: its runs, from the geometry
// worked out at open.  None when the cell would not lie inside the file.
std::optional<TiledCell::Runs> place_runs(const TsmCube& cube, const CubeGeom& geom, const TileGrid& g,
                                          const TsmTileFile* file) {
  if (geom.cells_exceed_file) return std::nullopt;
  TiledCell::Runs runs;
  runs.runs = geom.runs;
  if (file != nullptr) {
    runs.data = file->buffer.bytes();
    runs.file = file;
    runs.file_size = file->buffer.size();
  }
  runs.element_count = g.elements;
  runs.element_size = g.bits == 1 ? 1 : g.bits / 8;
  auto first = checked_mul(g.tile_row, g.tile_bytes);
  if (first) first = checked_mul(*first, geom.tiles_per_cell);
  if (first) first = checked_add(*first, cube.offset);
  auto start = checked_mul(g.row_in_tile, geom.tile_cell_elements);
  if (!first || !start) return std::nullopt;
  runs.base = *first;
  runs.tile_bytes = g.tile_bytes;
  runs.start = *start;
  runs.file_seq = cube.file_seq;
  runs.bits = g.bits == 1;
  if (runs.end() > runs.file_size) return std::nullopt;
  return runs;
}

// A file read in windows: the cells following a placed one are joined to
// it only as far as a view of this many bytes reaches.
constexpr std::uint64_t kFollowingViewBytes = std::uint64_t{16} << 20;

// Step 3, for a cell of one tile: its range, and how many of the rows after
// it follow it in the same tile, below the table's `rows_after` rows and
// with their bits inside the file.  None when it would not lie inside the
// file; File when the window of a file read in windows cannot be mapped.
Result<std::optional<TiledCell::Contiguous>, TsmError> place_contiguous(const TsmCube& cube, const TileGrid& g,
                                                                        const CubeRow& at, bool cell_per_row,
                                                                        std::uint64_t rows_after,
                                                                        const TsmTileFile* tile) {
  using Placed = std::optional<TiledCell::Contiguous>;
  const auto cell_bits = checked_mul(g.elements, g.bits);
  const auto row_bits = cell_bits ? checked_mul(g.row_in_tile, *cell_bits) : std::nullopt;
  auto offset = checked_mul(g.tile_row, g.tile_bytes);
  if (offset) offset = checked_add(*offset, cube.offset);
  if (offset && row_bits) offset = checked_add(*offset, *row_bits / 8);
  if (!cell_bits || !row_bits || !offset) return Placed{};
  const auto span_bits = checked_add(*cell_bits, *row_bits % 8);
  if (!span_bits) return Placed{};
  TiledCell::Contiguous c;
  c.bit_offset = *row_bits % 8;
  c.offset = *offset;
  c.length = bytes_for_bits(*span_bits);
  c.element_count = g.elements;
  c.file_seq = cube.file_seq;
  const std::uint64_t file_len = tile == nullptr ? 0 : tile->buffer.size();
  if (c.offset > file_len || c.length > file_len - c.offset) return Placed{};
  const std::int64_t along_axis = cube.cube_shape.back();
  if (!cell_per_row && along_axis >= 0) {
    std::uint64_t following = std::min({g.row_tile - g.row_in_tile - 1, at.same_range, rows_after});
    const auto along = static_cast<std::uint64_t>(along_axis);
    following = at.position < along ? std::min(following, along - at.position - 1) : 0;
    // Bits left in the file after this cell's first bit, in whole cells.
    const std::uint64_t bits_left = (file_len - c.offset) * 8 - c.bit_offset;
    const std::uint64_t fit = *cell_bits == 0 ? 0 : bits_left / *cell_bits;
    c.rows_following = fit == 0 ? 0 : std::min(following, fit - 1);
  }
  if (tile == nullptr || !tile->buffer.is_windowed()) {
    if (tile != nullptr) {
      c.bytes = tile->buffer.bytes().subspan(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
    }
    return Placed(std::move(c));
  }
  // A cell larger than a view may be is left unviewed: its readers view it
  // piece by piece (bytes empty, no cell joined to it).
  if (c.length == 0 || c.length > kFollowingViewBytes) {
    c.rows_following = 0;
    return Placed(std::move(c));
  }
  // One view holds the cell and the following cells it is joined to, as
  // many as fit a bounded view.
  if (*cell_bits > 0) {
    const std::uint64_t fit_bits = std::max(c.length, kFollowingViewBytes) * 8 - c.bit_offset;
    c.rows_following = std::min(c.rows_following, fit_bits / *cell_bits - 1);
  }
  const std::uint64_t reach = bytes_for_bits(c.bit_offset + (c.rows_following + 1) * *cell_bits);
  auto viewed = tile->buffer.view(c.offset, reach);
  if (!viewed) return TsmError(FileIoError(tile->path, viewed.error()));
  c.bytes = viewed->bytes.first(static_cast<std::size_t>(c.length));
  c.keep = std::move(viewed->keep);
  return Placed(std::move(c));
}

}  // namespace

Result<std::optional<Placement>, TsmError> TsmFile::cell_place(DataType type, std::uint64_t row) const {
  const std::uint64_t nrow = header_.row_count;
  if (row >= nrow) return TsmError::row_out_of_range(row, nrow);
  QV_ASSIGN_OR_RETURN(const std::optional<CubeRow> at, find_cube_row(header_, row));
  if (!at) return std::optional<Placement>{};
  const TsmCube& cube = header_.cubes[at->cube];
  const CubeGeom& geom = geoms_[at->cube];
  const bool cell_per_row = header_.type_name == kTiledCell;
  QV_ASSIGN_OR_RETURN(const std::optional<TileGrid> grid, tile_grid(cube, cell_per_row, type, at->position));
  const TsmTileFile* file = geom.tile_file ? &tile_files_[*geom.tile_file] : nullptr;
  // A cell beyond its tile file: the file holds fewer bytes than the
  // hypercube gives it.
  std::optional<TiledCell> cell;
  if (grid && geom.multi_tile) {
    if (auto runs = place_runs(cube, geom, *grid, file)) cell.emplace(TiledCell{*runs});
  } else if (grid) {
    QV_ASSIGN_OR_RETURN(auto range, place_contiguous(cube, *grid, *at, cell_per_row, nrow - row - 1, file));
    if (range) cell.emplace(TiledCell{std::move(*range)});
  }
  if (!cell) {
    return file == nullptr ? TsmError::cut_short({}, row, 0)
                           : TsmError::cut_short(file->path.string(), row, file->buffer.size());
  }
  return std::optional<Placement>(Placement{&cube, at->cube, std::move(*cell)});
}

Result<std::optional<ArrayValue>, TsmError> TsmFile::read_cell(DataType type,
                                                               std::uint64_t row) const {
  QV_ASSIGN_OR_RETURN(std::optional<Placement> placed, cell_place(type, row));
  if (!placed) return std::optional<ArrayValue>{};
  const TsmCube& cube = *placed->cube;
  const std::size_t m = header_.type_name == kTiledCell ? cube.cube_shape.size()
                                                        : cube.cube_shape.size() - 1;
  ArrayValue out;
  out.shape.reserve(m);
  for (std::size_t i = m; i-- > 0;) {
    const std::int64_t len = cube.cube_shape[i];
    // ArrayValue axes are 32-bit; a longer axis cannot be returned.
    if (len > static_cast<std::int64_t>(UINT32_MAX)) {
      return TsmError::invalid_geometry(cube.cube_shape, cube.tile_shape);
    }
    out.shape.push_back(static_cast<std::uint32_t>(len));
  }

  if (const auto* c = std::get_if<TiledCell::Contiguous>(&placed->cell.form)) {
    std::span<const std::uint8_t> bytes = c->bytes;
    std::vector<std::uint8_t> read;  // a cell left unviewed in a file read in windows
    if (bytes.size() < c->length) {
      const auto tile = std::find_if(tile_files_.begin(), tile_files_.end(),
                                     [&](const TsmTileFile& f) { return f.seq == c->file_seq; });
      if (tile == tile_files_.end()) return TsmError::cut_short({}, row, 0);
      read.resize(static_cast<std::size_t>(c->length));
      if (auto got = tile->buffer.read(c->offset, read); !got) return TsmError(FileIoError(tile->path, got.error()));
      bytes = read;
    }
    if (type == DataType::Bool) {
      std::vector<BoolElem> bools(static_cast<std::size_t>(c->element_count));
      QV_TRY(decode_bits_into(bytes, c->bit_offset, bools));
      out.data = ArrayData(std::move(bools));
    } else {
      QV_ASSIGN_OR_RETURN(out.data, decode_tile_data(bytes, type, c->element_count, big_endian_));
    }
    return std::optional<ArrayValue>(std::move(out));
  }
  const auto& runs = std::get<TiledCell::Runs>(placed->cell.form);
  if (runs.bits) {
    std::vector<BoolElem> bools(static_cast<std::size_t>(runs.element_count));
    QV_TRY(runs.unpack_bools(bools));
    out.data = ArrayData(std::move(bools));
  } else {
    std::vector<std::uint8_t> bytes;
    QV_TRY(runs.gather_bytes(bytes));
    QV_ASSIGN_OR_RETURN(out.data, decode_tile_data(bytes, type, runs.element_count, big_endian_));
  }
  return std::optional<ArrayValue>(std::move(out));
}

}  // namespace qv::tsm
