// Byte-order helpers and the bounded cursor through which all file bytes are
// read.  Bytes from disk are untrusted: no other code indexes them directly.
//
// - load<T>(p, little_endian) / store<T>(p, v, little_endian): one value at a
//   known-valid pointer (hot loops whose bounds were checked once up front).
// - ByteReader: a cursor over a borrowed byte range that checks every read
//   against what remains and reports a ShortRead instead of reading past it.
// - ByteWriter: a growable buffer that appends values in one byte order and can
//   patch earlier positions.
#pragma once

#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace qv {

template <class T>
concept Scalar = std::is_arithmetic_v<T>;

/// Copies `bytes` bytes of elements of `unit` bytes each, reversing each
/// element's bytes when `swap` (a complex element swaps its two parts, so
/// its unit is half of it).
inline void copy_elements(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes, std::uint64_t unit,
                          bool swap) {
  if (!swap || unit <= 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(bytes));
    return;
  }
  for (std::uint64_t at = 0; at + unit <= bytes; at += unit) {
    for (std::uint64_t b = 0; b < unit; ++b) dst[at + b] = src[at + unit - 1 - b];
  }
}

/// Reverses the bytes of an integer or float.
template <Scalar T>
inline T byteswap(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    U u;
    std::memcpy(&u, &v, sizeof(T));
    if constexpr (sizeof(T) == 2) u = static_cast<U>(__builtin_bswap16(u));
    if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    std::memcpy(&v, &u, sizeof(T));
    return v;
  }
}

inline constexpr bool kHostLittle = std::endian::native == std::endian::little;

/// Reads one value stored in the given byte order at p (no bounds check: the
/// caller has checked the range).
template <Scalar T>
inline T load(const std::uint8_t* p, bool little_endian) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return little_endian == kHostLittle ? v : byteswap(v);
}

/// Writes one value in the given byte order at p (no bounds check).
template <Scalar T>
inline void store(std::uint8_t* p, T v, bool little_endian) {
  if (little_endian != kHostLittle) v = byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

/// The part type of a value: its own type, or the float type of a complex.
template <class T>
struct PartOf {
  using type = T;
};
template <class T>
struct PartOf<std::complex<T>> {
  using type = T;
};

/// n values of T (an integer, a float, or a complex of floats) stored in the
/// given byte order from p (no bounds check: the caller has checked that
/// n * sizeof(T) bytes lie there).  A run in the host's order is copied in one
/// go; otherwise each part is swapped by itself (a complex part by part).
template <class T>
std::vector<T> load_run(const std::uint8_t* p, std::uint64_t n, bool little_endian) {
  using Part = typename PartOf<T>::type;
  static_assert(Scalar<Part> && sizeof(T) % sizeof(Part) == 0);
  std::vector<T> out(static_cast<std::size_t>(n));
  if (n == 0) return out;
  if (sizeof(Part) == 1 || little_endian == kHostLittle) {
    std::memcpy(out.data(), p, static_cast<std::size_t>(n * sizeof(T)));
    return out;
  }
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const std::uint64_t parts = n * (sizeof(T) / sizeof(Part));
  for (std::uint64_t part_idx = 0; part_idx < parts; ++part_idx) {
    const Part v = load<Part>(p + part_idx * sizeof(Part), little_endian);
    std::memcpy(dst + part_idx * sizeof(Part), &v, sizeof(Part));
  }
  return out;
}

/// Writes `values` (as for load_run) in the given byte order at p (no bounds
/// check: n * sizeof(T) bytes must lie there).
template <class T>
void store_run(std::uint8_t* p, std::span<const T> values, bool little_endian) {
  using Part = typename PartOf<T>::type;
  static_assert(Scalar<Part> && sizeof(T) % sizeof(Part) == 0);
  if (values.empty()) return;
  if (sizeof(Part) == 1 || little_endian == kHostLittle) {
    std::memcpy(p, values.data(), values.size() * sizeof(T));
    return;
  }
  const auto* src = reinterpret_cast<const std::uint8_t*>(values.data());
  const std::uint64_t parts = values.size() * (sizeof(T) / sizeof(Part));
  for (std::uint64_t part_idx = 0; part_idx < parts; ++part_idx) {
    Part v;
    std::memcpy(&v, src + part_idx * sizeof(Part), sizeof(Part));
    store<Part>(p + part_idx * sizeof(Part), v, little_endian);
  }
}

template <Scalar T>
inline T load_be(const std::uint8_t* p) { return load<T>(p, false); }
template <Scalar T>
inline void store_be(std::uint8_t* p, T v) { store<T>(p, v, false); }

/// A read that wanted more bytes than remained.
struct ShortRead {
  std::uint64_t needed;  // bytes the read wanted
  std::uint64_t offset;  // cursor position where the read was attempted
  std::uint64_t len;     // total length of the range (not the bytes left)
};

/// Bounded cursor over borrowed bytes with one byte order.  Plain value, one
/// thread at a time; the bytes must outlive it.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const std::uint8_t* data, std::uint64_t len, bool little_endian)
      : data_(data), len_(len), little_(little_endian) {}
  ByteReader(std::span<const std::uint8_t> bytes, bool little_endian)
      : data_(bytes.data()), len_(bytes.size()), little_(little_endian) {}

  const std::uint8_t* data() const { return data_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t pos() const { return pos_; }
  /// Moves the cursor; a position past the end makes every later read short.
  void set_pos(std::uint64_t pos) { pos_ = pos; }
  std::uint64_t remaining() const { return pos_ >= len_ ? 0 : len_ - pos_; }
  bool little_endian() const { return little_; }
  void set_little_endian(bool little) { little_ = little; }

  ShortRead short_read(std::uint64_t needed) const { return ShortRead{needed, pos_, len_}; }

  template <Scalar T>
  Result<T, ShortRead> get() {
    if (remaining() < sizeof(T)) return short_read(sizeof(T));
    T v = load<T>(data_ + pos_, little_);
    pos_ += sizeof(T);
    return v;
  }
  Result<std::uint8_t, ShortRead> u8() { return get<std::uint8_t>(); }
  Result<std::int16_t, ShortRead> i16() { return get<std::int16_t>(); }
  Result<std::uint16_t, ShortRead> u16() { return get<std::uint16_t>(); }
  Result<std::int32_t, ShortRead> i32() { return get<std::int32_t>(); }
  Result<std::uint32_t, ShortRead> u32() { return get<std::uint32_t>(); }
  Result<std::int64_t, ShortRead> i64() { return get<std::int64_t>(); }
  Result<std::uint64_t, ShortRead> u64() { return get<std::uint64_t>(); }
  Result<float, ShortRead> f32() { return get<float>(); }
  Result<double, ShortRead> f64() { return get<double>(); }

  /// n bytes at the cursor, as a view into the borrowed range.
  Result<std::span<const std::uint8_t>, ShortRead> bytes(std::uint64_t n) {
    if (remaining() < n) return short_read(n);
    std::span<const std::uint8_t> out(data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return out;
  }
  Result<void, ShortRead> skip(std::uint64_t n) {
    if (remaining() < n) return short_read(n);
    pos_ += n;
    return {};
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t pos_ = 0;
  bool little_ = false;
};

/// Growable output buffer with one byte order.
class ByteWriter {
 public:
  explicit ByteWriter(bool little_endian = false) : little_(little_endian) {}

  bool little_endian() const { return little_; }
  std::uint64_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

  template <Scalar T>
  void put(T v) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    store<T>(bytes_.data() + at, v, little_);
  }
  void put_u8(std::uint8_t v) { bytes_.push_back(v); }
  /// Appends values of T (as for load_run) in the writer's byte order.
  template <class T>
  void put_run(std::span<const T> values) {
    if (sizeof(T) == 1 || little_ == kHostLittle) {
      // Appended as they are, without zeroing the room first.
      const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
      bytes_.insert(bytes_.end(), p, p + values.size() * sizeof(T));
      return;
    }
    std::size_t at = bytes_.size();
    bytes_.resize(at + values.size() * sizeof(T));
    store_run<T>(bytes_.data() + at, values, little_);
  }
  void put_bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void put_bytes(std::string_view s) {
    bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
                  reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
  }
  void put_zeros(std::uint64_t n) { bytes_.resize(bytes_.size() + static_cast<std::size_t>(n), 0); }
  /// Overwrites a value written earlier at `at` (must lie inside the buffer).
  template <Scalar T>
  void patch(std::uint64_t at, T v) {
    assert(at + sizeof(T) <= bytes_.size());
    store<T>(bytes_.data() + at, v, little_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  bool little_ = false;
};

}  // namespace qv
