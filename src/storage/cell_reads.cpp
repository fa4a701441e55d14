// The fixed-width scalar decoder of the formats' read entries.
#include "storage/cell_reads.h"

#include <complex>

#include "util/bytes.h"

namespace qv::storage {

namespace {

// Bytes beyond the value are ignored: a double at offset 8 needs at least 16 bytes. The flag is
// negated because load takes little-endian as true.
template <class T>
std::optional<T> scalar_at(std::span<const std::uint8_t> bytes, std::uint64_t at, bool big_endian) {
  if (bytes.size() < at + sizeof(T)) return std::nullopt;
  return load<T>(bytes.data() + at, !big_endian);
}

// T sets both the width read and the type the RecordValue holds, so it must match the column's
// type.
template <class T>
std::optional<RecordValue> one(std::span<const std::uint8_t> bytes, bool big_endian) {
  const std::optional<T> v = scalar_at<T>(bytes, 0, big_endian);
  if (!v) return std::nullopt;
  return RecordValue(*v);
}

// The real part comes first and the imaginary part sizeof(T) bytes later, each byte-ordered on its
// own. A Complex therefore needs 8 bytes and a DComplex 16.
template <class T>
std::optional<RecordValue> complex_of(std::span<const std::uint8_t> bytes, bool big_endian) {
  const std::optional<T> re = scalar_at<T>(bytes, 0, big_endian);
  const std::optional<T> im = scalar_at<T>(bytes, sizeof(T), big_endian);
  if (!re || !im) return std::nullopt;
  return RecordValue(std::complex<T>(*re, *im));
}

}  // namespace

// Callers get the same empty result for too few bytes and for a type not handled here, so they
// can't tell the two apart.
std::optional<RecordValue> decode_fixed_cell(std::span<const std::uint8_t> bytes, DataType type, bool big_endian) {
  switch (type) {
    case DataType::Bool: {
      const std::optional<std::uint8_t> b = scalar_at<std::uint8_t>(bytes, 0, big_endian);
      if (!b) return std::nullopt;
      // Higher bits don't count: 0x03 reads as true, 0x02 as false.
      return RecordValue((*b & 1) != 0);
    }
    // Both are read unsigned, so byte 0xFF gives 255 for a Char too, not -1.
    case DataType::Char:
    case DataType::UChar:
      return one<std::uint8_t>(bytes, big_endian);
    case DataType::Short:
      return one<std::int16_t>(bytes, big_endian);
    case DataType::UShort:
      return one<std::uint16_t>(bytes, big_endian);
    case DataType::Int:
      return one<std::int32_t>(bytes, big_endian);
    case DataType::UInt:
      return one<std::uint32_t>(bytes, big_endian);
    case DataType::Float:
      return one<float>(bytes, big_endian);
    case DataType::Double:
      return one<double>(bytes, big_endian);
    case DataType::Int64:
      return one<std::int64_t>(bytes, big_endian);
    case DataType::Complex:
      return complex_of<float>(bytes, big_endian);
    case DataType::DComplex:
      return complex_of<double>(bytes, big_endian);
    default:
      return std::nullopt;
  }
}

}  // namespace qv::storage
