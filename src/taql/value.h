// TqValue: the run-time value of TaQL expressions, with its truth, order,
// GROUPBY-key equality and hash, text and debug forms, and the conversions
// to and from table values.  None of these operations can fail.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "taql/result.h"
#include "types/value.h"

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
  /// element type `elems_array_data` picks; Subtable and Regex become Int64 0.
  RecordValue to_record() const;

  /// GROUPBY-key equality: the same kind and the same payload (floats by bit
  /// pattern, lists element by element); a Subtable equals nothing.
  bool operator==(const TqValue& o) const;
};

/// The order of the comparison operators, IN and ORDERBY; not total: NaN is
/// equal to every number and values of unrelated kinds are equal.
std::weak_ordering compare(const TqValue& a, const TqValue& b);

/// The text of a value for LIKE, ~, string functions and String columns.
std::string stringify(const TqValue& v);

/// The debug form shown inside messages: Int(3), Float(2.5), Str("a"),
/// Arr([Int(1)]), Regex(Pattern, "a*"), Subtable(TaqlTable { ... }).
std::string debug_text(const TqValue& v);

/// A table value read from a cell, a keyword or a sub-query result, as a value.
TqValue cell_value(const RecordValue& value);

/// The array data of a list: every element converted by `to_record`, then an
/// Int64, Double, String or Bool array when all elements are of that type
/// (Int64 for the empty list), else a Double array with Bool as 0/1, Int64 as
/// its value and everything else as 0.
ArrayData elems_array_data(const std::vector<TqValue>& elems);

/// A hash that agrees with TqValue's ==, seeded once per process.
struct TqValueHash {
  std::size_t operator()(const TqValue& v) const;
  /// A GROUPBY key: its length, then each value.
  std::size_t operator()(const std::vector<TqValue>& key) const;
};

}  // namespace qv::taql
