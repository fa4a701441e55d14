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

template <class T>
bool store(const RecordValue& v, std::uint8_t* out) {
  const T* x = v.get_if<T>();
  if (x == nullptr) return false;
  std::memcpy(out, x, sizeof(T));
  return true;
}

// The bytes of a value already converted to the column's scalar type.
bool scalar_bytes(const RecordValue& v, std::uint8_t* out) {
  if (const bool* b = v.get_if<bool>()) {
    *out = *b ? 1 : 0;
    return true;
  }
  return store<std::uint8_t>(v, out) || store<std::int16_t>(v, out) || store<std::uint16_t>(v, out) ||
         store<std::int32_t>(v, out) || store<std::uint32_t>(v, out) || store<std::int64_t>(v, out) ||
         store<float>(v, out) || store<double>(v, out) || store<std::complex<float>>(v, out) ||
         store<std::complex<double>>(v, out);
}

// `out` (one cell of T per value) = the values converted as coerce_to
// converts an Int64 or a Double to T: reals by a cast, integers by their
// low bits, a Double to an integer truncated and saturated first.
template <class T>
void convert_all(const NumericValues& values, std::span<std::uint8_t> out) {
  const std::size_t n = out.size() / sizeof(T);
  for (std::size_t k = 0; k < n; ++k) {
    T v;
    if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(values.real(k));
    } else {
      v = static_cast<T>(values.integer ? values.whole(k) : numeric::saturating_to_i64(values.real(k)));
    }
    std::memcpy(out.data() + k * sizeof(T), &v, sizeof(T));
  }
}

// The values in `type`'s cells without a table value each, for the real
// and integer types; false for the others (Bool, complex), which go
// through coerce_to.
bool convert_numbers(const NumericValues& values, DataType type, std::span<std::uint8_t> out) {
  switch (type) {
    case DataType::UChar: convert_all<std::uint8_t>(values, out); return true;
    case DataType::Short: convert_all<std::int16_t>(values, out); return true;
    case DataType::UShort: convert_all<std::uint16_t>(values, out); return true;
    case DataType::Int: convert_all<std::int32_t>(values, out); return true;
    case DataType::UInt: convert_all<std::uint32_t>(values, out); return true;
    case DataType::Int64: convert_all<std::int64_t>(values, out); return true;
    case DataType::Float: convert_all<float>(values, out); return true;
    case DataType::Double: convert_all<double>(values, out); return true;
    default: return false;
  }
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
  const std::optional<std::uint64_t> width = table::raw_element_size(column.data_type);
  if (!column.kind.is_scalar() || !width || rows.empty()) return false;
  const std::optional<NumericValues> values = numeric_values(ctx, expr, rows);
  if (!values) return false;
  // Converted as the row path converts each value: the TaQL value's table
  // form (Int64 or Double), then the column's type.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows.size() * *width));
  if (!convert_numbers(*values, column.data_type, bytes)) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      RecordValue v = values->integer ? RecordValue(values->whole(k)) : RecordValue(values->real(k));
      if (!scalar_bytes(coerce_to(std::move(v), column.data_type), bytes.data() + k * *width)) return false;
    }
  }
  QV_ASSIGN_OR_RETURN(const bool spanned, put_spanning(ctx.table(), writable, col, rows, bytes, *width));
  if (spanned) return true;
  // Runs of consecutive rows go in as one columnar put each; a column that
  // does not keep its cells columnar takes them one by one.
  std::size_t at = 0;
  while (at < rows.size()) {
    std::size_t end = at + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
    std::vector<std::uint8_t> run(bytes.begin() + static_cast<std::ptrdiff_t>(at * *width),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(end * *width));
    auto put = writable.putcol_cells(col, rows[at], end - at, std::move(run), {});
    if (!put) return TaqlError(std::move(put).error());
    if (!*put) {
      for (std::size_t k = at; k < end; ++k) {
        RecordValue v = values->integer ? RecordValue(values->whole(k)) : RecordValue(values->real(k));
        auto one = writable.putcell(col, rows[k], coerce_to(std::move(v), column.data_type));
        if (!one) return TaqlError(std::move(one).error());
      }
    }
    at = end;
  }
  return true;
}

}  // namespace qv::taql
