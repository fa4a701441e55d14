// Unpacking bit-packed booleans (lowest bit of each byte first) into one
// 0/1 byte per value, a byte at a time through a table of eight values per
// byte, and packing them back a whole byte at a time.  Inline: the callers
// unpack and pack a few bytes at a time in hot loops.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qv {

namespace detail {

// The `n` values (n <= 8 - shift) of `byte` from its value `shift` on, as
// the low bits of the result, the first value lowest.  The one rule of
// where a stored boolean lies in its byte: value i of a byte is its bit i,
// lowest bit first.  Whole bytes and words follow from it (value k of a
// stretch is bit k % 8 of byte k / 8).
constexpr unsigned byte_values(std::uint8_t byte, unsigned shift, unsigned n) {
  return (static_cast<unsigned>(byte) >> shift) & ((1U << n) - 1);
}

// Entry v: the eight 0/1 bytes of the bits of v, lowest bit first, as a
// little-endian word.
constexpr std::array<std::uint64_t, 256> make_bit_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t v = 0; v < 256; ++v) {
    std::uint64_t word = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      word |= std::uint64_t{byte_values(static_cast<std::uint8_t>(v), bit, 1)} << (8 * bit);
    }
    table[v] = word;
  }
  return table;
}

// The bits set in each byte of a word, as that byte (at most 8), by
// halving sums (the build targets machines without a population-count
// instruction, where std::popcount is a call).
constexpr std::uint64_t byte_ones(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
}

// The bits set in a word.
constexpr std::uint64_t ones(std::uint64_t x) { return (byte_ones(x) * 0x0101010101010101ULL) >> 56; }
inline constexpr std::array<std::uint64_t, 256> kBitTable = make_bit_table();

// Stores the eight 0/1 bytes of a table word at `out` in bit order.
inline void put_eight(std::uint8_t* out, std::uint64_t word) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  std::memcpy(out, bytes, 8);
}

// The byte whose bit i is values[i] != 0, for the eight values at
// `values`: on a little-endian machine a word at a time (each byte's top
// bit set when it is not zero, then the eight top bits gathered into the
// top byte by one multiplication, no two partial products overlapping), as
// the unpacking's table does it a byte at a time.
inline std::uint8_t pack_eight(const std::uint8_t* values) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    std::uint64_t word;
    std::memcpy(&word, values, 8);
    const std::uint64_t nonzero = (((word & kLow7) + kLow7) | word) & ~kLow7;
    return static_cast<std::uint8_t>(((nonzero >> 7) * 0x0102040810204080ULL) >> 56);
  } else {
    unsigned byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) byte |= static_cast<unsigned>(values[bit] != 0) << bit;
    return static_cast<std::uint8_t>(byte);
  }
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
    const unsigned values = detail::byte_values(*p, shift, static_cast<unsigned>(head));
    for (; i < head; ++i) out[i] = static_cast<std::uint8_t>((values >> i) & 1);
    ++p;
  }
  for (; i + 8 <= n; i += 8) detail::put_eight(out + i, detail::kBitTable[*p++]);
  const unsigned values = i < n ? detail::byte_values(*p, 0, static_cast<unsigned>(n - i)) : 0;
  for (unsigned bit = 0; i < n; ++i, ++bit) out[i] = static_cast<std::uint8_t>((values >> bit) & 1);
}

/// Where a count of stored booleans may stop: never (the exact count), at
/// the first true value (enough to tell whether any is) or at the first
/// false one (enough to tell whether all are).
enum class BitStop : std::uint8_t { never, at_true, at_false };

/// The true values among the n booleans stored from bit `start_bit` of
/// `bytes` (as unpack_bits reads them), counted a word at a time without
/// unpacking them.  With a stop the count ends at the word that decides it:
/// at_true gives a count above 0 exactly when a value is true, at_false a
/// count of n exactly when every value is true; neither is then the exact
/// count.  Unchecked as unpack_bits; reads no byte past the one holding the
/// last bit.
inline std::uint64_t count_bits(const std::uint8_t* bytes, std::uint64_t start_bit, std::uint64_t n,
                                BitStop stop = BitStop::never) {
  const std::uint8_t* p = bytes + start_bit / 8;
  const unsigned shift = static_cast<unsigned>(start_bit % 8);
  std::uint64_t count = 0;
  std::uint64_t i = 0;
  // Whether the values counted so far (all of them true: `count` of `seen`)
  // decide the stop.
  const auto decided = [stop](std::uint64_t set, std::uint64_t seen) {
    return (stop == BitStop::at_true && set != 0) || (stop == BitStop::at_false && set != seen);
  };
  if (shift != 0 && n > 0) {
    const auto head = static_cast<unsigned>(std::min<std::uint64_t>(n, 8 - shift));
    count = detail::ones(detail::byte_values(*p, shift, head));
    i = head;
    ++p;
    if (decided(count, i)) return count;
  }
  if (stop == BitStop::never) {
    // Four words a step, their byte sums added before one multiplication.
    for (; i + 256 <= n; i += 256, p += 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, sizeof w);
      // Each byte of the sum at most 32; its 16-bit halves' sums at most 64 each.
      const std::uint64_t bytes_sum =
          detail::byte_ones(w[0]) + detail::byte_ones(w[1]) + detail::byte_ones(w[2]) + detail::byte_ones(w[3]);
      const std::uint64_t pairs = (bytes_sum & 0x00ff00ff00ff00ffULL) + ((bytes_sum >> 8) & 0x00ff00ff00ff00ffULL);
      count += (pairs * 0x0001000100010001ULL) >> 48;
    }
  }
  for (; i + 64 <= n; i += 64, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t set = detail::ones(w);
    count += set;
    if (decided(set, 64)) return count;
  }
  for (; i + 8 <= n; i += 8, ++p) {
    const std::uint64_t set = detail::ones(*p);
    count += set;
    if (decided(set, 8)) return count;
  }
  if (i < n) count += detail::ones(detail::byte_values(*p, 0, static_cast<unsigned>(n - i)));
  return count;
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
  for (; i + 8 <= n; i += 8) *p++ = detail::pack_eight(values + i);
  for (unsigned bit = 0; i < n; ++i, ++bit) put(*p, bit, values[i]);
}

/// Packs 0/1 bytes given a run at a time into one stream of bits, lowest
/// bit first, and hands out the bytes each run completes, so that bits of
/// any length pass through a buffer of one run: a cell made a part at a
/// time is packed without being held.  Runs hold at most `max_run` values.
class BitPacker {
 public:
  explicit BitPacker(std::uint64_t max_run) : packed_(static_cast<std::size_t>(max_run / 8 + 2), 0) {}

  /// Packs values[0, n) after the bits before; the whole bytes now complete,
  /// valid until the next call.
  std::span<const std::uint8_t> add(const std::uint8_t* values, std::uint64_t n) {
    carry();
    pack_bits(values, n, packed_.data(), pending_);
    const std::uint64_t bits = pending_ + n;
    pending_ = bits % 8;
    done_ = bits / 8;
    return {packed_.data(), static_cast<std::size_t>(done_)};
  }

  /// The last byte, when bits are left over (its high bits zero), and a
  /// fresh start: the next bit packed is bit 0 of a new byte.
  std::span<const std::uint8_t> finish() {
    carry();
    if (pending_ == 0) return {};
    pending_ = 0;
    return {packed_.data(), 1};
  }

 private:
  // Moves the leftover bits of the last byte handed out to the front, with
  // its stale high bits cleared.
  void carry() {
    packed_[0] = static_cast<std::uint8_t>(packed_[static_cast<std::size_t>(done_)] & ((1U << pending_) - 1));
    done_ = 0;
  }
  std::vector<std::uint8_t> packed_;
  std::uint64_t pending_ = 0;  // bits of packed_[done_] that belong to the stream
  std::uint64_t done_ = 0;     // whole bytes handed out by the last add
};

}  // namespace qv
