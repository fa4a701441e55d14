// Unpacking bit-packed booleans (lowest bit of each byte first) into one
// 0/1 byte per value, a byte at a time through a table of eight values per
// byte, and packing them back a whole byte at a time.  Inline: the callers
// unpack and pack a few bytes at a time in hot loops.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace qv {

namespace detail {

// Entry v: the eight 0/1 bytes of the bits of v, lowest bit first, as a
// little-endian word.
constexpr std::array<std::uint64_t, 256> make_bit_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t v = 0; v < 256; ++v) {
    std::uint64_t word = 0;
    for (std::uint64_t bit = 0; bit < 8; ++bit) word |= ((v >> bit) & 1) << (8 * bit);
    table[v] = word;
  }
  return table;
}
inline constexpr std::array<std::uint64_t, 256> kBitTable = make_bit_table();

// Stores the eight 0/1 bytes of a table word at `out` in bit order.
inline void put_eight(std::uint8_t* out, std::uint64_t word) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  std::memcpy(out, bytes, 8);
}

}  // namespace detail

/// out[i] = bit (start_bit + i) of `bytes` as 0 or 1, for i < n.  Unchecked:
/// every bit read must lie inside the caller's bytes.  Reads no byte past
/// the one holding the last bit.
inline void unpack_bits(const std::uint8_t* bytes, std::uint64_t start_bit, std::uint64_t n, std::uint8_t* out) {
  const std::uint8_t* p = bytes + start_bit / 8;
  const unsigned shift = static_cast<unsigned>(start_bit % 8);
  std::uint64_t i = 0;
  // Bits up to the next byte boundary, then whole bytes through the table,
  // then the bits of a last partial byte.
  if (shift != 0) {
    const std::uint64_t head = std::min<std::uint64_t>(n, 8 - shift);
    for (; i < head; ++i) out[i] = static_cast<std::uint8_t>((*p >> (shift + i)) & 1);
    ++p;
  }
  for (; i + 8 <= n; i += 8) detail::put_eight(out + i, detail::kBitTable[*p++]);
  for (unsigned bit = 0; i < n; ++i, ++bit) out[i] = static_cast<std::uint8_t>((*p >> bit) & 1);
}

/// Sets bit (start_bit + i) of `bytes` to values[i] != 0, for i < n; the
/// other bits of the bytes touched keep their values.  Unchecked: every bit
/// written must lie inside the caller's bytes.
inline void pack_bits(const std::uint8_t* values, std::uint64_t n, std::uint8_t* bytes, std::uint64_t start_bit) {
  std::uint8_t* p = bytes + start_bit / 8;
  const auto put = [](std::uint8_t& byte, unsigned bit, std::uint8_t value) {
    const auto mask = static_cast<std::uint8_t>(1U << bit);
    byte = value != 0 ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
  };
  std::uint64_t i = 0;
  // Bits up to the next byte boundary, then whole bytes, then the bits of a
  // last partial byte.
  if (const auto shift = static_cast<unsigned>(start_bit % 8); shift != 0) {
    const std::uint64_t head = std::min<std::uint64_t>(n, 8 - shift);
    for (; i < head; ++i) put(*p, shift + static_cast<unsigned>(i), values[i]);
    ++p;
  }
  for (; i + 8 <= n; i += 8) {
    unsigned byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) byte |= static_cast<unsigned>(values[i + bit] != 0) << bit;
    *p++ = static_cast<std::uint8_t>(byte);
  }
  for (unsigned bit = 0; i < n; ++i, ++bit) put(*p, bit, values[i]);
}

}  // namespace qv
