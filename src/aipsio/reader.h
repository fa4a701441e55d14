// aipsio::Reader: a cursor over an AipsIO object stream held in bytes the
// caller owns (usually a memory map).  It decodes primitives and object headers
// and reports every short or malformed stream as an AipsIoError; it never reads
// outside its range and never copies the stream.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aipsio/error.h"
#include "aipsio/layout.h"
#include "util/utf8.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qv::aipsio {

/// The header of one object: what `read_object_start` returns.
struct ObjectHeader {
  std::string type_name;
  std::uint64_t body_start = 0;  // cursor position just after the version field
  std::uint32_t length = 0;      // the length field as stored (not checked)
  std::uint32_t version = 0;
};

/// Cursor over borrowed bytes.  A plain value, used by one thread at a time;
/// several readers may look at the same bytes.  After a failed read the
/// position is not meaningful: abandon the stream.
class Reader {
 public:
  Reader() = default;
  Reader(const std::uint8_t* data, std::uint64_t len, bool little_endian)
      : in_(data, len, little_endian) {}
  Reader(std::span<const std::uint8_t> bytes, bool little_endian) : in_(bytes, little_endian) {}

  const std::uint8_t* data() const { return in_.data(); }
  std::uint64_t len() const { return in_.len(); }
  std::uint64_t pos() const { return in_.pos(); }
  /// Moves the cursor; a position past the end makes every later read fail.
  void set_pos(std::uint64_t pos) { in_.set_pos(pos); }
  std::uint64_t remaining() const { return in_.remaining(); }
  bool little_endian() const { return in_.little_endian(); }
  /// The underlying byte cursor, for callers that decode runs in bulk.
  ByteReader& bytes_reader() { return in_; }

  /// An AipsIoError::Truncated for `needed` bytes at the cursor.
  AipsIoError truncated(std::uint64_t needed) const { return in_.short_read(needed); }

  Result<std::uint8_t, AipsIoError> read_u8() { return get<std::uint8_t>(); }
  Result<std::int16_t, AipsIoError> read_i16() { return get<std::int16_t>(); }
  Result<std::uint16_t, AipsIoError> read_u16() { return get<std::uint16_t>(); }
  Result<std::int32_t, AipsIoError> read_i32() { return get<std::int32_t>(); }
  Result<std::uint32_t, AipsIoError> read_u32() { return get<std::uint32_t>(); }
  Result<std::int64_t, AipsIoError> read_i64() { return get<std::int64_t>(); }
  Result<std::uint64_t, AipsIoError> read_u64() { return get<std::uint64_t>(); }
  Result<float, AipsIoError> read_f32() { return get<float>(); }
  Result<double, AipsIoError> read_f64() { return get<double>(); }
  /// One byte; true when its lowest bit is set.
  Result<bool, AipsIoError> read_bool();
  /// Real part then imaginary part.  A missing half fails with needed 4 (8).
  Result<std::complex<float>, AipsIoError> read_complex();
  Result<std::complex<double>, AipsIoError> read_dcomplex();
  /// n raw bytes as a view into the borrowed range.
  Result<std::span<const std::uint8_t>, AipsIoError> read_bytes(std::uint64_t n);
  /// Advances the cursor by n bytes.
  Result<void, AipsIoError> skip(std::uint64_t n);

  /// An unsigned value of 8 bytes (`wide`) or 4 bytes, as u64: row counts and
  /// offsets whose width an object's version decides.
  Result<std::uint64_t, AipsIoError> read_uint(bool wide);
  /// `count` u32 values.  The count usually comes from the file: when the
  /// bytes left hold fewer values, the read fails as Truncated at the first
  /// missing one and nothing is allocated for the rest.
  Result<std::vector<std::uint32_t>, AipsIoError> read_u32s(std::uint64_t count);
  /// `count` unsigned values of 8 bytes (`wide`) or 4 bytes, as u64; a count
  /// past the bytes left fails as for read_u32s.
  Result<std::vector<std::uint64_t>, AipsIoError> read_uints(std::uint64_t count, bool wide);

  /// u32 byte count, then that many bytes of UTF-8.  Invalid UTF-8 fails with
  /// BadString at the offset of the count field.
  Result<std::string, AipsIoError> read_string();

  /// Reads [magic] length, type name and version.  Does not check the length
  /// and leaves the cursor at the start of the body.
  Result<ObjectHeader, AipsIoError> read_object_start(bool with_magic);
  /// `read_object_start`, then UnexpectedType (offset = body_start) unless the
  /// type name equals `expected` byte for byte.
  Result<ObjectHeader, AipsIoError> read_object(bool with_magic, std::string_view expected);
  /// An "IPosition" object (no magic), versions 1 (i32) and 2 (i64); values
  /// are returned as i64.  A count of 0 is the empty list whatever the version.
  Result<std::vector<std::int64_t>, AipsIoError> read_iposition();

  template <Scalar T>
  Result<T, AipsIoError> get() {
    auto v = in_.get<T>();
    if (!v) return AipsIoError(v.error());
    return *v;
  }

 private:
  // The start of `count` values of `width` bytes at the cursor, which moves
  // past them; Truncated at the first missing value when they do not fit.
  Result<const std::uint8_t*, AipsIoError> take_run(std::uint64_t count, std::uint64_t width);

  ByteReader in_;
};

using qv::valid_utf8;

}  // namespace qv::aipsio
