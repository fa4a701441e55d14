// SELECT execution and the one way into TaQL from outside.
//
// A SELECT runs as named steps, each choosing its fast path in one place:
// the rows kept (WHERE), then either the groups (GROUPBY, HAVING, their
// order, cut and items) or the order (ORDERBY: a stable merge sort, as the
// value order is not a strict weak order the sort may rely on nothing but
// the comparison of two elements; or, when the cut keeps few of many rows
// and the keys are numbers or texts, a heap of those rows alone), the cut
// (OFFSET, then LIMIT) and the result columns for the rows that remain,
// then UNIQUE.  SELECT ... INTO takes the same steps up to the cut and
// reads the bare columns it copies a stretch of rows at a time while the
// new table is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/eval/subquery.h"
#include "taql/result.h"
#include "taql/syntax/ast.h"
#include "util/result.h"

namespace qv::taql {

/// Runs a SELECT as run_select (eval/subquery.h) does, but the bare columns
/// of fixed-width numbers in the result may be typed cells (TaqlTable::typed)
/// instead of lists: for a result that goes to write_result_table, which
/// writes them as they are.
Result<TaqlTable, TaqlError> run_select_typed(const Select& select, CallerTables tables);

/// Runs `select` and writes its result as a new table at `path`
/// (write_result_table under kSelectIntoRules); returns the path as written.
Result<std::string, TaqlError> run_select_into(const table::StoresHeld& held, const std::string& path,
                                               const Select& select, CallerTables tables);

/// Runs `select` and writes its result as the table in directory `dir`
/// (made, empty) under kQueryResultRules, its bare columns' cells read from
/// the table as it is written, as run_select_into does.
Result<void, TaqlError> run_select_to_table(const std::filesystem::path& dir, const Select& select,
                                            CallerTables tables);

/// The column names `expr` refers to, sub-queries (which read their own
/// tables) left out, appended to `names`.
void names_in(const Expr& expr, std::vector<std::string>& names);

/// Resolves every name of a SELECT's clauses against the context's table
/// and the function library before any row is read (EvalCtx::resolve),
/// sub-queries against their own tables.
Result<void, TaqlError> resolve_clauses(const EvalCtx& ctx, const Select& select);

/// The same for a SELECT whose table is still to be found: TableIndex or
/// "cannot open table {}" as running it would give.
Result<void, TaqlError> resolve_select(const Select& select, CallerTables tables);

/// The same for the WHERE and ORDERBY of a statement tail.
Result<void, TaqlError> resolve_tail(const EvalCtx& ctx, const Tail& tail);

/// Orders `rows` by the keys: every key evaluated once per row first (the
/// first failure is returned and the rows stay as they were), then a stable
/// merge sort.  Rows equal under every key keep their order; so do rows
/// tied under a DESC key, which goes on to the next key like an ascending one.
Result<void, TaqlError> sort_rows(EvalCtx& ctx, std::vector<std::uint64_t>& rows,
                                  const std::vector<OrderKey>& keys);

/// The rows of the context's table for which `where` holds, appended in
/// ascending order, the table read a block or a stretch of rows at a time
/// whatever the condition: the WHERE of every statement.  A row whose
/// condition fails to evaluate fails the statement (see condition_holds).
Result<void, TaqlError> where_rows(EvalCtx& ctx, const Expr& where, std::vector<std::uint64_t>& rows);

/// The rows of the context's table for which `where` holds, appended in
/// ascending order, when the condition is built only of comparisons between
/// numeric columns and number literals joined by AND, OR and NOT: evaluated
/// over whole columns at once, with the results of the row-by-row
/// evaluation.  False, with nothing appended, for any other condition.
bool where_rows_at_once(EvalCtx& ctx, const Expr& where, std::vector<std::uint64_t>& rows);

/// `value` with every subtable reference in it (records walked recursively)
/// resolved against the directory `base`.
RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view base);

/// Called once a statement that changes no table has taken its view of the
/// caller's tables: from then on it reads only what it took, so the caller
/// may let go of what it held to keep those tables as they were (the
/// handles behind $1, $2, ...).  Runs on the statement's thread.
using ViewTaken = std::function<void()>;

/// Gives the directory (made, empty) where a SELECT without INTO writes its
/// result as a table (under kQueryResultRules), for a caller that opens the
/// result as one: the result's cells then go to the table as it is written
/// rather than being held first.  Asked at most once, by such a SELECT.
using ResultSite = std::function<Result<std::filesystem::path, TaqlError>()>;

/// Runs one statement.  `held` are the stores whose mutexes the caller holds
/// while it runs (those of the handles behind $1, $2, ...; empty when none),
/// passed down to every writer the statement takes; `tables` are the
/// caller's snapshots for $1, $2, ...; `touched` receives every directory
/// the statement created or changed.  A statement that changes no table
/// (SELECT without INTO, COUNT, CALC, SHOW) calls `view_taken`, when given,
/// once it holds the reading sides of the caller's tables (so that no flush
/// of this process patches what it reads) and before it reads a row; it
/// treats `held` as empty from then on, the caller having let those go.
/// With `result_site`, a SELECT without INTO writes its result there and
/// gives TaqlResult::written of that directory.
Result<TaqlResult, TaqlError> execute_into(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                           TouchedPaths& touched, const ViewTaken& view_taken = {},
                                           const ResultSite& result_site = {});

}  // namespace qv::taql
