// The bytes of one fixed-width cell and of the elements of one array, in a
// given byte order: the cell codec every storage manager writes with.  Pure
// functions; the managers place the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "types/record_error.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::record {

/// One cell of a fixed-width scalar type (Bool as one byte 0 or 1, numbers
/// and complex numbers at the type's own width).  Types without a fixed width
/// (String, records) give no bytes.  A value with no conversion to `type`
/// fails with the RecordError of the conversion.
Result<std::vector<std::uint8_t>, RecordError> encode_fixed_cell(bool big_endian, DataType type,
                                                                 const RecordValue& value);

/// The element bytes of an array (Bool packed LSB first, element i at bit
/// i mod 8 of byte i div 8).  Nothing for String data, which has no fixed
/// element form.
std::optional<std::vector<std::uint8_t>> encode_array_elements(bool big_endian,
                                                               const ArrayData& data);

}  // namespace qv::record
