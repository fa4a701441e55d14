// Row evaluation and operators (see eval.h).
#include "taql/eval/eval.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "table/raw_fill.h"
#include "tabledesc/tabledesc.h"
#include "tabledesc/type_name.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/subquery.h"
#include "taql/functions/functions.h"
#include "taql/functions/pattern.h"
#include "taql/functions/stats.h"
#include "taql/syntax/token.h"
#include "taql/values/brief.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/numeric.h"

namespace qv::taql {

namespace {

// "an array", "a real": the kind of a value in words, for a sentence.
std::string kind_phrase(const TqValue& v) {
  const std::string_view word = kind_word(v);
  const bool vowel = !word.empty() && std::string_view("aeiou").find(word.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", word);
}

// The order of two operands of a comparison operator (or of IN, for the
// needle and a member), or the statement's failure when their kinds have
// none: an answer of "equal" there would select (or delete) rows that
// nothing matched.
Result<std::partial_ordering, TaqlError> operands_order(BinOp::Kind op, const TqValue& a, const TqValue& b) {
  if (const std::optional<std::partial_ordering> order = operator_order(a, b)) return *order;
  return TaqlError::no_order(fmt::format("cannot compare {} with {}: {} {} {}", kind_phrase(a), kind_phrase(b),
                                         brief_text(a), op_text(BinOp{op}), brief_text(b)));
}

// Whether `needle` is a member of `member` under the operator `op` (= or
// IN): an element of a list, a cell of a sub-query result's first column,
// or the single value itself, equal under the operators' order.
Result<bool, TaqlError> member_under(BinOp::Kind op, const TqValue& needle, const TqValue& member) {
  const auto equal = [op, &needle](const TqValue& value) -> Result<bool, TaqlError> {
    QV_ASSIGN_OR_RETURN(const std::partial_ordering order, operands_order(op, needle, value));
    return order == 0;
  };
  if (const auto* list = member.get_if<std::vector<TqValue>>()) {
    for (const TqValue& e : *list) {
      QV_ASSIGN_OR_RETURN(const bool found, equal(e));
      if (found) return true;
    }
    return false;
  }
  if (const SubtableRef* sub = member.get_if<SubtableRef>()) {
    if (!*sub || (*sub)->columns.empty()) return false;
    for (const RecordValue& cell : (*sub)->columns.front()) {
      QV_ASSIGN_OR_RETURN(const bool found, equal(cell_value(cell)));
      if (found) return true;
    }
    return false;
  }
  return equal(member);
}

bool is_collection(const TqValue& v) {
  return v.kind() == TqValue::Kind::Arr || v.kind() == TqValue::Kind::Subtable;
}

// `=` (and `!=`, its negation): a sub-query result on one side, facing a
// single value, stands for the set of its first column's cells, and `=`
// asks whether the value is among them.  Every other pair compares by the
// operators' order; an array facing a number has none and fails.
Result<bool, TaqlError> equals(BinOp::Kind op, const TqValue& a, const TqValue& b) {
  if (b.kind() == TqValue::Kind::Subtable && !is_collection(a)) return member_under(op, a, b);
  if (a.kind() == TqValue::Kind::Subtable && !is_collection(b)) return member_under(op, b, a);
  QV_ASSIGN_OR_RETURN(const std::partial_ordering order, operands_order(op, a, b));
  return order == 0;
}

// An arithmetic operand: Int, or Bool as 0/1, or Float.
struct Operand {
  bool integer = true;
  std::int64_t i = 0;
  double d = 0.0;
};

bool operand_of(const TqValue& v, Operand& out) {
  switch (v.kind()) {
    case TqValue::Kind::Bool: out = {true, std::get<bool>(v) ? 1 : 0, 0.0}; return true;
    case TqValue::Kind::Int: out = {true, std::get<std::int64_t>(v), 0.0}; return true;
    case TqValue::Kind::Float: out = {false, 0, std::get<double>(v)}; return true;
    default: return false;
  }
}

Result<TqValue, TaqlError> arithmetic(BinOp::Kind op, const TqValue& left, const TqValue& right) {
  Operand a;
  Operand b;
  if (!operand_of(left, a)) return TaqlError::eval(fmt::format("not numeric: {}", brief_text(left)));
  if (!operand_of(right, b)) return TaqlError::eval(fmt::format("not numeric: {}", brief_text(right)));
  if (a.integer && b.integer) {
    if ((op == BinOp::Kind::Div || op == BinOp::Kind::Mod) && b.i == 0) return TaqlError::eval("division by zero");
    if (op == BinOp::Kind::Mod) return TqValue(numeric::rem_trunc(a.i, b.i));
    std::optional<std::int64_t> exact;
    switch (op) {
      case BinOp::Kind::Add: exact = numeric::checked_add(a.i, b.i); break;
      case BinOp::Kind::Sub: exact = numeric::checked_sub(a.i, b.i); break;
      case BinOp::Kind::Mul: exact = numeric::checked_mul(a.i, b.i); break;
      default: exact = numeric::checked_div_euclid(a.i, b.i); break;
    }
    if (!exact) return TaqlError::integer_overflow(fmt::format("{} {} {}", a.i, op_text(BinOp{op}), b.i));
    return TqValue(*exact);
  }
  const double x = a.integer ? static_cast<double>(a.i) : a.d;
  const double y = b.integer ? static_cast<double>(b.i) : b.d;
  switch (op) {
    case BinOp::Kind::Add: return TqValue(x + y);
    case BinOp::Kind::Sub: return TqValue(x - y);
    case BinOp::Kind::Mul: return TqValue(x * y);
    case BinOp::Kind::Div: return TqValue(x / y);
    default: return TqValue(std::fmod(x, y));
  }
}

// The row a group shows for bare names and row functions.
std::uint64_t first_row(std::span<const std::uint64_t> rows) { return rows.empty() ? 0 : rows.front(); }

// A Float's sign bit flipped (zeros and NaN included).
double flip_sign(double d) { return std::copysign(d, std::signbit(d) ? 1.0 : -1.0); }

}  // namespace

// ---------------------------------------------------------------------------
// Cached columns

Result<std::unique_ptr<CachedColumn>, TaqlError> CachedColumn::read(const table::Table& table, std::uint64_t col) {
  std::unique_ptr<CachedColumn> out(new CachedColumn());
  const ColumnDesc& desc = table.desc().columns[col];
  out->type_ = desc.data_type;
  out->nrow_ = table.nrow();
  const std::optional<std::uint64_t> size = table::raw_element_size(desc.data_type);
  if (desc.kind.is_scalar() && size && table.raw_column_supported(col)) {
    out->raw_ = true;
    out->element_size_ = *size;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(out->nrow_, *size, &bytes)) {
      return TaqlError::eval(fmt::format("column {} is too large to read", desc.name));
    }
    out->bytes_.resize(static_cast<std::size_t>(bytes));
    auto copied = raw_copy_rows(table, col, 0, out->nrow_, 1, *size, out->bytes_);
    if (!copied) return TaqlError(std::move(copied.error()));
    return out;
  }
  if (desc.kind.is_array()) {
    // Held packed: a table value per cell would take many times the bytes.
    out->packed_ = PackedCells::read(table, col);
    if (out->packed_) return out;
  }
  // A text column's texts held once in blocks: a table value per cell and
  // the value made of it took about five times the texts.
  if (std::optional<TypedCells> texts = whole_text_cells(table, col)) {
    out->texts_ = std::move(texts->texts);
    return out;
  }
  auto cells = table.getcol(col, 0, out->nrow_);
  if (!cells) return TaqlError(std::move(cells.error()));
  out->records_ = std::move(*cells);
  out->nrow_ = out->records_.size();
  return out;
}

Result<std::unique_ptr<CachedColumn>, TaqlError> CachedColumn::read_rows(const table::Table& table,
                                                                         std::uint64_t col,
                                                                         std::vector<std::uint64_t> rows) {
  std::unique_ptr<CachedColumn> out(new CachedColumn());
  out->type_ = table.desc().columns[col].data_type;
  out->nrow_ = table.nrow();
  auto cells = cells_at_rows(table, col, rows);
  if (!cells) return TaqlError(std::move(cells.error()));
  out->records_ = std::move(*cells);
  out->sparse_ = true;
  out->rows_ = std::move(rows);
  return out;
}

std::unique_ptr<CachedColumn> CachedColumn::stand_in(const ColumnDesc& desc) {
  std::unique_ptr<CachedColumn> out(new CachedColumn());
  out->type_ = desc.data_type;
  out->nrow_ = 1;
  out->sparse_ = true;
  out->rows_ = {0};
  RecordValue cell = tabledesc::zero_value(desc.data_type);
  if (desc.kind.is_array()) {
    if (std::optional<ArrayData> data = ArrayData::empty_of(desc.data_type)) {
      std::visit([](auto& elements) { elements.resize(1); }, static_cast<ArrayDataVariant&>(*data));
      const std::vector<std::int64_t>* fixed = desc.fixed_shape();
      const std::size_t axes =
          fixed != nullptr ? std::max<std::size_t>(fixed->size(), 1) : tabledesc::unwritten_axes(desc);
      cell = RecordValue(ArrayValue{std::vector<std::uint32_t>(axes, 1), std::move(*data)});
    }
  }
  out->records_.push_back(std::move(cell));
  return out;
}

std::unique_ptr<CachedColumn> CachedColumn::read_texts(const table::Table& table, std::uint64_t col,
                                                       std::vector<std::uint64_t> rows) {
  std::optional<TypedCells> cells = text_cells_at_rows(table, col, rows);
  if (!cells) return nullptr;
  std::unique_ptr<CachedColumn> out(new CachedColumn());
  out->type_ = DataType::String;
  out->nrow_ = table.nrow();
  out->texts_ = std::move(cells->texts);
  out->sparse_ = true;
  out->rows_ = std::move(rows);
  return out;
}

std::size_t CachedColumn::place(std::uint64_t row) const {
  if (!sparse_) return static_cast<std::size_t>(row);
  if (!rows_.empty() && rows_.back() - rows_.front() == rows_.size() - 1 && row >= rows_.front() &&
      row <= rows_.back()) {
    return static_cast<std::size_t>(row - rows_.front());  // consecutive rows, as a stretch's window holds
  }
  const auto at = std::lower_bound(rows_.begin(), rows_.end(), row);
  // Only the rows read are asked of a sparse column (the grouping after the
  // WHERE that chose them); anything else is a fault of this code.
  assert(at != rows_.end() && *at == row);
  return static_cast<std::size_t>(at - rows_.begin());
}

TqValue CachedColumn::value(std::uint64_t row) const {
  if (packed_) return cell_value(packed_->record(row));
  if (texts_) return TqValue(std::string(texts_->at(place(row))));
  if (!raw_) {
    if (values_.empty() && !records_.empty()) {
      values_.reserve(records_.size());
      for (const RecordValue& r : records_) values_.push_back(cell_value(r));
    }
    return values_[place(row)];
  }
  const std::uint8_t* p = bytes_.data() + row * element_size_;
  switch (type_) {
    case DataType::Bool: return TqValue(*p != 0);
    case DataType::UChar: return TqValue(std::int64_t{*p});
    case DataType::Short: return TqValue(std::int64_t{load_native<std::int16_t>(p)});
    case DataType::UShort: return TqValue(std::int64_t{load_native<std::uint16_t>(p)});
    case DataType::Int: return TqValue(std::int64_t{load_native<std::int32_t>(p)});
    case DataType::UInt: return TqValue(std::int64_t{load_native<std::uint32_t>(p)});
    case DataType::Int64: return TqValue(load_native<std::int64_t>(p));
    case DataType::Float: return TqValue(static_cast<double>(load_native<float>(p)));
    case DataType::Double: return TqValue(load_native<double>(p));
    case DataType::Complex:
      return TqValue(std::vector<TqValue>{TqValue(static_cast<double>(load_native<float>(p))),
                                          TqValue(static_cast<double>(load_native<float>(p + 4)))});
    case DataType::DComplex:
      return TqValue(std::vector<TqValue>{TqValue(load_native<double>(p)), TqValue(load_native<double>(p + 8))});
    default: return cell_value(record(row));
  }
}

RecordValue CachedColumn::record(std::uint64_t row) const {
  if (packed_) return packed_->record(row);
  if (texts_) return RecordValue(std::string(texts_->at(place(row))));
  if (!raw_) return records_[place(row)];
  return raw_scalar_record(type_, bytes_.data() + row * element_size_);
}

bool CachedColumn::number(std::uint64_t row, double& out) const {
  if (!raw_) return false;
  const std::uint8_t* p = bytes_.data() + row * element_size_;
  switch (type_) {
    case DataType::Double: out = load_native<double>(p); return true;
    case DataType::Float: out = static_cast<double>(load_native<float>(p)); return true;
    case DataType::UChar: out = *p; return true;
    case DataType::Short: out = load_native<std::int16_t>(p); return true;
    case DataType::UShort: out = load_native<std::uint16_t>(p); return true;
    case DataType::Int: out = load_native<std::int32_t>(p); return true;
    case DataType::UInt: out = load_native<std::uint32_t>(p); return true;
    default: return false;  // Int64 beyond 2^53 has no exact double
  }
}

bool CachedColumn::integer(std::uint64_t row, std::int64_t& out) const {
  if (!raw_) return false;
  const std::uint8_t* p = bytes_.data() + row * element_size_;
  switch (type_) {
    case DataType::UChar: out = *p; return true;
    case DataType::Short: out = load_native<std::int16_t>(p); return true;
    case DataType::UShort: out = load_native<std::uint16_t>(p); return true;
    case DataType::Int: out = load_native<std::int32_t>(p); return true;
    case DataType::UInt: out = load_native<std::uint32_t>(p); return true;
    case DataType::Int64: out = load_native<std::int64_t>(p); return true;
    default: return false;
  }
}

namespace {

template <class T, class Out>
void widen_all(const std::uint8_t* p, std::uint64_t n, Out* out) {
  for (std::uint64_t row = 0; row < n; ++row) out[row] = static_cast<Out>(load_native<T>(p + row * sizeof(T)));
}

}  // namespace

bool widen_numbers(DataType type, const std::uint8_t* p, std::uint64_t count, double* out) {
  switch (type) {
    case DataType::Double: widen_all<double>(p, count, out); return true;
    case DataType::Float: widen_all<float>(p, count, out); return true;
    case DataType::UChar: widen_all<std::uint8_t>(p, count, out); return true;
    case DataType::Short: widen_all<std::int16_t>(p, count, out); return true;
    case DataType::UShort: widen_all<std::uint16_t>(p, count, out); return true;
    case DataType::Int: widen_all<std::int32_t>(p, count, out); return true;
    case DataType::UInt: widen_all<std::uint32_t>(p, count, out); return true;
    default: return false;  // as CachedColumn::number
  }
}

bool CachedColumn::numbers(std::vector<double>& out, std::uint64_t first, std::uint64_t count) const {
  if (!raw_) return false;
  out.resize(static_cast<std::size_t>(count));
  return widen_numbers(type_, bytes_.data() + first * element_size_, count, out.data());
}

bool widen_integers(DataType type, const std::uint8_t* p, std::uint64_t count, std::int64_t* out) {
  switch (type) {
    case DataType::UChar: widen_all<std::uint8_t>(p, count, out); return true;
    case DataType::Short: widen_all<std::int16_t>(p, count, out); return true;
    case DataType::UShort: widen_all<std::uint16_t>(p, count, out); return true;
    case DataType::Int: widen_all<std::int32_t>(p, count, out); return true;
    case DataType::UInt: widen_all<std::uint32_t>(p, count, out); return true;
    default: return false;  // the integer types `number` serves
  }
}

bool CachedColumn::integers(std::vector<std::int64_t>& out, std::uint64_t first, std::uint64_t count) const {
  if (!raw_) return false;
  out.resize(static_cast<std::size_t>(count));
  return widen_integers(type_, bytes_.data() + first * element_size_, count, out.data());
}

// ---------------------------------------------------------------------------
// The context

EvalCtx::EvalCtx(const table::Table& table, CallerTables tables) : table_(&table), tables_(tables) {
  const std::vector<std::string> names = table.colnames();
  for (std::uint64_t idx = 0; idx < names.size(); ++idx) names_[names[idx]] = idx;
}

Result<const CachedColumn*, TaqlError> EvalCtx::column(std::string_view name) {
  auto found = names_.find(std::string(name));
  if (found == names_.end()) return TaqlError::no_attribute("table", std::string(name));
  auto cached = cache_.find(found->second);
  if (cached != cache_.end()) return cached->second.get();
  QV_ASSIGN_OR_RETURN(std::unique_ptr<CachedColumn> read, CachedColumn::read(*table_, found->second));
  const CachedColumn* out = read.get();
  cache_.emplace(found->second, std::move(read));
  return out;
}

std::optional<std::uint64_t> EvalCtx::column_index(std::string_view name) const {
  auto found = names_.find(std::string(name));
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

Result<void, TaqlError> EvalCtx::read_at_rows(const std::vector<std::string>& names,
                                              std::span<const std::uint64_t> rows, bool numbers_too) {
  std::vector<std::uint64_t> sorted_rows;
  for (const std::string& name : names) {
    const std::optional<std::uint64_t> col = column_index(name);
    if (!col || cache_.contains(*col)) continue;
    const ColumnDesc& desc = table_->desc().columns[*col];
    if (!numbers_too && desc.kind.is_scalar() && table::raw_element_size(desc.data_type) &&
        table_->raw_column_supported(*col)) {
      continue;
    }
    if (sorted_rows.empty()) {
      sorted_rows.assign(rows.begin(), rows.end());
      std::sort(sorted_rows.begin(), sorted_rows.end());
      sorted_rows.erase(std::unique(sorted_rows.begin(), sorted_rows.end()), sorted_rows.end());
    }
    QV_ASSIGN_OR_RETURN(std::unique_ptr<CachedColumn> read, CachedColumn::read_rows(*table_, *col, sorted_rows));
    cache_.emplace(*col, std::move(read));
  }
  return {};
}

void EvalCtx::stand_in_columns(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::optional<std::uint64_t> col = column_index(name);
    if (!col || cache_.contains(*col)) continue;
    cache_.emplace(*col, CachedColumn::stand_in(table_->desc().columns[*col]));
  }
}

namespace {

void name_nodes_in(const Expr& expr, std::vector<const Expr*>& names) {
  if (expr.kind == Expr::Kind::Subquery) return;
  if (expr.kind == Expr::Kind::Name) names.push_back(&expr);
  for (const ExprPtr& operand : expr.operands) name_nodes_in(*operand, names);
}

}  // namespace

namespace {

// The columns `expr` names, each once, that `cache` does not hold whole
// (held as a window counts as not whole); with `texts_only`, only String
// scalar columns.
template <class Lookup>
std::vector<std::uint64_t> unread_columns_in(const Expr& expr, const TableDesc& desc, Lookup column_index,
                                             const auto& cache, const std::vector<std::uint64_t>& windows,
                                             bool texts_only) {
  std::vector<const Expr*> nodes;
  name_nodes_in(expr, nodes);
  std::vector<std::uint64_t> cols;
  for (const Expr* node : nodes) {
    if (equals_ignore_case(node->text, "rowid")) continue;  // the row number, not a column
    const std::optional<std::uint64_t> col = column_index(node->text);
    if (!col || std::find(cols.begin(), cols.end(), *col) != cols.end()) continue;
    const ColumnDesc& column = desc.columns[*col];
    if (texts_only && (column.data_type != DataType::String || !column.kind.is_scalar())) continue;
    const bool whole = cache.contains(*col) && std::find(windows.begin(), windows.end(), *col) == windows.end();
    if (!whole) cols.push_back(*col);
  }
  return cols;
}

}  // namespace

std::vector<std::uint64_t> EvalCtx::text_columns_in(const Expr& expr) const {
  return unread_columns_in(expr, table_->desc(), [this](std::string_view name) { return column_index(name); },
                           cache_, windows_, true);
}

std::vector<std::uint64_t> EvalCtx::columns_in(const Expr& expr) const {
  return unread_columns_in(expr, table_->desc(), [this](std::string_view name) { return column_index(name); },
                           cache_, windows_, false);
}

bool EvalCtx::window_columns(std::span<const std::uint64_t> cols, std::span<const std::uint64_t> rows) {
  for (const std::uint64_t col : cols) {
    const ColumnDesc& desc = table_->desc().columns[col];
    std::vector<std::uint64_t> at(rows.begin(), rows.end());
    std::unique_ptr<CachedColumn> read;
    if (desc.data_type == DataType::String && desc.kind.is_scalar()) {
      read = CachedColumn::read_texts(*table_, col, std::move(at));
    } else if (auto cells = CachedColumn::read_rows(*table_, col, std::move(at))) {
      read = std::move(*cells);
    }
    if (!read) return false;
    auto cached = cache_.find(col);
    if (cached == cache_.end()) {
      cache_.emplace(col, std::move(read));
      windows_.push_back(col);
    } else {
      // In place: the name nodes that found it keep pointing at it.
      *cached->second = std::move(*read);
    }
  }
  return true;
}

void EvalCtx::end_windows() {
  for (const std::uint64_t col : windows_) {
    auto cached = cache_.find(col);
    const CachedColumn* gone = cached->second.get();
    std::erase_if(by_node_, [gone](const auto& entry) { return entry.second == gone; });
    cache_.erase(cached);
  }
  windows_.clear();
}

const CachedColumn* EvalCtx::cached_column(std::uint64_t col) const {
  auto cached = cache_.find(col);
  return cached == cache_.end() ? nullptr : cached->second.get();
}

Result<const CachedColumn*, TaqlError> EvalCtx::column_of(const Expr& name_expr) {
  if (auto found = by_node_.find(&name_expr); found != by_node_.end()) return found->second;
  QV_ASSIGN_OR_RETURN(const CachedColumn* col, column(name_expr.text));
  by_node_.emplace(&name_expr, col);
  return col;
}

EvalCtx::SubqueryOutcome& EvalCtx::subquery(const Expr& subquery_expr) {
  std::unique_ptr<SubqueryOutcome>& slot = subqueries_[&subquery_expr];
  if (!slot) {
    Result<TaqlTable, TaqlError> ran = run_select(*subquery_expr.select, tables_);
    Result<SubtableRef, TaqlError> result = ran ? Result<SubtableRef, TaqlError>(
                                                      std::make_shared<const TaqlTable>(std::move(*ran)))
                                                : Result<SubtableRef, TaqlError>(std::move(ran).error());
    slot = std::make_unique<SubqueryOutcome>(SubqueryOutcome{std::move(result), nullptr});
  }
  return *slot;
}

Result<RecordValue, TaqlError> EvalCtx::cell(std::string_view name, std::uint64_t row) {
  QV_ASSIGN_OR_RETURN(const CachedColumn* col, column(name));
  if (row >= col->size()) {
    return TaqlError::eval(fmt::format("getcell {}[{}]: row {} is out of range", name, row, row));
  }
  return col->record(row);
}

Result<std::vector<RecordValue>, TaqlError> EvalCtx::cells(std::string_view name,
                                                          std::span<const std::uint64_t> rows) {
  auto found = names_.find(std::string(name));
  if (found == names_.end()) return TaqlError::no_attribute("table", std::string(name));
  std::vector<RecordValue> out;
  if (auto cached = cache_.find(found->second); cached != cache_.end()) {
    const CachedColumn& col = *cached->second;
    out.reserve(rows.size());
    for (const std::uint64_t row : rows) out.push_back(row < col.size() ? col.record(row) : RecordValue(std::int64_t{0}));
    return out;
  }
  auto read = cells_at_rows(*table_, found->second, rows);
  if (!read) return TaqlError(std::move(read.error()));
  return std::move(*read);
}

std::optional<TypedCells> EvalCtx::typed_cells(std::string_view name, std::span<const std::uint64_t> rows,
                                               RowList known) {
  auto found = names_.find(std::string(name));
  if (found == names_.end()) return std::nullopt;
  const std::uint64_t col = found->second;
  if (auto cached = cache_.find(col); cached != cache_.end()) {
    const CachedColumn& column = *cached->second;
    const std::span<const std::uint8_t> bytes = column.raw_bytes();
    if (bytes.empty() || column.size() == 0 || bytes.size() % column.size() != 0) return std::nullopt;
    TypedCells cells;
    cells.type = column.type();
    cells.count = rows.size();
    cells.cell_bytes = bytes.size() / column.size();
    cells.bytes.resize(static_cast<std::size_t>(cells.count * cells.cell_bytes));
    for (const std::uint64_t row : rows) {
      if (row >= column.size()) return std::nullopt;
    }
    gather_cells(bytes, 0, cells.cell_bytes, rows, cells.bytes.data());
    return cells;
  }
  if (std::optional<TypedCells> texts = text_cells_in_order(*table_, col, rows)) return texts;
  return typed_cells_at_rows(*table_, col, rows, known);
}

Result<TqValue, TaqlError> EvalCtx::eval_row(const Expr& expr, std::uint64_t row) { return eval_at(expr, row); }

Result<TqValue, TaqlError> EvalCtx::eval_group(const Expr& expr, std::span<const std::uint64_t> rows) {
  return eval_at(expr, rows);
}

Result<TqValue, TaqlError> EvalCtx::eval_binary(BinOp op, const Expr& left, const Expr& right, std::uint64_t row) {
  return binary_at(op, left, right, row);
}

Result<TqValue, TaqlError> EvalCtx::like_in(BinOp op, const Expr& left, const Expr& right, std::uint64_t row) {
  return like_in_at(op, left, right, row);
}

Result<TqValue, TaqlError> EvalCtx::name_at(const Expr& name_expr, std::uint64_t row) {
  if (equals_ignore_case(name_expr.text, "rowid")) return TqValue(static_cast<std::int64_t>(row));
  QV_ASSIGN_OR_RETURN(const CachedColumn* col, column_of(name_expr));
  if (row >= col->size()) return TqValue(std::int64_t{0});
  return col->value(row);
}

Result<TqValue, TaqlError> EvalCtx::name_at(const Expr& name_expr, std::span<const std::uint64_t> rows) {
  if (equals_ignore_case(name_expr.text, "rowid") || equals_ignore_case(name_expr.text, "growid")) {
    return TaqlError::eval(fmt::format("{} is only available as {}()", name_expr.text, name_expr.text));
  }
  return name_at(name_expr, first_row(rows));
}

template <class At>
Result<TqValue, TaqlError> EvalCtx::eval_at(const Expr& expr, At at) {
  switch (expr.kind) {
    case Expr::Kind::Int: return TqValue(expr.int_value);
    case Expr::Kind::Float: return TqValue(expr.float_value);
    case Expr::Kind::Str: return TqValue(expr.text);
    case Expr::Kind::Name: return name_at(expr, at);
    case Expr::Kind::Call: return call_at(expr, at);
    case Expr::Kind::Unary: {
      QV_ASSIGN_OR_RETURN(TqValue operand, eval_at(*expr.operands[0], at));
      if (expr.unary_op == UnaryOp::Not) {
        QV_ASSIGN_OR_RETURN(const bool truth, condition_truth(operand, "NOT"));
        return TqValue(!truth);
      }
      if (const std::int64_t* i = operand.get_if<std::int64_t>()) {
        if (std::optional<std::int64_t> negated = numeric::checked_neg(*i)) return TqValue(*negated);
        return TaqlError::integer_overflow(fmt::format("-({})", *i));
      }
      if (const double* d = operand.get_if<double>()) return TqValue(flip_sign(*d));
      return TaqlError::eval(fmt::format("cannot negate {}", brief_text(operand)));
    }
    case Expr::Kind::Binary: {
      const Expr& left = *expr.operands[0];
      const Expr& right = *expr.operands[1];
      switch (expr.bin_op.kind) {
        case BinOp::Kind::Like:
        case BinOp::Kind::In:
        case BinOp::Kind::Regex: return like_in_at(expr.bin_op, left, right, at);
        default: return binary_at(expr.bin_op, left, right, at);
      }
    }
    case Expr::Kind::Index: {
      QV_ASSIGN_OR_RETURN(TqValue base, eval_at(*expr.operands[0], at));
      QV_ASSIGN_OR_RETURN(TqValue index, eval_at(*expr.operands[1], at));
      return index_value(base, index);
    }
    case Expr::Kind::Subquery: {
      const SubqueryOutcome& outcome = subquery(expr);
      if (!outcome.result) return outcome.result.error();
      return TqValue(*outcome.result);
    }
    case Expr::Kind::Set: {
      std::vector<TqValue> members;
      members.reserve(expr.operands.size());
      for (const ExprPtr& member : expr.operands) {
        QV_ASSIGN_OR_RETURN(TqValue v, eval_at(*member, at));
        members.push_back(std::move(v));
      }
      return TqValue(std::move(members));
    }
  }
  return TaqlError::eval("unknown expression");
}

template <class At>
Result<TqValue, TaqlError> EvalCtx::binary_at(BinOp op, const Expr& left, const Expr& right, At at) {
  QV_ASSIGN_OR_RETURN(TqValue a, eval_at(left, at));
  if constexpr (std::is_same_v<At, std::uint64_t>) {
    const bool logic = op.kind == BinOp::Kind::And || op.kind == BinOp::Kind::Or;
    if (logic && never_fails(right)) {
      // A right side that fails nowhere is read only where it decides.
      const char* word = op.kind == BinOp::Kind::Or ? "OR" : "AND";
      QV_ASSIGN_OR_RETURN(const bool truth, condition_truth(a, word));
      if (truth == (op.kind == BinOp::Kind::Or)) return TqValue(truth);
      QV_ASSIGN_OR_RETURN(TqValue b, eval_at(right, at));
      QV_ASSIGN_OR_RETURN(const bool second, condition_truth(b, word));
      return TqValue(second);
    }
  }
  QV_ASSIGN_OR_RETURN(TqValue b, eval_at(right, at));
  return binary_values(op, a, b);
}

template <class At>
Result<TqValue, TaqlError> EvalCtx::like_in_at(BinOp op, const Expr& left, const Expr& right, At at) {
  QV_ASSIGN_OR_RETURN(TqValue needle, eval_at(left, at));
  bool found = false;
  switch (op.kind) {
    case BinOp::Kind::Like: {
      QV_ASSIGN_OR_RETURN(TqValue pattern, eval_at(right, at));
      const std::string* text = pattern.get_if<std::string>();
      if (text == nullptr) {
        return TaqlError::eval(fmt::format("LIKE pattern must be a string, got {}", brief_text(pattern)));
      }
      found = sql_like(stringify(needle), *text, op.case_insensitive);
      break;
    }
    case BinOp::Kind::In: {
      if (right.kind != Expr::Kind::Set) {
        return TaqlError::eval(fmt::format("IN needs a set of values, got {}", brief_text(right)));
      }
      // Every member is evaluated, in order, before the answer is known.
      for (const ExprPtr& member : right.operands) {
        QV_ASSIGN_OR_RETURN(const bool in_member, member_at(needle, *member, at));
        found = found || in_member;
      }
      break;
    }
    default: {  // Regex
      QV_ASSIGN_OR_RETURN(TqValue pattern, eval_at(right, at));
      const std::string text = stringify(needle);
      if (const std::string* s = pattern.get_if<std::string>()) {
        found = regex_search(text, *s);
      } else if (const RegexValue* r = pattern.get_if<RegexValue>()) {
        switch (r->match) {
          case MatchKind::Regex: found = regex_search(text, r->pattern); break;
          case MatchKind::Pattern: found = glob_match(text, r->pattern); break;
          case MatchKind::SqlPattern: found = sql_like(text, r->pattern, false); break;
        }
      } else {
        return TaqlError::eval(
            fmt::format("~ needs a regex/pattern/sqlpattern on the right, got {}", brief_text(pattern)));
      }
      break;
    }
  }
  return TqValue(found != op.negated);
}

template <class At>
Result<bool, TaqlError> EvalCtx::member_at(const TqValue& needle, const Expr& member, At at) {
  if (member.kind == Expr::Kind::Subquery) {
    SubqueryOutcome& outcome = subquery(member);
    if (!outcome.result) return outcome.result.error();
    if (!outcome.members && *outcome.result) outcome.members = std::make_unique<MemberIndex>(**outcome.result);
    if (outcome.members && outcome.members->usable()) {
      if (const std::optional<bool> found = outcome.members->contains(needle)) return *found;
    }
    return member_of(needle, TqValue(*outcome.result));
  }
  QV_ASSIGN_OR_RETURN(TqValue value, eval_at(member, at));
  return member_of(needle, value);
}

// ---------------------------------------------------------------------------
// Function calls

namespace {

// The scalar function `upper` applied to the values of `args`, each given by
// `eval` (for one row, or for a group of rows).
template <class Eval>
Result<TqValue, TaqlError> call_scalar(const std::string& upper, const std::vector<ExprPtr>& args, Eval eval) {
  std::vector<TqValue> values;
  values.reserve(args.size());
  for (const ExprPtr& arg : args) {
    QV_ASSIGN_OR_RETURN(TqValue v, eval(*arg));
    values.push_back(std::move(v));
  }
  return scalar_func(upper, values);
}

bool is_truth_stat(std::string_view upper) {
  return upper == "ANY" || upper == "ALL" || upper == "NTRUE" || upper == "NFALSE";
}

bool is_count_function(std::string_view upper) { return upper == "NELEMENTS" || upper == "COUNT"; }

// ANY, ALL, NTRUE or NFALSE (`upper`) of the values of `args`, each given by
// `eval`: the elements of each value at every depth, so that ALL(GAGGR(x))
// is GALL(x); the values of a complex column (`complex_source`) count their
// pairs by their parts, as the G forms count them.
template <class Eval, class ComplexSource>
Result<TqValue, TaqlError> truth_stat(const std::string& upper, const std::vector<ExprPtr>& args, Eval eval,
                                      ComplexSource complex_source) {
  TruthCount count;
  for (const ExprPtr& arg : args) {
    QV_ASSIGN_OR_RETURN(TqValue v, eval(*arg));
    if (complex_source(*arg)) {
      count.add_complex(v);
    } else {
      count.add(v);
    }
  }
  return count.result(upper);
}

// A numeric statistic (SUM, MEDIAN, FRACTILE, ...) of the values of `args`,
// each given by `eval`: a complex column's values (`complex_source`) are
// refused, naming a pair, where the statistic would take the parts of each
// pair for two numbers.
template <class Eval, class ComplexSource>
Result<TqValue, TaqlError> numeric_stat_call(const std::string& upper, const std::vector<ExprPtr>& args, Eval eval,
                                             ComplexSource complex_source) {
  std::vector<TqValue> values;
  values.reserve(args.size());
  for (std::size_t k = 0; k < args.size(); ++k) {
    QV_ASSIGN_OR_RETURN(TqValue v, eval(*args[k]));
    // FRACTILE's second argument is its fraction, not data.
    const bool data = upper != "FRACTILE" || k == 0;
    if (data && complex_source(*args[k])) {
      if (std::optional<TaqlError> refused = complex_refusal(upper, v)) return std::move(*refused);
    }
    values.push_back(std::move(v));
  }
  return scalar_func(upper, values);
}

// NELEMENTS or COUNT of the values of a complex column (`args` holds its
// expression first): one element per pair, where the general count would
// take each pair for two numbers.  None for any other argument.
template <class Eval, class ComplexSource>
std::optional<Result<TqValue, TaqlError>> complex_count(const std::vector<ExprPtr>& args, Eval eval,
                                                        ComplexSource complex_source) {
  if (args.empty() || !complex_source(*args.front())) return std::nullopt;
  Result<TqValue, TaqlError> v = eval(*args.front());
  if (!v) return Result<TqValue, TaqlError>(std::move(v).error());
  return Result<TqValue, TaqlError>(TqValue(element_count(*v, true)));
}

// A failed call one of whose arguments is a complex column named bare.
// TaQL has no complex kind: a complex number is the pair [real, imaginary]
// and an array cell the flat list of its elements, so a complex array
// reaches a function as a list of pairs, which none computes on.  The
// refusal names the column (and the call as written) rather than the pairs
// it met; any other result passes unchanged.
Result<TqValue, TaqlError> told_by_column(const EvalCtx& ctx, const std::string& name,
                                          const std::vector<ExprPtr>& args, Result<TqValue, TaqlError> result) {
  if (result || result.error().kind != TaqlError::Kind::Eval) return result;
  for (const ExprPtr& arg : args) {
    if (arg->kind != Expr::Kind::Name) continue;
    const std::optional<std::uint64_t> col = ctx.column_index(arg->text);
    if (!col) continue;
    const ColumnDesc& desc = ctx.table().desc().columns[static_cast<std::size_t>(*col)];
    if (desc.data_type != DataType::Complex && desc.data_type != DataType::DComplex) continue;
    if (desc.kind.is_array()) {
      return TaqlError::eval(fmt::format(
          "{}({}): column {} holds complex arrays, and TaQL here has no complex arrays (a cell reads as a list of "
          "[real, imaginary] pairs); read the column with getcol and compute on it with NumPy",
          name, arg->text, arg->text));
    }
    return TaqlError::eval(fmt::format(
        "{}({}): column {} holds complex numbers, which TaQL here holds as [real, imaginary] pairs that {} does "
        "not take; AMPLITUDE, PHASE, REAL, IMAG and CONJ take them",
        name, arg->text, arg->text, name));
  }
  return result;
}

}  // namespace

bool is_row_function(std::string_view upper) {
  return upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER" || upper == "ISCOLUMN" || upper == "ISKEYWORD";
}

Result<bool, TaqlError> condition_holds(Result<TqValue, TaqlError> value, Clause clause, std::uint64_t row) {
  if (value) {
    Result<bool, TaqlError> truth = condition_truth(*value, "the condition");
    if (truth) return *truth;
    value = std::move(truth).error();
  }
  TaqlError e = std::move(value).error();
  // A failure of the row's own values is told with the row; a misspelt name,
  // an unreadable column and the like are the statement's, told as they are.
  if (!e.placed && (e.kind == TaqlError::Kind::Eval || e.kind == TaqlError::Kind::NoOrder ||
                    e.kind == TaqlError::Kind::Overflow)) {
    e.placed = true;
    e.text = clause == Clause::Where ? fmt::format("WHERE: row {}: {}", row, e.text)
                                     : fmt::format("HAVING: the group of row {}: {}", row, e.text);
  }
  return e;
}

Result<TqValue, TaqlError> EvalCtx::call_row(const std::string& name, const std::vector<ExprPtr>& args,
                                             std::uint64_t row) {
  const std::string upper = ascii_upper(name);
  if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER") return TqValue(static_cast<std::int64_t>(row));
  if (upper == "ISCOLUMN" || upper == "ISKEYWORD") {
    if (args.empty() || (args[0]->kind != Expr::Kind::Str && args[0]->kind != Expr::Kind::Name)) {
      return TaqlError::eval(fmt::format("{} expects a name argument", name));
    }
    const std::string& wanted = args[0]->text;
    if (upper == "ISCOLUMN") return TqValue(names_.contains(wanted));
    // Only the top level of the keyword record, the name taken whole.
    return TqValue(table_->desc().keywords.index_of(wanted).has_value());
  }
  const auto eval = [&](const Expr& arg) { return eval_row(arg, row); };
  if (is_truth_stat(upper)) return truth_stat(upper, args, eval, complex_source());
  if (is_stat_name(upper)) return numeric_stat_call(upper, args, eval, complex_source());
  if (is_count_function(upper)) {
    if (auto counted = complex_count(args, eval, complex_source())) return std::move(*counted);
  }
  return told_by_column(*this, name, args, call_scalar(upper, args, eval));
}

// The G aggregates over a column, by upper-cased name.
bool is_aggregate(std::string_view upper) {
  static constexpr std::string_view kNames[] = {
      "GMIN", "GMAX", "GSUM", "GAVG", "GRMS", "GANY", "GALL", "GMEAN", "GLAST", "GFIRST", "GNTRUE",
      "GSUMSQR", "GSTDDEV", "GMEDIAN", "GNFALSE", "GPRODUCT", "GVARIANCE", "GFRACTILE", "GAGGR",
  };
  return std::find(std::begin(kNames), std::end(kNames), upper) != std::end(kNames);
}

Result<TqValue, TaqlError> EvalCtx::call_group(const std::string& name, const std::vector<ExprPtr>& args,
                                               std::span<const std::uint64_t> rows) {
  const std::string upper = ascii_upper(name);
  if (is_aggregate(upper)) return aggregate(upper, args, rows);
  if (upper == "GCOUNT") return TqValue(static_cast<std::int64_t>(rows.size()));
  if (upper == "GROWID") {
    std::vector<TqValue> ids;
    ids.reserve(rows.size());
    for (const std::uint64_t row : rows) ids.emplace_back(static_cast<std::int64_t>(row));
    return TqValue(std::move(ids));
  }
  if (is_row_function(upper)) return call_row(name, args, first_row(rows));
  const auto eval = [&](const Expr& arg) { return eval_group(arg, rows); };
  if (is_truth_stat(upper)) return truth_stat(upper, args, eval, complex_source());
  if (is_stat_name(upper)) return numeric_stat_call(upper, args, eval, complex_source());
  if (is_count_function(upper)) {
    if (auto counted = complex_count(args, eval, complex_source())) return std::move(*counted);
  }
  return told_by_column(*this, name, args, call_scalar(upper, args, eval));
}

std::function<bool(const Expr&)> EvalCtx::complex_source() {
  return [this](const Expr& arg) {
    const Expr* name = &arg;
    if (arg.kind == Expr::Kind::Call && equals_ignore_case(arg.text, "gaggr") && !arg.operands.empty()) {
      name = arg.operands.front().get();
    }
    if (name->kind != Expr::Kind::Name || equals_ignore_case(name->text, "rowid")) return false;
    // Told by the description: nothing is read for it.
    const std::optional<std::uint64_t> col = column_index(name->text);
    if (!col) return false;
    const DataType type = table().desc().columns[static_cast<std::size_t>(*col)].data_type;
    return type == DataType::Complex || type == DataType::DComplex;
  };
}

// GMIN, GMAX, GSUM, GMEAN and GAVG of an array column of numbers (reals
// or integers) that no clause read whole, a block of the group's rows at a
// time: every element, in row order and in each cell in its stored order,
// goes to one UnorderedStat (reals) or IntegerStat (integers, exactly), as
// the values the general path holds would go.  None for any other call,
// where the cells cannot be read so, or where the integers' statistic
// needs more than one pass (a sum past 64 bits, a mean of large ones): the
// general path then answers or reports.
std::optional<TqValue> EvalCtx::array_aggregate(const std::string& upper, const Expr& arg,
                                                std::span<const std::uint64_t> rows) {
  if (upper != "GMIN" && upper != "GMAX" && upper != "GSUM" && upper != "GMEAN" && upper != "GAVG") return std::nullopt;
  const std::optional<std::uint64_t> col = column_index(arg.text);
  if (!col || cache_.contains(*col)) return std::nullopt;
  const ColumnDesc& desc = table_->desc().columns[static_cast<std::size_t>(*col)];
  const DataType type = desc.data_type;
  const bool reals = type == DataType::Double || type == DataType::Float;
  const bool integers = type == DataType::UChar || type == DataType::Short || type == DataType::UShort ||
                        type == DataType::Int || type == DataType::UInt || type == DataType::Int64;
  const std::optional<std::uint64_t> width = table::raw_element_size(type);
  if (!desc.kind.is_array() || (!reals && !integers) || !width) return std::nullopt;
  // About 1 MiB of cells a block, by the stored shape of the group's first cell.
  constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 20;
  std::uint64_t cell_bytes = *width;
  if (!rows.empty()) {
    auto shape = table_->stored_cell_shape(*col, rows.front());
    if (shape && *shape) {
      for (const std::uint64_t extent : **shape) cell_bytes = extent == 0 ? cell_bytes : cell_bytes * extent;
    }
  }
  const std::size_t block = static_cast<std::size_t>(std::max<std::uint64_t>(1, kBlockBytes / cell_bytes));
  // A sum of reals needs only the sum in that order, MIN and MAX only the extremes.
  const bool sums = upper != "GMIN" && upper != "GMAX";
  UnorderedStat stat;
  IntegerStat whole;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  const auto add = [&]<class T>(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const T value = load_native<T>(p + i * sizeof(T));
      if constexpr (std::is_integral_v<T>) {
        whole.add(static_cast<std::int64_t>(value));
      } else {
        const auto x = static_cast<double>(value);
        if (sums) {
          stat.sum += x;
          continue;
        }
        const std::uint64_t key = total_order_key(x);
        lo = stat.count + i == 0 || key < lo ? key : lo;
        hi = stat.count + i == 0 || key > hi ? key : hi;
      }
    }
    stat.count += n;
  };
  std::vector<std::uint8_t> room;
  for (std::size_t at = 0; at < rows.size(); at += block) {
    const std::span<const std::uint64_t> part = rows.subspan(at, std::min(block, rows.size() - at));
    std::optional<TypedCells> cells = typed_cells_at_rows(*table_, *col, part, RowList::Any, std::move(room));
    if (!cells || cells->type != type) return std::nullopt;
    const std::uint8_t* p = cells->bytes.data();
    const std::size_t n = cells->bytes.size() / *width;
    switch (type) {
      case DataType::Double: add.operator()<double>(p, n); break;
      case DataType::Float: add.operator()<float>(p, n); break;
      case DataType::UChar: add.operator()<std::uint8_t>(p, n); break;
      case DataType::Short: add.operator()<std::int16_t>(p, n); break;
      case DataType::UShort: add.operator()<std::uint16_t>(p, n); break;
      case DataType::Int: add.operator()<std::int32_t>(p, n); break;
      case DataType::UInt: add.operator()<std::uint32_t>(p, n); break;
      default: add.operator()<std::int64_t>(p, n); break;
    }
    room = std::move(cells->bytes);
  }
  const std::string_view name = std::string_view(upper).substr(1);  // GSUM is SUM over the group, ...
  if (integers) return whole.result(name);
  stat.min = total_order_value(lo);
  stat.max = total_order_value(hi);
  return stat.result(name);
}

Result<TqValue, TaqlError> EvalCtx::aggregate(const std::string& upper, const std::vector<ExprPtr>& args,
                                              std::span<const std::uint64_t> rows) {
  if (args.empty()) return TaqlError::eval(fmt::format("{} expects a column name, got no argument", upper));
  if (args[0]->kind != Expr::Kind::Name) {
    return TaqlError::eval(fmt::format("{} expects a column name, got {}", upper, brief_text(*args[0])));
  }
  if (std::optional<TqValue> v = array_aggregate(upper, *args[0], rows)) return std::move(*v);
  QV_ASSIGN_OR_RETURN(const CachedColumn* col, column_of(*args[0]));
  const auto value_at = [col](std::uint64_t row) { return row < col->size() ? col->value(row) : TqValue(); };
  if (upper == "GFIRST" || upper == "GLAST") {
    if (rows.empty()) return TqValue(std::int64_t{0});
    return value_at(upper == "GFIRST" ? rows.front() : rows.back());
  }
  if (upper == "GAGGR") {
    std::vector<TqValue> values;
    values.reserve(rows.size());
    for (const std::uint64_t row : rows) values.push_back(value_at(row));
    return TqValue(std::move(values));
  }
  const bool complex = col->type() == DataType::Complex || col->type() == DataType::DComplex;
  if (upper == "GANY" || upper == "GALL" || upper == "GNTRUE" || upper == "GNFALSE") {
    // The truth of every element of the group's values, as ANY, ALL and
    // NTRUE count them in one cell: an array cell gives its elements, a
    // complex scalar cell (a pair of numbers) is one element.
    TruthCount count;
    for (const std::uint64_t row : rows) {
      const TqValue v = value_at(row);
      if (complex && row < col->size()) {
        count.add_complex(v);
      } else {
        count.add(v);
      }
    }
    return count.result(std::string_view(upper).substr(1));
  }
  // The numeric aggregates: straight from a numeric column's cache when it
  // has one (integers exactly, Int64 included), else through the general
  // values.
  StatInput input;
  for (const std::uint64_t row : rows) {
    std::int64_t i = 0;
    double x = 0.0;
    if (row >= col->size()) {
      input.add_integer(0);
    } else if (col->integer(row, i)) {
      input.add_integer(i);
    } else if (col->number(row, x)) {
      input.add_real(x);
    } else {
      std::vector<TqValue> values;
      values.reserve(rows.size());
      for (const std::uint64_t r : rows) values.push_back(value_at(r));
      if (complex) {
        // Pairs are no numbers: their parts are not summed as if they were.
        for (const TqValue& v : values) {
          if (std::optional<TaqlError> refused = complex_refusal(upper, v)) return std::move(*refused);
        }
      }
      QV_ASSIGN_OR_RETURN(input, stat_input(upper, values));
      break;
    }
  }
  const std::string_view stat = std::string_view(upper).substr(1);  // GSUM is SUM over the group, ...
  if (upper == "GFRACTILE") {
    double fraction = 0.5;
    if (args.size() > 1) {
      QV_ASSIGN_OR_RETURN(TqValue f, eval_row(*args[1], first_row(rows)));
      fraction = as_f(f).value_or(0.5);
    }
    return TqValue(fractile_of(sorted(std::move(input).reals()), fraction));
  }
  // Only the order statistics need the values sorted.
  if (std::optional<TqValue> v = unordered_stat(stat, input)) return std::move(*v);
  return numeric_stat_of(stat, fmt::format("{}({})", upper, args[0]->text), std::move(input));
}

// ---------------------------------------------------------------------------
// Membership in a sub-query result

namespace {

// -0.0 and 0.0 are one key, as they compare equal.
double real_key(double d) { return d == 0.0 ? 0.0 : d; }

}  // namespace

MemberIndex::MemberIndex(const TaqlTable& table) {
  if (table.columns.empty()) return;  // no member at all: every answer is false
  for (const RecordValue& cell : table.columns.front()) {
    const TqValue v = cell_value(cell);
    if (const bool* b = v.get_if<bool>()) {
      ints_.insert(*b ? 1 : 0);  // a Bool is the number 0 or 1
    } else if (const std::int64_t* i = v.get_if<std::int64_t>()) {
      ints_.insert(*i);
    } else if (const double* d = v.get_if<double>()) {
      if (std::isnan(*d)) {
        nan_ = true;  // a NaN equals nothing, but is a number
      } else {
        reals_.insert(real_key(*d));
      }
    } else if (const std::string* s = v.get_if<std::string>()) {
      texts_.insert(*s);
    } else {
      // A list has no order with a number or a text: the scan reports it.
      usable_ = false;
      return;
    }
  }
}

std::optional<bool> MemberIndex::contains(const TqValue& needle) const {
  // The equality of the operators' order: an integer equals the integer of
  // its value and the real whose value it is exactly; a real (not NaN)
  // equals the real of its value and the integer whose value it is; a text
  // equals only the same text, and no number.
  const auto integer = [this](std::int64_t i) {
    const double d = static_cast<double>(i);
    return ints_.contains(i) || (int_float_order(i, d) == 0 && reals_.contains(real_key(d)));
  };
  // A text and a number have no order: a needle that meets a cell of the
  // other kind is left to the scan, which reports it.
  const bool numbers = !ints_.empty() || !reals_.empty() || nan_;
  if (needle.kind() == TqValue::Kind::Str) {
    if (numbers) return std::nullopt;
    return texts_.contains(std::get<std::string>(needle));
  }
  if (!texts_.empty()) return std::nullopt;
  if (const bool* b = needle.get_if<bool>()) return integer(*b ? 1 : 0);
  if (const std::int64_t* i = needle.get_if<std::int64_t>()) return integer(*i);
  if (const double* d = needle.get_if<double>()) {
    if (std::isnan(*d)) return false;
    if (reals_.contains(real_key(*d))) return true;
    constexpr double kTwo63 = 9223372036854775808.0;
    return std::trunc(*d) == *d && *d >= -kTwo63 && *d < kTwo63 && ints_.contains(static_cast<std::int64_t>(*d));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Operators on values

Result<bool, TaqlError> member_of(const TqValue& needle, const TqValue& member) {
  return member_under(BinOp::Kind::In, needle, member);
}

Result<TqValue, TaqlError> binary_values(BinOp op, const TqValue& left, const TqValue& right) {
  switch (op.kind) {
    case BinOp::Kind::Or:
    case BinOp::Kind::And: {
      const char* word = op.kind == BinOp::Kind::Or ? "OR" : "AND";
      QV_ASSIGN_OR_RETURN(const bool a, condition_truth(left, word));
      QV_ASSIGN_OR_RETURN(const bool b, condition_truth(right, word));
      return TqValue(op.kind == BinOp::Kind::Or ? (a || b) : (a && b));
    }
    case BinOp::Kind::Eq:
    case BinOp::Kind::Ne: {
      QV_ASSIGN_OR_RETURN(const bool equal, equals(op.kind, left, right));
      return TqValue(equal == (op.kind == BinOp::Kind::Eq));
    }
    case BinOp::Kind::Lt:
    case BinOp::Kind::Le:
    case BinOp::Kind::Gt:
    case BinOp::Kind::Ge: {
      // A NaN leaves the order unordered, which makes all four false.
      QV_ASSIGN_OR_RETURN(const std::partial_ordering order, operands_order(op.kind, left, right));
      switch (op.kind) {
        case BinOp::Kind::Lt: return TqValue(order < 0);
        case BinOp::Kind::Le: return TqValue(order <= 0);
        case BinOp::Kind::Gt: return TqValue(order > 0);
        default: return TqValue(order >= 0);
      }
    }
    case BinOp::Kind::Add:
    case BinOp::Kind::Sub:
    case BinOp::Kind::Mul:
    case BinOp::Kind::Div:
    case BinOp::Kind::Mod: return arithmetic(op.kind, left, right);
    default: return TaqlError::eval("LIKE/IN/~ must be evaluated in their expression context");
  }
}

Result<std::uint64_t, TaqlError> element_position(const TqValue& index, std::uint64_t length, bool from_end,
                                                  std::string_view what) {
  std::int64_t idx = 0;
  if (const std::int64_t* i = index.get_if<std::int64_t>()) {
    idx = *i;
  } else if (const double* d = index.get_if<double>()) {
    if (std::isnan(*d)) return TaqlError::eval(fmt::format("index NaN is no position in {}", what));
    idx = numeric::saturating_to_i64(*d);  // a fraction is cut toward zero
  } else {
    return TaqlError::eval(fmt::format("array index must be an integer, found {}", brief_text(index)));
  }
  const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX));
  const std::int64_t at = from_end && idx < 0 ? numeric::wrapping_add(idx, n) : idx;
  if (at < 0) return TaqlError::eval(fmt::format("index {} is before the start of {}", idx, what));
  if (at >= n) return TaqlError::eval(fmt::format("index {} is past the end of {}", idx, what));
  return static_cast<std::uint64_t>(at);
}

Result<TqValue, TaqlError> index_value(const TqValue& base, const TqValue& index) {
  if (const auto* list = base.get_if<std::vector<TqValue>>()) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t at,
                        element_position(index, list->size(), true,
                                         fmt::format("an array of shape [{}]", list->size())));
    return (*list)[static_cast<std::size_t>(at)];
  }
  if (const SubtableRef* sub = base.get_if<SubtableRef>()) {
    if (!*sub || (*sub)->columns.empty()) return TaqlError::eval("subquery has no column");
    const std::vector<RecordValue>& first = (*sub)->columns.front();
    QV_ASSIGN_OR_RETURN(const std::uint64_t at,
                        element_position(index, first.size(), false,
                                         fmt::format("a sub-query result of {} rows", first.size())));
    return cell_value(first[static_cast<std::size_t>(at)]);
  }
  if (index.kind() != TqValue::Kind::Int && index.kind() != TqValue::Kind::Float) {
    return TaqlError::eval(fmt::format("array index must be an integer, found {}", brief_text(index)));
  }
  return TaqlError::eval(fmt::format("cannot index {} with [{}]", brief_text(base), stringify(index)));
}

}  // namespace qv::taql
