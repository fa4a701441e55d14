// Arithmetic and comparisons over whole columns: an expression built of
// numeric columns, number literals and the five arithmetic operators,
// evaluated for many rows at once into typed buffers, and the six
// comparisons of two such expressions, with the values the row-by-row
// evaluation gives.  WHERE conditions and UPDATE assignments of that form
// use it instead of one value per row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "taql/eval/eval.h"
#include "taql/syntax/ast.h"

namespace qv::taql {

/// The values of an expression at a list of rows: TaQL Int (integer columns
/// and literals, and operators on two of them) or Float, one per row or one
/// for all (`constant`).
struct NumericValues {
  bool integer = true;
  bool constant = false;
  std::vector<std::int64_t> ints;  // integer: the values
  std::vector<double> reals;       // not integer: the values

  double real(std::size_t k) const {
    const std::size_t at = constant ? 0 : k;
    return integer ? static_cast<double>(ints[at]) : reals[at];
  }
  std::int64_t whole(std::size_t k) const { return ints[constant ? 0 : k]; }
};

/// The column a bare name refers to when its values are exact doubles (Float,
/// Double, integers up to 32 bits) and it holds every row of the table; null
/// for every other expression.
const CachedColumn* numeric_column(EvalCtx& ctx, const Expr& expr);

/// `expr` at `rows` (< the table's row count) when it is built only of
/// numeric columns, number literals and + - * / %, and no row can fail (a
/// divisor is then a literal, and not an integer 0 under an integer
/// numerator) and no integer result leaves the 64-bit range (the row
/// evaluation reports that row); none otherwise.
std::optional<NumericValues> numeric_values(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows);

/// The same at rows first .. first + count - 1 (within the table).
std::optional<NumericValues> numeric_values_range(EvalCtx& ctx, const Expr& expr, std::uint64_t first,
                                                  std::uint64_t count);

/// out[k] = 1 when `a[k] op b[k]` holds, else 0, for the comparison `op`
/// (Eq to Ge) and k < out.size() (a constant side serves every k), with
/// the row evaluation's answers: two integers compare as integers, an
/// integer and a real exactly, and a NaN is unordered (= and the ordered
/// comparisons false, != true).
void compare_values(BinOp::Kind op, const NumericValues& a, const NumericValues& b, std::span<std::uint8_t> out);

}  // namespace qv::taql
