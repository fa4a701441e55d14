// Expressions a block of rows at a time (see block_eval.h).
//
// Divided into: the values of one node over a block (`Vals`); array cells
// read for a block; indexing; the statistics of a cell; the operators and
// functions; the walk of an expression; the loop over blocks and the
// three entry points (conditions, result items, UPDATE values).
#include "taql/eval/block_eval.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <type_traits>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "table/raw_fill.h"
#include "taql/eval/cell_reduce.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/vector_eval.h"
#include "taql/functions/pattern.h"
#include "taql/functions/stats.h"
#include "taql/syntax/token.h"
#include "util/ascii.h"
#include "util/numeric.h"

namespace qv::taql {

namespace {

// A block holds at most this many rows, and about this many bytes of the
// array cells it reads: few enough that the cells a block copies are still
// in the core's cache when the block's functions read them (with 4 MiB a
// MAX over many cells took a fifth longer).
constexpr std::uint64_t kMaxBlockRows = 16384;
constexpr std::uint64_t kBlockBytes = std::uint64_t{512} << 10;
// The bytes of one cell assumed for a column without a fixed shape.
constexpr std::uint64_t kUnknownCellBytes = 1024;
// Rows apart from the row before them that one block may read, and the
// bytes of the files the system may map around each such read.
constexpr std::uint64_t kMostApart = 256;
constexpr std::uint64_t kMappedAround = std::uint64_t{64} << 10;

// What one node gives over a block: a TaQL Bool, Int or Float per row, a
// complex element (a pair of reals, as TaQL holds it) per row, or an array
// cell per row.  Scalars may be one value for every row (`constant`).
enum class VKind : std::uint8_t { Bool, Int, Real, Pair, Array, Text };

// Array cells of a block whose shapes differ from row to row: every cell's
// elements one after the other, and where each starts.
struct RaggedCells {
  DataType type = DataType::Double;
  std::uint64_t width = 0;             // bytes of one element
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> starts;   // per row, its first element; then the end
};

struct Vals {
  VKind kind = VKind::Int;
  bool constant = false;
  std::vector<std::int64_t> ints;     // Bool (0 or 1) and Int
  std::vector<double> reals;          // Real; Pair: the real parts
  std::vector<double> imags;          // Pair: the imaginary parts
  const TypedCells* cells = nullptr;  // Array: the block's cells, one per row (of one shape)
  const RaggedCells* ragged = nullptr;  // Array: the block's cells of differing shapes, when `cells` is null
  std::uint64_t per_cell = 0;         // Array of one shape: elements of each cell
  const TypedCells* texts = nullptr;  // Text: the block's texts, one per row

  // Array: row k's elements and their count.
  std::pair<const std::uint8_t*, std::uint64_t> cell(std::size_t k) const {
    if (ragged != nullptr) {
      return {ragged->bytes.data() + ragged->starts[k] * ragged->width, ragged->starts[k + 1] - ragged->starts[k]};
    }
    return {cells->bytes.data() + k * cells->cell_bytes, per_cell};
  }
  DataType type() const { return ragged != nullptr ? ragged->type : cells->type; }

  bool scalar() const { return kind == VKind::Bool || kind == VKind::Int || kind == VKind::Real; }
  bool integral() const { return kind == VKind::Bool || kind == VKind::Int; }
  std::size_t at(std::size_t k) const { return constant ? 0 : k; }
  std::int64_t whole(std::size_t k) const { return ints[at(k)]; }
  double real(std::size_t k) const { return integral() ? static_cast<double>(ints[at(k)]) : reals[at(k)]; }
  // TqValue::truthy: NaN is true, both zeros false.
  bool truth(std::size_t k) const { return integral() ? ints[at(k)] != 0 : reals[at(k)] != 0.0; }
  // The values a result needs: one per row, a constant repeated.
  std::size_t count(std::size_t rows) const { return constant ? 1 : rows; }
};

Vals scalar_vals(VKind kind, std::size_t n) {
  Vals v;
  v.kind = kind;
  if (kind == VKind::Real) {
    v.reals.resize(n);
  } else {
    v.ints.resize(n);
  }
  return v;
}

// Calls f with a null pointer of the C++ type of one raw-filled element of
// `type` (Bool as its byte, 0 or 1); false for a type the raw fill does not
// serve.
template <class F>
bool visit_element(DataType type, F&& f) {
  switch (type) {
    case DataType::Bool:
    case DataType::UChar: f(static_cast<std::uint8_t*>(nullptr)); return true;
    case DataType::Short: f(static_cast<std::int16_t*>(nullptr)); return true;
    case DataType::UShort: f(static_cast<std::uint16_t*>(nullptr)); return true;
    case DataType::Int: f(static_cast<std::int32_t*>(nullptr)); return true;
    case DataType::UInt: f(static_cast<std::uint32_t*>(nullptr)); return true;
    case DataType::Int64: f(static_cast<std::int64_t*>(nullptr)); return true;
    case DataType::Float: f(static_cast<float*>(nullptr)); return true;
    case DataType::Double: f(static_cast<double*>(nullptr)); return true;
    case DataType::Complex: f(static_cast<std::complex<float>*>(nullptr)); return true;
    case DataType::DComplex: f(static_cast<std::complex<double>*>(nullptr)); return true;
    default: return false;
  }
}

template <class T>
constexpr bool kIsComplex = std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;

// The kind of one element of a cell of `type`, as taql::cell_value makes it.
VKind element_kind(DataType type) {
  switch (type) {
    case DataType::Bool: return VKind::Bool;
    case DataType::Float:
    case DataType::Double: return VKind::Real;
    case DataType::Complex:
    case DataType::DComplex: return VKind::Pair;
    default: return VKind::Int;
  }
}

// ---------------------------------------------------------------------------
// Array cells of a block

// Table values of array cells packed into one buffer, as the raw fill would
// have given them; none unless every cell is an array of numbers, Bools or
// complex numbers of one shape and one element type.
std::optional<TypedCells> packed_cells(const std::vector<RecordValue>& records) {
  TypedCells out;
  out.count = records.size();
  if (records.empty()) return out;
  const ArrayValue* first = records.front().as_array();
  if (first == nullptr) return std::nullopt;
  out.type = first->data.element_type();
  out.shape = first->shape;
  const std::optional<std::uint64_t> width = table::raw_element_size(out.type);
  if (!width || first->data.kind() == ArrayData::String) return std::nullopt;
  out.cell_bytes = first->size() * *width;
  out.bytes.resize(static_cast<std::size_t>(out.count * out.cell_bytes));
  std::uint8_t* to = out.bytes.data();
  for (const RecordValue& record : records) {
    const ArrayValue* array = record.as_array();
    if (array == nullptr || array->shape != out.shape || array->data.kind() != first->data.kind() ||
        array->size() != first->size()) {
      return std::nullopt;
    }
    std::visit(
        [&](const auto& list) {
          using T = typename std::decay_t<decltype(list)>::value_type;
          if constexpr (std::is_same_v<T, BoolElem>) {
            for (std::size_t i = 0; i < list.size(); ++i) to[i] = list[i].value ? 1 : 0;
          } else if constexpr (!std::is_same_v<T, std::string>) {
            if (!list.empty()) std::memcpy(to, list.data(), list.size() * sizeof(T));
          }
        },
        static_cast<const ArrayDataVariant&>(array->data));
    to += out.cell_bytes;
  }
  return out;
}

// The cells of array column `col` at the block's rows: through the raw fill
// when it serves them, else read as values and packed.  None when neither
// gives one buffer (cells of differing shapes, never written, of texts) or
// a read fails: the row evaluation then reads and reports.
// The cells of `records` (read at the block's rows) packed after one
// another when their shapes differ (a cell never written being an array of
// no element); none for cells of texts or of another element type than
// `type`.
std::optional<RaggedCells> ragged_cells(DataType type, const std::vector<RecordValue>& records) {
  RaggedCells out;
  out.type = type;
  const std::optional<std::uint64_t> width = table::raw_element_size(type);
  if (!width) return std::nullopt;
  out.width = *width;
  out.starts.reserve(records.size() + 1);
  out.starts.push_back(0);
  for (const RecordValue& record : records) {
    const ArrayValue* array = record.as_array();
    if (array == nullptr || (array->size() != 0 && array->data.element_type() != type)) return std::nullopt;
    const bool packed = std::visit(
        [&out](const auto& list) {
          using T = typename std::decay_t<decltype(list)>::value_type;
          if constexpr (std::is_same_v<T, BoolElem>) {
            for (const BoolElem b : list) out.bytes.push_back(b.value ? 1 : 0);
            return true;
          } else if constexpr (std::is_same_v<T, std::string>) {
            return list.empty();
          } else {
            if (sizeof(T) != out.width) return list.empty();
            const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
            out.bytes.insert(out.bytes.end(), p, p + list.size() * sizeof(T));
            return true;
          }
        },
        static_cast<const ArrayDataVariant&>(array->data));
    if (!packed) return std::nullopt;
    out.starts.push_back(out.bytes.size() / out.width);
  }
  return out;
}

// The cells of array column `col` at the block's rows: through the raw fill
// when it serves them, else read as values and packed, into `cells` when
// they have one shape, else into `ragged`.  False when neither holds them
// (cells of texts) or a read fails: the row evaluation then reads and
// reports.
bool array_cells(const table::Table& table, std::uint64_t col, std::span<const std::uint64_t> rows,
                 std::vector<std::uint8_t> room, std::optional<TypedCells>& cells,
                 std::optional<RaggedCells>& ragged) {
  cells = typed_cells_at_rows(table, col, rows, RowList::Any, std::move(room));
  if (cells) return true;
  auto records = cells_at_rows(table, col, rows);
  if (!records) return false;
  cells = packed_cells(*records);
  if (cells) return true;
  ragged = ragged_cells(table.desc().columns[col].data_type, *records);
  return ragged.has_value();
}

// ---------------------------------------------------------------------------
// Indexing

// The element index of every row (one for all when the index is
// constant), as taql::index_value takes it: an Int, or a Float truncated
// toward zero; a negative index counts from the end.  None for a NaN, an
// index outside the cell or an index of another kind.
template <class LenOf>
std::optional<std::vector<std::uint64_t>> element_places(const Vals& index, std::size_t n, LenOf len_of) {
  if (!index.scalar() || index.kind == VKind::Bool) return std::nullopt;
  std::vector<std::uint64_t> places(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t idx = 0;
    if (index.kind == VKind::Int) {
      idx = index.whole(k);
    } else {
      const double x = index.reals[index.at(k)];
      if (std::isnan(x)) return std::nullopt;
      idx = numeric::saturating_to_i64(x);
    }
    const auto signed_len = static_cast<std::int64_t>(len_of(k));
    if (idx < 0) idx = numeric::wrapping_add(idx, signed_len);
    if (idx < 0 || idx >= signed_len) return std::nullopt;
    places[k] = static_cast<std::uint64_t>(idx);
  }
  return places;
}

std::optional<Vals> index_cells(const Vals& base, const Vals& index, std::size_t n) {
  const std::optional<std::vector<std::uint64_t>> places =
      element_places(index, n, [&base](std::size_t k) { return base.cell(k).second; });
  if (!places) return std::nullopt;
  const DataType type = base.type();
  Vals out = scalar_vals(element_kind(type) == VKind::Pair ? VKind::Real : element_kind(type), n);
  out.kind = element_kind(type);
  if (out.kind == VKind::Pair) out.imags.resize(n);
  visit_element(type, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    for (std::size_t k = 0; k < n; ++k) {
      const T v = load_native<T>(base.cell(k).first + (*places)[k] * sizeof(T));
      if constexpr (kIsComplex<T>) {
        out.reals[k] = static_cast<double>(v.real());
        out.imags[k] = static_cast<double>(v.imag());
      } else if constexpr (std::is_floating_point_v<T>) {
        out.reals[k] = static_cast<double>(v);
      } else if (out.kind == VKind::Bool) {
        out.ints[k] = v != 0 ? 1 : 0;
      } else {
        out.ints[k] = static_cast<std::int64_t>(v);
      }
    }
  });
  return out;
}

// A complex element indexed: 0 (or -2) its real part, 1 (or -1) its
// imaginary part.
std::optional<Vals> index_pair(const Vals& base, const Vals& index, std::size_t n) {
  const std::size_t m = base.constant && index.constant ? 1 : n;
  const std::optional<std::vector<std::uint64_t>> places =
      element_places(index, m, [](std::size_t) { return std::uint64_t{2}; });
  if (!places) return std::nullopt;
  Vals out = scalar_vals(VKind::Real, m);
  out.constant = base.constant && index.constant;
  for (std::size_t k = 0; k < out.reals.size(); ++k) {
    const std::uint64_t place = (*places)[k];
    out.reals[k] = place == 0 ? base.reals[base.at(k)] : base.imags[base.at(k)];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Statistics of each row's cell

// Appends a statistic's value to `out`, whose kind the first row sets;
// false when a row's kind differs.
bool put_stat(Vals& out, std::size_t k, const TqValue& v) {
  VKind kind = VKind::Real;
  if (v.kind() == TqValue::Kind::Bool) kind = VKind::Bool;
  if (v.kind() == TqValue::Kind::Int) kind = VKind::Int;
  if (k == 0) {
    out.kind = kind;
  } else if (kind != out.kind) {
    return false;
  }
  if (kind == VKind::Real) {
    out.reals.push_back(std::get<double>(v));
  } else if (kind == VKind::Int) {
    out.ints.push_back(std::get<std::int64_t>(v));
  } else {
    out.ints.push_back(std::get<bool>(v) ? 1 : 0);
  }
  return true;
}

// ANY, ALL, NTRUE or NFALSE (`stat`) of each row's cell (n > 0), counted
// straight into the result: a value made a cell at a time would cost as
// much as the count.  As reduce_cell gives them.
std::optional<Vals> cell_truths(CellStat stat, const Vals& arr, std::size_t n) {
  const bool any_all = stat == CellStat::Any || stat == CellStat::All;
  Vals out = scalar_vals(any_all ? VKind::Bool : VKind::Int, n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto [bytes, count] = arr.cell(k);
    const std::optional<std::uint64_t> ntrue = count_nonzero(arr.type(), bytes, count);
    if (!ntrue) return std::nullopt;
    out.ints[k] = truth_count(stat, *ntrue, count);
  }
  return out;
}

// The statistic `stat` (named `name`) of each row's cell.
std::optional<Vals> cell_stat(CellStat stat, std::string_view name, const Vals& arr, std::size_t n) {
  if (n == 0) return std::nullopt;
  if (counts_truths(stat)) return cell_truths(stat, arr, n);
  const bool reals = arr.type() == DataType::Double || arr.type() == DataType::Float;
  if ((stat == CellStat::Min || stat == CellStat::Max) && reals) {
    // Straight into the result: a value made per cell costs a good part of
    // the statistic of a small cell.
    Vals out = scalar_vals(VKind::Real, n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto [bytes, count] = arr.cell(k);
      const std::optional<double> v = real_extreme(stat, arr.type(), bytes, count);
      if (!v) return std::nullopt;  // an empty cell: the row evaluation says why
      out.reals[k] = *v;
    }
    return out;
  }
  if (reals && (stat == CellStat::Sum || stat == CellStat::Mean)) {
    // Every cell's sum at once: most are sorted a few cells at a time.
    std::vector<const std::uint8_t*> cells(n);
    std::vector<std::uint64_t> counts(n);
    for (std::size_t k = 0; k < n; ++k) std::tie(cells[k], counts[k]) = arr.cell(k);
    Vals sums = scalar_vals(VKind::Real, n);
    if (sorted_sums(arr.type(), cells, counts, sums.reals.data())) {
      if (stat == CellStat::Mean) {
        for (std::size_t k = 0; k < n; ++k) sums.reals[k] /= static_cast<double>(counts[k]);
      }
      return sums;
    }
  }
  Vals out;
  out.ints.reserve(n);
  out.reals.reserve(n);
  std::vector<double> scratch;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [bytes, count] = arr.cell(k);
    const std::optional<TqValue> v = reduce_cell(stat, name, arr.type(), bytes, count, scratch);
    if (!v || !put_stat(out, k, *v)) return std::nullopt;
  }
  // Without a row (item_kind) no value tells the statistic's kind: an
  // integer statistic of integers is an Int only where it fits.
  if (n == 0) return std::nullopt;
  return out;
}

// The statistic of one number per row (the statistic of a statistic, as
// SUM(NTRUE(F))): MIN, MAX and SUM the number itself (a Bool as an Int),
// a mean the number as a real, the truth counts its truth.  None for the
// other statistics.
std::optional<Vals> scalar_stat(CellStat stat, const Vals& a) {
  const std::size_t m = a.count(a.integral() ? a.ints.size() : a.reals.size());
  Vals out;
  out.constant = a.constant;
  switch (stat) {
    case CellStat::Min:
    case CellStat::Max:
    case CellStat::Sum:
      out = a;
      if (out.kind == VKind::Bool) out.kind = VKind::Int;
      return out;
    case CellStat::Mean:
      out = scalar_vals(VKind::Real, m);
      out.constant = a.constant;
      for (std::size_t k = 0; k < m; ++k) out.reals[k] = a.real(k);
      return out;
    case CellStat::Other: return std::nullopt;
    default: {
      const bool any_all = stat == CellStat::Any || stat == CellStat::All;
      out = scalar_vals(any_all ? VKind::Bool : VKind::Int, m);
      out.constant = a.constant;
      for (std::size_t k = 0; k < m; ++k) {
        const bool truth = a.truth(k);
        out.ints[k] = stat == CellStat::NFalse ? (truth ? 0 : 1) : (truth ? 1 : 0);
      }
      return out;
    }
  }
}

// NELEMENTS (COUNT) of each row's cell: its elements (a complex number one).
Vals cell_counts(const Vals& arr, std::size_t n) {
  Vals out = scalar_vals(VKind::Int, n);
  for (std::size_t k = 0; k < n; ++k) out.ints[k] = static_cast<std::int64_t>(arr.cell(k).second);
  return out;
}

// ---------------------------------------------------------------------------
// Operators

std::optional<Vals> logical(BinOp::Kind op, const Vals& a, const Vals& b, std::size_t n) {
  Vals out = scalar_vals(VKind::Bool, a.constant && b.constant ? 1 : n);
  out.constant = a.constant && b.constant;
  for (std::size_t k = 0; k < out.ints.size(); ++k) {
    out.ints[k] = (op == BinOp::Kind::And ? a.truth(k) && b.truth(k) : a.truth(k) || b.truth(k)) ? 1 : 0;
  }
  return out;
}

// An order as a number that compares with 0.0 as the order with 0: NaN
// for unordered, which only != holds against.
double order_number(std::partial_ordering order) {
  if (order < 0) return -1.0;
  if (order > 0) return 1.0;
  if (order == 0) return 0.0;
  return std::numeric_limits<double>::quiet_NaN();
}

template <class Holds>
void compare_into(const Vals& a, const Vals& b, Vals& out, Holds holds) {
  const std::size_t n = out.ints.size();
  if (a.integral() && b.integral()) {
    for (std::size_t k = 0; k < n; ++k) out.ints[k] = holds(a.whole(k), b.whole(k)) ? 1 : 0;
  } else if (!a.integral() && !b.integral()) {
    for (std::size_t k = 0; k < n; ++k) out.ints[k] = holds(a.reals[a.at(k)], b.reals[b.at(k)]) ? 1 : 0;
  } else if (a.integral()) {
    for (std::size_t k = 0; k < n; ++k) {
      out.ints[k] = holds(order_number(int_float_order(a.whole(k), b.reals[b.at(k)])), 0.0) ? 1 : 0;
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      out.ints[k] = holds(0.0, order_number(int_float_order(b.whole(k), a.reals[a.at(k)]))) ? 1 : 0;
    }
  }
}

// The comparisons of the operators' order: numbers (a Bool as 0 or 1)
// compare by value, an integer with a real exactly, a NaN unordered.
std::optional<Vals> comparison(BinOp::Kind op, const Vals& a, const Vals& b, std::size_t n) {
  Vals out = scalar_vals(VKind::Bool, a.constant && b.constant ? 1 : n);
  out.constant = a.constant && b.constant;
  switch (op) {
    case BinOp::Kind::Eq: compare_into(a, b, out, [](auto x, auto y) { return x == y; }); break;
    case BinOp::Kind::Ne: compare_into(a, b, out, [](auto x, auto y) { return x != y; }); break;
    case BinOp::Kind::Lt: compare_into(a, b, out, [](auto x, auto y) { return x < y; }); break;
    case BinOp::Kind::Le: compare_into(a, b, out, [](auto x, auto y) { return x <= y; }); break;
    case BinOp::Kind::Gt: compare_into(a, b, out, [](auto x, auto y) { return x > y; }); break;
    default: compare_into(a, b, out, [](auto x, auto y) { return x >= y; }); break;
  }
  return out;
}

// + - * / % as the row evaluation computes them: two integers (a Bool as
// 0 or 1) exactly, the Euclidean quotient and the truncated remainder, any
// real making both reals.  None where a row would fail: a division by an
// integer 0, a result past the 64-bit range.
std::optional<Vals> arithmetic(BinOp::Kind op, const Vals& a, const Vals& b, std::size_t n) {
  const bool constant = a.constant && b.constant;
  const std::size_t m = constant ? 1 : n;
  if (a.integral() && b.integral()) {
    Vals out = scalar_vals(VKind::Int, m);
    out.constant = constant;
    bool exact = true;
    for (std::size_t k = 0; k < m; ++k) {
      const std::int64_t x = a.whole(k);
      const std::int64_t y = b.whole(k);
      switch (op) {
        case BinOp::Kind::Add: exact &= !__builtin_add_overflow(x, y, &out.ints[k]); break;
        case BinOp::Kind::Sub: exact &= !__builtin_sub_overflow(x, y, &out.ints[k]); break;
        case BinOp::Kind::Mul: exact &= !__builtin_mul_overflow(x, y, &out.ints[k]); break;
        case BinOp::Kind::Div: {
          const std::optional<std::int64_t> q = y == 0 ? std::nullopt : numeric::checked_div_euclid(x, y);
          exact &= q.has_value();
          out.ints[k] = q.value_or(0);
          break;
        }
        default:
          exact &= y != 0;
          out.ints[k] = y == 0 ? 0 : numeric::rem_trunc(x, y);
          break;
      }
    }
    if (!exact) return std::nullopt;
    return out;
  }
  Vals out = scalar_vals(VKind::Real, m);
  out.constant = constant;
  const auto apply = [&](auto f) {
    for (std::size_t k = 0; k < m; ++k) out.reals[k] = f(a.real(k), b.real(k));
  };
  switch (op) {
    case BinOp::Kind::Add: apply([](double x, double y) { return x + y; }); break;
    case BinOp::Kind::Sub: apply([](double x, double y) { return x - y; }); break;
    case BinOp::Kind::Mul: apply([](double x, double y) { return x * y; }); break;
    case BinOp::Kind::Div: apply([](double x, double y) { return x / y; }); break;
    default: apply([](double x, double y) { return std::fmod(x, y); }); break;
  }
  return out;
}

std::optional<Vals> binary(BinOp::Kind op, const Vals& a, const Vals& b, std::size_t n) {
  if (!a.scalar() || !b.scalar()) return std::nullopt;  // arrays and pairs: the row evaluation answers
  switch (op) {
    case BinOp::Kind::And:
    case BinOp::Kind::Or: return logical(op, a, b, n);
    case BinOp::Kind::Eq:
    case BinOp::Kind::Ne:
    case BinOp::Kind::Lt:
    case BinOp::Kind::Le:
    case BinOp::Kind::Gt:
    case BinOp::Kind::Ge: return comparison(op, a, b, n);
    case BinOp::Kind::Add:
    case BinOp::Kind::Sub:
    case BinOp::Kind::Mul:
    case BinOp::Kind::Div:
    case BinOp::Kind::Mod: return arithmetic(op, a, b, n);
    default: return std::nullopt;
  }
}

std::optional<Vals> unary(UnaryOp op, const Vals& a) {
  if (!a.scalar()) return std::nullopt;
  const std::size_t m = a.integral() ? a.ints.size() : a.reals.size();
  if (op == UnaryOp::Not) {
    Vals out = scalar_vals(VKind::Bool, m);
    out.constant = a.constant;
    for (std::size_t k = 0; k < m; ++k) out.ints[k] = a.truth(k) ? 0 : 1;
    return out;
  }
  if (op != UnaryOp::Neg || a.kind == VKind::Bool) return std::nullopt;
  Vals out = a;
  if (a.kind == VKind::Int) {
    for (std::int64_t& i : out.ints) {
      const std::optional<std::int64_t> negated = numeric::checked_neg(i);
      if (!negated) return std::nullopt;
      i = *negated;
    }
    return out;
  }
  for (double& d : out.reals) d = std::copysign(d, std::signbit(d) ? 1.0 : -1.0);  // zeros and NaN too
  return out;
}

// ---------------------------------------------------------------------------
// Functions

using RealFn = double (*)(double);

struct MathEntry {
  std::string_view name;
  RealFn fn;
};

// The functions of one number that give a Float whatever the number's kind.
const MathEntry kRealFunctions[] = {
    {"SQRT", [](double x) { return std::sqrt(x); }},   {"CBRT", [](double x) { return std::cbrt(x); }},
    {"EXP", [](double x) { return std::exp(x); }},     {"LOG", [](double x) { return std::log(x); }},
    {"LN", [](double x) { return std::log(x); }},      {"LOG10", [](double x) { return std::log10(x); }},
    {"SIN", [](double x) { return std::sin(x); }},     {"COS", [](double x) { return std::cos(x); }},
    {"TAN", [](double x) { return std::tan(x); }},     {"ASIN", [](double x) { return std::asin(x); }},
    {"ACOS", [](double x) { return std::acos(x); }},   {"ATAN", [](double x) { return std::atan(x); }},
    {"SINH", [](double x) { return std::sinh(x); }},   {"COSH", [](double x) { return std::cosh(x); }},
    {"TANH", [](double x) { return std::tanh(x); }},
};

Vals map_reals(const Vals& a, RealFn fn) {
  const std::size_t m = a.integral() ? a.ints.size() : a.reals.size();
  Vals out = scalar_vals(VKind::Real, m);
  out.constant = a.constant;
  for (std::size_t k = 0; k < m; ++k) out.reals[k] = fn(a.real(k));
  return out;
}

// ABS, SQR, CUBE, FLOOR, CEIL and ROUND: an Int stays an Int (exactly, or
// none past the range), a Float stays a Float; SQR and CUBE make a Bool a
// Float, the others have no answer for one.
std::optional<Vals> int_preserving(std::string_view name, const Vals& a) {
  const bool power = name == "SQR" || name == "SQUARE" || name == "CUBE";
  if (a.kind == VKind::Int) {
    Vals out = a;
    for (std::int64_t& i : out.ints) {
      std::optional<std::int64_t> r = i;
      if (name == "ABS") r = numeric::checked_abs(i);
      if (power) r = numeric::checked_mul(i, i);
      if (r && name == "CUBE") r = numeric::checked_mul(*r, i);
      if (!r) return std::nullopt;
      i = *r;
    }
    return out;
  }
  if (a.kind == VKind::Bool && !power) return std::nullopt;
  if (name == "ABS") return map_reals(a, [](double x) { return std::fabs(x); });
  if (name == "FLOOR") return map_reals(a, [](double x) { return std::floor(x); });
  if (name == "CEIL") return map_reals(a, [](double x) { return std::ceil(x); });
  if (name == "ROUND") return map_reals(a, [](double x) { return std::round(x); });
  if (name == "CUBE") return map_reals(a, [](double x) { return x * x * x; });
  return map_reals(a, [](double x) { return x * x; });
}

// REAL, IMAG, AMPL and ARG of a complex element, or of a number as (x, 0).
std::optional<Vals> complex_part(std::string_view name, const Vals& a) {
  if (a.kind != VKind::Pair && !a.scalar()) return std::nullopt;
  const std::size_t m = a.kind == VKind::Pair ? a.reals.size() : (a.integral() ? a.ints.size() : a.reals.size());
  Vals out = scalar_vals(VKind::Real, m);
  out.constant = a.constant;
  for (std::size_t k = 0; k < m; ++k) {
    const double re = a.kind == VKind::Pair ? a.reals[k] : a.real(k);
    const double im = a.kind == VKind::Pair ? a.imags[k] : 0.0;
    if (name == "REAL") out.reals[k] = re;
    if (name == "IMAG") out.reals[k] = im;
    if (name == "AMPL" || name == "AMPLITUDE") out.reals[k] = std::hypot(re, im);
    if (name == "ARG" || name == "PHASE") out.reals[k] = std::atan2(im, re);
  }
  return out;
}

std::optional<Vals> two_reals(std::string_view name, const Vals& a, const Vals& b, std::size_t n) {
  if (!a.scalar() || !b.scalar()) return std::nullopt;
  const bool constant = a.constant && b.constant;
  Vals out = scalar_vals(VKind::Real, constant ? 1 : n);
  out.constant = constant;
  for (std::size_t k = 0; k < out.reals.size(); ++k) {
    const double x = a.real(k);
    const double y = b.real(k);
    out.reals[k] = name == "POW" ? std::pow(x, y) : name == "ATAN2" ? std::atan2(x, y) : std::fmod(x, y);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The walk of an expression over one block

// ANY, ALL, NTRUE or NFALSE of one argument (the counts read from stored
// bits); none for any other node.
std::optional<CellStat> truth_count_of(const Expr& e) {
  if (e.kind != Expr::Kind::Call || e.operands.size() != 1) return std::nullopt;
  const std::optional<CellStat> stat = cell_stat_of(ascii_upper(e.text));
  if (!stat || !counts_truths(*stat)) return std::nullopt;
  return stat;
}

// Whether `expr` names an array column, whose cells are most of what
// evaluating it costs.
bool names_array_column(const EvalCtx& ctx, const Expr& expr) {
  std::vector<const Expr*> todo{&expr};
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    for (const ExprPtr& child : e->operands) todo.push_back(child.get());
    if (e->kind != Expr::Kind::Name) continue;
    const std::optional<std::uint64_t> col = ctx.column_index(e->text);
    if (col && ctx.table().desc().columns[*col].kind.is_array()) return true;
  }
  return false;
}

// Whether `e` is an AND or OR whose right side fails nowhere
// (EvalCtx::never_fails) and reads array cells: that side is read at the
// rows the left side leaves open alone, in parts sized for its own cells,
// so the blocks of the whole expression are not sized for them.
bool defers_right(const EvalCtx& ctx, const Expr& e) {
  return e.kind == Expr::Kind::Binary && (e.bin_op.kind == BinOp::Kind::And || e.bin_op.kind == BinOp::Kind::Or) &&
         ctx.never_fails(*e.operands[1]) && names_array_column(ctx, *e.operands[1]);
}

// What the blocks of one statement share: the patterns of its LIKE and ~
// operators, each compiled once, the buffers of array cells one block
// leaves to the next, and the columns no block is sized for.
struct BlockShared {
  std::unordered_map<const Expr*, std::unique_ptr<TextMatcher>> matchers;
  std::vector<std::vector<std::uint8_t>> rooms;
  std::vector<std::uint64_t> counted;  // columns no block is sized for (BlockSizer::counted)
  PageGiver* pages = nullptr;          // given the reads of parts a block makes apart (decided_by_left)
};

// Rows per block: about kBlockBytes of the array cells `expr` reads.  A
// column of fixed-shape cells counts its cell size; a column whose cells
// differ in shape counts each row's stored shape, so that a block of large
// cells holds few rows and a block of small ones many.  A Bool column of
// differing shapes that `expr` names only as the argument of ANY, ALL,
// NTRUE or NFALSE is not counted at all: those are counted from the stored
// bits, holding nothing of a cell, and looking up each row's shape would
// cost more than the count.  Where the bits cannot be counted, the block
// reads the column in blocks of its own (BlockEval::counted_in_parts).
class BlockSizer {
 public:
  BlockSizer(const EvalCtx& ctx, const Expr& expr) : table_(ctx.table()) {
    struct Named {
      std::uint64_t col;
      bool counted;  // the argument of a truth count
    };
    std::vector<Named> named;
    std::vector<std::pair<const Expr*, bool>> todo{{&expr, false}};
    while (!todo.empty()) {
      const auto [e, counted] = todo.back();
      todo.pop_back();
      const bool counts = truth_count_of(*e).has_value();
      const bool deferred = defers_right(ctx, *e);
      for (const ExprPtr& child : e->operands) {
        if (deferred && child == e->operands[1]) continue;  // sized apart (BlockEval::decided_by_left)
        todo.push_back({child.get(), counts});
      }
      if (e->kind != Expr::Kind::Name) continue;
      const std::optional<std::uint64_t> col = ctx.column_index(e->text);
      if (!col || !table_.desc().columns[*col].kind.is_array()) continue;
      named.push_back({*col, counted});
    }
    // Each column once: a block reads a column's cells once however often
    // the expression names it.
    std::vector<std::uint64_t> seen;
    for (const Named& n : named) {
      if (std::find(seen.begin(), seen.end(), n.col) != seen.end()) continue;
      seen.push_back(n.col);
      const ColumnDesc& desc = table_.desc().columns[n.col];
      const std::optional<std::uint64_t> width = table::raw_element_size(desc.data_type);
      const std::optional<std::uint64_t> per_cell = table::raw_cell_elements(desc);
      if (width && per_cell) {
        row_bytes_ += std::max<std::uint64_t>(1, *width * *per_cell);
      } else if (desc.data_type == DataType::Bool &&
                 std::all_of(named.begin(), named.end(), [&](const Named& m) { return m.col != n.col || m.counted; })) {
        counted_.push_back(n.col);
      } else {
        varying_.push_back({n.col, width.value_or(kUnknownCellBytes)});
      }
    }
  }

  /// The Bool columns of differing shapes that no block here counts.
  const std::vector<std::uint64_t>& counted() const { return counted_; }

  /// The most rows a block may take.
  std::uint64_t most() const {
    if (row_bytes_ == 0) return kMaxBlockRows;
    return std::clamp<std::uint64_t>(kBlockBytes / row_bytes_, 1, kMaxBlockRows);
  }

  /// How many of `rows` (at most most()) the next block takes: about
  /// kBlockBytes of cells, and at most kMostApart rows that lie apart
  /// from the row before them, around each of which the system maps pages
  /// of the files (kMappedAround), whatever lies between them there.
  std::size_t take(std::span<const std::uint64_t> rows) {
    if (varying_.empty()) return take_fixed(rows);
    std::uint64_t bytes = 0;
    std::uint64_t apart = 0;
    std::size_t n = 0;
    for (; n < rows.size(); ++n) {
      std::uint64_t row = row_bytes_;
      for (const Varying& v : varying_) row += cell_bytes(v, rows[n]);
      const bool alone = n > 0 && rows[n] != rows[n - 1] + 1 && rows[n] != rows[n - 1];
      if (n > 0 && (bytes + row > kBlockBytes || apart + (alone ? 1 : 0) > kMostApart)) break;
      bytes += row;
      apart += alone ? 1 : 0;
    }
    spanned_ = bytes + apart * kMappedAround;
    return n;
  }

  /// The bytes of the files the last block's reads may have mapped.
  std::uint64_t spanned() const { return spanned_; }

 private:
  // take() for rows of one size: as many as fit, fewer where too many lie
  // apart, counted a stretch at a time without a branch per row.
  std::size_t take_fixed(std::span<const std::uint64_t> rows) {
    const std::size_t fit =
        row_bytes_ == 0 ? rows.size()
                        : static_cast<std::size_t>(std::max<std::uint64_t>(1, kBlockBytes / row_bytes_));
    const std::size_t limit = std::min(rows.size(), fit);
    const auto alone = [&](std::size_t k) -> std::uint64_t {
      return rows[k] != rows[k - 1] + 1 && rows[k] != rows[k - 1] ? 1 : 0;
    };
    constexpr std::size_t kStretch = 256;
    std::uint64_t apart = 0;
    std::size_t n = std::min<std::size_t>(limit, 1);
    while (n < limit) {
      const std::size_t end = std::min(limit, n + kStretch);
      std::uint64_t here = 0;
      for (std::size_t k = n; k < end; ++k) here += alone(k);
      if (apart + here <= kMostApart) {
        apart += here;
        n = end;
        continue;
      }
      // The stretch where too many lie apart: up to the row that would be one too many.
      while (n < end && apart + alone(n) <= kMostApart) apart += alone(n++);
      break;
    }
    spanned_ = n * row_bytes_ + apart * kMappedAround;
    return n;
  }

  struct Varying {
    std::uint64_t col;
    std::uint64_t width;
  };

  // The stored cell's bytes; an assumed size where the manager cannot tell.
  std::uint64_t cell_bytes(const Varying& v, std::uint64_t row) const {
    auto shape = table_.stored_cell_shape(v.col, row);
    if (!shape || !*shape) return kUnknownCellBytes;
    std::uint64_t n = v.width;
    for (const std::uint64_t extent : **shape) {
      if (__builtin_mul_overflow(n, extent, &n)) return kBlockBytes;  // alone in its block
    }
    return n;
  }

  const table::Table& table_;
  std::uint64_t row_bytes_ = 0;
  std::vector<Varying> varying_;
  std::vector<std::uint64_t> counted_;
  std::uint64_t spanned_ = 0;
};

class BlockEval {
 public:
  BlockEval(EvalCtx& ctx, std::span<const std::uint64_t> rows, BlockShared& shared)
      : ctx_(ctx), rows_(rows), shared_(shared), matchers_(shared.matchers), rooms_(shared.rooms) {}
  BlockEval(const BlockEval&) = delete;
  BlockEval& operator=(const BlockEval&) = delete;
  ~BlockEval() {
    for (auto& [col, read] : arrays_) {
      if (read->cells && rooms_.size() < 4) rooms_.push_back(std::move(read->cells->bytes));
    }
  }

  /// Bytes of cells read for the block.
  std::uint64_t bytes_read() const {
    std::uint64_t n = parts_read_;
    for (const auto& [col, read] : arrays_) n += read->cells ? read->cells->bytes.size() : read->ragged->bytes.size();
    for (const auto& [col, bytes] : scalars_) n += bytes.size();
    return n;
  }

  std::optional<Vals> eval(const Expr& expr) {
    switch (expr.kind) {
      case Expr::Kind::Int: {
        Vals v = scalar_vals(VKind::Int, 1);
        v.constant = true;
        v.ints[0] = expr.int_value;
        return v;
      }
      case Expr::Kind::Float: {
        Vals v = scalar_vals(VKind::Real, 1);
        v.constant = true;
        v.reals[0] = expr.float_value;
        return v;
      }
      case Expr::Kind::Name: return name(expr.text);
      case Expr::Kind::Unary: {
        std::optional<Vals> a = eval(*expr.operands[0]);
        if (!a) return std::nullopt;
        return unary(expr.unary_op, *a);
      }
      case Expr::Kind::Binary: {
        if (expr.bin_op.kind == BinOp::Kind::Like || expr.bin_op.kind == BinOp::Kind::Regex) return text_match(expr);
        if ((expr.bin_op.kind == BinOp::Kind::And || expr.bin_op.kind == BinOp::Kind::Or) &&
            ctx_.never_fails(*expr.operands[1])) {
          return decided_by_left(expr);
        }
        std::optional<Vals> a = eval(*expr.operands[0]);
        if (!a) return std::nullopt;
        std::optional<Vals> b = eval(*expr.operands[1]);
        if (!b) return std::nullopt;
        return binary(expr.bin_op.kind, *a, *b, rows_.size());
      }
      case Expr::Kind::Index: {
        std::optional<Vals> base = eval(*expr.operands[0]);
        if (!base) return std::nullopt;
        std::optional<Vals> index = eval(*expr.operands[1]);
        if (!index) return std::nullopt;
        if (base->kind == VKind::Array) return index_cells(*base, *index, rows_.size());
        if (base->kind == VKind::Pair) return index_pair(*base, *index, rows_.size());
        return std::nullopt;
      }
      case Expr::Kind::Call: return call(expr);
      default: return std::nullopt;  // texts, sets, sub-queries
    }
  }

 private:
  Vals row_numbers() const {
    Vals v = scalar_vals(VKind::Int, rows_.size());
    for (std::size_t k = 0; k < rows_.size(); ++k) v.ints[k] = static_cast<std::int64_t>(rows_[k]);
    return v;
  }

  std::optional<Vals> name(const std::string& text) {
    if (equals_ignore_case(text, "rowid")) return row_numbers();
    const std::optional<std::uint64_t> col = ctx_.column_index(text);
    if (!col) return std::nullopt;
    const ColumnDesc& desc = ctx_.table().desc().columns[*col];
    if (desc.kind.is_array()) return array_column(*col);
    if (!desc.kind.is_scalar()) return std::nullopt;
    if (desc.data_type == DataType::String) return text_column(*col);
    if (std::optional<Vals> v = scalar_block(*col)) return v;
    auto cached = ctx_.column(text);
    if (!cached || (*cached)->size() != ctx_.table().nrow()) return std::nullopt;
    return scalar_column(**cached);
  }

  // NELEMENTS of an array column whose every cell has one shape (a cell
  // never written reads as zeros of it): that shape's elements, told by
  // the description without reading a cell.  Only for a column whose cells
  // can be read at all: of one that cannot (an IncrementalStMan array), the
  // row evaluation's read reports why.
  std::optional<Vals> fixed_counts(const Expr& arg) const {
    if (arg.kind != Expr::Kind::Name) return std::nullopt;
    const std::optional<std::uint64_t> col = ctx_.column_index(arg.text);
    if (!col || !ctx_.table().raw_column_supported(*col)) return std::nullopt;
    const ColumnDesc& desc = ctx_.table().desc().columns[*col];
    const std::optional<std::uint64_t> per_cell = desc.kind.is_array() ? table::raw_cell_elements(desc) : std::nullopt;
    if (!per_cell) return std::nullopt;
    Vals v = scalar_vals(VKind::Int, 1);
    v.constant = true;
    v.ints[0] = static_cast<std::int64_t>(*per_cell);
    return v;
  }

  // A String scalar column's texts at the block's rows, for the matching
  // operators alone (every other node gives up on a Text).
  std::optional<Vals> text_column(std::uint64_t col) {
    auto found = texts_.find(col);
    if (found == texts_.end()) {
      std::optional<TypedCells> cells = text_cells_in_order(ctx_.table(), col, rows_);
      if (!cells || cells->count != rows_.size()) return std::nullopt;
      found = texts_.emplace(col, std::make_unique<TypedCells>(std::move(*cells))).first;
    }
    Vals v;
    v.kind = VKind::Text;
    v.texts = found->second.get();
    return v;
  }

  // The compiled pattern of a LIKE or ~ whose pattern is a text written in
  // the statement (or REGEX, PATTERN or SQLPATTERN of one); null for a
  // pattern computed per row, which the row evaluation takes.
  TextMatcher* matcher(const Expr& expr) {
    if (auto found = matchers_.find(&expr); found != matchers_.end()) return found->second.get();
    const Expr& right = *expr.operands[1];
    std::unique_ptr<TextMatcher> made;
    if (right.kind == Expr::Kind::Str) {
      made = std::make_unique<TextMatcher>(
          expr.bin_op.kind == BinOp::Kind::Like ? TextMatcher::Kind::Like : TextMatcher::Kind::Regex, right.text,
          expr.bin_op.kind == BinOp::Kind::Like && expr.bin_op.case_insensitive);
    } else if (expr.bin_op.kind == BinOp::Kind::Regex && right.kind == Expr::Kind::Call &&
               right.operands.size() == 1 && right.operands[0]->kind == Expr::Kind::Str) {
      const std::string upper = ascii_upper(right.text);
      const std::string& pattern = right.operands[0]->text;
      if (upper == "REGEX") made = std::make_unique<TextMatcher>(TextMatcher::Kind::Regex, pattern);
      if (upper == "PATTERN") made = std::make_unique<TextMatcher>(TextMatcher::Kind::Glob, pattern);
      if (upper == "SQLPATTERN") made = std::make_unique<TextMatcher>(TextMatcher::Kind::Like, pattern);
    }
    TextMatcher* out = made.get();
    matchers_.emplace(&expr, std::move(made));
    return out;
  }

  // LIKE, ILIKE and ~ (and their negations) of a String column against a
  // pattern written in the statement: each text matched where it lies.
  std::optional<Vals> text_match(const Expr& expr) {
    TextMatcher* m = matcher(expr);
    if (m == nullptr) return std::nullopt;
    std::optional<Vals> texts = eval(*expr.operands[0]);
    if (!texts || texts->kind != VKind::Text) return std::nullopt;
    const std::size_t n = rows_.size();
    Vals out = scalar_vals(VKind::Bool, n);
    const TextBlocks& blocks = texts->texts->texts;
    const bool negated = expr.bin_op.negated;
    for (std::size_t k = 0; k < n; ++k) out.ints[k] = m->matches(blocks.at(k)) != negated ? 1 : 0;
    return out;
  }

  // ANY, ALL, NTRUE or NFALSE (`stat`) of the cells of a Bool array column
  // named by `arg`, counted from the bits as stored (ANY and ALL stopping at
  // the word that decides them): unpacking them a byte a value first would
  // cost more than the count.  None when the column is read otherwise (its
  // cells read for this block already, or bits the raw fill cannot count).
  std::optional<Vals> stored_truths(CellStat stat, const Expr& arg) {
    if (arg.kind != Expr::Kind::Name || rows_.empty() || equals_ignore_case(arg.text, "rowid")) return std::nullopt;
    const std::optional<std::uint64_t> col = ctx_.column_index(arg.text);
    if (!col || arrays_.contains(*col)) return std::nullopt;
    const BitStop stop = stat == CellStat::Any   ? BitStop::at_true
                         : stat == CellStat::All ? BitStop::at_false
                                                 : BitStop::never;
    const std::optional<std::vector<storage::BitCount>> counts = bit_counts_at_rows(ctx_.table(), *col, rows_, stop);
    if (!counts) return std::nullopt;
    const bool any_all = stat == CellStat::Any || stat == CellStat::All;
    Vals out = scalar_vals(any_all ? VKind::Bool : VKind::Int, rows_.size());
    for (std::size_t k = 0; k < rows_.size(); ++k) out.ints[k] = truth_count(stat, (*counts)[k].ones, (*counts)[k].elements);
    return out;
  }

  // Whether `arg` names a column for which this block was not sized
  // (BlockSizer::counted), whose cells it must not read at once.
  bool unsized(const Expr& arg) const {
    if (arg.kind != Expr::Kind::Name || rows_.empty() || sized_) return false;
    const std::optional<std::uint64_t> col = ctx_.column_index(arg.text);
    return col && std::find(shared_.counted.begin(), shared_.counted.end(), *col) != shared_.counted.end();
  }

  // A truth count (`call`) whose bits could not be counted as stored, over
  // the column's cells read in blocks sized by their stored shapes.
  std::optional<Vals> counted_in_parts(const Expr& call) {
    BlockSizer sizer(ctx_, *call.operands[0]);
    std::optional<Vals> out;
    for (std::size_t at = 0; at < rows_.size();) {
      std::span<const std::uint64_t> part = rows_.subspan(at);
      part = part.first(sizer.take(part));
      BlockEval inner(ctx_, part, shared_);
      inner.sized_ = true;
      std::optional<Vals> v = inner.eval(call);
      if (!v || !v->integral() || v->constant) return std::nullopt;
      parts_read_ += inner.bytes_read();
      if (!out) {
        out = std::move(v);
      } else {
        out->ints.insert(out->ints.end(), v->ints.begin(), v->ints.end());
      }
      at += part.size();
    }
    return out;
  }

  std::optional<Vals> array_column(std::uint64_t col) {
    auto found = arrays_.find(col);
    if (found == arrays_.end()) {
      auto read = std::make_unique<BlockArrays>();
      std::vector<std::uint8_t> room;
      if (!rooms_.empty()) {
        room = std::move(rooms_.back());
        rooms_.pop_back();
      }
      if (!array_cells(ctx_.table(), col, rows_, std::move(room), read->cells, read->ragged)) return std::nullopt;
      found = arrays_.emplace(col, std::move(read)).first;
    }
    Vals v;
    v.kind = VKind::Array;
    if (const std::optional<RaggedCells>& ragged = found->second->ragged) {
      if (ragged->starts.size() != rows_.size() + 1) return std::nullopt;
      v.ragged = &*ragged;
      return v;
    }
    const TypedCells& cells = *found->second->cells;
    const std::optional<std::uint64_t> width = table::raw_element_size(cells.type);
    if (!width || cells.count != rows_.size()) return std::nullopt;
    v.cells = &cells;
    v.per_cell = cells.cell_bytes / *width;
    return v;
  }

  // A numeric scalar column that no clause has read whole, read at the
  // block's rows alone, so that a condition over every row of a large table
  // holds a block of its column rather than the column.  None when a clause
  // read the column already, or the raw fill does not serve it; the cache
  // then serves it.
  std::optional<Vals> scalar_block(std::uint64_t col) {
    const table::Table& table = ctx_.table();
    const DataType type = table.desc().columns[col].data_type;
    const std::optional<std::uint64_t> width = table::raw_element_size(type);
    if (ctx_.cached_column(col) != nullptr || ctx_.whole_columns() || !width) return std::nullopt;
    if (!table.raw_column_supported(col)) {
      // (An IncrementalStMan column.)  Its consecutive rows read as table
      // values and laid out as the raw fill would: a block held, never the
      // column as a table value per row.
      if (rows_.empty() || !consecutive()) return std::nullopt;
      auto found = scalars_.find(col);
      if (found == scalars_.end()) {
        auto cells = table.getcol(col, rows_.front(), rows_.size());
        if (!cells || cells->size() != rows_.size()) return std::nullopt;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows_.size() * *width));
        bool fits = true;
        const bool known = visit_element(type, [&](auto* tag) {
          using T = std::remove_pointer_t<decltype(tag)>;
          for (std::size_t k = 0; k < cells->size() && fits; ++k) {
            const RecordValueVariant& cell = (*cells)[k];
            if (type == DataType::Bool) {
              // A Bool is its byte, 0 or 1.
              const bool* b = std::get_if<bool>(&cell);
              fits = b != nullptr;
              if (fits) bytes[k] = *b ? 1 : 0;
              continue;
            }
            const T* x = std::get_if<T>(&cell);
            fits = x != nullptr && sizeof(T) == *width;
            if (fits) std::memcpy(bytes.data() + k * sizeof(T), x, sizeof(T));
          }
        });
        if (!known || !fits) return std::nullopt;
        found = scalars_.emplace(col, std::move(bytes)).first;
      }
      return raw_scalars(type, found->second, rows_.size(), true);
    }
    if (rows_.empty()) {
      // No row (item_kind): the kind alone, nothing read.
      const VKind kind = element_kind(type);
      Vals v = scalar_vals(kind == VKind::Pair ? VKind::Real : kind, 0);
      v.kind = kind;
      return v;
    }
    auto found = scalars_.find(col);
    if (found == scalars_.end()) {
      std::vector<std::uint8_t> bytes;
      if (consecutive()) {
        bytes.resize(static_cast<std::size_t>(rows_.size() * *width));
        if (!raw_copy_rows(table, col, rows_.front(), rows_.size(), 1, *width, bytes)) return std::nullopt;
      } else {
        std::optional<TypedCells> cells = typed_cells_at_rows(table, col, rows_);
        if (!cells || cells->type != type || cells->cell_bytes != *width) return std::nullopt;
        bytes = std::move(cells->bytes);
      }
      found = scalars_.emplace(col, std::move(bytes)).first;
    }
    return raw_scalars(type, found->second, rows_.size(), true);
  }

  // A scalar column at the block's rows, from the statement's cache.
  std::optional<Vals> scalar_column(const CachedColumn& col) {
    const std::size_t n = rows_.size();
    const std::span<const std::uint8_t> bytes = col.raw_bytes();
    const VKind kind = element_kind(col.type());
    if (n == 0 && (col.type() == DataType::Bool || table::raw_element_size(col.type()))) {
      // No row (item_kind): the kind alone.
      Vals v = scalar_vals(kind == VKind::Pair ? VKind::Real : kind, 0);
      v.kind = kind;
      return v;
    }
    if (bytes.empty()) {
      // Read as table values (a StandardStMan Bool column): taken value by value.
      if (kind != VKind::Bool) return std::nullopt;
      Vals v = scalar_vals(VKind::Bool, n);
      for (std::size_t k = 0; k < n; ++k) {
        const TqValue value = col.value(rows_[k]);
        const bool* b = value.get_if<bool>();
        if (b == nullptr) return std::nullopt;
        v.ints[k] = *b ? 1 : 0;
      }
      return v;
    }
    return raw_scalars(col.type(), bytes, col.size(), false);
  }

  // A scalar column's values at the block's rows from raw cells: `bytes`
  // holds `count` cells, those of every row of the table (`at_block`
  // false) or those of the block's rows in order (`at_block`).
  std::optional<Vals> raw_scalars(DataType type, std::span<const std::uint8_t> bytes, std::uint64_t count,
                                  bool at_block) {
    const std::size_t n = rows_.size();
    const VKind kind = element_kind(type);
    Vals v = scalar_vals(kind == VKind::Pair ? VKind::Real : kind, n);
    v.kind = kind;
    if (kind == VKind::Pair) v.imags.resize(n);
    bool fits = true;
    const bool ok = visit_element(type, [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      fits = bytes.size() == count * sizeof(T) && (!at_block || count == n);
      if (!fits) return;
      const std::uint8_t* base = bytes.data();
      const auto fill = [&](auto row_of) {
        for (std::size_t k = 0; k < n; ++k) {
          const T x = load_native<T>(base + row_of(k) * sizeof(T));
          if constexpr (kIsComplex<T>) {
            v.reals[k] = static_cast<double>(x.real());
            v.imags[k] = static_cast<double>(x.imag());
          } else if constexpr (std::is_floating_point_v<T>) {
            v.reals[k] = static_cast<double>(x);
          } else {
            v.ints[k] = static_cast<std::int64_t>(x);
          }
        }
      };
      // Consecutive rows (a condition's blocks) as one run, which the
      // compiler turns into a plain widening copy.
      if (at_block) {
        fill([](std::size_t k) { return static_cast<std::uint64_t>(k); });
      } else if (consecutive()) {
        const std::uint64_t first = rows_.front();
        fill([first](std::size_t k) { return first + k; });
      } else {
        fill([this](std::size_t k) { return rows_[k]; });
      }
      if (kind == VKind::Bool) {
        for (std::int64_t& b : v.ints) b = b != 0 ? 1 : 0;
      }
    });
    if (!ok || !fits) return std::nullopt;
    return v;
  }

  // AND or OR whose right side fails nowhere (EvalCtx::never_fails): that
  // side is evaluated at the rows the left side leaves open alone, and not
  // at all when none is.  A right side of scalars is read apart only when
  // few rows are open (a sixteenth of the block), as reading rows apart
  // costs more than reading the block; one that reads array cells, for
  // which the block was not sized (defers_right), is read at the open rows
  // in parts sized for its cells.
  std::optional<Vals> decided_by_left(const Expr& expr) {
    const bool is_and = expr.bin_op.kind == BinOp::Kind::And;
    std::optional<Vals> a = eval(*expr.operands[0]);
    if (!a || !a->scalar()) return std::nullopt;
    const std::size_t n = rows_.size();
    const std::size_t m = a->count(n);
    std::size_t open = 0;
    for (std::size_t k = 0; k < m; ++k) open += a->truth(k) == is_and ? std::size_t{1} : std::size_t{0};
    const Expr& right = *expr.operands[1];
    const bool deferred = defers_right(ctx_, expr);
    if (open == 0) {
      Vals out = scalar_vals(VKind::Bool, m);
      out.constant = a->constant;
      std::fill(out.ints.begin(), out.ints.end(), is_and ? 0 : 1);
      return out;
    }
    if (!deferred && (a->constant || open > m / 16)) {
      std::optional<Vals> b = eval(right);
      if (!b) return std::nullopt;
      return binary(expr.bin_op.kind, *a, *b, n);
    }
    std::vector<std::uint64_t> rows;
    std::vector<std::size_t> places;
    for (std::size_t k = 0; k < n; ++k) {
      if (a->truth(k) != is_and) continue;
      rows.push_back(rows_[k]);
      places.push_back(k);
    }
    Vals out = scalar_vals(VKind::Bool, n);
    std::fill(out.ints.begin(), out.ints.end(), is_and ? 0 : 1);
    std::optional<BlockSizer> sizer;
    if (deferred) {
      sizer.emplace(ctx_, right);
      for (const std::uint64_t col : sizer->counted()) {
        if (std::find(shared_.counted.begin(), shared_.counted.end(), col) == shared_.counted.end()) {
          shared_.counted.push_back(col);
        }
      }
    }
    for (std::size_t at = 0; at < rows.size();) {
      std::span<const std::uint64_t> part = std::span<const std::uint64_t>(rows).subspan(at);
      part = part.first(sizer ? sizer->take(part) : part.size());
      BlockEval inner(ctx_, part, shared_);
      inner.sized_ = sized_;
      std::optional<Vals> b = inner.eval(right);
      if (!b || !b->scalar()) return std::nullopt;
      // Each part's pages go back as it is read: the parts of one block
      // may read many times a block of cells.
      if (shared_.pages != nullptr) {
        shared_.pages->read_sparse(inner.bytes_read(), sizer ? sizer->spanned() : 0);
      } else {
        parts_read_ += inner.bytes_read();
      }
      for (std::size_t j = 0; j < part.size(); ++j) out.ints[places[at + j]] = b->truth(j) ? 1 : 0;
      at += part.size();
    }
    return out;
  }

  bool consecutive() const {
    for (std::size_t k = 1; k < rows_.size(); ++k) {
      if (rows_[k] != rows_[0] + k) return false;
    }
    return true;
  }

  std::optional<Vals> call(const Expr& expr) {
    const std::string upper = ascii_upper(expr.text);
    const std::vector<ExprPtr>& args = expr.operands;
    if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER") return row_numbers();
    if ((upper == "NELEMENTS" || upper == "COUNT") && args.size() == 1) {
      if (std::optional<Vals> counts = fixed_counts(*args[0])) return counts;
    }
    if (const std::optional<CellStat> stat = truth_count_of(expr)) {
      if (std::optional<Vals> v = stored_truths(*stat, *args[0])) return v;
      if (unsized(*args[0])) return counted_in_parts(expr);
    }
    std::vector<Vals> values;
    for (const ExprPtr& arg : args) {
      std::optional<Vals> v = eval(*arg);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    const std::size_t n = rows_.size();
    if (const std::optional<CellStat> stat = cell_stat_of(upper)) {
      if (values.size() != 1) return std::nullopt;
      if (values[0].scalar()) return scalar_stat(*stat, values[0]);
      if (values[0].kind != VKind::Array) return std::nullopt;
      return cell_stat(*stat, upper, values[0], n);
    }
    if (upper == "NELEMENTS" || upper == "COUNT") {
      if (values.size() != 1 || values[0].kind != VKind::Array) return std::nullopt;
      return cell_counts(values[0], n);
    }
    if (values.size() == 1) {
      const Vals& a = values[0];
      for (const MathEntry& e : kRealFunctions) {
        if (e.name == upper) return a.scalar() ? std::optional<Vals>(map_reals(a, e.fn)) : std::nullopt;
      }
      if (upper == "ABS" || upper == "SQR" || upper == "SQUARE" || upper == "CUBE" || upper == "FLOOR" ||
          upper == "CEIL" || upper == "ROUND") {
        return a.scalar() ? int_preserving(upper, a) : std::nullopt;
      }
      if (upper == "REAL" || upper == "IMAG" || upper == "AMPL" || upper == "AMPLITUDE" || upper == "ARG" ||
          upper == "PHASE") {
        return complex_part(upper, a);
      }
    }
    if (values.size() == 2 && (upper == "POW" || upper == "ATAN2" || upper == "FMOD")) {
      return two_reals(upper, values[0], values[1], n);
    }
    return std::nullopt;
  }

  EvalCtx& ctx_;
  std::span<const std::uint64_t> rows_;
  BlockShared& shared_;
  bool sized_ = false;            // sized for every column it reads (a part of counted_in_parts)
  std::uint64_t parts_read_ = 0;  // bytes of cells the parts of counted_in_parts read
  // An array column's cells at rows_: of one shape, or of differing shapes.
  struct BlockArrays {
    std::optional<TypedCells> cells;
    std::optional<RaggedCells> ragged;
  };
  std::unordered_map<std::uint64_t, std::unique_ptr<BlockArrays>> arrays_;  // column -> its cells at rows_
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> scalars_;   // column -> its raw cells at rows_
  std::unordered_map<std::uint64_t, std::unique_ptr<TypedCells>> texts_;    // column -> its texts at rows_
  std::unordered_map<const Expr*, std::unique_ptr<TextMatcher>>& matchers_;
  std::vector<std::vector<std::uint8_t>>& rooms_;
};

// Appends the values of one block to a result column; false when they do
// not fit the column's cells as the first block set them.
bool append_cells(const Vals& v, std::size_t n, TypedCells& out, bool first) {
  DataType type = DataType::Double;
  std::uint64_t cell_bytes = 8;
  std::vector<std::uint32_t> shape;
  switch (v.kind) {
    case VKind::Bool: type = DataType::Bool; cell_bytes = 1; break;
    case VKind::Int: type = DataType::Int64; break;
    case VKind::Real: break;
    case VKind::Pair: cell_bytes = 16; shape = {2}; break;
    case VKind::Array:
    case VKind::Text: return false;
  }
  if (first) {
    out.type = type;
    out.shape = shape;
    out.cell_bytes = cell_bytes;
  } else if (out.type != type || out.shape != shape) {
    return false;
  }
  std::uint8_t* to = out.bytes.data() + out.count * cell_bytes;
  // One loop per kind, a constant spread and a column copied whole, which
  // the compiler turns into plain fills and copies.
  const auto put = [&](auto one) {
    if (v.constant) {
      for (std::size_t k = 0; k < n; ++k) one(to + k * cell_bytes, 0);
    } else {
      for (std::size_t k = 0; k < n; ++k) one(to + k * cell_bytes, k);
    }
  };
  switch (v.kind) {
    case VKind::Bool: put([&](std::uint8_t* p, std::size_t at) { *p = static_cast<std::uint8_t>(v.ints[at]); }); break;
    case VKind::Int: put([&](std::uint8_t* p, std::size_t at) { std::memcpy(p, &v.ints[at], 8); }); break;
    case VKind::Real: put([&](std::uint8_t* p, std::size_t at) { std::memcpy(p, &v.reals[at], 8); }); break;
    default:
      put([&](std::uint8_t* p, std::size_t at) {
        std::memcpy(p, &v.reals[at], 8);
        std::memcpy(p + 8, &v.imags[at], 8);
      });
      break;
  }
  out.count += n;
  return true;
}

}  // namespace

namespace {

// Evaluates `expr` over `count` rows a block at a time, the rows of the
// block from `first` on given by rows_of(first, n, buffer), and hands each
// block's values to take(values, first, n); false as soon as a block has no
// answer or `take` refuses its values.
template <class RowsOf, class Take>
bool over_blocks(EvalCtx& ctx, const Expr& expr, std::uint64_t count, RowsOf rows_of, Take take) {
  BlockSizer sizer(ctx, expr);
  const std::uint64_t step = sizer.most();
  PageGiver pages(ctx.table());
  BlockShared shared;
  shared.counted = sizer.counted();
  shared.pages = &pages;
  std::vector<std::uint64_t> buffer;
  for (std::uint64_t first = 0; first < count;) {
    std::span<const std::uint64_t> part = rows_of(first, std::min(step, count - first), buffer);
    part = part.first(sizer.take(part));
    BlockEval block(ctx, part, shared);
    std::optional<Vals> v = block.eval(expr);
    if (!v) return false;
    pages.read_sparse(block.bytes_read(), sizer.spanned());
    if (!take(std::move(*v), static_cast<std::size_t>(first), part.size())) return false;
    first += part.size();
  }
  return true;
}

// The rows of a caller's list, block by block.
auto rows_in(std::span<const std::uint64_t> rows) {
  return [rows](std::uint64_t first, std::uint64_t n, std::vector<std::uint64_t>&) {
    return rows.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(n));
  };
}

}  // namespace

bool condition_rows(EvalCtx& ctx, const Expr& condition, std::vector<std::uint64_t>& rows) {
  const std::uint64_t nrow = ctx.table().nrow();
  const std::size_t base = rows.size();
  const auto every_row = [](std::uint64_t first, std::uint64_t n, std::vector<std::uint64_t>& buffer) {
    buffer.resize(static_cast<std::size_t>(n));
    std::iota(buffer.begin(), buffer.end(), first);
    return std::span<const std::uint64_t>(buffer);
  };
  std::vector<std::uint64_t> kept;  // a block's kept rows, before they join the list
  const bool done = over_blocks(ctx, condition, nrow, every_row, [&](Vals v, std::size_t first, std::size_t n) {
    if (!v.scalar()) return false;  // an array is no condition: the row evaluation says so
    // Without a branch per row: every row of the block is written at the
    // next place of a block-sized buffer, which advances only past a kept
    // one; the list grows by what the block keeps.
    kept.resize(n + 1);
    std::uint64_t* out = kept.data();
    std::size_t next = 0;
    for (std::size_t k = 0; k < n; ++k) {
      out[next] = static_cast<std::uint64_t>(first + k);
      next += v.truth(k) ? std::size_t{1} : std::size_t{0};
    }
    rows.insert(rows.end(), out, out + next);
    return true;
  });
  if (!done) rows.resize(base);
  return done;
}

std::optional<TypedCells> item_cells(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows) {
  TypedCells out;
  const bool done = over_blocks(ctx, expr, rows.size(), rows_in(rows), [&](Vals v, std::size_t first, std::size_t n) {
    if (first == 0) {
      // The cell size is known from the first block: room for every row at once.
      const std::uint64_t cell_bytes = v.kind == VKind::Bool ? 1 : v.kind == VKind::Pair ? 16 : 8;
      out.bytes.resize(static_cast<std::size_t>(rows.size() * cell_bytes));
    }
    return append_cells(v, n, out, first == 0);
  });
  if (!done) return std::nullopt;
  return out;
}

Result<void, TaqlError> eval_by_windows(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows,
                                        const EachValue& each) {
  const std::vector<std::uint64_t> cols = ctx.columns_in(expr);
  std::size_t at = 0;
  if (!cols.empty()) {
    TextWindows windows(ctx);
    BlockSizer sizer(ctx, expr);
    std::vector<std::uint64_t> sorted;
    while (at < rows.size()) {
      std::span<const std::uint64_t> part = rows.subspan(at);
      part = part.first(sizer.take(part));
      sorted.assign(part.begin(), part.end());
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      if (!ctx.window_columns(cols, sorted)) break;
      for (std::size_t k = 0; k < part.size(); ++k) QV_TRY(each(at + k, ctx.eval_row(expr, part[k])));
      at += part.size();
    }
  }
  for (; at < rows.size(); ++at) QV_TRY(each(at, ctx.eval_row(expr, rows[at])));
  return {};
}

std::optional<TypedCells> item_kind(EvalCtx& ctx, const Expr& expr) {
  BlockShared shared;
  BlockEval block(ctx, std::span<const std::uint64_t>(), shared);
  std::optional<Vals> v = block.eval(expr);
  TypedCells out;
  if (!v || !append_cells(*v, 0, out, true)) return std::nullopt;
  return out;
}

std::optional<NumericValues> numeric_values(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows) {
  NumericValues out;
  const bool done = over_blocks(ctx, expr, rows.size(), rows_in(rows), [&](Vals v, std::size_t first, std::size_t) {
    if (v.kind != VKind::Int && v.kind != VKind::Real) return false;
    const bool integer = v.kind == VKind::Int;
    if (first == 0) {
      out.integer = integer;
      out.constant = v.constant;  // of no row: the same for every block, kept once
      if (!v.constant) (integer ? out.ints.reserve(rows.size()) : out.reals.reserve(rows.size()));
    } else if (integer != out.integer) {
      return false;
    }
    if (out.constant && first != 0) return true;
    if (integer) {
      out.ints.insert(out.ints.end(), v.ints.begin(), v.ints.end());
    } else {
      out.reals.insert(out.reals.end(), v.reals.begin(), v.reals.end());
    }
    return true;
  });
  if (!done) return std::nullopt;
  return out;
}

}  // namespace qv::taql
