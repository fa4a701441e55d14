// Writing ASCII table text: the letter of an exported column, the text of
// each cell, the diagnostic form of values the format cannot carry, and the
// atomic write of the whole text.
#include <charconv>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "ascii/ascii.h"
#include "datafile/datafile.h"
#include "types/data_type.h"
#include "util/numeric.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::ascii {

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

template <class F>
void append_complex(std::string& out, std::complex<F> value, std::string_view separator) {
  out += numeric::positional_text(value.real());
  out += separator;
  out += numeric::positional_text(value.imag());
}

void append_diagnostic(std::string& out, const RecordValue& value);

// The value inside the parentheses of its diagnostic form.
void append_inner(std::string& out, const RecordValue& value) {
  switch (value.kind()) {
    case RecordValue::Bool: out += *value.get_if<bool>() ? "true" : "false"; break;
    case RecordValue::UChar: append_integer(out, *value.get_if<std::uint8_t>()); break;
    case RecordValue::Short: append_integer(out, *value.get_if<std::int16_t>()); break;
    case RecordValue::UShort: append_integer(out, *value.get_if<std::uint16_t>()); break;
    case RecordValue::Int: append_integer(out, *value.get_if<std::int32_t>()); break;
    case RecordValue::UInt: append_integer(out, *value.get_if<std::uint32_t>()); break;
    case RecordValue::Int64: append_integer(out, *value.get_if<std::int64_t>()); break;
    case RecordValue::Float: out += numeric::positional_text(*value.get_if<float>()); break;
    case RecordValue::Double: out += numeric::positional_text(*value.get_if<double>()); break;
    case RecordValue::Complex:
      append_complex(out, *value.get_if<std::complex<float>>(), ", ");
      break;
    case RecordValue::DComplex:
      append_complex(out, *value.get_if<std::complex<double>>(), ", ");
      break;
    // Quoted, so that a newline inside cannot break the line.
    case RecordValue::String: out += quote_text(*value.as_string()); break;
    case RecordValue::Table: out += quote_text(value.as_table()->path); break;
    case RecordValue::Record: {
      const TableRecord& record = *value.as_record();
      for (std::size_t idx = 0; idx < record.desc.fields.size() && idx < record.values.size(); ++idx) {
        if (idx > 0) out += ", ";
        out += quote_text(record.desc.fields[idx].name);
        out += ": ";
        append_diagnostic(out, record.values[idx]);
      }
      break;
    }
    case RecordValue::Array: {
      const ArrayValue& array = *value.as_array();
      out += "shape [";
      for (std::size_t axis = 0; axis < array.shape.size(); ++axis) {
        if (axis > 0) out += ", ";
        append_integer(out, array.shape[axis]);
      }
      out += "], ";
      out += array.data.element_type().name();
      out += " [";
      bool first = true;
      for (const RecordValue& element : array.elements()) {
        if (!first) out += ", ";
        first = false;
        append_inner(out, element);
      }
      out += "]";
      break;
    }
  }
}

void append_diagnostic(std::string& out, const RecordValue& value) {
  out += value.is<ArrayValue>() ? std::string_view("Array") : value.data_type().name();
  out += "(";
  append_inner(out, value);
  out += ")";
}

}  // namespace

std::string diagnostic_text(const RecordValue& value) {
  std::string out;
  append_diagnostic(out, value);
  return out;
}

std::optional<char> export_letter(const RecordValue* first) {
  if (first == nullptr) return 'S';
  switch (first->kind()) {
    case RecordValue::UChar:
    case RecordValue::Short:
    case RecordValue::UShort:
    case RecordValue::Int:
    case RecordValue::UInt:
    case RecordValue::Int64: return 'I';
    case RecordValue::Float: return 'R';
    case RecordValue::Double: return 'D';
    case RecordValue::DComplex: return 'X';
    case RecordValue::String:
    case RecordValue::Table: return 'S';
    // Bool would come back as the texts 0 and 1, Complex as DComplex of
    // other values, arrays and records as a text nothing reads.
    case RecordValue::Bool:
    case RecordValue::Complex:
    case RecordValue::Record:
    case RecordValue::Array: return std::nullopt;
  }
  return std::nullopt;
}

void append_cell_text(std::string& out, const RecordValue& cell) {
  switch (cell.kind()) {
    case RecordValue::UChar:
    case RecordValue::Short:
    case RecordValue::UShort:
    case RecordValue::Int:
    case RecordValue::UInt:
    case RecordValue::Int64:
    case RecordValue::Float:
    case RecordValue::Double: append_inner(out, cell); break;
    case RecordValue::Complex:
      append_complex(out, *cell.get_if<std::complex<float>>(), " ");
      break;
    case RecordValue::DComplex:
      append_complex(out, *cell.get_if<std::complex<double>>(), " ");
      break;
    // Strings and subtable references go out exactly as stored.
    case RecordValue::String: out += *cell.as_string(); break;
    case RecordValue::Table: out += cell.as_table()->path; break;
    case RecordValue::Bool: out += *cell.get_if<bool>() ? "1" : "0"; break;
    case RecordValue::Record:
    case RecordValue::Array: append_diagnostic(out, cell); break;
  }
}

namespace {

bool holds_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [code_point, len] = unicode::decode_utf8(text, pos);
    if (len == 0) return false;  // not UTF-8: refused as such first
    if (unicode::is_white_space(code_point)) return true;
    pos += len;
  }
  return false;
}

// Why the reader would not give `text` back as one token, or empty text.
// `leads_line`: the text starts its line, where "#" starts a comment.
std::string text_refusal(std::string_view text, bool leads_line) {
  if (text.empty()) return "an empty text, which reading skips";
  if (!valid_utf8(text)) return fmt::format("the text {} is not UTF-8", quote_text(text));
  if (holds_white_space(text)) {
    return fmt::format("the text {} holds white space, which splits it on reading", quote_text(text));
  }
  if (leads_line && text.front() == '#') {
    return fmt::format("the text {} starts a line with '#', which reading refuses as a comment", quote_text(text));
  }
  return {};
}

// Why the reader would not give `cell` back under the column's `letter`,
// or empty text.
std::string cell_refusal(const RecordValue& cell, char letter, bool first_column) {
  const std::optional<char> own = export_letter(&cell);
  const std::string_view kind = cell.is<ArrayValue>() ? std::string_view("Array") : cell.data_type().name();
  if (!own) return fmt::format("{} values have no letter in ascii table text", kind);
  if (*own != letter) return fmt::format("a {} value in a column written with the letter {}", kind, letter);
  switch (cell.kind()) {
    case RecordValue::UInt:
    case RecordValue::Int64: {
      const std::int64_t value = cell.kind() == RecordValue::UInt ? *cell.get_if<std::uint32_t>()
                                                                   : *cell.get_if<std::int64_t>();
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return fmt::format("{} is outside the range of the letter I (Int, {} to {})", value,
                           std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      }
      return {};
    }
    case RecordValue::String: return text_refusal(*cell.as_string(), first_column);
    case RecordValue::Table: return text_refusal(cell.as_table()->path, first_column);
    default: return {};
  }
}

// Why the reader would not give the column name back, or empty text.
// `seen` holds the names before it.
std::string name_refusal(std::string_view name, bool first, std::unordered_set<std::string_view>& seen) {
  std::string why = text_refusal(name, first);
  if (!why.empty()) return why;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (first && name.starts_with(kBom)) return "it starts with a byte-order mark, which reading drops";
  if (!seen.insert(name).second) return "it is repeated";
  return {};
}

}  // namespace

Result<std::string, AsciiError> table_text(std::span<const std::string> names,
                                           std::span<const std::vector<RecordValue>> columns,
                                           std::uint64_t nrow) {
  std::vector<char> letters;
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    // The letter follows the first cell's kind, not the column description.
    const RecordValue* first = nrow > 0 && !columns[col_idx].empty() ? &columns[col_idx][0] : nullptr;
    letters.push_back(export_letter(first).value_or('S'));
  }
  // Everything is checked before any text is made, so a refusal costs no
  // memory and writes nothing.
  std::unordered_set<std::string_view> seen;
  for (std::size_t col_idx = 0; col_idx < names.size(); ++col_idx) {
    if (std::string why = name_refusal(names[col_idx], col_idx == 0, seen); !why.empty()) {
      AsciiError e{AsciiError::Kind::BadName};
      e.column = quote_text(names[col_idx]);
      e.detail = std::move(why);
      return e;
    }
  }
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    const std::uint64_t rows = std::min<std::uint64_t>(nrow, columns[col_idx].size());
    for (std::uint64_t row = 0; row < rows; ++row) {
      if (std::string why = cell_refusal(columns[col_idx][row], letters[col_idx], col_idx == 0); !why.empty()) {
        AsciiError e{AsciiError::Kind::Unwritable};
        e.column = col_idx < names.size() ? names[col_idx] : std::string();
        e.row = row;
        e.detail = std::move(why);
        return e;
      }
    }
  }
  std::string out;
  for (std::size_t col_idx = 0; col_idx < names.size(); ++col_idx) {
    if (col_idx > 0) out += ' ';
    out += names[col_idx];
  }
  out += '\n';
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    if (col_idx > 0) out += ' ';
    out += letters[col_idx];
  }
  out += '\n';
  for (std::uint64_t row = 0; row < nrow; ++row) {
    for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
      if (col_idx > 0) out += ' ';
      // Callers hand nrow cells per column; a shorter column gives empty
      // texts rather than a read past its end.
      if (row < columns[col_idx].size()) append_cell_text(out, columns[col_idx][row]);
    }
    out += '\n';
  }
  return out;
}

Result<void, AsciiError> write_table_file(const std::string& path, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  Result<void, std::error_code> written = datafile::write_atomic(path, {bytes, text.size()});
  if (written) return Result<void, AsciiError>::ok();
  AsciiError e{AsciiError::Kind::Write};
  e.text = path;
  e.detail = written.error().message();
  return e;
}

}  // namespace qv::ascii
