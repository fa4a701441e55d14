// Geocentric (ITRF) position to geodetic WGS84 site, by the closed-form
// method of SOFA gc2gde with the ellipsoid's constants written out.
#include <cmath>
#include <numbers>

#include "astro/astro.h"

namespace qv::astro {

Site itrf_to_geodetic(double x_m, double y_m, double z_m) {
  constexpr double kA = 6378137.0;                     // equatorial radius, m
  constexpr double kE2 = 0.0066943799901413165;        // e^2, f = 1/298.257223563
  constexpr double kEc = 0.9966471893352525;           // sqrt(1 - e^2)
  constexpr double kOneMinusE2 = 0.9933056200098587;   // 1 - e^2
  constexpr double kE4t = 6.722208517860668e-05;       // 1.5 e^4
  constexpr double kPolarP2 = 4.0680631590769e-19;     // a^2 * 1e-32
  constexpr double kB = 6356752.314245179;             // polar radius, m

  Site site;
  const double p2 = x_m * x_m + y_m * y_m;
  site.lon_rad = p2 > 0 ? std::atan2(y_m, x_m) : 0.0;
  const double absz = std::fabs(z_m);
  if (p2 > kPolarP2) {
    const double p = std::sqrt(p2);
    const double s0 = absz / kA;
    const double pn = p / kA;
    const double zc = kEc * s0;
    const double c0 = kEc * pn;
    const double c02 = c0 * c0;
    const double c03 = c02 * c0;
    const double s02 = s0 * s0;
    const double s03 = s02 * s0;
    const double a02 = c02 + s02;
    const double a0 = std::sqrt(a02);
    const double a03 = a02 * a0;
    const double d0 = zc * a03 + kE2 * s03;
    const double f0 = pn * a03 - kE2 * c03;
    const double b0 = kE4t * s02 * c02 * pn * (a0 - kEc);
    const double s1 = d0 * f0 - b0 * s0;
    const double cc = kEc * (f0 * f0 - b0 * c0);
    site.lat_rad = std::atan2(s1, cc);
    site.height_m = (p * cc + absz * s1 - kA * std::sqrt(kOneMinusE2 * s1 * s1 + cc * cc)) /
                    std::sqrt(s1 * s1 + cc * cc);
  } else {
    // On the polar axis.
    site.lat_rad = std::numbers::pi / 2;
    site.height_m = absz - kB;
  }
  if (z_m < 0) site.lat_rad = -site.lat_rad;
  return site;
}

}  // namespace qv::astro
