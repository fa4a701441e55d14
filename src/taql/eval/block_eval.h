// Expressions evaluated a block of rows at a time: numeric and Bool scalar
// columns, array cells (indexed, or reduced per row by a statistic), number
// literals, ROWID, the arithmetic, comparison and logical operators and the
// elementwise maths functions, with the values the row-by-row evaluation
// gives, for result items and WHERE conditions.
//
// Array cells are read a block of rows at a time through the raw fill (the
// cells of a column without a fixed shape by the shape of the block's first
// cell, which the read holds every other cell to), or for a manager the raw
// fill does not serve, as table values packed into one buffer; a block is
// never more than a few MiB whatever the column, so an item over a large
// array column holds about its result and one block.
//
// The row-by-row evaluation stays the one judge of failures: whatever this
// evaluation cannot decide cleanly for every row (an index outside a cell or
// NaN, a division by an integer 0, an integer result past 64 bits, cells of
// differing shapes, an array where a number or a condition is needed, a
// function or an operand kind it does not know) makes it give up on the
// whole item or condition, and the caller evaluates it row by row, which
// then answers or reports the failure of the row where it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "taql/eval/eval.h"
#include "taql/result.h"
#include "taql/syntax/ast.h"

namespace qv::taql {

/// Appends to `rows`, in ascending order, the rows of the context's table
/// for which `condition` holds as the row evaluation takes it (a Bool, an
/// integer not 0, a real not 0.0, NaN included), decided a block of rows at
/// a time, so that nothing is held per table row: only the rows kept.
/// False, with `rows` as it was, when the block evaluation cannot decide it
/// for every row.
bool condition_rows(EvalCtx& ctx, const Expr& condition, std::vector<std::uint64_t>& rows);

/// The values of `expr` at `rows` (< the table's row count, in the result's
/// order) as one typed column: a TaQL Bool as Bool, an Int as Int64, a Float
/// as Double and a complex element (a pair of reals) as Double [2], cell for
/// cell what TqValue::to_record makes of the row evaluation's value.  None
/// when the block evaluation cannot decide it for every row.
std::optional<TypedCells> item_cells(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows);

/// The type and cell shape item_cells gives `expr`, told without a row
/// (its cells empty): for a table without rows, where no value tells it.
/// None when the block evaluation cannot tell it.
std::optional<TypedCells> item_kind(EvalCtx& ctx, const Expr& expr);

/// What eval_by_windows hands each row's value to: `k` the place in the
/// caller's rows.  A failure ends the walk with it.
using EachValue = std::function<Result<void, TaqlError>(std::size_t k, Result<TqValue, TaqlError> value)>;

/// Evaluates `expr` row by row at `rows` (any order, repeats allowed), in
/// their order, a window of them at a time: the columns it names that no
/// clause read whole are read at the window's rows alone
/// (EvalCtx::window_columns), windows sized as the blocks above are, so
/// that nothing is held per row of the table or per returned row.  Where a
/// window cannot be read so, the rows left are evaluated as usual, which
/// reports what is wrong.
Result<void, TaqlError> eval_by_windows(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows,
                                        const EachValue& each);

// numeric_values (vector_eval.h), the values of an UPDATE assignment, is
// the third entry point: the Int or Float of every row.

}  // namespace qv::taql
