// Observer astrometry core: the built-in Earth-orientation table and its
// look-up, the ITRF-to-geodetic site, the horizontal conversions and the
// epoch time scales.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "astro/astro.h"

namespace qv::astro {
namespace {

// Pi / (180 * 3600). Polar motion is compared with products of this constant by EXPECT_EQ, so
// changing its last digits can break those tests.
constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kPi = std::numbers::pi;

TEST(EarthOrientation, BuiltinTableCoversTheWindowDaily) {
  auto table = builtin_eop_table();
  ASSERT_TRUE(table) << table.error().message();
  const EarthOrientationTable& rows = **table;
  // Both end days are included, which gives 19864 rows, and the row for a whole MJD is found at
  // index MJD - 41684. The later tests index the table that way.
  ASSERT_EQ(rows.size(), 61547u - 41684u + 1u);
  EXPECT_EQ(rows.front().mjd, kEopFirstMjd);
  EXPECT_EQ(rows.back().mjd, kEopLastMjd);
  // ASSERT ends the test at the first bad row and prints its MJD, instead of reporting thousands
  // of rows.
  for (const auto& row : rows) {
    ASSERT_LT(std::fabs(row.ut1_utc_s), 0.9) << row.mjd;  // the IERS keeps |UT1-UTC| < 0.9 s
    ASSERT_LT(std::fabs(row.x_arcsec), 1.0) << row.mjd;
    ASSERT_LT(std::fabs(row.y_arcsec), 1.0) << row.mjd;
  }
}

struct FixedCase {
  double t;
  double ut1_utc_s;
};

class EarthOrientationOutside : public ::testing::TestWithParam<FixedCase> {};

// Outside the table the look-up still succeeds. UT1-UTC takes one constant before the window and
// another after it, while the pole coordinates are the same on both sides.
TEST_P(EarthOrientationOutside, UsesTheFixedValues) {
  auto eo = earth_orientation(GetParam().t);
  ASSERT_TRUE(eo);
  EXPECT_EQ(eo->ut1_utc_s, GetParam().ut1_utc_s);
  EXPECT_EQ(eo->xp_rad, 0.035 * kRadPerArcsec);
  EXPECT_EQ(eo->yp_rad, 0.29 * kRadPerArcsec);
}

// The first two instants lie a tenth of a day beyond either end of the table. The third shows that
// the look-up has no lower limit, although time scale conversion fails for the same date.
INSTANTIATE_TEST_SUITE_P(Window, EarthOrientationOutside,
                         ::testing::Values(FixedCase{41683.9, 0.807841}, FixedCase{61547.1, -0.147817},
                                           FixedCase{-3e6, 0.807841}));

TEST(EarthOrientation, RowsExactlyAndInterpolatedBetween) {
  // The reference is used after the returned result is gone, so the table has to be owned
  // elsewhere and live on.
  const EarthOrientationTable& rows = **builtin_eop_table();
  // On a row the stored values must come back exactly, without rounding from interpolation. The
  // last day matters most, as no row follows it.
  for (double t : {kEopFirstMjd, 59000.0, kEopLastMjd}) {
    const EopRow& row = rows[static_cast<std::size_t>(t - kEopFirstMjd)];
    auto eo = earth_orientation(t);
    ASSERT_TRUE(eo);
    EXPECT_EQ(eo->ut1_utc_s, row.ut1_utc_s) << t;
    EXPECT_EQ(eo->xp_rad, row.x_arcsec * kRadPerArcsec) << t;
    EXPECT_EQ(eo->yp_rad, row.y_arcsec * kRadPerArcsec) << t;
  }
  const EopRow& lo = rows[59000 - 41684];
  const EopRow& hi = rows[59001 - 41684];
  auto eo = earth_orientation(59000.25);
  ASSERT_TRUE(eo);
  // A quarter of the way from one row to the next. No leap second falls between these days, so
  // plain interpolation of UT1-UTC gives the expected value.
  EXPECT_NEAR(eo->ut1_utc_s, lo.ut1_utc_s + 0.25 * (hi.ut1_utc_s - lo.ut1_utc_s), 1e-15);
  EXPECT_NEAR(eo->yp_rad, (lo.y_arcsec + 0.25 * (hi.y_arcsec - lo.y_arcsec)) * kRadPerArcsec, 1e-18);
}

TEST(EarthOrientation, Ut1TaiRunsOnAcrossALeapSecond) {
  // 2016-12-31 (MJD 57753) ends with a leap second: TAI-UTC goes from 36 s to
  // 37 s and UT1-UTC jumps by +1 s between the two rows.
  const EarthOrientationTable& rows = **builtin_eop_table();
  const EopRow& lo = rows[57753 - 41684];
  const EopRow& hi = rows[57754 - 41684];
  ASSERT_GT(hi.ut1_utc_s - lo.ut1_utc_s, 0.9);
  const double frac = 23.0 / 24.0;
  auto eo = earth_orientation(57753 + frac);
  ASSERT_TRUE(eo);
  // UT1-TAI has no step at a leap second, so it can be interpolated across midnight. Interpolating
  // UT1-UTC directly would mix in 23/24 of the 1 s jump, about 0.96 s.
  const double lo_tai = lo.ut1_utc_s - 36.0;
  const double hi_tai = hi.ut1_utc_s - 37.0;
  EXPECT_NEAR(eo->ut1_tai_s, lo_tai + frac * (hi_tai - lo_tai), 1e-12);
  // At 23:00 the day still has its old offset, so 36 s is added back; 37 s applies only from
  // 57754.0 on, which the last checks cover.
  EXPECT_NEAR(eo->ut1_utc_s, eo->ut1_tai_s + 36.0, 1e-12);
  EXPECT_LT(std::fabs(eo->ut1_utc_s), 0.9);
  auto next_day = earth_orientation(57754.0);
  ASSERT_TRUE(next_day);
  EXPECT_EQ(next_day->ut1_utc_s, hi.ut1_utc_s);
  EXPECT_NEAR(next_day->ut1_tai_s, hi_tai, 1e-12);
}

TEST(EarthOrientation, BulletinBWhereFinalElsePredictions) {
  // finals2000A for 2020-06-01 (MJD 59001), Bulletin B columns: 0.114109", 0.441616", -0.2546512 s
  // (Bulletin A says 0.114145", 0.441631", -0.2546335 s).  For 2027-05-22 only predictions exist.
  const EarthOrientationTable& rows = **builtin_eop_table();
  const EopRow& final_row = rows[59001 - 41684];
  EXPECT_EQ(final_row.x_arcsec, 0.114109);
  EXPECT_EQ(final_row.y_arcsec, 0.441616);
  EXPECT_EQ(final_row.ut1_utc_s, -0.2546512);
  // The last row is MJD 61547, or 2027-05-22. Its UT1-UTC differs from the fixed -0.147817 s used
  // after the window, so results step there.
  EXPECT_EQ(rows.back().x_arcsec, 0.188724);
  EXPECT_EQ(rows.back().ut1_utc_s, -0.2764493);
}

// ZSTD_compressBound gives room for the worst case, and the second resize cuts the buffer to the
// real frame length. ZSTD_compress records the content size in the frame, which the decoder asks
// for.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

// Builds a 16-byte header, the four letters and three little-endian 32-bit numbers, followed by a
// zeroed payload. The payload size is not derived from n, so a test can make the two disagree.
std::vector<std::uint8_t> table_bytes(std::uint32_t version, std::uint32_t first, std::uint32_t n,
                                      std::size_t payload_bytes) {
  std::vector<std::uint8_t> raw = {'Q', 'E', 'O', 'P'};
  for (std::uint32_t v : {version, first, n}) {
    for (int b = 0; b < 4; ++b) raw.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  raw.resize(raw.size() + payload_bytes, 0);
  return raw;
}

TEST(EarthOrientation, DecodesDeltaCodedColumns) {
  auto raw = table_bytes(1, 50000, 2, 24);
  // Each column holds a first value and then differences. In x, 100 and -30 decode to 100 and 70,
  // or 0.0001 and 0.00007 arcsec at 1e-6 per unit. UT1-UTC counts 1e-7 s, so -7000000 and +1000
  // give -0.7 and -0.6999.
  std::int32_t cols[6] = {100, -30, 2000, 5, -7000000, 1000};  // x, y, UT1-UTC; each delta-coded
  std::memcpy(raw.data() + 16, cols, sizeof cols);
  auto table = decode_eop_table(frame_of(raw));
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[1].mjd, 50001.0);
  EXPECT_EQ((*table)[0].x_arcsec, 0.0001);
  EXPECT_EQ((*table)[1].x_arcsec, 0.00007);
  EXPECT_EQ((*table)[1].y_arcsec, 0.002005);
  EXPECT_EQ((*table)[0].ut1_utc_s, -0.7);
  EXPECT_EQ((*table)[1].ut1_utc_s, -0.6999);
}

struct BadTable {
  const char* name;
  std::vector<std::uint8_t> compressed;
  const char* message;
};

class EarthOrientationBad : public ::testing::TestWithParam<BadTable> {};

TEST_P(EarthOrientationBad, FailsWithItsMessage) {
  auto table = decode_eop_table(GetParam().compressed);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), std::string("built-in Earth-orientation table unreadable: ") + GetParam().message);
}

// Each case fails at a different step of decoding. The five-byte table ends inside the version
// number, the wrong version comes with a payload that fits its one row, and the last case is one
// byte short of 3 rows * 3 columns * 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Corrupt, EarthOrientationBad,
    ::testing::Values(BadTable{"NotZstd", {1, 2, 3, 4, 5, 6, 7, 8}, "not a zstd frame with a recorded size"},
                      BadTable{"Truncated", frame_of({'Q', 'E', 'O', 'P', 1}), "truncated at byte 4 (wanted 4 of 5)"},
                      BadTable{"Version", frame_of(table_bytes(2, 1, 1, 12)), "layout version 2"},
                      BadTable{"NoRows", frame_of(table_bytes(1, 1, 0, 0)), "no rows"},
                      BadTable{"ShortColumns", frame_of(table_bytes(1, 1, 3, 35)),
                               "3 rows need 36 bytes, 35 present"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SiteCase {
  const char* name;
  double x, y, z;
  Site expected;
};

class ItrfSite : public ::testing::TestWithParam<SiteCase> {};

TEST_P(ItrfSite, IsGeodetic) {
  const SiteCase& c = GetParam();
  Site s = itrf_to_geodetic(c.x, c.y, c.z);
  // At the Earth's surface 1e-12 rad is about 6 micrometres, so the angles are held to much the
  // same precision as the height.
  EXPECT_NEAR(s.lon_rad, c.expected.lon_rad, 1e-12);
  EXPECT_NEAR(s.lat_rad, c.expected.lat_rad, 1e-12);
  EXPECT_NEAR(s.height_m, c.expected.height_m, 1e-6);
}

// The axis and centre cases have no defined longitude and expect 0. The centre counts as lying
// under the north pole, one polar radius down. The last case is 100 m above the equator at 90
// degrees west, which must come out as -pi/2 and not 3 pi/2.
INSTANTIATE_TEST_SUITE_P(
    Wgs84, ItrfSite,
    ::testing::Values(SiteCase{"Equator", 6378137, 0, 0, {0, 0, 0}},
                      SiteCase{"NorthPole", 0, 0, 6356752.314245179, {0, kPi / 2, 0}},
                      SiteCase{"SouthPole", 0, 0, -6356752.314245179, {0, -kPi / 2, 0}},
                      SiteCase{"Centre", 0, 0, 0, {0, kPi / 2, -6356752.314245179}},
                      // SOFA's gc2gde test case.
                      SiteCase{"Sofa", 2e6, 3e6, 5.244e6, {0.9827937232473290680, 0.97160184819075459, 331.4172461426059892}},
                      SiteCase{"West", 0, -6378237, 0, {-kPi / 2, 0, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

// A site in New Mexico at 2124 m.
const Site kVla{-107.6184 * kPi / 180, 34.0784 * kPi / 180, 2124};

// The date is before the first table row, so the fixed orientation values feed this result. The
// pair is azimuth, then elevation; the negative azimuth means west of north, about 73 degrees.
TEST(Astrometry, KnownAzelBeforeTheTable) {
  auto azel = j2000_to_azel(kVla, 41000.25, 1.0, 0.5);
  ASSERT_TRUE(azel) << azel.error().message();
  EXPECT_NEAR(azel->first, -1.278544322, 1e-6);
  EXPECT_NEAR(azel->second, 0.500220506, 1e-6);
}

TEST(Astrometry, RoundTripsAndRepeats) {
  // One instant before the table, one inside and one after it, so both directions run with fixed
  // and with tabulated values.
  for (double t : {41000.25, 59000.5, 61600.0}) {
    auto azel = j2000_to_azel(kVla, t, 1.0, 0.5);
    ASSERT_TRUE(azel);
    auto again = j2000_to_azel(kVla, t, 1.0, 0.5);
    // Exact equality on purpose: a second call with the same input must not be affected by the
    // first.
    EXPECT_EQ(azel->first, again->first);
    EXPECT_EQ(azel->second, again->second);
    auto back = azel_to_j2000(kVla, t, azel->first, azel->second);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->first, 1.0, 1e-9) << t;
    EXPECT_NEAR(back->second, 0.5, 1e-9) << t;
  }
}

TEST(Astrometry, AzimuthRunsFromNorthThroughEastIntoMinusPiToPi) {
  // The north celestial pole sits due north at the site's latitude; the
  // context's own Earth rotation angle gives the hour angle of a point on the
  // equator, from which the west and east points follow.
  auto pole = j2000_to_azel(kVla, 59000.5, 0.0, kPi / 2);
  ASSERT_TRUE(pole);
  // Precession has moved the J2000 pole by about 0.002 rad by 2020, which is why these tolerances
  // are so wide.
  EXPECT_NEAR(pole->first, 0.0, 1e-2);
  EXPECT_NEAR(pole->second, kVla.lat_rad, 1e-2);
  auto astrom = apco_astrom(59000.5, kVla);
  ASSERT_TRUE(astrom);
  double local_sidereal = astrom->eral;  // CIO-based, close enough at this tolerance
  // Hour angle is sidereal time minus right ascension. Subtracting pi/2 therefore gives an hour
  // angle of +pi/2, a point setting in the west; adding it gives one rising in the east.
  auto west = j2000_to_azel(kVla, 59000.5, local_sidereal - kPi / 2, 0.0);
  auto east = j2000_to_azel(kVla, 59000.5, local_sidereal + kPi / 2, 0.0);
  ASSERT_TRUE(west && east);
  EXPECT_NEAR(west->first, -kPi / 2, 2e-2);
  EXPECT_NEAR(east->first, kPi / 2, 2e-2);
  EXPECT_NEAR(west->second, 0.0, 2e-2);
}

TEST(Astrometry, ThreadsGetTheSameAnswer) {
  // Sized before the threads start, because each one keeps a reference to its own element and the
  // vector must not reallocate.
  std::vector<std::pair<double, double>> results(4);
  std::vector<std::thread> threads;
  for (auto& out : results) {
    threads.emplace_back([&out] { out = *j2000_to_azel(kVla, 60000.125, 2.5, -0.4); });
  }
  for (auto& t : threads) t.join();
  // Read only after all joins. The pairs are compared exactly, since the same input must give the
  // same doubles on every thread.
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

TEST(Astrometry, ContextFields) {
  auto astrom = apco_astrom(59000.5, kVla);
  ASSERT_TRUE(astrom);
  EXPECT_EQ(astrom->diurab, 0.0);
  EXPECT_EQ(astrom->phi, 0.0);
  EXPECT_EQ(astrom->refa, 0.0);
  // Looks at the sign bit because a negative zero compares equal to 0.0 and EXPECT_EQ could not
  // tell them apart.
  EXPECT_TRUE(std::signbit(astrom->refb));
  EXPECT_NEAR(astrom->em, 1.0, 0.02);  // about 1 au from the Sun in June, beyond perihelion
  EXPECT_NEAR(astrom->sphi, std::sin(kVla.lat_rad), 1e-15);
  // pmt: Julian years of TT (UTC + 37 s + 32.184 s in 2020) since J2000.
  EXPECT_NEAR(astrom->pmt, (59000.5 + 69.184 / 86400 - 51544.5) / 365.25, 1e-12);
}

// Both directions must pass the failure on instead of returning angles, for NaN as well as for a
// date too far back.
TEST(Astrometry, FarInstantsFailInTheTimeScale) {
  for (double t : {-3e6, std::nan("")}) {
    auto azel = j2000_to_azel(kVla, t, 1.0, 0.5);
    ASSERT_FALSE(azel);
    EXPECT_EQ(azel.error().message(), "time scale conversion failed (status -1)");
    auto back = azel_to_j2000(kVla, t, 1.0, 0.5);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "time scale conversion failed (status -1)");
  }
}

struct ScaleCase {
  TimeScale from, to;
  double mjd;
  double offset_s;  // expected result minus input, seconds
  double tolerance_s;
};

class TimeScales : public ::testing::TestWithParam<ScaleCase> {};

// Near MJD 59000 neighbouring doubles are about 0.6 microseconds apart, so the tolerances cannot
// go much below 1e-6 s. Converting back checks that the two directions agree.
TEST_P(TimeScales, ApplyTheRealOffsets) {
  const ScaleCase& c = GetParam();
  auto out = convert_time_scale(c.mjd, c.from, c.to);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NEAR((*out - c.mjd) * 86400, c.offset_s, c.tolerance_s);
  auto back = convert_time_scale(*out, c.to, c.from);
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back - c.mjd) * 86400, 0.0, 1e-5);
}

// The UT1-UTC value of the table row for MJD 59000, from which the expected offsets below are put
// together.
const double kDut1At59000 = -0.2540943;  // UT1-UTC on 2020-05-31 (Bulletin B)

// Offsets add up along the chain of scales: TAI to UT1 is UT1-UTC minus 37 s, and UTC to UT2 is
// UT1-UTC plus the seasonal term. At MJD 41000 the formula gives 4.21317 + 1874 * 0.002592 =
// 9.070578 s. The last case is before the table and gets the fixed value.
INSTANTIATE_TEST_SUITE_P(
    Epochs, TimeScales,
    ::testing::Values(ScaleCase{TimeScale::UTC, TimeScale::TAI, 59000.0, 37.0, 1e-5},
                      // 1970: TAI-UTC = 4.21317 s + (MJD - 39126) * 0.002592 s before 1972.
                      ScaleCase{TimeScale::UTC, TimeScale::TAI, 41000.0, 9.0705779, 1e-6},
                      ScaleCase{TimeScale::TAI, TimeScale::UTC, 59000.0, -37.0, 1e-5},
                      ScaleCase{TimeScale::UTC, TimeScale::UT1, 59000.0, kDut1At59000, 1e-5},
                      ScaleCase{TimeScale::TAI, TimeScale::UT1, 59000.0, kDut1At59000 - 37.0, 1e-5},
                      // The seasonal term at 2020-05-31.
                      ScaleCase{TimeScale::UT1, TimeScale::UT2, 59000.0, 0.0302053, 1e-6},
                      ScaleCase{TimeScale::UTC, TimeScale::UT2, 59000.0, kDut1At59000 + 0.0302053, 1e-5},
                      ScaleCase{TimeScale::UTC, TimeScale::UT1, 40000.0, 0.807841, 1e-5}));

TEST(TimeScales, SameScaleIsIdentityAndFarDatesFail) {
  // Equal scales return the input untouched, even for a date that fails in a real conversion, as
  // the next call shows.
  EXPECT_EQ(*convert_time_scale(-3e6, TimeScale::UT1, TimeScale::UT1), -3e6);
  auto far = convert_time_scale(-3e6, TimeScale::UTC, TimeScale::TAI);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "time scale conversion failed (status -1)");
}

}  // namespace
}  // namespace qv::astro
