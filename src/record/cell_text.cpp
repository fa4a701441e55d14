// The stored text of record cells (see cell_text.h): the writer, the reader
// of its typed form, and the reader of the plain JSON text of earlier builds.
#include "record/cell_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/json.h"
#include "record/layout.h"
#include "util/format.h"
#include "util/utf8.h"

namespace qv::record {

namespace {

// The names of the value kinds, in RecordValue::Kind order; an array's is
// "Array" followed by its element kind's name (ArrayData::Kind order, the
// same names as far as String).
constexpr std::array<std::string_view, 15> kKindNames = {
    "Bool", "UChar", "Short", "UShort", "Int", "UInt", "Int64", "Float",
    "Double", "Complex", "DComplex", "String", "Record", "Table", "Array",
};
// The typed form opens with this word and the JSON text with an opening brace, so
// record_from_cell_text can tell them apart by the first byte. It must stay spelled like the
// Record entry of kKindNames, which put_value writes before a nested record.
constexpr std::string_view kCellPrefix = "Record";

// The NaN every quiet NaN of a computation is, written as "nan"; any other
// NaN keeps its bits.
template <class F>
using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
// The comparison with this is on all bits, sign included: a float NaN with the sign bit set does
// not match and is written as "nan:ffc00000".
template <class F>
constexpr Bits<F> kQuietNan = static_cast<Bits<F>>(sizeof(F) == 4 ? 0x7fc00000ULL : 0x7ff8000000000000ULL);

// Scalars hold bool and arrays hold BoolElem; both share the "true" and "false" text.
template <class T>
constexpr bool kIsBool = std::is_same_v<T, bool> || std::is_same_v<T, BoolElem>;
template <class T>
constexpr bool kIsComplex = std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;

// ---- writer ---------------------------------------------------------------
//
// Written to a std::string, or to a TextLength that only counts.

struct TextLength {
  using value_type = char;
  // Bytes counted so far. It has the same width as the limit arithmetic in text_bound.
  std::uint64_t n = 0;
  // Together with value_type this is what std::back_inserter needs, so the fmt::format_to calls
  // below count their output without storing it.
  void push_back(char) { ++n; }
  void append(const char* from, const char* to) { n += static_cast<std::uint64_t>(to - from); }
  TextLength& operator+=(std::string_view text) {
    n += text.size();
    return *this;
  }
};

template <class Out>
void put_string(Out& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

template <class Out, class F>
void put_real(Out& out, F v) {
  // NaN and infinity are handled before to_chars, whose text for a NaN would not carry its exact
  // bits.
  if (std::isnan(v)) {
    const auto bits = std::bit_cast<Bits<F>>(v);
    if (bits == kQuietNan<F>) {
      out += "nan";
    } else {
      fmt::format_to(std::back_inserter(out), "nan:{:x}", bits);
    }
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::array<char, 64> buf{};
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // value of type F, so a float stays a float: 0.1f is written "0.1". The buffer has ample room
  // for that form.
  const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), written.ptr);
}

// The payload of a scalar: what stands between the parentheses of a field,
// and an array element (a complex element in parentheses of its own).
template <class Out, class T>
void put_payload(Out& out, const T& v) {
  if constexpr (kIsBool<T>) {
    out += static_cast<bool>(v) ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // A UChar comes out as a number, since fmt treats unsigned char as an integer: 65 gives "65",
    // not "A".
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    put_real(out, v);
  } else if constexpr (kIsComplex<T>) {
    put_real(out, v.real());
    out.push_back(',');
    put_real(out, v.imag());
  } else {
    static_assert(std::is_same_v<T, std::string>);
    put_string(out, v);
  }
}

template <class Out>
void put_record(Out& out, const TableRecord& record);

// An Int array of shape [2,1] holding 5 and 7 is written as ArrayInt([2,1],[5,7]). The shape
// stands first and the elements follow as one flat list in stored order.
template <class Out>
void put_array(Out& out, const ArrayValue& array) {
  out += kKindNames[RecordValue::Array];
  out += kKindNames[array.data.kind()];
  out += "([";
  for (std::size_t axis = 0; axis < array.shape.size(); ++axis) {
    if (axis > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", array.shape[axis]);
  }
  out += "],[";
  std::visit(
      [&out](const auto& elements) {
        using T = typename std::decay_t<decltype(elements)>::value_type;
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i > 0) out.push_back(',');
          // The comma also parts the two halves of a complex number, so each element needs its own
          // parentheses: (1,2),(3,4) is two elements.
          if constexpr (kIsComplex<T>) out.push_back('(');
          put_payload(out, elements[i]);
          if constexpr (kIsComplex<T>) out.push_back(')');
        }
      },
      static_cast<const ArrayDataVariant&>(array.data));
  out += "])";
}

template <class Out>
void put_value(Out& out, const RecordValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TableRecord>) {
          out += kKindNames[RecordValue::Record];
          put_record(out, v);
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          put_array(out, v);
        } else if constexpr (std::is_same_v<T, TableRef>) {
          out += kKindNames[RecordValue::Table];
          out.push_back('(');
          put_string(out, v.path);
          out.push_back(')');
        } else {
          // The name is looked up by the variant's kind, so the order of kKindNames must match
          // RecordValue::Kind or values would be written under the wrong type.
          out += kKindNames[value.kind()];
          out.push_back('(');
          put_payload(out, v);
          out.push_back(')');
        }
      },
      static_cast<const RecordValueVariant&>(value));
}

template <class Out>
void put_record(Out& out, const TableRecord& record) {
  out.push_back('{');
  // Stops at the shorter of the two lists, so a record whose description and values differ in
  // length never indexes past either. text_bound uses the same minimum.
  const std::size_t n = std::min(record.desc.fields.size(), record.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    // A record with one Int field a of value 5 is written in full as Record{"a":Int(5)}.
    put_string(out, record.desc.fields[i].name);
    out.push_back(':');
    put_value(out, record.values[i]);
  }
  out.push_back('}');
}

// ---- reader of the typed form -----------------------------------------------

class TypedReader {
 public:
  // Only a view is kept, so the caller's text must outlive the reader.
  explicit TypedReader(std::string_view text) : text_(text) {}

  // Meant for one call per reader: a failed parse leaves depth_ and the cursor where they stood.
  Result<TableRecord, RecordError> cell() {
    if (!text_.starts_with(kCellPrefix)) return fail("expected `Record`");
    pos_ = kCellPrefix.size();
    QV_ASSIGN_OR_RETURN(TableRecord record, read_record());
    // The whole text must be used up; even a trailing blank is refused.
    if (pos_ != text_.size()) return fail("unexpected text after the record");
    return record;
  }

 private:
  // The offset is that of the cursor, so an error raised after a token was scanned points just
  // past that token.
  RecordError fail(std::string_view what) const { return RecordError::msg(fmt::format("{} at byte {}", what, pos_)); }

  // Leaves the cursor alone on a mismatch, so callers can probe for an optional character such as
  // a comma or a closing bracket.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  Result<void, RecordError> expect(char c) {
    if (take(c)) return {};
    return fail(fmt::format("expected `{}`", c));
  }

  // The longest run of bytes satisfying `in` at the cursor.
  template <class Pred>
  std::string_view run(Pred in) {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && in(text_[pos_])) ++pos_;
    return text_.substr(from, pos_ - from);
  }
  // ASCII ranges are spelled out so that the locale has no say. In Int(5) the word is "Int",
  // because the parenthesis ends the run.
  std::string_view word() {
    return run([](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  }

  Result<std::string, RecordError> read_string() {
    QV_TRY(expect('"'));
    std::string out;
    while (true) {
      const std::string_view plain = run([](char c) { return c != '"' && c != '\\'; });
      out.append(plain);
      if (pos_ >= text_.size()) return fail("unterminated string");
      // The run stopped at a quote or a backslash, and this step consumes it: a quote ends the
      // string, a backslash falls through to the escape below.
      if (text_[pos_++] == '"') return out;
      if (pos_ >= text_.size()) return fail("unterminated string");
      const char escaped = text_[pos_++];
      if (escaped == '"' || escaped == '\\') {
        out.push_back(escaped);
        continue;
      }
      unsigned code = 0;
      const char* hex = text_.data() + pos_;
      // The length is checked before from_chars is given hex + 4, which would otherwise reach past
      // the end of the text.
      const bool four = escaped == 'u' && text_.size() - pos_ >= 4;
      if (!four || std::from_chars(hex, hex + 4, code, 16).ptr != hex + 4 || code > 0xff) {
        return fail("bad escape in string");
      }
      pos_ += 4;
      out.push_back(static_cast<char>(code));
    }
  }

  template <class T>
  Result<T, RecordError> read_payload() {
    if constexpr (kIsBool<T>) {
      const std::string_view w = word();
      if (w == "true") return T(true);
      if (w == "false") return T(false);
      return fail("expected `true` or `false`");
    } else if constexpr (std::is_integral_v<T>) {
      // The run takes every digit and minus sign, and the parse must then consume all of it: "1-2"
      // fails. from_chars also checks the range of T, so 300 fails as a UChar and -1 as any
      // unsigned type.
      const std::string_view token = run([](char c) { return c == '-' || (c >= '0' && c <= '9'); });
      T v{};
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (token.empty() || ec != std::errc() || end != token.data() + token.size()) {
        return fail(fmt::format("bad integer `{}`", token));
      }
      return v;
    } else if constexpr (std::is_floating_point_v<T>) {
      // Letters and the colon belong to the token so that "nan:7fc00001" and "1e+20" are taken
      // whole. The comma does not, which lets a complex number be read as two reals.
      const std::string_view token = run([](char c) {
        return c == '-' || c == '+' || c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
      });
      if (token == "nan") return std::bit_cast<T>(kQuietNan<T>);
      if (token == "inf") return std::numeric_limits<T>::infinity();
      if (token == "-inf") return -std::numeric_limits<T>::infinity();
      T v{};
      if (token.starts_with("nan:")) {
        Bits<T> bits = 0;
        const std::string_view hex = token.substr(4);
        const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
        v = std::bit_cast<T>(bits);
        // The bits must really be a NaN: "nan:3f800000" holds the bits of 1.0f and is refused, so
        // this form cannot smuggle in an ordinary number. Digits that overflow the width of T are
        // refused as well.
        if (!hex.empty() && ec == std::errc() && end == hex.data() + hex.size() && std::isnan(v)) return v;
      } else if (!token.empty() && token.front() != '+') {
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && end == token.data() + token.size()) return v;
      }
      return fail(fmt::format("bad number `{}`", token));
    } else if constexpr (kIsComplex<T>) {
      using F = typename T::value_type;
      QV_ASSIGN_OR_RETURN(F re, read_payload<F>());
      QV_TRY(expect(','));
      QV_ASSIGN_OR_RETURN(F im, read_payload<F>());
      return T(re, im);
    } else {
      static_assert(std::is_same_v<T, std::string>);
      return read_string();
    }
  }

  // A scalar of kind T in parentheses.
  template <class T>
  Result<RecordValue, RecordError> read_scalar() {
    QV_TRY(expect('('));
    QV_ASSIGN_OR_RETURN(T v, read_payload<T>());
    QV_TRY(expect(')'));
    // The alternative is named outright, so the value keeps exactly the kind its text gave and no
    // conversion picks another.
    return RecordValue(std::in_place_type<T>, std::move(v));
  }

  template <class T>
  Result<RecordValue, RecordError> read_array() {
    QV_TRY(expect('('));
    QV_TRY(expect('['));
    ArrayValue array;
    // An empty list is settled here. Inside the loop a comma must be followed by another entry, so
    // "[1,]" fails on an empty token.
    if (!take(']')) {
      do {
        QV_ASSIGN_OR_RETURN(std::uint32_t axis, read_payload<std::uint32_t>());
        array.shape.push_back(axis);
      } while (take(','));
      QV_TRY(expect(']'));
    }
    QV_TRY(expect(','));
    QV_TRY(expect('['));
    std::vector<T> elements;
    if (!take(']')) {
      do {
        if constexpr (kIsComplex<T>) QV_TRY(expect('('));
        QV_ASSIGN_OR_RETURN(T e, read_payload<T>());
        if constexpr (kIsComplex<T>) QV_TRY(expect(')'));
        elements.push_back(std::move(e));
      } while (take(','));
      QV_TRY(expect(']'));
    }
    QV_TRY(expect(')'));
    // Elements are collected first and counted afterwards: shape [2,3] needs exactly 6 of them. A
    // shape without a usable product is refused too.
    const std::optional<std::uint64_t> count = shape_product(array.shape);
    if (!count || *count != elements.size()) {
      return fail(fmt::format("an array of shape [{}] with {} elements", fmt::join(array.shape, ","), elements.size()));
    }
    array.data = ArrayData(std::move(elements));
    return RecordValue(std::move(array));
  }

  // Calls f(T{}) for the payload type of the kind named `name` (scalar or
  // array element); nothing for Record, Table and unknown names.
  template <class F>
  static std::optional<Result<RecordValue, RecordError>> by_kind(std::string_view name, F&& f) {
    using Types = std::tuple<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
                             float, double, std::complex<float>, std::complex<double>, std::string>;
    // Stays empty when no name matches, which tells the caller apart an unknown kind from a known
    // kind whose payload failed to parse.
    std::optional<Result<RecordValue, RecordError>> out;
    // The I-th type goes with the I-th name, so Types must follow the first twelve entries of
    // kKindNames. The fold stops at the first match, so f runs at most once; its argument serves
    // only to carry the type.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((name == kKindNames[I] ? (out.emplace(f(std::tuple_element_t<I, Types>{})), true) : false) || ...);
    }(std::make_index_sequence<std::tuple_size_v<Types>>{});
    return out;
  }

  Result<RecordValue, RecordError> read_value() {
    // Kept so that the error for an unknown kind points at the start of the word, not its end.
    const std::size_t at = pos_;
    const std::string_view kind = word();
    if (kind == kKindNames[RecordValue::Record]) {
      QV_ASSIGN_OR_RETURN(TableRecord sub, read_record());
      return RecordValue(std::move(sub));
    }
    if (kind == kKindNames[RecordValue::Table]) {
      QV_TRY(expect('('));
      QV_ASSIGN_OR_RETURN(std::string path, read_string());
      QV_TRY(expect(')'));
      return RecordValue(TableRef{std::move(path)});
    }
    const std::string_view array_prefix = kKindNames[RecordValue::Array];
    // "ArrayInt" is looked up as "Int". "Array" alone and "ArrayRecord" find no element type and
    // end in the unknown kind error.
    if (kind.starts_with(array_prefix)) {
      auto made = by_kind(kind.substr(array_prefix.size()), [&](auto tag) {
        using T = decltype(tag);
        // Array elements of kind Bool are read as BoolElem, the element type ArrayData uses for
        // them.
        return read_array<std::conditional_t<std::is_same_v<T, bool>, BoolElem, T>>();
      });
      if (made) return std::move(*made);
    } else if (auto made = by_kind(kind, [&](auto tag) { return read_scalar<decltype(tag)>(); })) {
      return std::move(*made);
    }
    pos_ = at;
    return fail(fmt::format("unknown value kind `{}`", kind));
  }

  Result<TableRecord, RecordError> read_record() {
    // Nested records recurse through read_value, so this limit bounds the stack a hostile or
    // damaged text can use. The outermost record counts as depth 1.
    if (++depth_ > kMaxJsonNesting) return fail("records nested too deep");
    QV_TRY(expect('{'));
    TableRecord record;
    if (!take('}')) {
      do {
        QV_ASSIGN_OR_RETURN(std::string name, read_string());
        QV_TRY(expect(':'));
        QV_ASSIGN_OR_RETURN(RecordValue value, read_value());
        QV_TRY(record.append(name, std::move(value)));  // a name given twice gives two fields
      } while (take(','));
      QV_TRY(expect('}'));
    }
    // Undone on success so that only nesting counts, not the number of sibling records. Failures
    // skip it, which does no harm because an error ends the whole parse.
    --depth_;
    return record;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- the plain JSON text of earlier builds ----------------------------------

// A sub-record that is the JSON form of an array, {"shape":[..],"array":[..]},
// as its array; nothing when it is not one.
std::optional<ArrayValue> array_from_json_form(const TableRecord& rec) {
  // The match is strict, with exactly two fields in this order; any other record stays a record.
  if (rec.desc.fields.size() != 2 || rec.values.size() != 2) return std::nullopt;
  if (rec.desc.fields[0].name != "shape" || rec.desc.fields[1].name != "array") return std::nullopt;
  const ArrayValue* shape = rec.values[0].as_array();
  const ArrayValue* elements = rec.values[1].as_array();
  if (!shape || !elements) return std::nullopt;
  ArrayValue out;
  if (const auto* axes = shape->data.get_if<std::int32_t>()) {
    for (std::int32_t axis : *axes) {
      // Axes are parsed as signed integers but stored unsigned, so a negative one would turn into
      // a huge length.
      if (axis < 0) return std::nullopt;
      out.shape.push_back(static_cast<std::uint32_t>(axis));
    }
  } else if (shape->size() != 0) {
    return std::nullopt;  // "[]" parses as an empty String array: no axes
  }
  const auto product = shape_product(out.shape);
  // Shape [2,2] needs four elements. An empty shape with no elements is accepted by the second
  // test, whatever product an empty shape has.
  const bool matches = (product && *product == elements->size()) || (out.shape.empty() && elements->size() == 0);
  if (!matches) return std::nullopt;
  out.data = elements->data;
  return out;
}

// Turns every array written in its JSON form back into an array, recursively.
void restore_arrays(TableRecord& rec) {
  for (std::size_t i = 0; i < rec.values.size() && i < rec.desc.fields.size(); ++i) {
    TableRecord* sub = rec.values[i].as_record();
    if (!sub) continue;
    if (auto array = array_from_json_form(*sub)) {
      // The type is taken before the array is moved from below. Description and value change
      // together, so the field no longer claims to be a record.
      rec.desc.fields[i].data_type = array->data.array_type();
      rec.desc.fields[i].sub_desc.reset();
      rec.values[i] = RecordValue(std::move(*array));
      continue;
    }
    restore_arrays(*sub);
    // The recursion may have changed field types inside the sub-record, so the parent's copy of
    // its description is refreshed afterwards, from the innermost level outwards.
    rec.desc.fields[i].sub_desc = sub->desc;
  }
}

// A bound of the text's length from sizes alone: no value's text is longer
// than its bound here (a real at most 24 bytes, a complex element 51, a byte
// of text 6).
std::uint64_t text_bound(const TableRecord& record);

std::uint64_t value_bound(const RecordValue& value) {
  // The longest case is DComplex: 9 bytes of name and parenthesis, two reals of 24, a comma and
  // the closing parenthesis make 59.
  constexpr std::uint64_t kScalar = 64;
  // The 51 bytes of a complex element plus its comma.
  constexpr std::uint64_t kElement = 52;
  if (const TableRecord* sub = value.as_record()) return 6 + text_bound(*sub);
  if (const std::string* text = value.as_string()) return 12 + 6 * text->size();
  if (const TableRef* ref = value.as_table()) return 12 + 6 * ref->path.size();
  const ArrayValue* array = value.as_array();
  if (array == nullptr) return kScalar;
  // The longest name and the brackets take 20 of the 32 bytes; an axis takes up to 10 digits and a
  // comma. A change to the text put_array writes must keep this bound true.
  std::uint64_t n = 32 + 11 * array->shape.size();
  if (const auto* texts = array->data.get_if<std::string>()) {
    // Two quotes and a comma, plus six bytes for each byte of text.
    for (const std::string& t : *texts) n += 3 + 6 * t.size();
    return n;
  }
  return n + kElement * array->size();
}

std::uint64_t text_bound(const TableRecord& record) {
  std::uint64_t n = 2;
  const std::size_t fields = std::min(record.desc.fields.size(), record.values.size());
  for (std::size_t i = 0; i < fields; ++i) {
    // The 4 covers two quotes, the colon and the comma. For Record{"a":Int(5)} this function gives
    // 2 + 4 + 6 + 64 = 76, and with the prefix 82, against 18 bytes really written.
    n += 4 + 6 * record.desc.fields[i].name.size() + value_bound(record.values[i]);
  }
  return n;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string record_cell_text(const TableRecord& record) {
  std::string out(kCellPrefix);
  put_record(out, record);
  return out;
}

bool record_cell_text_fits(const TableRecord& record) {
  // The cheap bound can only prove that the text fits. When it exceeds the limit the text may
  // still be short enough, so the exact length is counted next.
  if (kCellPrefix.size() + text_bound(record) <= kMaxCellText) return true;
  TextLength length;
  length += kCellPrefix;
  // Runs the same templates as record_cell_text, so the count cannot drift from the text that is
  // really written.
  put_record(length, record);
  return length.n <= kMaxCellText;
}

Result<TableRecord, RecordError> record_from_cell_text(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_json_blank(text[first])) ++first;
  // Blanks are skipped only to recognise JSON. The typed reader below gets the text untouched, so
  // a blank before "Record", or an empty text, fails there.
  if (first < text.size() && text[first] == '{') {
    // Earlier builds read these texts with invalid UTF-8 replaced.
    QV_ASSIGN_OR_RETURN(TableRecord record,
                        valid_utf8(text) ? parse_earlier_cell_json(text) : parse_earlier_cell_json(utf8_lossy(text)));
    // JSON shows a shaped array as an ordinary object with two fields, so the parsed record needs
    // this pass before its fields have their array types again.
    restore_arrays(record);
    return record;
  }
  return TypedReader(text).cell();
}

}  // namespace qv::record
