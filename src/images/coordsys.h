// The world coordinate system of an image: an ordered list of coordinates,
// each mapping one or two pixel axes to world values.
//
// - CoordinateSystem: the system, read from the "coords" keyword record of an
//   image table (from_record) or built from a FITS header (from_fits, in
//   fits.cpp); converts pixel <-> world positions (to_world, to_pixel).
// - Coordinate: a direction (two sky axes, a projection with a 2x2 PC
//   matrix; only SIN converts) or a set of independent linear axes
//   (spectral, stokes, linear).
//
// The linear part follows the FITS WCS order (Greisen & Calabretta 2002):
// intermediate coordinate i = cdelt_i * sum_j pc_ij * (p_j - crpix_j), for
// FITS files and image tables alike.
// - CoordError: every failure of reading a record, converting a position or
//   editing the values of the coordinates (set_values).
//
// Axis numbering: pixel axes are counted in stored (Fortran) order; axis 0 is
// the fastest-varying axis of the raster, the last axis of the NumPy array.
// Direction world values are radians; the others are in the coordinate's own
// units.  All types here are plain values, safe to copy and to read from any
// number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/value.h"
#include "util/result.h"

namespace qv::images {

/// The failure of reading a coords record or converting a position.
struct CoordError {
  enum class Kind {
    UnsupportedProjection,  // text: the projection name
    UnsupportedSystem,      // text: what of the header the conversions cannot compute
    OutsideHemisphere,      // r: the distance (to_world) or latitude (to_pixel)
    RecordField,            // field, expected
    VectorLength,           // length, naxes
    SetterItemCount,        // setter, given (items), takes (coordinates), text (their names)
    SetterItemLength,       // setter, item, given (values), takes (values), field (the coordinate),
                            // text (the names of the coordinates the items are for)
  };

  Kind kind = Kind::RecordField;
  std::string text;      // UnsupportedProjection, UnsupportedSystem
  double r = 0.0;        // OutsideHemisphere
  std::string field;     // RecordField: the field path, e.g. "direction0.crval"
  std::string expected;  // RecordField: what the field must hold
  std::uint64_t length = 0;  // VectorLength: the vector length or axis index + 1
  std::uint64_t naxes = 0;   // VectorLength
  std::string setter;        // SetterItemCount, SetterItemLength: the edit refused
  std::uint64_t item = 0;    // SetterItemLength: the item's position in the list given
  std::uint64_t given = 0;   // SetterItemCount: items given; SetterItemLength: its values
  std::uint64_t takes = 0;   // SetterItemCount: coordinates; SetterItemLength: values of the field

  static CoordError unsupported_projection(std::string projection);
  static CoordError unsupported_system(std::string reason);
  static CoordError outside_hemisphere(double r);
  static CoordError record_field(std::string field, std::string expected);
  static CoordError vector_length(std::uint64_t length, std::uint64_t naxes);
  static CoordError setter_item_count(std::string setter, std::uint64_t given, std::uint64_t coordinates,
                                      std::string names);
  static CoordError setter_item_length(std::string setter, std::uint64_t item, std::uint64_t given,
                                       std::uint64_t takes, std::string coordinate, std::string names);

  std::string message() const;
};

/// A header card of a direction that the conversions do not interpret,
/// kept as it was read so that a FITS file written from the system carries
/// it again (PVi_m of another projection, LATPOLE, a RADESYS or EQUINOX of a
/// frame the model cannot name).
struct KeptCard {
  std::string keyword;                          // with the FITS axis numbers as read
  std::variant<double, std::string> value;

  bool operator==(const KeptCard&) const = default;
};

/// One coordinate of a system.
struct Coordinate {
  /// A pair of sky axes.
  struct Direction {
    std::string name;        // "direction" + number, e.g. "direction0"
    std::string system;      // reference frame, e.g. "J2000"; may be empty
    std::string projection;  // "SIN" from a record; a FITS header may give another
    std::string units[2] = {"rad", "rad"};  // longitude unit, latitude unit
    double crval[2] = {0.0, 0.0};           // in `units`
    double crpix[2] = {0.0, 0.0};           // 0-based
    double cdelt[2] = {0.0, 0.0};           // in `units` per pixel
    double pc[4] = {1.0, 0.0, 0.0, 1.0};    // PC11, PC12, PC21, PC22
    std::uint64_t axes[2] = {0, 1};         // pixel axis of longitude, of latitude
    double xi_eta[2] = {0.0, 0.0};          // SIN parameters PV2_1, PV2_2 (0, 0: orthographic)
    std::optional<double> longpole;         // native longitude of the celestial pole,
                                            // degrees; none: 180 (0 at a reference on the pole)
    std::vector<KeptCard> kept;             // FITS cards written back as read

    bool operator==(const Direction&) const = default;
  };

  /// One or more independent linear axes.  Its kind is the prefix of its
  /// name: "spectral", "stokes" or "linear".  crval, crpix, cdelt, pc and
  /// axes have one entry per axis.
  struct PerAxis {
    std::string name;  // e.g. "spectral1", "stokes2", "linear3"
    std::vector<double> crval;
    std::vector<double> crpix;  // 0-based
    std::vector<double> cdelt;
    std::vector<double> pc;     // per-axis scale
    std::vector<std::uint64_t> axes;
    std::vector<std::string> stokes;  // Stokes names of a Stokes axis; may be empty
    // A spectral coordinate's axis type as in a FITS CTYPE ("FREQ", "VRAD",
    // "FREQ-LSR"; empty means FREQ), its world unit (empty: the type's SI
    // unit) and rest frequency in Hz (0: none).  World values are in `unit`.
    std::string ctype;
    std::string unit;
    double restfreq = 0.0;
    // A spectral coordinate's frame by the model's name ("TOPO", "BARY",
    // "LSRK", ...); empty when none was given (the coords record then holds
    // the default, "LSRK").
    std::string system;

    bool operator==(const PerAxis&) const = default;
  };

  std::variant<Direction, PerAxis> value;

  const std::string& name() const;
  bool operator==(const Coordinate&) const = default;
};

/// The values of every coordinate that one edit sets: the reference pixel,
/// the reference value or the increment.
enum class CoordField { Crpix, Crval, Cdelt };

class FitsHeader;

/// The world coordinate system of one image.
struct CoordinateSystem {
  std::vector<Coordinate> coordinates;
  std::optional<TableRecord> record;  // the coords record read, kept verbatim
  std::uint64_t naxes = 0;            // pixel and world vectors have this length
  // Why the conversions refuse this system (a FITS header they cannot
  // compute exactly, e.g. a frame the model cannot name); empty when they can.
  std::string unsupported;
  // Why a FITS file written from this system could not carry its WCS as
  // read (the reader dropped part of it); empty when it can.
  std::string unwritable;

  /// Reads a coords record for an image of `naxes` pixel axes: the
  /// coordinate sub-records in ascending order of their number, with their
  /// pixel maps.  Fails with the first unusable field (RecordField) or a
  /// projection other than SIN (UnsupportedProjection).
  static Result<CoordinateSystem, CoordError> from_record(const TableRecord& coords,
                                                          std::uint64_t naxes);

  /// Builds the system of a FITS header with `naxis` axes from its WCS cards
  /// (defined in fits.cpp).  Never fails.
  static CoordinateSystem from_fits(const FitsHeader& header, std::uint64_t naxis);

  /// The complete coords record of `coordinates`, the layout image tables
  /// keep under the keyword "coords": each coordinate's sub-record and its
  /// maps, the observation fields, then the Stokes and spectral defaults
  /// (a Stokes coordinate without names gets those of its planes' codes).
  /// Sub-records are named by the coordinate's position in the list
  /// ("spectral2" beside "pixelmap2"), so the record reads back to the same
  /// axes whatever names the coordinates carry.
  static TableRecord completed_record(const std::vector<Coordinate>& coordinates);

  /// The coords record handed to Python: the kept `record`, else the
  /// completed one, with each coordinate's NumPy-order axes added to its
  /// sub-record as "_image_axes".
  TableRecord to_record() const;

  /// The system of a new image of `shape` (NumPy order): a direction on the
  /// first two axes, then Stokes, spectral and linear axes.  The Stokes
  /// planes hold codes 1, 2, ... and are named I, Q, U, V, S5, ...
  static CoordinateSystem default_for(std::span<const std::uint64_t> shape);

  /// Whether the conversions can compute this system: UnsupportedSystem
  /// with `unsupported`, or UnsupportedProjection for a direction that is
  /// not SIN.
  Result<void, CoordError> convertible() const;

  /// Pixel position (stored axis order, 0-based) to world position.  Fails
  /// as convertible(), with VectorLength for a vector or coordinate axis
  /// that does not fit `naxes`, OutsideHemisphere for a pixel beyond the SIN
  /// projection.
  Result<std::vector<double>, CoordError> to_world(std::span<const double> pixel) const;

  /// Sets `field` of the coordinates from `items`, one list of values per
  /// coordinate in the order the Python getters list them: from the last
  /// coordinate to the first.  A list of fewer items sets the first
  /// coordinates (its last item the first coordinate) and leaves the others.
  /// Each item holds exactly the values of its coordinate's field: two for
  /// a direction (longitude, latitude), one per axis otherwise.  A list of
  /// more items than coordinates (SetterItemCount) or an item of another
  /// length (SetterItemLength) is refused, naming `setter`, and nothing
  /// changes.  Returns whether a value changed (a NaN on either side counts
  /// as a change); a change drops `record`, which no longer describes the
  /// system, and renames the planes of a changed Stokes coordinate after
  /// their new codes.
  Result<bool, CoordError> set_values(std::string_view setter, CoordField field,
                                      std::span<const std::vector<double>> items);

  /// World position to pixel position.  Fails with VectorLength as
  /// to_world, OutsideHemisphere for a direction 90 degrees or more from the
  /// reference, RecordField "direction.pc" for a singular PC matrix.
  Result<std::vector<double>, CoordError> to_pixel(std::span<const double> world) const;
};

namespace coordsys {

/// The values of `field` of a coordinate: a direction's two (longitude,
/// latitude), one per axis of any other coordinate.
std::span<const double> field_values(const Coordinate& coordinate, CoordField field);

/// The numbers a value holds: a scalar Int, Int64, Float or Double as one
/// value, an Array of those as all its elements in stored order; nothing for
/// every other kind.
std::optional<std::vector<double>> f64s(const RecordValue& value);

/// More planes than any real Stokes axis holds.  Names are made plane by
/// plane only this far: the axis length comes from a header or a shape and
/// need not be backed by data.
inline constexpr std::uint64_t kMaxStokesNames = 65536;

/// The world value at pixel `pixel` of the axis at position `pos` of `per`:
/// (pixel - crpix) * cdelt * pc + crval, the linear rule of to_world (a list
/// too short for `pos` counts as crpix 0, cdelt 1, pc 1, crval 0).
double per_axis_world(const Coordinate::PerAxis& per, std::size_t pos, double pixel);

/// The FITS name of a Stokes code (Greisen & Calabretta 2002, table 7):
/// 1 "I", 2 "Q", 3 "U", 4 "V"; -1 "RR", -2 "LL", -3 "RL", -4 "LR"; -5 "XX",
/// -6 "YY", -7 "XY", -8 "YX"; any other code "S" followed by the code.
std::string stokes_name(std::int64_t code);

/// The code a Stokes name stands for: the inverse of stokes_name, where "S"
/// followed by a decimal integer stands for that integer ("S-5" too).
/// Trailing NULs and surrounding blanks are ignored; any other text has no
/// code.
std::optional<std::int64_t> stokes_code(std::string_view name);

/// The code of plane `plane` of a Stokes coordinate: the world value of its
/// first axis at that pixel rounded to the nearest integer (halves away from
/// zero, saturating; not-a-number gives 0).
std::int64_t stokes_plane_code(const Coordinate::PerAxis& per, std::uint64_t plane);

/// The names of planes 0 ... count - 1 of a Stokes coordinate, each the
/// stokes_name of that plane's own code, so that names and world values
/// agree whatever the axis's increment and reference pixel.  A coordinate
/// without axes has no codes: its names are ["I"].
std::vector<std::string> stokes_plane_names(const Coordinate::PerAxis& per, std::uint64_t count);

/// `value` in `unit` (trimmed; deg/degree/degrees, arcmin or "'", arcsec or
/// a double quote) as radians; any other unit is taken as radians already.
double angle_to_radians(std::string_view unit, double value);

/// The native longitude of the celestial pole of a SIN direction, degrees:
/// its `longpole`, else the standard's default (0 for a reference point on
/// the north pole, else 180).
double longpole_of(const Coordinate::Direction& dir);

/// Removes the trailing NUL padding of every text in `record` (fields,
/// String arrays, nested records): fixed-width text fields of other writers
/// come padded, and no such text is handed to Python.
void strip_nul_padding(TableRecord& record);

/// A FITS spectral axis type's SI unit ("FREQ" Hz, "VRAD" m/s, "WAVE" m, ...);
/// `ctype` may carry an algorithm code after the fourth character.
std::string spectral_si_unit(std::string_view ctype);

/// The spectral frame of the model named by a FITS SPECSYS value (TOPOCENT
/// TOPO, GEOCENTR GEO, BARYCENT BARY, LSRK, LSRD, GALACTOC GALACTO,
/// LOCALGRP LGROUP, CMBDIPOL CMB, SOURCE REST); none for any other value.
std::optional<std::string_view> spectral_system_of_specsys(std::string_view specsys);
/// The FITS SPECSYS value of a spectral frame of the model; none for a
/// frame FITS has no value for.
std::optional<std::string_view> specsys_of_spectral_system(std::string_view system);

/// A spectral coordinate's axis type ("FREQ" when it holds none) and world
/// unit (its own, else its type's SI unit).
std::string spectral_ctype(const Coordinate::PerAxis& per);
std::string spectral_unit(const Coordinate::PerAxis& per);

}  // namespace coordsys

}  // namespace qv::images
