// Opening a tiled data manager: parsing the header file table.f<N>, mapping
// the tile data files it names, and deriving each hypercube's placement
// geometry (the run list of cells cut over several tiles) once.
#include "tsm/tsm_file.h"

#include <algorithm>
#include <system_error>

#include "aipsio/reader.h"
#include "datafile/datafile.h"
#include "datafile/map_guard.h"
#include "tsm/layout.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::tsm {

namespace {

// Skips one AipsIO object whose header has no magic, using its stored length;
// the type name is not checked (a hypercube's value record).
Result<void, TsmError> skip_object(aipsio::Reader& in) {
  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader head, in.read_object_start(false));
  const std::uint64_t header_bytes = kObjectHeaderFixedBytes + head.type_name.size();
  // A length shorter than the header it starts is corrupt; skipping nothing
  // leaves the following reads to fail on whatever comes next.
  const std::uint64_t body = head.length >= header_bytes ? head.length - header_bytes : 0;
  QV_TRY(in.skip(body));
  return {};
}

Result<TsmCube, TsmError> read_hypercube(aipsio::Reader& in) {
  TsmCube cube;
  QV_ASSIGN_OR_RETURN(std::uint32_t entry_version, in.read_u32());
  QV_TRY(skip_object(in));
  QV_ASSIGN_OR_RETURN(cube.extensible, in.read_bool());
  QV_ASSIGN_OR_RETURN(cube.ndim, in.read_i32());
  QV_ASSIGN_OR_RETURN(cube.cube_shape, in.read_iposition());
  QV_ASSIGN_OR_RETURN(cube.tile_shape, in.read_iposition());
  QV_ASSIGN_OR_RETURN(cube.file_seq, in.read_i32());
  QV_ASSIGN_OR_RETURN(cube.offset, in.read_uint(entry_version != 1));
  return cube;
}

}  // namespace

Result<std::vector<std::uint32_t>, TsmError> read_block(aipsio::Reader& reader, std::uint64_t cap) {
  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader head, reader.read_object_start(false));
  if (head.type_name != aipsio::kBlockType) {
    return TsmError::unexpected_type(head.type_name, std::string(aipsio::kBlockType));
  }
  QV_ASSIGN_OR_RETURN(std::uint32_t n, reader.read_u32());
  QV_ASSIGN_OR_RETURN(auto values, reader.read_u32s(std::min<std::uint64_t>(n, cap)));
  return values;
}

Result<TsmHeader, TsmError> TsmFile::parse_header(std::span<const std::uint8_t> bytes) {
  aipsio::Reader in(bytes, /*little_endian=*/false);  // headers are big-endian always
  TsmHeader h;

  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader outer, in.read_object_start(true));
  if (outer.type_name == kTiledCell || outer.type_name == kTiledColumn) {
    QV_ASSIGN_OR_RETURN(h.default_tile_shape, in.read_iposition());
  } else if (outer.type_name != kTiledShape) {
    return TsmError::unexpected_type(outer.type_name, std::string(kExpectedManager));
  }
  h.type_name = outer.type_name;

  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader base, in.read_object_start(false));
  if (base.type_name != kTiledStMan) {
    return TsmError::unexpected_type(base.type_name, std::string(kTiledStMan));
  }
  h.version = base.version;
  // The endian flag of version 2 and later is not used: the table's flag
  // decides the byte order of the tile data.
  if (h.version >= 2) QV_TRY(in.skip(1));
  QV_ASSIGN_OR_RETURN(h.seq, in.read_u32());
  // Counts are stored as u32 by versions up to 2, as u64 later.
  QV_ASSIGN_OR_RETURN(h.row_count, in.read_uint(h.version > 2));

  QV_ASSIGN_OR_RETURN(std::uint32_t ncol, in.read_u32());
  h.data_types.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ncol, in.remaining() / 4)));
  for (std::uint32_t col_idx = 0; col_idx < ncol; ++col_idx) {
    QV_ASSIGN_OR_RETURN(std::int32_t code, in.read_i32());
    QV_ASSIGN_OR_RETURN(DataType type, DataType::from_i32(code));
    h.data_types.push_back(type);
  }
  QV_ASSIGN_OR_RETURN(h.hypercolumn, in.read_string());
  QV_TRY(in.skip(4));  // maximum cache size
  QV_ASSIGN_OR_RETURN(h.ndim, in.read_i32());

  // Counts below come from the file and are not reserved for: every entry
  // takes at least one byte, so a corrupt count ends at the stream's end.
  QV_ASSIGN_OR_RETURN(std::uint64_t nfile, in.read_uint(h.version > 2));
  for (std::uint64_t file_idx = 0; file_idx < nfile; ++file_idx) {
    QV_ASSIGN_OR_RETURN(std::uint8_t present, in.read_u8());
    if ((present & 1) == 0) continue;
    QV_ASSIGN_OR_RETURN(std::uint32_t entry_version, in.read_u32());
    QV_ASSIGN_OR_RETURN(std::uint32_t file_seq, in.read_u32());
    TsmDataFile file;
    file.seq = static_cast<std::int32_t>(file_seq);
    QV_ASSIGN_OR_RETURN(file.length, in.read_uint(entry_version > 1));
    h.data_files.push_back(file);
  }

  QV_ASSIGN_OR_RETURN(std::uint64_t ncube, in.read_uint(h.version > 2));
  for (std::uint64_t cube_idx = 0; cube_idx < ncube; ++cube_idx) {
    QV_ASSIGN_OR_RETURN(TsmCube cube, read_hypercube(in));
    h.cubes.push_back(std::move(cube));
  }

  if (h.type_name == kTiledShape) {
    QV_ASSIGN_OR_RETURN(h.default_tile_shape, in.read_iposition());
    QV_ASSIGN_OR_RETURN(std::uint32_t used, in.read_u32());
    QV_ASSIGN_OR_RETURN(h.last_rows, read_block(in, used));
    QV_ASSIGN_OR_RETURN(h.cube_numbers, read_block(in, used));
    QV_ASSIGN_OR_RETURN(h.positions, read_block(in, used));
  }
  return h;
}

Result<TsmFile, TsmError> TsmFile::open(const std::filesystem::path& dir, std::uint32_t seq,
                                        bool big_endian) {
  const std::filesystem::path header_path = datafile::data_file_name(dir, seq);
  auto header_bytes = datafile::read_file(header_path);
  if (!header_bytes) return TsmError(FileIoError(header_path, header_bytes.error()));
  QV_ASSIGN_OR_RETURN(TsmHeader header, parse_header(*header_bytes));

  std::vector<TsmTileFile> files;
  std::vector<std::int32_t> seen;
  for (const TsmCube& cube : header.cubes) {
    const std::int32_t file_seq = cube.file_seq;
    if (file_seq < 0 || std::find(seen.begin(), seen.end(), file_seq) != seen.end()) continue;
    seen.push_back(file_seq);
    // A file whose hypercubes hold no rows may be missing (a manager that was
    // never written to); one that holds data must be there.
    const bool required = std::any_of(header.cubes.begin(), header.cubes.end(), [&](const TsmCube& c) {
      return c.file_seq == file_seq && !c.cube_shape.empty() && c.cube_shape.back() >= 1;
    });
    const std::filesystem::path tile_path = datafile::data_file_name(dir, seq, fmt::format("_TSM{}", file_seq));
    auto fd = datafile::open_read(tile_path);
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory && !required) continue;
      return TsmError(FileIoError(tile_path, fd.error()));
    }
    // A tile file too large for the address space left is read in windows.
    auto buffer = Buffer::from_file(std::move(*fd), datafile::mapping_group(dir), Buffer::Windows::Allowed);
    if (!buffer) return TsmError(FileIoError(tile_path, buffer.error()));
    files.push_back(TsmTileFile{file_seq, std::move(*buffer), tile_path});
  }
  return TsmFile(std::move(header), std::move(files), big_endian);
}

namespace {

// The bytes of the tile file that `cube` holds, from its offset to the end
// of its last tile (each tile the elements of every column of the header,
// Bool as bits); none where the shapes do not describe tiles (the reads
// refuse such a cube themselves).
std::optional<std::uint64_t> cube_end(const TsmCube& cube, const TsmHeader& header) {
  const auto& L = cube.cube_shape;
  const auto& T = cube.tile_shape;
  if (L.empty() || L.size() != T.size()) return std::nullopt;
  std::optional<std::uint64_t> tiles = 1;
  for (std::size_t i = 0; i < L.size(); ++i) {
    if (T[i] < 1 || L[i] < 0) return std::nullopt;
    const auto len = static_cast<std::uint64_t>(L[i]);
    const auto tile = static_cast<std::uint64_t>(T[i]);
    if (tiles) tiles = checked_mul(*tiles, len / tile + (len % tile != 0 ? 1 : 0));
  }
  const auto tile_elements = qv::shape_product(std::span<const std::int64_t>(T));
  if (!tiles || !tile_elements) return std::nullopt;
  std::optional<std::uint64_t> tile_bytes = 0;
  for (const DataType type : header.data_types) {
    const auto bits = element_bits(type);
    const auto column_bits = bits ? checked_mul(*tile_elements, *bits) : std::nullopt;
    if (!column_bits) return std::nullopt;
    tile_bytes = checked_add(*tile_bytes, bytes_for_bits(*column_bits));
    if (!tile_bytes) return std::nullopt;
  }
  const auto bytes = checked_mul(*tiles, *tile_bytes);
  return bytes ? checked_add(cube.offset, *bytes) : std::nullopt;
}

}  // namespace

Result<void, storage::StorageError> TsmFile::check_lengths(const std::filesystem::path& dir, std::uint32_t seq,
                                                           storage::Unopened unopened) {
  const std::filesystem::path header_path = datafile::data_file_name(dir, seq);
  auto header_bytes = datafile::read_file(header_path);
  if (!header_bytes) return storage::unopened_file(header_path, FileIoError(header_path, header_bytes.error()), unopened);
  auto header = parse_header(*header_bytes);
  if (!header) return storage::unopened_file(header_path, header.error(), unopened);
  for (const TsmCube& cube : header->cubes) {
    if (cube.file_seq < 0) continue;
    const std::optional<std::uint64_t> end = cube_end(cube, *header);
    if (!end || *end == cube.offset) continue;  // no tiles, or none the reads can place
    const std::filesystem::path tile_path = datafile::data_file_name(dir, seq, fmt::format("_TSM{}", cube.file_seq));
    auto fd = datafile::open_read(tile_path);
    if (!fd) return storage::unopened_file(tile_path, FileIoError(tile_path, fd.error()), unopened);
    auto size = datafile::file_size(fd->get());
    if (!size) return storage::unopened_file(tile_path, FileIoError(tile_path, size.error()), unopened);
    if (size->size < *end) {
      return storage::cut_short(tile_path, "the hypercubes of " + header_path.filename().string(), *end,
                                size->size);
    }
  }
  return {};
}

TsmFile::TsmFile(TsmHeader header, std::vector<TsmTileFile> tile_files, bool big_endian)
    : header_(std::move(header)), tile_files_(std::move(tile_files)), big_endian_(big_endian) {
  const std::uint64_t row_axes = header_.type_name == kTiledCell ? 0 : 1;
  geoms_.reserve(header_.cubes.size());
  for (const TsmCube& cube : header_.cubes) {
    std::optional<std::size_t> file_idx;
    for (std::size_t i = 0; i < tile_files_.size(); ++i) {
      if (tile_files_[i].seq == cube.file_seq) {
        file_idx = i;
        break;
      }
    }
    const std::uint64_t file_len = file_idx ? tile_files_[*file_idx].buffer.size() : 0;
    CubeGeom geom = cube_geometry(cube, row_axes, file_len);
    geom.tile_file = file_idx;
    geoms_.push_back(std::move(geom));
  }
}

std::span<const std::uint8_t> TsmFile::file_bytes(std::int32_t seq) const {
  for (const TsmTileFile& f : tile_files_) {
    if (f.seq == seq) return f.buffer.bytes();
  }
  return {};
}

CubeGeom cube_geometry(const TsmCube& cube, std::uint64_t row_axes, std::uint64_t file_len) {
  CubeGeom g;
  const auto& L = cube.cube_shape;
  const auto& T = cube.tile_shape;
  if (cube.ndim <= 0) return g;
  const auto n = static_cast<std::uint64_t>(cube.ndim);
  if (n != L.size() || n != T.size() || row_axes > n) return g;
  const std::size_t m = static_cast<std::size_t>(n - row_axes);  // cell axes
  bool same = true;
  for (std::size_t i = 0; i < m; ++i) {
    if (T[i] < 1 || L[i] < 0) return g;
    same = same && L[i] == T[i];
  }
  if (same) return g;  // a whole cell lies in one tile

  g.multi_tile = true;
  std::span<const std::int64_t> cell_axes(L.data(), m);
  std::span<const std::int64_t> tile_axes(T.data(), m);
  std::vector<std::uint64_t> tiles_along(m);  // N_i
  for (std::size_t i = 0; i < m; ++i) {
    const auto len = static_cast<std::uint64_t>(L[i]);
    const auto tile = static_cast<std::uint64_t>(T[i]);
    tiles_along[i] = len / tile + (len % tile != 0 ? 1 : 0);
  }
  auto tiles_per_cell = std::optional<std::uint64_t>(1);
  for (std::uint64_t count : tiles_along) {
    if (tiles_per_cell) tiles_per_cell = checked_mul(*tiles_per_cell, count);
  }
  const auto tile_cell_elements = qv::shape_product(tile_axes);
  const auto cell_elements = qv::shape_product(cell_axes);
  // The shapes come from the file.  Every element of a cell takes at least
  // one bit of its tile file, and the run list has at most one run per
  // element, so a cell that cannot fit the file is refused here instead of
  // being expanded into a run list of unbounded size.
  const auto file_bits = checked_mul(file_len, 8);
  if (!tiles_per_cell || !tile_cell_elements || !cell_elements ||
      (file_bits && *cell_elements > *file_bits)) {
    g.cells_exceed_file = true;
    return g;
  }
  g.tiles_per_cell = *tiles_per_cell;
  g.tile_cell_elements = *tile_cell_elements;
  if (g.tiles_per_cell == 0) return g;  // a zero-length cell axis: no elements

  // With every cell axis at least 1 long, these strides stay below the cell
  // and tile element counts checked above.
  std::vector<std::uint64_t> cell_stride(m), tile_stride(m);
  cell_stride[0] = 1;
  tile_stride[0] = 1;
  for (std::size_t i = 1; i < m; ++i) {
    cell_stride[i] = cell_stride[i - 1] * static_cast<std::uint64_t>(L[i - 1]);
    tile_stride[i] = tile_stride[i - 1] * static_cast<std::uint64_t>(T[i - 1]);
  }

  std::vector<std::uint64_t> q(m), extent(m), k(m);
  for (std::uint64_t t = 0; t < g.tiles_per_cell; ++t) {
    std::uint64_t rest = t;
    for (std::size_t i = 0; i < m; ++i) {
      q[i] = rest % tiles_along[i];
      rest /= tiles_along[i];
      const auto tile = static_cast<std::uint64_t>(T[i]);
      extent[i] = std::min(static_cast<std::uint64_t>(L[i]) - q[i] * tile, tile);
    }
    std::fill(k.begin(), k.end(), 0);
    while (true) {
      std::uint64_t start = 0;
      std::uint64_t dest = q[0] * static_cast<std::uint64_t>(T[0]) * cell_stride[0];
      for (std::size_t i = 1; i < m; ++i) {
        start += tile_stride[i] * k[i];
        dest += (q[i] * static_cast<std::uint64_t>(T[i]) + k[i]) * cell_stride[i];
      }
      const std::uint64_t count = extent[0];
      TileRun* last = g.runs.empty() ? nullptr : &g.runs.back();
      if (last != nullptr && last->tile == t && last->start + last->count == start &&
          last->destination + last->count == dest) {
        last->count += count;
      } else {
        g.runs.push_back(TileRun{t, start, dest, count});
      }
      // Next counter vector, axis 1 fastest; done when every axis wrapped.
      std::size_t axis = 1;
      while (axis < m) {
        if (++k[axis] < extent[axis]) break;
        k[axis] = 0;
        ++axis;
      }
      if (axis >= m) break;
    }
  }
  return g;
}

}  // namespace qv::tsm
