// TqValue: truth, order, key equality and hash, text and debug forms, and the
// conversions to and from table values.
#include "taql/values/value.h"

#include <bit>
#include <cmath>
#include <random>

#include "record/json_text.h"
#include "taql/values/brief.h"
#include "taql/syntax/token.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"

namespace qv::taql {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::uint64_t row_count(const SubtableRef& t) { return t ? t->nrows() : 0; }

// The byte feed of the key hash: FNV-1a over the bytes, from a per-process
// random start, finished by a 64-bit mix so nearby keys spread.
class KeyHasher {
 public:
  void byte(std::uint8_t b) {
    state_ ^= b;
    state_ *= 0x100000001b3ULL;
  }
  void u64(std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) byte(static_cast<std::uint8_t>(v >> shift));
  }
  void bytes(std::string_view s) {
    for (const char c : s) byte(static_cast<std::uint8_t>(c));
  }
  void value(const TqValue& v) {
    byte(static_cast<std::uint8_t>(v.index()));
    std::visit(Overload{
                   [this](bool b) { byte(b ? 1 : 0); },
                   [this](std::int64_t i) { u64(static_cast<std::uint64_t>(i)); },
                   [this](double d) { u64(key_bits_of(d)); },
                   [this](const std::string& s) {
                     bytes(s);
                     byte(0xFF);
                   },
                   [this](const std::vector<TqValue>& list) { values(list); },
                   [](const SubtableRef&) {},
                   [this](const RegexValue& r) {
                     u64(static_cast<std::uint64_t>(r.match));
                     bytes(r.pattern);
                     byte(0xFF);
                   },
               },
               static_cast<const TqValueVariant&>(v));
  }
  void values(const std::vector<TqValue>& list) {
    u64(list.size());
    for (const TqValue& e : list) value(e);
  }
  std::size_t finish() const {
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }

 private:
  static std::uint64_t seed() {
    static const std::uint64_t kSeed = [] {
      std::random_device rd;
      return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0xcbf29ce484222325ULL;
    }();
    return kSeed;
  }
  std::uint64_t state_ = seed();
};

std::string table_debug(const SubtableRef& t) {
  if (!t) return "TaqlTable { colnames: [], columns: [], source_keywords: {} }";
  const auto json = [](const RecordValue& v) { return v.to_json_string_ctx(std::nullopt); };
  return fmt::format(
      "TaqlTable {{ colnames: {}, columns: {}, source_keywords: {} }}",
      debug_list(t->colnames, [](const std::string& n) { return debug_quote_text(n); }),
      debug_list(t->columns,
                 [&json](const std::vector<RecordValue>& col) { return debug_list(col, json); }),
      t->source_keywords.to_json_string_ctx(std::nullopt));
}

const char* match_kind_name(MatchKind m) {
  switch (m) {
    case MatchKind::Regex: return "Regex";
    case MatchKind::Pattern: return "Pattern";
    case MatchKind::SqlPattern: return "SqlPattern";
  }
  return "Regex";
}

// The sort order of an integer and a double: exact (reversed when
// descending), a NaN after every integer in either direction.
int int_number_order(std::int64_t i, double d, bool descending) {
  const std::partial_ordering o = int_float_order(i, d);
  if (o == std::partial_ordering::unordered) return -1;
  const int c = o < 0 ? -1 : o > 0 ? 1 : 0;
  return descending ? -c : c;
}

bool is_nan(const TqValue& v) {
  const double* d = v.get_if<double>();
  return d != nullptr && *d != *d;
}

std::weak_ordering reversed_if(bool descending, std::weak_ordering o) { return descending ? 0 <=> o : o; }

// Two lists: the shorter first; lists of one length by where they hold a
// NaN, a list whose first NaN comes later first (none at all first of
// all, in either direction), and then element by element.  A complex
// number, a pair, so sorts as NumPy sorts complex numbers: pairs without a
// NaN by real part then imaginary part, then those with a NaN imaginary
// part, then those with a NaN real part; every NaN at the end.
std::weak_ordering list_order(const std::vector<TqValue>& a, const std::vector<TqValue>& b, bool descending) {
  if (a.size() != b.size()) return reversed_if(descending, a.size() <=> b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (is_nan(a[k]) != is_nan(b[k])) return is_nan(a[k]) ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    const std::weak_ordering c = compare(a[k], b[k], descending);
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

// A Bool, Int or Float as a number for the comparison operators: a Bool is
// the integer 0 or 1.
struct Number {
  bool real = false;
  std::int64_t i = 0;  // not real
  double d = 0.0;      // real
};

std::optional<Number> number_of(const TqValue& v) {
  switch (v.kind()) {
    case TqValue::Kind::Bool: return Number{false, std::get<bool>(v) ? 1 : 0, 0.0};
    case TqValue::Kind::Int: return Number{false, std::get<std::int64_t>(v), 0.0};
    case TqValue::Kind::Float: return Number{true, 0, std::get<double>(v)};
    default: return std::nullopt;
  }
}

// Byte by byte: std::string compares through char_traits<char>::compare,
// which orders bytes as unsigned char; a prefix is less.
std::weak_ordering text_order(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace

bool TqValue::truthy() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(*this);
    case Kind::Int: return std::get<std::int64_t>(*this) != 0;
    case Kind::Float: return std::get<double>(*this) != 0.0;  // NaN is true
    default: return true;
  }
}

Result<bool, TaqlError> condition_truth(const TqValue& v, std::string_view role) {
  if (v.kind() != TqValue::Kind::Arr && v.kind() != TqValue::Kind::Subtable) return v.truthy();
  return TaqlError::eval(fmt::format("{} takes one truth value, not {} {} ({}): reduce it with ANY() or ALL()",
                                     role, v.kind() == TqValue::Kind::Arr ? "an" : "a", kind_word(v),
                                     brief_text(v)));
}

bool TqValue::operator==(const TqValue& o) const {
  if (index() != o.index()) return false;
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(*this) == std::get<bool>(o);
    case Kind::Int: return std::get<std::int64_t>(*this) == std::get<std::int64_t>(o);
    case Kind::Float: return key_bits_of(std::get<double>(*this)) == key_bits_of(std::get<double>(o));
    case Kind::Str: return std::get<std::string>(*this) == std::get<std::string>(o);
    case Kind::Arr: return std::get<std::vector<TqValue>>(*this) == std::get<std::vector<TqValue>>(o);
    case Kind::Subtable: return false;  // every sub-query result is its own key
    case Kind::Regex: return std::get<RegexValue>(*this) == std::get<RegexValue>(o);
  }
  return false;
}

std::weak_ordering compare(const TqValue& a, const TqValue& b, bool descending) {
  using K = TqValue::Kind;
  const K ka = a.kind();
  const K kb = b.kind();
  const auto ordering = [](int c) {
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  };
  if (ka == K::Float && kb == K::Float) {
    return ordering(number_order(std::get<double>(a), std::get<double>(b), descending));
  }
  if (ka == K::Int && kb == K::Float) {
    return ordering(int_number_order(std::get<std::int64_t>(a), std::get<double>(b), descending));
  }
  if (ka == K::Float && kb == K::Int) {
    return ordering(-int_number_order(std::get<std::int64_t>(b), std::get<double>(a), descending));
  }
  if (ka == K::Arr && kb == K::Arr) {
    return list_order(std::get<std::vector<TqValue>>(a), std::get<std::vector<TqValue>>(b), descending);
  }
  std::weak_ordering c = std::weak_ordering::equivalent;
  if (ka == K::Bool && kb == K::Bool) {
    c = std::get<bool>(a) <=> std::get<bool>(b);
  } else if (ka == K::Int && kb == K::Int) {
    c = std::get<std::int64_t>(a) <=> std::get<std::int64_t>(b);
  } else if (ka == K::Str && kb == K::Str) {
    c = text_order(std::get<std::string>(a), std::get<std::string>(b));
  } else if (ka == K::Str) {
    c = std::weak_ordering::less;
  } else if (kb == K::Str) {
    c = std::weak_ordering::greater;
  } else if (ka == K::Subtable && kb == K::Subtable) {
    c = row_count(std::get<SubtableRef>(a)) <=> row_count(std::get<SubtableRef>(b));
  }
  return reversed_if(descending, c);
}

std::partial_ordering int_float_order(std::int64_t i, double d) {
  // Up to 2^53 the integer converts to a double exactly.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (i >= -kExact && i <= kExact) return static_cast<double>(i) <=> d;  // NaN: unordered
  if (std::isnan(d)) return std::partial_ordering::unordered;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  // Here d lies in [-2^63, 2^63), so its integer part is an int64 exactly.
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i <=> w;
  return whole <=> d;  // i is d's integer part: d's fraction decides
}

std::optional<std::partial_ordering> operator_order(const TqValue& a, const TqValue& b) {
  const std::optional<Number> x = number_of(a);
  const std::optional<Number> y = number_of(b);
  if (x && y) {
    if (!x->real && !y->real) return x->i <=> y->i;
    if (x->real && y->real) return x->d <=> y->d;
    if (!x->real) return int_float_order(x->i, y->d);
    return 0 <=> int_float_order(y->i, x->d);
  }
  const bool text_a = a.kind() == TqValue::Kind::Str;
  const bool text_b = b.kind() == TqValue::Kind::Str;
  if (text_a && text_b) return text_order(std::get<std::string>(a), std::get<std::string>(b));
  // A text has no order with a number (or anything else): 'a' < 1 has no
  // answer, as 'a' + 1 has none.
  return std::nullopt;
}

std::string stringify(const TqValue& v) {
  switch (v.kind()) {
    case TqValue::Kind::Bool: return std::get<bool>(v) ? "true" : "false";
    case TqValue::Kind::Int: return std::to_string(std::get<std::int64_t>(v));
    case TqValue::Kind::Float: {
      const double d = std::get<double>(v);
      // Integral values in the int64 range are written as integers (-0.0 as 0).
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) {
        return std::to_string(static_cast<std::int64_t>(d));
      }
      return record::json_float(d);
    }
    case TqValue::Kind::Str: return std::get<std::string>(v);
    case TqValue::Kind::Arr: return "[array]";
    case TqValue::Kind::Subtable: return "[query]";
    case TqValue::Kind::Regex: return "[regex]";
  }
  return {};
}

std::string debug_text(const TqValue& v) {
  return std::visit(
      Overload{
          [](bool b) { return fmt::format("Bool({})", b); },
          [](std::int64_t i) { return fmt::format("Int({})", i); },
          [](double d) { return fmt::format("Float({})", numeric::debug_float_text(d)); },
          [](const std::string& s) { return fmt::format("Str({})", debug_quote_text(s)); },
          [](const std::vector<TqValue>& list) {
            return fmt::format("Arr({})",
                               debug_list(list, [](const TqValue& e) { return debug_text(e); }));
          },
          [](const SubtableRef& t) { return fmt::format("Subtable({})", table_debug(t)); },
          [](const RegexValue& r) {
            return fmt::format("Regex({}, {})", match_kind_name(r.match), debug_quote_text(r.pattern));
          },
      },
      static_cast<const TqValueVariant&>(v));
}

TqValue cell_value(const RecordValue& value) {
  return std::visit(
      Overload{
          [](bool b) { return TqValue(b); },
          [](std::uint8_t x) { return TqValue(std::int64_t{x}); },
          [](std::int16_t x) { return TqValue(std::int64_t{x}); },
          [](std::uint16_t x) { return TqValue(std::int64_t{x}); },
          [](std::int32_t x) { return TqValue(std::int64_t{x}); },
          [](std::uint32_t x) { return TqValue(std::int64_t{x}); },
          [](std::int64_t x) { return TqValue(x); },
          [](float x) { return TqValue(static_cast<double>(x)); },
          [](double x) { return TqValue(x); },
          [](const std::complex<float>& c) {
            return TqValue(std::vector<TqValue>{TqValue(static_cast<double>(c.real())),
                                                TqValue(static_cast<double>(c.imag()))});
          },
          [](const std::complex<double>& c) {
            return TqValue(std::vector<TqValue>{TqValue(c.real()), TqValue(c.imag())});
          },
          [](const std::string& s) { return TqValue(s); },
          [](const TableRecord& r) { return TqValue(r.to_json_string_ctx(std::nullopt)); },
          [](const TableRef& t) { return TqValue(t.path); },
          [](const ArrayValue& a) {
            std::vector<TqValue> elems;
            elems.reserve(static_cast<std::size_t>(a.size()));
            for (const RecordValue& e : a.elements()) elems.push_back(cell_value(e));
            return TqValue(std::move(elems));
          },
      },
      static_cast<const RecordValueVariant&>(value));
}

Result<RecordValue, TaqlError> TqValue::to_record() const {
  using Out = Result<RecordValue, TaqlError>;
  return std::visit(
      Overload{
          [](bool b) -> Out { return RecordValue(b); },
          [](std::int64_t i) -> Out { return RecordValue(i); },
          [](double d) -> Out { return RecordValue(d); },
          [](const std::string& s) -> Out { return RecordValue(s); },
          [](const std::vector<TqValue>& list) -> Out {
            QV_ASSIGN_OR_RETURN(ArrayData data, elems_array_data(list));
            // A list in memory cannot reach 2^32 elements in practice; the
            // shape type of the table layer is 32-bit.
            return RecordValue(ArrayValue{{static_cast<std::uint32_t>(list.size())}, std::move(data)});
          },
          [](const SubtableRef&) -> Out {
            return TaqlError::eval("a sub-query result is not a value: it cannot be a table cell");
          },
          [](const RegexValue&) -> Out {
            return TaqlError::eval("a regular expression is not a value: it cannot be a table cell");
          },
      },
      static_cast<const TqValueVariant&>(*this));
}

Result<ArrayData, TaqlError> elems_array_data(const std::vector<TqValue>& elems) {
  std::vector<RecordValue> records;
  records.reserve(elems.size());
  bool has_text = false;
  bool has_number = false;  // Bool, Int64 or Double
  for (const TqValue& e : elems) {
    // A cell is one flat array: a list of lists (a GAGGR of array cells
    // inside a larger expression, the elements of a complex array) has
    // no element type it could be stored as.
    if (e.kind() == TqValue::Kind::Arr) return TaqlError::eval("a nested list cannot be a table cell");
    QV_ASSIGN_OR_RETURN(RecordValue r, e.to_record());
    if (r.kind() == RecordValue::String) {
      has_text = true;
    } else {
      has_number = true;
    }
    records.push_back(std::move(r));
  }
  if (has_text && has_number) return TaqlError::eval("a list mixing texts and numbers cannot be a table cell");
  const auto all_of_kind = [&records](RecordValue::Kind k) {
    for (const RecordValue& r : records) {
      if (r.kind() != k) return false;
    }
    return true;
  };
  // Collects the payloads of a list whose elements are all of type T.
  const auto gather = [&records]<class T, class Elem = T>() {
    std::vector<Elem> out;
    out.reserve(records.size());
    for (const RecordValue& r : records) out.push_back(Elem(std::get<T>(r)));
    return ArrayData(std::move(out));
  };
  if (all_of_kind(RecordValue::Int64)) return gather.template operator()<std::int64_t>();
  if (all_of_kind(RecordValue::Double)) return gather.template operator()<double>();
  if (all_of_kind(RecordValue::String)) return gather.template operator()<std::string>();
  if (all_of_kind(RecordValue::Bool)) return gather.template operator()<bool, BoolElem>();
  // Numbers of mixed kinds widen to doubles, a Bool as 0 or 1; what is
  // left after the checks above is a Bool, an Int64 or a Double.
  std::vector<double> mixed;
  mixed.reserve(records.size());
  for (const RecordValue& r : records) {
    if (const bool* b = r.get_if<bool>()) {
      mixed.push_back(*b ? 1.0 : 0.0);
    } else if (const std::int64_t* i = r.get_if<std::int64_t>()) {
      mixed.push_back(static_cast<double>(*i));
    } else {
      mixed.push_back(std::get<double>(r));
    }
  }
  return ArrayData(std::move(mixed));
}

std::size_t TqValueHash::operator()(const TqValue& v) const {
  KeyHasher h;
  h.value(v);
  return h.finish();
}

std::size_t TqValueHash::operator()(const std::vector<TqValue>& key) const {
  KeyHasher h;
  h.values(key);
  return h.finish();
}

}  // namespace qv::taql
