// The evaluator's way to the rows of a sub-query.  A sub-query is a whole
// SELECT, which the statements above the evaluator run: an expression holds
// a SELECT that holds expressions, so this one call goes up the stack.  The
// evaluator knows it by this declaration alone; statements/select.cpp
// defines it, beside the rest of SELECT.
#pragma once

#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/result.h"
#include "taql/syntax/ast.h"
#include "util/result.h"

namespace qv::taql {

/// Runs a parsed SELECT (without INTO) against its FROM table; `tables` are
/// the caller's, $1 first.  TableIndex for a $N past them.
Result<TaqlTable, TaqlError> run_select(const Select& select, CallerTables tables);

}  // namespace qv::taql
