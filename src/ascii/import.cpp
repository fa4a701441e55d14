// Reading ASCII table text: the column letters, token parsing, and the parse
// of a whole file into column values.
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "ascii/ascii.h"
#include "datafile/datafile.h"
#include "util/ascii.h"
#include "util/utf8.h"
#include "util/format.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::ascii {

std::string AsciiError::message() const {
  switch (kind) {
    case Kind::Read: return fmt::format("cannot read {}: {}", text, detail);
    case Kind::Empty: return "empty ascii table";
    case Kind::MissingTypeLine: return "missing type line";
    case Kind::ColumnCountMismatch: return "header/type column count mismatch";
    case Kind::UnknownType: return fmt::format("unknown ascii type {}", text);
    case Kind::ShortRow: return fmt::format("ascii row {} has {} tokens, {} needed", row, got, need);
    case Kind::Write: return fmt::format("cannot write {}: {}", text, detail);
  }
  return {};
}

char letter_of(ColumnType type) {
  switch (type) {
    case ColumnType::Double: return 'D';
    case ColumnType::Float: return 'R';
    case ColumnType::Int: return 'I';
    case ColumnType::String: return 'S';
    case ColumnType::DComplex: return 'X';
  }
  return 'S';
}

std::optional<ColumnType> type_of_letter(char letter) {
  switch (letter) {
    case 'D': return ColumnType::Double;
    case 'R': return ColumnType::Float;
    case 'I': return ColumnType::Int;
    case 'S': return ColumnType::String;
    case 'X': return ColumnType::DComplex;
    default: return std::nullopt;
  }
}

std::string_view value_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Double: return "double";
    case ColumnType::Float: return "float";
    case ColumnType::Int: return "int";
    case ColumnType::String: return "string";
    case ColumnType::DComplex: return "dcomplex";
  }
  return "string";
}

std::uint64_t tokens_per_row(ColumnType type) { return type == ColumnType::DComplex ? 2 : 1; }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t idx = 0; idx < text.size(); ++idx) {
    if (ascii_lower(text[idx]) != lower[idx]) return false;
  }
  return true;
}

// A decimal that from_chars found out of range: the value rounding gives
// (infinity or zero of the right sign), taken from strtod in the C locale so
// that the caller's locale cannot change the decimal point.
double out_of_range_value(std::string_view digits) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(digits);
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_float_token(std::string_view token) {
  std::string_view rest = token;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  double value = 0.0;
  if (is_digit(rest.front()) || rest.front() == '.') {
    // General format only: no hexadecimal, no second sign (checked above),
    // and the whole token must be the number.
    const std::from_chars_result r =
        std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    if (r.ptr != rest.data() + rest.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
      value = out_of_range_value(rest);
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
  } else if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(rest, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int32_t> parse_int_token(std::string_view token) {
  std::string_view digits = token;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const std::from_chars_result r =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (r.ec != std::errc()) return std::nullopt;  // past 64 bits: far out of range
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  const auto signed_value = static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(negative ? -signed_value : signed_value);
}

namespace {

// Splits `line` into its tokens, the maximal runs of characters that are not
// Unicode White_Space.  `line` is valid UTF-8.
void split_tokens(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;  // where the token being read began
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto [code_point, len] = unicode::decode_utf8(line, pos);
    const bool space = len != 0 && unicode::is_white_space(code_point);
    if (space && start != kNone) {
      tokens.push_back(line.substr(start, pos - start));
      start = kNone;
    } else if (!space && start == kNone) {
      start = pos;
    }
    pos += len == 0 ? 1 : len;
  }
  if (start != kNone) tokens.push_back(line.substr(start));
}

// Walks the lines of a text and hands out the tokens of each non-blank one.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  // The tokens of the next non-blank line into `tokens`; false at the end.
  bool next(std::vector<std::string_view>& tokens) {
    while (!done_) {
      const std::size_t end = rest_.find('\n');
      std::string_view line = rest_.substr(0, end);
      if (end == std::string_view::npos) {
        done_ = true;
      } else {
        rest_.remove_prefix(end + 1);
      }
      // A "\r" before the "\n" is White_Space, so the split drops it.
      split_tokens(line, tokens);
      if (!tokens.empty()) return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Appends the value a row gives one column, from its tokens at `first`.
void append_value(ImportColumn& column, std::span<const std::string_view> tokens,
                  std::uint64_t first) {
  const std::string_view token = tokens[first];
  switch (column.type) {
    case ColumnType::Double:
    case ColumnType::Float:
      std::get<std::vector<double>>(column.values).push_back(parse_float_token(token).value_or(0.0));
      break;
    case ColumnType::Int:
      std::get<std::vector<std::int32_t>>(column.values).push_back(parse_int_token(token).value_or(0));
      break;
    case ColumnType::DComplex:
      std::get<std::vector<std::complex<double>>>(column.values)
          .emplace_back(parse_float_token(token).value_or(0.0),
                        parse_float_token(tokens[first + 1]).value_or(0.0));
      break;
    case ColumnType::String:
      std::get<std::vector<std::string>>(column.values).emplace_back(token);
      break;
  }
}

ColumnValues empty_values(ColumnType type) {
  switch (type) {
    case ColumnType::Double:
    case ColumnType::Float: return std::vector<double>{};
    case ColumnType::Int: return std::vector<std::int32_t>{};
    case ColumnType::DComplex: return std::vector<std::complex<double>>{};
    case ColumnType::String: return std::vector<std::string>{};
  }
  return std::vector<std::string>{};
}

}  // namespace

Result<ImportTable, AsciiError> parse_table_text(std::string_view text) {
  LineCursor lines(text);
  std::vector<std::string_view> header;
  if (!lines.next(header)) return AsciiError{AsciiError::Kind::Empty};
  std::vector<std::string_view> types;
  if (!lines.next(types)) return AsciiError{AsciiError::Kind::MissingTypeLine};
  if (header.size() != types.size()) return AsciiError{AsciiError::Kind::ColumnCountMismatch};

  ImportTable table;
  table.columns.reserve(header.size());
  std::vector<std::uint64_t> first_token;  // per column: where its tokens start in a row
  first_token.reserve(header.size());
  std::uint64_t need = 0;  // tokens a row must hold
  for (std::size_t col_idx = 0; col_idx < header.size(); ++col_idx) {
    // Tokens are never empty, so the first character is there.
    const std::optional<ColumnType> type = type_of_letter(types[col_idx].front());
    if (!type) {
      AsciiError e{AsciiError::Kind::UnknownType};
      e.text = std::string(types[col_idx]);
      return e;
    }
    table.columns.push_back({std::string(header[col_idx]), *type, empty_values(*type)});
    first_token.push_back(need);
    need += tokens_per_row(*type);
  }

  std::vector<std::string_view> tokens;
  while (lines.next(tokens)) {
    // A short row has no meaning in the format; refusing it (before the
    // caller creates anything) keeps the columns from reading past the row.
    if (tokens.size() < need) {
      AsciiError e{AsciiError::Kind::ShortRow};
      e.row = table.nrow;
      e.got = tokens.size();
      e.need = need;
      return e;
    }
    for (std::size_t col_idx = 0; col_idx < table.columns.size(); ++col_idx) {
      append_value(table.columns[col_idx], tokens, first_token[col_idx]);
    }
    ++table.nrow;
  }
  return table;
}

Result<ImportTable, AsciiError> read_table_file(const std::string& path) {
  Result<std::vector<std::uint8_t>, std::error_code> bytes = datafile::read_file(path);
  if (!bytes) {
    AsciiError e{AsciiError::Kind::Read};
    e.text = path;
    e.detail = bytes.error().message();
    return e;
  }
  if (!valid_utf8(*bytes)) {
    AsciiError e{AsciiError::Kind::Read};
    e.text = path;
    e.detail = "the file is not valid UTF-8";
    return e;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_table_text(text);
}

}  // namespace qv::ascii
