// The runners of the statements other than SELECT.  Each takes the whole
// statement text, tokenizes and parses it itself, and refuses tokens left
// after its grammar.  The write statements append the directories they
// change (or remove) to `touched` before they change them.
#pragma once

#include <string_view>

#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/result.h"
#include "util/result.h"

namespace qv::taql {

/// UPDATE table SET name = expr, ... [tail]: the selected rows' cells set.
Result<TaqlTable, TaqlError> run_update(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                        TouchedPaths& touched);
/// DELETE FROM table [tail]: the selected rows removed; the others move up.
Result<TaqlTable, TaqlError> run_delete(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                        TouchedPaths& touched);
/// INSERT INTO table [(name, ...)] SELECT ...: the result's rows appended.
Result<TaqlTable, TaqlError> run_insert(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                        TouchedPaths& touched);
/// DROPTABLE path, ...: the table directories removed.  Every path must name
/// a table ("DROPTABLE {path}: not a table") before any is removed.
Result<TaqlTable, TaqlError> run_droptable(const table::StoresHeld& held, std::string_view text, TouchedPaths& touched);

/// COUNT [* | columns] FROM table [WHERE expr]: one row, column "count".
Result<TaqlTable, TaqlError> run_count(std::string_view text, CallerTables tables);
/// CALC expr, ... FROM table: each expression once, for row 0.
Result<TaqlTable, TaqlError> run_calc(std::string_view text, CallerTables tables);
/// SHOW or HELP: the statement summary; SHOW TABLE table: its columns.
Result<TaqlTable, TaqlError> run_show(std::string_view text, CallerTables tables);

}  // namespace qv::taql
