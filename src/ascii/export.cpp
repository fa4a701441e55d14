// Writing ASCII table text: the letter of an exported column, the text of
// each cell, the diagnostic form of values the format cannot carry, and the
// atomic write of the whole text.
#include <charconv>
#include <complex>
#include <cstdint>
#include <string>
#include <system_error>

#include "ascii/ascii.h"
#include "datafile/datafile.h"
#include "types/data_type.h"
#include "util/numeric.h"
#include "util/quote.h"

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

char export_letter(const RecordValue* first) {
  if (first == nullptr) return 'S';
  switch (first->kind()) {
    case RecordValue::UChar:
    case RecordValue::UShort:
    case RecordValue::Int:
    case RecordValue::Int64: return 'I';
    case RecordValue::Float: return 'R';
    case RecordValue::Double: return 'D';
    case RecordValue::Complex:
    case RecordValue::DComplex: return 'X';
    default: return 'S';
  }
}

void append_cell_text(std::string& out, const RecordValue& cell) {
  switch (cell.kind()) {
    case RecordValue::UChar:
    case RecordValue::UShort:
    case RecordValue::Int:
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
    case RecordValue::Short:
    case RecordValue::UInt:
    case RecordValue::Record:
    case RecordValue::Array: append_diagnostic(out, cell); break;
  }
}

std::string table_text(std::span<const std::string> names,
                       std::span<const std::vector<RecordValue>> columns, std::uint64_t nrow) {
  std::string out;
  for (std::size_t col_idx = 0; col_idx < names.size(); ++col_idx) {
    if (col_idx > 0) out += ' ';
    out += names[col_idx];
  }
  out += '\n';
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    if (col_idx > 0) out += ' ';
    // The letter follows the first cell's kind, not the column description.
    out += export_letter(nrow > 0 && !columns[col_idx].empty() ? &columns[col_idx][0] : nullptr);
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
