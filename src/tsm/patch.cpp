// Patching the written cells of a tiled data manager's column into its tile
// files, by read-modify-write of exactly the byte ranges the cells occupy.
//
// Each cell becomes one piece (a contiguous cell) or one piece per tile run;
// pieces of one file that touch or overlap form a region, written with one
// positioned write.  Regions of non-Bool columns are fully covered by their
// pieces and are written without being read; Bool regions are read first so
// that the bits of neighbouring cells survive.  The header file is not
// touched.  Nothing is written before every cell has been checked.
#include "tsm/patch.h"

#include <algorithm>
#include <map>

#include "flushgate/flushgate.h"
#include "datafile/datafile.h"
#include "tabledesc/cell_edits.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::tsm {

namespace {

using Outcome = PatchOutcome;

// One contiguous stretch of a tile file to overwrite.
struct Piece {
  std::uint64_t offset = 0;      // bytes into the tile file
  std::uint64_t length = 0;      // bytes
  std::uint64_t bit_offset = 0;  // Bool: first bit within the first byte
  std::uint64_t bit_count = 0;   // Bool: bits of the piece
  std::int32_t file_seq = 0;
  std::size_t source = 0;        // index of the encoded cell
  std::uint64_t source_at = 0;   // elements (Bool: bits) into the encoded cell
  bool aligned = false;          // the piece starts at the start of the encoded cell

  std::uint64_t end() const { return offset + length; }
};

bool tiled_type(DataType type) {
  switch (type) {
    case DataType::Bool:
    case DataType::Char:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float:
    case DataType::Double:
    case DataType::Complex:
    case DataType::DComplex:
    case DataType::Int64:
      return true;
    default:
      return false;
  }
}


// Clears `count` bits of `buf` from bit `first`.
void clear_bits(std::span<std::uint8_t> buf, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t bit = first; bit < first + count; ++bit) {
    buf[bit / 8] = static_cast<std::uint8_t>(buf[bit / 8] & ~(1U << (bit % 8)));
  }
}

}  // namespace

Result<PatchOutcome, TsmError> patch_column(const std::filesystem::path& dir, std::uint32_t seq,
                                               const ColumnEdits& edits, std::uint64_t nrow,
                                               bool big_endian) {
  auto opened = TsmFile::open(dir, seq, big_endian);
  if (!opened) return Outcome::Rebuild;
  const TsmFile& file = *opened;
  if (file.header().row_count != nrow) return Outcome::Rebuild;
  if (std::none_of(file.header().cubes.begin(), file.header().cubes.end(),
                   [](const TsmCube& c) { return c.file_seq >= 0; })) {
    return Outcome::Rebuild;
  }
  const ColumnDesc& column = *edits.column;
  const DataType type = column.data_type;
  if (!tiled_type(type)) {
    return TsmError::unsupported_type(type);
  }
  const bool bools = type == DataType::Bool;
  const std::uint64_t elem_bytes = bools ? 1 : element_bits(type).value_or(8) / 8;

  std::vector<std::vector<std::uint8_t>> encoded;
  std::vector<Piece> pieces;
  for (const auto& [row, value] : edits.cells) {
    const ArrayValue* array = value->as_array();
    if (row >= nrow || array == nullptr) return Outcome::Rebuild;
    auto placed = file.cell_place(type, row);
    if (!placed || !placed->has_value()) return Outcome::Rebuild;
    const Placement& place = **placed;
    auto bytes = tsm_encode_cell(big_endian, type, *array);
    if (!bytes) return TsmError(bytes.error());
    const std::size_t source = encoded.size();
    const std::uint64_t count = array->size();

    if (const auto* runs = std::get_if<TiledCell::Runs>(&place.cell.form)) {
      // The value's shape, reversed into stored order, must be the cube's
      // cell shape (the cube shape without its row axis).
      const std::vector<std::int64_t>& cube = place.cube->cube_shape;
      if (cube.empty() || array->shape.size() != cube.size() - 1) return Outcome::Rebuild;
      for (std::size_t axis = 0; axis + 1 < cube.size(); ++axis) {
        if (static_cast<std::int64_t>(array->shape[array->shape.size() - 1 - axis]) != cube[axis]) {
          return Outcome::Rebuild;
        }
      }
      if (count != runs->element_count) return Outcome::Rebuild;
      if (bytes->size() != (bools ? bytes_for_bits(count) : count * elem_bytes)) return Outcome::Rebuild;
      for (const TileRun& run : runs->runs) {
        const std::uint64_t q = run.start + runs->start;
        const std::uint64_t tile_at = runs->base + runs->tile_bytes * run.tile;
        Piece p;
        p.file_seq = runs->file_seq;
        p.source = source;
        p.source_at = run.destination;
        if (bools) {
          p.offset = tile_at + q / 8;
          p.bit_offset = q % 8;
          p.bit_count = run.count;
          p.length = bytes_for_bits(q % 8 + run.count);
        } else {
          p.offset = tile_at + q * elem_bytes;
          p.length = run.count * elem_bytes;
        }
        pieces.push_back(p);
      }
    } else {
      const auto& cell = std::get<TiledCell::Contiguous>(place.cell.form);
      if (count != cell.element_count) return Outcome::Rebuild;
      const std::uint64_t want = bools ? bytes_for_bits(cell.element_count) : cell.length;
      if (bytes->size() != want) return Outcome::Rebuild;
      Piece p;
      p.offset = cell.offset;
      p.length = cell.length;
      p.bit_offset = cell.bit_offset;
      p.bit_count = bools ? cell.element_count : cell.length * 8;
      p.file_seq = cell.file_seq;
      p.source = source;
      p.aligned = true;
      pieces.push_back(p);
    }
    encoded.push_back(std::move(*bytes));
  }
  if (pieces.empty()) return Outcome::Patched;
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    if (a.file_seq != b.file_seq) return a.file_seq < b.file_seq;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.length < b.length;
  });

  auto gate = flushgate::gate(dir);
  auto hold = gate->write();
  if (!hold) return TsmError(hold.error());
  std::size_t piece_idx = 0;
  while (piece_idx < pieces.size()) {
    const std::int32_t file_seq = pieces[piece_idx].file_seq;
    const std::filesystem::path tile_path = datafile::data_file_name(dir, seq, fmt::format("_TSM{}", file_seq));
    auto fd = datafile::open_rw(tile_path);
    if (!fd) return TsmError(fd.error());
    while (piece_idx < pieces.size() && pieces[piece_idx].file_seq == file_seq) {
      // One region: the following pieces that start at or before its end.
      const std::size_t first = piece_idx;
      const std::uint64_t start = pieces[first].offset;
      std::uint64_t end = pieces[first].end();
      ++piece_idx;
      while (piece_idx < pieces.size() && pieces[piece_idx].file_seq == file_seq &&
             pieces[piece_idx].offset <= end) {
        end = std::max(end, pieces[piece_idx].end());
        ++piece_idx;
      }
      std::vector<std::uint8_t> region(end - start, 0);
      if (bools) {
        auto read = datafile::read_at(fd->get(), tile_path, start, end - start);
        if (!read) return TsmError(read.error());
        region = std::move(*read);
      }
      for (std::size_t p_idx = first; p_idx < piece_idx; ++p_idx) {
        const Piece& p = pieces[p_idx];
        const std::vector<std::uint8_t>& src = encoded[p.source];
        const std::uint64_t at = p.offset - start;
        if (!bools) {
          const std::uint64_t from = p.source_at * elem_bytes;
          std::copy(src.begin() + static_cast<std::ptrdiff_t>(from),
                    src.begin() + static_cast<std::ptrdiff_t>(from + p.length),
                    region.begin() + static_cast<std::ptrdiff_t>(at));
          continue;
        }
        clear_bits(region, at * 8 + p.bit_offset, p.bit_count);
        Result<void, TsmError> ored;
        if (p.aligned) {
          ored = or_bytes_at(std::span(region).subspan(static_cast<std::size_t>(at)), src,
                                  p.bit_offset);
        } else {
          ored = or_bits_from(region, at * 8 + p.bit_offset, src, p.source_at, p.bit_count);
        }
        if (!ored) return TsmError(ored.error());
      }
      auto written = datafile::write_at(fd->get(), tile_path, start, region);
      if (!written) return TsmError(written.error());
    }
  }
  return Outcome::Patched;
}

}  // namespace qv::tsm
