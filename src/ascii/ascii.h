// ASCII table text: a small line-oriented format for tables of scalar
// columns, read by tablefromascii and written by the table method toascii.
//
//   A B C          header: one name per column, in table order
//   I X S          type line: one letter per column (only the first
//                  character of each token counts)
//   1 2.5 -1 x     one line per row; an X column takes two tokens
//
// The text is UTF-8.  Lines end at "\n"; tokens are maximal runs of
// characters that are not Unicode White_Space, so "\r\n" endings and tabs
// read like "\n" and spaces.  Blank and whitespace-only lines are skipped
// wherever they stand.  There is no quoting: a token never holds whitespace.
//
// Letters: D double, R float, I int (32-bit signed), S string, X dcomplex
// (real token, then imaginary token).  A token is read as the exact value
// its text denotes (an integer, a decimal, infinity, NaN or text) and stored
// only where the column type holds it, by the rule every way into a cell
// follows: "2.7", "nan" or "3000000000" in an I column, "abc" in a D column
// and "1e300" in an R column are refused with the line and the column, and
// nothing is created.
//
// This module only turns text into column values and values into text; the
// binding creates and reads the tables.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/value.h"
#include "util/result.h"

namespace qv::ascii {

/// The failure of reading, parsing or writing ASCII table text.
struct AsciiError {
  enum class Kind : std::uint8_t {
    Read,                 // the file cannot be read or is not UTF-8
    Empty,                // no non-blank line
    MissingTypeLine,      // only one non-blank line
    ColumnCountMismatch,  // header and type line differ in token count
    UnknownType,          // a type token that starts with no known letter
    ShortRow,             // a row with fewer tokens than its columns take
    BadField,             // a token its column's type cannot hold
    Write,                // the file cannot be written
  };

  Kind kind = Kind::Empty;
  std::string text;         // Read, Write: the path as passed; UnknownType, BadField: the token
  std::string detail;       // Read, Write: the system's error text; BadField: why it is refused
  std::string column;       // BadField: the column's name
  std::uint64_t line = 0;   // BadField: the line of the file (from 1, blank lines counted)
  std::uint64_t row = 0;    // ShortRow: the table row the line would fill (from 0)
  std::uint64_t got = 0;    // ShortRow: the tokens the line holds
  std::uint64_t need = 0;   // ShortRow: the tokens its columns take

  /// "cannot read {text}: {detail}", "empty ascii table", "missing type
  /// line", "header/type column count mismatch", "unknown ascii type
  /// {text}", "ascii row {row} has {got} tokens, {need} needed", "ascii line
  /// {line}, column {column}: field '{text}': {detail}", "cannot write
  /// {text}: {detail}".
  std::string message() const;
};

/// The column types of the format, by their letters.
enum class ColumnType : std::uint8_t {
  Double,    // D
  Float,     // R
  Int,       // I
  String,    // S
  DComplex,  // X
};

/// The column's letter: 'D', 'R', 'I', 'S' or 'X'.
char letter_of(ColumnType type);
/// The type of a letter (upper case only); none for any other character.
std::optional<ColumnType> type_of_letter(char letter);
/// The table value type name: "double", "float", "int", "string", "dcomplex".
std::string_view value_type_name(ColumnType type);
/// Tokens one row gives the column: 2 for X, 1 otherwise.
std::uint64_t tokens_per_row(ColumnType type);

/// The values of one imported column, one per row: double for D, float for
/// R, int32 for I, complex<double> for X, the token text for S.
using ColumnValues = std::variant<std::vector<double>, std::vector<float>, std::vector<std::int32_t>,
                                  std::vector<std::complex<double>>, std::vector<std::string>>;

struct ImportColumn {
  std::string name;
  ColumnType type = ColumnType::String;
  ColumnValues values;
};

/// A whole file, parsed and converted, ready to be stored.
struct ImportTable {
  std::vector<ImportColumn> columns;  // header order, repeated names kept; never empty
  std::uint64_t nrow = 0;
};

/// Parses ASCII table text.  Every check, every row's token count and every
/// field's value included, comes before anything is returned, so a caller
/// that creates a table only from the result never leaves one behind for bad
/// text.  Errors: Empty, MissingTypeLine, ColumnCountMismatch, UnknownType
/// (the first bad token), ShortRow (the first short row), BadField (the
/// first field, row by row and left to right, that its column cannot hold).
/// The text must be valid UTF-8.
Result<ImportTable, AsciiError> parse_table_text(std::string_view text);

/// Reads the file at `path` (the text as passed, shown in errors) and parses
/// it.  Errors: Read, or those of parse_table_text.
Result<ImportTable, AsciiError> read_table_file(const std::string& path);

/// An integer token: optional "+" or "-", then decimal digits, within the
/// 64-bit signed range.  Anything else: none.
std::optional<std::int64_t> parse_int_token(std::string_view token);


/// The column letter an exported column gets from its first cell's kind
/// ('S' for a column without rows).
char export_letter(const RecordValue* first);

/// The text (or, for Complex and DComplex, the two texts) of one exported
/// cell, appended to `out` with their separating space.
void append_cell_text(std::string& out, const RecordValue& cell);

/// A one-line diagnostic rendering of a value: the kind name, then the value
/// in parentheses ("Short(5)", "Record(...)", "Array(...)").  Not meant to
/// be read back.
std::string diagnostic_text(const RecordValue& value);

/// The whole ASCII text of `names.size()` columns of `nrow` cells each
/// (columns[i] holds the cells of names[i], nrow of them; a missing cell
/// is written as empty text): the names, the letters, one line per row,
/// each line ending in "\n".
std::string table_text(std::span<const std::string> names,
                       std::span<const std::vector<RecordValue>> columns, std::uint64_t nrow);

/// Writes `text` to `path` through a temporary sibling renamed over it, so a
/// failed write leaves any old file whole.  Error: Write.
Result<void, AsciiError> write_table_file(const std::string& path, std::string_view text);

}  // namespace qv::ascii
