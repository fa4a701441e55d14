// Epochs between UTC, TAI, UT1 and UT2, with the real offsets: TAI-UTC from
// the SOFA leap-second table (dat), UT1 from TAI with the UT1-TAI of the
// Earth-orientation table (continuous across leap seconds), UT2-UT1 from the
// conventional seasonal term.  Every conversion goes through UTC.  Dates are
// held as two-part Julian dates (MJD zero point, MJD) so the SOFA routines
// see the MJD with its full precision.
#include <cmath>
#include <numbers>

#include "astro/astro.h"
#include "astro/erfa_ready.h"

namespace qv::astro {

namespace {

constexpr double kMjdZero = 2400000.5;
constexpr double kSecondsPerDay = 86400;

/// UT2 - UT1 in seconds: the IERS seasonal term in Besselian years.
double ut2_minus_ut1(double mjd) {
  const double phase = 2 * std::numbers::pi * (2000.0 + (mjd - 51544.03) / 365.2422);
  return 0.022 * std::sin(phase) - 0.012 * std::cos(phase) - 0.006 * std::sin(2 * phase) +
         0.007 * std::cos(2 * phase);
}

/// The MJD of a two-part date built on kMjdZero.
double mjd_of(double jd1, double jd2) { return (jd1 - kMjdZero) + jd2; }

Result<double, AstroError> to_utc(double mjd, TimeScale from) {
  double u1 = 0, u2 = 0;
  int status = 0;
  switch (from) {
    case TimeScale::UTC:
      return mjd;
    case TimeScale::TAI:
      status = eraTaiutc(kMjdZero, mjd, &u1, &u2);
      break;
    case TimeScale::UT2:
      mjd -= ut2_minus_ut1(mjd) / kSecondsPerDay;
      [[fallthrough]];
    case TimeScale::UT1: {
      // UT1-TAI is looked up at the UT1 date: the two differ by under a second,
      // over which the table's value moves by microseconds.
      QV_ASSIGN_OR_RETURN(EarthOrientation eo, earth_orientation(mjd));
      double tai1 = 0, tai2 = 0;
      eraUt1tai(kMjdZero, mjd, eo.ut1_tai_s, &tai1, &tai2);
      status = eraTaiutc(tai1, tai2, &u1, &u2);
      break;
    }
  }
  if (status < 0) return AstroError::time_scale(status);
  return mjd_of(u1, u2);
}

Result<double, AstroError> from_utc(double utc, TimeScale to) {
  double r1 = 0, r2 = 0;
  int status = 0;
  switch (to) {
    case TimeScale::UTC:
      return utc;
    case TimeScale::TAI:
      status = eraUtctai(kMjdZero, utc, &r1, &r2);
      break;
    case TimeScale::UT1:
    case TimeScale::UT2: {
      QV_ASSIGN_OR_RETURN(EarthOrientation eo, earth_orientation(utc));
      double tai1 = 0, tai2 = 0;
      status = eraUtctai(kMjdZero, utc, &tai1, &tai2);
      if (status >= 0) eraTaiut1(tai1, tai2, eo.ut1_tai_s, &r1, &r2);
      break;
    }
  }
  if (status < 0) return AstroError::time_scale(status);
  double out = mjd_of(r1, r2);
  if (to == TimeScale::UT2) out += ut2_minus_ut1(out) / kSecondsPerDay;
  return out;
}

}  // namespace

Result<double, AstroError> convert_time_scale(double mjd, TimeScale from, TimeScale to) {
  if (from == to) return mjd;
  // The SOFA calendar routines cast the date to an integer: NaN fails here as
  // out-of-range dates fail there.
  if (std::isnan(mjd)) return AstroError::time_scale(-1);
  erfa_ready();
  QV_ASSIGN_OR_RETURN(double utc, to_utc(mjd, from));
  return from_utc(utc, to);
}

}  // namespace qv::astro
