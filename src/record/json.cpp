// JSON record text: the writer (RecordValue / TableRecord to text) and the
// parser (JsonParser, record::parse_json_record).
//
// Divided into: the writer; the debugging form; the parser's error texts; strings; values and
// numbers; arrays; objects.

#include "record/json.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/layout.h"
#include "record/subtable.h"
#include "util/utf8.h"
#include "util/format.h"

namespace qv {

// ---- writer ---------------------------------------------------------------

namespace {

// Only the signed/unsigned split matters, since both branches widen to 64 bits: a u8 of 65 is
// written 65 and not A.
template <class T>
void append_integer(std::string& out, T v) {
  // Widen so that u8 prints as a number, not a character.
  if constexpr (std::is_signed_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(v));
  }
}

template <class T>
void append_complex(std::string& out, const std::complex<T>& c) {
  // Both parts go out as doubles in one bracketed pair, so 1.5-2i is written [1.5, -2]. The space
  // after the comma is part of the format.
  out.push_back('[');
  record::append_json_float(out, static_cast<double>(c.real()));
  out += ", ";
  record::append_json_float(out, static_cast<double>(c.imag()));
  out.push_back(']');
}

// One scalar or array element, written the same way in both places.
template <class T>
void append_scalar(std::string& out, const T& v) {
  // The bool test has to come before the integral one, because bool is an integral type and would
  // otherwise be written as 1 or 0. BoolElem, the element type of Bool arrays, shares the branch
  // through an explicit conversion.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, BoolElem>) {
    out += static_cast<bool>(v) ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    append_integer(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // A float is widened before it is written, so the digits are the shortest that identify the
    // double: 0.1f comes out as 0.10000000149011612.
    record::append_json_float(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::complex<float>> ||
                       std::is_same_v<T, std::complex<double>>) {
    append_complex(out, v);
  } else {
    // A type that none of the branches covers stops the build here, so a new value kind can't slip
    // into the text in some accidental form.
    static_assert(std::is_same_v<T, std::string>);
    record::append_json_string(out, v);
  }
}

// Declared ahead because append_value and append_record call each other: a field can hold a record
// whose fields are values again. The same `dir` travels down to every level.
void append_record(std::string& out, const TableRecord& record,
                   std::optional<std::string_view> dir);

// The elements are written as one flat list in stored order, and the axes are given only by the
// shape. A 2 by 3 array becomes {"shape":[2,3],"array":[1,2,3,4,5,6]}, never nested brackets.
void append_array(std::string& out, const ArrayValue& array) {
  out += "{\"shape\":[";
  for (std::size_t axis_idx = 0; axis_idx < array.shape.size(); ++axis_idx) {
    if (axis_idx > 0) out.push_back(',');
    append_integer(out, array.shape[axis_idx]);
  }
  out += "],\"array\":[";
  std::visit(
      [&out](const auto& elements) {
        bool first = true;
        for (const auto& e : elements) {
          if (!first) out.push_back(',');
          first = false;
          append_scalar(out, e);
        }
      },
      static_cast<const ArrayDataVariant&>(array.data));
  out += "]}";
}

void append_value(std::string& out, const RecordValue& value,
                  std::optional<std::string_view> dir) {
  std::visit(
      [&](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TableRecord>) {
          append_record(out, v, dir);
        } else if constexpr (std::is_same_v<T, TableRef>) {
          // This tests whether a directory was given, not whether it has any text: an empty
          // directory still takes the "Table: " form. Without one, the path is written as stored,
          // with no prefix.
          if (dir) {
            record::append_json_string(out, "Table: " + record::resolve_subtable(v.path, *dir));
          } else {
            record::append_json_string(out, v.path);
          }
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          append_array(out, v);
        } else {
          append_scalar(out, v);
        }
      },
      static_cast<const RecordValueVariant&>(value));
}

void append_record(std::string& out, const TableRecord& record,
                   std::optional<std::string_view> dir) {
  out.push_back('{');
  // Names and values are parallel lists. Stopping at the shorter one keeps both subscripts in
  // range, and whatever the longer one has beyond that is not written.
  const std::size_t n = std::min(record.desc.fields.size(), record.values.size());
  for (std::size_t field_idx = 0; field_idx < n; ++field_idx) {
    if (field_idx > 0) out.push_back(',');
    record::append_json_string(out, record.desc.fields[field_idx].name);
    out.push_back(':');
    append_value(out, record.values[field_idx], dir);
  }
  out.push_back('}');
}

}  // namespace

std::string RecordValue::to_json_string_ctx(std::optional<std::string_view> dir) const {
  std::string out;
  append_value(out, *this, dir);
  return out;
}

std::string TableRecord::to_json_string_ctx(std::optional<std::string_view> dir) const {
  std::string out;
  append_record(out, *this, dir);
  return out;
}

// ---- debugging form -------------------------------------------------------

namespace {

// The float rule, with ".0" added to integral values so that a float never
// reads as an integer.
void append_debug_float(std::string& out, double v) {
  // `out` already holds earlier text, so the search for a point must begin where this number does.
  // In Complex(1.5, 2.0) the point of 1.5 would otherwise be found and the second part would stay
  // 2.
  const std::size_t start = out.size();
  record::append_json_float(out, v);
  // Infinities and NaN are left alone, or they would read inf.0 and nan.0. Exponents need no check
  // because the float rule writes positionally: 1e23 becomes a 1, 23 zeros and then .0.
  if (std::isfinite(v) && out.find('.', start) == std::string::npos) out += ".0";
}

}  // namespace

std::string record::debug_form(const RecordValue& value) {
  // Indexed by the variant's alternative number, so the names must stand in the same order as the
  // alternatives of RecordValueVariant. Adding or moving an alternative there means changing this
  // list too.
  static constexpr const char* kNames[] = {
      "Bool",   "UChar",   "Short",    "UShort", "Int",    "UInt",  "Int64", "Float",
      "Double", "Complex", "DComplex", "String", "Record", "Table", "Array"};
  std::string out = kNames[value.index()];
  out.push_back('(');
  std::visit(
      [&](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          append_integer(out, v);
        } else if constexpr (std::is_floating_point_v<T>) {
          append_debug_float(out, static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::complex<float>> ||
                             std::is_same_v<T, std::complex<double>>) {
          append_debug_float(out, static_cast<double>(v.real()));
          out += ", ";
          append_debug_float(out, static_cast<double>(v.imag()));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The {:?} form quotes and escapes by the rules of fmt, not by those of
          // append_json_string, so this text is for reading and is not meant to be parsed as JSON.
          fmt::format_to(std::back_inserter(out), "{:?}", v);
        } else if constexpr (std::is_same_v<T, TableRef>) {
          fmt::format_to(std::back_inserter(out), "{:?}", v.path);
        } else if constexpr (std::is_same_v<T, TableRecord>) {
          // No directory is passed, so tables inside a record show their stored paths, just as a
          // Table value does on its own.
          append_record(out, v, std::nullopt);
        } else {
          append_array(out, v);
        }
      },
      static_cast<const RecordValueVariant&>(value));
  out.push_back(')');
  return out;
}

// ---- parser: error texts --------------------------------------------------

namespace {

RecordError fail(std::string text) { return RecordError::msg(std::move(text)); }

// Vertical tab and form feed count as blanks here, though the JSON grammar does not list them. The
// set is spelled out, so the result does not depend on the locale as std::isspace would.
bool is_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes back the level that JsonParser::enter() counted, on whichever path the function is left,
// including the early returns inside the QV_ macros. It does not count up itself, so it must be
// created right after a successful enter(), once for each.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {}
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

void JsonParser::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// "JSON: expected `c`, found end" or "... found `x`", x being the whole
// character at the cursor (an undecodable byte shows as U+FFFD).
RecordError JsonParser::expected_found(char expected) const {
  if (at_end()) return fail(fmt::format("JSON: expected `{}`, found end", expected));
  const record::Utf8Char c = record::decode_utf8(text_, pos_);
  const std::string found = c.valid ? std::string(text_.substr(pos_, c.len)) : "\xEF\xBF\xBD";
  return fail(fmt::format("JSON: expected `{}`, found `{}`", expected, found));
}

// `what` followed by None at the end of the text, else Some(<byte value>).
RecordError JsonParser::found_byte(std::string_view what) const {
  if (at_end()) return fail(fmt::format("{}None", what));
  // The byte is shown as a number: a stray `}` gives Some(125). The unsigned cast keeps bytes
  // above 0x7F positive and makes fmt print a number and not a character.
  return fail(fmt::format("{}Some({})", what, static_cast<unsigned char>(text_[pos_])));
}

// Counts one more open object or array; the caller closes it with a
// DepthGuard.  Deep nesting would otherwise exhaust the stack.
Result<void, RecordError> JsonParser::enter() {
  // Objects and arrays share this counter, so they add up to one nesting depth. It is raised
  // before the comparison, which lets exactly kMaxJsonNesting levels be open and refuses the next
  // one.
  ++depth_;
  if (depth_ > record::kMaxJsonNesting) {
    return fail(fmt::format("JSON: nesting deeper than {} levels", record::kMaxJsonNesting));
  }
  return {};
}

// ---- parser: strings ------------------------------------------------------

Result<std::string, RecordError> JsonParser::parse_string() {
  if (at_end() || text_[pos_] != '"') return expected_found('"');
  ++pos_;
  std::string out;
  // Each turn consumes one whole character or one escape. Every read is preceded by an end check,
  // so the cursor never passes the end of the text.
  for (;;) {
    if (at_end()) return fail("JSON: unterminated string");
    const record::Utf8Char c = record::decode_utf8(text_, pos_);
    // The text is meant to be UTF-8; a string made of anything else would be
    // stored as a value no reader accepts, so it is refused here.
    if (!c.valid) return fail("JSON: invalid UTF-8");
    // Kept so that the original bytes can be copied unchanged further down, after the cursor has
    // moved past the character.
    const std::uint64_t start = pos_;
    pos_ += c.len;
    const char32_t cp = c.code_point;
    if (cp == '"') return out;
    if (cp == '\n' || cp == '\r') return fail("JSON: newline in string");
    // The test looks at the code point, not the byte. The bytes 0x80 to 0x9F also occur inside
    // ordinary characters (U+00C0 is C3 80), and those must pass. The writer escapes this same
    // range, so its strings never run into this error. Line breaks are caught just before to get a
    // text of their own.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return fail("JSON: unescaped control char in string");
    }
    if (cp != '\\') {
      out.append(text_.substr(start, c.len));
      continue;
    }
    if (at_end()) return fail("JSON: bad escape");
    // One byte is enough here because every known escape letter is ASCII. The lead byte of a
    // longer character falls to the default case and fails.
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // The subtraction cannot wrap, since the cursor is at most at the end of the text. The
        // check also ensures that the substring below has its full four bytes.
        if (text_.size() - pos_ < 4) return fail("JSON: bad \\u escape");
        const std::string_view hex = text_.substr(pos_, 4);
        // Four bytes that cut a multi-byte character are not text at all.
        if (!valid_utf8(hex)) return fail("JSON: bad \\u");
        // Hexadecimal digits in either case, with an optional leading plus.
        std::size_t digit_idx = hex[0] == '+' ? 1 : 0;
        char32_t unit = 0;
        for (; digit_idx < hex.size(); ++digit_idx) {
          const char h = hex[digit_idx];
          char32_t d = 0;
          if (is_digit(h)) {
            d = static_cast<char32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            d = static_cast<char32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            d = static_cast<char32_t>(h - 'A' + 10);
          } else {
            return fail("JSON: bad \\u hex");
          }
          unit = unit * 16 + d;
        }
        pos_ += 4;
        // Surrogates are not combined into pairs: each appends nothing.
        if (unit < 0xD800 || unit > 0xDFFF) record::append_utf8(out, unit);
        break;
      }
      default:
        return fail("JSON: unknown escape");
    }
  }
}

// ---- parser: values and numbers -------------------------------------------

Result<RecordValue, RecordError> JsonParser::parse_value() {
  // The first byte after the blanks alone decides which parser runs, and each of those leaves the
  // cursor just behind what it read. Objects and arrays come back here for their members, which is
  // the recursion enter() bounds.
  skip_whitespace();
  if (at_end()) return found_byte("JSON: unexpected value start ");
  const char c = text_[pos_];
  if (c == '"') {
    QV_ASSIGN_OR_RETURN(std::string s, parse_string());
    return RecordValue(std::in_place_type<std::string>, std::move(s));
  }
  // These words must be tried before the number branch: -inf starts with a minus sign, and
  // parse_number would take just the "-" and fail. Near the end of the text substr gives a shorter
  // piece, which simply doesn't match.
  if (earlier_cells_) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (const auto& [word, v] : {std::pair<std::string_view, double>{"inf", kInf}, {"-inf", -kInf},
                                  {"NaN", std::numeric_limits<double>::quiet_NaN()}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return RecordValue(v);
      }
    }
  }
  // A number has to start with a digit or a minus sign. Text such as +1 or .5 is refused as a
  // value start, although the token rules behind parse_number would accept .5.
  if (c == '-' || is_digit(c)) return parse_number();
  if (c == 't') return parse_literal("true", RecordValue(true));
  if (c == 'f') return parse_literal("false", RecordValue(false));
  if (c == 'n') return parse_literal("null", RecordValue(std::in_place_type<std::string>));
  if (c == '{') {
    QV_ASSIGN_OR_RETURN(TableRecord sub, parse_object());
    return RecordValue(std::in_place_type<TableRecord>, std::move(sub));
  }
  if (c == '[') return parse_array();
  return found_byte("JSON: unexpected value start ");
}

Result<RecordValue, RecordError> JsonParser::parse_literal(std::string_view word,
                                                           RecordValue value) {
  // Only the word's own length is compared. In `truex` the literal is accepted, and the caller
  // then fails on the x, where it wants a comma or a closing bracket.
  if (text_.substr(pos_, word.size()) != word) {
    return fail(fmt::format("JSON: expected `{}`", word));
  }
  pos_ += word.size();
  return value;
}

Result<RecordValue, RecordError> JsonParser::parse_number() {
  // All characters that can occur in a number are taken as one token, without regard to order.
  // Thus 1-2 is judged as a whole and fails as a bad int, instead of being read as 1 with
  // something left over.
  const std::uint64_t start = pos_;
  while (pos_ < text_.size() && record::is_number_char(text_[pos_])) ++pos_;
  const std::string_view token = text_.substr(start, pos_ - start);
  // Parsed before the special cases because they need the outcome as well as the token. For "-0"
  // this gives the integer 0, whose sign is already lost, so that case goes by the token's text.
  auto number = record::parse_json_number(token);
  // The float rule wrote -0 for negative zero only: no integer is written so.
  if (earlier_cells_ && token == "-0") return RecordValue(-0.0);
  if (!number && earlier_cells_ && number.error() == record::JsonNumberError::BadInt) {
    // The float rule wrote integral doubles as integers, past 64 bits too.
    double v = 0;
    // A token that failed as an integer has no point or exponent, so this sees only digits and
    // signs. 9223372036854775808, one past the Int64 range, becomes a double; 1-2 stops at the
    // second sign and remains a bad int, as does a value too large for a double.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec == std::errc() && end == token.data() + token.size()) return RecordValue(v);
  }
  if (!number) {
    return fail(number.error() == record::JsonNumberError::BadInt ? "JSON: bad int"
                                                                  : "JSON: bad float");
  }
  // The spelling decides, not the value: 1.0 and 1e2 stay Double although they are whole numbers.
  if (!number->is_integer) return RecordValue(number->real);
  const std::int64_t v = number->integer;
  // The narrowest fitting type is chosen: 2147483647 becomes Int and 2147483648 becomes Int64.
  if (v >= std::numeric_limits<std::int32_t>::min() &&
      v <= std::numeric_limits<std::int32_t>::max()) {
    return RecordValue(static_cast<std::int32_t>(v));
  }
  return RecordValue(v);
}

// ---- parser: arrays -------------------------------------------------------

namespace {

// The elements of an array as they are parsed, gathered by the kind of the
// first one.  A later element of another kind only marks the array mixed: the
// error is reported once the array has been read to its end.
class ArrayBuilder {
 public:
  explicit ArrayBuilder(bool numbers_as_one) : numbers_as_one_(numbers_as_one) {}

  void add(RecordValue&& v) {
    const Kind kind = kind_of(v);
    // Taken only for earlier cells, when an integer meets a float in either order. For [1,2.5,3]
    // the 1 is stored as an integer; 2.5 turns it into 1.0, switches the kind to Float and goes on
    // to the switch below; 3 is then appended as 3.0. The result is the Double array 1, 2.5, 3.
    if (numbers_as_one_ && count_ > 0 && !mixed_ && kind != kind_ && is_number(kind) && is_number(kind_)) {
      // Integers beside floats: all of them floats.
      if (kind_ == Kind::Integer) {
        for (const std::int64_t i : ints_) reals_.push_back(static_cast<double>(i));
        ints_.clear();
        kind_ = Kind::Float;
      }
      // An integer joining floats is finished here. Going on would compare its kind with Float and
      // mark the array mixed. A float needs no such treatment, as its kind now matches.
      if (kind == Kind::Integer) {
        const auto* narrow = v.get_if<std::int32_t>();
        reals_.push_back(narrow ? *narrow : static_cast<double>(*v.get_if<std::int64_t>()));
        ++count_;
        return;
      }
    }
    if (count_ == 0) kind_ = kind;
    ++count_;
    if (kind != kind_) mixed_ = true;
    // Once mixed, elements are no longer stored, but they are still counted above, so the length
    // limit in parse_array keeps working.
    if (mixed_) return;
    switch (v.kind()) {
      case RecordValue::Int: ints_.push_back(*v.get_if<std::int32_t>()); break;
      case RecordValue::Int64:
        ints_.push_back(*v.get_if<std::int64_t>());
        // A single wide element makes the whole array 64-bit: [1,3000000000] becomes an Int64
        // array.
        wide_ = true;
        break;
      case RecordValue::Double: reals_.push_back(*v.get_if<double>()); break;
      case RecordValue::String: strings_.push_back(std::move(*v.get_if<std::string>())); break;
      case RecordValue::Bool: bools_.emplace_back(*v.get_if<bool>()); break;
      default: break;  // records and arrays are dropped
    }
  }

  // Moves the gathered elements out, so it can be called only once, after the last add().
  Result<RecordValue, RecordError> finish() {
    if (mixed_) return fail("JSON: mixed-type array in keyword");
    ArrayValue array;
    switch (count_ == 0 ? Kind::Other : kind_) {
      case Kind::Integer:
        if (wide_) {
          array.data = std::move(ints_);
        } else {
          // Every value is within the i32 range (none came as Int64).
          std::vector<std::int32_t> narrow(ints_.size());
          for (std::size_t i = 0; i < ints_.size(); ++i) {
            narrow[i] = static_cast<std::int32_t>(ints_[i]);
          }
          array.data = std::move(narrow);
        }
        break;
      case Kind::Float: array.data = std::move(reals_); break;
      case Kind::String: array.data = std::move(strings_); break;
      case Kind::Bool: array.data = std::move(bools_); break;
      // An empty array has no element to take a type from and becomes a String array of length 0.
      // Arrays of records or of arrays arrive here too, with their elements dropped.
      case Kind::Other: array.data = std::vector<std::string>{}; break;
    }
    // The length comes from the stored data, not from count_, which also includes dropped
    // elements. The cast loses nothing because parse_array stops at the 32-bit limit.
    array.shape.push_back(static_cast<std::uint32_t>(array.data.size()));
    return RecordValue(std::in_place_type<ArrayValue>, std::move(array));
  }

  std::uint64_t count() const { return count_; }

 private:
  enum class Kind { Integer, Float, String, Bool, Other };
  static bool is_number(Kind k) { return k == Kind::Integer || k == Kind::Float; }

  static Kind kind_of(const RecordValue& v) {
    switch (v.kind()) {
      case RecordValue::Int:
      case RecordValue::Int64: return Kind::Integer;
      case RecordValue::Double: return Kind::Float;
      case RecordValue::String: return Kind::String;
      case RecordValue::Bool: return Kind::Bool;
      default: return Kind::Other;
    }
  }

  bool numbers_as_one_ = false;
  Kind kind_ = Kind::Other;
  std::uint64_t count_ = 0;
  bool mixed_ = false;
  bool wide_ = false;  // some integer needed 64 bits
  // Holds Int and Int64 elements alike until finish() picks the width, so a wide element arriving
  // late needs no conversion of the earlier ones.
  std::vector<std::int64_t> ints_;
  std::vector<double> reals_;
  std::vector<std::string> strings_;
  std::vector<BoolElem> bools_;
};

}  // namespace

Result<RecordValue, RecordError> JsonParser::parse_array() {
  if (at_end() || text_[pos_] != '[') return expected_found('[');
  QV_TRY(enter());
  DepthGuard guard(depth_);
  ++pos_;
  ArrayBuilder builder(earlier_cells_);
  skip_whitespace();
  // Checked before the loop because parse_value would refuse the bracket as the start of a value.
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
    return builder.finish();
  }
  for (;;) {
    QV_ASSIGN_OR_RETURN(RecordValue element, parse_value());
    builder.add(std::move(element));
    // The shape holds 32-bit axis lengths.
    if (builder.count() > std::numeric_limits<std::uint32_t>::max()) {
      return fail("JSON: array longer than 4294967295 elements");
    }
    skip_whitespace();
    if (at_end()) return found_byte("JSON: expected `,` or `]` in array, found ");
    if (text_[pos_] == ']') {
      ++pos_;
      break;
    }
    if (text_[pos_] != ',') return found_byte("JSON: expected `,` or `]` in array, found ");
    ++pos_;
    skip_whitespace();
    // A comma right before the closing bracket is accepted.
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      break;
    }
  }
  // A mixed array is reported only now, so a syntax error further along wins: [1,"a" fails for its
  // missing bracket, not for its types.
  return builder.finish();
}

// ---- parser: objects ------------------------------------------------------

Result<TableRecord, RecordError> JsonParser::parse_object() {
  if (at_end() || text_[pos_] != '{') return expected_found('{');
  QV_TRY(enter());
  DepthGuard guard(depth_);
  ++pos_;
  TableRecord record;
  skip_whitespace();
  if (!at_end() && text_[pos_] == '}') {
    ++pos_;
    return record;
  }
  for (;;) {
    skip_whitespace();
    QV_ASSIGN_OR_RETURN(std::string name, parse_string());
    skip_whitespace();
    if (at_end() || text_[pos_] != ':') return expected_found(':');
    ++pos_;
    QV_ASSIGN_OR_RETURN(RecordValue value, parse_value());
    // Appended, not set: a name given twice gives two fields.
    QV_TRY(record.append(name, std::move(value)));
    skip_whitespace();
    // After a comma the loop demands another name, so {"a":1,} fails with a quote expected and `}`
    // found. Arrays are more lenient about a last comma.
    if (!at_end() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return record;
    }
    return found_byte("JSON: expected `,` or `}` in object, found ");
  }
}

namespace {

Result<TableRecord, RecordError> parse_record_text(std::string_view text, bool earlier_cells) {
  // The parser only views the text, which must stay alive during the call. Names and strings are
  // built as strings of their own, so the finished record does not refer back to it.
  JsonParser parser(text, earlier_cells);
  // parse_object, unlike parse_value, does not skip blanks before its opening brace, so leading
  // ones have to be passed here.
  parser.skip_whitespace();
  QV_ASSIGN_OR_RETURN(TableRecord record, parser.parse_object());
  parser.skip_whitespace();
  if (!parser.at_end()) return fail("trailing JSON after object");
  return record;
}

}  // namespace

Result<TableRecord, RecordError> record::parse_json_record(std::string_view text) {
  return parse_record_text(text, false);
}

Result<TableRecord, RecordError> record::parse_earlier_cell_json(std::string_view text) {
  return parse_record_text(text, true);
}

}  // namespace qv
