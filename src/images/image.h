// Image: one opened image, an N-dimensional raster with its coordinate
// system, brightness unit and two metadata records ("miscinfo",
// "imageinfo").  Three sources:
//
// - Image::Table: an image table directory (a regular "table.info" inside),
//   read through a shared read snapshot of the table engine; its raster is
//   row 0 of the first array column, read anew on every getdata.
// - Image::Fits: a FITS primary image (fits.h), kept mapped.
// - Image::Memory: a raster held in memory with its metadata.
//
// Shapes are in NumPy order (last axis fastest); a CoordinateSystem numbers
// its axes the other way round.  An Image is a plain value without locks;
// it is only read after opening, so any number of threads may read one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "images/coordsys.h"
#include "images/fits.h"
#include "storage/read_error.h"
#include "table/table.h"
#include "table/table_dat.h"
#include "table/writable.h"
#include "tabledesc/value_fit.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::images {

/// The kind an image table names in its table.info, whose 25 bytes
/// "Type = Image\nSubType = \n\n" (table::table_info_bytes) mark a
/// directory as an image table.
inline constexpr std::string_view kImageType = "Image";

/// The fields of an ImageError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct ImageErrorFields {
  enum class Kind {
    NoImage,    // "{path}: no such image (not an image table directory or a FITS file)"
    TableDat,   // the engine's open error
    TableRead,  // the engine's read error
    Fits,       // a FitsError
    Coord,      // a CoordError
    Path,       // "{path}: {text}"
    WriteTable,     // the engine's write or flush error
    WriteAt,        // "{path}: {the engine's write error}"
    Step,           // "{path}: {text}: {inner}", text naming the step of writing that failed
    RegridAxis,     // "regrid axis {axis} is out of range (the image has {count} axes)"
    ShapeMismatch,  // "{op}: array shape {given} does not match the image {stored}"
    InvalidType,    // "{op}: invalid data type Array<{text}> for an image that stores {stores}"
    BadPixel,       // "{op}: pixel [{given}]: {text}", text why its value does not fit
  };

  Kind kind = Kind::Path;
  std::string path;  // NoImage, Path, WriteAt, Step
  std::string text;  // Path, Step; InvalidType: the element type name; BadPixel: why
  std::string stores;  // InvalidType: the raster's element type name
  std::uint64_t axis = 0;   // RegridAxis
  std::uint64_t count = 0;  // RegridAxis: the image's axis count
  std::vector<std::uint64_t> given, stored;  // ShapeMismatch; BadPixel: given, the pixel (NumPy order)
  std::string op;  // ShapeMismatch, InvalidType, BadPixel: the call and its target; empty: "putdata"
  std::variant<std::monostate, TableDatError, TableReadError, FitsError, CoordError,
               WriteTableError, TableDescError, std::error_code>
      inner;
};

/// The failure of opening or reading an image.  Lower-layer errors print
/// their own message unchanged.
struct ImageError : ImageErrorFields {
  ImageError() = default;
  ImageError(ImageErrorFields fields) : ImageErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  ImageError(TableDatError e) : ImageErrorFields{.kind = Kind::TableDat, .inner = std::move(e)} {}    // NOLINT: wraps the layer below
  ImageError(TableReadError e) : ImageErrorFields{.kind = Kind::TableRead, .inner = std::move(e)} {}  // NOLINT
  ImageError(FitsError e) : ImageErrorFields{.kind = Kind::Fits, .inner = std::move(e)} {}            // NOLINT
  ImageError(CoordError e) : ImageErrorFields{.kind = Kind::Coord, .inner = std::move(e)} {}          // NOLINT
  ImageError(WriteTableError e) : ImageErrorFields{.kind = Kind::WriteTable, .inner = std::move(e)} {}  // NOLINT

  static ImageError no_image(std::string path);
  static ImageError at_path(std::string path, std::string text);
  static ImageError write_at(std::string path, WriteTableError e);
  /// Step: writing the image at `path` failed at `step` with `e`.
  static ImageError step(std::string path, std::string step, TableDescError e);
  static ImageError step(std::string path, std::string step, std::error_code e);
  static ImageError regrid_axis(std::uint64_t axis, std::uint64_t count);
  static ImageError shape_mismatch(std::vector<std::uint64_t> given, std::vector<std::uint64_t> stored);
  static ImageError invalid_type(std::string type_name, std::string stores);
  /// A raster whose elements the image's element type cannot hold: a kind
  /// it never holds (complex, text) is InvalidType, a value it cannot hold
  /// (out of range, say) is BadPixel, naming the pixel of e.element by its
  /// position in `shape` (the raster's, NumPy order).
  static ImageError unfit(const tabledesc::FitError& e, DataType given, std::span<const std::uint64_t> shape);

  std::string message() const;
};

/// An opened image table.
struct TableImage {
  std::string path;                  // the directory as passed to Image::open
  std::vector<std::uint64_t> shape;  // of the raster cell (row 0), NumPy order
  CoordinateSystem csys;             // from the table keyword "coords"
  std::shared_ptr<const table::Table> snapshot;  // never changed; shared by copies
  std::uint64_t raster_column = 0;   // first array column in description order

  /// Opens the table without taking a lock, finds the raster column, reads
  /// the shape of row 0 and the coordinate system.  Errors: TableDat,
  /// TableRead, Path (no array column, no array in row 0, no coords
  /// record), Coord.
  static Result<TableImage, ImageError> open(std::string path);
};

/// The raster column of an image table: its first column whose kind is
/// array, in description order; none when it has none.
std::optional<std::uint64_t> raster_column(const table::Table& table);

class Image;

/// The unit and metadata records of an image, as carried by in-memory images
/// and handed to writers.
struct ImageMeta {
  std::string unit;  // without enclosing quotes; may be empty
  TableRecord miscinfo;
  TableRecord imageinfo;

  /// The image's unit and records.
  static ImageMeta from_image(const Image& image);
  /// {"imagetype": "Intensity", "objectname": ""}.
  static TableRecord default_info();
};

class Image {
 public:
  using Table = TableImage;
  using Fits = FitsImageInfo;
  struct Memory {
    ArrayValue data;                   // the raster, NumPy-order shape
    std::vector<std::uint64_t> shape;  // NumPy order
    CoordinateSystem csys;
    ImageMeta meta;
  };

  explicit Image(Table table) : source_(std::move(table)) {}
  explicit Image(Fits fits) : source_(std::move(fits)) {}
  explicit Image(Memory memory) : source_(std::move(memory)) {}

  /// Opens `path`: an image table (is_image_table), any regular file as
  /// FITS; anything else, a table of another kind included, is NoImage.
  static Result<Image, ImageError> open(const std::string& path);
  /// Whether the directory `dir` is an image table: its table.info, a
  /// regular file, names the type Image on its first line ("Type = Image").
  /// A plain table, a MeasurementSet or any other table names another type
  /// (every new table has a table.info) or has no table.info at all.
  static bool is_image_table(const std::filesystem::path& dir);

  /// The raster as a new array (shape in NumPy order): an image table's
  /// cell as stored, FITS pixels decoded, a copy of an in-memory raster.
  Result<ArrayValue, ImageError> getdata() const;
  /// The element type of the raster when getdata_into can write it straight
  /// into a caller's buffer (a FITS image, an image table whose raster the
  /// raw fill serves); none otherwise, and getdata serves.
  std::optional<DataType> direct_element_type() const;
  /// The element type the raster is declared with, known without reading
  /// it: an image table's raster column's, a FITS file's, an in-memory
  /// raster's; none when the declaration says nothing (a FITS file whose
  /// pixels are not read straight).
  std::optional<DataType> declared_element_type() const;
  /// Writes the raster, as getdata gives it, into `dest`: exactly the product
  /// of shape() elements of direct_element_type().  Only when that type is
  /// given.
  Result<void, ImageError> getdata_into(std::span<std::uint8_t> dest) const;

  /// The brightness unit as stored (Jy/beam; empty when none): a FITS
  /// string value without its quotes, trailing NUL padding removed.
  std::string unit() const;
  /// The "miscinfo" record; empty when there is none.
  TableRecord miscinfo() const;
  /// The "imageinfo" record: an image table's keyword, one built from a
  /// FITS header's beam cards, or an in-memory image's (default_info when
  /// empty).
  TableRecord imageinfo() const;

  const std::vector<std::uint64_t>& shape() const;
  const CoordinateSystem& csys() const;
  /// The path of an on-disk image; empty for an in-memory one.
  std::string path() const;

  const std::variant<Table, Fits, Memory>& source() const { return source_; }

 private:
  std::variant<Table, Fits, Memory> source_;
};

/// A box of a raster: the elements [first, first + count) in C order, which
/// are the index box blc..trc (inclusive, C order): one index on the axes
/// before the one the box cuts, a range on that axis, whole axes after it.
struct RasterPiece {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::vector<std::int64_t> blc, trc;
};

/// Cuts a raster of `shape` (C order) into boxes of at most `max_elements`
/// each, in C order: as many whole planes (or rows, or ...) as fit, and the
/// last axis in ranges when one row alone is more.  A raster of no axes is
/// one piece of one element; one with a zero axis has no pieces.
std::vector<RasterPiece> raster_pieces(std::span<const std::uint64_t> shape, std::uint64_t max_elements);

/// Reads a raster a piece at a time, so that what a copy holds is bounded by
/// a piece: an image whose pixels are copied straight from its file (FITS,
/// an image table the raw fill serves) is read box by box from the file;
/// any other, and one of no more than a piece, is read whole once.
class RasterReader {
 public:
  /// Elements of one piece.
  static constexpr std::uint64_t kPieceElements = std::uint64_t{1} << 21;

  /// Errors: those of getdata.
  static Result<RasterReader, ImageError> open(const Image& image);

  /// The raster's element type (getdata's).
  DataType element_type() const { return element_; }
  const std::vector<RasterPiece>& pieces() const { return pieces_; }
  /// Bytes of one element of element_type(); 0 for String.
  std::uint64_t element_size() const { return element_size_; }
  /// Writes the piece's elements, in C order, into `dest` (count x
  /// element_size() bytes).  Errors: those of getdata.
  Result<void, ImageError> read(const RasterPiece& piece, std::span<std::uint8_t> dest) const;
  /// The raster when it was read whole (moved out; the reader reads no more
  /// after it); none when it is read piece by piece.
  std::optional<ArrayValue> take_whole() { return std::exchange(whole_, std::nullopt); }

 private:
  RasterReader(const Image& image, DataType element) : image_(&image), element_(element) {}
  const Image* image_;
  DataType element_;
  std::uint64_t element_size_ = 0;
  std::vector<RasterPiece> pieces_;
  std::optional<ArrayValue> whole_;  // the raster read whole, when it is
};

}  // namespace qv::images
