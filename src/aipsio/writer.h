// aipsio::Writer: builds an AipsIO object stream in one growable buffer,
// patching each object's length word when the object is closed.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aipsio/layout.h"
#include "util/bytes.h"

namespace qv::aipsio {

/// Output buffer with one byte order.  A plain value for one encoding run; the
/// caller takes the bytes when done.  The magic is not written by
/// `put_object_start`: a caller writing a complete stream appends kMagic
/// (put_u32) before opening its outermost object.
class Writer {
 public:
  explicit Writer(bool little_endian = false) : out_(little_endian) {}

  bool little_endian() const { return out_.little_endian(); }
  /// Current length of the output, which is the write position.
  std::uint64_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& bytes() { return out_.bytes(); }
  const std::vector<std::uint8_t>& bytes() const { return out_.bytes(); }
  std::vector<std::uint8_t> take() { return out_.take(); }
  /// Offsets of the length fields not yet patched, innermost last.
  const std::vector<std::uint64_t>& open_objects() const { return open_objects_; }
  /// The byte writer underneath, for callers that encode runs in bulk.
  ByteWriter& byte_writer() { return out_; }

  void put_u8(std::uint8_t v) { out_.put_u8(v); }
  void put_bool(bool v) { out_.put_u8(v ? 1 : 0); }
  void put_i16(std::int16_t v) { out_.put(v); }
  void put_u16(std::uint16_t v) { out_.put(v); }
  void put_i32(std::int32_t v) { out_.put(v); }
  void put_u32(std::uint32_t v) { out_.put(v); }
  void put_i64(std::int64_t v) { out_.put(v); }
  void put_u64(std::uint64_t v) { out_.put(v); }
  /// `v` as u64 (`wide`) or as u32 (the caller has checked that it fits).
  void put_uint(std::uint64_t v, bool wide) {
    if (wide) {
      put_u64(v);
    } else {
      put_u32(static_cast<std::uint32_t>(v));
    }
  }
  void put_f32(float v) { out_.put(v); }
  void put_f64(double v) { out_.put(v); }
  void put_complex(std::complex<float> v) { put_f32(v.real()); put_f32(v.imag()); }
  void put_dcomplex(std::complex<double> v) { put_f64(v.real()); put_f64(v.imag()); }
  void put_bytes(std::span<const std::uint8_t> b) { out_.put_bytes(b); }
  void put_bytes(std::string_view b) { out_.put_bytes(b); }
  /// u32 byte count, then the bytes.  A text of 4 GiB or more cannot be
  /// represented: nothing is written and the failure is recorded.
  void put_string(std::string_view s);

  /// Appends a zero length placeholder, the type name and the version, and
  /// remembers the placeholder until `put_object_end`.
  void put_object_start(std::string_view type_name, std::uint32_t version);
  /// Patches the innermost open object's length (bytes from its length field
  /// to the current end).  Without an open object nothing is written and the
  /// writer records the failure "put_object_end without put_object_start"
  /// (see `failure`).
  void put_object_end();
  /// A "Block" object of u32 values.
  void put_block(std::span<const std::uint32_t> values);
  /// A "Block" object of u64 values (`wide`) or of u32 values, each narrowed
  /// (the caller has checked that they fit).
  void put_block(std::span<const std::uint64_t> values, bool wide);
  /// The values as u64 (`wide`) or each narrowed to u32 (the caller has
  /// checked that they fit), without a block around them.
  void put_words(std::span<const std::uint64_t> values, bool wide);

  /// The first failure recorded (by `put_object_end` or `put_string`); empty
  /// while the output is sound.  Callers that return errors check it before
  /// handing the bytes on.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  ByteWriter out_;
  std::vector<std::uint64_t> open_objects_;
  std::optional<std::string> failure_;
};

}  // namespace qv::aipsio
