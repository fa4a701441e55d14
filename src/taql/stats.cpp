// The TaQL statistics (see stats.h).
#include "taql/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "taql/brief.h"
#include "util/format.h"
#include "util/numeric.h"

namespace qv::taql {

namespace {

// Values are added in list order, so rounding depends on the order the caller gives; numeric_stat
// hands over sorted lists.
double sum_of(std::span<const double> xs) {
  // -0.0 is the neutral start for floating addition: a list holding only -0.0 sums to -0.0,
  // whereas a +0.0 start would turn it into +0.0.
  double s = -0.0;
  for (const double x : xs) s += x;
  return s;
}

double sum_of_squares(std::span<const double> xs) {
  double s = -0.0;
  for (const double x : xs) s += x * x;
  return s;
}

// Needs at least one value, because an empty list would divide zero by zero and give NaN.
// numeric_stat returns before it gets here with none.
double mean_of(std::span<const double> xs) { return sum_of(xs) / static_cast<double>(xs.size()); }

// The sum of squared deviations from the mean.
double squared_deviations(std::span<const double> xs) {
  // The mean takes a pass of its own before the deviations. For 1, 2, 3, 4 it is 2.5 and the
  // squares add up to 2.25 + 0.25 + 0.25 + 2.25 = 5.
  const double m = mean_of(xs);
  double s = -0.0;
  for (const double x : xs) s += (x - m) * (x - m);
  return s;
}

// Even all-integer results are computed in double and converted only here, so a product such as
// 2^40 * 2^40 ends as the largest 64-bit integer instead of wrapping.
TqValue int_or_float(double v, bool all_integers) {
  if (all_integers) return TqValue(numeric::saturating_to_i64(v));
  return TqValue(v);
}

}  // namespace

bool is_stat_name(std::string_view name) {
  return std::find(std::begin(kStatNames), std::end(kStatNames), name) != std::end(kStatNames);
}

// Nothing is copied, so the span is usable only while `value` lives and its list is unchanged. An
// empty list gives an empty span, a non-list a span of length one.
std::span<const TqValue> flat_elements(const TqValue& value) {
  if (const auto* list = value.get_if<std::vector<TqValue>>()) return *list;
  return {&value, 1};
}

std::vector<TqValue> flat_element_copies(const TqValue& value) {
  const std::span<const TqValue> elems = flat_elements(value);
  return {elems.begin(), elems.end()};
}

Result<StatInput, TaqlError> stat_input(std::string_view name, std::span<const TqValue> args) {
  StatInput out;
  for (const TqValue& arg : args) {
    // Only one level is opened, so a list nested in a list reaches the default case and fails. The
    // arguments 3 and [true, 2.5] become 3.0, 1.0, 2.5 with all_integers false.
    for (const TqValue& e : flat_elements(arg)) {
      switch (e.kind()) {
        case TqValue::Kind::Bool: out.values.push_back(std::get<bool>(e) ? 1.0 : 0.0); break;
        // Integers beyond 2^53 in size may be rounded here, yet all_integers stays true.
        case TqValue::Kind::Int: out.values.push_back(static_cast<double>(std::get<std::int64_t>(e))); break;
        case TqValue::Kind::Float:
          out.values.push_back(std::get<double>(e));
          out.all_integers = false;
          break;
        default: return TaqlError::eval(fmt::format("{} on non-number {}", name, brief_text(e)));
      }
    }
  }
  return out;
}

std::vector<double> sorted(std::vector<double> values) {
  // Plain < on doubles is no valid ordering for std::sort once a NaN is present. The integer keys
  // order every bit pattern, and also put -0.0 before +0.0.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return values;
}

double median_of(std::span<const double> xs) {
  const std::size_t n = xs.size();
  if (n == 0) return 0.0;
  if (n % 2 == 1) return xs[(n - 1) / 2];
  // For 1, 2, 4, 8 this averages xs[1] and xs[2], giving 3.
  return (xs[n / 2 - 1] + xs[n / 2]) * 0.5;
}

double fractile_of(std::span<const double> xs, double fraction) {
  if (xs.empty()) return 0.0;
  const std::uint64_t last = xs.size() - 1;
  // With 10, 20, 30, 40, 50 and fraction 0.375, p is 1.5, so lo is 1, hi is 2 and the result is 20
  // + 0.5 * 10 = 25.
  const double p = fraction * static_cast<double>(last);
  // saturating_to_u64 turns negative positions and NaN into 0; the clamp keeps
  // a fraction above 1 on the last value.
  const std::uint64_t lo = std::min(numeric::saturating_to_u64(std::floor(p)), last);
  const std::uint64_t hi = std::min(numeric::saturating_to_u64(std::ceil(p)), last);
  // Besides whole positions, this catches a NaN fraction and positions clamped at either end. The
  // interpolation below would turn a NaN position into a NaN result even with equal neighbours.
  if (lo == hi) return xs[lo];
  return xs[lo] + (p - static_cast<double>(lo)) * (xs[hi] - xs[lo]);
}

// MIN, MAX and MEDIAN read their answers by position, so `xs` must already be sorted. A name that
// matches no test ends at the median, so callers must pass only the numeric statistics.
TqValue numeric_stat(std::string_view name, std::span<const double> xs, bool all_integers) {
  const std::size_t n = xs.size();
  const auto nd = static_cast<double>(n);
  if (name == "MIN") return n == 0 ? TqValue(std::int64_t{0}) : int_or_float(xs.front(), all_integers);
  if (name == "MAX") return n == 0 ? TqValue(std::int64_t{0}) : int_or_float(xs.back(), all_integers);
  if (name == "SUM") return n == 0 ? TqValue(std::int64_t{0}) : int_or_float(sum_of(xs), all_integers);
  if (name == "SUMSQR") return n == 0 ? TqValue(std::int64_t{0}) : int_or_float(sum_of_squares(xs), all_integers);
  if (name == "PRODUCT") {
    double p = 1.0;
    for (const double x : xs) p *= x;
    return n == 0 ? TqValue(std::int64_t{1}) : int_or_float(p, all_integers);
  }
  // The statistics below divide by the count, so the empty list is settled first, as Float 0.0.
  // They give Float even for all-integer input.
  if (n == 0) return TqValue(0.0);
  if (name == "AVG" || name == "MEAN") return TqValue(mean_of(xs));
  if (name == "RMS") return TqValue(std::sqrt(sum_of_squares(xs) / nd));
  if (name == "AVDEV") {
    const double m = mean_of(xs);
    double s = -0.0;
    for (const double x : xs) s += std::fabs(x - m);
    return TqValue(s / nd);
  }
  if (name == "VARIANCE") return TqValue(squared_deviations(xs) / nd);
  if (name == "STDDEV") return TqValue(std::sqrt(squared_deviations(xs) / nd));
  // The divisor n - 1 would be zero for a single value, hence the fixed 0.0. For 1, 2, 3, 4 the
  // result is 5 / 3, against 5 / 4 for VARIANCE.
  if (name == "SAMPLEVARIANCE") return TqValue(n == 1 ? 0.0 : squared_deviations(xs) / (nd - 1));
  if (name == "SAMPLESTDDEV") return TqValue(n == 1 ? 0.0 : std::sqrt(squared_deviations(xs) / (nd - 1)));
  return TqValue(median_of(xs));  // MEDIAN
}

void UnorderedStat::add(double x) {
  // `count` still excludes x here, so the first value replaces the initial 0.0 in both min and
  // max. The increment must therefore stay last.
  if (count == 0 || total_order_key(x) < total_order_key(min)) min = x;
  if (count == 0 || total_order_key(x) > total_order_key(max)) max = x;
  sum += x;
  const double a = std::fabs(x);
  if (!(a <= max_abs)) max_abs = a;
  ++count;
}

std::optional<TqValue> UnorderedStat::result(std::string_view name, bool all_integers) const {
  const bool sums = name == "SUM" || name == "AVG" || name == "MEAN";
  // Unsupported names are turned away before the empty check, so MEDIAN gives no result even when
  // nothing was added.
  if (!sums && name != "MIN" && name != "MAX") return std::nullopt;
  // Delegating the empty case keeps the result types the same as on the sorted path: Int 0 for
  // SUM, Float 0.0 for AVG.
  if (count == 0) return numeric_stat(name, {}, all_integers);
  if (name == "MIN") return int_or_float(min, all_integers);
  if (name == "MAX") return int_or_float(max, all_integers);
  // Integers below 2^53 / n in size keep every partial sum exact, so the
  // sorted order the general path sums in gives the same double.
  if (all_integers && !(max_abs < 9007199254740992.0 / static_cast<double>(count))) return std::nullopt;
  // Reals get here without the magnitude check above, which applies to integers only. With four
  // integers, that check needs each to be below 2^51 in size.
  if (name == "SUM") return int_or_float(sum, all_integers);
  return TqValue(sum / static_cast<double>(count));
}

std::optional<TqValue> unordered_stat(std::string_view name, std::span<const double> values, bool all_integers) {
  UnorderedStat stat;
  for (const double x : values) stat.add(x);
  return stat.result(name, all_integers);
}

Result<TqValue, TaqlError> stats(std::string_view name, std::span<const TqValue> args) {
  // These four count truthy elements and bypass stat_input, so non-numbers are accepted here.
  if (name == "ANY" || name == "ALL" || name == "NTRUE" || name == "NFALSE") {
    std::int64_t n = 0;
    std::int64_t ntrue = 0;
    for (const TqValue& arg : args) {
      for (const TqValue& e : flat_elements(arg)) {
        ++n;
        ntrue += e.truthy() ? 1 : 0;
      }
    }
    if (name == "ANY") return TqValue(ntrue > 0);
    // With no elements ALL is false rather than vacuously true; ANY is false as well, and both
    // counts are 0.
    if (name == "ALL") return TqValue(n > 0 && ntrue == n);
    if (name == "NTRUE") return TqValue(ntrue);
    return TqValue(n - ntrue);
  }
  if (name == "FRACTILE") {
    if (args.size() != 2) return TaqlError::eval("fractile expects (array, fraction)");
    // Only the first argument goes through stat_input; otherwise the fraction would be counted
    // among the data.
    QV_ASSIGN_OR_RETURN(StatInput input, stat_input("FRACTILE", args.first(1)));
    double fraction = 0.0;
    switch (args[1].kind()) {
      case TqValue::Kind::Bool: fraction = std::get<bool>(args[1]) ? 1.0 : 0.0; break;
      case TqValue::Kind::Int: fraction = static_cast<double>(std::get<std::int64_t>(args[1])); break;
      case TqValue::Kind::Float: fraction = std::get<double>(args[1]); break;
      default: return TaqlError::eval("fractile fraction must be numeric");
    }
    return TqValue(fractile_of(sorted(std::move(input.values)), fraction));
  }
  QV_ASSIGN_OR_RETURN(StatInput input, stat_input(name, args));
  // Only the vector is moved from, so reading the flag in the same call is fine whatever the
  // evaluation order.
  return numeric_stat(name, sorted(std::move(input.values)), input.all_integers);
}

}  // namespace qv::taql
