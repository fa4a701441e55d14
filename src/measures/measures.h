// The measures layer: one measure (a direction, position or epoch with its
// reference name), the frame that holds at most one of each kind, and the
// conversions it supports: directions between J2000/ICRS and the observer's
// AZEL/AZELGEO (through src/astro/), epochs between UTC, TAI, UT1 and UT2,
// identity conversions of positions, and the position angle between two
// directions.  No Python here: values go in and out as numbers and texts.
//
// Units inside this layer: angles in radians, ITRF positions in metres, WGS84
// positions as longitude and latitude in radians and height in metres, epochs
// as modified Julian dates in days.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "astro/astro.h"
#include "util/result.h"

namespace qv::measures {

enum class MeasureKind : std::uint8_t { Direction = 0, Position = 1, Epoch = 2 };

/// One measure.  `refer` is kept exactly as its creator stored it; every
/// comparison with it is exact and case-sensitive.
struct Measure {
  std::string refer;
  double m0 = 0;  // longitude / azimuth / x / MJD
  double m1 = 0;  // latitude / elevation / y
  double m2 = 0;  // height or z for positions; 0 otherwise
  MeasureKind kind = MeasureKind::Direction;
};

enum class MeasuresErrorKind {
  Quantity,      // a component did not convert to the unit the measure needs
  MissingFrame,  // a conversion needs a frame position or epoch that is absent
  BadReference,  // a reference name that is not accepted
  Conversion,    // outside the supported conversions, or the astrometry failed
};

/// The layer's error: a kind and one text (or, for a failed astrometry
/// conversion, the astrometry error), shown after the kind's prefix.
struct MeasuresError {
  MeasuresErrorKind kind;
  std::string text;
  std::optional<astro::AstroError> astro;  // Conversion: the astrometry failure, when it was one
  std::string message() const;
};

/// The Quantity error carrying a quanta-layer message.
MeasuresError qerr(std::string text);

/// The canonical (upper-case) name of one of the 14 direction references, or
/// BadReference carrying the upper-cased name.
Result<std::string, MeasuresError> normalize_dir_refer(std::string_view name);

/// The canonical name of one of the 13 epoch references, or BadReference.
Result<std::string, MeasuresError> normalize_epoch_refer(std::string_view name);

/// "WGS84" or "ITRF" from a position reference name, or BadReference.
Result<std::string, MeasuresError> normalize_position_refer(std::string_view name);

/// The observer's geodetic site of a position measure: WGS84 as stored, ITRF
/// converted; any other refer is BadReference carrying it as stored.
Result<astro::Site, MeasuresError> site_of(const Measure& position);

/// An epoch expressed in the reference `target` (upper-cased first): UTC, TAI,
/// UT1 and UT2 convert among themselves with their real offsets; sidereal
/// targets need a position frame and fail; anything else is BadReference.
Result<Measure, MeasuresError> convert_epoch(const Measure& epoch, std::string_view target);

/// A position in the reference `target` (upper-cased first): only ITRF to
/// ITRF and WGS84 to WGS84; anything else is BadReference.
Result<Measure, MeasuresError> convert_position(const Measure& position, std::string_view target);

/// The frame: at most one measure of each kind, in the order they came.
/// A plain value; one thread at a time.
class Measures {
 public:
  /// Puts `m` into the frame in place of the measure of its kind.
  void do_frame(Measure m);

  /// `m` (a direction; its kind is not checked) in the reference `target`.
  Result<Measure, MeasuresError> convert_direction(const Measure& m, std::string_view target) const;

  /// The position angle in rad at direction `m0` toward direction `m1`, with
  /// `m1` first converted to `m0`'s reference when the two differ.
  Result<double, MeasuresError> posangle(const Measure& m0, const Measure& m1) const;

  const std::vector<Measure>& frame() const { return frame_; }

 private:
  const Measure* first_of(MeasureKind kind) const;

  std::vector<Measure> frame_;
};

}  // namespace qv::measures
