// ASCII table text: a small line-oriented format for tables of scalar
// columns, read by tablefromascii and written by the table method toascii.
//
//   A B C          header: one name per column, in table order
//   I X S          type line: one letter per column (only the first
//                  character of each token counts)
//   1 2.5 -1 x     one line per row; an X column takes two tokens
//
// The text is UTF-8; a leading byte-order mark is read as none.  Lines end
// at "\n"; tokens are maximal runs of characters that are not Unicode
// White_Space, so "\r\n" endings and tabs read like "\n" and spaces.  Blank
// and whitespace-only lines are skipped wherever they stand.  There is no
// quoting: a token never holds whitespace.
//
// Letters: D double, R float, I int (32-bit signed), S string, X dcomplex
// (real token, then imaginary token).  A token is read as the exact value
// its text denotes (an integer, a decimal, infinity, NaN or text) and stored
// only where the column type holds it, by the rule every way into a cell
// follows: "2.7", "nan" or "3000000000" in an I column, "abc" in a D column
// and "1e300" in an R column are refused with the line and the column.  A
// row must hold exactly the tokens its columns take, the header's names must
// differ, and a line whose first token starts with "#" is refused (the
// format has no comments): each of these would otherwise give a plausible
// wrong table.
//
// The writer writes only what the reader gives back as the same values: a
// text that is empty, holds white space or would start a comment, an integer
// past Int's range, and a value of a kind no letter carries (Bool, Complex,
// arrays, records) are refused before anything is written.
//
// The reader reads a file a stretch of rows at a time, so that memory stays
// bounded whatever the file's length; the binding creates and fills the
// table.
#pragma once

#include <complex>
#include <memory>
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
    RowTokens,            // a row with more or fewer tokens than its columns take
    RepeatedName,         // a column name the header holds twice
    CommentLine,          // a line whose first token starts with "#"
    BadField,             // a token its column's type cannot hold
    Unwritable,           // a cell the text cannot carry back (toascii)
    BadName,              // a column name the text cannot carry back (toascii)
    Write,                // the file cannot be written
  };

  Kind kind = Kind::Empty;
  std::string text;         // Read, Write: the path as passed; UnknownType, BadField: the token;
                            // RepeatedName: the name; CommentLine: the line's first token
  std::string detail;       // Read, Write: the system's error text; BadField, Unwritable, BadName: why
  std::string column;       // BadField, Unwritable, BadName, UnknownType: the column's name
  std::uint64_t line = 0;   // the line of the file (from 1, blank lines counted); ColumnCountMismatch:
                            // the header's line
  std::uint64_t type_line = 0;  // ColumnCountMismatch: the type line
  std::uint64_t row = 0;    // Unwritable: the table row (from 0)
  std::uint64_t got = 0;    // RowTokens: the tokens the line holds; ColumnCountMismatch: the names
  std::uint64_t need = 0;   // RowTokens: the tokens its columns take; ColumnCountMismatch: the types

  /// "cannot read {text}: {detail}", "empty ascii table", "missing type
  /// line", "ascii lines {line} and {type_line}: header/type column count
  /// mismatch ({got} names, {need} types)", "ascii line {line}, column
  /// {column}: unknown ascii type {text} (the type letters are ...)",
  /// "ascii line {line} has {got} tokens, its columns take {need}", "ascii
  /// line {line}: column name {text} is repeated", "ascii line
  /// {line}: a comment line ({text}), which ascii table text does not
  /// have", "ascii line {line}, column {column}: field '{text}': {detail}",
  /// "toascii: column {column}, row {row}: {detail}", "toascii: column name
  /// {column}: {detail}", "cannot write {text}: {detail}".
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

/// Rows of a file, parsed and converted, ready to be stored.
struct ImportTable {
  std::vector<ImportColumn> columns;  // header order; never empty
  std::uint64_t nrow = 0;
};

/// Reads ASCII table text from a file a stretch of rows at a time, so that
/// what it holds is bounded by a stretch whatever the file's length.  Every
/// check of a row is made as the row is read; a caller that must create
/// nothing for bad text reads the whole file once before it creates
/// anything.  Not thread-safe; owns its open file.
class TableTextReader {
 public:
  /// Rows of one stretch: at most this many tokens (a text counting as
  /// kTextWeight, since it becomes a str and a buffered cell of its own
  /// where a number is a few bytes of an array)...
  static constexpr std::uint64_t kStretchTokens = std::uint64_t{1} << 18;
  static constexpr std::uint64_t kTextWeight = 2;
  /// ...and about this many bytes of text.
  static constexpr std::uint64_t kStretchBytes = std::uint64_t{8} << 20;

  /// Opens `path` (the text as passed, shown in errors) and reads its header
  /// and type line.  Errors: Read, Empty, MissingTypeLine,
  /// ColumnCountMismatch, UnknownType (the first bad token), RepeatedName,
  /// CommentLine.
  static Result<TableTextReader, AsciiError> open(const std::string& path);

  /// The columns, each with an empty list of values.
  ImportTable empty_stretch() const;

  /// Reads the next stretch of rows into `stretch` (made by empty_stretch;
  /// its values are replaced) and returns the rows read: 0 at the end of the
  /// file.  Errors: Read, RowTokens, CommentLine, BadField (the first field,
  /// row by row and left to right, that its column cannot hold).
  Result<std::uint64_t, AsciiError> next_rows(ImportTable& stretch);

  /// Whether the whole file has been read.
  bool at_end() const;

  TableTextReader(TableTextReader&&) noexcept;
  TableTextReader& operator=(TableTextReader&&) noexcept;
  ~TableTextReader();

 private:
  struct State;
  explicit TableTextReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// An integer token: optional "+" or "-", then decimal digits, within the
/// 64-bit signed range.  Anything else: none.
std::optional<std::int64_t> parse_int_token(std::string_view token);


/// The column letter an exported column gets from its first cell's kind
/// ('S' for a column without rows); none for a kind no letter carries
/// (Bool, Complex, Record, Array).
std::optional<char> export_letter(const RecordValue* first);

/// The text (or, for DComplex, the two texts) of one exported cell,
/// appended to `out` with their separating space.
void append_cell_text(std::string& out, const RecordValue& cell);

/// A one-line diagnostic rendering of a value: the kind name, then the value
/// in parentheses ("Short(5)", "Record(...)", "Array(...)").  Not meant to
/// be read back.
std::string diagnostic_text(const RecordValue& value);

/// The whole ASCII text of `names.size()` columns of `nrow` cells each
/// (columns[i] holds the cells of names[i], nrow of them; a missing cell
/// is written as empty text): the names, the letters, one line per row,
/// each line ending in "\n".  A name or a cell that the reader would not
/// give back as it is refuses the whole text.  Errors: BadName (empty,
/// white space, repeated, or a first name that would start a comment or
/// look like a byte-order mark), Unwritable (the first such cell, column by
/// column and row by row: a kind no letter carries, an integer outside
/// Int's range, a text that is empty, holds white space, is not UTF-8 or,
/// in the first column, starts with "#").
Result<std::string, AsciiError> table_text(std::span<const std::string> names,
                                           std::span<const std::vector<RecordValue>> columns,
                                           std::uint64_t nrow);

/// Writes `text` to `path` through a temporary sibling renamed over it, so a
/// failed write leaves any old file whole.  Error: Write.
Result<void, AsciiError> write_table_file(const std::string& path, std::string_view text);

}  // namespace qv::ascii
