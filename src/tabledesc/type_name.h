// The value types of column descriptions: their names, as description dicts
// and column listings show them, and their zeros, the default values of
// scalar columns.
#pragma once

#include <string_view>

#include "types/data_type.h"
#include "types/value.h"

namespace qv::tabledesc {

/// "boolean", "uchar" (also for Char: there is no "char"), "short", "ushort",
/// "int", "uint", "float", "double", "complex", "dcomplex", "string",
/// "record", "int64"; "unknown" for every other type.
std::string_view value_type_name(DataType type);

/// The zero of a scalar type (false, 0, 0.0, (0, 0)); the empty text for
/// String and every type without a number.
RecordValue zero_value(DataType type);

}  // namespace qv::tabledesc
