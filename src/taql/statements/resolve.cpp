// Name resolution of a statement before any row is read (see
// EvalCtx::resolve in eval.h).
//
// The walk follows the evaluation: it looks at exactly the names the
// evaluator would look up, in the same order and scope, and fails with the
// error the evaluator would give at the first row.  Arguments that the
// evaluator never evaluates (those of ROWID, GCOUNT, the name of ISCOLUMN)
// are not looked at, so ISCOLUMN(nosuch) stays a question, not a mistake.
// Recursion is bounded by the parser's height limit on every tree.
#include <string>

#include "taql/eval/eval.h"
#include "taql/functions/functions.h"
#include "taql/statements/select.h"
#include "taql/syntax/token.h"
#include "util/ascii.h"
#include "util/format.h"

namespace qv::taql {

Result<void, TaqlError> EvalCtx::resolve_column(const std::string& name) const {
  if (!names_.contains(name)) return TaqlError::no_attribute("table", name);
  return {};
}

Result<void, TaqlError> EvalCtx::resolve(const Expr& expr, Scope scope) const {
  switch (expr.kind) {
    case Expr::Kind::Int:
    case Expr::Kind::Float:
    case Expr::Kind::Str: return {};
    case Expr::Kind::Name: {
      const bool rowid = equals_ignore_case(expr.text, "rowid");
      if (scope == Scope::Group && (rowid || equals_ignore_case(expr.text, "growid"))) {
        return TaqlError::eval(fmt::format("{} is only available as {}()", expr.text, expr.text));
      }
      if (rowid) return {};
      return resolve_column(expr.text);
    }
    case Expr::Kind::Call: return resolve_call(expr, scope);
    case Expr::Kind::Subquery: return resolve_select(*expr.select, tables_);
    default:
      for (const ExprPtr& operand : expr.operands) QV_TRY(resolve(*operand, scope));
      return {};
  }
}

Result<void, TaqlError> EvalCtx::resolve_call(const Expr& call, Scope scope) const {
  const std::string upper = ascii_upper(call.text);
  const std::vector<ExprPtr>& args = call.operands;
  if (upper == "ISCOLUMN" || upper == "ISKEYWORD") {
    if (args.empty() || (args[0]->kind != Expr::Kind::Str && args[0]->kind != Expr::Kind::Name)) {
      return TaqlError::eval(fmt::format("{} expects a name argument", call.text));
    }
    return {};
  }
  if (is_row_function(upper)) return {};
  if (scope == Scope::Row && (is_aggregate(upper) || upper == "GCOUNT" || upper == "GROWID")) {
    return TaqlError::eval(fmt::format("{}() is a group aggregate: it takes the rows of a group, which only the "
                                       "items, HAVING and ORDERBY of a query with GROUPBY have",
                                       call.text));
  }
  if (scope == Scope::Group) {
    if (upper == "GCOUNT" || upper == "GROWID") return {};
    if (is_aggregate(upper)) {
      // An argument that is no bare name is the evaluator's to refuse.
      if (args.empty() || args[0]->kind != Expr::Kind::Name) return {};
      QV_TRY(resolve_column(args[0]->text));
      // GFRACTILE's fraction is evaluated at the group's first row.
      if (upper == "GFRACTILE" && args.size() > 1) QV_TRY(resolve(*args[1], Scope::Row));
      return {};
    }
  }
  // The evaluator evaluates the arguments before it looks the name up.
  for (const ExprPtr& arg : args) QV_TRY(resolve(*arg, scope));
  if (!is_function_name(upper)) return TaqlError::unknown_name(call.text);
  return {};
}

}  // namespace qv::taql
