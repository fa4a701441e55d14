// Clauses over String columns a stretch of rows at a time (see text_rows.h).
#include "taql/eval/text_rows.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <utility>

#include "taql/eval/column_rows.h"

namespace qv::taql {

namespace {

// The end of the stretch that starts at rows[first]: the rows less than
// kTextStretchRows past it.
std::size_t stretch_end(std::span<const std::uint64_t> rows, std::size_t first) {
  std::size_t end = first + 1;
  while (end < rows.size() && rows[end] - rows[first] < kTextStretchRows) ++end;
  return end;
}

}  // namespace

Result<bool, TaqlError> where_rows_by_stretch(EvalCtx& ctx, const Expr& where, std::vector<std::uint64_t>& rows) {
  const std::vector<std::uint64_t> cols = ctx.text_columns_in(where);
  if (cols.empty()) return false;
  const std::uint64_t nrow = ctx.table().nrow();
  const std::size_t base = rows.size();
  TextWindows windows(ctx);
  std::vector<std::uint64_t> stretch;
  for (std::uint64_t first = 0; first < nrow; first += kTextStretchRows) {
    stretch.resize(static_cast<std::size_t>(std::min(kTextStretchRows, nrow - first)));
    std::iota(stretch.begin(), stretch.end(), first);
    if (!ctx.window_columns(cols, stretch)) {
      rows.resize(base);
      return false;
    }
    for (const std::uint64_t row : stretch) {
      QV_ASSIGN_OR_RETURN(const bool keep, condition_holds(ctx.eval_row(where, row), Clause::Where, row));
      if (keep) rows.push_back(row);
    }
  }
  return true;
}

std::optional<TextBlocks> text_values_at_rows(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows) {
  const std::vector<std::uint64_t> cols = ctx.text_columns_in(expr);
  if (cols.empty() || rows.empty()) return std::nullopt;
  if (expr.kind == Expr::Kind::Name) {
    // A bare column: its texts as stored, read straight into the blocks.
    std::optional<TypedCells> cells = text_cells_in_order(ctx.table(), cols.front(), rows);
    if (!cells) return std::nullopt;
    return std::move(cells->texts);
  }
  // Evaluated at each row once, in ascending order, however the caller's
  // rows go.
  std::optional<AscendingRows> ascending;
  std::span<const std::uint64_t> at = rows;
  if (std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<>()) != rows.end()) {
    ascending = ascending_rows(rows);
    if (!ascending) return std::nullopt;
    at = ascending->rows;
  }
  if (at.size() >= (std::uint64_t{1} << 32)) return std::nullopt;  // more than select() shows
  TextBlocks texts;
  TextWindows windows(ctx);
  for (std::size_t first = 0; first < at.size();) {
    const std::size_t end = stretch_end(at, first);
    const std::span<const std::uint64_t> stretch = at.subspan(first, end - first);
    if (!ctx.window_columns(cols, stretch)) return std::nullopt;
    for (const std::uint64_t row : stretch) {
      Result<TqValue, TaqlError> value = ctx.eval_row(expr, row);
      if (!value) return std::nullopt;
      const std::string* text = value->get_if<std::string>();
      if (text == nullptr) return std::nullopt;
      texts.append(*text);
    }
    first = end;
  }
  if (ascending) texts.select(std::move(ascending->places));
  texts.shrink_to_fit();
  return texts;
}

}  // namespace qv::taql
