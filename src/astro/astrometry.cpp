// The astrometry context for a site and instant, and the two direction
// conversions built on it.
//
// - keplerian_earth: the Earth's barycentric position and velocity from mean
//   elements of the Earth-Moon barycentre (our stand-in for an ephemeris).
// - apco_astrom: time scales, precession-nutation, Earth rotation and Earth
//   orientation, combined by SOFA apco.
// - j2000_to_azel / azel_to_j2000: SOFA atciq + atioq, atoiq + aticq.
#include <cmath>
#include <numbers>

#include "astro/astro.h"
#include "astro/erfa_ready.h"

namespace qv::astro {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kRadPerDeg = 0.017453292519943295;
constexpr double kMjdZero = 2400000.5;  // Julian date of MJD 0

/// Barycentric (taken as heliocentric too) position (au) and velocity
/// (au/day) of the Earth at UTC MJD `t`, equatorial J2000 axes.
void keplerian_earth(double t, double pv[2][3]) {
  const double T = (t - 51544.5) / 36525;  // Julian centuries from J2000
  const double perihelion_deg = 102.93768193 + 0.32327364 * T;
  double mean_deg = std::fmod(35999.37244981 * T + 100.46457166 - perihelion_deg, 360.0);
  if (mean_deg < 0) mean_deg += 360;
  const double M = mean_deg * kRadPerDeg;
  const double e = 0.01671123 - 0.00004392 * T;
  double E = M;
  for (int step = 0; step < 4; ++step) {
    E = std::fmod(E - (E - e * std::sin(E) - M) / (1 - e * std::cos(E)), kTwoPi);
    if (E < 0) E += kTwoPi;
  }
  const double incl = -0.01294668 * T * kRadPerDeg;  // node at longitude 0
  const double a = 1.00000261 + 0.00000562 * T;
  const double n = std::sqrt(0.0002959122082855911 / (a * a * a));  // rad/day
  const double root = std::sqrt(1 - e * e);
  const double denom = 1 - e * std::cos(E);
  const double orbital[2][2] = {
      {a * (std::cos(E) - e), a * root * std::sin(E)},
      {-n * a * std::sin(E) / denom, n * a * root * std::cos(E) / denom},
  };
  const double cw = std::cos(perihelion_deg * kRadPerDeg), sw = std::sin(perihelion_deg * kRadPerDeg);
  const double ci = std::cos(incl), si = std::sin(incl);
  constexpr double kCosObliquity = 0.9174820620699532;  // 84381.448 arcsec
  constexpr double kSinObliquity = 0.39777715593013446;
  for (int part = 0; part < 2; ++part) {
    const double xo = orbital[part][0], yo = orbital[part][1];
    const double x = cw * xo - sw * yo;
    const double in_plane = sw * xo + cw * yo;
    const double y = ci * in_plane, z = si * in_plane;
    pv[part][0] = x;
    pv[part][1] = kCosObliquity * y - kSinObliquity * z;
    pv[part][2] = kSinObliquity * y + kCosObliquity * z;
  }
}

}  // namespace

Result<Astrometry, AstroError> apco_astrom(double t, const Site& site) {
  // The SOFA calendar routines cast the date to an integer; a NaN date would
  // make that cast undefined, so it fails as the out-of-range dates do.
  if (std::isnan(t)) return AstroError::time_scale(-1);
  erfa_ready();
  QV_ASSIGN_OR_RETURN(EarthOrientation eo, earth_orientation(t));
  const double utc1 = kMjdZero + std::floor(t);
  const double utc2 = t - std::floor(t);
  // Only negative statuses are failures; +1 ("dubious year") is accepted.
  double tai1 = 0, tai2 = 0;
  int status = eraUtctai(utc1, utc2, &tai1, &tai2);
  if (status < 0) return AstroError::time_scale(status);
  double tt1 = 0, tt2 = 0;
  eraTaitt(tai1, tai2, &tt1, &tt2);
  // UT1 from TAI with UT1 - TAI, which runs on smoothly across a leap second.
  double ut11 = 0, ut12 = 0;
  eraTaiut1(tai1, tai2, eo.ut1_tai_s, &ut11, &ut12);

  // TT serves where the models ask for TDB.
  double rnpb[3][3];
  eraPnm06a(tt1, tt2, rnpb);
  double x = 0, y = 0;
  eraBpn2xy(rnpb, &x, &y);
  const double s = eraS06(tt1, tt2, x, y);
  const double theta = eraEra00(ut11, ut12);
  const double sp = eraSp00(tt1, tt2);

  double earth[2][3];
  keplerian_earth(t, earth);
  Astrometry astrom{};
  eraApco(tt1, tt2, earth, earth[0], x, y, s, theta, site.lon_rad, site.lat_rad, site.height_m, eo.xp_rad,
          eo.yp_rad, sp, 0.0, -0.0, &astrom);
  return astrom;
}

Result<std::pair<double, double>, AstroError> j2000_to_azel(const Site& site, double t, double ra_rad,
                                                            double dec_rad) {
  QV_ASSIGN_OR_RETURN(Astrometry astrom, apco_astrom(t, site));
  double ri = 0, di = 0;
  eraAtciq(ra_rad, dec_rad, 0, 0, 0, 0, &astrom, &ri, &di);
  double az = 0, zen = 0, ha = 0, dec = 0, ra = 0;
  eraAtioq(ri, di, &astrom, &az, &zen, &ha, &dec, &ra);
  az = eraAnp(az);
  if (az > std::numbers::pi) az -= kTwoPi;
  return std::pair{az, std::numbers::pi / 2 - zen};
}

Result<std::pair<double, double>, AstroError> azel_to_j2000(const Site& site, double t, double az_rad,
                                                            double el_rad) {
  QV_ASSIGN_OR_RETURN(Astrometry astrom, apco_astrom(t, site));
  double ri = 0, di = 0;
  eraAtoiq("A", eraAnp(az_rad), std::numbers::pi / 2 - el_rad, &astrom, &ri, &di);
  double ra = 0, dec = 0;
  eraAticq(ri, di, &astrom, &ra, &dec);
  return std::pair{eraAnp(ra), dec};
}

}  // namespace qv::astro
