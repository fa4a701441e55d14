/*
 * Two independent switch lookups without shared state, both answering with views of string
 * literals, so a result stays valid for the whole run, and with nullopt where no name fits.
 */
#include "record/numpy_names.h"

namespace qv::record {

std::optional<std::string_view> data_type_to_np(std::optional<DataType> type) {
  if (!type) return std::nullopt;
  switch (*type) {
    case DataType::Bool: return "bool";
    case DataType::UChar: return "uint8";
    case DataType::Short: return "int16";
    case DataType::UShort: return "uint16";
    case DataType::Int: return "int32";
    case DataType::UInt: return "uint32";
    case DataType::Float: return "float32";
    case DataType::Double: return "float64";
    case DataType::Complex: return "complex64";
    case DataType::DComplex: return "complex128";
    case DataType::Int64: return "int64";
    // A DataType added later lands here and has no name until it gets its own case; with a default
    // present, compilers usually don't warn about it.
    default: return std::nullopt;
  }
}

std::optional<std::string_view> np_kind_itemsize(std::string_view kind, std::int64_t itemsize) {
  // Keeps kind[0] from reading an empty view, and refuses "f8" instead of taking it as 'f'.
  if (kind.size() != 1) return std::nullopt;
  switch (kind[0]) {
    case 'b':
      return "bool";
    case 'c':
      // The size covers both parts: two 4-byte floats make 8, hence complex64.
      if (itemsize == 8) return "complex64";
      if (itemsize == 16) return "complex128";
      return std::nullopt;
    case 'f':
      if (itemsize == 4) return "float32";
      if (itemsize == 8) return "float64";
      return std::nullopt;
    case 'i':
      // Every branch returns, so control can't fall into 'u'. int8 here and uint64 below are names
      // data_type_to_np never gives.
      switch (itemsize) {
        case 1: return "int8";
        case 2: return "int16";
        case 4: return "int32";
        case 8: return "int64";
        default: return std::nullopt;
      }
    case 'u':
      switch (itemsize) {
        case 1: return "uint8";
        case 2: return "uint16";
        case 4: return "uint32";
        case 8: return "uint64";
        default: return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

}  // namespace qv::record
