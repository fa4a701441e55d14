// The fixed-width cell and array-element codec shared by the storage managers.
#include "record/cell_bytes.h"

#include <complex>

#include "aipsio/writer.h"
#include "record/binary.h"
#include "util/bytes.h"

namespace qv::record {

namespace {

// Appends fixed-width or complex elements in the given order.
template <class T>
void append_numbers(const std::vector<T>& values, bool big_endian, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  store_run<T>(out.data() + at, values, !big_endian);
}

}  // namespace

Result<std::vector<std::uint8_t>, RecordError> encode_fixed_cell(bool big_endian, DataType type,
                                                                 const RecordValue& value) {
  std::vector<std::uint8_t> cell;
  if (type == DataType::Bool) {
    bool on = false;
    if (const bool* b = value.get_if<bool>()) on = *b;
    if (const std::uint8_t* u = value.get_if<std::uint8_t>()) on = *u != 0;
    cell.push_back(on ? 1 : 0);
    return cell;
  }
  const std::uint64_t width = type.fixed_bytes().value_or(0);
  if (width == 0) return cell;
  aipsio::Writer out(!big_endian);
  // A value with no conversion to the column's type is refused: writing a
  // zeroed cell instead would lose the caller's data without a word.
  if (auto written = record::write_scalar_value(out, type, value); !written) {
    return std::move(written).error();
  }
  // The codec writes the type's own width; cut or pad all the same so that a
  // cell never shifts its neighbours.
  cell = out.take();
  cell.resize(static_cast<std::size_t>(width), 0);
  return cell;
}

std::optional<std::vector<std::uint8_t>> encode_array_elements(bool big_endian,
                                                               const ArrayData& data) {
  std::vector<std::uint8_t> out;
  switch (data.kind()) {
    case ArrayData::Bool: {
      const auto& v = *data.get_if<BoolElem>();
      out.assign((v.size() + 7) / 8, 0);
      for (std::size_t j = 0; j < v.size(); ++j) {
        if (v[j]) out[j / 8] = static_cast<std::uint8_t>(out[j / 8] | (1u << (j % 8)));
      }
      break;
    }
    case ArrayData::UChar: append_numbers(*data.get_if<std::uint8_t>(), big_endian, out); break;
    case ArrayData::Short: append_numbers(*data.get_if<std::int16_t>(), big_endian, out); break;
    case ArrayData::UShort: append_numbers(*data.get_if<std::uint16_t>(), big_endian, out); break;
    case ArrayData::Int: append_numbers(*data.get_if<std::int32_t>(), big_endian, out); break;
    case ArrayData::UInt: append_numbers(*data.get_if<std::uint32_t>(), big_endian, out); break;
    case ArrayData::Int64: append_numbers(*data.get_if<std::int64_t>(), big_endian, out); break;
    case ArrayData::Float: append_numbers(*data.get_if<float>(), big_endian, out); break;
    case ArrayData::Double: append_numbers(*data.get_if<double>(), big_endian, out); break;
    case ArrayData::Complex:
      append_numbers(*data.get_if<std::complex<float>>(), big_endian, out);
      break;
    case ArrayData::DComplex:
      append_numbers(*data.get_if<std::complex<double>>(), big_endian, out);
      break;
    case ArrayData::String:
      return std::nullopt;
  }
  return out;
}

}  // namespace qv::record
