// Lexical pieces of the JSON record text that need no value types: the float
// rule of the writer, string literals, UTF-8 decoding and the number tokens of
// the parser.  json.h builds the record writer and parser on these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::record {

/// Appends `text` as a JSON string literal (quotes included): `"` and `\`
/// escaped, the control characters U+0000..U+001F and U+007F..U+009F written
/// as \b \f \n \r \t or \u00xx, everything else copied unchanged.
void append_json_string(std::string& out, std::string_view text);

/// The JSON string literal of `text`.
std::string json_string(std::string_view text);

/// Appends a double by the float rule: the shortest decimal text that reads
/// back as the same value, positional (never an exponent), no decimal point
/// for integral values; -0 for negative zero, NaN, inf and -inf.
void append_json_float(std::string& out, double v);

/// The float rule as a string (see append_json_float).
std::string json_float(double v);

/// One character decoded from UTF-8 text.
struct Utf8Char {
  char32_t code_point = 0;
  std::uint64_t len = 0;  // bytes it occupies; 1 for an invalid byte
  bool valid = false;     // false: the bytes at the position are not UTF-8
};

/// Decodes the character starting at `pos` (< text.size()).  Overlong forms,
/// surrogates and code points past U+10FFFF are invalid.
Utf8Char decode_utf8(std::string_view text, std::uint64_t pos);

/// Appends a code point (<= U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

/// A number token of the parser, read as an integer or a double.
struct JsonNumber {
  bool is_integer = false;
  std::int64_t integer = 0;  // when is_integer
  double real = 0.0;         // otherwise
};

/// Why a number token was refused.
enum class JsonNumberError { BadInt, BadFloat };

/// True for the bytes a number token is made of: 0-9 + - . e E.
bool is_number_char(char c);

/// Reads one whole number token (the longest run of number characters).
/// Without '.', 'e' and 'E' it must be an optional minus sign and decimal
/// digits within the i64 range (BadInt); otherwise a decimal float
/// (BadFloat), where a value too large for a double becomes an infinity and
/// one too small a zero of the same sign.
Result<JsonNumber, JsonNumberError> parse_json_number(std::string_view token);

}  // namespace qv::record
