// Reading ASCII table text: the column letters, token parsing, and the parse
// of a whole file into column values.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "ascii/ascii.h"
#include "datafile/datafile.h"
#include "tabledesc/value_fit.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::ascii {

std::string AsciiError::message() const {
  switch (kind) {
    case Kind::Read: return fmt::format("cannot read {}: {}", text, detail);
    case Kind::Empty: return "empty ascii table";
    case Kind::MissingTypeLine: return "missing type line";
    case Kind::ColumnCountMismatch:
      return fmt::format("ascii lines {} and {}: header/type column count mismatch ({} names, {} types)", line,
                         type_line, got, need);
    case Kind::UnknownType:
      return fmt::format("ascii line {}, column {}: unknown ascii type {} (the type letters are D double, R float, "
                         "I int, S string and X dcomplex)",
                         line, column, text);
    case Kind::RowTokens:
      return fmt::format("ascii line {} has {} tokens, its columns take {}", line, got, need);
    case Kind::RepeatedName: return fmt::format("ascii line {}: column name {} is repeated", line, text);
    case Kind::CommentLine:
      return fmt::format("ascii line {}: a comment line ({}), which ascii table text does not have", line, text);
    case Kind::BadField:
      return fmt::format("ascii line {}, column {}: field '{}': {}", line, column, text, detail);
    case Kind::Unwritable: return fmt::format("toascii: column {}, row {}: {}", column, row, detail);
    case Kind::BadName: return fmt::format("toascii: column name {}: {}", column, detail);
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

// A float token: optional sign, digits with an optional decimal point, an
// optional exponent after "e" or "E"; "inf", "infinity" and "nan" in any
// letter case.  A decimal too small for a double gives zero of its sign, as
// rounding does; one too large for a double names no double (TooLarge).
struct ScannedFloat {
  enum class Kind : std::uint8_t { Value, TooLarge, NotFloat };
  Kind kind = Kind::NotFloat;
  double value = 0.0;
};

ScannedFloat scan_float(std::string_view token) {
  std::string_view rest = token;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return {};
  double value = 0.0;
  if (is_digit(rest.front()) || rest.front() == '.') {
    // General format only: no hexadecimal, no second sign (checked above),
    // and the whole token must be the number.
    const std::from_chars_result r =
        std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    if (r.ptr != rest.data() + rest.size()) return {};
    if (r.ec == std::errc::result_out_of_range) {
      value = out_of_range_value(rest);
      // Too small rounds to zero; too large names no double at all.
      if (std::isinf(value)) return {ScannedFloat::Kind::TooLarge, 0.0};
    } else if (r.ec != std::errc()) {
      return {};
    }
  } else if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(rest, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    return {};
  }
  return {ScannedFloat::Kind::Value, negative ? -value : value};
}

}  // namespace

std::optional<std::int64_t> parse_int_token(std::string_view token) {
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
  if (r.ec != std::errc()) return std::nullopt;  // past 64 bits
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);  // two's complement: -2^63 too
  return static_cast<std::int64_t>(magnitude);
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
    const auto byte = static_cast<unsigned char>(line[pos]);
    std::size_t len = 1;
    bool space = false;
    if (byte < 0x80) {
      // The White_Space characters of ASCII: tab to carriage return, space.
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      const auto [code_point, width] = unicode::decode_utf8(line, pos);
      len = width;
      space = width != 0 && unicode::is_white_space(code_point);
    }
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

// The lines of a file, read through a buffer that holds a stretch of the
// file (and the whole of a line longer than that).  A leading UTF-8
// byte-order mark is skipped.
class LineSource {
 public:
  static constexpr std::size_t kChunk = std::size_t{4} << 20;

  LineSource(datafile::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // The next line (without its "\n") or none at the end; the view holds
  // until the next call.  Errors: Read (a failed read, or a line that is
  // not UTF-8).
  Result<std::optional<std::string_view>, AsciiError> next_line() {
    for (;;) {
      const char* from = buffer_.data() + begin_;
      if (const void* nl = std::memchr(from, '\n', end_ - begin_)) {
        return take_line(static_cast<std::size_t>(static_cast<const char*>(nl) - from), 1);
      }
      if (eof_) {
        if (begin_ == end_) return std::optional<std::string_view>();
        return take_line(end_ - begin_, 0);
      }
      QV_TRY(fill());
    }
  }

  std::uint64_t line_number() const { return line_number_; }
  bool at_end() const { return eof_ && begin_ == end_; }

  AsciiError read_error(std::string detail) const {
    AsciiError e{AsciiError::Kind::Read};
    e.text = path_;
    e.detail = std::move(detail);
    return e;
  }

 private:
  Result<std::optional<std::string_view>, AsciiError> take_line(std::size_t len, std::size_t ending) {
    const std::string_view line(buffer_.data() + begin_, len);
    begin_ += len + ending;
    ++line_number_;
    if (!valid_utf8(line)) return read_error("the file is not valid UTF-8");
    return std::optional<std::string_view>(line);
  }

  // Moves the unread bytes to the front and reads more after them, growing
  // the buffer only for a line longer than it.
  Result<void, AsciiError> fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(std::max(buffer_.size() * 2, kChunk));
    Result<std::uint64_t, std::error_code> got = datafile::read_at(
        fd_.get(), offset_, {reinterpret_cast<std::uint8_t*>(buffer_.data() + end_), buffer_.size() - end_});
    if (!got) return read_error(got.error().message());
    if (*got == 0) eof_ = true;
    if (offset_ == 0 && *got >= kBom.size() && std::string_view(buffer_.data(), kBom.size()) == kBom) {
      begin_ = kBom.size();
    }
    offset_ += *got;
    end_ += static_cast<std::size_t>(*got);
    return {};
  }

  static constexpr std::string_view kBom = "\xEF\xBB\xBF";

  datafile::UniqueFd fd_;
  std::string path_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte of buffer_
  std::size_t end_ = 0;    // end of the bytes read into buffer_
  std::uint64_t offset_ = 0;
  bool eof_ = false;
  std::uint64_t line_number_ = 0;
};

// ASCII text is read by its column's type: a fraction into an integer
// column is refused, never truncated, and a string column keeps the text.
constexpr tabledesc::FitFrom kFromText{.truncate_fractions = false, .numbers_as_text = false};

// A field its column cannot hold: the token and why.
struct FieldRefusal {
  std::string_view token;
  std::string reason;
};

// The number `value` read from `token` as a value of T, the element type of
// `target`, when the value rule lets `target` hold it.  The check is the
// rule's bulk one, so a field costs a compare, not a value.
template <class T, class S>
Result<T, FieldRefusal> fit_number(DataType target, S value, std::string_view token) {
  if (tabledesc::first_unfit(target, std::span<const S>(&value, 1), kFromText)) {
    return FieldRefusal{token, tabledesc::element_error(target, value, kFromText).message()};
  }
  return static_cast<T>(value);
}

// A token that is no number: the rule's refusal of text in a number column.
FieldRefusal text_refusal(DataType target, std::string_view token) {
  Result<RecordValue, tabledesc::FitError> fitted =
      tabledesc::fit_scalar(target, RecordValue(std::string(token)), kFromText);
  return FieldRefusal{token, fitted ? "not a number" : fitted.error().message()};
}

// A float token as a value of `target`; any decimal rounds once, from its
// digits, so an integer past 2^53 in a Double column is the nearest double.
template <class T>
Result<T, FieldRefusal> float_field(DataType target, std::string_view token) {
  const ScannedFloat scanned = scan_float(token);
  switch (scanned.kind) {
    case ScannedFloat::Kind::Value: return fit_number<T>(target, scanned.value, token);
    case ScannedFloat::Kind::NotFloat: return text_refusal(target, token);
    case ScannedFloat::Kind::TooLarge: break;
  }
  std::string range = tabledesc::integer_range_text(target);
  if (range.empty()) range = "the range of Double";
  return FieldRefusal{token, fmt::format("cannot store {} in a{} {} column: outside {}", token,
                                         target == DataType::Int ? "n" : "", target.name(), range)};
}

// An int token: an integer read exactly (64 bits), any other number as a
// float, which the rule stores only when it has no fraction.
Result<std::int32_t, FieldRefusal> int_field(std::string_view token) {
  if (std::optional<std::int64_t> integer = parse_int_token(token)) {
    return fit_number<std::int32_t>(DataType::Int, *integer, token);
  }
  return float_field<std::int32_t>(DataType::Int, token);
}

// Appends the value a row gives one column, from its tokens at `first`.
Result<void, FieldRefusal> append_value(ImportColumn& column, std::span<const std::string_view> tokens,
                                        std::uint64_t first) {
  const std::string_view token = tokens[first];
  switch (column.type) {
    case ColumnType::Double: {
      QV_ASSIGN_OR_RETURN(double value, float_field<double>(DataType::Double, token));
      std::get<std::vector<double>>(column.values).push_back(value);
      break;
    }
    case ColumnType::Float: {
      QV_ASSIGN_OR_RETURN(float value, float_field<float>(DataType::Float, token));
      std::get<std::vector<float>>(column.values).push_back(value);
      break;
    }
    case ColumnType::Int: {
      QV_ASSIGN_OR_RETURN(std::int32_t value, int_field(token));
      std::get<std::vector<std::int32_t>>(column.values).push_back(value);
      break;
    }
    case ColumnType::DComplex: {
      QV_ASSIGN_OR_RETURN(double real, float_field<double>(DataType::Double, token));
      QV_ASSIGN_OR_RETURN(double imag, float_field<double>(DataType::Double, tokens[first + 1]));
      std::get<std::vector<std::complex<double>>>(column.values).emplace_back(real, imag);
      break;
    }
    case ColumnType::String:
      std::get<std::vector<std::string>>(column.values).emplace_back(token);
      break;
  }
  return {};
}

ColumnValues empty_values(ColumnType type) {
  switch (type) {
    case ColumnType::Double: return std::vector<double>{};
    case ColumnType::Float: return std::vector<float>{};
    case ColumnType::Int: return std::vector<std::int32_t>{};
    case ColumnType::DComplex: return std::vector<std::complex<double>>{};
    case ColumnType::String: return std::vector<std::string>{};
  }
  return std::vector<std::string>{};
}

}  // namespace

struct TableTextReader::State {
  LineSource lines;
  std::vector<std::string_view> tokens;     // of the line read last
  std::vector<ImportColumn> columns;        // names and types; values unused
  std::vector<std::uint64_t> first_token;   // per column: where its tokens start in a row
  std::uint64_t need = 0;                   // tokens a row holds

  // The tokens of the next non-blank line into `tokens`; false at the end.
  // A line that starts a comment is refused.
  Result<bool, AsciiError> next_tokens() {
    for (;;) {
      QV_ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines.next_line());
      if (!line) return false;
      // A "\r" before the "\n" is White_Space, so the split drops it.
      split_tokens(*line, tokens);
      if (tokens.empty()) continue;
      if (tokens.front().front() == '#') {
        AsciiError e{AsciiError::Kind::CommentLine};
        e.line = lines.line_number();
        e.text = std::string(tokens.front());
        return e;
      }
      return true;
    }
  }
};

TableTextReader::TableTextReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TableTextReader::TableTextReader(TableTextReader&&) noexcept = default;
TableTextReader& TableTextReader::operator=(TableTextReader&&) noexcept = default;
TableTextReader::~TableTextReader() = default;

Result<TableTextReader, AsciiError> TableTextReader::open(const std::string& path) {
  Result<datafile::UniqueFd, std::error_code> fd = datafile::open_read(path);
  if (!fd) {
    AsciiError e{AsciiError::Kind::Read};
    e.text = path;
    e.detail = fd.error().message();
    return e;
  }
  auto state = std::make_unique<State>(State{LineSource(std::move(*fd), path), {}, {}, {}, 0});
  QV_ASSIGN_OR_RETURN(bool has_header, state->next_tokens());
  if (!has_header) return AsciiError{AsciiError::Kind::Empty};
  const std::uint64_t header_line = state->lines.line_number();
  std::vector<std::string> header(state->tokens.begin(), state->tokens.end());
  QV_ASSIGN_OR_RETURN(bool has_types, state->next_tokens());
  if (!has_types) return AsciiError{AsciiError::Kind::MissingTypeLine};
  const std::vector<std::string_view>& types = state->tokens;
  const std::uint64_t type_line = state->lines.line_number();
  if (header.size() != types.size()) {
    AsciiError e{AsciiError::Kind::ColumnCountMismatch};
    e.line = header_line;
    e.type_line = type_line;
    e.got = header.size();
    e.need = types.size();
    return e;
  }
  for (std::size_t col_idx = 0; col_idx < header.size(); ++col_idx) {
    // Tokens are never empty, so the first character is there.
    const std::optional<ColumnType> type = type_of_letter(types[col_idx].front());
    if (!type) {
      AsciiError e{AsciiError::Kind::UnknownType};
      e.text = std::string(types[col_idx]);
      e.line = type_line;
      e.column = header[col_idx];
      return e;
    }
    state->columns.push_back({header[col_idx], *type, empty_values(*type)});
    state->first_token.push_back(state->need);
    state->need += tokens_per_row(*type);
  }
  // A repeated name would leave one of the columns out of the table.
  std::unordered_set<std::string_view> seen;
  for (std::size_t col_idx = 0; col_idx < header.size(); ++col_idx) {
    if (!seen.insert(header[col_idx]).second) {
      AsciiError e{AsciiError::Kind::RepeatedName};
      e.line = header_line;
      e.text = header[col_idx];
      return e;
    }
  }
  return TableTextReader(std::move(state));
}

ImportTable TableTextReader::empty_stretch() const {
  ImportTable stretch;
  for (const ImportColumn& column : state_->columns) {
    stretch.columns.push_back({column.name, column.type, empty_values(column.type)});
  }
  return stretch;
}

bool TableTextReader::at_end() const { return state_->lines.at_end(); }

Result<std::uint64_t, AsciiError> TableTextReader::next_rows(ImportTable& stretch) {
  State& s = *state_;
  for (ImportColumn& column : stretch.columns) column.values = empty_values(column.type);
  stretch.nrow = 0;
  std::uint64_t weight = s.need;
  for (const ImportColumn& column : stretch.columns) {
    if (column.type == ColumnType::String) weight += kTextWeight - 1;
  }
  const std::uint64_t max_rows = std::max<std::uint64_t>(1, kStretchTokens / std::max<std::uint64_t>(weight, 1));
  std::uint64_t bytes = 0;
  while (stretch.nrow < max_rows && bytes < kStretchBytes) {
    QV_ASSIGN_OR_RETURN(bool more, s.next_tokens());
    if (!more) break;
    // A row with other than its columns' tokens has no meaning in the
    // format: one token short or over is most often a text with white space
    // or an empty one that shifted the rest of the row.
    if (s.tokens.size() != s.need) {
      AsciiError e{AsciiError::Kind::RowTokens};
      e.line = s.lines.line_number();
      e.got = s.tokens.size();
      e.need = s.need;
      return e;
    }
    for (std::size_t col_idx = 0; col_idx < stretch.columns.size(); ++col_idx) {
      ImportColumn& column = stretch.columns[col_idx];
      Result<void, FieldRefusal> appended = append_value(column, s.tokens, s.first_token[col_idx]);
      if (!appended) {
        AsciiError e{AsciiError::Kind::BadField};
        e.text = std::string(appended.error().token);
        e.detail = std::move(appended.error().reason);
        e.column = column.name;
        e.line = s.lines.line_number();
        return e;
      }
    }
    bytes += static_cast<std::uint64_t>(s.tokens.back().data() + s.tokens.back().size() - s.tokens.front().data());
    ++stretch.nrow;
  }
  return stretch.nrow;
}

}  // namespace qv::ascii
