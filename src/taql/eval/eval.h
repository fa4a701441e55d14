// Row evaluation: the evaluation context of one statement over one table,
// with its cache of whole columns, and the operators (arithmetic,
// comparison, logic, LIKE, IN, the regular-expression match, indexing).
//
// Every column an expression names is read once per statement, whole,
// through the engine's column reads: numeric scalar columns through the raw
// fill into a flat typed buffer (so a numeric expression allocates nothing
// per row), every other column as table values.  Later references, from any
// row or any expression of the statement, are served from the cache.  (The
// block evaluation reads a numeric scalar column that is not in the cache
// at its block's rows alone, leaving the cache as it was.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "table/table.h"
#include "taql/error.h"
#include "taql/eval/column_rows.h"
#include "taql/syntax/ast.h"
#include "taql/values/value.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::taql {

/// The caller's tables, $1 first; only read.
using CallerTables = std::span<const table::Table* const>;

/// One whole column of the table, read once.
class CachedColumn {
 public:
  /// Reads column `col` of `table` whole.
  static Result<std::unique_ptr<CachedColumn>, TaqlError> read(const table::Table& table, std::uint64_t col);
  /// Reads column `col` of `table` at `rows` alone (ascending, distinct, each
  /// below the row count): a column that only those rows are asked of, as
  /// the grouping after a WHERE asks.  `value` and `record` serve those rows
  /// only; `number`, `integer` and `raw_bytes` serve none.
  static Result<std::unique_ptr<CachedColumn>, TaqlError> read_rows(const table::Table& table, std::uint64_t col,
                                                                    std::vector<std::uint64_t> rows);
  /// A column of one row (row 0) holding a cell of `desc`'s type and no
  /// stored value: the type's zero, or an array of one zero element with
  /// the column's axes.  What an expression gives there tells its type
  /// when no row of the table can.
  static std::unique_ptr<CachedColumn> stand_in(const ColumnDesc& desc);
  /// A String scalar column read at `rows` alone (ascending, distinct),
  /// its texts held once (text_cells_at_rows): a window of a clause
  /// evaluated a stretch of rows at a time.  Serves those rows only, as
  /// read_rows does; null when the texts cannot be read so.
  static std::unique_ptr<CachedColumn> read_texts(const table::Table& table, std::uint64_t col,
                                                  std::vector<std::uint64_t> rows);

  std::uint64_t size() const { return nrow_; }
  /// The column's stored data type.
  DataType type() const { return type_; }
  /// The value at `row` (< size()), as taql::cell_value gives it.
  TqValue value(std::uint64_t row) const;
  /// The stored table value at `row` (< size()), unconverted.
  RecordValue record(std::uint64_t row) const;
  /// The number at `row` when the column is a real scalar one whose values
  /// doubles hold exactly (Float, Double, integers up to 32 bits): true with
  /// `out` set.  Lets hot loops skip the general value.
  bool number(std::uint64_t row, double& out) const;
  /// The integer at `row` (< size()) when the column is an integer scalar
  /// one read raw (UChar .. Int64): true with `out` set.  Exact where
  /// `number` is not (Int64 beyond 2^53).
  bool integer(std::uint64_t row, std::int64_t& out) const;
  /// The numbers of rows first .. first + count - 1 (within size()), as
  /// `number` gives them, into `out` (resized to count); false, with `out`
  /// unspecified, when `number` would fail.
  bool numbers(std::vector<double>& out, std::uint64_t first, std::uint64_t count) const;
  /// Every row's number.
  bool numbers(std::vector<double>& out) const { return numbers(out, 0, nrow_); }
  /// The same as 64-bit integers, for the integer types `number` serves.
  bool integers(std::vector<std::int64_t>& out, std::uint64_t first, std::uint64_t count) const;
  /// The cells as the raw fill gave them (size() x the element width,
  /// native byte order); empty when the column was read as table values.
  std::span<const std::uint8_t> raw_bytes() const {
    return raw_ ? std::span<const std::uint8_t>(bytes_) : std::span<const std::uint8_t>();
  }

 private:
  CachedColumn() = default;

  DataType type_ = DataType::Int;
  bool raw_ = false;                  // the bytes hold the cells; else `records_`
  std::uint64_t nrow_ = 0;
  std::uint64_t element_size_ = 0;    // raw: bytes per cell
  std::vector<std::uint8_t> bytes_;   // raw: nrow x element size, native byte order
  std::vector<RecordValue> records_;  // not raw: the cells as read
  std::optional<PackedCells> packed_;  // an array column of fixed-width elements: its cells, not records_
  std::optional<TextBlocks> texts_;    // a window of texts (sparse): its cells, not records_
  mutable std::vector<TqValue> values_;  // not raw: converted on first need
  bool sparse_ = false;               // records_ holds the cells of rows_ alone
  std::vector<std::uint64_t> rows_;   // sparse: the rows read, ascending

  // The place of `row` in records_.
  std::size_t place(std::uint64_t row) const;
};

/// Answers "is this value a member of the first column of that sub-query
/// result" in constant time, with the membership rule of `member_of`, for a
/// result whose cells are all numbers, Bools or texts; built once per
/// result, so that `x IN [SELECT ...]` over many rows does not scan the
/// result per row.
class MemberIndex {
 public:
  /// The index of `table`'s first column; `usable()` is false when a cell is
  /// of another kind (a list), for which the scan of `member_of` stays the
  /// rule.
  explicit MemberIndex(const TaqlTable& table);
  bool usable() const { return usable_; }
  /// Whether `needle` is found; none when the needle is not a number, a
  /// Bool or a text (the caller then scans, which fails where the needle
  /// has no order with a cell).
  std::optional<bool> contains(const TqValue& needle) const;

 private:
  bool usable_ = true;
  std::unordered_set<std::int64_t> ints_;     // the Int cells, and the Bool cells as 0 and 1
  std::unordered_set<double> reals_;          // the Float cells (NaN left out, -0 as 0)
  std::unordered_set<std::string> texts_;     // the String cells
  bool nan_ = false;                          // a Float cell is a NaN
};

/// The numbers of `count` raw scalars of `type` at `p` (native order), as
/// CachedColumn::number gives them, into `out`: false, with nothing
/// written, for a type whose values a double does not hold exactly.
bool widen_numbers(DataType type, const std::uint8_t* p, std::uint64_t count, double* out);
/// The same as Int64s for the integer types of at most 32 bits (UChar,
/// Short, UShort, Int, UInt); false, with nothing written, for another.
bool widen_integers(DataType type, const std::uint8_t* p, std::uint64_t count, std::int64_t* out);

/// Where an expression is evaluated: for one row, or for a group of rows
/// (where the G aggregates exist and a bare ROWID does not).
enum class Scope : std::uint8_t { Row, Group };

class EvalCtx {
 public:
  /// A context over `table` (borrowed for the context's life); `tables` are
  /// handed on to sub-queries.
  EvalCtx(const table::Table& table, CallerTables tables);

  const table::Table& table() const { return *table_; }
  CallerTables tables() const { return tables_; }

  /// The named column, read on first use.  NoAttribute (owner "table") for
  /// an unknown name; Read for a failed read.
  Result<const CachedColumn*, TaqlError> column(std::string_view name);
  /// The index of the named column (the later of two of one name); none
  /// for an unknown name.
  std::optional<std::uint64_t> column_index(std::string_view name) const;
  /// Column `col` when a clause has read it already; null otherwise.
  const CachedColumn* cached_column(std::uint64_t col) const;
  /// Lets each clause of a SELECT read the columns it names at the rows
  /// it needs, a block at a time (a column two clauses name is read by
  /// each), rather than whole through the cache: what a statement holds is
  /// then its kept rows and a block, whatever the table's length.
  void read_by_clause() { by_clause_ = true; }
  /// Whether columns must be read whole through the cache: in a statement
  /// that has not called read_by_clause.
  bool whole_columns() const { return !by_clause_; }
  /// Whether the row evaluation of `expr` gives a number or a Bool at every
  /// row whatever the cells hold (judged once per node): AND and OR then
  /// leave it out where their left side decides, as no failure of it could
  /// change the statement's answer.
  bool never_fails(const Expr& expr) const;
  /// Reads the named columns that no clause has read yet at `rows` alone
  /// (ascending) into the cache, where every later reference of the
  /// statement asks those rows only, so that a column is not read whole for
  /// a few rows.  Numeric scalar columns, which the raw fill reads whole at
  /// the speed of memory and the grouping paths read raw, are left alone,
  /// as are unknown names; `numbers_too` reads those at `rows` alone as
  /// well, for a context that evaluates those rows and nothing else.
  Result<void, TaqlError> read_at_rows(const std::vector<std::string>& names, std::span<const std::uint64_t> rows,
                                       bool numbers_too = false);
  /// Serves the named columns (those not read yet) from a stand-in row 0
  /// (CachedColumn::stand_in) instead of the table: for a context made to
  /// tell an expression's type alone, never one that evaluates rows.
  void stand_in_columns(const std::vector<std::string>& names);
  /// The String scalar columns `expr` names (sub-queries left out) that no
  /// clause has read whole: those a clause evaluated a stretch of rows at a
  /// time reads through windows (window_columns).
  std::vector<std::uint64_t> text_columns_in(const Expr& expr) const;
  /// Every column `expr` names (sub-queries left out) that no clause has
  /// read whole: those an expression evaluated a window of rows at a time
  /// reads through windows.
  std::vector<std::uint64_t> columns_in(const Expr& expr) const;
  /// Serves columns `cols` (from text_columns_in or columns_in) from their
  /// cells at `rows` alone (ascending, distinct), each replacing the window
  /// it had, so that a clause evaluated at those rows holds their cells and
  /// no more (a String scalar column its texts held once).  False when a
  /// column's cells cannot be read so; the caller then ends the windows and
  /// evaluates as usual, which reports what is wrong.
  bool window_columns(std::span<const std::uint64_t> cols, std::span<const std::uint64_t> rows);
  /// Drops every window, so that a later reference reads its column as
  /// usual.
  void end_windows();
  /// One cell of the named column as stored (served from the cache).
  Result<RecordValue, TaqlError> cell(std::string_view name, std::uint64_t row);
  /// The cells of the named column at `rows` (< the table's row count), as
  /// stored, in the order of `rows`: from the cache when the column is in
  /// it, else read at those rows only (the cache is not filled).
  Result<std::vector<RecordValue>, TaqlError> cells(std::string_view name, std::span<const std::uint64_t> rows);
  /// The same as one typed buffer (see typed_cells_at_rows), for a column
  /// of fixed-width numbers the raw fill serves: from the cache's bytes when
  /// a clause read the column already.  None for any other column, or when
  /// a raw copy is refused; `cells` then reads them.
  std::optional<TypedCells> typed_cells(std::string_view name, std::span<const std::uint64_t> rows,
                                        RowList known = RowList::Any);

  /// Checks, before any row is read, every name `expr` uses as the
  /// evaluation in `scope` would use it: columns (NoAttribute, owner
  /// "table"), functions (UnknownName holding the upper-cased name), the
  /// column a G aggregate names, and the names and tables of its
  /// sub-queries.  A mistake in a statement then fails the statement; only
  /// failures that depend on a row's values remain for the rows.  Reads no
  /// cell.
  Result<void, TaqlError> resolve(const Expr& expr, Scope scope) const;

  /// The value of `expr` at `row`.
  Result<TqValue, TaqlError> eval_row(const Expr& expr, std::uint64_t row);
  /// OR, AND, the comparisons and the arithmetic operators; both operands
  /// are always evaluated (no short-circuit).
  Result<TqValue, TaqlError> eval_binary(BinOp op, const Expr& left, const Expr& right, std::uint64_t row);
  /// LIKE, ILIKE, IN and ~ (and their negations).
  Result<TqValue, TaqlError> like_in(BinOp op, const Expr& left, const Expr& right, std::uint64_t row);
  /// A function call at `row`: the row functions (ROWID, ROWNR, ROWNUMBER,
  /// ISCOLUMN, ISKEYWORD) here, every other name through `scalar_func` with
  /// the arguments evaluated first, left to right.  `name` as written.
  Result<TqValue, TaqlError> call_row(const std::string& name, const std::vector<ExprPtr>& args,
                                      std::uint64_t row);

  /// The value of `expr` for a group of rows (in the caller's order; the
  /// first is the group's row for bare names and row functions, row 0 when
  /// the group is empty).  The operators work as in `eval_row`.
  Result<TqValue, TaqlError> eval_group(const Expr& expr, std::span<const std::uint64_t> rows);
  /// A function call in a group: the G aggregates (GSUM(col), GCOUNT(), ...),
  /// the row functions at the group's first row, and every other function
  /// over arguments evaluated for the group.
  Result<TqValue, TaqlError> call_group(const std::string& name, const std::vector<ExprPtr>& args,
                                        std::span<const std::uint64_t> rows);

 private:
  // The column a Name node refers to, memoised per node so that a row loop
  // does not look the name up again.
  Result<const CachedColumn*, TaqlError> column_of(const Expr& name_expr);
  // Whether an argument's values come from a Complex or DComplex column:
  // the column named alone, or GAGGR of it.  Their pairs are the elements
  // the truth statistics and the element counts take, each one element.
  std::function<bool(const Expr&)> complex_source();

  // The evaluation shared by rows and groups: `At` is a row number or a
  // group's rows; names and calls differ, the operators do not.
  template <class At>
  Result<TqValue, TaqlError> eval_at(const Expr& expr, At at);
  template <class At>
  Result<TqValue, TaqlError> binary_at(BinOp op, const Expr& left, const Expr& right, At at);
  template <class At>
  Result<TqValue, TaqlError> like_in_at(BinOp op, const Expr& left, const Expr& right, At at);
  Result<TqValue, TaqlError> name_at(const Expr& name_expr, std::uint64_t row);
  Result<TqValue, TaqlError> name_at(const Expr& name_expr, std::span<const std::uint64_t> rows);
  Result<TqValue, TaqlError> call_at(const Expr& call, std::uint64_t row) {
    return call_row(call.text, call.operands, row);
  }
  Result<TqValue, TaqlError> call_at(const Expr& call, std::span<const std::uint64_t> rows) {
    return call_group(call.text, call.operands, rows);
  }
  Result<void, TaqlError> resolve_call(const Expr& call, Scope scope) const;
  Result<void, TaqlError> resolve_column(const std::string& name) const;
  // A G aggregate over the named column of the group.
  std::optional<TqValue> array_aggregate(const std::string& upper, const Expr& arg,
                                         std::span<const std::uint64_t> rows);
  Result<TqValue, TaqlError> aggregate(const std::string& upper, const std::vector<ExprPtr>& args,
                                       std::span<const std::uint64_t> rows);

  // A sub-query's result.  A sub-query never sees the row it is evaluated
  // for (it has its own FROM table and context), so its result is the same
  // for every row and group of the statement: it runs once, on first use,
  // and its outcome, a failure included, is kept for the context's life.
  struct SubqueryOutcome {
    Result<SubtableRef, TaqlError> result;
    std::unique_ptr<MemberIndex> members;  // built on the first IN that needs it
  };
  SubqueryOutcome& subquery(const Expr& subquery_expr);
  // Whether `needle` is a member of the value of the IN set's `member`.
  template <class At>
  Result<bool, TaqlError> member_at(const TqValue& needle, const Expr& member, At at);

  const table::Table* table_;
  CallerTables tables_;
  std::unordered_map<std::string, std::uint64_t> names_;  // later duplicate wins
  std::unordered_map<std::uint64_t, std::unique_ptr<CachedColumn>> cache_;
  std::vector<std::uint64_t> windows_;  // the columns in cache_ that are windows (window_columns)
  bool by_clause_ = false;  // read_by_clause
  std::unordered_map<const Expr*, const CachedColumn*> by_node_;
  std::unordered_map<const Expr*, std::unique_ptr<SubqueryOutcome>> subqueries_;
  mutable std::unordered_map<const Expr*, bool> never_fails_;  // never_fails, judged once per node
};

/// Ends an evaluation context's windows (EvalCtx::window_columns) when it
/// goes, on every way out of the clause that set them.
class TextWindows {
 public:
  explicit TextWindows(EvalCtx& ctx) : ctx_(ctx) {}
  TextWindows(const TextWindows&) = delete;
  TextWindows& operator=(const TextWindows&) = delete;
  ~TextWindows() { ctx_.end_windows(); }

 private:
  EvalCtx& ctx_;
};

/// ROWID, ROWNR, ROWNUMBER, ISCOLUMN and ISKEYWORD (upper-cased): the
/// functions that need the row or the table rather than argument values.
bool is_row_function(std::string_view upper);

/// The G aggregates over a column (GSUM, GFIRST, GAGGR, ...), upper-cased;
/// not GCOUNT and GROWID, which take no column.
bool is_aggregate(std::string_view upper);

/// The clause a condition belongs to, for its messages.
enum class Clause : std::uint8_t { Where, Having };

/// Whether a row (or a group, told by its first row) passes its condition:
/// the truth of the value (condition_truth).  A condition that fails to
/// evaluate, or whose value is no truth value (an array), fails the
/// statement: a failure of the row's values (Eval, NoOrder, Overflow) with
/// "WHERE: row {row}: " or "HAVING: the group of row {row}: " before its
/// text, any other failure (an unreadable column, ...) as it is.
Result<bool, TaqlError> condition_holds(Result<TqValue, TaqlError> value, Clause clause, std::uint64_t row);

/// The arithmetic, comparison and logical operators on two values.  The
/// comparisons follow `operator_order` and fail with NoOrder where it has
/// no answer; `=` and `!=` between a single value and a sub-query result
/// test membership in its first column.  `Like`, `In` and `Regex` fail here
/// ("LIKE/IN/~ must be evaluated in their expression context").
Result<TqValue, TaqlError> binary_values(BinOp op, const TqValue& left, const TqValue& right);

/// The position that `index` (an Int, or a Float cut toward zero) names in
/// something of `length` elements described by `what` ("an array of shape
/// [3]"): a negative index counts from the end when `from_end`.  An index
/// that names no element (past the end, before the start, NaN) fails,
/// naming the index and `what`, where a stand-in element would pass for
/// the answer; so does an index that is no number.
Result<std::uint64_t, TaqlError> element_position(const TqValue& index, std::uint64_t length, bool from_end,
                                                  std::string_view what);

/// base[index]: lists (negative indexes from the end) and sub-query results
/// (their first column), through element_position.
Result<TqValue, TaqlError> index_value(const TqValue& base, const TqValue& index);

/// Whether `needle` is found in the member of an IN set: inside a list (its
/// elements), inside a sub-query result (its first column), or equal to a
/// single value, equality being that of `operator_order` (a NaN equals
/// nothing).  NoOrder when the needle meets a value it has no order with.
Result<bool, TaqlError> member_of(const TqValue& needle, const TqValue& member);

}  // namespace qv::taql
