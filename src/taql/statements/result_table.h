// A query result made a table on disk: the one way from an in-memory
// TaqlTable to a table directory, for the results that the entry points
// open as tables and for SELECT ... INTO alike.  It describes each column
// from its values, converts the values to their column, and writes the
// table whole.
//
// Where the two uses need different rules, each is a named field of
// ResultTableRules with the reason beside it; everything else is one rule:
// - a column takes the one type that holds every value (a Record value a
//   Record column, a subtable reference or a text a String column holding
//   the reference's path, an array its element type; integers beside reals
//   a Double column, arrays of them Double arrays), and values that no one
//   type holds (a text beside a number) fail naming the column; the values
//   are then converted as a cell write converts them;
// - an array column has the number of axes of its first value, and a fixed
//   shape only when every value has that one shape (otherwise its cells of
//   other shapes could not be read back);
// - columns need distinct names.
#pragma once

#include <filesystem>

#include "table/create.h"
#include "tabledesc/tabledesc.h"
#include "taql/error.h"
#include "taql/result.h"
#include "types/data_type.h"
#include "util/result.h"

namespace qv::taql {

/// The choices that differ between a result opened as a table and a table
/// that SELECT ... INTO makes.
struct ResultTableRules {
  /// The type of a column that has no value (a result without rows) and
  /// whose type nothing else tells (TaqlTable::empty_types).
  DataType empty_column = DataType::Int;
  /// Whether an array column whose values all have one shape is given that
  /// fixed shape; without it the column has its number of axes only.
  bool fixed_shape = true;
  /// Whether the source table's keywords go into the table.
  bool keep_keywords = true;
  /// A private scratch directory written without waiting for the disk and
  /// without table.lock; otherwise a directory others may use, written under
  /// its write lock and synced.
  bool scratch = true;
};

/// A query result that the entry points open as a table.
inline constexpr ResultTableRules kQueryResultRules{
    // Int: the integer type of a column that a table built from Python values gets for 0.
    .empty_column = DataType::Int,
    // Fixed when uniform: the result is read back at once, as one NumPy array per column.
    .fixed_shape = true,
    // Kept: a result stands for the table it was selected from.
    .keep_keywords = true,
    // Scratch: the result dies with the process.
    .scratch = true,
};

/// The table of SELECT ... INTO.
inline constexpr ResultTableRules kSelectIntoRules{
    // Int64: every integer TaQL computes is 64-bit.
    .empty_column = DataType::Int64,
    // Axes only: the new table is a table to be extended, whose later cells may take any shape.
    .fixed_shape = false,
    // Dropped: the new table is a table of its own, not a view of its source.
    .keep_keywords = false,
    // Shared: the table outlives the process and may be open elsewhere.
    .scratch = false,
};

/// The description of `result` under `rules`: one StandardStMan column per
/// result column, in order.  Eval "column {} is given twice" for a repeated
/// name, and "column {}: no one column type holds ..." for values of kinds
/// no one type holds.
Result<TableDesc, TaqlError> describe_result(const TaqlTable& result, const ResultTableRules& rules);

/// Writes `result` as the table in directory `dir` (created when missing; a
/// table there is replaced): its description by `describe_result`, its
/// values converted to their columns (Write "cannot store a {} value in a {}
/// column" when one cannot be), its row count the length of the first
/// column.  A failure leaves an existing table as it was.
/// Writes `desc` with `values` (one list per column, at most `nrow` long; the
/// rows past a list hold the column's default cell) as the table at `path`,
/// replacing whole a table there once the new one is complete
/// (table::NewTableSite; written in place, under the directory's write lock,
/// where no table is); the columns with cells in `encoded` (when given) take
/// those instead (see table::create_table_encoded).  What the write made
/// (directories, `table.lock`) is removed again when it fails, by an error
/// or an exception.
/// `held`: the stores the calling statement's caller holds.
Result<void, TaqlError> write_whole_table(const table::StoresHeld& held, const std::string& path, TableDesc desc,
                                          const std::vector<std::vector<RecordValue>>& values,
                                          std::uint64_t nrow, const table::EncodedColumns* encoded = nullptr,
                                          const StreamedColumns* streamed = nullptr);

/// `fills` (when given): per column, none, or the cells of a column made on
/// request as the table is written (a CellFill laid out as encoded cells, or
/// a ValueFill), whose typed cells in `result` hold no bytes and only tell
/// the column's type, shape and row count, as held cells would.
Result<void, TaqlError> write_result_table(const table::StoresHeld& held, const std::filesystem::path& dir,
                                           TaqlTable result, const ResultTableRules& rules,
                                           const StreamedColumns* fills = nullptr);

}  // namespace qv::taql
