// The statistics of TaQL (SUM, MEDIAN, FRACTILE, ...) over the elements of
// their arguments, and the pieces the group aggregates and the per-element
// and running statistics share with them: the flattening of arguments, the
// numeric input with its all-integers flag, the total-order sort and the
// numeric statistics over an already sorted list.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "taql/error.h"
#include "taql/values/value.h"
#include "util/result.h"

namespace qv::taql {

/// The 19 statistic names, upper case.
inline constexpr std::string_view kStatNames[] = {
    "SUM",          "PRODUCT", "SUMSQR", "MIN",    "MAX", "AVG", "MEAN",  "VARIANCE", "SAMPLEVARIANCE", "STDDEV",
    "SAMPLESTDDEV", "AVDEV",   "RMS",    "MEDIAN", "ANY", "ALL", "NTRUE", "NFALSE",   "FRACTILE",
};

/// Whether `name` (upper case, compared exactly) is one of the 19 statistic names.
bool is_stat_name(std::string_view name);

/// The elements of one argument: a list's top-level elements, or the value
/// itself.  Only one level: a list inside a list stays one element.  The
/// elements are references into `value`.
std::span<const TqValue> flat_elements(const TqValue& value);

/// The truth of one element of a complex column's cell (a pair of numbers),
/// where ANY, ALL, NTRUE and NFALSE and their G forms count elements: true
/// when either part is not zero, as NumPy's truth of a complex number.
bool complex_truth(const TqValue& element);

/// Whether `value`, taken from a complex column, is one complex number (a
/// pair: a list that holds no list) rather than a list of them.
bool is_complex_pair(const TqValue& value);

/// The first complex number (pair) of a value taken from a complex column;
/// null when it holds none (an empty array cell).
const TqValue* first_complex_pair(const TqValue& value);

/// The numeric statistic `name` cannot take a value of a complex column:
/// "{name} on non-number {pair}" naming its first pair, as any statistic
/// names an element that is no number.  Nothing when the value holds no
/// pair.
std::optional<TaqlError> complex_refusal(std::string_view name, const TqValue& value);

/// The number of elements of a value as the reductions count them: the
/// elements of a list at every depth (the leaves: GAGGR of an array column,
/// a list of cells, has every element of every cell), 1 for any other value.
/// With `complex` (a value taken from a complex column) a pair is one element.
std::int64_t element_count(const TqValue& value, bool complex);

/// The truth counts of values as ANY, ALL, NTRUE and NFALSE take them:
/// every element of a list at every depth, or the value itself.
struct TruthCount {
  std::int64_t n = 0;
  std::int64_t ntrue = 0;
  /// Each element by TqValue::truthy; a list inside the list gives its own
  /// elements (GAGGR of an array column counts every element of every cell,
  /// as GANY and GALL do).
  void add(const TqValue& value);
  /// A value taken from a Complex or DComplex column: one pair (a scalar
  /// cell), or lists of pairs at any depth (an array cell, GAGGR of the
  /// column), each pair one element by complex_truth.
  void add_complex(const TqValue& value);
  /// ANY, ALL, NTRUE or NFALSE (`name`) of what was added.
  TqValue result(std::string_view name) const;
};

/// The same elements as copies.
std::vector<TqValue> flat_element_copies(const TqValue& value);

/// Numbers of a statistic, in element order.  While every element is an
/// integer (Bool 0/1, Int) they are kept exactly in `integers`; the first
/// Float moves them to `values` as the nearest doubles, and every later
/// element goes there too.
struct StatInput {
  std::vector<std::int64_t> integers;  // all_integers: every element
  std::vector<double> values;          // otherwise: every element
  bool all_integers = true;            // no Float took part (true also for no element)

  void add_integer(std::int64_t i) {
    if (all_integers) {
      integers.push_back(i);
    } else {
      values.push_back(static_cast<double>(i));
    }
  }
  void add_real(double d) {
    if (all_integers) to_reals();
    values.push_back(d);
  }
  /// Moves the integers to `values` as doubles and clears the flag.
  void to_reals();
  /// Every element as the nearest double, in element order.
  std::vector<double> reals() &&;
};

/// The numbers of every element of every argument, in order, the elements
/// of lists at every depth (GAGGR of an array column gives every element of
/// every cell, as the G forms take them).  Any other element fails with
/// "{name} on non-number {debug form}".
Result<StatInput, TaqlError> stat_input(std::string_view name, std::span<const TqValue> args);

/// A key whose unsigned order is the IEEE total order of the doubles, and
/// the double back from its key.
inline std::uint64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
inline double total_order_value(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

/// MIN and MAX of values whose least and greatest in IEEE total order are
/// `lo` and `hi`: a NaN of either sign among them makes both NaN, as NumPy's
/// min and max answer (a negative NaN sorts first, a positive one last).
/// MIN is the greatest positive NaN where there is one, else the least
/// value; MAX the least negative NaN where there is one, else the greatest.
inline double nan_aware_min(double lo, double hi) { return std::isnan(hi) && !std::signbit(hi) ? hi : lo; }
inline double nan_aware_max(double lo, double hi) { return std::isnan(lo) && std::signbit(lo) ? lo : hi; }

/// Keys whose greatest over some values is the value MIN (`min_answer_key`)
/// or MAX (`max_answer_key`) answers of them, as nan_aware_min and
/// nan_aware_max do from their bounds, so that one running key answers
/// either: MIN's ranks a positive NaN above every other value (a greater
/// one higher), then the rest in reverse total order; MAX's a negative NaN
/// above the rest (a lesser one higher), then the rest in total order.  A
/// key of 0 is +inf for MIN and -inf for MAX, which no value passes.
inline std::uint64_t min_answer_key(double d) {
  constexpr std::uint64_t kInf = 0xfff0000000000000ULL;  // total_order_key(+inf)
  const std::uint64_t key = total_order_key(d);
  return key > kInf ? key : kInf - key;
}
inline double min_answer_value(std::uint64_t r) {
  constexpr std::uint64_t kInf = 0xfff0000000000000ULL;
  return total_order_value(r > kInf ? r : kInf - r);
}
inline std::uint64_t max_answer_key(double d) {
  constexpr std::uint64_t kMinusInf = 0x000fffffffffffffULL;  // total_order_key(-inf)
  const std::uint64_t key = total_order_key(d);
  return key < kMinusInf ? ~key : key - kMinusInf;
}
inline double max_answer_value(std::uint64_t r) {
  constexpr std::uint64_t kMinusInf = 0x000fffffffffffffULL;
  return total_order_value(r > ~kMinusInf ? ~r : r + kMinusInf);
}

/// `values` sorted ascending in IEEE total order: negative NaNs, -inf, ...,
/// -0.0, +0.0, ..., +inf, positive NaNs.
std::vector<double> sorted(std::vector<double> values);
/// The same order, in place (the order is total on the bit patterns, so
/// every correct sort gives the same list).
void sort_total_order(std::span<double> values);

/// MIN, MAX, SUM, SUMSQR or PRODUCT over integers, exactly (0, and 1 for
/// PRODUCT, when there are none); none when the result passes the 64-bit
/// range.
std::optional<std::int64_t> exact_integer_stat(std::string_view name, std::span<const std::int64_t> xs);

/// The median of an ascending list: 0.0 when empty, the middle value, or the
/// mean of the two middle values.
double median_of(std::span<const double> sorted_values);

/// The interpolated fractile of an ascending list (0.0 when empty): position
/// fraction * (n - 1), linear between the neighbours.  Negative fractions and
/// NaN give the smallest value; fractions above 1 give the largest (the
/// position never passes the last value).
double fractile_of(std::span<const double> sorted_values, double fraction);

/// One of the numeric statistics (MIN, MAX, SUM, SUMSQR, PRODUCT, AVG, MEAN,
/// RMS, AVDEV, VARIANCE, STDDEV, SAMPLEVARIANCE, SAMPLESTDDEV, MEDIAN) over an
/// ascending list of doubles: Float results, except the values of an empty
/// list (Int 0, and Int 1 for PRODUCT, for the first five).
TqValue numeric_stat(std::string_view name, std::span<const double> sorted_values);

/// The numeric statistic `name` (as numeric_stat names them) over `input`.
/// MIN, MAX, SUM, SUMSQR and PRODUCT of integers are computed in integers
/// and give the exact Int; when that passes the 64-bit range the statistic
/// fails (TaqlError Overflow) with "{shown} overflows: ...", `shown` naming
/// the aggregate for the user.  Every other statistic, and every statistic
/// of an input with a Float, runs over the doubles sorted in total order.
Result<TqValue, TaqlError> numeric_stat_of(std::string_view name, std::string_view shown, StatInput input);

/// MIN, MAX, SUM, AVG and MEAN (as numeric_stat names them) over doubles
/// given one at a time, in any order, without sorting: MIN and MAX by the
/// IEEE total order as numeric_stat finds them, the sum in the order given
/// (which may differ in the last bits from the sorted order's).
struct UnorderedStat {
  std::uint64_t count = 0;
  double sum = -0.0;
  double min = 0.0;
  double max = 0.0;

  void add(double x) {
    if (count == 0 || total_order_key(x) < total_order_key(min)) min = x;
    if (count == 0 || total_order_key(x) > total_order_key(max)) max = x;
    sum += x;
    ++count;
  }
  /// The statistic `name`; none for another name.
  std::optional<TqValue> result(std::string_view name) const;
};

/// |x| as an unsigned number (2^63 for the least Int64).
inline std::uint64_t unsigned_abs(std::int64_t x) {
  return x < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
}

/// The same over integers, exactly: the sum in 128 bits (no order of the
/// terms can change it), MIN and MAX as integers.
struct IntegerStat {
  std::uint64_t count = 0;
  __int128 sum = 0;
  std::int64_t min = std::numeric_limits<std::int64_t>::max();
  std::int64_t max = std::numeric_limits<std::int64_t>::min();
  std::uint64_t max_abs = 0;  // the largest magnitude added

  void add(std::int64_t x) {
    sum += x;
    min = x < min ? x : min;
    max = x > max ? x : max;
    const std::uint64_t a = unsigned_abs(x);
    max_abs = a > max_abs ? a : max_abs;
    ++count;
  }
  /// The statistic `name` as numeric_stat_of gives it; none for another
  /// name, for a SUM outside the 64-bit range (numeric_stat_of reports
  /// that) and for a mean whose sum of sorted doubles could differ from the
  /// exact sum (numeric_stat_of sorts).
  std::optional<TqValue> result(std::string_view name) const;
};

/// The statistic `name` over `input` in one pass without sorting, by
/// UnorderedStat or IntegerStat; none where those give none.
std::optional<TqValue> unordered_stat(std::string_view name, const StatInput& input);

/// The statistic `name` (one of kStatNames, exactly) over the elements of
/// `args`.  Every argument is data except FRACTILE's second, the fraction.
Result<TqValue, TaqlError> stats(std::string_view name, std::span<const TqValue> args);

}  // namespace qv::taql
