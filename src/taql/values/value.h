// TqValue: the run-time value of TaQL expressions, with its truth, order,
// GROUPBY-key equality and hash, text and debug forms, and the conversions
// to and from table values.  Only the conversion to a table value can fail:
// some values have no table value at all.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taql/error.h"
#include "taql/result.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::taql {

/// How a pattern value matches: a regular expression searched anywhere, a
/// glob (* and ?) over the whole text, or an SQL LIKE pattern over the whole text.
enum class MatchKind : std::uint8_t { Regex, Pattern, SqlPattern };

/// The payload of a Regex value.
struct RegexValue {
  MatchKind match = MatchKind::Regex;
  std::string pattern;

  bool operator==(const RegexValue&) const = default;
};

struct TqValue;

/// A sub-query result, shared by every copy of the value that refers to it.
using SubtableRef = std::shared_ptr<const TaqlTable>;

using TqValueVariant = std::variant<bool, std::int64_t, double, std::string, std::vector<TqValue>,
                                    SubtableRef, RegexValue>;

/// One value.  Alternatives in this order, which is also the kind number fed
/// to the hash: Bool, Int, Float, Str, Arr (a list, which nests and has no
/// shape), Subtable, Regex.  Copies are deep, except that a Subtable copy
/// shares its table.
struct TqValue : TqValueVariant {
  using TqValueVariant::TqValueVariant;
  TqValue() : TqValueVariant(std::int64_t{0}) {}

  enum class Kind : std::uint8_t { Bool, Int, Float, Str, Arr, Subtable, Regex };
  Kind kind() const { return static_cast<Kind>(index()); }

  template <class T>
  const T* get_if() const { return std::get_if<T>(this); }

  /// The truth of a value where a condition is needed: Bool its value, Int
  /// non-zero, Float not equal to 0.0 (NaN is true); every other kind true.
  bool truthy() const;

  /// The table value stored for this value in a result table or a column:
  /// Bool, Int64, Double, String; a list becomes a one-axis array of the
  /// element type `elems_array_data` picks.  A sub-query result and a
  /// pattern have no table value and fail (Eval), as does a list that
  /// `elems_array_data` refuses: a stand-in such as 0 would be stored as if
  /// it were the answer.
  Result<RecordValue, TaqlError> to_record() const;

  /// GROUPBY-key equality: the same kind and the same payload (floats by bit
  /// pattern, except that every NaN equals every NaN, so all NaN keys make
  /// one group; lists element by element); a Subtable equals nothing.
  bool operator==(const TqValue& o) const;
};

/// The order of two doubles in a sort: the numeric order (reversed for a
/// descending sort), with -0.0 equal to 0.0, and every NaN (of either sign,
/// any payload) after every number and equal to every other NaN, in either
/// direction: ascending, NaNs are where NumPy's sort puts them; descending,
/// the largest numbers come first and the NaNs, which have no size, still
/// last.  Negative, zero or positive for x before, equal to or after y.
inline int number_order(double x, double y, bool descending = false) {
  if (x < y) return descending ? 1 : -1;
  if (x > y) return descending ? -1 : 1;
  if (x == y) return 0;
  // At least one is NaN.
  return static_cast<int>(x != x) - static_cast<int>(y != y);
}

/// The bits of a Float as a GROUPBY key: its bit pattern (0.0 and -0.0 are
/// two keys), except that every NaN has the pattern of the quiet NaN, so
/// that all NaN keys are one key.
inline std::uint64_t key_bits_of(double d) {
  if (d != d) return std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  return std::bit_cast<std::uint64_t>(d);
}

/// The order of ORDERBY (and of nothing else), ascending or descending.
/// Numbers are in one total order: Int and Float by their exact values (an
/// Int is not rounded to a double) under `number_order`, so every NaN sorts
/// after every number in either direction and all NaNs together.  Lists
/// sort by length, then by where they hold a NaN (none first, in either
/// direction), then element by element: a complex number (a pair) sorts as
/// NumPy sorts complex numbers, NaNs at the end.  Apart from the place of
/// the NaNs, descending is the ascending order reversed.  A Bool is equal to
/// every number and values of unrelated kinds are equal; the stable sorts
/// that use it keep such values in their input order.  The comparison
/// operators use `operator_order`.
std::weak_ordering compare(const TqValue& a, const TqValue& b, bool descending = false);

/// The order of the comparison operators (=, !=, <, <=, >, >=) and of IN:
/// - Bool, Int and Float compare as numbers, a Bool as 0 or 1; an Int and a
///   Float compare exactly (no rounding of the Int to a double); a NaN is
///   unordered with every number, so = and the ordered comparisons are
///   false with it and != is true, as in IEEE arithmetic;
/// - two texts compare byte by byte (unsigned), a prefix being less;
/// - every other pair (a text and a number, an array and a number, a
///   pattern and a number, two arrays, two sub-query results, ...) has no
///   order: none, and the operators fail rather than guess an answer.
std::optional<std::partial_ordering> operator_order(const TqValue& a, const TqValue& b);

/// The exact order of an integer and a double (unordered when `d` is NaN),
/// also where the integer has no exact double (beyond 2^53).
std::partial_ordering int_float_order(std::int64_t i, double d);

/// The text of a value for LIKE, ~, string functions and String columns.
std::string stringify(const TqValue& v);

/// The debug form shown inside messages: Int(3), Float(2.5), Str("a"),
/// Arr([Int(1)]), Regex(Pattern, "a*"), Subtable(TaqlTable { ... }).
std::string debug_text(const TqValue& v);

/// The truth of `v` where one truth value is needed (a WHERE or HAVING
/// condition, NOT, AND, OR, the condition of IIF), `role` naming that place
/// in the message: as `truthy`, except that an array or a sub-query result
/// holds many values and has none; it fails (Eval), naming ANY() and ALL(),
/// where counting it as true would select every row whatever it holds.
Result<bool, TaqlError> condition_truth(const TqValue& v, std::string_view role);

/// A table value read from a cell, a keyword or a sub-query result, as a value.
TqValue cell_value(const RecordValue& value);

/// The array data of a list: every element converted by `to_record`, then an
/// Int64, Double, String or Bool array when all elements are of that type
/// (Int64 for the empty list), else, when every element is a number or a
/// Bool, a Double array with Bool as 0/1 and Int64 as its value (nearest
/// double).  Fails (Eval) for a list holding a list (a cell is one flat
/// array) and for a list mixing texts with numbers, which has no element
/// type; an element that has no table value fails as `to_record` does.
Result<ArrayData, TaqlError> elems_array_data(const std::vector<TqValue>& elems);

/// A hash that agrees with TqValue's ==, seeded once per process.
struct TqValueHash {
  std::size_t operator()(const TqValue& v) const;
  /// A GROUPBY key: its length, then each value.
  std::size_t operator()(const std::vector<TqValue>& key) const;
};

}  // namespace qv::taql
