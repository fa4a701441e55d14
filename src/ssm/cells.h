// Cell geometry and decoders of a StandardStMan: which columns are Direct,
// how many bits an inline cell takes, and the decoding of scalar cells, array
// elements, string-array records and record cells into values.  The locators
// that find a cell's bytes are members of StandardStManFile (file.h); both are
// implemented in cells.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ssm/error.h"
#include "ssm/file.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::ssm {

// --- Column geometry (cells.cpp) -------------------------------------------------

/// An array column whose element type is not String, with the Direct option bit
/// and a fixed shape of at least one axis, every axis >= 1.
bool is_direct_array(const ColumnDesc& column);
/// The product of the fixed shape when it qualifies as for is_direct_array.
std::optional<std::uint64_t> direct_nelem(const ColumnDesc& column);
/// Bits of one inline Direct cell: n for Bool, n*8*w otherwise.
std::uint64_t direct_cell_bits(const ColumnDesc& column);

// --- Decoders (cells.cpp) ----------------------------------------------------------

/// One scalar from its cell bytes, in the table's order.  String slots longer
/// than 8 bytes fail with LongStringUnsupported (read them with
/// read_long_string).  Errors: AipsIo (too few bytes), LongStringUnsupported,
/// ArrayColumnUnsupported.
Result<RecordValue, SsmError> decode_scalar(std::span<const std::uint8_t> bytes,
                                            const ColumnDesc& column, bool big_endian);
/// An array value of `type` from element bytes.  Errors: ArrayTruncated,
/// ArrayTypeUnsupported.
Result<RecordValue, SsmError> decode_array_elements(bool big_endian, DataType type,
                                                    std::vector<std::uint32_t> shape,
                                                    std::uint64_t count,
                                                    std::span<const std::uint8_t> bytes);
/// A String array from a string-array record (big-endian).  Errors:
/// BadStringReference with bucket 0.
Result<RecordValue, SsmError> decode_string_array_content(std::span<const std::uint8_t> bytes);
/// A record from the stored text of a record cell (record/cell_text.h), in
/// its typed form or the plain JSON text of earlier builds.  Errors: RecordText.
Result<TableRecord, SsmError> record_from_cell_text(std::string_view text);

/// Bytes of a fixed-width scalar cell: 1 for Char/UChar, 2 for Short/UShort, 4
/// for Int/UInt/Float, 8 for Double/Complex/Int64, 16 for DComplex; 0 for every
/// other type (Bool is a bit cell, String depends on maxlen).
std::uint64_t scalar_width(DataType type);

/// Bytes per element in an array file record or inline Direct cell: 1, 2, 4 or
/// 16 for Char/UChar, Short/UShort, Int/UInt/Float, DComplex; 8 for every other
/// type.  (Bool is packed and handled by the callers.)
std::uint64_t array_element_bytes(DataType type);


/// A Bool Direct cell from its bits (as cell_bits returns them): element j is
/// bit (first bit + j), LSB first; the shape is the column's fixed shape
/// reversed.
/// Fails with ArrayTruncated when the bytes hold fewer than `count` bits.
Result<RecordValue, SsmError> read_array_cell(const CellBytes& bits, std::uint64_t count,
                                              const ColumnDesc& column);

}  // namespace qv::ssm
