// Value type names (see type_name.h).
#include "tabledesc/type_name.h"

namespace qv::tabledesc {

// Char and UChar share a name, so a type cannot be recovered from its name alone. Array types have
// no case and give "unknown"; pass the element type for an array column. The views point at string
// literals and never dangle.
std::string_view value_type_name(DataType type) {
  switch (type) {
    case DataType::Bool: return "boolean";
    case DataType::Char: return "uchar";  // there is no "char"
    case DataType::UChar: return "uchar";
    case DataType::Short: return "short";
    case DataType::UShort: return "ushort";
    case DataType::Int: return "int";
    case DataType::UInt: return "uint";
    case DataType::Float: return "float";
    case DataType::Double: return "double";
    case DataType::Complex: return "complex";
    case DataType::DComplex: return "dcomplex";
    case DataType::String: return "string";
    case DataType::Record: return "record";
    case DataType::Int64: return "int64";
    default: return "unknown";
  }
}

// The C++ type of each argument decides the kind of the value, so the widths are spelled out: a
// plain 0 is an int, not a UChar or Short.
RecordValue zero_value(DataType type) {
  switch (type) {
    case DataType::Bool: return RecordValue(false);
    case DataType::UChar: return RecordValue(std::uint8_t{0});
    case DataType::Short: return RecordValue(std::int16_t{0});
    case DataType::UShort: return RecordValue(std::uint16_t{0});
    case DataType::Int: return RecordValue(std::int32_t{0});
    case DataType::UInt: return RecordValue(std::uint32_t{0});
    case DataType::Int64: return RecordValue(std::int64_t{0});
    case DataType::Float: return RecordValue(0.0F);
    case DataType::Double: return RecordValue(0.0);
    case DataType::Complex: return RecordValue(std::complex<float>{});
    case DataType::DComplex: return RecordValue(std::complex<double>{});
    // Record ends here too and gets an empty text, not an empty record.
    default: return RecordValue(std::in_place_type<std::string>);
  }
}

}  // namespace qv::tabledesc
