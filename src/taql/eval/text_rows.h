// Clauses over String columns evaluated a stretch of rows at a time.
//
// A clause that reads a text column (a WHERE on texts, an ORDERBY key or a
// result item computed from texts) would otherwise hold the whole column
// as values: one value object per cell beside its text.  Here the column
// is read a stretch of rows at a time into a window (EvalCtx::window_columns)
// that holds those rows' texts once, the clause is evaluated at the
// stretch's rows by the row evaluation itself, and what it gives is kept:
// the selected rows, or the texts of the values, held once (TextBlocks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/result.h"
#include "taql/syntax/ast.h"
#include "util/result.h"

namespace qv::taql {

/// The rows one window spans at most.
inline constexpr std::uint64_t kTextStretchRows = 16384;

/// Appends to `rows`, in ascending order, the rows of the context's table
/// for which `where` holds (condition_holds: its failures are the row
/// loop's, at the same first row), when the condition reads a String
/// column that no clause has read whole: evaluated a stretch of rows at a
/// time.  False, with nothing appended, when it reads none, or when the
/// texts cannot be read so (the row loop then reads and reports).
Result<bool, TaqlError> where_rows_by_stretch(EvalCtx& ctx, const Expr& where, std::vector<std::uint64_t>& rows);

/// The values of `expr` at `rows` (any order), when it reads a String
/// column no clause has read whole and every value is a text: evaluated at
/// the rows in ascending order a stretch at a time, held once and shown in
/// the order of `rows`.  None otherwise, also when a row's evaluation
/// fails: the row evaluation then answers, and reports the failure, in the
/// caller's order.
std::optional<TextBlocks> text_values_at_rows(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows);

}  // namespace qv::taql
