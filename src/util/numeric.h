// Integer and float helpers with defined results for every input: the query
// language's arithmetic and the unit code's float-to-integer steps go through
// these, so no input can reach C++'s undefined behaviour (signed overflow,
// INT64_MIN / -1, an out-of-range float-to-int cast).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "util/checked.h"

namespace qv::numeric {

/// a + b, a - b, a * b in two's complement, wrapping on overflow.
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_neg(std::int64_t a) { return wrapping_sub(0, a); }

/// a + b, a - b, a * b, -a exactly, or nothing when the result leaves the
/// int64 range: for arithmetic whose overflow is an error, not a wrap.
inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) { return exact_add(a, b); }
inline std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) { return exact_sub(a, b); }
inline std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) { return exact_mul(a, b); }
inline std::optional<std::int64_t> checked_neg(std::int64_t a) { return checked_sub(0, a); }
/// |a|, or nothing for INT64_MIN, whose magnitude is past INT64_MAX.
inline std::optional<std::int64_t> checked_abs(std::int64_t a) { return a < 0 ? checked_neg(a) : a; }

/// a * b, saturating at the int64 limits on overflow.
inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

/// Euclidean quotient (the remainder it leaves is never negative); the caller
/// rejects b == 0.  INT64_MIN / -1 wraps to INT64_MIN instead of trapping.
inline std::int64_t div_euclid(std::int64_t a, std::int64_t b) {
  if (b == -1) return wrapping_neg(a);
  std::int64_t q = a / b;
  if (a % b < 0) q = b > 0 ? q - 1 : q + 1;
  return q;
}

/// The Euclidean quotient, or nothing for INT64_MIN / -1, whose quotient is
/// past INT64_MAX.  The caller rejects b == 0.
inline std::optional<std::int64_t> checked_div_euclid(std::int64_t a, std::int64_t b) {
  if (b == -1) return checked_neg(a);
  return div_euclid(a, b);
}

/// Remainder with the sign of the left operand (C's %); x % -1 is 0 for every x.
/// The caller rejects b == 0.
inline std::int64_t rem_trunc(std::int64_t a, std::int64_t b) { return b == -1 ? 0 : a % b; }

/// The remainder of the Euclidean division: from 0 up to |b| - 1.  The caller
/// rejects b == 0.
inline std::int64_t rem_euclid(std::int64_t a, std::int64_t b) {
  const std::int64_t r = rem_trunc(a, b);
  if (r >= 0) return r;
  return b > 0 ? r + b : r - b;
}

/// a / b rounded so that the remainder a - q * b is never negative, for
/// doubles: the truncated quotient, one less (b > 0) or one more (b < 0)
/// when the truncated remainder is negative.
inline double float_div_euclid(double a, double b) {
  const double q = std::trunc(a / b);
  if (std::fmod(a, b) < 0.0) return b > 0.0 ? q - 1.0 : q + 1.0;
  return q;
}

/// The float truncated toward zero, saturating at the int64 limits; NaN gives 0.
inline std::int64_t saturating_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it fits after truncation.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

/// The float truncated toward zero, or nothing when it is NaN, infinite or
/// past the int64 range after truncation.
inline std::optional<std::int64_t> checked_to_i64(double v) {
  // -2^63 and 2^63 are exact; no double lies strictly between -2^63 - 1 and
  // -2^63, and NaN fails both comparisons.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(v >= -kTwo63 && v < kTwo63)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

/// floor(v) as an int64, saturating at the limits; NaN gives 0.
inline std::int64_t saturating_floor_to_i64(double v) { return saturating_to_i64(std::floor(v)); }

/// The same for int32 results.
inline std::int32_t saturating_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

/// The float truncated toward zero as an unsigned count or index: negative
/// values and NaN give 0, values past 64 bits saturate at the maximum.
inline std::uint64_t saturating_to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  // 2^64 is exactly representable; every double below it fits after truncation.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (v >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

/// Whether the cast of the number `v` to the integer type T gives v's own
/// value, truncated toward zero for a fractional float (as C and NumPy cast
/// in range): an integer must lie in T's range; a float must be finite and
/// truncate into it.  NaN, infinities and everything past the range give
/// false: their casts are undefined in C and wrap or saturate in NumPy.
template <class T, class S>
constexpr bool fits_integer(S v) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_integral_v<S>) {
    return std::in_range<T>(v);
  } else {
    static_assert(std::is_floating_point_v<S>);
    // Compared in double (long double for a long double): exact for every
    // float, and both bounds are exact there except T's minimum less one
    // when T has 64 bits, which rounds to the minimum itself; no double lies
    // between the two, so "at or above the minimum" is the same test.
    using W = std::conditional_t<(sizeof(S) > sizeof(double)), long double, double>;
    constexpr W kMin = static_cast<W>(std::numeric_limits<T>::min());
    constexpr W kBelow = kMin - W(1);
    constexpr W kAbove = static_cast<W>(std::numeric_limits<T>::max()) + W(1);  // a power of two
    const W w = static_cast<W>(v);
    if constexpr (kBelow == kMin) {
      return w >= kMin && w < kAbove;
    } else {
      return w > kBelow && w < kAbove;
    }
  }
}

/// The shortest text that reads back as exactly `v` ("0.1", "1e+21", "inf",
/// "-inf", "NaN" for every NaN).
inline std::string shortest_text(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[32];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

/// The debug text of a double, as query messages show it: the shortest text
/// that reads back as `v`, always with a fraction point ("1.0", "-0.0",
/// "0.0001"), except that magnitudes of 1e16 and more or non-zero ones below
/// 1e-4 take the exponent form with the shortest mantissa ("1e16", "2.5e-5",
/// "-1.5e300"); "inf", "-inf" and "NaN" as shortest_text gives them.
std::string debug_float_text(double v);

/// The shortest string of significant digits that reads back as exactly `v`
/// (the float overload: as the same 32-bit float), written positionally,
/// never with an exponent, padded with zeros up to the decimal point where
/// needed: no decimal point for an integral value ("1", "-0", 1e23 as a 1
/// followed by 23 zeros), all leading zeros of a small one ("0.0000001");
/// "inf", "-inf", and "NaN" for every NaN.
std::string positional_text(double v);
std::string positional_text(float v);

}  // namespace qv::numeric
