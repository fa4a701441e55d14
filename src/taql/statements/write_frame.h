// What the statements other than SELECT share: resolving a table reference,
// choosing the rows a tail selects, converting values for the columns that
// receive them, the empty result, and the hold a write statement keeps on
// its table from reading it until its flush ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockfile/writer_slot.h"
#include "table/create.h"
#include "table/table.h"
#include "table/writable.h"
#include "tabledesc/value_fit.h"
#include "taql/error.h"
#include "taql/eval/eval.h"
#include "taql/result.h"
#include "taql/syntax/ast.h"
#include "util/result.h"

namespace qv::taql {

/// The snapshot a reference names: the caller's for $N (TableIndex past
/// them), else the directory opened into `holder` ("cannot open table {}: {}").
Result<const table::Table*, TaqlError> resolve_table(const NamedTable& ref, CallerTables tables,
                                                     std::optional<table::Table>& holder);

/// The rows of the context's table that the tail selects, in visiting
/// order: WHERE (where_rows; a row whose condition fails to evaluate fails
/// the statement), ORDERBY, then OFFSET and LIMIT.
Result<std::vector<std::uint64_t>, TaqlError> selected_rows(EvalCtx& ctx, const Tail& tail);

/// How TaQL's values reach a cell: fractions into integer columns are
/// truncated toward zero, numbers into String cells take their text form.
inline constexpr tabledesc::FitFrom kTaqlFit{.truncate_fractions = true, .numbers_as_text = true,
                                                  .integers_as_bool = true};

/// The refusal of a value for the cell of `column` at `row`:
/// "{stmt}: column {name}: row {row}: {why}".
TaqlError value_refused(std::string_view stmt, const ColumnDesc& column, std::uint64_t row, std::string_view why);

/// `value` as the cell of `column` at `row` that the statement `stmt`
/// (UPDATE, INSERT) stores, by the table's value rule with fractions
/// truncated toward zero and numbers in String cells as their text.  TaQL's
/// forms come first: a list of two numbers into a complex scalar column is
/// that complex number (any other array there is refused, saying so); a list
/// for an array column takes the shape of the cell it replaces (`current`)
/// when the counts agree, else the column's fixed shape (a count that does
/// not fit it is refused), else one axis.  Anything the column type does not
/// hold is refused with "{stmt}: column {name}: row {row}: ...", naming the
/// value.
Result<RecordValue, TaqlError> value_for_column(std::string_view stmt, const ColumnDesc& column,
                                                RecordValue value, const RecordValue* current, std::uint64_t row);

/// No columns, no rows, no keywords: what the write statements return.
TaqlTable empty_table();

/// A write statement's hold on one table directory.  It waits for the
/// table's write lock in table.lock (and, inside this process, for other
/// statements on the directory), then opens the table afresh, so the
/// statement works on what is on disk under the lock and never on a stale
/// snapshot.  flush() writes the statement's changes, brings the
/// synchronisation record up to date and gives the lock up; a hold dropped
/// without a flush gives it up unchanged.  The statement is one counted
/// holder of the process's lock: what other holders hold stays held.
class WriteHold {
 public:
  /// With `open_table` false the directory need not hold a table yet (it is
  /// about to be written whole): table() and writable() are then not there.
  /// `held`: the stores the statement's caller holds, which the wait for
  /// the directory's writer slot never waits for (table::take_writer_slot).
  static Result<std::unique_ptr<WriteHold>, TaqlError> take(const table::StoresHeld& held,
                                                            const std::filesystem::path& dir,
                                                            bool open_table = true);

  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold();

  /// The table as it is on disk under the lock.
  const table::Table& table() const { return *fresh_; }
  /// The writer the statement changes; it starts with the table's row count
  /// and no pending cell.
  WritableTable& writable() { return *writable_; }
  /// Flushes the writer, with the parts `staged` holds (taken from it)
  /// written before its own cells, and ends the hold.
  Result<void, TaqlError> flush(const table::StagedCells* staged = nullptr);
  /// Writes the table anew from `desc` and one list of cells per column (the
  /// atomic creation path: an old table stays whole until the new one is
  /// complete; rows past a shorter list hold the column's default cell),
  /// records the row count `nrow` in table.lock and ends the hold.
  /// For changes that move rows, and for tables made whole.
  /// Columns with cells in `encoded` (null, or one entry per column) take
  /// those, their lists empty (table::create_table_encoded).  `recorder`
  /// (the crash-state tests) hears of the creation's file operations.
  Result<void, TaqlError> replace(TableDesc desc, const std::vector<std::vector<RecordValue>>& values,
                                  std::uint64_t nrow, const table::EncodedColumns* encoded = nullptr,
                                  const StreamedColumns* streamed = nullptr,
                                  datafile::OpRecorder* recorder = nullptr);

 private:
  WriteHold() = default;
  void give_up() noexcept;

  // The directory's in-process writer slot, taken before table.lock and
  // shared by the statement's writer: record locks belong to the process,
  // so no other writer of it (a store's, another statement's) may write the
  // directory while the statement holds the lock.
  lockfile::WriterSlot::Owner owner_ = 0;
  lockfile::SlotHold slot_;  // outlives the lock below
  std::filesystem::path dir_;
  lockfile::LockFileHandle lock_;
  bool held_ = false;  // a counted write hold of the process's lock, not let go yet
  std::optional<table::Table> fresh_;
  std::optional<WritableTable> writable_;
};

}  // namespace qv::taql
