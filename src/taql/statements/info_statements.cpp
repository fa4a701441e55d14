// COUNT, CALC, SHOW and HELP (see statements.h): statements that only read.
#include <utility>

#include "tabledesc/type_name.h"
#include "taql/parser/parser.h"
#include "taql/statements/select.h"
#include "taql/statements/statements.h"
#include "taql/statements/write_frame.h"
#include "taql/values/brief.h"
#include "util/format.h"

namespace qv::taql {

namespace {

constexpr std::string_view kHelpText =
    "TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, DROPTABLE, "
    "ALTER TABLE (ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC";

// A one-row result.
TaqlTable one_row(std::vector<std::string> names, std::vector<RecordValue> values) {
  TaqlTable out;
  out.colnames = std::move(names);
  for (RecordValue& v : values) out.columns.push_back({std::move(v)});
  return out;
}

// The column listing of SHOW TABLE.
TaqlTable column_listing(const TableDesc& desc) {
  TaqlTable out;
  out.colnames = {"name", "datatype", "ndim", "shape", "comment"};
  out.columns.resize(out.colnames.size());
  for (const ColumnDesc& c : desc.columns) {
    out.columns[0].emplace_back(c.name);
    out.columns[1].emplace_back(std::string(tabledesc::value_type_name(c.data_type)));
    out.columns[2].emplace_back(std::int64_t{c.ndim});
    out.columns[3].emplace_back(
        // An empty shape, as a variable-shape array column reads back, is no fixed shape either.
        c.shape && !c.shape->empty() ? debug_list(*c.shape, [](std::int64_t n) { return std::to_string(n); })
                                     : std::string("scalar"));
    out.columns[4].emplace_back(c.comment);
  }
  return out;
}

}  // namespace

Result<TaqlTable, TaqlError> run_count(std::string_view text, CallerTables tables) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  Parser p(std::move(tokens));
  if (!p.at_word("count")) return TaqlError::parse("expected COUNT");
  ++p.pos;
  if (p.at_end()) return TaqlError::parse("expected FROM after COUNT");
  std::vector<SelectColumn> columns;  // not counted, but resolved: a misspelt name is a mistake
  if (p.at_op("*")) {
    ++p.pos;
  } else if (!p.at_word("from")) {
    QV_ASSIGN_OR_RETURN(columns, p.parse_column_list());
  }
  QV_ASSIGN_OR_RETURN(std::string word, p.expect_ident());
  if (!equals_ignore_case(word, "from")) return TaqlError::parse(fmt::format("expected FROM, found {}", word));
  QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
  // ORDERBY, LIMIT and OFFSET are read and do not change the count.
  QV_ASSIGN_OR_RETURN(Tail tail, parse_tail(p));
  QV_TRY(expect_statement_end(p));
  std::optional<table::Table> holder;
  QV_ASSIGN_OR_RETURN(const table::Table* table, resolve_table(ref, tables, holder));
  EvalCtx ctx(*table, tables);
  for (const SelectColumn& col : columns) QV_TRY(ctx.resolve(*col.expr, Scope::Row));
  QV_TRY(resolve_tail(ctx, tail));
  std::int64_t count = 0;
  if (!tail.where_) {
    count = static_cast<std::int64_t>(table->nrow());
  } else {
    for (std::uint64_t row = 0; row < table->nrow(); ++row) {
      QV_ASSIGN_OR_RETURN(const bool keep, condition_holds(ctx.eval_row(*tail.where_, row), Clause::Where, row));
      if (keep) ++count;
    }
  }
  return one_row({"count"}, {RecordValue(count)});
}

Result<TaqlTable, TaqlError> run_calc(std::string_view text, CallerTables tables) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  Parser p(std::move(tokens));
  if (!p.at_word("calc")) return TaqlError::parse("expected CALC");
  ++p.pos;
  std::vector<ExprPtr> exprs;
  while (true) {
    QV_ASSIGN_OR_RETURN(ExprPtr e, p.parse_or());
    exprs.push_back(std::move(e));
    if (!p.at_op(",")) break;
    ++p.pos;
  }
  if (p.at_end()) return TaqlError::eval("CALC requires FROM <table> to evaluate in a row context");
  if (!p.at_word("from")) {
    // Something the expression grammar does not read (0x10, 7 DIV 2, 10^2):
    // named as written, rather than a FROM that is there reported missing.
    return TaqlError::parse(fmt::format("CALC cannot read {} after {}: expected , or FROM <table>",
                                        brief_text(std::optional<Tok>(*p.peek())), brief_text(*exprs.back())));
  }
  ++p.pos;
  QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
  QV_TRY(expect_statement_end(p));
  std::optional<table::Table> holder;
  QV_ASSIGN_OR_RETURN(const table::Table* table, resolve_table(ref, tables, holder));
  EvalCtx ctx(*table, tables);
  for (const ExprPtr& e : exprs) QV_TRY(ctx.resolve(*e, Scope::Row));
  std::vector<std::string> names;
  // CALC evaluates row 0 alone: the columns it names are read at that row,
  // not whole (an array column may hold gigabytes).
  if (table->nrow() != 0) {
    std::vector<std::string> used;
    for (const ExprPtr& e : exprs) names_in(*e, used);
    const std::uint64_t first = 0;
    QV_TRY(ctx.read_at_rows(used, std::span<const std::uint64_t>(&first, 1), true));
  }
  std::vector<RecordValue> values;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    QV_ASSIGN_OR_RETURN(TqValue v, ctx.eval_row(*exprs[i], 0));
    names.push_back(fmt::format("col{}", i));
    QV_ASSIGN_OR_RETURN(RecordValue record, v.to_record());
    values.push_back(std::move(record));
  }
  return one_row(std::move(names), std::move(values));
}

Result<TaqlTable, TaqlError> run_show(std::string_view text, CallerTables tables) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  Parser p(std::move(tokens));
  QV_TRY(p.expect_ident());  // SHOW or HELP: the entry chose this runner by it
  if (p.at_word("table")) {
    ++p.pos;
    QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
    QV_TRY(expect_statement_end(p));
    std::optional<table::Table> holder;
    QV_ASSIGN_OR_RETURN(const table::Table* table, resolve_table(ref, tables, holder));
    return column_listing(table->desc());
  }
  // One topic word (SHOW TABLES, HELP SELECT) gives the summary too.
  if (const Tok* t = p.peek(); t != nullptr && t->kind == Tok::Kind::Ident) ++p.pos;
  QV_TRY(expect_statement_end(p));
  return one_row({"help"}, {RecordValue(std::string(kHelpText))});
}

}  // namespace qv::taql
