// Arithmetic over whole columns (see vector_eval.h).
#include "taql/eval/vector_eval.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "taql/syntax/token.h"
#include "util/numeric.h"

namespace qv::taql {

namespace {

// Consecutive rows, as a list of rows that is never built.
struct RowRange {
  std::uint64_t first = 0;
  std::uint64_t n = 0;
  std::size_t size() const { return static_cast<std::size_t>(n); }
  std::uint64_t operator[](std::size_t k) const { return first + k; }
};

bool is_real_type(DataType type) { return type == DataType::Float || type == DataType::Double; }

// A divisor no row can fail on: a literal, not an integer 0 unless the
// division is one of reals.
bool safe_divisor(const NumericValues& numerator, const NumericValues& divisor) {
  if (!divisor.constant) return false;
  return !(numerator.integer && divisor.integer && divisor.whole(0) == 0);
}

template <class Rows>
std::optional<NumericValues> evaluate(EvalCtx& ctx, const Expr& expr, const Rows& rows) {
  NumericValues out;
  switch (expr.kind) {
    case Expr::Kind::Int:
      out.constant = true;
      out.ints.push_back(expr.int_value);
      return out;
    case Expr::Kind::Float:
      out.constant = true;
      out.integer = false;
      out.reals.push_back(expr.float_value);
      return out;
    case Expr::Kind::Name: {
      const CachedColumn* col = numeric_column(ctx, expr);
      if (col == nullptr) return std::nullopt;
      out.integer = !is_real_type(col->type());
      if constexpr (std::is_same_v<Rows, RowRange>) {
        if (out.integer ? col->integers(out.ints, rows.first, rows.n) : col->numbers(out.reals, rows.first, rows.n)) {
          return out;
        }
        return std::nullopt;
      } else {
        double x = 0;
        if (out.integer) {
          // Integer columns served here are at most 32 bits wide: exact.
          out.ints.resize(rows.size());
          for (std::size_t k = 0; k < rows.size(); ++k) {
            col->number(rows[k], x);
            out.ints[k] = static_cast<std::int64_t>(x);
          }
        } else {
          out.reals.resize(rows.size());
          for (std::size_t k = 0; k < rows.size(); ++k) col->number(rows[k], out.reals[k]);
        }
        return out;
      }
    }
    case Expr::Kind::Binary: {
      const BinOp::Kind op = expr.bin_op.kind;
      if (op < BinOp::Kind::Add || op > BinOp::Kind::Mod) return std::nullopt;
      std::optional<NumericValues> a = evaluate(ctx, *expr.operands[0], rows);
      if (!a) return std::nullopt;
      std::optional<NumericValues> b = evaluate(ctx, *expr.operands[1], rows);
      if (!b) return std::nullopt;
      if ((op == BinOp::Kind::Div || op == BinOp::Kind::Mod) && !safe_divisor(*a, *b)) return std::nullopt;
      out.constant = a->constant && b->constant;
      out.integer = a->integer && b->integer;
      const std::size_t n = out.constant ? 1 : rows.size();
      // As the row evaluation: two integers give an integer (exact, the
      // Euclidean quotient, the truncated remainder), any real makes both
      // reals.  A result past the 64-bit range gives none, and the row
      // evaluation then reports the row.
      if (out.integer) {
        out.ints.resize(n);
        bool exact = true;
        for (std::size_t k = 0; k < n; ++k) {
          const std::int64_t x = a->whole(k);
          const std::int64_t y = b->whole(k);
          switch (op) {
            case BinOp::Kind::Add: exact &= !__builtin_add_overflow(x, y, &out.ints[k]); break;
            case BinOp::Kind::Sub: exact &= !__builtin_sub_overflow(x, y, &out.ints[k]); break;
            case BinOp::Kind::Mul: exact &= !__builtin_mul_overflow(x, y, &out.ints[k]); break;
            case BinOp::Kind::Div: {
              const std::optional<std::int64_t> q = numeric::checked_div_euclid(x, y);
              exact &= q.has_value();
              out.ints[k] = q.value_or(0);
              break;
            }
            default: out.ints[k] = numeric::rem_trunc(x, y); break;
          }
        }
        if (!exact) return std::nullopt;
      } else {
        out.reals.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
          const double x = a->real(k);
          const double y = b->real(k);
          switch (op) {
            case BinOp::Kind::Add: out.reals[k] = x + y; break;
            case BinOp::Kind::Sub: out.reals[k] = x - y; break;
            case BinOp::Kind::Mul: out.reals[k] = x * y; break;
            case BinOp::Kind::Div: out.reals[k] = x / y; break;
            default: out.reals[k] = std::fmod(x, y); break;
          }
        }
      }
      return out;
    }
    default: return std::nullopt;
  }
}

// An order as a number whose comparisons with 0.0 answer as the order's
// with 0 do: NaN for unordered, which only != holds against.
double order_number(std::partial_ordering order) {
  if (order < 0) return -1.0;
  if (order > 0) return 1.0;
  if (order == 0) return 0.0;
  return std::numeric_limits<double>::quiet_NaN();
}

// out[k] = holds(a[k], b[k]), `holds` being one comparison written for any
// two numbers.  Two integers and two reals compare directly (the IEEE
// comparisons are the operators' answers for NaN); an integer and a real
// through their exact order.
template <class Holds>
void compare_each(const NumericValues& a, const NumericValues& b, std::span<std::uint8_t> out, Holds holds) {
  const std::size_t n = out.size();
  if (a.integer && b.integer) {
    for (std::size_t k = 0; k < n; ++k) out[k] = holds(a.whole(k), b.whole(k)) ? 1 : 0;
  } else if (!a.integer && !b.integer) {
    for (std::size_t k = 0; k < n; ++k) out[k] = holds(a.real(k), b.real(k)) ? 1 : 0;
  } else if (a.integer) {
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = holds(order_number(int_float_order(a.whole(k), b.real(k))), 0.0) ? 1 : 0;
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = holds(0.0, order_number(int_float_order(b.whole(k), a.real(k)))) ? 1 : 0;
    }
  }
}

}  // namespace

void compare_values(BinOp::Kind op, const NumericValues& a, const NumericValues& b, std::span<std::uint8_t> out) {
  switch (op) {
    case BinOp::Kind::Eq: compare_each(a, b, out, [](auto x, auto y) { return x == y; }); break;
    case BinOp::Kind::Ne: compare_each(a, b, out, [](auto x, auto y) { return x != y; }); break;
    case BinOp::Kind::Lt: compare_each(a, b, out, [](auto x, auto y) { return x < y; }); break;
    case BinOp::Kind::Le: compare_each(a, b, out, [](auto x, auto y) { return x <= y; }); break;
    case BinOp::Kind::Gt: compare_each(a, b, out, [](auto x, auto y) { return x > y; }); break;
    default: compare_each(a, b, out, [](auto x, auto y) { return x >= y; }); break;
  }
}

const CachedColumn* numeric_column(EvalCtx& ctx, const Expr& expr) {
  if (expr.kind != Expr::Kind::Name || equals_ignore_case(expr.text, "rowid")) return nullptr;
  auto col = ctx.column(expr.text);
  double probe = 0;
  if (!col || (*col)->size() != ctx.table().nrow()) return nullptr;
  if ((*col)->size() == 0 || !(*col)->number(0, probe)) return nullptr;
  return *col;
}

std::optional<NumericValues> numeric_values(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows) {
  return evaluate(ctx, expr, rows);
}

std::optional<NumericValues> numeric_values_range(EvalCtx& ctx, const Expr& expr, std::uint64_t first,
                                                  std::uint64_t count) {
  return evaluate(ctx, expr, RowRange{first, count});
}

}  // namespace qv::taql
