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

/// The rows 0 .. nrow-1 of the context's table that the tail selects, in
/// visiting order: WHERE (a row that fails to evaluate is left out), ORDERBY,
/// then OFFSET and LIMIT.  Only an ORDERBY key's failure is returned.
Result<std::vector<std::uint64_t>, TaqlError> selected_rows(EvalCtx& ctx, const Tail& tail, std::uint64_t nrow);

/// `value` converted to the scalar type `type`: integers keep their low bits,
/// reals are truncated toward zero (saturating, NaN 0), texts are never
/// parsed as numbers, kinds without a number give zero, and String targets
/// take the value's text form.  Types without a scalar form take the value
/// unchanged.
RecordValue coerce_to(RecordValue value, DataType type);

/// `value` as a cell of `column` for the statement `stmt` (UPDATE, INSERT):
/// scalars through coerce_to; for an array column an array converted element
/// by element and given the cell's shape (`current`, the cell it replaces,
/// else the column's fixed shape, else its own).  A scalar for an array
/// column, or an element count that does not fit the shape, is refused with
/// "{stmt}: column {name}: ...".
Result<RecordValue, TaqlError> value_for_column(std::string_view stmt, const ColumnDesc& column,
                                                RecordValue value, const RecordValue* current);

/// No columns, no rows, no keywords: what the write statements return.
TaqlTable empty_table();

/// A write statement's hold on one table directory.  It waits for the
/// table's write lock in table.lock (and, inside this process, for other
/// statements on the directory), then opens the table afresh, so the
/// statement works on what is on disk under the lock and never on a stale
/// snapshot.  flush() writes the statement's changes, brings the
/// synchronisation record up to date and gives the lock up; a hold dropped
/// without a flush gives it up unchanged.  A lock this process held before
/// the statement stays held.
class WriteHold {
 public:
  /// With `open_table` false the directory need not hold a table yet (it is
  /// about to be written whole): table() and writable() are then not there.
  static Result<std::unique_ptr<WriteHold>, TaqlError> take(const std::filesystem::path& dir,
                                                            bool open_table = true);

  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold();

  /// The table as it is on disk under the lock.
  const table::Table& table() const { return *fresh_; }
  /// The writer the statement changes; it starts with the table's row count
  /// and no pending cell.
  WritableTable& writable() { return *writable_; }
  /// Flushes the writer and ends the hold.
  Result<void, TaqlError> flush();
  /// Writes the table anew from `desc` and one list of cells per column (the
  /// atomic creation path: an old table stays whole until the new one is
  /// complete; rows past a shorter list hold the column's default cell),
  /// records the row count `nrow` in table.lock and ends the hold.
  /// For changes that move rows, and for tables made whole.
  /// Columns with cells in `encoded` (null, or one entry per column) take
  /// those, their lists empty (table::create_table_encoded).
  Result<void, TaqlError> replace(TableDesc desc, const std::vector<std::vector<RecordValue>>& values,
                                  std::uint64_t nrow, const table::EncodedColumns* encoded = nullptr);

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
  LockState before_ = LockState::None;  // what this process held before
  bool held_ = false;                   // this hold took the write lock and still has it
  std::optional<table::Table> fresh_;
  std::optional<WritableTable> writable_;
};

}  // namespace qv::taql
