// Patching the written cells of a tiled data manager's column into its tile
// files, by read-modify-write of exactly the byte ranges the cells occupy.
//
// Each cell becomes one piece (a contiguous cell) or one piece per tile run;
// columnar cells are placed from where the writer holds them, other cells
// encoded first.  Pieces of one file that touch or overlap form a region,
// written with one positioned write.  Regions of non-Bool columns are fully
// covered by their pieces and are written without being read; Bool regions
// are read first so that the bits of neighbouring cells survive.  When the
// pieces of a tile file of 1 MiB or more add up to half of it or more, a new
// file is streamed through in large writes and replaces it.  The header file is not touched.
// Nothing is written before every cell has been checked.
#include "tsm/patch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "flushgate/flushgate.h"
#include "datafile/datafile.h"
#include "tabledesc/cell_edits.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"
#include "util/bits.h"
#include "util/bytes.h"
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
  // Not Bool: the piece's bytes, in the file's byte order or (`host`) the
  // host's, straight from the writer's columnar cells.
  const std::uint8_t* data = nullptr;
  bool host = false;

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


// The largest chunk of a tile file streamed through at once.
constexpr std::uint64_t kRegionBytes = 8 * 1024 * 1024;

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
  // The pieces of one cell of `count` elements and C-order `shape`:
  // `typed` its elements in the host's order, or else encoded[source].
  // Typed cells of up to `rows` consecutive rows follow one another at
  // `typed`: those whose cells also follow one another in a tile become one
  // piece.  The rows placed, 0 when the cell cannot be patched.
  const auto place_cell = [&](std::uint64_t row, std::span<const std::uint32_t> shape, std::uint64_t count,
                              const std::uint8_t* typed, std::size_t source,
                              std::uint64_t rows) -> Result<std::uint64_t, TsmError> {
    if (row >= nrow) return 0;
    auto placed = file.cell_place(type, row);
    if (!placed || !placed->has_value()) return 0;
    const Placement& place = **placed;
    const std::uint8_t* base = typed != nullptr ? typed : encoded[source].data();
    const std::uint64_t have = typed != nullptr ? count * elem_bytes : encoded[source].size();
    // Encoded Bool cells are packed bits; columnar ones a byte per value.
    const bool packed = bools && typed == nullptr;

    if (const auto* runs = std::get_if<TiledCell::Runs>(&place.cell.form)) {
      // The value's shape, reversed into stored order, must be the cube's
      // cell shape (the cube shape without its row axis).
      const std::vector<std::int64_t>& cube = place.cube->cube_shape;
      if (cube.empty() || shape.size() != cube.size() - 1) return 0;
      for (std::size_t axis = 0; axis + 1 < cube.size(); ++axis) {
        if (static_cast<std::int64_t>(shape[shape.size() - 1 - axis]) != cube[axis]) return 0;
      }
      if (count != runs->element_count) return 0;
      if (have != (packed ? bytes_for_bits(count) : count * elem_bytes)) return 0;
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
          if (!packed) {
            p.data = base + run.destination;
            p.host = true;
          }
        } else {
          p.offset = tile_at + q * elem_bytes;
          p.length = run.count * elem_bytes;
          p.data = base + run.destination * elem_bytes;
          p.host = typed != nullptr;
        }
        pieces.push_back(p);
      }
      return 1;
    }
    const auto& cell = std::get<TiledCell::Contiguous>(place.cell.form);
    if (count != cell.element_count) return 0;
    const std::uint64_t want = packed ? bytes_for_bits(cell.element_count) : bools ? count : cell.length;
    if (have != want) return 0;
    // The following rows' cells lie right after this one (element after
    // element): their typed cells, which follow in memory too, join it.
    // A cell of a whole number of bytes ends where the next one starts.
    const bool joinable = typed != nullptr && (bools || cell.length == count * elem_bytes);
    const std::uint64_t n =
        joinable ? std::min(rows, std::min(cell.rows_following, nrow - row - 1) + 1) : 1;
    Piece p;
    p.offset = cell.offset;
    p.length = bools ? bytes_for_bits(cell.bit_offset + n * cell.element_count) : n * cell.length;
    p.bit_offset = cell.bit_offset;
    p.bit_count = bools ? n * cell.element_count : p.length * 8;
    p.file_seq = cell.file_seq;
    p.source = source;
    p.aligned = true;
    if (!packed) {
      p.data = base;
      p.host = typed != nullptr;
    }
    pieces.push_back(p);
    return n;
  };

  const BufferedCells* cells = edits.cells.cells;
  if (cells != nullptr && cells->columnar() && cells->elem_bytes() == elem_bytes) {
    // Columnar cells are placed from where the writer holds them.
    bool placed_all = true;
    std::optional<TsmError> failed;
    cells->for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
      for (std::uint64_t k = 0; placed_all && !failed && k < chunk.count;) {
        auto placed = place_cell(chunk.row + k, cells->cell_shape(), cells->cell_elems(),
                                 chunk.bytes + k * cells->cell_bytes(), 0, chunk.count - k);
        if (!placed) {
          failed = std::move(placed).error();
        } else {
          placed_all = *placed > 0;
          k += *placed;
        }
      }
    });
    if (failed) return std::move(*failed);
    if (!placed_all) return Outcome::Rebuild;
  } else {
    for (const auto& [row, value] : edits.cells) {
      const ArrayValue* array = value->as_array();
      if (row >= nrow || array == nullptr) return Outcome::Rebuild;
      auto bytes = tsm_encode_cell(big_endian, type, *array);
      if (!bytes) return TsmError(bytes.error());
      encoded.push_back(std::move(*bytes));
      QV_ASSIGN_OR_RETURN(const std::uint64_t placed,
                          place_cell(row, array->shape, array->size(), nullptr, encoded.size() - 1, 1));
      if (placed == 0) return Outcome::Rebuild;
    }
  }
  if (pieces.empty()) return Outcome::Patched;
  const auto before = [](const Piece& a, const Piece& b) {
    if (a.file_seq != b.file_seq) return a.file_seq < b.file_seq;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.length < b.length;
  };
  // Cells put in row order mostly come in file order already.
  if (!std::is_sorted(pieces.begin(), pieces.end(), before)) {
    std::stable_sort(pieces.begin(), pieces.end(), before);
  }
  // Neighbouring pieces whose bytes also lie one after the other in memory
  // (consecutive columnar cells in one tile) become one piece, laid or
  // written in one copy.
  {
    std::size_t kept = 0;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      Piece& last = pieces[kept];
      const Piece& p = pieces[k];
      if (!bools && p.file_seq == last.file_seq && p.offset == last.end() && p.host == last.host &&
          last.data != nullptr && p.data == last.data + last.length) {
        last.length += p.length;
        last.bit_count += p.bit_count;
      } else {
        pieces[++kept] = p;
      }
    }
    pieces.resize(kept + 1);
  }

  const bool swap = big_endian == kHostLittle;
  // A piece whose bytes go to the file as they are, straight from where
  // they are held.
  const auto direct = [&](const Piece& p) {
    return !bools && p.data != nullptr && (!p.host || !swap || elem_bytes == 1);
  };
  // Lays the pieces [first, last) over the bytes [start, start + region.size())
  // of their tile file.
  const auto apply = [&](std::size_t first, std::size_t last, std::uint64_t start,
                         std::span<std::uint8_t> region) -> Result<void, TsmError> {
    for (std::size_t p_idx = first; p_idx < last; ++p_idx) {
      const Piece& p = pieces[p_idx];
      const std::uint64_t at = p.offset - start;
      if (!bools) {
        std::uint8_t* dst = region.data() + at;
        if (!p.host || !swap || elem_bytes == 1) {
          std::memcpy(dst, p.data, static_cast<std::size_t>(p.length));
          continue;
        }
        // Complex numbers are swapped part by part.
        const std::uint64_t unit = type == DataType::Complex || type == DataType::DComplex ? elem_bytes / 2 : elem_bytes;
        for (std::uint64_t b = 0; b + unit <= p.length; b += unit) {
          for (std::uint64_t k = 0; k < unit; ++k) dst[b + k] = p.data[b + unit - 1 - k];
        }
        continue;
      }
      if (p.host) {
        // A byte per value: each sets or clears its bit.
        pack_bits(p.data, p.bit_count, region.data(), at * 8 + p.bit_offset);
        continue;
      }
      const std::vector<std::uint8_t>& src = encoded[p.source];
      clear_bits(region, at * 8 + p.bit_offset, p.bit_count);
      Result<void, TsmError> ored;
      if (p.aligned) {
        ored = or_bytes_at(region.subspan(static_cast<std::size_t>(at)), src, p.bit_offset);
      } else {
        ored = or_bits_from(region, at * 8 + p.bit_offset, src, p.source_at, p.bit_count);
      }
      if (!ored) return TsmError(ored.error());
    }
    return {};
  };

  auto gate = flushgate::gate(dir);
  auto hold = gate->write();
  if (!hold) return TsmError(hold.error());
  std::size_t piece_idx = 0;
  while (piece_idx < pieces.size()) {
    const std::int32_t file_seq = pieces[piece_idx].file_seq;
    const std::filesystem::path tile_path = datafile::data_file_name(dir, seq, fmt::format("_TSM{}", file_seq));
    auto fd = datafile::open_rw(tile_path);
    if (!fd) return TsmError(fd.error());
    std::size_t file_end = piece_idx;
    std::uint64_t piece_bytes = 0;
    std::uint64_t max_end = 0;
    while (file_end < pieces.size() && pieces[file_end].file_seq == file_seq) {
      piece_bytes += pieces[file_end].length;
      max_end = std::max(max_end, pieces[file_end].end());
      ++file_end;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return TsmError(FileIoError(tile_path, datafile::last_error()));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size >= datafile::kReplaceFileFrom && piece_bytes * 2 >= file_size && max_end <= file_size) {
      // Most of the file changes: a new file streamed through in large
      // writes replaces it, instead of old bytes copied aside for each
      // overwrite.  Bytes no piece reaches are copied as they are.
      std::vector<std::uint8_t> chunk;
      std::optional<TsmError> failed;
      std::size_t next = piece_idx;
      auto replaced = datafile::write_atomic_with(tile_path, [&](int out) -> Result<void, std::error_code> {
        for (std::uint64_t at = 0; at < file_size;) {
          if (next < file_end && pieces[next].offset == at && direct(pieces[next]) &&
              (next + 1 == file_end || pieces[next + 1].offset >= pieces[next].end())) {
            const Piece& p = pieces[next];
            QV_TRY(datafile::write_all_at(out, at, std::span(p.data, static_cast<std::size_t>(p.length))));
            at = p.end();
            ++next;
            continue;
          }
          std::uint64_t end = std::min(file_size, at + kRegionBytes);
          // A chunk never ends inside a piece; it ends where a piece written
          // straight begins.
          std::size_t last = next;
          std::uint64_t reach = at;
          while (last < file_end && pieces[last].offset < end) {
            if (pieces[last].offset > at && pieces[last].offset >= reach && direct(pieces[last])) {
              end = pieces[last].offset;
              break;
            }
            end = std::max(end, pieces[last].end());
            reach = std::max(reach, pieces[last].end());
            ++last;
          }
          chunk.resize(static_cast<std::size_t>(end - at));
          // Old bytes are needed only where no piece writes every byte.
          std::uint64_t covered = at;
          for (std::size_t k = next; k < last && pieces[k].offset <= covered; ++k) {
            covered = std::max(covered, pieces[k].end());
          }
          if (bools || covered < end) {
            QV_ASSIGN_OR_RETURN(const std::uint64_t got, datafile::read_at(fd->get(), at, chunk));
            if (got != chunk.size()) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
          }
          if (auto applied = apply(next, last, at, chunk); !applied) {
            failed = std::move(applied).error();
            return std::make_error_code(std::errc::io_error);
          }
          next = last;
          QV_TRY(datafile::write_all_at(out, at, chunk));
          at = end;
        }
        return {};
      });
      if (failed) return std::move(*failed);
      if (!replaced) return TsmError(FileIoError(tile_path, replaced.error()));
      piece_idx = file_end;
      continue;
    }
    while (piece_idx < file_end) {
      // One region: the following pieces that start at or before its end.
      const std::size_t first = piece_idx;
      const std::uint64_t start = pieces[first].offset;
      std::uint64_t end = pieces[first].end();
      ++piece_idx;
      while (piece_idx < file_end && pieces[piece_idx].offset <= end) {
        end = std::max(end, pieces[piece_idx].end());
        ++piece_idx;
      }
      std::vector<std::uint8_t> region(end - start, 0);
      if (bools) {
        auto read = datafile::read_at(fd->get(), tile_path, start, end - start);
        if (!read) return TsmError(read.error());
        region = std::move(*read);
      }
      QV_TRY(apply(first, piece_idx, start, region));
      auto written = datafile::write_at(fd->get(), tile_path, start, region);
      if (!written) return TsmError(written.error());
    }
  }
  return Outcome::Patched;
}

}  // namespace qv::tsm
