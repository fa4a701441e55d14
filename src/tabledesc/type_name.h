// The value type names of column descriptions, as description dicts and
// column listings show them.
#pragma once

#include <string_view>

#include "types/data_type.h"

namespace qv::tabledesc {

/// "boolean", "uchar" (also for Char: there is no "char"), "short", "ushort",
/// "int", "uint", "float", "double", "complex", "dcomplex", "string",
/// "record", "int64"; "unknown" for every other type.
std::string_view value_type_name(DataType type);

}  // namespace qv::tabledesc
