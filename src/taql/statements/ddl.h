// Data definition: column specifications and keyword literals in statement
// text, CREATE TABLE and ALTER TABLE (SELECT ... INTO runs in select.h and
// writes through result_table.h).  Tables are written
// whole through the engine's atomic creation path, under the write lock of
// the directory when it exists already; ALTER TABLE edits one sub-command at
// a time under the frame of the write statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/parser/parser.h"
#include "taql/result.h"
#include "taql/syntax/ast.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::taql {

/// name type [options] or name type [ [options] ]: one column of a
/// StandardStMan data manager.  NDIM makes an array column, and so does
/// SHAPE alone (of as many axes as it lists); SHAPE is written in cell order
/// and stored reversed.  NDIM, MAXLEN and OPTION must fit 32 bits, NDIM at
/// most kMaxDdlNdim axes, SHAPE axes 32 bits; none of them may be negative
/// ("{option} must not be negative, found -n").
Result<ColumnDesc, TaqlError> parse_column_spec(Parser& p);

/// The most axes a column specification may give.
inline constexpr std::int64_t kMaxDdlNdim = 64;

/// One keyword value of CREATE TABLE: an integer (Int when it fits 32 bits,
/// else Int64), a real, either of them negative, a quoted text, or TRUE /
/// FALSE.
Result<RecordValue, TaqlError> parse_ddl_literal(Parser& p);

/// A literal expression as a keyword value: integers Int64, reals Double
/// (a negated one too), texts String; anything else "expected a literal
/// value in SET keyword".
Result<RecordValue, TaqlError> literal_value(const Expr& expr);

/// CREATE TABLE path [columns] [LIMIT n] [KEYWORDS name = literal, ...]:
/// writes the table and returns its path as written.
Result<std::string, TaqlError> create_table(const table::StoresHeld& held, std::string_view text);

/// ALTER TABLE table sub-command ...: ADD, DROP, RENAME, SET (or CREATE),
/// REMOVE (or DELETE), each flushed before the next.  A dotted keyword name
/// r.a sets or removes the field a of the record keyword r (unless a keyword
/// is named r.a itself); a set makes the records on the way that are missing,
/// and a name on the way that is not a record is refused ("ALTER SET r.a:
/// keyword r is not a record").
Result<TaqlTable, TaqlError> run_alter(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                       TouchedPaths& touched);

}  // namespace qv::taql
