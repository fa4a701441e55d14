// Statistics of one array cell from its stored elements (see cell_reduce.h).
//
// MIN and MAX take the IEEE total order in one pass.  A SUM (and a mean)
// of reals is the sum of the elements sorted in that order; when every
// element lies on one grid 2^e and their magnitudes add up below 2^(53+e),
// every partial sum in any order is exact, so the sum in storage order is
// that sum and no sort is needed.  Cells that fail that test (NaN, inf,
// values spread too widely) are sorted as before.
#include "taql/eval/cell_reduce.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "taql/eval/column_rows.h"
#include "taql/functions/stats.h"

namespace qv::taql {

namespace {

template <class T>
constexpr bool kIsComplex = std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;

// Bytes not zero among the n at `p`.  Counted in byte lanes, 16 at a
// time, each lane at most 255 steps before it is added up: a count widened
// to 64 bits per byte costs several times the reading of the bytes, which
// for Bool cells (ANY, ALL, NTRUE, NFALSE) is the whole of the work.
std::uint64_t count_nonzero_bytes(const std::uint8_t* p, std::uint64_t n) {
  using Lanes = std::uint8_t __attribute__((vector_size(16)));
  constexpr std::uint64_t kWidth = sizeof(Lanes);
  constexpr std::uint64_t kRun = 255 * kWidth;  // bytes before a lane could overflow
  std::uint64_t count = 0;
  std::uint64_t i = 0;
  while (i + kWidth <= n) {
    const std::uint64_t end = i + std::min<std::uint64_t>(kRun, (n - i) / kWidth * kWidth);
    Lanes acc = {};
    for (; i < end; i += kWidth) {
      Lanes v;
      std::memcpy(&v, p + i, kWidth);
      acc -= reinterpret_cast<Lanes>(v != 0);  // -1 in every lane not zero
    }
    // The lanes summed in 16-bit fields (at most 8 * 255 each), then the
    // fields of each half by one multiplication into its top field.
    std::uint64_t halves[2];
    std::memcpy(halves, &acc, sizeof halves);
    for (const std::uint64_t h : halves) {
      constexpr std::uint64_t kEven = 0x00ff00ff00ff00ffULL;
      const std::uint64_t pairs = (h & kEven) + ((h >> 8) & kEven);
      count += (pairs * 0x0001000100010001ULL) >> 48;
    }
  }
  for (; i < n; ++i) count += p[i] != 0 ? 1 : 0;
  return count;
}

// Elements not zero (a complex number: either part), NaN included.
template <class T>
std::uint64_t count_true(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t ntrue = 0;
  if constexpr (sizeof(T) == 1) {
    ntrue = count_nonzero_bytes(p, n);
  } else if constexpr (kIsComplex<T>) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const T x = load_native<T>(p + i * sizeof(T));
      ntrue += (x.real() != 0 || x.imag() != 0) ? std::uint64_t{1} : std::uint64_t{0};
    }
  } else {
    for (std::uint64_t i = 0; i < n; ++i) ntrue += load_native<T>(p + i * sizeof(T)) != T{0} ? std::uint64_t{1} : std::uint64_t{0};
  }
  return ntrue;
}

TqValue truth_result(CellStat stat, std::uint64_t ntrue, std::uint64_t n) {
  const std::int64_t v = truth_count(stat, ntrue, n);
  if (stat == CellStat::Any || stat == CellStat::All) return TqValue(v != 0);
  return TqValue(v);
}

// The loops below work on pairs of reals in vector registers, four pairs
// at a time with independent accumulators, so that no step waits on the
// one before it; for the exact results here their order does not matter.
using Pair = double __attribute__((vector_size(16)));
constexpr std::uint64_t kStep = 8;  // elements a step: four pairs

template <class T>
Pair load_pair(const std::uint8_t* p) {
  if constexpr (std::is_same_v<T, double>) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return Pair{static_cast<double>(load_native<T>(p)), static_cast<double>(load_native<T>(p + sizeof(T)))};
  }
}

Pair abs_pair(Pair x) { return x < 0.0 ? -x : x; }

// MIN or MAX of reals in IEEE total order, a NaN of either sign making
// both NaN (as numeric_stat answers).  One pass by the values' own order
// settles it unless a NaN is among them (which that order passes over) or
// the least or greatest is a zero, whose sign that order does not see;
// then the keys decide.
template <class T>
double total_extreme(CellStat stat, const std::uint8_t* p, std::uint64_t n) {
  const auto first = static_cast<double>(load_native<T>(p));
  using Mask = std::int64_t __attribute__((vector_size(16)));
  Pair lo[4];
  Pair hi[4];
  Mask nan[4];
  for (int j = 0; j < 4; ++j) {
    lo[j] = Pair{first, first};
    hi[j] = lo[j];
    nan[j] = Mask{0, 0};
  }
  std::uint64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (int j = 0; j < 4; ++j) {
      const Pair x = load_pair<T>(p + (i + 2 * static_cast<std::uint64_t>(j)) * sizeof(T));
      lo[j] = x < lo[j] ? x : lo[j];
      hi[j] = x > hi[j] ? x : hi[j];
      nan[j] |= x != x;
    }
  }
  double least = first;
  double most = first;
  bool any_nan = first != first;
  for (int j = 0; j < 4; ++j) {
    for (int e = 0; e < 2; ++e) {
      least = lo[j][e] < least ? lo[j][e] : least;
      most = hi[j][e] > most ? hi[j][e] : most;
      any_nan = any_nan || nan[j][e] != 0;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<double>(load_native<T>(p + i * sizeof(T)));
    least = x < least ? x : least;
    most = x > most ? x : most;
    any_nan = any_nan || x != x;
  }
  if (!any_nan && least != 0 && most != 0) return stat == CellStat::Min ? least : most;
  std::uint64_t lo_key = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi_key = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t key = total_order_key(static_cast<double>(load_native<T>(p + k * sizeof(T))));
    lo_key = key < lo_key ? key : lo_key;
    hi_key = key > hi_key ? key : hi_key;
  }
  const double a = total_order_value(lo_key);
  const double b = total_order_value(hi_key);
  return stat == CellStat::Min ? nan_aware_min(a, b) : nan_aware_max(a, b);
}

// The sum of reals in storage order when it is the sum of the sorted
// elements (every partial sum exact whatever the order); none otherwise.
template <class T>
std::optional<double> exact_sum(const std::uint8_t* p, std::uint64_t n) {
  if (n < 4) return std::nullopt;  // the grid test below needs room; a sort of three is cheap
  Pair s[4];
  Pair top[4];
  for (int j = 0; j < 4; ++j) {
    s[j] = Pair{-0.0, -0.0};
    top[j] = Pair{0.0, 0.0};
  }
  std::uint64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (int j = 0; j < 4; ++j) {
      const Pair x = load_pair<T>(p + (i + 2 * static_cast<std::uint64_t>(j)) * sizeof(T));
      s[j] += x;
      const Pair a = abs_pair(x);
      top[j] = a > top[j] ? a : top[j];
    }
  }
  double sum = -0.0;
  double most = 0.0;
  for (int j = 0; j < 4; ++j) {
    for (int e = 0; e < 2; ++e) {
      sum += s[j][e];
      most = top[j][e] > most ? top[j][e] : most;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<double>(load_native<T>(p + i * sizeof(T)));
    sum += x;
    most = std::fabs(x) > most ? std::fabs(x) : most;
  }
  if (!std::isfinite(sum)) return std::nullopt;  // a NaN, an inf or an overflow: the sort decides
  if (most == 0.0) return sum;                    // zeros alone: their sign is the sum's in any order
  // n * most < 2^p: the grid 2^(p - 53) holds every partial sum exactly.
  int p2 = 0;
  std::frexp(static_cast<double>(n) * most, &p2);
  if (p2 > 53) return std::nullopt;
  const double scale = std::ldexp(1.0, 53 - p2);  // >= 1: exact, no underflow
  // y on the grid is a whole number of magnitude below 2^53 / n <= 2^51,
  // which adding and taking away 1.5 * 2^52 leaves as it is; off the grid
  // it moves, and the moves add up to more than 0.
  constexpr double kRound = 6755399441055744.0;
  Pair off[4] = {};
  i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (int j = 0; j < 4; ++j) {
      const Pair y = load_pair<T>(p + (i + 2 * static_cast<std::uint64_t>(j)) * sizeof(T)) * scale;
      off[j] += abs_pair((y + kRound) - kRound - y);
    }
  }
  double moved = 0.0;
  for (int j = 0; j < 4; ++j) moved += off[j][0] + off[j][1];
  for (; i < n; ++i) {
    const double y = static_cast<double>(load_native<T>(p + i * sizeof(T))) * scale;
    moved += std::fabs((y + kRound) - kRound - y);
  }
  if (moved != 0.0) return std::nullopt;
  return sum;
}

// Sorts total-order keys ascending: runs of four by a sorting network,
// then merges of runs twice as long each pass, every step without a branch
// on the keys (a cell's elements are as often in random order as not, and
// a comparison sort's mispredicted branches cost more than its steps).
// `room` is the merges' second buffer.
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& room) {
  const std::size_t n = keys.size();
  if (n < 8) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const auto order = [](std::uint64_t& a, std::uint64_t& b) {
    const std::uint64_t x = a;
    const std::uint64_t y = b;
    const bool swap = y < x;
    a = swap ? y : x;
    b = swap ? x : y;
  };
  std::uint64_t* v = keys.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    order(v[i], v[i + 1]);
    order(v[i + 2], v[i + 3]);
    order(v[i], v[i + 2]);
    order(v[i + 1], v[i + 3]);
    order(v[i + 1], v[i + 2]);
  }
  std::sort(v + i, v + n);
  room.resize(n);
  std::uint64_t* from = v;
  std::uint64_t* to = room.data();
  for (std::size_t width = 4; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::uint64_t* a = from + lo;
      const std::uint64_t* const a_end = from + std::min(lo + width, n);
      const std::uint64_t* b = a_end;
      const std::uint64_t* const b_end = from + std::min(lo + 2 * width, n);
      std::uint64_t* out = to + lo;
      while (a < a_end && b < b_end) {
        const std::uint64_t x = *a;
        const std::uint64_t y = *b;
        const bool take_b = y < x;
        *out++ = take_b ? y : x;
        b += take_b ? 1 : 0;
        a += take_b ? 0 : 1;
      }
      out = std::copy(a, a_end, out);
      std::copy(b, b_end, out);
    }
    std::swap(from, to);
  }
  if (from != v) std::copy(from, from + n, v);
}

// Cells sorted side by side: lane c of element j is element j of cell c,
// so one step of a sorting network orders that pair of elements in every
// cell at once, and the steps are the same whatever the values (no branch
// on them, no shuffle across lanes).
constexpr std::size_t kLanes = 4;
constexpr std::uint64_t kMostNetworked = 256;  // elements; past that a cell is sorted alone

#if defined(__x86_64__) && defined(__GNUC__)
using Quad = double __attribute__((vector_size(32)));
#endif

// One element of every lane, as vectors V of doubles: two pairs, the width
// every x86-64 has (a vector of four would be split into its elements
// where the wider registers are not assumed), or one vector of four where
// they are.  The steps below are inlined into each entry, so that each
// is compiled for the registers it assumes.
template <class V>
struct Lanes {
  static constexpr std::size_t kPer = sizeof(V) / sizeof(double);
  V part[kLanes / kPer];
  void set(std::size_t c, double x) { part[c / kPer][c % kPer] = x; }
  double get(std::size_t c) const { return part[c / kPer][c % kPer]; }
};

// The pair (a, b) of every lane in ascending order.  The cells hold no NaN,
// and the two zeros in either order add up alike (the sum is -0.0 exactly
// when every element is -0.0); when a and b are equal both are kept.
template <class V>
[[gnu::always_inline]] inline void order_lanes(Lanes<V>& a, Lanes<V>& b) {
  for (std::size_t h = 0; h < kLanes / Lanes<V>::kPer; ++h) {
    const V x = a.part[h];
    const V y = b.part[h];
    a.part[h] = x < y ? x : y;
    b.part[h] = y > x ? y : x;
  }
}

// A bitonic network over `width` (a power of two) elements of lanes: a
// pair in descending order is the same step on the pair swapped.
template <class V>
[[gnu::always_inline]] inline void bitonic_sort(Lanes<V>* v, std::size_t width) {
  for (std::size_t k = 2; k <= width; k *= 2) {
    for (std::size_t j = k / 2; j > 0; j /= 2) {
      for (std::size_t base = 0; base < width; base += 2 * j) {
        if ((base & k) == 0) {
          for (std::size_t i = base; i < base + j; ++i) order_lanes(v[i], v[i + j]);
        } else {
          for (std::size_t i = base; i < base + j; ++i) order_lanes(v[i + j], v[i]);
        }
      }
    }
  }
}

// The sorted sums of `lanes` (1 .. kLanes) cells of `n` (1 ..
// kMostNetworked) elements at cells[0 ..] into sums[0 ..]; the mask of the
// lanes given, those without a NaN (whose place among the elements its
// sign and payload decide).
template <class T, class V>
[[gnu::always_inline]] inline unsigned lane_sums(const std::uint8_t* const* cells, std::size_t lanes, std::uint64_t n,
                                                 double* sums) {
  std::size_t width = 1;
  while (width < n) width *= 2;
  Lanes<V> v[kMostNetworked];
  unsigned nan = 0;
  for (std::size_t c = 0; c < kLanes; ++c) {
    const std::uint8_t* p = cells[c < lanes ? c : 0];
    for (std::uint64_t j = 0; j < n; ++j) {
      const auto x = static_cast<double>(load_native<T>(p + j * sizeof(T)));
      v[j].set(c, x);
      nan |= (x != x ? 1U : 0U) << c;
    }
  }
  // The padding sorts last and is not added: no element is above +inf.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t j = n; j < width; ++j) {
    for (std::size_t c = 0; c < kLanes; ++c) v[j].set(c, kInf);
  }
  bitonic_sort(v, width);
  Lanes<V> s;
  for (std::size_t c = 0; c < kLanes; ++c) s.set(c, -0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::size_t h = 0; h < kLanes / Lanes<V>::kPer; ++h) s.part[h] += v[j].part[h];
  }
  for (std::size_t c = 0; c < lanes; ++c) sums[c] = s.get(c);
  return ~nan & ((1U << lanes) - 1);
}

template <class T>
unsigned pair_sums(const std::uint8_t* const* cells, std::size_t lanes, std::uint64_t n, double* sums) {
  return lane_sums<T, Pair>(cells, lanes, n, sums);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class T>
__attribute__((target("avx2"))) unsigned quad_sums(const std::uint8_t* const* cells, std::size_t lanes,
                                                   std::uint64_t n, double* sums) {
  return lane_sums<T, Quad>(cells, lanes, n, sums);
}
#endif

// lane_sums on the widest registers the processor has.
template <class T>
unsigned network_sums(const std::uint8_t* const* cells, std::size_t lanes, std::uint64_t n, double* sums) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool kWide = __builtin_cpu_supports("avx2") != 0;
  if (kWide) return quad_sums<T>(cells, lanes, n, sums);
#endif
  return pair_sums<T>(cells, lanes, n, sums);
}

template <class T>
std::optional<TqValue> real_stat(CellStat stat, std::string_view upper, const std::uint8_t* p, std::uint64_t n,
                                 std::vector<double>& scratch) {
  if (n > 0 && (stat == CellStat::Min || stat == CellStat::Max)) return TqValue(total_extreme<T>(stat, p, n));
  if (stat == CellStat::Sum || stat == CellStat::Mean) {
    if (const std::optional<double> s = exact_sum<T>(p, n)) {
      return TqValue(stat == CellStat::Sum ? *s : *s / static_cast<double>(n));
    }
  }
  // Sorted by their total-order keys, which compare as plain integers.
  thread_local std::vector<std::uint64_t> keys;
  thread_local std::vector<std::uint64_t> room;
  keys.resize(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) keys[i] = total_order_key(static_cast<double>(load_native<T>(p + i * sizeof(T))));
  sort_keys(keys, room);
  scratch.resize(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) scratch[i] = total_order_value(keys[i]);
  return numeric_stat(upper, scratch);
}

template <class T>
std::optional<TqValue> integer_stat(CellStat stat, std::string_view upper, const std::uint8_t* p, std::uint64_t n,
                                    std::vector<double>& scratch) {
  if (stat == CellStat::Min || stat == CellStat::Max || stat == CellStat::Sum || stat == CellStat::Mean) {
    IntegerStat out;
    out.count = n;
    if (n == 0) return out.result(upper);
    if constexpr (sizeof(T) < 8) {
      // Narrow integers: their sum fits 64 bits for any cell.
      T lo = load_native<T>(p);
      T hi = lo;
      std::int64_t s = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const T x = load_native<T>(p + i * sizeof(T));
        s += static_cast<std::int64_t>(x);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
      }
      out.sum = s;
      out.min = static_cast<std::int64_t>(lo);
      out.max = static_cast<std::int64_t>(hi);
      out.max_abs = std::max(unsigned_abs(out.min), unsigned_abs(out.max));
    } else {
      out.count = 0;
      for (std::uint64_t i = 0; i < n; ++i) out.add(static_cast<std::int64_t>(load_native<T>(p + i * sizeof(T))));
    }
    if (std::optional<TqValue> v = out.result(upper)) return v;
    if (stat != CellStat::Mean) return std::nullopt;  // a SUM past 64 bits: the row evaluation reports it
  }
  std::vector<std::int64_t> whole(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) whole[i] = static_cast<std::int64_t>(load_native<T>(p + i * sizeof(T)));
  if (upper == "SUMSQR" || upper == "PRODUCT") {
    if (n == 0) return numeric_stat(upper, {});
    const std::optional<std::int64_t> exact = exact_integer_stat(upper, whole);
    if (!exact) return std::nullopt;
    return TqValue(*exact);
  }
  scratch.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < whole.size(); ++i) scratch[i] = static_cast<double>(whole[i]);
  sort_total_order(scratch);
  return numeric_stat(upper, scratch);
}

}  // namespace

std::optional<CellStat> cell_stat_of(std::string_view upper) {
  if (upper == "MIN") return CellStat::Min;
  if (upper == "MAX") return CellStat::Max;
  if (upper == "SUM") return CellStat::Sum;
  if (upper == "AVG" || upper == "MEAN") return CellStat::Mean;
  if (upper == "ANY") return CellStat::Any;
  if (upper == "ALL") return CellStat::All;
  if (upper == "NTRUE") return CellStat::NTrue;
  if (upper == "NFALSE") return CellStat::NFalse;
  if (upper == "FRACTILE" || !is_stat_name(upper)) return std::nullopt;
  return CellStat::Other;
}

namespace {

// go(T*) for the element type T of `type` as the raw fill holds it; none
// for a type without one.
template <class Go>
auto with_element(DataType type, Go go) -> decltype(go(static_cast<std::uint8_t*>(nullptr))) {
  switch (type) {
    case DataType::Bool:
    case DataType::UChar: return go(static_cast<std::uint8_t*>(nullptr));
    case DataType::Short: return go(static_cast<std::int16_t*>(nullptr));
    case DataType::UShort: return go(static_cast<std::uint16_t*>(nullptr));
    case DataType::Int: return go(static_cast<std::int32_t*>(nullptr));
    case DataType::UInt: return go(static_cast<std::uint32_t*>(nullptr));
    case DataType::Int64: return go(static_cast<std::int64_t*>(nullptr));
    case DataType::Float: return go(static_cast<float*>(nullptr));
    case DataType::Double: return go(static_cast<double*>(nullptr));
    case DataType::Complex: return go(static_cast<std::complex<float>*>(nullptr));
    case DataType::DComplex: return go(static_cast<std::complex<double>*>(nullptr));
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> count_nonzero(DataType type, const std::uint8_t* bytes, std::uint64_t count) {
  return with_element(type, [&](auto* tag) -> std::optional<std::uint64_t> {
    return count_true<std::remove_pointer_t<decltype(tag)>>(bytes, count);
  });
}

std::optional<double> real_extreme(CellStat stat, DataType type, const std::uint8_t* bytes, std::uint64_t count) {
  if (count == 0 || (stat != CellStat::Min && stat != CellStat::Max)) return std::nullopt;
  if (type == DataType::Double) return total_extreme<double>(stat, bytes, count);
  if (type == DataType::Float) return total_extreme<float>(stat, bytes, count);
  return std::nullopt;
}

namespace {

template <class T>
void sorted_sums_of(std::span<const std::uint8_t* const> cells, std::span<const std::uint64_t> counts, double* sums) {
  std::vector<double> scratch;
  // Cells the storage-order sum does not settle wait for kLanes of one
  // length, to be sorted side by side.
  std::size_t pending[kLanes];
  std::size_t waiting = 0;
  const auto sort_waiting = [&]() {
    if (waiting == 0) return;
    const std::uint8_t* at[kLanes];
    double out[kLanes];
    for (std::size_t c = 0; c < waiting; ++c) at[c] = cells[pending[c]];
    const unsigned done = network_sums<T>(at, waiting, counts[pending[0]], out);
    for (std::size_t c = 0; c < waiting; ++c) {
      const std::size_t k = pending[c];
      if ((done >> c & 1U) != 0) {
        sums[k] = out[c];
      } else {
        sums[k] = std::get<double>(*real_stat<T>(CellStat::Sum, "SUM", cells[k], counts[k], scratch));
      }
    }
    waiting = 0;
  };
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const std::uint64_t n = counts[k];
    if (const std::optional<double> exact = exact_sum<T>(cells[k], n)) {
      sums[k] = *exact;
      continue;
    }
    if (n > kMostNetworked) {
      sums[k] = std::get<double>(*real_stat<T>(CellStat::Sum, "SUM", cells[k], n, scratch));
      continue;
    }
    if (waiting != 0 && counts[pending[0]] != n) sort_waiting();
    pending[waiting++] = k;
    if (waiting == kLanes) sort_waiting();
  }
  sort_waiting();
}

}  // namespace

bool sorted_sums(DataType type, std::span<const std::uint8_t* const> cells, std::span<const std::uint64_t> counts,
                 double* sums) {
  if (std::find(counts.begin(), counts.end(), std::uint64_t{0}) != counts.end()) return false;
  if (type == DataType::Double) {
    sorted_sums_of<double>(cells, counts, sums);
    return true;
  }
  if (type == DataType::Float) {
    sorted_sums_of<float>(cells, counts, sums);
    return true;
  }
  return false;
}

std::optional<TqValue> reduce_cell(CellStat stat, std::string_view upper, DataType type, const std::uint8_t* bytes,
                                   std::uint64_t count, std::vector<double>& scratch) {
  return with_element(type, [&](auto* tag) -> std::optional<TqValue> {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (counts_truths(stat)) return truth_result(stat, count_true<T>(bytes, count), count);
    if constexpr (kIsComplex<T>) {
      return std::nullopt;  // a complex number is no number
    } else if constexpr (std::is_floating_point_v<T>) {
      return real_stat<T>(stat, upper, bytes, count, scratch);
    } else {
      return integer_stat<T>(stat, upper, bytes, count, scratch);
    }
  });
}

}  // namespace qv::taql
