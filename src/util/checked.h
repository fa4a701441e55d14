// Overflow-checked u64 arithmetic for sizes and offsets that come from file
// headers or from callers: a product or sum that does not fit is reported
// instead of wrapping.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

namespace qv {

/// a + b, a - b, a * b exactly in the integer type T, or nothing when the
/// exact result does not fit T.
template <std::integral T>
std::optional<T> exact_add(T a, T b) {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
std::optional<T> exact_sub(T a, T b) {
  T r{};
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
std::optional<T> exact_mul(T a, T b) {
  T r{};
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a * b, or nothing when it does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) { return exact_mul(a, b); }

/// a + b, or nothing when it does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) { return exact_add(a, b); }

/// start + k * step, saturating at the largest 64-bit value: the k-th row of
/// a range read with a step, which stays past every table instead of
/// wrapping round to a small row.
inline std::uint64_t stepped_row(std::uint64_t start, std::uint64_t k, std::uint64_t step) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(k, step, &r) || __builtin_add_overflow(start, r, &r)) return UINT64_MAX;
  return r;
}

/// ceil(bits / 8) without overflowing for bits near the u64 maximum.
inline std::uint64_t bytes_for_bits(std::uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

}  // namespace qv
