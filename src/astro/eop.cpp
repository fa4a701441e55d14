// The built-in Earth-orientation table: the zstd frame embedded at build time
// (eop.bin.zst, written by scripts/gen_eop.py), decoded once per process, and
// the interpolated look-up of one instant.
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "astro/astro.h"
#include "astro/erfa_ready.h"
#include "astro/layout.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv::astro {

namespace embedded {
// Defined in the source file the build generates from eop.bin.zst.
extern const unsigned char kEopZst[];
extern const std::size_t kEopZstSize;
}  // namespace embedded

namespace {

// Values that stand for every instant outside the table's window.
constexpr double kBeforeUt1Utc = 0.807841;
constexpr double kAfterUt1Utc = -0.147817;
constexpr double kOutsideX = 0.035;
constexpr double kOutsideY = 0.29;
constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kMjdZero = 2400000.5;

// TAI - UTC in seconds at 0h UTC of the day holding UTC MJD `t`, the value
// SOFA's utcut1 subtracts (constant through a day since 1972); 0 for a date
// the SOFA calendar refuses, whose time-scale step fails anyway.
double tai_minus_utc(double t) {
  int year = 0, month = 0, day = 0;
  double fraction = 0;
  if (std::isnan(t) || eraJd2cal(kMjdZero, t, &year, &month, &day, &fraction) != 0) return 0.0;
  erfa_ready();
  double seconds = 0;
  return eraDat(year, month, day, 0.0, &seconds) < 0 ? 0.0 : seconds;
}

EarthOrientation fixed_orientation(double ut1_utc_s, double t) {
  return {ut1_utc_s, ut1_utc_s - tai_minus_utc(t), kOutsideX * kRadPerArcsec, kOutsideY * kRadPerArcsec};
}

AstroError short_table(const ShortRead& s) {
  return AstroError::eop_table(fmt::format("truncated at byte {} (wanted {} of {})", s.offset, s.needed, s.len));
}

}  // namespace

std::string AstroError::message() const {
  switch (kind) {
    case AstroErrorKind::TimeScale:
      return fmt::format("time scale conversion failed (status {})", status);
    case AstroErrorKind::EopTable:
      return fmt::format("built-in Earth-orientation table unreadable: {}", detail);
  }
  return "unknown astrometry error";
}

Result<EarthOrientationTable, AstroError> decode_eop_table(std::span<const std::uint8_t> compressed) {
  unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return AstroError::eop_table("not a zstd frame with a recorded size");
  }
  // Bound the claimed size before allocating for it.
  if (size > layout::kMaxBytes) return AstroError::eop_table(fmt::format("claims {} bytes", size));
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(size));
  std::size_t got = ZSTD_decompress(raw.data(), raw.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(got)) return AstroError::eop_table(ZSTD_getErrorName(got));
  if (got != raw.size()) return AstroError::eop_table(fmt::format("{} bytes instead of {}", got, raw.size()));

  ByteReader in(raw.data(), raw.size(), /*little_endian=*/true);
  auto magic = in.bytes(4);
  if (!magic) return short_table(magic.error());
  if (std::memcmp(magic->data(), layout::kMagic, 4) != 0) return AstroError::eop_table("bad magic");
  auto version = in.u32();
  auto first_mjd = in.u32();
  auto count = in.u32();
  if (!count) return short_table(count.error());  // the reads before it are shorter still
  if (*version != layout::kVersion) return AstroError::eop_table(fmt::format("layout version {}", *version));
  if (*count == 0) return AstroError::eop_table("no rows");
  // The row count is checked against the bytes present before the table is sized.
  if (in.remaining() != layout::kColumns * 4 * std::uint64_t{*count}) {
    return AstroError::eop_table(
        fmt::format("{} rows need {} bytes, {} present", *count, layout::kColumns * 4 * std::uint64_t{*count},
                    in.remaining()));
  }
  EarthOrientationTable table(*count);
  for (std::uint32_t row_idx = 0; row_idx < *count; ++row_idx) {
    table[row_idx].mjd = static_cast<double>(*first_mjd) + static_cast<double>(row_idx);
  }
  for (std::uint64_t col_idx = 0; col_idx < layout::kColumns; ++col_idx) {
    std::int64_t value = 0;
    for (auto& row : table) {
      value += *in.i32();  // length checked above
      // Division (not multiplication by the reciprocal) gives the double
      // nearest to the decimal the source file wrote.
      double v = static_cast<double>(value);
      if (col_idx == 0) row.x_arcsec = v / layout::kPolarMotionPerArcsec;
      if (col_idx == 1) row.y_arcsec = v / layout::kPolarMotionPerArcsec;
      if (col_idx == 2) row.ut1_utc_s = v / layout::kUt1UtcPerSecond;
    }
  }
  return table;
}

Result<const EarthOrientationTable*, AstroError> builtin_eop_table() {
  static std::once_flag once;
  static Result<EarthOrientationTable, AstroError> decoded{AstroError{}};
  std::call_once(once, [] {
    decoded = decode_eop_table({embedded::kEopZst, embedded::kEopZstSize});
  });
  if (!decoded) return decoded.error();
  return &*decoded;
}

EarthOrientation earth_orientation_from(const EarthOrientationTable& table, double t) {
  if (t < kEopFirstMjd) return fixed_orientation(kBeforeUt1Utc, t);
  if (t > kEopLastMjd) return fixed_orientation(kAfterUt1Utc, t);
  const double tai_utc = tai_minus_utc(t);
  auto at_row = [tai_utc](const EopRow& r) {
    return EarthOrientation{r.ut1_utc_s, r.ut1_utc_s - tai_utc, r.x_arcsec * kRadPerArcsec,
                            r.y_arcsec * kRadPerArcsec};
  };
  // k = rows with MJD <= t.
  auto after = std::upper_bound(table.begin(), table.end(), t, [](double v, const EopRow& r) { return v < r.mjd; });
  auto k = static_cast<std::size_t>(after - table.begin());
  if (k == 0) return at_row(table.front());
  if (k == table.size()) return at_row(table.back());
  const EopRow& lo = table[k - 1];
  const EopRow& hi = table[k];
  double frac = std::clamp((t - lo.mjd) / (hi.mjd - lo.mjd), 0.0, 1.0);
  auto lerp = [frac](double a, double b) { return a + (b - a) * frac; };
  // UT1 - TAI is what runs smoothly: across a leap second UT1 - UTC steps
  // by the step of TAI - UTC between the two rows.  Away from one this is
  // the plain interpolation of UT1 - UTC, and exact at a row.
  const double tai_lo = tai_minus_utc(lo.mjd);
  const double step = tai_minus_utc(hi.mjd) - tai_lo;
  EarthOrientation out;
  out.ut1_utc_s = lo.ut1_utc_s + (hi.ut1_utc_s - lo.ut1_utc_s - step) * frac + (tai_utc - tai_lo);
  out.ut1_tai_s = lerp(lo.ut1_utc_s - tai_lo, hi.ut1_utc_s - tai_lo - step);
  out.xp_rad = lerp(lo.x_arcsec * kRadPerArcsec, hi.x_arcsec * kRadPerArcsec);
  out.yp_rad = lerp(lo.y_arcsec * kRadPerArcsec, hi.y_arcsec * kRadPerArcsec);
  return out;
}

Result<EarthOrientation, AstroError> earth_orientation(double t) {
  if (t < kEopFirstMjd || t > kEopLastMjd) return earth_orientation_from({}, t);
  QV_ASSIGN_OR_RETURN(const EarthOrientationTable* table, builtin_eop_table());
  return earth_orientation_from(*table, t);
}

}  // namespace qv::astro
