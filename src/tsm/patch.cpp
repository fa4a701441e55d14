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
//
// The file runs in the order of a patch:
//   - plan: the checks of the manager, then every written cell placed as
//     pieces (`plan_pieces`, `place_cell`), sorted and joined (`order_pieces`);
//   - lay: the pieces of a region laid over its bytes (`lay_pieces`);
//   - write: each tile file written region by region (`write_regions`) or
//     streamed into a replacement (`stream_tile_file`).
#include "tsm/patch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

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

// What every step of one patch reads: the opened manager and the column's
// element type, fixed once the checks are passed.
struct PatchSetting {
  const TsmFile* file = nullptr;
  DataType type = DataType::Bool;
  bool bools = false;            // Bool: bit-packed cells
  std::uint64_t elem_bytes = 0;  // bytes per element; 1 for Bool
  std::uint64_t nrow = 0;        // the table's rows
  bool swap = false;             // the file's byte order is not the host's
};

// What the plan hands to the writing: the cells encoded for the file and
// the pieces, which may point into them.
struct PatchPlan {
  std::vector<std::vector<std::uint8_t>> encoded;
  std::vector<Piece> pieces;
};

// One cell to place, of `count` elements and C-order `shape`: `typed` its
// elements in the host's order, or else encoded[source].  Typed cells of up
// to `rows` consecutive rows follow one another at `typed`.
struct CellToPlace {
  std::uint64_t row = 0;
  std::span<const std::uint32_t> shape;
  std::uint64_t count = 0;
  const std::uint8_t* typed = nullptr;
  std::size_t source = 0;
  std::uint64_t rows = 1;
};

// Where a cell's bytes are held and how many there are.
struct CellBytes {
  const std::uint8_t* base = nullptr;
  std::uint64_t have = 0;  // bytes
  bool packed = false;     // encoded Bool: packed bits; columnar Bool: a byte per value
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
// Pieces that only touch join one region written in place up to this size.
constexpr std::uint64_t kJoinBytes = 1024 * 1024;

// Clears `count` bits of `buf` from bit `first`.
void clear_bits(std::span<std::uint8_t> buf, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t bit = first; bit < first + count; ++bit) {
    buf[bit / 8] = static_cast<std::uint8_t>(buf[bit / 8] & ~(1U << (bit % 8)));
  }
}

// ---- Plan: the checks and the pieces of every cell

// Whether the opened files can take a patch of `nrow` rows: the header's
// row count is the table's, and some hypercube has a tile file.
bool patchable(const TsmFile& file, std::uint64_t nrow) {
  const TsmHeader& header = file.header();
  if (header.row_count != nrow) return false;
  return std::any_of(header.cubes.begin(), header.cubes.end(),
                     [](const TsmCube& c) { return c.file_seq >= 0; });
}

CellBytes cell_bytes(const PatchSetting& s, const PatchPlan& plan, const CellToPlace& cell) {
  if (cell.typed != nullptr) return {cell.typed, cell.count * s.elem_bytes, false};
  const std::vector<std::uint8_t>& encoded = plan.encoded[cell.source];
  return {encoded.data(), encoded.size(), s.bools};
}

// The value's shape, reversed into stored order, is the cube's cell shape:
// the cube shape without its row axis, or the whole cube shape in a
// TiledCellStMan, whose cubes hold one cell each and have no row axis.
bool shape_is_cells(std::span<const std::uint32_t> shape, const std::vector<std::int64_t>& cube,
                    std::size_t row_axes) {
  if (cube.size() < row_axes || shape.size() != cube.size() - row_axes) return false;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (static_cast<std::int64_t>(shape[shape.size() - 1 - axis]) != cube[axis]) return false;
  }
  return true;
}

// The piece of one tile run of a cell.
Piece run_piece(const PatchSetting& s, const TiledCell::Runs& runs, const TileRun& run,
                const CellToPlace& cell, const CellBytes& bytes) {
  const std::uint64_t q = run.start + runs.start;
  const std::uint64_t tile_at = runs.base + runs.tile_bytes * run.tile;
  Piece p;
  p.file_seq = runs.file_seq;
  p.source = cell.source;
  p.source_at = run.destination;
  if (!s.bools) {
    p.offset = tile_at + q * s.elem_bytes;
    p.length = run.count * s.elem_bytes;
    p.data = bytes.base + run.destination * s.elem_bytes;
    p.host = cell.typed != nullptr;
    return p;
  }
  p.offset = tile_at + q / 8;
  p.bit_offset = q % 8;
  p.bit_count = run.count;
  p.length = bytes_for_bits(q % 8 + run.count);
  if (!bytes.packed) {
    p.data = bytes.base + run.destination;
    p.host = true;
  }
  return p;
}

// The pieces of a cell cut over tiles, one per run; false when the cell
// does not fit the cube's cells.
bool place_runs(const PatchSetting& s, const TiledCell::Runs& runs, const CellToPlace& cell,
                const CellBytes& bytes, std::vector<Piece>& pieces) {
  if (cell.count != runs.element_count) return false;
  if (bytes.have != (bytes.packed ? bytes_for_bits(cell.count) : cell.count * s.elem_bytes)) return false;
  for (const TileRun& run : runs.runs) pieces.push_back(run_piece(s, runs, run, cell, bytes));
  return true;
}

// The one piece of a contiguous cell, joined by the typed cells of the
// following rows where they lie right after it; the rows placed, 0 when
// the cell does not fit its place.
std::uint64_t place_contiguous(const PatchSetting& s, const TiledCell::Contiguous& place,
                               const CellToPlace& cell, const CellBytes& bytes, std::vector<Piece>& pieces) {
  if (cell.count != place.element_count) return 0;
  const std::uint64_t want =
      bytes.packed ? bytes_for_bits(place.element_count) : s.bools ? cell.count : place.length;
  if (bytes.have != want) return 0;
  // The following rows' cells lie right after this one (element after
  // element): their typed cells, which follow in memory too, join it.
  // A cell of a whole number of bytes ends where the next one starts.
  const bool joinable = cell.typed != nullptr && (s.bools || place.length == cell.count * s.elem_bytes);
  const std::uint64_t n =
      joinable ? std::min(cell.rows, std::min(place.rows_following, s.nrow - cell.row - 1) + 1) : 1;
  Piece p;
  p.offset = place.offset;
  p.length = s.bools ? bytes_for_bits(place.bit_offset + n * place.element_count) : n * place.length;
  p.bit_offset = place.bit_offset;
  p.bit_count = s.bools ? n * place.element_count : p.length * 8;
  p.file_seq = place.file_seq;
  p.source = cell.source;
  p.aligned = true;
  if (!bytes.packed) {
    p.data = bytes.base;
    p.host = cell.typed != nullptr;
  }
  pieces.push_back(p);
  return n;
}

// The pieces of one cell; the rows placed, 0 when the cell cannot be
// patched.
std::uint64_t place_cell(const PatchSetting& s, PatchPlan& plan, const CellToPlace& cell) {
  if (cell.row >= s.nrow) return 0;
  auto placed = s.file->cell_place(s.type, cell.row);
  if (!placed || !placed->has_value()) return 0;
  const Placement& place = **placed;
  // A cell of another shape, even of as many elements, is not this cube's.
  const std::size_t row_axes = s.file->header().type_name == kTiledCell ? 0 : 1;
  if (place.cube == nullptr || !shape_is_cells(cell.shape, place.cube->cube_shape, row_axes)) return 0;
  const CellBytes bytes = cell_bytes(s, plan, cell);
  if (const auto* runs = std::get_if<TiledCell::Runs>(&place.cell.form)) {
    return place_runs(s, *runs, cell, bytes, plan.pieces) ? 1 : 0;
  }
  return place_contiguous(s, std::get<TiledCell::Contiguous>(place.cell.form), cell, bytes, plan.pieces);
}

// Columnar cells are placed from where the writer holds them.  False when
// one cannot be patched.
bool plan_columnar(const PatchSetting& s, const BufferedCells& cells, PatchPlan& plan) {
  bool placed_all = true;
  cells.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    for (std::uint64_t k = 0; placed_all && k < chunk.count;) {
      const CellToPlace cell{chunk.row + k, cells.cell_shape(), cells.cell_elems(),
                             chunk.bytes + k * cells.cell_bytes(), 0, chunk.count - k};
      const std::uint64_t placed = place_cell(s, plan, cell);
      placed_all = placed > 0;
      k += placed;
    }
  });
  return placed_all;
}

// Other cells are encoded for the file first.  False when one cannot be
// patched.
Result<bool, TsmError> plan_encoded(const PatchSetting& s, const ColumnEdits& edits, bool big_endian,
                                    PatchPlan& plan) {
  for (const auto& [row, value] : edits.cells) {
    const ArrayValue* array = value->as_array();
    if (row >= s.nrow || array == nullptr) return false;
    auto bytes = tsm_encode_cell(big_endian, s.type, *array);
    if (!bytes) return TsmError(bytes.error());
    plan.encoded.push_back(std::move(*bytes));
    const CellToPlace cell{row, array->shape, array->size(), nullptr, plan.encoded.size() - 1, 1};
    if (place_cell(s, plan, cell) == 0) return false;
  }
  return true;
}

// The C-order cell shape of a fixed-shape column (its description's shape
// reversed); empty for any other column.
std::vector<std::uint64_t> fixed_cell_shape(const ColumnDesc& column) {
  std::vector<std::uint64_t> shape;
  if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) {
    for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
      if (*axis < 1) return {};
      shape.push_back(static_cast<std::uint64_t>(*axis));
    }
  }
  return shape;
}

// The runs of a cell cut over tiles, in the order of their place in the
// cell: per run list (one per hypercube), made once for a patch.
class RunsByPlace {
 public:
  const std::vector<std::size_t>& of(std::span<const TileRun> runs) {
    std::vector<std::size_t>& order = orders_[runs.data()];
    if (order.size() != runs.size()) {
      order.resize(runs.size());
      for (std::size_t k = 0; k < runs.size(); ++k) order[k] = k;
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return runs[a].destination < runs[b].destination; });
    }
    return order;
  }

 private:
  std::map<const TileRun*, std::vector<std::size_t>> orders_;
};

// The pieces of the stretches a row's slices cover, from where the slices
// hold their bytes: in a cell cut over tiles, one per tile run a stretch
// reaches.  False when the row's cell cannot be patched.
bool place_slices(const PatchSetting& s, const PendingSlices& slices, std::uint64_t row,
                  std::span<const std::uint64_t> shape, RunsByPlace& by_place, PatchPlan& plan) {
  if (row >= s.nrow || s.bools) return false;
  auto placed = s.file->cell_place(s.type, row);
  if (!placed || !placed->has_value()) return false;
  const Placement& place = **placed;
  std::vector<std::uint32_t> shape32(shape.begin(), shape.end());
  const std::size_t row_axes = s.file->header().type_name == kTiledCell ? 0 : 1;
  if (place.cube == nullptr || !shape_is_cells(shape32, place.cube->cube_shape, row_axes)) return false;
  std::uint64_t elements = 1;
  for (std::uint64_t n : shape) elements *= n;
  const std::uint64_t e = s.elem_bytes;
  const std::vector<PendingSlices::Stretch> stretches = slices.stretches(row, shape, e);
  if (const auto* contiguous = std::get_if<TiledCell::Contiguous>(&place.cell.form)) {
    if (contiguous->element_count != elements || contiguous->length != elements * e) return false;
    for (const PendingSlices::Stretch& st : stretches) {
      Piece p;
      p.offset = contiguous->offset + st.at;
      p.length = st.length;
      p.file_seq = contiguous->file_seq;
      p.data = st.bytes;
      p.host = true;
      plan.pieces.push_back(p);
    }
    return true;
  }
  const TiledCell::Runs& runs = std::get<TiledCell::Runs>(place.cell.form);
  if (runs.element_count != elements) return false;
  const std::vector<std::size_t>& order = by_place.of(runs.runs);
  for (const PendingSlices::Stretch& st : stretches) {
    const std::uint64_t first = st.at / e;
    const std::uint64_t end = (st.at + st.length) / e;
    // The run holding the stretch's first element, then the ones after it.
    auto k = std::upper_bound(order.begin(), order.end(), first,
                              [&](std::uint64_t at, std::size_t r) { return at < runs.runs[r].destination; });
    if (k == order.begin()) return false;
    for (--k; k != order.end(); ++k) {
      const TileRun& run = runs.runs[*k];
      if (run.destination >= end) break;
      const std::uint64_t lo = std::max(first, run.destination);
      const std::uint64_t hi = std::min(end, run.destination + run.count);
      if (hi <= lo) continue;
      Piece p;
      p.offset = runs.base + runs.tile_bytes * run.tile + (run.start + runs.start + (lo - run.destination)) * e;
      p.length = (hi - lo) * e;
      p.file_seq = runs.file_seq;
      p.data = st.bytes + (lo - first) * e;
      p.host = true;
      plan.pieces.push_back(p);
    }
  }
  return true;
}

// Sorts the pieces by file and offset, and joins neighbouring pieces whose
// bytes also lie one after the other in memory (consecutive columnar cells
// in one tile), so that they are laid or written in one copy.
void order_pieces(bool bools, std::vector<Piece>& pieces) {
  const auto before = [](const Piece& a, const Piece& b) {
    if (a.file_seq != b.file_seq) return a.file_seq < b.file_seq;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.length < b.length;
  };
  // Cells put in row order mostly come in file order already.
  if (!std::is_sorted(pieces.begin(), pieces.end(), before)) {
    std::stable_sort(pieces.begin(), pieces.end(), before);
  }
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

// ---- Lay: the pieces over the bytes of a region

// A piece whose bytes go to the file as they are, straight from where they
// are held.
bool direct(const PatchSetting& s, const Piece& p) {
  return !s.bools && p.data != nullptr && (!p.host || !s.swap || s.elem_bytes == 1);
}

// A piece of a column other than Bool at `dst`.
void lay_bytes(const PatchSetting& s, const Piece& p, std::uint8_t* dst) {
  if (!p.host || !s.swap || s.elem_bytes == 1) {
    std::memcpy(dst, p.data, static_cast<std::size_t>(p.length));
    return;
  }
  // Complex numbers are swapped part by part.
  const bool complex = s.type == DataType::Complex || s.type == DataType::DComplex;
  const std::uint64_t unit = complex ? s.elem_bytes / 2 : s.elem_bytes;
  for (std::uint64_t b = 0; b + unit <= p.length; b += unit) {
    for (std::uint64_t k = 0; k < unit; ++k) dst[b + k] = p.data[b + unit - 1 - k];
  }
}

// A Bool piece at byte `at` of `region`: its bits replace the region's.
Result<void, TsmError> lay_bits(const PatchPlan& plan, const Piece& p, std::span<std::uint8_t> region,
                                std::uint64_t at) {
  if (p.host) {
    // A byte per value: each sets or clears its bit.
    pack_bits(p.data, p.bit_count, region.data(), at * 8 + p.bit_offset);
    return {};
  }
  const std::vector<std::uint8_t>& src = plan.encoded[p.source];
  clear_bits(region, at * 8 + p.bit_offset, p.bit_count);
  Result<void, TsmError> ored;
  if (p.aligned) {
    ored = or_bytes_at(region.subspan(static_cast<std::size_t>(at)), src, p.bit_offset);
  } else {
    ored = or_bits_from(region, at * 8 + p.bit_offset, src, p.source_at, p.bit_count);
  }
  if (!ored) return TsmError(ored.error());
  return {};
}

// Lays the pieces [first, last) over the bytes [start, start + region.size())
// of their tile file.
Result<void, TsmError> lay_pieces(const PatchSetting& s, const PatchPlan& plan, std::size_t first,
                                  std::size_t last, std::uint64_t start, std::span<std::uint8_t> region) {
  for (std::size_t p_idx = first; p_idx < last; ++p_idx) {
    const Piece& p = plan.pieces[p_idx];
    const std::uint64_t at = p.offset - start;
    if (!s.bools) {
      lay_bytes(s, p, region.data() + at);
    } else {
      QV_TRY(lay_bits(plan, p, region, at));
    }
  }
  return {};
}

// ---- Write: each tile file in place or streamed into a replacement

// The pieces of one tile file, plan.pieces[first, end), and the file.
struct TileFile {
  journal::FlushWriter& writer;
  std::filesystem::path path;
  int fd = -1;                // the writer's
  std::uint64_t size = 0;  // bytes
  std::size_t first = 0;
  std::size_t end = 0;
};

// Writes the file's regions in place: each the following pieces that start
// at or before its end, read first for Bool.
Result<void, TsmError> write_regions(const PatchSetting& s, const PatchPlan& plan, const TileFile& tile) {
  std::size_t piece_idx = tile.first;
  while (piece_idx < tile.end) {
    const std::size_t first = piece_idx;
    const std::uint64_t start = plan.pieces[first].offset;
    std::uint64_t end = plan.pieces[first].end();
    ++piece_idx;
    // Pieces that overlap share a region; pieces that only touch join it
    // while it is short, so that a region is never much more than a small
    // buffer beside pieces held where they are.
    while (piece_idx < tile.end && (plan.pieces[piece_idx].offset < end ||
                                    (plan.pieces[piece_idx].offset == end && end - start < kJoinBytes))) {
      end = std::max(end, plan.pieces[piece_idx].end());
      ++piece_idx;
    }
    if (piece_idx == first + 1 && direct(s, plan.pieces[first])) {
      // One piece whose bytes are the file's: written from where it lies.
      const Piece& p = plan.pieces[first];
      QV_TRY(tile.writer.write_at(tile.fd, tile.path, start, std::span(p.data, static_cast<std::size_t>(p.length))));
      continue;
    }
    std::vector<std::uint8_t> region(end - start, 0);
    if (s.bools) {
      QV_ASSIGN_OR_RETURN(region, tile.writer.read_at(tile.fd, tile.path, start, end - start));
    }
    QV_TRY(lay_pieces(s, plan, first, piece_idx, start, region));
    QV_TRY(tile.writer.write_at(tile.fd, tile.path, start, region));
  }
  return {};
}

// Where the streaming of one tile file stands.
struct Stream {
  const PatchSetting& s;
  const PatchPlan& plan;
  const TileFile& tile;
  const datafile::FileOut* out = nullptr;
  std::size_t next = 0;                // the first piece not yet written
  std::vector<std::uint8_t> chunk;
  std::optional<TsmError> failed;      // a lay that failed inside the write
};

// The piece to write straight at `at`: a direct piece starting there that
// the next piece does not overlap.
const Piece* straight_piece(const Stream& st, std::uint64_t at) {
  const std::vector<Piece>& pieces = st.plan.pieces;
  if (st.next >= st.tile.end) return nullptr;
  const Piece& p = pieces[st.next];
  if (p.offset != at || !direct(st.s, p)) return nullptr;
  if (st.next + 1 != st.tile.end && pieces[st.next + 1].offset < p.end()) return nullptr;
  return &p;
}

// The end of the chunk from `at` and one past the last piece it holds.  A
// chunk never ends inside a piece; it ends where a piece written straight
// begins.
std::pair<std::uint64_t, std::size_t> chunk_bounds(const Stream& st, std::uint64_t at) {
  const std::vector<Piece>& pieces = st.plan.pieces;
  std::uint64_t end = std::min(st.tile.size, at + kRegionBytes);
  std::size_t last = st.next;
  std::uint64_t reach = at;
  while (last < st.tile.end && pieces[last].offset < end) {
    if (pieces[last].offset > at && pieces[last].offset >= reach && direct(st.s, pieces[last])) {
      return {pieces[last].offset, last};
    }
    end = std::max(end, pieces[last].end());
    reach = std::max(reach, pieces[last].end());
    ++last;
  }
  return {end, last};
}

// Whether the pieces [next, last) leave a byte of [at, end) unwritten.
bool chunk_has_gaps(const Stream& st, std::uint64_t at, std::uint64_t end, std::size_t last) {
  std::uint64_t covered = at;
  for (std::size_t k = st.next; k < last && st.plan.pieces[k].offset <= covered; ++k) {
    covered = std::max(covered, st.plan.pieces[k].end());
  }
  return covered < end;
}

// Streams the bytes from `at` on to the next straight piece or chunk end:
// old bytes, read where no piece writes every byte, with the pieces laid
// over them.  The new position.
Result<std::uint64_t, std::error_code> stream_chunk(Stream& st, std::uint64_t at) {
  if (const Piece* p = straight_piece(st, at)) {
    QV_TRY(st.out->write(at, std::span(p->data, static_cast<std::size_t>(p->length))));
    ++st.next;
    return p->end();
  }
  const auto [end, last] = chunk_bounds(st, at);
  st.chunk.resize(static_cast<std::size_t>(end - at));
  if (st.s.bools || chunk_has_gaps(st, at, end, last)) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t got, st.tile.writer.read_into(st.tile.fd, at, st.chunk));
    if (got != st.chunk.size()) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
  }
  if (auto laid = lay_pieces(st.s, st.plan, st.next, last, at, st.chunk); !laid) {
    st.failed = std::move(laid).error();
    return std::make_error_code(std::errc::io_error);
  }
  st.next = last;
  QV_TRY(st.out->write(at, st.chunk));
  return end;
}

// Most of the file changes: a new file streamed through in large writes
// replaces it, instead of old bytes copied aside for each overwrite.  Bytes
// no piece reaches are copied as they are.
Result<void, TsmError> stream_tile_file(const PatchSetting& s, const PatchPlan& plan, const TileFile& tile) {
  Stream st{s, plan, tile, nullptr, tile.first, {}, std::nullopt};
  auto replaced = tile.writer.replace_file(tile.path, [&](const datafile::FileOut& out) -> Result<void, std::error_code> {
    st.out = &out;
    for (std::uint64_t at = 0; at < tile.size;) {
      QV_ASSIGN_OR_RETURN(at, stream_chunk(st, at));
    }
    return {};
  });
  if (st.failed) return std::move(*st.failed);
  if (!replaced) return TsmError(std::move(replaced).error());
  return {};
}

// Writes the pieces [first, end) of tile file `file_seq`.
Result<void, TsmError> write_tile_file(journal::FlushWriter& writer, const std::filesystem::path& dir,
                                       std::uint32_t seq, const PatchSetting& s, const PatchPlan& plan,
                                       std::size_t first, std::size_t end) {
  TileFile tile{writer, datafile::data_file_name(dir, seq, fmt::format("_TSM{}", plan.pieces[first].file_seq)), -1,
                0, first, end};
  auto fd = writer.open(tile.path);
  if (!fd) return TsmError(fd.error());
  tile.fd = fd->fd();
  auto sized = datafile::file_size(tile.fd);
  if (!sized) return TsmError(FileIoError(tile.path, sized.error()));
  tile.size = sized->size;
  std::uint64_t piece_bytes = 0;
  std::uint64_t max_end = 0;
  for (std::size_t k = first; k < end; ++k) {
    piece_bytes += plan.pieces[k].length;
    max_end = std::max(max_end, plan.pieces[k].end());
  }
  if (tile.size >= datafile::kReplaceFileFrom && piece_bytes * 2 >= tile.size && max_end <= tile.size) {
    return stream_tile_file(s, plan, tile);
  }
  return write_regions(s, plan, tile);
}

// Writes every piece, tile file by tile file, as one step of the flush (the
// gate held) so that readers of this process see no half-written region.
Result<void, TsmError> write_pieces(const std::filesystem::path& dir, std::uint32_t seq, const PatchSetting& s,
                                    const PatchPlan& plan, journal::FlushWriter& writer) {
  auto step = writer.step();
  if (!step) return TsmError(step.error());
  const std::vector<Piece>& pieces = plan.pieces;
  for (std::size_t first = 0; first < pieces.size();) {
    std::size_t end = first;
    while (end < pieces.size() && pieces[end].file_seq == pieces[first].file_seq) ++end;
    QV_TRY(write_tile_file(writer, dir, seq, s, plan, first, end));
    first = end;
  }
  return {};
}

}  // namespace

bool patches_slices(const ColumnDesc& column) {
  return column.kind.is_array() && tiled_type(column.data_type) && column.data_type != DataType::Bool &&
         !fixed_cell_shape(column).empty();
}

Result<PatchOutcome, TsmError> patch_column(const std::filesystem::path& dir, std::uint32_t seq,
                                               const ColumnEdits& edits, std::uint64_t nrow,
                                               bool big_endian, journal::FlushWriter& writer) {
  auto opened = TsmFile::open(dir, seq, big_endian);
  if (!opened || !patchable(*opened, nrow)) return Outcome::Rebuild;
  const DataType type = edits.column->data_type;
  if (!tiled_type(type)) return TsmError::unsupported_type(type);
  const bool bools = type == DataType::Bool;
  const PatchSetting setting{&*opened, type, bools, bools ? 1 : element_bits(type).value_or(8) / 8, nrow,
                             big_endian == kHostLittle};

  PatchPlan plan;
  const BufferedCells* cells = edits.cells.cells;
  if (cells != nullptr && cells->columnar() && cells->elem_bytes() == setting.elem_bytes) {
    if (!plan_columnar(setting, *cells, plan)) return Outcome::Rebuild;
  } else {
    QV_ASSIGN_OR_RETURN(const bool placed, plan_encoded(setting, edits, big_endian, plan));
    if (!placed) return Outcome::Rebuild;
  }
  if (edits.slices != nullptr && !edits.slices->empty()) {
    const std::vector<std::uint64_t> shape = fixed_cell_shape(*edits.column);
    if (shape.empty()) return Outcome::Rebuild;
    RunsByPlace by_place;
    for (std::uint64_t row : edits.slices->rows()) {
      if (!place_slices(setting, *edits.slices, row, shape, by_place, plan)) return Outcome::Rebuild;
    }
  }
  if (plan.pieces.empty()) return Outcome::Patched;
  order_pieces(bools, plan.pieces);
  QV_TRY(write_pieces(dir, seq, setting, plan, writer));
  return Outcome::Patched;
}

}  // namespace qv::tsm
