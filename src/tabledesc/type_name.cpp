// Value type names (see type_name.h).
#include "tabledesc/type_name.h"

namespace qv::tabledesc {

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

}  // namespace qv::tabledesc
