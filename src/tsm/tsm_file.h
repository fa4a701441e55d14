// The opened tiled data manager and the location of its cells.
//
// - TsmError: the one error type of all tiled code.
// - TsmHeader, TsmCube: the values of the header file table.f<N>.
// - TsmFile: an opened manager: header, mapped tile files, and per hypercube
//   the geometry that places a cell (computed once at open).
// - TiledCell: where one cell's bytes lie, either one contiguous range of a
//   tile file or runs gathered from several tiles; cell_place finds it.
// - decode_tile_data, decode_bits_into, or_bits_from: turning cell bytes into
//   values and moving runs of Bool bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "aipsio/reader.h"
#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "storage/error.h"
#include "tabledesc/cell_shape.h"
#include "tabledesc/tabledesc.h"
#include "types/record_error.h"
#include "types/data_type.h"
#include "types/value.h"
#include "util/bits.h"
#include "util/result.h"

namespace qv {

enum class TsmErrorKind {
  AipsIo,           // reading the header stream, or short cell bytes
  File,             // reading table.f<N>, opening or mapping a tile file
  UnexpectedType,   // wrong object in the header, or a manager we cannot write
  RowOutOfRange,    // row beyond the data
  CutShort,         // a cell beyond the end of its tile file
  InvalidGeometry,  // inconsistent hypercube shapes
  UnsupportedType,  // element type the tiled code does not store
  Record,           // unknown data type code in the header
  IndexOutOfRange,  // a byte range outside a caller's buffer
  TooManyRows,      // more rows than a written header can describe
  Gate,             // the directory's flush gate is unusable (writing)
  CellShape,        // a hypercube's cell shape that cannot be the column's
};

/// The fields of a TsmError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct TsmErrorFields {
  TsmErrorKind kind = TsmErrorKind::AipsIo;
  std::variant<std::monostate, AipsIoError, FileIoError, RecordError, FlushGateError,
               tabledesc::CellShapeError>
      inner;
  std::string found;                // UnexpectedType
  std::string expected;             // UnexpectedType
  std::string path;                 // CutShort: the tile file
  std::uint64_t row = 0;            // RowOutOfRange, CutShort; TooManyRows: rows asked
  std::uint64_t rows = 0;           // RowOutOfRange: row count of the data
  std::vector<std::int64_t> cube;   // InvalidGeometry
  std::vector<std::int64_t> tile;   // InvalidGeometry
  DataType type = DataType::Bool;   // UnsupportedType
  std::uint64_t at = 0;             // IndexOutOfRange: first byte wanted
  std::uint64_t count = 0;          // IndexOutOfRange: bytes wanted
  std::uint64_t len = 0;            // IndexOutOfRange: bytes in the buffer; CutShort: in the file
};

/// The failure of any tiled operation.  message() gives the exact text.
struct TsmError : TsmErrorFields {
  TsmError() = default;
  TsmError(TsmErrorFields fields) : TsmErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  TsmError(AipsIoError e) : TsmErrorFields{.kind = TsmErrorKind::AipsIo, .inner = std::move(e)} {}
  TsmError(FileIoError e) : TsmErrorFields{.kind = TsmErrorKind::File, .inner = std::move(e)} {}
  TsmError(RecordError e) : TsmErrorFields{.kind = TsmErrorKind::Record, .inner = std::move(e)} {}
  TsmError(FlushGateError e) : TsmErrorFields{.kind = TsmErrorKind::Gate, .inner = std::move(e)} {}
  TsmError(tabledesc::CellShapeError e)
      : TsmErrorFields{.kind = TsmErrorKind::CellShape, .inner = std::move(e)} {}

  static TsmError unexpected_type(std::string found, std::string expected);
  static TsmError row_out_of_range(std::uint64_t row, std::uint64_t rows);
  /// CutShort: `row`'s cell lies past the `len` bytes the tile file `path`
  /// holds (none: the hypercube names no file that is open).
  static TsmError cut_short(std::string path, std::uint64_t row, std::uint64_t len);
  static TsmError invalid_geometry(std::vector<std::int64_t> cube, std::vector<std::int64_t> tile);
  static TsmError unsupported_type(DataType type);
  static TsmError index_out_of_range(std::uint64_t at, std::uint64_t count, std::uint64_t len);
  static TsmError too_many_rows(std::uint64_t rows);
  /// The AipsIO truncation error for `needed` bytes at `offset` of `len`.
  static TsmError truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len);

  /// Whether a file access was refused for want of memory or address space.
  bool memory_refused() const {
    const auto* file = std::get_if<FileIoError>(&inner);
    return file != nullptr && file->memory_refused();
  }

  std::string message() const;
};

// Carried up by the engine's errors as its text.
template <>
inline constexpr bool storage::kFormatError<TsmError> = true;

namespace tsm {

/// One hypercube of a tiled manager.  Shapes are in stored axis order
/// (axis 0 varies fastest); values are as read, unchecked.
struct TsmCube {
  std::vector<std::int64_t> cube_shape;
  std::vector<std::int64_t> tile_shape;
  std::uint64_t offset = 0;        // bytes from the start of its tile file
  std::int32_t ndim = 0;           // as stored; may disagree with the shapes
  std::int32_t file_seq = -1;      // negative: no file
  bool extensible = false;
};

/// One present entry of the header's file list.
struct TsmDataFile {
  std::uint64_t length = 0;        // bytes, as the header records it
  std::int32_t seq = 0;            // k of table.f<N>_TSM<k>
};

/// The values of a header file table.f<N>.
struct TsmHeader {
  std::string type_name;                       // one of the three tiled types
  std::vector<std::int64_t> default_tile_shape;
  std::vector<DataType> data_types;            // one per column
  std::string hypercolumn;
  std::vector<TsmDataFile> data_files;         // present entries, header order
  std::vector<TsmCube> cubes;
  // Row map of a TiledShapeStMan (empty otherwise): range i ends at row
  // last_rows[i], lies in hypercube cube_numbers[i], and its last row sits at
  // positions[i] along that hypercube's last axis.
  std::vector<std::uint32_t> last_rows;
  std::vector<std::uint32_t> cube_numbers;
  std::vector<std::uint32_t> positions;
  std::uint64_t row_count = 0;
  std::uint32_t version = 0;                   // of the "TiledStMan" object
  std::uint32_t seq = 0;
  std::int32_t ndim = 0;                       // as stored
};

/// One opened tile data file: its sequence number and its read-only bytes
/// (mapped whole, or in windows when the address space is short).
struct TsmTileFile {
  std::int32_t seq = 0;
  Buffer buffer;
  std::filesystem::path path;  // for errors of windows mapped later; may be empty
};

/// A contiguous piece of a cell that is cut over several tiles.
struct TileRun {
  std::uint64_t tile = 0;         // tile number within the cell's tile grid
  std::uint64_t start = 0;        // element position in the tile's cell part
  std::uint64_t destination = 0;  // element position in the cell
  std::uint64_t count = 0;        // elements
};

/// How the cells of one hypercube are placed, derived at open.
struct CubeGeom {
  std::optional<std::size_t> tile_file;  // index into TsmFile::tile_files()
  std::vector<TileRun> runs;             // only when multi_tile
  std::uint64_t tiles_per_cell = 0;      // tiles the cell axes are cut into
  std::uint64_t tile_cell_elements = 0;  // tile shape product over cell axes
  bool multi_tile = false;
  // A multi-tile cell with more elements than its tile file has bits cannot
  // be stored there; its runs are not computed and every placement in the
  // hypercube reports CutShort.
  bool cells_exceed_file = false;
};

/// Where the bytes of one cell lie.  Borrows from the TsmFile that placed it.
struct TiledCell {
  /// The whole cell is one byte range of one tile file.
  struct Contiguous {
    std::uint64_t offset = 0;         // bytes from the start of the tile file
    std::uint64_t length = 0;         // bytes covering the whole cell
    std::uint64_t bit_offset = 0;     // 0..7; first element's bit (Bool only)
    std::uint64_t element_count = 0;
    std::int32_t file_seq = 0;
    std::span<const std::uint8_t> bytes;  // the range itself, inside the map; empty for a
                                          // large cell of a file read in windows
    /// How many of the rows right after this one have their cells right
    /// after this cell, bit after bit, in the same tile and inside the file:
    /// row + j's cell starts element_count x j elements further on.  For
    /// a file read in windows, only those the window of `bytes` holds too.
    std::uint64_t rows_following = 0;
    /// Keeps the window `bytes` lies in mapped (null for a file mapped whole).
    std::shared_ptr<const void> keep;
  };
  /// The cell is cut over several tiles.
  struct Runs {
    std::span<const TileRun> runs;
    std::span<const std::uint8_t> data;  // the whole tile file; empty if none or read in windows
    const TsmTileFile* file = nullptr;   // the tile file; null if none
    std::uint64_t file_size = 0;         // its length in bytes
    std::uint64_t element_count = 0;
    std::uint64_t element_size = 0;      // bytes; 1 for Bool
    std::uint64_t base = 0;              // byte offset of the row's first tile
    std::uint64_t tile_bytes = 0;
    std::uint64_t start = 0;             // element offset of the row in a tile
    std::int32_t file_seq = 0;
    bool bits = false;                   // Bool cell

    /// One past the last byte of the tile file the cell touches; 0 without runs.
    std::uint64_t end() const;
    /// The `n` bytes at offset `from` of the tile file: inside `data`, or
    /// inside a window that `hold` keeps mapped.  IndexOutOfRange outside
    /// the file; File when a window cannot be mapped.
    Result<const std::uint8_t*, TsmError> bytes_at(std::uint64_t from, std::uint64_t n, Buffer::View& hold) const;
    /// Resizes `out` to element_count x element_size zero bytes and copies
    /// every run into it (Bool runs unshifted, at their destination element
    /// index).  IndexOutOfRange when a run lies outside the file.
    Result<void, TsmError> gather_bytes(std::vector<std::uint8_t>& out) const;
    /// The same into a caller's buffer of exactly element_count x
    /// element_size bytes, which must be zeroed beforehand.
    Result<void, TsmError> gather_into(std::span<std::uint8_t> out) const;
    /// Unpacks a Bool cell run by run into `out` (element_count entries):
    /// run (t, s, d, k) gives out[d .. d + k) from bit s + start of tile t.
    Result<void, TsmError> unpack_bools(std::span<BoolElem> out) const;
  };

  std::variant<Contiguous, Runs> form;
};

/// The pieces of a stretch of a cell cut over several tiles, found from the
/// hypercube's shapes instead of its run list, so that a part of the cell is
/// found without walking the whole of it.  A stretch is a range of element
/// positions of the cell (stored order, first axis fastest); each piece lies
/// along the first axis inside one tile.
class TilePieces {
 public:
  /// The cell axes of `cube`: all of them for a TiledCellStMan (`row_axes`
  /// 0), all but the last otherwise.  False when the shapes do not describe
  /// cells cut over tiles (cell_place refuses such a cube).
  bool reset(const TsmCube& cube, std::uint64_t row_axes) {
    const std::size_t n = cube.cube_shape.size();
    if (n != cube.tile_shape.size() || row_axes > n) return false;
    const std::size_t m = n - static_cast<std::size_t>(row_axes);
    len_.assign(m, 0);
    tile_.assign(m, 0);
    grid_stride_.assign(m, 0);
    tile_stride_.assign(m, 0);
    q_.assign(m, 0);
    k_.assign(m, 0);
    std::uint64_t grid = 1;
    std::uint64_t in_tile = 1;
    for (std::size_t i = 0; i < m; ++i) {
      if (cube.cube_shape[i] < 0 || cube.tile_shape[i] < 1) return false;
      len_[i] = static_cast<std::uint64_t>(cube.cube_shape[i]);
      tile_[i] = static_cast<std::uint64_t>(cube.tile_shape[i]);
      grid_stride_[i] = grid;
      tile_stride_[i] = in_tile;
      // Bounded by the cell's geometry, which placement has checked.
      grid *= len_[i] / tile_[i] + (len_[i] % tile_[i] != 0 ? 1 : 0);
      in_tile *= tile_[i];
    }
    return true;
  }

  /// Calls fn(tile, element in the tile's cell part, position in the
  /// stretch, count) for every piece of the stretch [from, from + n), in
  /// order.  The stretch must lie inside the cell.
  template <class F>
  void each(std::uint64_t from, std::uint64_t n, F&& fn) {
    const std::size_t m = len_.size();
    if (n == 0 || m == 0) return;
    std::uint64_t rest = from;
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t c = rest % len_[i];
      rest /= len_[i];
      q_[i] = c / tile_[i];
      k_[i] = c % tile_[i];
    }
    std::uint64_t done = 0;
    while (done < n) {
      // Along the first axis (tile and element positions counted on as the
      // pieces go), then on to the next line of the cell.
      std::uint64_t tile = 0;
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < m; ++i) {
        tile += q_[i] * grid_stride_[i];
        at += k_[i] * tile_stride_[i];
      }
      std::uint64_t c0 = q_[0] * tile_[0] + k_[0];
      while (done < n && c0 < len_[0]) {
        const std::uint64_t count = std::min({tile_[0] - k_[0], len_[0] - c0, n - done});
        fn(tile, at, done, count);
        done += count;
        c0 += count;
        if (k_[0] + count == tile_[0]) {
          at -= k_[0];
          k_[0] = 0;
          ++q_[0];
          ++tile;
        } else {
          k_[0] += count;
          at += count;
        }
      }
      if (c0 < len_[0]) break;  // the stretch ends inside this line
      q_[0] = 0;
      k_[0] = 0;
      // Past the end of an axis: back to its start, one on along the next.
      for (std::size_t i = 1; i < m; ++i) {
        if (++k_[i] == tile_[i]) {
          k_[i] = 0;
          ++q_[i];
        }
        if (q_[i] * tile_[i] + k_[i] < len_[i]) break;
        q_[i] = 0;
        k_[i] = 0;
      }
    }
  }

 private:
  std::vector<std::uint64_t> len_, tile_, grid_stride_, tile_stride_;
  std::vector<std::uint64_t> q_, k_;  // the position: tile along each axis, element in that tile
};

/// A row's hypercube and the place of its cell.
struct Placement {
  const TsmCube* cube = nullptr;  // borrowed from the TsmFile
  std::uint64_t cube_index = 0;
  TiledCell cell;
};

/// An opened tiled data manager.  Immutable after open and safe to read from
/// any number of threads; callers hold the directory's flush gate shared while
/// they use the mapped bytes.
class TsmFile {
 public:
  /// Opens table.f<seq> in `dir` and maps the tile files it names.
  /// `big_endian` is the table's byte-order flag; it governs all tile data.
  /// Errors: File (with the path), AipsIo for a malformed or short header,
  /// UnexpectedType, Record for an unknown type code.
  static Result<TsmFile, TsmError> open(const std::filesystem::path& dir, std::uint32_t seq,
                                        bool big_endian);

  /// Parses header bytes (the whole of table.f<N>).
  static Result<TsmHeader, TsmError> parse_header(std::span<const std::uint8_t> bytes);

  const TsmHeader& header() const { return header_; }
  const std::vector<TsmTileFile>& tile_files() const { return tile_files_; }
  const std::vector<CubeGeom>& geometries() const { return geoms_; }
  bool big_endian() const { return big_endian_; }

  /// The mapped bytes of the tile file with that sequence number; empty when
  /// no such file is open or it is read in windows.
  std::span<const std::uint8_t> file_bytes(std::int32_t seq) const;

  /// Checks the tile files of the manager table.f<seq> in `dir` against the
  /// bytes its hypercubes place in them (each from its offset to the end of
  /// its last tile): a tile file that holds fewer is refused naming it.
  /// Reads the header file and the tile files' lengths only (no tile file
  /// is mapped, no hypercube's cell geometry derived).  A header or tile
  /// file that cannot be read is as `unopened` says.
  static Result<void, storage::StorageError> check_lengths(const std::filesystem::path& dir, std::uint32_t seq,
                                                           storage::Unopened unopened);

  /// Finds where `row`'s cell of element type `type` lies.  No value when the
  /// row has no stored cell.  Errors: RowOutOfRange, CutShort (a cell beyond
  /// the end of its tile file), InvalidGeometry, UnsupportedType, IndexOutOfRange for a
  /// row map whose lists disagree in length.
  Result<std::optional<Placement>, TsmError> cell_place(DataType type, std::uint64_t row) const;

  /// Reads and decodes `row`'s cell: the element data in stored order and the
  /// cell shape in C order (stored shape reversed).  No value when the row has
  /// no stored cell.  Errors: those of cell_place and decode_tile_data.
  Result<std::optional<ArrayValue>, TsmError> read_cell(DataType type, std::uint64_t row) const;

  /// Builds a file from parts; used by open and by tests.
  TsmFile(TsmHeader header, std::vector<TsmTileFile> tile_files, bool big_endian);

 private:
  TsmHeader header_;
  std::vector<TsmTileFile> tile_files_;
  std::vector<CubeGeom> geoms_;
  bool big_endian_ = false;
};

/// Checks the cell shape of every hypercube that holds cells of `column` (a
/// column of this manager) before any of them is read: a column with a fixed
/// shape takes only cells of that shape.  Cubes whose geometry cell_place
/// refuses anyway are left to it.  Errors: CellShape.
Result<void, TsmError> check_cell_shapes(const TsmFile& file, const ColumnDesc& column);

/// Reads one "Block" object of u32 values at the reader's cursor, keeping at
/// most `cap` of them (later values are left unread).
Result<std::vector<std::uint32_t>, TsmError> read_block(aipsio::Reader& reader, std::uint64_t cap);

/// Derives the placement geometry of one hypercube.  `row_axes` is 0 for a
/// TiledCellStMan and 1 otherwise; `file_len` is the byte length of the
/// cube's tile file (0 when it has none).
CubeGeom cube_geometry(const TsmCube& cube, std::uint64_t row_axes, std::uint64_t file_len);

/// Decodes `n` elements of `type` from cell bytes in the table's byte order.
/// Char and UChar give UChar data.  Errors: UnsupportedType; AipsIo
/// (truncation) for short numeric bytes; IndexOutOfRange for short Bool bytes.
Result<ArrayData, TsmError> decode_tile_data(std::span<const std::uint8_t> bytes, DataType type,
                                             std::uint64_t n, bool big_endian);

/// out[i] = bit (start_bit + i) of `bytes`, lowest bit of each byte first.
/// IndexOutOfRange when a bit lies beyond `bytes`.
Result<void, TsmError> decode_bits_into(std::span<const std::uint8_t> bytes,
                                        std::uint64_t start_bit, std::span<BoolElem> out);

/// out[i] = bit (start_bit + i) of `bytes`, unchecked: the caller has made
/// sure that every bit read lies inside the bytes (qv::unpack_bits).
inline void unpack_bits(const std::uint8_t* bytes, std::uint64_t start_bit, std::uint64_t n, BoolElem* out) {
  qv::unpack_bits(bytes, start_bit, n, reinterpret_cast<std::uint8_t*>(out));
}

/// ORs `count` bits of `src` from bit `src_bit` into `dst` from bit `dst_bit`.
/// Bits are only set, never cleared.  IndexOutOfRange outside either buffer.
Result<void, TsmError> or_bits_from(std::span<std::uint8_t> dst, std::uint64_t dst_bit,
                                    std::span<const std::uint8_t> src, std::uint64_t src_bit,
                                    std::uint64_t count);

}  // namespace tsm
}  // namespace qv
