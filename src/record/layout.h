// Keyword records as AipsIO objects.  No object here carries the magic: a
// record always sits inside a larger stream.  Integers and floats follow the
// stream's byte order; String is the AipsIO string.
//
// "TableRecord" (written version 1, any version read)
//   RecordDesc object | i32 record_type | one value per field, in desc order
//
// "RecordDesc" (written version 2, any version read)
//   field count (written u32, read i32; below 1 means none), then per field:
//   name String | i32 on-disk type code | extra part | comment String (v >= 2)
//   extra part: Table (12) -> table-description name String;
//               Record (25) -> nested RecordDesc object;
//               array codes 13..24, 28, 30 -> "IPosition" shape object;
//               others -> nothing
//
// Values by field type
//   Bool 1 byte (lowest bit) | Char, UChar 1 | Short, UShort 2 |
//   Int, UInt, Float 4 | Int64, Double 8 | Complex 2x4 | DComplex 2x8 |
//   String, Table String |
//   Record: values only, by the sub-description, when it has fields;
//           a complete nested TableRecord object when it has none |
//   array types: an array object
//
// Array object ("Array<void>" written, version 3; any name of at least 5 bytes
// starting with "Array" read, any version)
//   u32 ndim | ndim x i32 shape (stream order) | ndim x i32 origin (v <= 2) |
//   u32 element count n | elements: Bool packed into ceil(n/8) bytes, element
//   i in bit (i mod 8) of byte i/8, padding bits 0; others n x their width.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::record {

inline constexpr std::string_view kTableRecordType = "TableRecord";
inline constexpr std::uint32_t kTableRecordVersion = 1;
inline constexpr std::string_view kRecordDescType = "RecordDesc";
inline constexpr std::uint32_t kRecordDescVersion = 2;
inline constexpr std::uint32_t kFirstVersionWithComments = 2;
inline constexpr std::string_view kArrayType = "Array<void>";
inline constexpr std::string_view kArrayTypePrefix = "Array";
inline constexpr std::uint32_t kArrayVersion = 3;
inline constexpr std::uint32_t kLastVersionWithOrigin = 2;

/// How deeply sub-records and sub-descriptions may nest in a stream before the
/// reader gives up instead of recursing further.
inline constexpr int kMaxNesting = 100;

/// How deeply JSON objects and arrays may nest.  A record cell is stored as
/// the JSON text of its record, and an array in the innermost of kMaxNesting
/// records is written as {"shape":[...],"array":[...]}, two levels more: a
/// cell of any record the binary form accepts must read back.
inline constexpr int kMaxJsonNesting = kMaxNesting + 2;

}  // namespace qv::record
