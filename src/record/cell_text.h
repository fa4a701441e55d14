// The stored text of a record cell: the one place that turns a record into
// the text a record column keeps in its string buckets, and that text back
// into the record.
//
// The text names every value's kind, so that a cell reads back as it was
// put, in value and type, as the same record does as a keyword:
//
//   cell     := "Record" record
//   record   := "{" [ field { "," field } ] "}"
//   field    := string ":" value
//   value    := "Bool(" ("true" | "false") ")"
//             | ("UChar" | "Short" | "UShort" | "Int" | "UInt" | "Int64") "(" integer ")"
//             | ("Float" | "Double") "(" real ")"
//             | ("Complex" | "DComplex") "(" real "," real ")"
//             | ("String" | "Table") "(" string ")"
//             | "Record" record
//             | "Array" element-kind "(" "[" [ axis { "," axis } ] "]" "," "[" [ element { "," element } ] "]" ")"
//   real     := the shortest decimal that reads back as the same number
//               (exponent allowed), "-0", "inf", "-inf", "nan" for the
//               usual quiet NaN, or "nan:" and the hexadecimal bits of any
//               other NaN
//   string   := '"' bytes '"': '"' and '\' written \" and \\, the bytes
//               below 0x20 and 0x7F as \u00XX, every other byte as it is
//
// Array elements are written as the payload of their kind's scalar (Bool
// true/false, Complex "(re,im)", String a string), axes in the array's own
// order; the elements are exactly as many as the axes describe.  No spaces
// anywhere.  A Float is written by the shortest decimal of the Float itself.
//
// Cells written by earlier builds hold the plain JSON text of the record
// (record/json.h): text whose first non-blank byte is '{'.  It is still read,
// with arrays written as {"shape":[..],"array":[..]} turned back into arrays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/record_error.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::record {

/// The longest text a cell's string slot holds: its length word is read
/// signed.
inline constexpr std::uint64_t kMaxCellText = 0x7FFFFFFF;

/// The stored text of a record cell.  It cannot fail; whether the record can
/// be stored at all (nesting, arrays that describe their elements, the
/// text's length) is the value rule's question (tabledesc::fit_cell).
std::string record_cell_text(const TableRecord& record);

/// Whether the record's stored text is at most kMaxCellText bytes long;
/// measured without making it, and only when a bound from the sizes of
/// its values does not settle it.
bool record_cell_text_fits(const TableRecord& record);

/// A record cell's stored text back into its record: the form written by
/// record_cell_text, or the plain JSON text of earlier builds.  A text that
/// is neither fails with a RecordError::Message saying what and where.
Result<TableRecord, RecordError> record_from_cell_text(std::string_view text);

}  // namespace qv::record
