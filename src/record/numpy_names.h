// The two fixed tables that relate table data types to NumPy dtype names:
// the dtype that holds a column's values, and the name of a NumPy dtype given
// by its kind character and item size.  Pure lookups, callable from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/data_type.h"

namespace qv::record {

/// The NumPy dtype name of a numeric column type: Bool "bool", UChar "uint8",
/// Short "int16", UShort "uint16", Int "int32", UInt "uint32", Float
/// "float32", Double "float64", Complex "complex64", DComplex "complex128",
/// Int64 "int64".  Every other type (Char, String, Table, Record, the array
/// types, ...) and no type at all have none.
std::optional<std::string_view> data_type_to_np(std::optional<DataType> type);

/// The name of a NumPy dtype from its `kind` text and `itemsize` in bytes:
/// "b" any size "bool"; "c" 8/16 "complex64"/"complex128"; "f" 4/8
/// "float32"/"float64"; "i" and "u" 1/2/4/8 "int8".."int64" and
/// "uint8".."uint64".  A kind that is not one character, and every other
/// pair (half and extended precision, strings, objects, dates), have none.
std::optional<std::string_view> np_kind_itemsize(std::string_view kind, std::int64_t itemsize);

}  // namespace qv::record
