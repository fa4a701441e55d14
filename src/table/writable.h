// WritableTable: the write side of one table directory while it is being
// changed.  Every edit (cells, keywords, columns, rows) changes only this
// in-memory structure; nothing reaches disk before flush().
//
// writable.cpp        construction, edits, value checks at the put boundary,
//                     subtable-path relativising, release on drop
// writable_lock.cpp   the writer's use of table.lock: attaching, locking on
//                     request, and the synchronisation record written at the
//                     end of a flush
// flush*.cpp          the flush; the in-place patches are the formats' own
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/fork_epoch.h"
#include "flushgate/flushgate.h"
#include "lockfile/lock_file.h"
#include "lockfile/lock_mode.h"
#include "lockfile/writer_slot.h"
#include "tabledesc/create_error.h"
#include "table/dir_ops.h"
#include "storage/error.h"
#include "storage/read_error.h"
#include "table/table_dat.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/tabledesc.h"
#include "tabledesc/value_fit.h"
#include "types/value.h"
#include "util/result.h"

namespace qv {

namespace journal {
class FlushWriter;
}  // namespace journal

namespace storage {
struct StorageManagerOps;
struct RebuiltManager;
struct FlushCarry;
}  // namespace storage

namespace table {
class Table;
class StagedCells;
using storage::FlushCarry;
using storage::RebuiltManager;
using storage::StorageManagerOps;
/// The carry of each data manager for one flush, by sequence number.
using FlushCarries = std::map<std::uint32_t, FlushCarry>;
}  // namespace table

/// What a Storage or Lower failure of a writer came from: the error of the
/// layer below, kept as it was (a text only where a caller outside the
/// engine describes the failure itself); a storage format's error by its
/// text.
using WriteCause = std::variant<std::string, storage::StorageError, TableCreateError,
                                FileIoError, FlushGateError, LockFileError, TableDatError,
                                TableReadError, TableDirError>;

/// The fields of a WriteTableError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct WriteTableErrorFields {
  enum class Kind : std::uint8_t {
    RowOutOfRange,  // row, nrow
    NoSuchColumn,   // text: the column name (empty for a bad index)
    NoDefault,      // text: the column name
    Create,         // text: the table creation error's message
    Storage,        // cause: what failed below; text: the path it failed at, or empty
    BadValue,       // text: the column name, detail: why the value was refused
    ChangedOnDisk,  // text: the table path, row: rows on disk, nrow: rows last synced
    LostManager,    // row: the data-manager sequence number table.dat no longer lists
    NotPatchable,   // text: the data-manager type
    NotGrown,       // text: the table path, row: the data-manager sequence number
    Replaced,       // text: the table path
    ReplacedByTable,  // text: the table path
    ChangedByOther, // text: the table path
    NotReloaded,    // text: the table path
    Lower,          // cause: a failure below the writer that it passes on as it is
                    // (opening the table, its lock, reading stored cells)
    RowsNotStorable,  // row: rows asked for, nrow: rows now, detail: why (empty: the
                      // count would pass 2^64)
    NoRoom,           // text: the operation, detail: what the new columns need and
                      // the file system has
    Forked,           // text: the table path
    Memory,           // text: the operation and its table ("flush of /data/t"), detail:
                      // the refusal for want of memory, with the amount and the limit
    ChangedUnlocked,  // text: the table path
  };

  Kind kind = Kind::Storage;
  std::uint64_t row = 0;
  std::uint64_t nrow = 0;
  std::string text;
  std::string detail;
  std::shared_ptr<const TableCreateError> create;  // Create: the wrapped error
  std::shared_ptr<const WriteCause> cause;         // Storage, Lower: the wrapped error
};

/// The failure of an edit, a flush or the opening of a table for writing.
/// Only the fields of its kind are meaningful.
struct WriteTableError : WriteTableErrorFields {
  WriteTableError() = default;
  WriteTableError(WriteTableErrorFields fields) : WriteTableErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  /// Create, wrapping a table creation error.
  WriteTableError(TableCreateError e);  // NOLINT(google-explicit-constructor): wraps the layer below
  /// Storage, wrapping a storage manager's own failure.
  WriteTableError(storage::StorageError e);  // NOLINT(google-explicit-constructor): wraps the layer below

  static WriteTableError row_out_of_range(std::uint64_t row, std::uint64_t nrow);
  static WriteTableError no_such_column(std::string name);
  static WriteTableError no_default(std::string name);
  /// Storage: `cause` failed, at the path `where` when that is not empty.
  static WriteTableError storage(WriteCause cause, std::string where = {});
  /// Storage: a storage format's failure, by its text.
  template <storage::FormatError E>
  static WriteTableError storage(const E& e, std::string where = {}) {
    return storage(WriteCause(storage::storage_error(e)), std::move(where));
  }
  /// Storage: a lock-file failure of the table at `path`.
  static WriteTableError lock_file(const std::filesystem::path& path, LockFileError e);
  /// Lower: `cause`, passed on as it is.
  static WriteTableError lower(WriteCause cause);
  static WriteTableError bad_value(std::string column, std::string why);
  static WriteTableError rows_not_storable(std::uint64_t n, std::uint64_t nrow, std::string why);
  static WriteTableError changed_on_disk(std::string path, std::uint64_t disk_nrow,
                                         std::uint64_t synced_nrow);
  /// A kind whose only field is the table path (NotReloaded, Replaced,
  /// ReplacedByTable, ChangedByOther, ChangedUnlocked, Forked).
  static WriteTableError at(Kind kind, const std::filesystem::path& path);
  static WriteTableError lost_manager(std::uint32_t seq);
  static WriteTableError not_patchable(std::string type_name);
  static WriteTableError not_grown(const std::filesystem::path& path, std::uint32_t seq);
  /// Memory: `doing` ("flush of /data/t") was refused for want of memory, as
  /// `refusal` says (with the amount and the limit).
  static WriteTableError memory(std::string doing, std::string refusal);

  /// The one place the kinds become text:
  ///   RowOutOfRange  "row {row} is out of range (table has {nrow} rows)"
  ///   NoSuchColumn   "column {text} does not exist"
  ///   NoDefault      "column {text} has no default value (fill every cell of
  ///                   array columns)"
  ///   Create         the table creation error's text
  ///   Storage        "storage error: {cause}", or "storage error: {text}:
  ///                   {cause}" when it failed at a path
  ///   BadValue       "column {text}: {detail}"
  ///   ChangedOnDisk  "table changed on disk: {text} has {row} rows, but this
  ///                   writer last synced with {nrow}; reopen it before writing"
  ///   LostManager    "storage error: table.dat lost DM sequence {row}"
  ///   NotPatchable   "storage error: cannot preserve-rewrite data-manager type {text}"
  ///   NotGrown       "storage error: {text}: data manager {row} could not be
  ///                   grown after its check passed"
  ///   Replaced       "storage error: {text}: the table was deleted, renamed or
  ///                   replaced since this writer loaded it; its buffered
  ///                   changes are not written"
  ///   ReplacedByTable "table {text}: it was replaced by another table since
  ///                   this handle opened it; open it again to use the new
  ///                   table (nothing is read from it or written to it
  ///                   through this handle)"
  ///   ChangedByOther "storage error: {text}: another writer changed the
  ///                   table since this handle read it; the changes buffered
  ///                   here are kept, not written (they could overwrite that
  ///                   writer's): reopen the table in a new process and make
  ///                   them again"
  ///   ChangedUnlocked "storage error: {text}: another process changed the
  ///                   table since this handle read it, and the handle
  ///                   reads without a lock; lock it (lock()) or open the
  ///                   table again to read it as it is now"
  ///   NotReloaded    "{text}: table changed on disk and could not be reloaded"
  ///   RowsNotStorable "cannot add {row} rows to a table of {nrow} rows", then
  ///                   ": {detail}" when there is a detail
  ///   NoRoom         "{text}: {detail}"
  ///   Memory         "{text}: {detail}"
  ///   Forked         "storage error: the writer of {text} was opened before
  ///                   this process was forked from process {pid}; it belongs
  ///                   to that process: open the table again here (its
  ///                   buffered changes are the other process's and are not
  ///                   written from here)"
  ///   Lower          the cause's text
  std::string message() const;

  /// Whether this failure was a refusal for want of memory or address
  /// space: a Memory error, or a failure below (a file that could not be
  /// mapped, a read of the stored table) that was one, which the operation
  /// then says as its own refusal.
  bool memory_refused() const;

  /// Same kind and fields (a wrapped error by its text).
  bool operator==(const WriteTableError& o) const {
    return kind == o.kind && row == o.row && nrow == o.nrow && text == o.text && detail == o.detail &&
           message() == o.message();
  }
};

/// The buffered cells of one column.  `written` holds the cells a user put
/// (they must reach disk); `loaded` holds copies of stored values loaded into
/// the store (they serve as the rows' values where whole columns are rebuilt,
/// and are never patched).  No row is in both: a put removes the loaded copy,
/// a load leaves a written row alone.
///
/// `slices` holds, for a fixed-shape column of fixed-width elements, the
/// parts written into cells that are not held whole: such a row's cell is
/// its stored cell with the slices laid over it in order
/// (WritableTable::put_slice).  No row with slices is in `written` or
/// `loaded`.  Only three kinds of reader see them as slices: the reads of a
/// view, which lay them over the stored cells (merged_view); the edits of
/// the writer, which keep them in step with the rows (writable.cpp); and
/// the in-place patch of a manager that says it writes the bytes they cover
/// (StorageManagerOps::patches_slices, through ColumnEdits::slices).  Every
/// other reader of the buffered cells (the other flush paths, a patch of
/// any other manager, the catch-up) runs only after the slices have been
/// made whole written cells (WritableTable::settle_slices), so that none
/// can miss them.
struct PendingColumn {
  BufferedCells written;
  BufferedCells loaded;
  PendingSlices slices;

  PendingColumn() = default;
  explicit PendingColumn(const ColumnDesc& column) : written(column), loaded(column) {}
  /// Rows with a buffered cell of either kind.
  std::uint64_t size() const { return written.size() + loaded.size(); }
  void clear() {
    written.clear();
    loaded.clear();
    slices.clear();
  }
};

namespace table {

/// The result of attaching a writer's lock file: the handle (null for mode
/// nolock) and whether the write lock is now held permanently.
struct WriteLockAttach {
  lockfile::LockFileHandle handle;
  bool permanent = false;  // holds a counted write hold, let go when dropped unless adopted
  WriteLockAttach() = default;
  WriteLockAttach(lockfile::LockFileHandle h, bool p) : handle(std::move(h)), permanent(p) {}
  WriteLockAttach(WriteLockAttach&& other) noexcept
      : handle(std::move(other.handle)), permanent(std::exchange(other.permanent, false)) {}
  WriteLockAttach& operator=(WriteLockAttach&& other) noexcept {
    if (this != &other) {
      let_go();
      handle = std::move(other.handle);
      permanent = std::exchange(other.permanent, false);
    }
    return *this;
  }
  WriteLockAttach(const WriteLockAttach&) = delete;
  WriteLockAttach& operator=(const WriteLockAttach&) = delete;
  ~WriteLockAttach() { let_go(); }
  void let_go() noexcept;
};

/// Attaches <path>/table.lock for a writer (lockfile::posix::attach with the
/// interval, the LockMode code and `create`).  For the permanent modes takes
/// the write lock at once: one try for permanent, waiting without limit for
/// permanentwait.  Errors: Lower with the lock-file failure (a system error
/// named after the path, PermanentLock); no handle is kept then.
Result<WriteLockAttach, WriteTableError> attach_write_lock(const std::filesystem::path& path,
                                                           std::uint32_t interval_s,
                                                           std::uint8_t mode, bool create);

/// Makes absolute Table paths in `value` relative to the table directory
/// `dir`: "{dir}/x" becomes "././x" (a subtable), "{parent of dir}/x" becomes
/// "./x" (a table beside it); other values and paths are unchanged.  Records
/// are walked recursively.
RecordValue relativize_subtables(RecordValue value, std::optional<std::string_view> dir);

/// `value` as a cell of `column`, by the value rule (tabledesc::fit_cell)
/// for values that came as `from` says; BadValue "column {name}: {why}"
/// otherwise.
Result<RecordValue, WriteTableError> cell_for_column(const ColumnDesc& column, RecordValue value,
                                                     tabledesc::FitFrom from = {});

/// A write that names its row count (putcol's nrow) and brings values for
/// `given` rows writes exactly `asked` rows or nothing: BadValue "column
/// {column}: the value gives {given} rows, but nrow asks for {asked}" when
/// the two differ, so that no value is dropped and no row is left out
/// silently.  A single value spread over the rows has no count of its own
/// and is not checked here.
Result<void, WriteTableError> check_row_count(std::string_view column, std::uint64_t given,
                                              std::uint64_t asked);

}  // namespace table

/// The in-memory writable table of one directory.  No lock of its own: one
/// thread at a time (the owner serialises).  The column list of the
/// description, the pending maps and the dirty flags always have the same
/// length and order.  Movable, not copyable; dropping it releases a
/// permanently held write lock (pending cells not flushed are lost).
class WritableTable {
 public:
  /// A writer without lock file (lock options {5, 0, nolock, 0}), row count 0.
  static WritableTable create(const std::filesystem::path& path, TableDesc desc);
  /// A writer with the caller's lock options: autonoread and default become
  /// auto, usernoread becomes user; the permanent modes take the write lock
  /// now.  Errors: those of table::attach_write_lock.
  static Result<WritableTable, WriteTableError> create_with_lock(const std::filesystem::path& path,
                                                             TableDesc desc,
                                                             const LockOptions& options);

  WritableTable(WritableTable&& other) noexcept;
  WritableTable& operator=(WritableTable&& other) noexcept;
  WritableTable(const WritableTable&) = delete;
  WritableTable& operator=(const WritableTable&) = delete;
  ~WritableTable();

  // ---- State

  const std::filesystem::path& path() const { return path_; }
  const TableDesc& desc() const { return desc_; }
  std::uint64_t nrow() const { return nrow_; }
  /// Raises (or lowers) the row count; rows without a pending cell keep their
  /// stored value, or get the column default beyond the stored rows.
  /// Rows cut off by lowering it are gone: raising it again later gives
  /// those rows defaults, not their old stored values or pending cells.
  void set_nrow(std::uint64_t nrow);
  /// Adds `n` rows (their cells read as the column defaults until written).
  /// Refused with RowsNotStorable, nothing changed, when the row count would
  /// pass what a data manager of the table can address, or the cells of the
  /// rows not yet on disk would need more bytes than the file system holding
  /// the table has free: such rows could never be flushed.
  Result<void, WriteTableError> add_rows(std::uint64_t n);
  /// Sets the row count to that of the table on disk when the store is
  /// loaded from it.  The flush then refuses to overwrite rows another
  /// process appended after this count (WriteTableError::ChangedOnDisk).
  void load_nrow(std::uint64_t nrow) {
    nrow_ = nrow;
    synced_nrow_ = nrow;
    low_nrow_ = nrow;
  }
  /// The disk row count this writer last synchronised with, if known.
  std::optional<std::uint64_t> synced_nrow() const { return synced_nrow_; }
  std::uint64_t rewrite_count() const { return rewrite_count_; }
  /// The lowest row count since the last flush (UINT64_MAX when rows were
  /// never cut): stored rows at or past it hold no value any more.
  std::uint64_t low_nrow() const { return low_nrow_; }
  /// Leading rows of a stored table of `disk_nrow` rows that still hold
  /// their stored values for this writer: rows cut off since the last flush
  /// (removed, or the row count lowered) and added again are new rows,
  /// whatever the files still hold there.  The merged view's reads and the
  /// flush count stored rows by this one rule.
  std::uint64_t stored_rows(std::uint64_t disk_nrow) const { return disk_nrow < low_nrow_ ? disk_nrow : low_nrow_; }
  /// The rows below which a row still reads a stored cell (unless a cell is
  /// buffered for it): stored_rows() before any removal of stored rows;
  /// after one, the rows of the stored table that stay, moved down.  Rows
  /// from low_nrow() on read the stored cell of disk row stored_row(row).
  std::uint64_t stored_view_end(std::uint64_t disk_nrow) const {
    return removed_.active ? std::min(removed_.end, nrow_) : stored_rows(disk_nrow);
  }
  /// The disk row whose stored cell row `row` (below stored_view_end())
  /// holds: the row itself below low_nrow(), the row-th of the stored rows
  /// not removed past it.
  std::uint64_t stored_row(std::uint64_t row) const;
  /// Whether rows from low_nrow() on read stored cells of other disk rows
  /// (stored rows were removed since the last flush).
  bool stored_rows_moved() const { return removed_.active && removed_.end > low_nrow_; }
  /// The disk rows removed since the last flush, ascending.
  const std::vector<std::uint64_t>& removed_stored_rows() const { return removed_.gone; }
  const lockfile::LockFileHandle& lock_handle() const { return lock_; }
  /// The owner this writer takes its directory's in-process writer slot
  /// as (lockfile::WriterSlot).  A writer made to work under another
  /// writer's slot (a write statement's) shares that owner.
  lockfile::WriterSlot::Owner writer_owner() const { return writer_; }
  void share_writer_owner(lockfile::WriterSlot::Owner owner) { writer_ = owner; }
  /// With `keep` the next flush leaves the writer slot with this writer
  /// (the caller reads what it wrote before another writer of the process
  /// writes again) until release_slot().
  void keep_slot_after_flush(bool keep) { keep_slot_ = keep; }
  /// Whether this writer has its directory's writer slot now.
  bool holds_slot() const { return slot_held_; }
  /// Takes the writer slot only when nobody has it; whether it has it now.
  bool try_take_slot();
  void release_slot() noexcept { give_slot(); }
  const LockOptions& lock_options() const { return lock_options_; }
  bool desc_changed() const { return desc_changed_; }
  bool permanent_lock() const { return permanent_lock_; }
  /// Made before this process was forked (by the parent, whose locks the
  /// child does not hold): it writes nothing here.
  bool inherited_from_fork() const { return datafile::inherited_from_fork(fork_generation_); }
  /// Whether this writer holds any of the process's table lock (across
  /// flushes, for a change or flush under way, or an explicit read lock).
  bool holds_lock() const { return permanent_lock_ || owns_write_ || read_hold_; }
  /// 1 when putcell stored a cell in the column since the last flush.
  std::uint8_t dirty(std::uint64_t col) const {
    return col < dirty_.size() ? dirty_[static_cast<std::size_t>(col)] : 0;
  }
  /// The buffered cells of a column (written and loaded); null past the
  /// columns.
  const PendingColumn* pending(std::uint64_t col) const {
    return col < pending_.size() ? pending_[static_cast<std::size_t>(col)].get() : nullptr;
  }
  /// The buffered cells of a column as they are now, kept unchanged for as
  /// long as the caller holds them: a later change of the column changes a
  /// copy of its own (which shares the runs' bytes), so a read may go on
  /// without the writer's owner.  Settled (BufferedCells::settle) for reads
  /// from several threads.  Null past the columns.
  std::shared_ptr<const PendingColumn> shared_pending(std::uint64_t col) const;
  /// The written cells of a column, in row order; empty past the columns.
  ColumnEdits::Cells pending_cells(std::uint64_t col) const {
    return {col < pending_.size() ? &pending_[static_cast<std::size_t>(col)]->written : nullptr};
  }

  // ---- Edits (memory only)

  /// Stores a written cell, replacing an earlier one of the same row.  The
  /// value is converted to the column's type where that is exact (or, for
  /// floating-point targets, the nearest value).  Errors: NoSuchColumn (empty
  /// name) for an index past the columns, RowOutOfRange for row >= nrow(),
  /// BadValue for a value the column cannot hold; the writer is unchanged.
  Result<void, WriteTableError> putcell(std::uint64_t col, std::uint64_t row, RecordValue value);
  /// putcell of values[i] at start + i in turn; the first error is returned
  /// and the cells put before it stay.
  Result<void, WriteTableError> putcol(std::uint64_t col, std::uint64_t start,
                                       const std::vector<RecordValue>& values);
  /// Stores `count` written cells from row `start` at once: `bytes` holds
  /// their elements in the column's own element type (host byte order, Bool
  /// one byte 0 or 1), `cell_shape` their shape in C order (empty for a
  /// scalar column).  False, with nothing stored, when the column does not
  /// keep its cells columnar in that shape (the caller then puts cell by
  /// cell).  Errors: NoSuchColumn (empty name) for an index past the
  /// columns; RowOutOfRange for the first row at or past nrow(), with
  /// nothing stored.
  /// Lent bytes (RunBytes::lent) are held as they lie: the caller keeps
  /// them alive and unchanged until this table has flushed or is dropped.
  Result<bool, WriteTableError> putcol_cells(std::uint64_t col, std::uint64_t start, std::uint64_t count,
                                             RunBytes bytes,
                                             const std::vector<std::uint32_t>& cell_shape);
  /// Moves the written cells of column `col` out of this writer (its
  /// loaded copies and the mark that it changed stay): table::StagedCells
  /// holds them until the flush given it.  False, nothing changed, for a
  /// column past the columns, without written cells, or holding a slice.
  bool take_written(std::uint64_t col);
  /// The bytes of row `row`'s written cell of a columnar column `col`, to
  /// change where they lie (BufferedCells::cell_to_change), the column then
  /// counted changed; null when the row has no written cell held so (the
  /// caller puts the changed cell anew).
  std::uint8_t* written_cell_to_change(std::uint64_t col, std::uint64_t row);
  /// Writes `slice` into row `row`'s cell of a fixed-shape column of
  /// fixed-width elements: into the written cell where one is held, else,
  /// for a row that reads a stored cell of `stored` (the store's snapshot,
  /// which the writer keeps until the slices are settled), the slice itself
  /// is held (PendingColumn::slices) and the cell is never read whole
  /// unless its slices come to more than the cell (parts written over one
  /// another; a slice covering an earlier one whole replaces it).  False, nothing changed,
  /// when the column, the row or the slice is not one this serves (the
  /// caller then writes the whole cell).  Errors: NoSuchColumn,
  /// RowOutOfRange, and those of reading the stored cell.  `slice` is
  /// taken only when the answer is true; otherwise it is left as given.
  Result<bool, WriteTableError> put_slice(std::uint64_t col, std::uint64_t row, CellSlice&& slice,
                                          const std::shared_ptr<const table::Table>& stored);
  /// Makes every held slice part of a whole written cell: the stored cell
  /// read, the slices laid over it in order.  The catch-up calls it before
  /// it reads the buffered cells, the flush on every path but the patch of
  /// a manager that takes slices.  Errors: those of reading
  /// a stored cell (Lower), Memory; the slices of a row are kept until its
  /// whole cell is held.
  Result<void, WriteTableError> settle_slices() { return settle_slices(false); }
  /// Whether a slice is held in any column.
  bool holds_slices() const;
  /// Stores a cell loaded from disk (written flag 0): a value for rebuilt
  /// columns only, never patched back.  Does not replace a written cell and
  /// does not set the dirty flag.  Errors as putcell.
  Result<void, WriteTableError> load_cell(std::uint64_t col, std::uint64_t row,
                                          RecordValue value);
  /// Sets a table keyword (subtable paths made relative to the table first).
  void putkeyword(std::string_view name, RecordValue value);
  /// Removes a table keyword; an absent name changes nothing.
  void removekeyword(std::string_view name);
  /// Replaces the whole table keyword record, as given: many keyword edits
  /// made elsewhere, put at once.
  void putkeywords(TableRecord keywords);
  /// Sets a keyword of a column (stored as given) and marks the description
  /// changed.  Errors: NoSuchColumn (empty name) for an index past the columns.
  Result<void, WriteTableError> putcolkeyword(std::uint64_t col, std::string_view name,
                                              RecordValue value);
  /// Removes a keyword of a column (an absent name changes nothing) and marks
  /// the description changed.  Errors: NoSuchColumn (empty name).
  Result<void, WriteTableError> removecolkeyword(std::uint64_t col, std::string_view name);
  /// Appends a column without cells; names are not checked for duplicates.
  void addcol(ColumnDesc column);
  /// Appends columns without cells, when the file system holding the table
  /// can take their default cells in the table's rows; otherwise NoRoom
  /// ("{operation}: the default cells of column ... need at least {n} bytes
  /// on disk, and the file system holding ... has {free} bytes free"), and
  /// nothing is added.  Names are not checked for duplicates.
  Result<void, WriteTableError> add_columns(std::vector<ColumnDesc> columns, std::string_view operation);
  /// Removes a column with its pending cells; an index past the columns
  /// changes nothing.
  void removecol(std::uint64_t col);
  /// Removes the columns at `cols` (any order; repeats and indexes past the
  /// columns change nothing) in one pass, so that removing many columns
  /// costs the column count once, not once per column.
  void removecols(std::span<const std::uint64_t> cols);
  /// Renames the first column of that name.  Errors: NoSuchColumn (old name).
  Result<void, WriteTableError> renamecol(std::string_view old_name, std::string new_name);
  /// Removes rows: rows at or past nrow() are ignored, duplicates count once;
  /// pending cells behind a removed row move down.  The stored cells of the
  /// table on disk (`disk_nrow` rows) are not read: the removed stored rows
  /// are noted, and the rows behind them read the stored cells of the disk
  /// rows that stay (stored_view_end, stored_row) until the flush writes
  /// them.  With `disk_nrow` 0 no stored row is mapped: the caller has made
  /// the cells it keeps of the stored rows pending first.  An empty list or
  /// a table without columns changes nothing.
  void drop_rows(const std::vector<std::uint64_t>& rows, std::uint64_t disk_nrow = 0);

  // ---- Locks (writable_lock.cpp)

  /// Takes a write (or read) lock on request; nattempts as LockFile::acquire
  /// (0 waits without limit).  The row count is left alone: whether another
  /// process changed the table tells disk_changed(), and resync() takes its
  /// state over.  A write lock is then held across flushes.  Without a lock
  /// file only the permanent flag follows `write`.  Errors: Storage "{path}: {system text}" or "Error (gave up
  /// acquiring the lock) when acquiring {write|read}-lock on {path}".
  Result<void, WriteTableError> lock(bool write, std::uint32_t nattempts);
  /// The writer slot for this writer while the result lives, unless it has
  /// it already (around taking a lock held across flushes), had within the
  /// attempts of the lock request (WriterSlot::take).
  lockfile::SlotHold brief_slot(std::uint32_t nattempts = 0);
  /// Brings the synchronisation record up to date (row count, column count,
  /// modify counter + 1) and releases the write lock unless it is held
  /// permanently.  Without a lock file the row count is patched into
  /// table.lock directly.  Errors: Storage.
  Result<void, WriteTableError> finish_write_lock();
  /// Before a change in the automatic mode: takes the write lock when this
  /// process does not hold it (waiting without limit), so that it is held
  /// from the first change after a flush until that flush ends.  True when
  /// the table on disk changed since this writer last synchronised with it
  /// (another process flushed, or this writer never saw the record): a clean
  /// writer must then be reloaded (resync) before it changes anything.
  /// Other modes take only the writer slot (no other writer of this
  /// process writes between the change and its flush) and answer whether
  /// the record moved under a write lock this writer holds across flushes.
  /// Errors: Storage.
  Result<bool, WriteTableError> lock_for_change();
  /// Under a held lock: true when the synchronisation record no longer is
  /// the one this writer wrote or loaded last, or the directory or its
  /// table.dat is not the one it noted: a clean writer reloads then, and so
  /// never takes a change over a table it does not know.
  Result<bool, WriteTableError> disk_changed() const;
  /// Before a read through a clean writer in the automatic mode: true when
  /// another process flushed since this writer last synchronised, that is
  /// the synchronisation record's modify counter is not the one it wrote or
  /// loaded last (read through the lock file's mapped first page, so a
  /// check that finds nothing costs no system call).  A table without a
  /// record has had no flush to miss.  Other modes, a write lock held by this
  /// process, no table.lock: false.  Errors: Storage.
  Result<bool, WriteTableError> flushed_elsewhere() const;
  /// A read lock for a reload that flushed_elsewhere asked for (a reader
  /// first rolls back what a writer that died left half done), let go when
  /// dropped; empty when the process holds a lock of the table already or
  /// the mode takes no read locks.  Errors: Storage.
  Result<lockfile::PassingReadLock, WriteTableError> passing_read_lock();
  /// Resets the writer to the table on disk (its description and row count,
  /// nothing pending), keeping the lock file and the locks held, and notes
  /// the synchronisation record now current.  Under the write lock only.
  /// What note_disk_identity keeps of a file.
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t time_ns = 0;  // a directory's birth time (0: not kept), a file's status change
    bool operator==(const FileId&) const = default;
  };
  /// The directory at `dir` now (none when there is none): taken before and
  /// after a table is read, to tell the directory it was read from.
  static std::optional<FileId> dir_identity(const std::filesystem::path& dir);
  /// `dir_read`: the directory the table was read from, as note_disk_identity
  /// takes it.
  void resync(TableDesc desc, std::uint64_t nrow, const std::optional<FileId>& dir_read);
  /// Notes the directory `dir_read` (the one at the path before and after
  /// the table was read, dir_identity) and the table.dat at the path: the
  /// ones the writer was loaded from, which every later flush checks it
  /// still writes.  None (not one directory all along: renamed or replaced
  /// while the table was read) is noted as gone, so that every later change
  /// and flush is refused as replaced.
  void note_disk_identity(const std::optional<FileId>& dir_read);
  /// The directory noted last (none before it is known).
  const std::optional<FileId>& noted_dir() const { return dir_id_; }
  /// Notes the directory `writer` wrote and its table.dat, before the
  /// commit of a flush that succeeded.
  void note_flushed_identity(const journal::FlushWriter& writer);
  /// Storage "{path}: the table was deleted, renamed or replaced since this
  /// writer loaded it; its buffered changes are not written" when the
  /// directory is no longer the one noted, or table.dat is not and the
  /// synchronisation record does not show it to be this system's own work
  /// (a full rewrite, a rollback): a record at the counter this writer last
  /// wrote or loaded, in the table.lock it holds open.
  Result<void, WriteTableError> check_disk_identity() const;
  /// Before a flush of buffered changes (writable_catch_up.cpp): takes the
  /// writer slot and the write lock as the flush does (they stay held for
  /// it; release_change_lock gives them up should no flush follow) and
  /// answers whether the table on disk changed since this writer last
  /// synchronised only through flushes of this process's other writers
  /// that kept every row where it was (LockFile::only_own_changes): the
  /// buffered changes can then be laid over the table as it is now
  /// (rebase).  False when nothing changed, a change of another process
  /// may lie in between, or the writer has no record to tell by.
  /// Errors: the lock's.
  Result<bool, WriteTableError> changed_only_here();
  /// Notes the synchronisation record's counter when the writer has just
  /// been loaded from the table (as its table.dat is noted), for
  /// changed_only_here to count from until the writer synchronises.
  void note_loaded_record();
  /// Lays the buffered changes over the table as it is on disk now: its
  /// description `disk` and row count `disk_nrow`, read under the lock
  /// changed_only_here took, from the directory `dir_read`.  `base` is the
  /// description this writer last synchronised with.  Written cells stay
  /// at their rows and columns (found by name), rows added here follow the
  /// rows on disk, keyword edits made here are applied to the keywords on
  /// disk; loaded copies of stored cells are dropped.  False, nothing
  /// changed, where a change would not land where it was made: rows were
  /// removed or cut here, rows were added both here and on disk, columns
  /// were added, removed or renamed here, or a column holding written
  /// cells is gone or changed its type or layout on disk.
  bool rebase(const TableDesc& base, const TableDesc& disk, std::uint64_t disk_nrow,
              const std::optional<FileId>& dir_read);
  /// The write lock is held for changes (not across flushes) and another
  /// process waits for it; paced by LockFile::inspection_due.
  bool others_waiting() const;
  /// Notes that the write lock was let go because another process waited
  /// for it: the next lock_for_change does not take it again while a
  /// process still waits, for at most kGiveWay (see there).
  void gave_way();
  /// Gives up a write lock taken for a change that left nothing to flush.
  void release_change_lock();
  /// Gives up a write lock held across flushes (taken by lock() or by a
  /// permanent mode): clears the flag and releases the lock when the lock
  /// file holds it.  Nothing when the flag is clear.  (The system never
  /// refuses the release; an unusable lock-file mutex leaves the lock held.)
  void unlock();

  // ---- Flush (flush.cpp)

  /// Writes every pending change to the directory under the write lock:
  /// patches in place when the row count is unchanged, else rewrites the
  /// whole directory.  Returns the table path.  On failure the write lock is
  /// released and the synchronisation record is left as it was.
  Result<std::filesystem::path, WriteTableError> flush();
  /// flush() with the parts `staged` holds (taken from this writer) written
  /// first, a part at a time in the order they were taken, then the cells
  /// this writer holds, all under the flush's one journal: every cell or
  /// none reaches the files.  On the patch path each part is read back,
  /// patched and let go before the next; on any other path (and when a
  /// manager cannot patch a part) the parts left are laid into this writer
  /// first, under its own cells.  Errors: those of flush(), Storage (a part
  /// could not be read back), BadValue (a staged column holds a slice).
  Result<std::filesystem::path, WriteTableError> flush(const table::StagedCells& staged);
  /// Tells `recorder` (null: nobody) of every file operation of the
  /// flushes that follow: the crash-state tests rebuild from it the states a
  /// power cut may leave.
  void record_flush_ops(datafile::OpRecorder* recorder) { flush_recorder_ = recorder; }

 /// What an in-place patch of one data manager came to.
  using PatchOutcome = qv::PatchOutcome;

 private:
  WritableTable() = default;

  // ---- In-place writes, through each manager's entry (storage_manager.h).
  /// The written cells of the described columns `cols`, in that order.
  std::vector<ColumnEdits> column_edits(const std::vector<std::size_t>& cols) const;

  // ---- Flush steps (flush.cpp, flush_preserving.cpp)
  /// Check: the directory is the one this writer loaded, and its journal
  /// no link.
  Result<void, WriteTableError> check_flush_target() const;
  /// Check: the directory `writer` holds is still the one checked.
  Result<void, WriteTableError> check_writer_dir(const journal::FlushWriter& writer) const;
  /// Write: flush_locked, a want of memory refused as such.
  Result<void, WriteTableError> write_changes(journal::FlushWriter& writer);
  /// Commit: the synchronisation record and the journal's commit point,
  /// then the note of this process's own change.
  Result<void, WriteTableError> commit_flush(journal::FlushWriter& writer, bool rows_kept);
  /// Choose the path (patch, grow or rewrite) and write the changes.
  Result<void, WriteTableError> flush_locked(journal::FlushWriter& writer);
  /// Every data file of the table as stored checked against what its header
  /// and index say of its length (table::check_data_files), before the
  /// flush writes anything: a file cut short or damaged refuses the flush.
  Result<void, WriteTableError> check_stored_files() const;
  /// The parsed table.dat when the files on disk can be patched for this
  /// writer's description; none sends the flush to the full rewrite.
  std::optional<TableDat> usable_disk_state(const journal::FlushWriter& writer) const;
  /// table.dat as the flush's writer reaches it, parsed; none when it cannot
  /// be read or parsed.
  std::optional<TableDat> stored_dat(const journal::FlushWriter& writer) const;
  /// Whether column `col` of this writer is column `col` of `dat` as stored:
  /// the same storage, known by its stored name.
  bool stored_as(const TableDat& dat, std::size_t col) const;
  /// Columns added since the last flush, in data managers of their own and
  /// with no cell written yet, while nothing else changed but the
  /// description: their managers' files are written beside the stored ones
  /// and table.dat names them, in one step; every stored file stays as it
  /// is.  False: not such a flush, nothing written.
  Result<bool, WriteTableError> add_managers(journal::FlushWriter& writer);
  /// The row count on disk: the synchronisation record's when not 0, else
  /// `dat_nrow`.
  Result<std::uint64_t, WriteTableError> disk_nrow(std::uint64_t dat_nrow) const;
  /// Rows were only appended: grows the files in place.  False: refused,
  /// nothing written.
  Result<bool, WriteTableError> grow_in_place(const TableDat& dat, std::uint64_t disk_nrow,
                                              table::FlushCarries& carries, journal::FlushWriter& writer);
  /// Each staged part (staged_) patched into the files in turn: read back,
  /// handed to its manager's patch, let go.  False when a manager cannot
  /// patch a part in place (its parts and the later ones are then laid
  /// into this writer for the rewrite: merge_staged).
  Result<bool, WriteTableError> patch_staged(TableDat& dat, journal::FlushWriter& writer);
  /// Manager `seq` (columns `cols`) written anew in one stream, its staged
  /// parts and this writer's cells laid over the stored cells as it goes,
  /// when a column's parts cover half its rows or more and its type takes
  /// fills (rebuild_streamed); false, nothing written, otherwise.
  Result<bool, WriteTableError> rebuild_for_staged(std::uint32_t seq, const std::vector<std::size_t>& cols,
                                                   TableDat& dat, journal::FlushWriter& writer);
  /// Manager `seq` (columns `cols`) patched once with its staged cells
  /// beneath this writer's (ColumnEdits::beneath), when its patch reads
  /// them; false, nothing written, otherwise or when it cannot.
  Result<bool, WriteTableError> patch_with_staged(std::uint32_t seq, const std::vector<std::size_t>& cols,
                                                  TableDat& dat, journal::FlushWriter& writer);
  /// The staged parts from `first` on laid into this writer's written
  /// cells in their order, the cells it holds over them.
  Result<void, WriteTableError> merge_staged(std::size_t first);
  /// Writes the written cells into the existing files manager by manager.
  /// False: a manager can be neither patched nor rebuilt in its own byte
  /// order; nothing of it was written and the full rewrite must follow.
  Result<bool, WriteTableError> flush_preserving(TableDat& dat, table::FlushCarries& carries,
                                                 journal::FlushWriter& writer);
  /// Whether one of `cols` was put since the last flush and holds written cells.
  bool has_written_cells(std::span<const std::size_t> cols) const;
  /// Whether one of `cols` holds written cells.
  bool any_pending(std::span<const std::size_t> cols) const;
  /// The written cells of the manager `seq`, whose columns are `cols`, into
  /// its files.  False as for flush_preserving.
  Result<bool, WriteTableError> flush_manager(std::uint32_t seq, const std::vector<std::size_t>& cols,
                                              TableDat& dat, table::FlushCarry& carry,
                                              journal::FlushWriter& writer);
  /// Rebuilds one manager's files from disk plus the pending cells through
  /// its entry `ops`.  False as for flush_preserving.
  Result<bool, WriteTableError> rebuild_manager(const table::DataManager& dm, const table::StorageManagerOps& ops,
                                                const std::vector<std::size_t>& cols, TableDat& dat,
                                                journal::FlushWriter& writer);
  /// Rebuilds one manager whose entry takes its columns as fills: the
  /// stored cells with the pending ones laid over them are made a stretch
  /// of rows at a time while the new files are staged, then the files and
  /// the manager's private data in table.dat replaced in one step.
  Result<bool, WriteTableError> rebuild_streamed(const table::DataManager& dm, const table::StorageManagerOps& ops,
                                                 const std::vector<std::size_t>& cols, TableDat& dat,
                                                 journal::FlushWriter& writer);
  /// Replaces the files of the manager `seq` and its private data in
  /// table.dat (and `dat`) together, in one step of `writer`.
  Result<void, WriteTableError> replace_with_blob(std::uint32_t seq, const table::RebuiltManager& built,
                                                  TableDat& dat, journal::FlushWriter& writer);
  /// Column `col` of `disk` (the table as it is on disk, opened once for all
  /// the columns of a rebuild) with this writer's pending cells laid over it.
  Result<std::vector<RecordValue>, WriteTableError> materialize_col_from_disk(const table::Table& disk,
                                                                             std::size_t col,
                                                                             std::uint64_t n) const;
  /// table.dat anew from `dat`'s data managers and this writer's description.
  Result<void, WriteTableError> rewrite_table_dat(const TableDat& dat, journal::FlushWriter& writer) const;
  /// Every cell of every column, written again through table creation.
  Result<void, WriteTableError> materialize_all(journal::FlushWriter& writer);

  void release_permanent_lock() noexcept;
  // Lets go of every hold this writer has on the process's table lock (its
  // permanent or explicit write lock, the write lock of a change or flush,
  // an explicit read lock): when it ends, none is left behind.
  void let_go_holds() noexcept;
  /// Whether the directory, and its table.dat, are the ones
  /// note_disk_identity noted (true when none was).
  bool same_dir_as_noted() const;
  bool same_dat_as_noted() const;
  /// Rolls back a journal a dead writer left, when this writer holds a real
  /// write lock.  Errors: Storage.
  Result<void, WriteTableError> recover_journal() const;
  /// Releases the write lock; writes the synchronisation record only when
  /// `write_record` (a failed flush leaves it as it was).  With the
  /// `writer` of a flush, the flush commits before the lock goes.
  Result<void, WriteTableError> release_write_lock(bool write_record, journal::FlushWriter* writer = nullptr);
  /// Takes the directory's writer slot for this writer unless it has it;
  /// then the write lock for a flush (none held permanently by this writer).
  Result<void, WriteTableError> take_flush_lock();
  /// Takes the writer slot unless this writer has it.  Errors: LockFile
  /// (Interrupted) when the interrupt check ended the wait.
  Result<void, WriteTableError> take_slot();
  /// The error of a wait (for the writer slot, a flush span) that the
  /// interrupt check ended.
  WriteTableError interrupted_wait() const;
  /// Gives the writer slot back when this writer took it.
  void give_slot() noexcept;
  Result<RecordValue, WriteTableError> checked_value(std::uint64_t col, std::uint64_t row,
                                                     RecordValue value) const;

  std::filesystem::path path_;
  TableDesc desc_;
  // One per column of desc_.  A column a read still holds (shared_pending)
  // is never changed: changing() gives the writer a copy of its own first.
  std::vector<std::shared_ptr<PendingColumn>> pending_;
  // The snapshot the held slices are laid over (the store's, when they
  // were put); null when no slice is held.
  std::shared_ptr<const table::Table> slice_source_;
  /// Row `row`'s slices of column `col` laid over its stored cell, held as
  /// its written cell.
  Result<void, WriteTableError> settle_row(std::size_t col, std::uint64_t row, bool gate_held);
  /// settle_slices; `gate_held`: by a flush that holds the flush gate.
  Result<void, WriteTableError> settle_slices(bool gate_held);
  /// The slices of the columns `cols` settled by a flush holding the gate.
  Result<void, WriteTableError> settle_columns(std::span<const std::size_t> cols);
  /// Column `col`'s buffered cells, to change.
  PendingColumn& changing(std::size_t col);
  /// Drops every buffered cell of column `col`.
  void clear_pending(std::size_t col);
  std::vector<std::uint8_t> dirty_;   // one per column of desc_
  // One per column of desc_: the column's name in the table on disk as of
  // the last flush (renames change only desc_), none for a column added
  // since.  The full rewrite reads old cells by it.
  std::vector<std::optional<std::string>> stored_names_;
  std::uint64_t nrow_ = 0;
  std::optional<std::uint64_t> synced_nrow_;  // disk rows last seen; none until known
  bool rows_removed_ = false;         // drop_rows removed rows since the last flush
  // The lowest row count since the last flush: stored rows at or past it
  // were cut off (set_nrow, drop_rows) and hold no value any more.
  std::uint64_t low_nrow_ = UINT64_MAX;
  // The stored rows removed since the last flush, kept as a map rather
  // than by moving their cells into memory: rows [low_nrow_, end) read the
  // stored cells of the disk rows not in `gone`, in order.
  struct RemovedRows {
    std::vector<std::uint64_t> gone;  // disk rows, ascending, distinct
    std::uint64_t end = 0;            // rows below it read a stored cell
    bool active = false;              // a removal reached the stored rows
  };
  RemovedRows removed_;
  std::uint64_t rewrite_count_ = 0;   // full rewrites done by flushes
  lockfile::LockFileHandle lock_;
  LockOptions lock_options_ = LockOptions::no_lock();
  bool desc_changed_ = false;         // an edit requires table.dat to be written
  bool permanent_lock_ = false;       // the write lock is held across flushes
  std::uint64_t fork_generation_ = datafile::fork_generation();  // the process it was made in
  // The directory and its table.dat as this writer last loaded or wrote
  // them (device, inode); none until known.  A flush refuses to write when
  // either changed: the table was deleted, renamed or replaced meanwhile.
  std::optional<FileId> dir_id_;
  std::optional<FileId> dat_id_;
  // The modify counter of the synchronisation record as this writer last
  // wrote or loaded it under the write lock; none until known.
  std::optional<std::uint32_t> synced_counter_;
  // The modify counter of the record when the writer was loaded from the
  // table (note_loaded_record); what changed_only_here counts from before
  // the writer first synchronised under a lock.
  std::optional<std::uint32_t> loaded_counter_;
  datafile::OpRecorder* flush_recorder_ = nullptr;
  // The parts the flush under way writes before the writer's own cells;
  // null outside flush(const StagedCells&).
  const table::StagedCells* staged_ = nullptr;
  // Columns whose written cells the flush under way has patched into the
  // files; their cells are dropped once it commits, kept when it fails.
  std::vector<std::size_t> written_out_;
  // The in-process writer slot of the directory: the owner this writer
  // takes it as, whether it has it now (from its first change after a flush,
  // or for a flush, to the end of that flush), and whether it took
  // table.lock's write lock itself (false: another writer of this process
  // holds it and keeps it, and this one writes under it).
  lockfile::WriterSlot::Owner writer_ = lockfile::WriterSlot::new_owner();
  std::shared_ptr<lockfile::WriterSlot> slot_;
  bool slot_held_ = false;
  bool owns_write_ = false;  // a counted write hold for a change or flush
  bool read_hold_ = false;   // a counted read hold taken by lock(false)
  bool keep_slot_ = false;
  // When the write lock was last let go for a waiting process (gave_way).
  std::optional<std::chrono::steady_clock::time_point> gave_way_at_;
};

}  // namespace qv
