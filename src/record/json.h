// JSON record text: the compact text form of keyword records and single
// values, and the parser that reads such text back into a TableRecord.
//
// Writer (RecordValue::to_json_string_ctx, TableRecord::to_json_string_ctx,
// both defined in json.cpp): no spaces between tokens except the one after the
// comma of a complex pair; arrays as {"shape":[..],"array":[..]}; floats by the
// float rule of json_text.h; a Table value with a context directory as the
// string "Table: <resolved path>".  It cannot fail.
//
// Parser: a JSON object becomes a TableRecord whose field types are inferred
// from the values (integers Int or Int64 by range, numbers with '.', 'e' or
// 'E' Double, null the empty String, arrays of one kind the matching array
// type).  Writer and parser are not inverses: the parser knows nothing of the
// array and subtable forms the writer produces.
//
// Everything here is a pure function of its input; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/record_error.h"
#include "record/json_text.h"
#include "types/value.h"
#include "util/result.h"

namespace qv {

/// A cursor over JSON text being parsed.  Each step reads at the cursor and
/// returns its result or a RecordError::Message with one of the parser's
/// texts; after a failure the position is of no further use.
class JsonParser {
 public:
  /// `earlier_cells`: read the numbers the record cells of earlier builds
  /// were written with, which the plain parser refuses or changes: an
  /// integer past 64 bits (an integral double), -0, inf, -inf and NaN as
  /// Double, and an array mixing integers and floats as a Double array.
  explicit JsonParser(std::string_view text, bool earlier_cells = false)
      : text_(text), earlier_cells_(earlier_cells) {}

  std::uint64_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  /// Skips tab, line feed, vertical tab, form feed, carriage return and space.
  void skip_whitespace();

  /// An object at the cursor (which must be at '{'); nested objects give
  /// Record fields carrying their record's description.
  Result<TableRecord, RecordError> parse_object();
  /// A string literal at the cursor (which must be at '"'), escapes decoded.
  Result<std::string, RecordError> parse_string();
  /// Any value, after skipping whitespace.
  Result<RecordValue, RecordError> parse_value();
  /// An array at the cursor (which must be at '['), as a one-axis Array value.
  Result<RecordValue, RecordError> parse_array();

 private:
  RecordError expected_found(char expected) const;
  RecordError found_byte(std::string_view what) const;
  Result<void, RecordError> enter();
  Result<RecordValue, RecordError> parse_number();
  Result<RecordValue, RecordError> parse_literal(std::string_view word, RecordValue value);

  std::string_view text_;
  bool earlier_cells_ = false;
  std::uint64_t pos_ = 0;
  int depth_ = 0;  // objects and arrays open at the cursor
};

namespace record {

/// Parses JSON text whose top level is one object into a record (record type
/// 0).  Whitespace may surround the object; anything after it fails with
/// "trailing JSON after object".  Objects and arrays nested deeper than
/// kMaxJsonNesting fail rather than recurse further, and text that is not valid
/// UTF-8 inside a string fails with "JSON: invalid UTF-8".
Result<TableRecord, RecordError> parse_json_record(std::string_view text);

/// parse_json_record for the record cells of earlier builds, whose numbers
/// are read as JsonParser's `earlier_cells` says.
Result<TableRecord, RecordError> parse_earlier_cell_json(std::string_view text);

/// The debugging form of a value, as error messages show it: the variant name
/// with the payload in parentheses, e.g. Int(3), Double(2.0), String("a"),
/// Complex(1.0, -0.5), Table("./SUB"); records and arrays show their JSON text.
std::string debug_form(const RecordValue& value);

}  // namespace record
}  // namespace qv
