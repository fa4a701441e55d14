// Decoding of AipsIO primitives and object headers.
#include "aipsio/reader.h"

#include <cstring>

namespace qv::aipsio {

// Decodes AipsIO values by moving one cursor, in_, through borrowed bytes, so calls must follow
// the order of the fields in the stream. Single values come from the byte cursor, whose short
// reads become Truncated errors; strings, object headers and IPosition bodies are built from those
// reads, and the first failure returns at once. Runs of integers go another way: take_run checks
// the bounds and moves the cursor, then load_run converts the words.
Result<bool, AipsIoError> Reader::read_bool() {
  QV_ASSIGN_OR_RETURN(std::uint8_t b, read_u8());
  return (b & 1u) != 0;
}

// Two separate statements fix the order of the reads; as arguments of one call they could be
// evaluated in either order and swap the halves.
Result<std::complex<float>, AipsIoError> Reader::read_complex() {
  QV_ASSIGN_OR_RETURN(float re, read_f32());
  QV_ASSIGN_OR_RETURN(float im, read_f32());
  return std::complex<float>(re, im);
}

Result<std::complex<double>, AipsIoError> Reader::read_dcomplex() {
  QV_ASSIGN_OR_RETURN(double re, read_f64());
  QV_ASSIGN_OR_RETURN(double im, read_f64());
  return std::complex<double>(re, im);
}

Result<std::span<const std::uint8_t>, AipsIoError> Reader::read_bytes(std::uint64_t n) {
  auto b = in_.bytes(n);
  if (!b) return AipsIoError(b.error());
  return *b;
}

Result<void, AipsIoError> Reader::skip(std::uint64_t n) {
  auto r = in_.skip(n);
  if (!r) return AipsIoError(r.error());
  return {};
}

Result<std::uint64_t, AipsIoError> Reader::read_uint(bool wide) {
  if (wide) return read_u64();
  QV_ASSIGN_OR_RETURN(std::uint32_t v, read_u32());
  return std::uint64_t{v};
}

Result<const std::uint8_t*, AipsIoError> Reader::take_run(std::uint64_t count,
                                                          std::uint64_t width) {
  // Dividing the bytes left avoids count * width, which can wrap: a count of 2^62 at width 4 would
  // come out as 0 and pass the check.
  const std::uint64_t fit = remaining() / width;
  if (count > fit) {
    // Moves to the first value that does not fit, so the error carries its offset. With 10 bytes
    // left, count 3 and width 4, fit is 2 and the error needs 4 bytes at pos + 8.
    set_pos(pos() + fit * width);
    return truncated(width);
  }
  const std::uint8_t* run = data() + pos();
  set_pos(pos() + count * width);
  return run;
}

namespace {

// Fixed-width words of one byte order widened into `out`; the byte order is
// chosen once per run, not per word, so that the loops vectorise.
template <class Word, class Out>
void load_run(const std::uint8_t* run, Out* out, std::size_t count, bool little_endian) {
  if constexpr (sizeof(Word) == sizeof(Out)) {
    // The run may start at any address, so words are copied out with memcpy, not read through a
    // Word pointer.
    std::memcpy(out, run, count * sizeof(Word));
    if (little_endian != kHostLittle) {
      for (std::size_t i = 0; i < count; ++i) out[i] = byteswap(out[i]);
    }
  } else if (little_endian == kHostLittle) {
    for (std::size_t i = 0; i < count; ++i) {
      Word w;
      std::memcpy(&w, run + sizeof(Word) * i, sizeof(Word));
      out[i] = w;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      Word w;
      std::memcpy(&w, run + sizeof(Word) * i, sizeof(Word));
      // The swap must come before widening. Big-endian 00 00 00 05 loads as 0x05000000 on a
      // little-endian host and swaps to 5; swapped as a u64 it would become 5 * 2^32.
      out[i] = byteswap(w);
    }
  }
}

}  // namespace

Result<std::vector<std::uint32_t>, AipsIoError> Reader::read_u32s(std::uint64_t count) {
  // Must come before the vector is sized, since it proves that the stream really holds count
  // values.
  QV_ASSIGN_OR_RETURN(const std::uint8_t* run, take_run(count, 4));
  std::vector<std::uint32_t> values(static_cast<std::size_t>(count));
  load_run<std::uint32_t>(run, values.data(), values.size(), little_endian());
  return values;
}

Result<std::vector<std::uint64_t>, AipsIoError> Reader::read_uints(std::uint64_t count, bool wide) {
  QV_ASSIGN_OR_RETURN(const std::uint8_t* run, take_run(count, wide ? 8 : 4));
  std::vector<std::uint64_t> values(static_cast<std::size_t>(count));
  if (wide) {
    load_run<std::uint64_t>(run, values.data(), values.size(), little_endian());
  } else {
    load_run<std::uint32_t>(run, values.data(), values.size(), little_endian());
  }
  return values;
}

Result<std::string, AipsIoError> Reader::read_string() {
  // Saved before the count is read, because BadString reports the count field's offset and the
  // cursor is past the text by then.
  const std::uint64_t count_at = pos();
  QV_ASSIGN_OR_RETURN(std::uint32_t n, read_u32());
  // The count is checked against the bytes left before anything is copied.
  QV_ASSIGN_OR_RETURN(auto bytes, read_bytes(n));
  if (!valid_utf8(bytes)) return AipsIoError::bad_string(count_at);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<ObjectHeader, AipsIoError> Reader::read_object_start(bool with_magic) {
  if (with_magic) {
    const std::uint64_t magic_at = pos();
    QV_ASSIGN_OR_RETURN(std::uint32_t magic, read_u32());
    if (magic != kMagic) return AipsIoError::bad_magic(magic_at, magic);
  }
  ObjectHeader h;
  QV_ASSIGN_OR_RETURN(h.length, read_u32());
  QV_ASSIGN_OR_RETURN(h.type_name, read_string());
  QV_ASSIGN_OR_RETURN(h.version, read_u32());
  // Without magic, a "Block" header takes 4 + 4 + 5 + 4 = 17 bytes, so one that starts at 100 has
  // its body at 117.
  h.body_start = pos();
  return h;
}

Result<ObjectHeader, AipsIoError> Reader::read_object(bool with_magic, std::string_view expected) {
  QV_ASSIGN_OR_RETURN(ObjectHeader h, read_object_start(with_magic));
  // The version has been consumed by now, so a caller that gets this error cannot retry with
  // another type name unless it restores the cursor itself.
  if (h.type_name != expected) {
    return AipsIoError::unexpected_type(h.body_start, std::string(expected), h.type_name);
  }
  return h;
}

Result<std::vector<std::int64_t>, AipsIoError> Reader::read_iposition() {
  QV_ASSIGN_OR_RETURN(ObjectHeader h, read_object(false, kIPositionType));
  QV_ASSIGN_OR_RETURN(std::uint32_t count, read_u32());
  std::vector<std::int64_t> out;
  if (count == 0) return out;
  std::uint64_t width = 0;
  if (h.version == 1) {
    width = 4;
  } else if (h.version == 2) {
    width = 8;
  } else {
    return AipsIoError::unsupported_version(h.version);
  }
  // The count comes from the stream: reserve only what the bytes left can
  // hold, so a corrupt count fails as Truncated at the first missing element.
  const std::uint64_t fits = remaining() / width;
  // With a count of 1000, width 4 and 12 bytes left, this reserves 3 elements and the fourth read
  // fails.
  out.reserve(static_cast<std::size_t>(count < fits ? count : fits));
  for (std::uint32_t idx = 0; idx < count; ++idx) {
    if (width == 4) {
      QV_ASSIGN_OR_RETURN(std::int32_t v, read_i32());
      // Widening keeps the sign: a stored FF FF FF FF becomes -1, not 4294967295.
      out.push_back(v);
    } else {
      QV_ASSIGN_OR_RETURN(std::int64_t v, read_i64());
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace qv::aipsio
