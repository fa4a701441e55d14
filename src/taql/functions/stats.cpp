// The TaQL statistics (see stats.h).
#include "taql/functions/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "taql/values/brief.h"
#include "util/format.h"
#include "util/give_back.h"
#include "util/numeric.h"

namespace qv::taql {

namespace {

// Starting at -0.0 rather than 0.0 keeps the sign of a sum of negative zeros: -0.0 + -0.0 stays
// -0.0, while 0.0 + -0.0 would give 0.0. An empty span yields -0.0, so numeric_stat answers the
// empty case before it gets here.
double sum_of(std::span<const double> xs) {
  double s = -0.0;
  for (const double x : xs) s += x;
  return s;
}

double sum_of_squares(std::span<const double> xs) {
  double s = -0.0;
  for (const double x : xs) s += x * x;
  return s;
}

// Needs at least one value, since an empty span would divide zero by zero and give NaN.
double mean_of(std::span<const double> xs) { return sum_of(xs) / static_cast<double>(xs.size()); }

// The sum of squared deviations from the mean.
double squared_deviations(std::span<const double> xs) {
  // The mean must be complete before any deviation is taken, hence two passes over the values.
  const double m = mean_of(xs);
  double s = -0.0;
  for (const double x : xs) s += (x - m) * (x - m);
  return s;
}

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Narrows a 128-bit result to 64 bits, both limits included. None means out of range, and the
// callers decide whether that is an error.
std::optional<std::int64_t> in_i64(__int128 v) {
  if (v > kMaxI64 || v < kMinI64) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The exact product; none when it passes the 64-bit range.  Unless a
// factor is 0, every factor has a magnitude of at least 1, so the
// magnitude of the running product never falls: once past 2^63 it stays
// past, in any order of the factors.
std::optional<std::int64_t> exact_product(std::span<const std::int64_t> xs) {
  // A zero has to be found before multiplying: for {2^62, 4, 0} the running magnitude passes 2^63
  // at the second factor and the loop would give up, although the product is 0.
  if (std::find(xs.begin(), xs.end(), 0) != xs.end()) return 0;
  constexpr unsigned __int128 kTwo63 = static_cast<unsigned __int128>(1) << 63;
  unsigned __int128 mag = 1;  // at most 2^63 before each step, so a step stays below 2^126
  bool negative = false;
  for (const std::int64_t x : xs) {
    mag *= unsigned_abs(x);
    if (mag > kTwo63) return std::nullopt;
    negative = negative != (x < 0);
  }
  // Magnitude 2^63 fits only when negative. {-2, 2^62} gives -2^63, the smallest 64-bit integer,
  // while {2, 2^62} passes the loop's check and is turned down by in_i64.
  if (negative) return in_i64(-static_cast<__int128>(mag));
  return in_i64(static_cast<__int128>(mag));
}

// The exact sum of squares; none when it passes the 64-bit range.  A
// square is never negative, so one square past the range puts the sum past
// it; squares within it add up below 2^127.
std::optional<std::int64_t> exact_sum_of_squares(std::span<const std::int64_t> xs) {
  unsigned __int128 s = 0;
  for (const std::int64_t x : xs) {
    const unsigned __int128 sq = static_cast<unsigned __int128>(unsigned_abs(x)) * unsigned_abs(x);
    // The largest magnitude that gets through is 3037000499; the square of 3037000500 is already
    // past the 64-bit maximum.
    if (sq > static_cast<unsigned __int128>(kMaxI64)) return std::nullopt;
    s += sq;
  }
  return in_i64(static_cast<__int128>(s));
}

// The statistics whose result over integers is an integer.
bool integer_result(std::string_view name) {
  return name == "MIN" || name == "MAX" || name == "SUM" || name == "SUMSQR" || name == "PRODUCT";
}


}  // namespace

// Appends the integers, as doubles, after the values already held. Magnitudes above 2^53 may
// round. Clearing the flag makes a second call do nothing.
void StatInput::to_reals() {
  if (!all_integers) return;
  values.reserve(values.size() + integers.size());
  for (const std::int64_t i : integers) values.push_back(static_cast<double>(i));
  give_back(integers);
  all_integers = false;
}

// Consumes the input: the stored doubles are moved out, not copied. Once all_integers is false,
// `values` is taken to hold every number, which to_reals ensures by moving the integers over.
std::vector<double> StatInput::reals() && {
  if (!all_integers) return std::move(values);
  std::vector<double> out;
  out.reserve(integers.size());
  for (const std::int64_t i : integers) out.push_back(static_cast<double>(i));
  return out;
}

bool is_stat_name(std::string_view name) {
  return std::find(std::begin(kStatNames), std::end(kStatNames), name) != std::end(kStatNames);
}

// Opens one level only, so nested lists stay single elements, and a scalar becomes a span of one.
// The span points into `value` and must not outlive it.
std::span<const TqValue> flat_elements(const TqValue& value) {
  if (const auto* list = value.get_if<std::vector<TqValue>>()) return *list;
  return {&value, 1};
}

// Decided by the first element alone: [1, 2] qualifies, [[1, 2], [3, 4]] does not, though each of
// its elements does. An empty list never qualifies.
bool is_complex_pair(const TqValue& value) {
  const auto* list = value.get_if<std::vector<TqValue>>();
  return list != nullptr && !list->empty() && list->front().kind() != TqValue::Kind::Arr;
}

// Searches depth first and tests the value itself before its elements, so the leftmost pair is
// found. The pointer refers into `value`; null means there is none.
const TqValue* first_complex_pair(const TqValue& value) {
  if (is_complex_pair(value)) return &value;
  if (const auto* list = value.get_if<std::vector<TqValue>>()) {
    for (const TqValue& e : *list) {
      if (const TqValue* pair = first_complex_pair(e)) return pair;
    }
  }
  return nullptr;
}

// None means there is nothing to refuse; otherwise the error quotes the first pair found.
std::optional<TaqlError> complex_refusal(std::string_view name, const TqValue& value) {
  const TqValue* pair = first_complex_pair(value);
  if (pair == nullptr) return std::nullopt;
  return TaqlError::eval(fmt::format("{} on non-number {}", name, brief_text(*pair)));
}

// Counts leaves at any depth; with `complex` set a pair is one leaf. [[1, 2], [3, 4]] counts 2
// with it and 4 without, and an empty list adds 0.
std::int64_t element_count(const TqValue& value, bool complex) {
  const auto* list = value.get_if<std::vector<TqValue>>();
  if (list == nullptr || (complex && is_complex_pair(value))) return 1;
  std::int64_t n = 0;
  for (const TqValue& e : *list) n += element_count(e, complex);
  return n;
}

// A pair is true when at least one of its parts is, so [0, 2] is true and [0, 0] is false.
bool complex_truth(const TqValue& element) {
  if (const auto* parts = element.get_if<std::vector<TqValue>>()) {
    return std::any_of(parts->begin(), parts->end(), [](const TqValue& part) { return part.truthy(); });
  }
  return element.truthy();
}

void TruthCount::add(const TqValue& value) {
  if (const auto* list = value.get_if<std::vector<TqValue>>()) {
    for (const TqValue& e : *list) add(e);
    return;
  }
  ++n;
  ntrue += value.truthy() ? 1 : 0;
}

// The pair test must come before the descent into lists, or the two parts of a pair would be
// counted as two elements. Scalars fall through and count as one.
void TruthCount::add_complex(const TqValue& value) {
  if (!is_complex_pair(value)) {
    if (const auto* list = value.get_if<std::vector<TqValue>>()) {
      for (const TqValue& e : *list) add_complex(e);
      return;
    }
  }
  ++n;
  ntrue += complex_truth(value) ? 1 : 0;
}

// With nothing counted, ALL is false rather than vacuously true. A name not tested here gets the
// count of false elements, which serves NFALSE.
TqValue TruthCount::result(std::string_view name) const {
  if (name == "ANY") return TqValue(ntrue > 0);
  if (name == "ALL") return TqValue(n > 0 && ntrue == n);
  if (name == "NTRUE") return TqValue(ntrue);
  return TqValue(n - ntrue);
}

// Unlike the span from flat_elements, the copies stay valid after `value` is gone.
std::vector<TqValue> flat_element_copies(const TqValue& value) {
  const std::span<const TqValue> elems = flat_elements(value);
  return {elems.begin(), elems.end()};
}

namespace {

// The numbers of `value`, every element of its lists at any depth, added to `out`.
Result<void, TaqlError> add_numbers(StatInput& out, std::string_view name, const TqValue& value) {
  switch (value.kind()) {
    // Booleans join the integers as 1 and 0, so they can take the exact integer path too.
    case TqValue::Kind::Bool: out.add_integer(std::get<bool>(value) ? 1 : 0); return {};
    case TqValue::Kind::Int: out.add_integer(std::get<std::int64_t>(value)); return {};
    case TqValue::Kind::Float: out.add_real(std::get<double>(value)); return {};
    case TqValue::Kind::Arr:
      for (const TqValue& e : std::get<std::vector<TqValue>>(value)) QV_TRY(add_numbers(out, name, e));
      return {};
    default: return TaqlError::eval(fmt::format("{} on non-number {}", name, brief_text(value)));
  }
}

}  // namespace

// Pools the numbers of all arguments into one input; the first element that is not a number ends
// the walk with its error.
Result<StatInput, TaqlError> stat_input(std::string_view name, std::span<const TqValue> args) {
  StatInput out;
  for (const TqValue& arg : args) QV_TRY(add_numbers(out, name, arg));
  return out;
}

void sort_total_order(std::span<double> xs) {
  // Comparing the doubles directly with < would break the strict weak ordering std::sort requires
  // as soon as a NaN is present, so the keys are compared instead.
  const auto before = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
  if (xs.size() > 16) {
    std::sort(xs.begin(), xs.end(), before);
    return;
  }
  // A few elements, as a cell often holds: an insertion sort.
  for (std::size_t i = 1; i < xs.size(); ++i) {
    const double x = xs[i];
    std::size_t j = i;
    // Larger elements shift right until the slot for x is open: for [1, 3, 2] with x = 2, the 3
    // moves up and x lands at index 1.
    for (; j > 0 && before(x, xs[j - 1]); --j) xs[j] = xs[j - 1];
    xs[j] = x;
  }
}

std::vector<double> sorted(std::vector<double> values) {
  sort_total_order(values);
  return values;
}

// `name` must be one that integer_result accepts, because anything not matched is answered as SUM.
// None means the result leaves the 64-bit range.
std::optional<std::int64_t> exact_integer_stat(std::string_view name, std::span<const std::int64_t> xs) {
  if (name == "PRODUCT") return exact_product(xs);
  if (name == "SUMSQR") return exact_sum_of_squares(xs);
  IntegerStat stat;
  for (const std::int64_t x : xs) stat.add(x);
  // An empty input gives 0 here, before min and max are read without any value behind them. The
  // empty PRODUCT has already returned 1.
  if (xs.empty()) return std::int64_t{0};
  if (name == "MIN") return stat.min;
  if (name == "MAX") return stat.max;
  return in_i64(stat.sum);
}

// Expects sorted input. An even count averages the middle two: [1, 2, 4, 8] gives (2 + 4) * 0.5 =
// 3.
double median_of(std::span<const double> xs) {
  const std::size_t n = xs.size();
  if (n == 0) return 0.0;
  if (n % 2 == 1) return xs[(n - 1) / 2];
  return (xs[n / 2 - 1] + xs[n / 2]) * 0.5;
}

// Expects sorted input and interpolates between neighbours. For [10, 20, 30, 40] and 0.25, p is
// 0.75, lo is 0 and hi is 1, giving 10 + 0.75 * 10 = 17.5.
double fractile_of(std::span<const double> xs, double fraction) {
  if (xs.empty()) return 0.0;
  const std::uint64_t last = xs.size() - 1;
  const double p = fraction * static_cast<double>(last);
  // saturating_to_u64 turns negative positions and NaN into 0; the clamp keeps
  // a fraction above 1 on the last value.
  const std::uint64_t lo = std::min(numeric::saturating_to_u64(std::floor(p)), last);
  const std::uint64_t hi = std::min(numeric::saturating_to_u64(std::ceil(p)), last);
  // Besides exact positions, this catches fractions outside 0 to 1 and NaN, where lo and hi meet
  // at one end; the interpolation below would otherwise use a p that lies outside the span.
  if (lo == hi) return xs[lo];
  return xs[lo] + (p - static_cast<double>(lo)) * (xs[hi] - xs[lo]);
}

// `xs` must be sorted: MIN and MAX look only at the two ends, and MEDIAN reads the middle.
TqValue numeric_stat(std::string_view name, std::span<const double> xs) {
  const std::size_t n = xs.size();
  const auto nd = static_cast<double>(n);
  if (name == "MIN") return n == 0 ? TqValue(std::int64_t{0}) : TqValue(nan_aware_min(xs.front(), xs.back()));
  if (name == "MAX") return n == 0 ? TqValue(std::int64_t{0}) : TqValue(nan_aware_max(xs.front(), xs.back()));
  if (name == "SUM") return n == 0 ? TqValue(std::int64_t{0}) : TqValue(sum_of(xs));
  if (name == "SUMSQR") return n == 0 ? TqValue(std::int64_t{0}) : TqValue(sum_of_squares(xs));
  if (name == "PRODUCT") {
    double p = 1.0;
    for (const double x : xs) p *= x;
    // The empty product is the integer 1, whereas the other empty cases give 0.
    return n == 0 ? TqValue(std::int64_t{1}) : TqValue(p);
  }
  // Every statistic below may rely on n being at least 1, so the divisions by nd are sound.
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
  // Divides by n - 1 where VARIANCE divides by n: [1, 3] has squared deviations of 2, so VARIANCE
  // is 1 and this is 2. A single value gives 0.0 instead of 0 / 0.
  if (name == "SAMPLEVARIANCE") return TqValue(n == 1 ? 0.0 : squared_deviations(xs) / (nd - 1));
  if (name == "SAMPLESTDDEV") return TqValue(n == 1 ? 0.0 : std::sqrt(squared_deviations(xs) / (nd - 1)));
  return TqValue(median_of(xs));  // MEDIAN
}

// `name` selects the statistic, while `shown` only appears in the overflow message. An exact
// result that does not fit is an error, never a rounded double.
Result<TqValue, TaqlError> numeric_stat_of(std::string_view name, std::string_view shown, StatInput input) {
  if (input.all_integers && integer_result(name)) {
    const std::optional<std::int64_t> exact = exact_integer_stat(name, input.integers);
    if (!exact) {
      return TaqlError::overflow(
          fmt::format("{} overflows: the exact integer result is outside the 64-bit integer range", shown));
    }
    return TqValue(*exact);
  }
  // A floating-point sum depends on the order of its terms, so sorting first gives the same
  // numbers the same result however they arrived.
  return numeric_stat(name, sorted(std::move(input).reals()));
}

// None means these running totals cannot answer `name`, as with MEDIAN or STDDEV, and the caller
// needs another way.
std::optional<TqValue> UnorderedStat::result(std::string_view name) const {
  const bool sums = name == "SUM" || name == "AVG" || name == "MEAN";
  if (!sums && name != "MIN" && name != "MAX") return std::nullopt;
  if (count == 0) return numeric_stat(name, {});
  if (name == "MIN") return TqValue(nan_aware_min(min, max));
  if (name == "MAX") return TqValue(nan_aware_max(min, max));
  if (name == "SUM") return TqValue(sum);
  return TqValue(sum / static_cast<double>(count));
}

std::optional<TqValue> IntegerStat::result(std::string_view name) const {
  const bool means = name == "AVG" || name == "MEAN";
  if (!means && name != "SUM" && name != "MIN" && name != "MAX") return std::nullopt;
  if (count == 0) return numeric_stat(name, {});
  if (name == "MIN") return TqValue(min);
  if (name == "MAX") return TqValue(max);
  if (name == "SUM") {
    const std::optional<std::int64_t> s = in_i64(sum);
    // An overflowing sum is reported as none, not as an error; numeric_stat_of is where it becomes
    // one.
    if (!s) return std::nullopt;
    return TqValue(*s);
  }
  // A mean divides the sum of the sorted doubles.  Integers below 2^53 / n
  // in size keep every partial sum exact, so that sum is the exact one.
  if (!(static_cast<double>(max_abs) < 9007199254740992.0 / static_cast<double>(count))) return std::nullopt;
  // The check above keeps |sum| at or below max_abs * count, under 2^53, so the conversion is
  // exact and only the division rounds. With 4 values, for example, magnitudes must stay below
  // 2^51.
  return TqValue(static_cast<double>(sum) / static_cast<double>(count));
}

// Answers in one pass without sorting. None is not a failure but a sign that the statistic has to
// be computed from the full input.
std::optional<TqValue> unordered_stat(std::string_view name, const StatInput& input) {
  if (input.all_integers) {
    IntegerStat stat;
    for (const std::int64_t x : input.integers) stat.add(x);
    return stat.result(name);
  }
  UnorderedStat stat;
  for (const double x : input.values) stat.add(x);
  return stat.result(name);
}

Result<TqValue, TaqlError> stats(std::string_view name, std::span<const TqValue> args) {
  // Truth statistics work on truthiness, so they are handled before stat_input, which would reject
  // elements that are not numbers.
  if (name == "ANY" || name == "ALL" || name == "NTRUE" || name == "NFALSE") {
    TruthCount count;
    for (const TqValue& arg : args) count.add(arg);
    return count.result(name);
  }
  if (name == "FRACTILE") {
    if (args.size() != 2) return TaqlError::eval("fractile expects (array, fraction)");
    // Only the first argument supplies data; the second is the fraction and must not be mixed into
    // the values.
    QV_ASSIGN_OR_RETURN(StatInput input, stat_input("FRACTILE", args.first(1)));
    double fraction = 0.0;
    switch (args[1].kind()) {
      case TqValue::Kind::Bool: fraction = std::get<bool>(args[1]) ? 1.0 : 0.0; break;
      case TqValue::Kind::Int: fraction = static_cast<double>(std::get<std::int64_t>(args[1])); break;
      case TqValue::Kind::Float: fraction = std::get<double>(args[1]); break;
      default: return TaqlError::eval("fractile fraction must be numeric");
    }
    return TqValue(fractile_of(sorted(std::move(input).reals()), fraction));
  }
  QV_ASSIGN_OR_RETURN(StatInput input, stat_input(name, args));
  return numeric_stat_of(name, name, std::move(input));
}

}  // namespace qv::taql
