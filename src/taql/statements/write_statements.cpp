// UPDATE, DELETE, INSERT and DROPTABLE (see statements.h).
//
// UPDATE, DELETE and INSERT work under a WriteHold: the table's write lock
// is taken first, the table opened afresh under it and the statement
// evaluated against that fresh snapshot.  UPDATE and INSERT hand only the
// cells they change to the writer, whose flush patches or grows the files in
// place; DELETE hands it the rows to remove, which its flush moves as it
// moves those of removerows.  Nothing reaches disk before that one flush.
#include <algorithm>
#include <span>
#include <utility>

#include "table/dir_ops.h"
#include "table/merged_view.h"
#include "table/staged_cells.h"
#include "taql/eval/block_eval.h"
#include "taql/eval/column_rows.h"
#include "taql/parser/parser.h"
#include "taql/statements/select.h"
#include "taql/statements/statements.h"
#include "taql/statements/update_columns.h"
#include "taql/statements/write_frame.h"
#include "util/format.h"

namespace qv::taql {

namespace fs = std::filesystem;

namespace {

// The statement word at the cursor, consumed; else `message`.
Result<void, TaqlError> expect_keyword(Parser& p, std::string_view word, std::string_view message) {
  if (!p.at_word(word)) return TaqlError::parse(std::string(message));
  ++p.pos;
  return {};
}

// The parser of a statement whose first word must be `word`.
Result<Parser, TaqlError> statement_parser(std::string_view text, std::string_view word, std::string_view message) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  Parser p(std::move(tokens));
  QV_TRY(expect_keyword(p, word, message));
  return p;
}

// The caller's tables with every snapshot of the held directory replaced by
// the fresh one, so that sub-queries and SELECTs over the target see what
// is on disk under the lock.
std::vector<const table::Table*> with_fresh(CallerTables tables, const WriteHold& hold) {
  std::vector<const table::Table*> out(tables.begin(), tables.end());
  for (const table::Table*& t : out) {
    if (t->path() == hold.table().path()) t = &hold.table();
  }
  return out;
}

// Puts the cells of one column (`cells[k]` at `rows[k]`, fitted by the value
// rule) once the column's storage is known to hold them all beside its
// other cells (table::storage_fault), so that no flush is left with a cell
// it cannot write: a refused cell puts none and names column and row.
Result<void, TaqlError> put_column_cells(std::string_view stmt, const table::Table& stored, WritableTable& writable,
                                         std::uint64_t col, std::span<const std::uint64_t> rows,
                                         std::vector<RecordValue>& cells) {
  std::vector<std::pair<std::uint64_t, const RecordValue*>> placed;
  placed.reserve(cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) placed.emplace_back(rows[k], &cells[k]);
  const table::PutTarget target{&stored, writable};
  if (std::optional<table::CellFault> fault = table::storage_fault(target, col, placed)) {
    return value_refused(stmt, writable.desc().columns[static_cast<std::size_t>(col)], fault->row, fault->why);
  }
  for (std::size_t k = 0; k < cells.size(); ++k) {
    auto put = writable.putcell(col, rows[k], std::move(cells[k]));
    if (!put) return TaqlError(std::move(put).error());
  }
  return {};
}

// The first column of that name, exactly as written.
std::optional<std::uint64_t> column_index(const TableDesc& desc, std::string_view name) {
  for (std::size_t col = 0; col < desc.columns.size(); ++col) {
    if (desc.columns[col].name == name) return col;
  }
  return std::nullopt;
}

// The cells of a bare column an UPDATE copies, read a part of its rows at a time.
constexpr std::size_t kUpdateCellsAtOnce = 1024;

// An expression's value at `row` as a table value for `column` (a bare
// column is copied as stored instead, arrays keeping their shape and
// element type).  TRUE and FALSE are the integers 1 and 0 to the evaluator;
// assigned alone to a Bool column they are the Bool they name.  A failure
// of the row's value names the column and the row, as a refused value does.
Result<RecordValue, TaqlError> row_value(Result<TqValue, TaqlError> evaluated, std::uint64_t row,
                                         const ColumnDesc& column) {
  if (!evaluated) {
    TaqlError e = std::move(evaluated).error();
    // A misspelt name and an unreadable column are the statement's, told
    // as they are; a sub-query's condition has placed its own row.
    if (e.placed || (e.kind != TaqlError::Kind::Eval && e.kind != TaqlError::Kind::NoOrder &&
                     e.kind != TaqlError::Kind::Overflow)) {
      return e;
    }
    TaqlError placed = value_refused("UPDATE", column, row, e.text);
    placed.placed = true;
    return placed;
  }
  TqValue v = std::move(*evaluated);
  auto record = v.to_record();
  if (!record && record.error().kind == TaqlError::Kind::Eval) return value_refused("UPDATE", column, row, record.error().text);
  return std::move(*record);
}

// The statement's target, held, and the tables its expressions read.
struct Target {
  std::unique_ptr<WriteHold> hold;
  std::vector<const table::Table*> sources;  // the caller's, the held one fresh
};

// The target resolved, recorded as touched, and held.
Result<Target, TaqlError> hold_target(const table::StoresHeld& held, const NamedTable& ref, CallerTables tables,
                                     TouchedPaths& touched) {
  std::optional<table::Table> holder;
  QV_ASSIGN_OR_RETURN(const table::Table* named, resolve_table(ref, tables, holder));
  touched.push_back(named->name());
  Target target;
  QV_ASSIGN_OR_RETURN(target.hold, WriteHold::take(held, named->path()));
  target.sources = with_fresh(tables, *target.hold);
  // The wait for the slot let the statement's readings go: the tables its
  // expressions read are held between flushes again (the target is guarded
  // by its slot).
  for (const table::Table* source : target.sources) (void)source->between_flushes();
  return target;
}

struct Assignment {
  std::string column;
  ExprPtr expr;
};

// Rows an UPDATE takes at a time: their values a few MB beside the
// writer's cells.
constexpr std::size_t kUpdateWindowRows = std::size_t{1} << 20;

// The new cells an UPDATE holds before it hands them to a file for its
// flush (table::StagedCells): what the statement holds is about this and
// one window's values, whatever the number of rows it changes.
constexpr std::uint64_t kStagedPartBytes = std::uint64_t{8} << 20;

// Once the new cells of the columns an UPDATE sets (`cols`, each once)
// come to a part, each column's go to `staged` (together, so that the
// flush patches the columns of those rows at once).
Result<void, TaqlError> keep_bounded(table::StagedCells& staged, WritableTable& writable,
                                     std::span<const std::uint64_t> cols) {
  std::uint64_t held = 0;
  for (const std::uint64_t col : cols) held += table::StagedCells::stageable_bytes(writable, col);
  if (held < kStagedPartBytes) return {};
  for (const std::uint64_t col : cols) {
    auto took = staged.take(writable, col);
    if (!took) return TaqlError(std::move(took).error());
  }
  return {};
}

// Sets column `col` of the writer at `rows` to `expr`: typed where it can
// (update_column_at_once), then cell by cell, put a part at a time, so that
// a part of the new cells (the rest staged) and one part's values are held,
// never a value per row besides.  Every expression reads the table as it
// was: the writer is never read.
// `set` holds the columns the statement sets, each once, whose new cells
// are staged together.
Result<void, TaqlError> update_rows(EvalCtx& ctx, const table::Table& table, WritableTable& writable,
                                    table::StagedCells& staged, std::span<const std::uint64_t> set,
                                    std::uint64_t col, const Expr& expr, std::span<const std::uint64_t> rows) {
  QV_ASSIGN_OR_RETURN(const bool at_once, update_column_at_once(ctx, writable, col, expr, rows));
  if (at_once) return keep_bounded(staged, writable, set);
  const ColumnDesc& column = writable.desc().columns[static_cast<std::size_t>(col)];
  std::vector<RecordValue> cells;
  cells.reserve(std::min(kUpdateCellsAtOnce, rows.size()));
  std::size_t put_to = 0;  // of the rows, put so far
  const auto put_held = [&]() -> Result<void, TaqlError> {
    QV_TRY(put_column_cells("UPDATE", table, writable, col, rows.subspan(put_to, cells.size()), cells));
    put_to += cells.size();
    cells.clear();
    return keep_bounded(staged, writable, set);
  };
  const auto store = [&](std::uint64_t row, Result<RecordValue, TaqlError> got) -> Result<void, TaqlError> {
    QV_ASSIGN_OR_RETURN(RecordValue value, std::move(got));
    std::optional<RecordValue> current;
    if (column.kind.is_array()) {
      auto cell = table.getcell(col, row);
      if (cell) current = std::move(*cell);
    }
    QV_ASSIGN_OR_RETURN(RecordValue stored,
                        value_for_column("UPDATE", column, std::move(value), current ? &*current : nullptr, row));
    cells.push_back(std::move(stored));
    if (cells.size() == kUpdateCellsAtOnce) return put_held();
    return {};
  };
  // The columns the value names are read at the rows updated alone, a part
  // of them at a time, never whole: a bare column as stored.
  if (expr.kind == Expr::Kind::Name && !equals_ignore_case(expr.text, "rowid")) {
    for (std::size_t first = 0; first < rows.size(); first += kUpdateCellsAtOnce) {
      const std::span<const std::uint64_t> part = rows.subspan(first, std::min(kUpdateCellsAtOnce, rows.size() - first));
      QV_ASSIGN_OR_RETURN(std::vector<RecordValue> got, ctx.cells(expr.text, part));
      // The pages of the stored cells go back as they are read, so that a
      // copy of a long column keeps none of its files resident.
      table.drop_data_file_pages();
      for (std::size_t k = 0; k < part.size(); ++k) QV_TRY(store(part[k], std::move(got[k])));
    }
  } else {
    QV_TRY(eval_by_windows(ctx, expr, rows, [&](std::size_t k, Result<TqValue, TaqlError> v) {
      return store(rows[k], row_value(std::move(v), rows[k], column));
    }));
  }
  return put_held();
}

}  // namespace

Result<TaqlTable, TaqlError> run_update(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                        TouchedPaths& touched) {
  QV_ASSIGN_OR_RETURN(Parser p, statement_parser(text, "update", "expected UPDATE"));
  QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
  QV_TRY(expect_keyword(p, "set", "expected SET"));
  std::vector<Assignment> assignments;
  while (true) {
    Assignment a;
    QV_ASSIGN_OR_RETURN(a.column, p.expect_ident());
    QV_TRY(p.expect_op("="));
    QV_ASSIGN_OR_RETURN(a.expr, p.parse_or());
    assignments.push_back(std::move(a));
    if (!p.at_op(",")) break;
    ++p.pos;
  }
  QV_ASSIGN_OR_RETURN(Tail tail, parse_tail(p));
  QV_TRY(expect_statement_end(p));

  QV_ASSIGN_OR_RETURN(Target target, hold_target(held, ref, tables, touched));
  const table::Table& table = target.hold->table();
  EvalCtx ctx(table, target.sources);
  // Each clause reads the columns it names a block at a time, as SELECT's do.
  ctx.read_by_clause();
  QV_TRY(resolve_tail(ctx, tail));
  for (const Assignment& a : assignments) QV_TRY(ctx.resolve(*a.expr, Scope::Row));
  // Every row, in order, when no clause picks them: no list of them is made,
  // only a window's.
  const bool every_row = !tail.where_ && tail.orderby.empty() && !tail.offset && !tail.limit;
  std::vector<std::uint64_t> rows;
  if (!every_row) {
    QV_ASSIGN_OR_RETURN(rows, selected_rows(ctx, tail));
  }
  const std::uint64_t count = every_row ? table.nrow() : rows.size();
  WritableTable& writable = target.hold->writable();
  std::vector<std::uint64_t> targets;  // per assignment
  for (const Assignment& a : assignments) {
    const std::optional<std::uint64_t> col = column_index(writable.desc(), a.column);
    if (!col) return TaqlError::eval(fmt::format("UPDATE: no column {}", a.column));
    targets.push_back(*col);
  }
  std::vector<std::uint64_t> set = targets;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  // A window of rows at a time, every assignment over it in order (a later
  // one of the same column wins): the new cells of those rows are staged
  // together.
  table::StagedCells staged(table.path());
  std::vector<std::uint64_t> window;
  for (std::uint64_t first = 0; first < count; first += kUpdateWindowRows) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kUpdateWindowRows, count - first));
    std::span<const std::uint64_t> part;
    if (every_row) {
      window.resize(n);
      for (std::size_t k = 0; k < n; ++k) window[k] = first + k;
      part = window;
    } else {
      part = std::span<const std::uint64_t>(rows).subspan(static_cast<std::size_t>(first), n);
    }
    for (std::size_t k = 0; k < assignments.size(); ++k) {
      QV_TRY(update_rows(ctx, table, writable, staged, set, targets[k], *assignments[k].expr, part));
    }
  }
  QV_TRY(target.hold->flush(&staged));
  return empty_table();
}

Result<TaqlTable, TaqlError> run_delete(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                        TouchedPaths& touched) {
  QV_ASSIGN_OR_RETURN(Parser p, statement_parser(text, "delete", "expected DELETE"));
  QV_TRY(expect_keyword(p, "from", "expected FROM after DELETE"));
  QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
  QV_ASSIGN_OR_RETURN(Tail tail, parse_tail(p));
  QV_TRY(expect_statement_end(p));

  QV_ASSIGN_OR_RETURN(Target target, hold_target(held, ref, tables, touched));
  const table::Table& table = target.hold->table();
  EvalCtx ctx(table, target.sources);
  ctx.read_by_clause();
  QV_TRY(resolve_tail(ctx, tail));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> rows, selected_rows(ctx, tail));
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.empty()) return empty_table();  // nothing changes; the hold gives the lock up
  // A table without columns keeps only its row count, which the writer's
  // row removal leaves as it is: it is written anew with fewer rows.
  if (table.desc().columns.empty()) {
    QV_TRY(target.hold->replace(table.desc(), {}, table.nrow() - rows.size()));
    return empty_table();
  }
  // Removed as removerows removes them: no stored cell is read, and the
  // flush moves the rows that stay a block at a time, whatever the cells.
  target.hold->writable().drop_rows(rows, table.nrow());
  QV_TRY(target.hold->flush());
  return empty_table();
}

Result<TaqlTable, TaqlError> run_insert(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                        TouchedPaths& touched) {
  QV_ASSIGN_OR_RETURN(Parser p, statement_parser(text, "insert", "expected INSERT"));
  QV_TRY(expect_keyword(p, "into", "expected INTO after INSERT"));
  QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
  std::optional<std::vector<std::string>> names;
  if (p.at_op("(")) {
    ++p.pos;
    names.emplace();
    while (true) {
      QV_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
      names->push_back(std::move(name));
      if (!p.at_op(",")) break;
      ++p.pos;
    }
    QV_TRY(p.expect_op(")"));
  }
  QV_ASSIGN_OR_RETURN(Select select, p.parse_select());
  QV_TRY(expect_statement_end(p));

  QV_ASSIGN_OR_RETURN(Target target, hold_target(held, ref, tables, touched));
  WritableTable& writable = target.hold->writable();
  const table::Table& fresh = target.hold->table();
  auto selected = run_select(select, target.sources);
  if (!selected && selected.error().cell_item) {
    // A selected value with no cell form: named by the column it was for.
    const TaqlError& e = selected.error();
    const std::size_t item = static_cast<std::size_t>(*e.cell_item);
    std::optional<std::uint64_t> col;
    if (names) {
      if (item < names->size()) col = column_index(writable.desc(), (*names)[item]);
    } else if (item < writable.desc().columns.size()) {
      col = item;
    }
    if (col) {
      return value_refused("INSERT", writable.desc().columns[static_cast<std::size_t>(*col)],
                           writable.nrow() + e.cell_row, e.text);
    }
  }
  if (!selected) return std::move(selected).error();
  TaqlTable result = std::move(*selected);
  if (result.columns.empty()) return empty_table();
  const std::uint64_t added = result.columns.front().size();
  const std::uint64_t start = writable.nrow();
  writable.set_nrow(start + added);
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    std::uint64_t target = 0;
    if (!names) {
      if (i >= writable.desc().columns.size()) {
        return TaqlError::eval("INSERT: result has more columns than the table");
      }
      target = i;
    } else {
      if (i >= names->size()) return TaqlError::eval("INSERT: result has more columns than names");
      const std::optional<std::uint64_t> found = column_index(writable.desc(), (*names)[i]);
      if (!found) return TaqlError::eval(fmt::format("INSERT: no column {}", (*names)[i]));
      target = *found;
    }
    const ColumnDesc& column = writable.desc().columns[static_cast<std::size_t>(target)];
    std::vector<RecordValue>& values = result.columns[i];
    std::vector<std::uint64_t> rows(values.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
      rows[j] = start + j;
      QV_ASSIGN_OR_RETURN(values[j], value_for_column("INSERT", column, std::move(values[j]), nullptr, start + j));
    }
    QV_TRY(put_column_cells("INSERT", fresh, writable, target, rows, values));
  }
  QV_TRY(target.hold->flush());
  return empty_table();
}

Result<TaqlTable, TaqlError> run_droptable(const table::StoresHeld& held, std::string_view text, TouchedPaths& touched) {
  QV_ASSIGN_OR_RETURN(Parser p, statement_parser(text, "droptable", "expected DROPTABLE"));
  std::vector<std::string> paths;
  while (true) {
    QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
    if (ref.kind == NamedTable::Kind::Table) return TaqlError::eval("DROPTABLE requires an on-disk table path");
    paths.push_back(std::move(ref.path));
    if (!p.at_op(",")) break;
    ++p.pos;
  }
  QV_TRY(expect_statement_end(p));
  // Every path is checked before anything is removed: only a directory
  // holding a table.dat is a table, and ".", ".." or the root never are,
  // whatever lies in them.
  for (const std::string& path : paths) {
    const fs::path name = fs::path(path).filename();
    if (name.empty() || name == "." || name == ".." || !table::is_table_dir(path)) {
      return TaqlError::eval(fmt::format("DROPTABLE {}: not a table", path));
    }
  }
  for (const std::string& path : paths) {
    touched.push_back(path);
    // A symbolic link named here is removed as a link; links inside the
    // tree are removed, never followed.
    auto removed = table::delete_table(held, path);
    if (!removed) return TaqlError::failed(fmt::format("DROPTABLE {}", path), std::move(removed).error());
  }
  return empty_table();
}

}  // namespace qv::taql
