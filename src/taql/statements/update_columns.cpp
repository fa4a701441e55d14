// UPDATE of a numeric scalar column at once (see update_columns.h).
#include "taql/statements/update_columns.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "table/raw_fill.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/vector_eval.h"
#include "taql/statements/write_frame.h"
#include "util/numeric.h"

namespace qv::taql {

namespace {

namespace fit_detail = tabledesc::fit_detail;

// The values of a numeric expression as they are (one per row, or one for
// all when constant).
template <class S>
std::span<const S> source_values(const NumericValues& values) {
  if constexpr (std::is_same_v<S, std::int64_t>) {
    return values.ints;
  } else {
    return values.reals;
  }
}

// A value of S (an Int64 or a Double, TaQL's numbers) as a cell of T, which
// the rule has found to hold it: integers keep their value, reals are
// truncated toward zero into integer types and rounded into real ones.
template <class T, class S>
T cell_of(S x) {
  if constexpr (fit_detail::kIsComplex<T>) {
    return T(static_cast<typename T::value_type>(x), 0);
  } else {
    return static_cast<T>(x);
  }
}

// `out` (one cell of T per row) = the values as the column's cells, every
// value checked by the table's value rule before the first is converted.
template <class T, class S>
Result<void, TaqlError> convert_all(const ColumnDesc& column, const NumericValues& values,
                                    std::span<const std::uint64_t> rows, std::span<std::uint8_t> out) {
  const std::span<const S> src = source_values<S>(values);
  if (const std::optional<std::size_t> bad = tabledesc::first_unfit(column.data_type, src, kTaqlFit)) {
    const tabledesc::FitError why = tabledesc::element_error(column.data_type, src[*bad], kTaqlFit);
    return value_refused("UPDATE", column, rows[values.constant ? 0 : *bad], why.message());
  }
  const std::size_t n = out.size() / sizeof(T);
  for (std::size_t k = 0; k < n; ++k) {
    const T v = cell_of<T>(src[values.constant ? 0 : k]);
    std::memcpy(out.data() + k * sizeof(T), &v, sizeof(T));
  }
  return {};
}

// The values in the column's cells without a table value each; false for
// a column without numeric cells (the row path answers for it).
Result<bool, TaqlError> convert_numbers(const ColumnDesc& column, const NumericValues& values,
                                        std::span<const std::uint64_t> rows, std::span<std::uint8_t> out) {
  Result<void, TaqlError> done;
  const bool numeric = fit_detail::with_numeric_target(column.data_type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, bool>) {
      done = values.integer ? convert_all<T, std::int64_t>(column, values, rows, out)
                            : convert_all<T, double>(column, values, rows, out);
    }
  });
  if (!done) return std::move(done).error();
  return numeric;
}

// Rows scattered densely over a span (many short runs) go in as one put of
// the whole span: the stored cells between them, read through the raw fill,
// written back unchanged around the new ones.  False, with nothing stored,
// when the rows are not scattered so or the span cannot be read or put so.
Result<bool, TaqlError> put_spanning(const table::Table& table, WritableTable& writable, std::uint64_t col,
                                     std::span<const std::uint64_t> rows, const std::vector<std::uint8_t>& bytes,
                                     std::uint64_t width) {
  constexpr std::uint64_t kMinRunsToSpan = 64;    // fewer runs: one put each is cheap
  constexpr std::uint64_t kMaxSpanPerRow = 4;     // cells of the span per selected row
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
  const std::uint64_t span = *hi - *lo + 1;
  std::uint64_t runs = 1;
  for (std::size_t k = 1; k < rows.size(); ++k) if (rows[k] != rows[k - 1] + 1) ++runs;
  const ColumnDesc& column = writable.desc().columns[static_cast<std::size_t>(col)];
  if (runs < kMinRunsToSpan || span > kMaxSpanPerRow * rows.size() || col >= table.desc().columns.size() ||
      table.desc().columns[col].name != column.name || table.desc().columns[col].data_type != column.data_type ||
      !table.raw_column_supported(col) || *hi >= table.nrow()) {
    return false;
  }
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(span * width));
  if (!raw_copy_rows(table, col, *lo, span, 1, width, cells)) return false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::memcpy(cells.data() + (rows[k] - *lo) * width, bytes.data() + k * width, static_cast<std::size_t>(width));
  }
  auto put = writable.putcol_cells(col, *lo, span, std::move(cells), {});
  if (!put) return TaqlError(std::move(put).error());
  return *put;
}

}  // namespace

Result<bool, TaqlError> update_column_at_once(EvalCtx& ctx, WritableTable& writable, std::uint64_t col,
                                              const Expr& expr, std::span<const std::uint64_t> rows) {
  const ColumnDesc& column = writable.desc().columns[static_cast<std::size_t>(col)];
  const std::optional<std::uint64_t> known_width = table::raw_element_size(column.data_type);
  // A Bool column takes no number; the row path answers for it (TRUE and
  // FALSE alone are Bools there).
  if (!column.kind.is_scalar() || !known_width || rows.empty() || column.data_type == DataType::Bool) return false;
  const std::uint64_t width = *known_width;
  const std::optional<NumericValues> values = numeric_values(ctx, expr, rows);
  if (!values) return false;
  // Checked and converted as the row path checks and converts each value:
  // the TaQL value's table form (Int64 or Double), then the column's type.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows.size() * width));
  QV_ASSIGN_OR_RETURN(const bool converted, convert_numbers(column, *values, rows, bytes));
  if (!converted) return false;
  QV_ASSIGN_OR_RETURN(const bool spanned, put_spanning(ctx.table(), writable, col, rows, bytes, width));
  if (spanned) return true;
  // Runs of consecutive rows go in as one columnar put each (the bytes
  // themselves when the rows are one run); a column that does not keep its
  // cells columnar takes them one by one.
  std::size_t at = 0;
  while (at < rows.size()) {
    std::size_t end = at + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
    std::vector<std::uint8_t> run = at == 0 && end == rows.size()
                                        ? std::move(bytes)
                                        : std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at * width),
                                                                    bytes.begin() + static_cast<std::ptrdiff_t>(end * width));
    auto put = writable.putcol_cells(col, rows[at], end - at, std::move(run), {});
    if (!put) return TaqlError(std::move(put).error());
    if (!*put) {
      for (std::size_t k = at; k < end; ++k) {
        RecordValue v = values->integer ? RecordValue(values->whole(k)) : RecordValue(values->real(k));
        QV_ASSIGN_OR_RETURN(RecordValue cell, value_for_column("UPDATE", column, std::move(v), nullptr, rows[k]));
        auto one = writable.putcell(col, rows[k], std::move(cell));
        if (!one) return TaqlError(std::move(one).error());
      }
    }
    at = end;
  }
  return true;
}

}  // namespace qv::taql
