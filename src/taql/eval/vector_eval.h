// Numbers over many rows at once: the numeric values of an expression at a
// list of rows, as one typed buffer with the values the row-by-row
// evaluation gives (UPDATE assignments use it instead of one value per
// row), and the numeric scalar columns the fast ORDERBY and GROUPBY paths
// read.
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

/// `expr` at `rows` (< the table's row count) when the block evaluation
/// (block_eval.h, which computes it) gives an Int or a Float for every row:
/// numeric columns, array cells indexed or reduced by a statistic, number
/// literals, the arithmetic operators and the maths functions, where no row
/// can fail (an integer 0 divisor, an integer result past the 64-bit range:
/// the row evaluation reports that row); none otherwise.
std::optional<NumericValues> numeric_values(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows);

}  // namespace qv::taql
