// Numeric scalar columns for the fast paths (see vector_eval.h); the
// numeric values of an expression are the block evaluation's
// (block_eval.cpp).
#include "taql/eval/vector_eval.h"

#include "taql/syntax/token.h"

namespace qv::taql {

const CachedColumn* numeric_column(EvalCtx& ctx, const Expr& expr) {
  if (expr.kind != Expr::Kind::Name || equals_ignore_case(expr.text, "rowid")) return nullptr;
  // A column of texts is no number: left unread here, as the clause may
  // read it a stretch at a time.
  const std::optional<std::uint64_t> index = ctx.column_index(expr.text);
  if (index && ctx.table().desc().columns[*index].data_type == DataType::String) return nullptr;
  auto col = ctx.column(expr.text);
  double probe = 0;
  if (!col || (*col)->size() != ctx.table().nrow()) return nullptr;
  if ((*col)->size() == 0 || !(*col)->number(0, probe)) return nullptr;
  return *col;
}

}  // namespace qv::taql
