// Observer astrometry: a sky direction between J2000 (ICRS) and the horizontal
// frame (azimuth, elevation) of a site on the Earth at a UTC instant, and the
// time-scale steps the measures layer needs for epochs.
//
// The scheme is SOFA's star-independent astrometry for a terrestrial observer
// (apco, then atciq/atioq one way and atoiq/aticq the other), served by ERFA,
// with three settled departures: the Earth's position and velocity come from
// mean Keplerian elements of the Earth-Moon barycentre instead of an
// ephemeris, the Sun sits at the barycentre, and no refraction is applied.
// Earth orientation (UT1-UTC, polar motion) comes from the built-in daily
// table of eop.cpp.
//
// Units: angles in radians, heights in metres, instants as modified Julian
// dates (days).  Every function here is pure but for the one-time decoding of
// the built-in table, and safe from any thread.
#pragma once

#include <erfa.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qv::astro {

/// A geodetic site on the WGS84 ellipsoid.
struct Site {
  double lon_rad = 0;   // east positive
  double lat_rad = 0;
  double height_m = 0;  // above the ellipsoid
};

enum class AstroErrorKind {
  TimeScale,  // a SOFA time-scale routine refused the instant
  EopTable,   // the built-in Earth-orientation table did not decode
};

/// The failure of an astrometry or time-scale step.
struct AstroError {
  AstroErrorKind kind = AstroErrorKind::TimeScale;
  int status = 0;      // TimeScale: the routine's (negative) status
  std::string detail;  // EopTable: what was wrong with the built-in bytes
  static AstroError time_scale(int status) { return {AstroErrorKind::TimeScale, status, {}}; }
  static AstroError eop_table(std::string detail) {
    return {AstroErrorKind::EopTable, 0, std::move(detail)};
  }
  std::string message() const;
};

// ---------------------------------------------------------------------------
// Earth orientation

/// One day of the Earth-orientation table.
struct EopRow {
  double mjd = 0;        // days, 0h UTC
  double x_arcsec = 0;   // polar motion x
  double y_arcsec = 0;   // polar motion y
  double ut1_utc_s = 0;  // UT1 - UTC
};

/// Ascending by MJD, one row per day; never empty once decoded.
using EarthOrientationTable = std::vector<EopRow>;

/// The first and last MJD the table serves; outside, fixed values apply.
inline constexpr double kEopFirstMjd = 41684;  // 1973-01-02
inline constexpr double kEopLastMjd = 61547;   // 2027-05-22

/// Decodes a zstd-compressed table in the layout of layout.h.
Result<EarthOrientationTable, AstroError> decode_eop_table(std::span<const std::uint8_t> compressed);

/// The built-in table, decoded on first use (concurrent first callers wait)
/// and shared read-only afterwards.
Result<const EarthOrientationTable*, AstroError> builtin_eop_table();

/// Earth orientation for one instant.
struct EarthOrientation {
  double ut1_utc_s = 0;  // UT1 - UTC, with the TAI - UTC of the instant's day
  double ut1_tai_s = 0;  // UT1 - TAI, continuous across leap seconds
  double xp_rad = 0;
  double yp_rad = 0;
};

/// Earth orientation at UTC MJD `t` from `table` (which must not be empty):
/// fixed values before kEopFirstMjd and after kEopLastMjd, else linear
/// interpolation between the rows around `t`.  UT1 is interpolated as
/// UT1 - TAI, which has no step where a leap second makes UT1 - UTC jump by
/// a second, and turned into UT1 - UTC with the TAI - UTC of `t`'s day.
EarthOrientation earth_orientation_from(const EarthOrientationTable& table, double t);

/// The same from the built-in table; the table is decoded only when `t` lies
/// inside the window.
Result<EarthOrientation, AstroError> earth_orientation(double t);

// ---------------------------------------------------------------------------
// Sites

/// Geodetic WGS84 longitude, latitude and height of a geocentric (ITRF)
/// position in metres.  Total: the polar axis and the centre give latitude
/// +/- pi/2 with the height measured from the pole.
Site itrf_to_geodetic(double x_m, double y_m, double z_m);

// ---------------------------------------------------------------------------
// Astrometry

/// The SOFA star-independent astrometry context, field for field.
using Astrometry = eraASTROM;

/// The context for a site at UTC MJD `t`.  Fails only in the time-scale step.
Result<Astrometry, AstroError> apco_astrom(double t, const Site& site);

/// (azimuth, elevation) of a J2000 direction: azimuth in (-pi, pi] from north
/// through east.
Result<std::pair<double, double>, AstroError> j2000_to_azel(const Site& site, double t, double ra_rad,
                                                            double dec_rad);

/// (right ascension, declination) in J2000 of an observed azimuth and
/// elevation: right ascension in [0, 2 pi).
Result<std::pair<double, double>, AstroError> azel_to_j2000(const Site& site, double t, double az_rad,
                                                            double el_rad);

// ---------------------------------------------------------------------------
// Time scales of epochs

enum class TimeScale { UTC, TAI, UT1, UT2 };

/// The instant `mjd` given in scale `from`, expressed in scale `to`: TAI-UTC
/// from the leap-second table, UT1-UTC from the Earth-orientation table, UT2
/// from UT1 by the conventional seasonal term.
Result<double, AstroError> convert_time_scale(double mjd, TimeScale from, TimeScale to);

}  // namespace qv::astro
