// Writing images: new image tables (create_table_image), the raster of an
// existing image table (put_data), and FITS primary images (tofits).
//
// Nothing is written in place where a reader could see it half done: a new
// image table over an old one is built in a temporary sibling directory and
// swapped over the target at the end (table::NewTableSite), FITS files go
// through a temporary sibling file and a rename.  An open image keeps reading what it mapped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "images/coordsys.h"
#include "images/image.h"
#include "tabledesc/value_fit.h"
#include "types/data_type.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::images::write {

/// How pixels reach a raster: a value is stored exactly or refused, never
/// truncated, and numbers never become text.
inline constexpr tabledesc::FitFrom kPixelsFrom{.truncate_fractions = false, .numbers_as_text = false};

/// `raster` with its elements as elements of `element` (the raster's own
/// type), by the value rule: integers and Bool round to the nearest float,
/// a finite double past Float's range is refused, NaN stays NaN.  The shape
/// is kept; data already of that type is moved through.  Errors:
/// InvalidType (complex or text into a real raster), BadPixel.
Result<ArrayValue, ImageError> raster_as(DataType element, ArrayValue raster);

/// Makes the image table `path` (absolute) of `shape` (NumPy order): the
/// Float raster column "map" holding zeros, the keywords "coords",
/// "imageinfo", "units", "miscinfo" and "logtable", the empty log subtable
/// and table.info.  What exists at `path` is replaced only when it is an
/// image table (a directory whose table.info names the type Image); a
/// file, a symbolic link, a directory that is no table or a table of
/// another type is refused naming it and left alone.  The table is built beside `path` and renamed
/// over it at the end, so a failure leaves the old one intact.  A system
/// whose axis count differs from the shape's is refused.
Result<void, ImageError> create_table_image(const std::string& path,
                                            std::span<const std::uint64_t> shape,
                                            const CoordinateSystem& csys, const ImageMeta& meta);

/// Stores `raster` (NumPy-order shape) as row 0 of the raster column of the
/// image table `path`, in the column's own element type (raster_as): a
/// Double raster keeps float64 values.  Nothing is written when a pixel is
/// refused.  Errors: TableDat (open), Path (no array column),
/// ShapeMismatch, InvalidType, BadPixel, WriteTable.
Result<void, ImageError> put_data(const std::string& path, const ArrayValue& raster);

/// Pixels as they lie in memory, in C order: float or double.
using PixelSpan = std::variant<std::span<const float>, std::span<const double>>;

/// put_data of pixels given as they lie in memory: `pixels` holds the
/// elements of a raster of `shape` (NumPy order) in C order.  Checked in
/// bulk against the raster column's element type and stored with one copy,
/// without a value per pixel, where the column keeps its cells columnar.
/// Errors: those of put_data.
Result<void, ImageError> put_pixels(const std::string& path, std::span<const std::uint32_t> shape,
                                    PixelSpan pixels);

/// Writes `image` as a new image table at `path` (absolute): its raster,
/// coordinate system, unit and metadata, through create_table_image and
/// put_data.  Errors: getdata's and theirs.
Result<void, ImageError> save_as_table(const Image& image, const std::string& path);

/// The header cards of floating-point values: their value text and the
/// whole card.
struct FloatCard {
  /// The value text of a floating-point card: 9 decimals, an upper-case E,
  /// a signed exponent of at least two digits (1.500000000E+00); NaN and
  /// the infinities as "NaN", "inf", "-inf".
  static std::string float_text(double value);
  /// The card of a floating-point value, as `keyword` = float_text(value).
  static std::string float_card(std::string_view keyword, double value);
};

/// Writes `image` as a FITS primary image of big-endian 32-bit floats at
/// `path`, replacing the file atomically.  Only nothing, an empty file or a
/// FITS file (one that begins "SIMPLE  =") is replaced: Path "cannot create
/// FITS: the path holds {what}; only a FITS file is overwritten" otherwise,
/// before anything is read or written.  Errors: getdata's; Path "only
/// numeric rasters export to FITS" (nothing is written), "cannot create
/// FITS: {}" for a failed write.
Result<void, ImageError> tofits(const Image& image, const std::string& path);

}  // namespace qv::images::write
