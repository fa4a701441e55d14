// UPDATE of a numeric scalar column by an arithmetic expression, evaluated
// a window of selected rows at a time in typed buffers and stored as runs of
// consecutive rows in the writer's columnar cells, instead of one boxed
// value per row.
#pragma once

#include <cstdint>
#include <span>

#include "table/writable.h"
#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/syntax/ast.h"
#include "util/result.h"

namespace qv::taql {

/// Sets column `col` of `writable` at `rows` (distinct, < the table's row
/// count) to `expr` evaluated at each row, when the column is a scalar
/// column of fixed-width elements and `expr` is of the form that
/// numeric_values evaluates: the values, their conversion to the column's
/// type and the cells stored equal those of evaluating and putting row by
/// row.  False, with nothing stored, for any other assignment (the row
/// path's).  The caller hands the rows a window at a time, so that no more
/// than a window's values is held beside the writer's cells.  Errors: the
/// writer's.
Result<bool, TaqlError> update_column_at_once(EvalCtx& ctx, WritableTable& writable, std::uint64_t col,
                                              const Expr& expr, std::span<const std::uint64_t> rows);

}  // namespace qv::taql
