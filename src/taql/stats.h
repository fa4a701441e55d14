// The statistics of TaQL (SUM, MEDIAN, FRACTILE, ...) over the elements of
// their arguments, and the pieces the group aggregates and the per-element
// and running statistics share with them: the flattening of arguments, the
// numeric input with its all-integers flag, the total-order sort and the
// numeric statistics over an already sorted list.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "taql/error.h"
#include "taql/value.h"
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

/// The same elements as copies.
std::vector<TqValue> flat_element_copies(const TqValue& value);

/// Numbers of a statistic: one double per element (Bool 0/1, Int, Float) and
/// whether no Float took part (true also for no element).
struct StatInput {
  std::vector<double> values;
  bool all_integers = true;
};

/// The numbers of every element of every argument, in order.  Any other
/// element fails with "{name} on non-number {debug form}".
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

/// `values` sorted ascending in IEEE total order: negative NaNs, -inf, ...,
/// -0.0, +0.0, ..., +inf, positive NaNs.
std::vector<double> sorted(std::vector<double> values);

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
/// ascending list.  MIN, MAX, SUM, SUMSQR and PRODUCT give Int when
/// `all_integers` (the double truncated, saturating, NaN as 0), else Float.
TqValue numeric_stat(std::string_view name, std::span<const double> sorted_values, bool all_integers);

/// MIN, MAX, SUM, AVG and MEAN (as numeric_stat names them) over values
/// given one at a time, in any order, without sorting: MIN and MAX by the
/// IEEE total order as numeric_stat finds them; the sums equal to
/// numeric_stat's when every value is an integer and no partial sum, in any
/// order, can pass 2^53; a sum of reals runs in the order given.
struct UnorderedStat {
  std::uint64_t count = 0;
  double sum = -0.0;
  double min = 0.0;
  double max = 0.0;
  double max_abs = 0.0;  // of the values added (NaN once one was a NaN)

  void add(double x);
  /// The statistic `name`; none for another name and for an integer sum
  /// that could depend on the order (the caller then sorts).
  std::optional<TqValue> result(std::string_view name, bool all_integers) const;
};

/// UnorderedStat over `values` in list order.
std::optional<TqValue> unordered_stat(std::string_view name, std::span<const double> values, bool all_integers);

/// The statistic `name` (one of kStatNames, exactly) over the elements of
/// `args`.  Every argument is data except FRACTILE's second, the fraction.
Result<TqValue, TaqlError> stats(std::string_view name, std::span<const TqValue> args);

}  // namespace qv::taql
