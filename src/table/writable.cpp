// WritableTable: construction, the edits of the in-memory state, the check of
// values at the put boundary, subtable-path relativising and the release of a
// permanently held lock when the writer is dropped.
#include "table/writable.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>

#include "table/disk_room.h"
#include "table/storage_manager.h"
#include "table/table.h"
#include "util/error_text.h"
#include "util/format.h"

namespace qv {

// ---------------------------------------------------------------- errors

WriteTableError::WriteTableError(TableCreateError e)
    : WriteTableErrorFields{.kind = Kind::Create,
                            .text = e.message(),
                            .create = std::make_shared<const TableCreateError>(std::move(e))} {}

// The factories in this group fill a shared set of fields, and message() decides by kind how to
// read them. Here row is the offending index and nrow the table's count; other kinds put sequence
// numbers or disk counts in the same two fields, so read them together with kind.
WriteTableError WriteTableError::row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  return WriteTableErrorFields{.kind = Kind::RowOutOfRange, .row = row, .nrow = nrow};
}

// Lookups by name pass the name asked for. Lookups by index in this file pass an empty string,
// because an index past the end has no name to report.
WriteTableError WriteTableError::no_such_column(std::string name) {
  return WriteTableErrorFields{.kind = Kind::NoSuchColumn, .text = std::move(name)};
}

WriteTableError WriteTableError::no_default(std::string name) {
  return WriteTableErrorFields{.kind = Kind::NoDefault, .text = std::move(name)};
}

// Delegates through storage(), so an error converted from a StorageError has the same kind and the
// same shared cause as one built by the factory.
WriteTableError::WriteTableError(storage::StorageError e) : WriteTableError(storage(WriteCause(std::move(e)))) {}

// The cause sits behind a shared pointer to const, so copies of the error share one cause instead
// of duplicating it. With an empty where, message() leaves out the place and prints just the
// prefix and the cause.
WriteTableError WriteTableError::storage(WriteCause cause, std::string where) {
  return WriteTableErrorFields{.kind = Kind::Storage, .text = std::move(where),
                               .cause = std::make_shared<const WriteCause>(std::move(cause))};
}

// The path goes into the lock file error itself, not into where, and the result is an ordinary
// Storage error: code that switches on kind sees no separate kind for lock failures.
WriteTableError WriteTableError::lock_file(const std::filesystem::path& path, LockFileError e) {
  return storage(LockFileError::of_table(path.string(), std::move(e)));
}

// Same contents as a Storage error, but the changed kind makes message() pass the cause's text on
// without the "storage error:" prefix. memory_refused() still looks into the cause for both kinds.
WriteTableError WriteTableError::lower(WriteCause cause) {
  WriteTableError e = storage(std::move(cause));
  e.kind = Kind::Lower;
  return e;
}

// For the kinds whose message needs nothing beyond the table's path. A kind that prints more must
// have its other fields set afterwards, as not_grown() does with row.
WriteTableError WriteTableError::at(Kind kind, const std::filesystem::path& path) {
  return WriteTableErrorFields{.kind = kind, .text = path.string()};
}

// row carries the data manager's sequence number here, not a row index.
WriteTableError WriteTableError::lost_manager(std::uint32_t seq) {
  return WriteTableErrorFields{.kind = Kind::LostManager, .row = seq};
}

WriteTableError WriteTableError::not_patchable(std::string type_name) {
  return WriteTableErrorFields{.kind = Kind::NotPatchable, .text = std::move(type_name)};
}

WriteTableError WriteTableError::not_grown(const std::filesystem::path& path, std::uint32_t seq) {
  WriteTableError e = at(Kind::NotGrown, path);
  e.row = seq;
  return e;
}

WriteTableError WriteTableError::memory(std::string doing, std::string refusal) {
  return WriteTableErrorFields{.kind = Kind::Memory, .text = std::move(doing), .detail = std::move(refusal)};
}

// text is the column and detail the reason; message() joins them with a colon. checked_value()
// puts the row number into the reason, since this kind prints neither row nor nrow.
WriteTableError WriteTableError::bad_value(std::string column, std::string why) {
  return WriteTableErrorFields{.kind = Kind::BadValue, .text = std::move(column), .detail = std::move(why)};
}

// row is the number of rows to be added, not an index, and nrow the count before the addition. An
// empty why selects the shorter message, as when the sum itself would overflow.
WriteTableError WriteTableError::rows_not_storable(std::uint64_t n, std::uint64_t nrow, std::string why) {
  return WriteTableErrorFields{.kind = Kind::RowsNotStorable, .row = n, .nrow = nrow, .detail = std::move(why)};
}

// The two counts have the same type, so swapping them would compile and yield a wrong message: the
// count found on disk goes to row, the one last synced to nrow.
WriteTableError WriteTableError::changed_on_disk(std::string path, std::uint64_t disk_nrow,
                                                 std::uint64_t synced_nrow) {
  return WriteTableErrorFields{.kind = Kind::ChangedOnDisk, .row = disk_nrow, .nrow = synced_nrow,
                               .text = std::move(path)};
}

namespace {

// Gives an empty string for a missing cause, so that message() can format an error whose cause was
// not set.
std::string cause_text(const std::shared_ptr<const WriteCause>& cause) {
  return cause ? message_of(*cause) : std::string();
}

}  // namespace

// Memory answers directly, while Storage and Lower depend on what their cause reports. The test of
// the pointer has to precede the dereference. NoRoom gives false although message() formats it
// like Memory, since it stands for lack of disk room.
bool WriteTableError::memory_refused() const {
  if (kind == Kind::Memory) return true;
  return (kind == Kind::Storage || kind == Kind::Lower) && cause && storage::memory_refused_of(*cause);
}

// Each listed case returns, so the plain text after the switch is reached just for a kind that has
// no case here. A new kind needs a case of its own if it uses more than text.
std::string WriteTableError::message() const {
  switch (kind) {
    case Kind::RowOutOfRange:
      return fmt::format("row {} is out of range (table has {} rows)", row, nrow);
    case Kind::NoSuchColumn:
      return fmt::format("column {} does not exist", text);
    case Kind::NoDefault:
      return fmt::format("column {} has no default value (fill every cell of array columns)", text);
    case Kind::Create:
      return text;
    case Kind::Storage:
      if (text.empty()) return fmt::format("storage error: {}", cause_text(cause));
      return fmt::format("storage error: {}: {}", text, cause_text(cause));
    case Kind::BadValue:
      return fmt::format("column {}: {}", text, detail);
    case Kind::ChangedOnDisk:
      return fmt::format(
          "table changed on disk: {} has {} rows, but this writer last synced with {}; "
          "reopen it before writing",
          text, row, nrow);
    case Kind::LostManager:
      return fmt::format("storage error: table.dat lost DM sequence {}", row);
    case Kind::NotPatchable:
      return fmt::format("storage error: cannot preserve-rewrite data-manager type {}", text);
    case Kind::NotGrown:
      return fmt::format("storage error: {}: data manager {} could not be grown after its check passed",
                         text, row);
    case Kind::Replaced:
      return fmt::format(
          "storage error: {}: the table was deleted, renamed or replaced since this writer loaded it; "
          "its buffered changes are not written",
          text);
    case Kind::ReplacedByTable:
      return fmt::format(
          "table {}: it was replaced by another table since this handle opened it; open it again to "
          "use the new table (nothing is read from it or written to it through this handle)",
          text);
    case Kind::ChangedByOther:
      return fmt::format(
          "storage error: {}: another writer changed the table since this handle read it; the changes "
          "buffered here are kept, not written (they could overwrite that writer's): reopen the table "
          "in a new process and make them again",
          text);
    case Kind::ChangedUnlocked:
      return fmt::format(
          "storage error: {}: another process changed the table since this handle read it, and the handle "
          "reads without a lock; lock it (lock()) or open the table again to read it as it is now",
          text);
    case Kind::NotReloaded:
      return fmt::format("{}: table changed on disk and could not be reloaded", text);
    case Kind::Lower:
      return cause_text(cause);
    case Kind::RowsNotStorable:
      if (detail.empty()) return fmt::format("cannot add {} rows to a table of {} rows", row, nrow);
      return fmt::format("cannot add {} rows to a table of {} rows: {}", row, nrow, detail);
    case Kind::NoRoom:
    case Kind::Memory:
      return fmt::format("{}: {}", text, detail);
    case Kind::Forked:
      return fmt::format("storage error: {} (its buffered changes are the other process's and are not written "
                         "from here)",
                         datafile::inherited_message(fmt::format("the writer of {}", text)));
  }
  return text;
}

// ------------------------------------------------------ values at the put

Result<RecordValue, WriteTableError> WritableTable::checked_value(std::uint64_t col,
                                                                  std::uint64_t row,
                                                                  RecordValue value) const {
  // The index is tested against both lists because the function goes on to use the description
  // while its callers index the pending cells. Being const, the check changes nothing, so a
  // refused value leaves the table as it was.
  if (col >= pending_.size() || col >= desc_.columns.size()) {
    return WriteTableError::no_such_column("");
  }
  // A put does not extend the table: with nrow_ 10, row 9 is accepted and row 10 refused. Rows
  // have to be added before they are written.
  if (row >= nrow_) return WriteTableError::row_out_of_range(row, nrow_);
  const ColumnDesc& column = desc_.columns[static_cast<std::size_t>(col)];
  Result<RecordValue, tabledesc::FitError> fitted = tabledesc::fit_cell(column, std::move(value), {});
  if (!fitted) {
    return WriteTableError::bad_value(column.name, fmt::format("row {}: {}", row, fitted.error().message()));
  }
  return std::move(*fitted);
}

namespace table {

// The fit of checked_value() for a value that has no row yet: the caller says where the value
// comes from, and the error names the column but no row.
Result<RecordValue, WriteTableError> cell_for_column(const ColumnDesc& column, RecordValue value,
                                                     tabledesc::FitFrom from) {
  Result<RecordValue, tabledesc::FitError> fitted = tabledesc::fit_cell(column, std::move(value), from);
  if (!fitted) return WriteTableError::bad_value(column.name, fitted.error().message());
  return std::move(*fitted);
}

// The counts must be equal; neither a surplus nor a shortfall is trimmed or padded. With given 3
// and asked 5 the error reports both numbers under the column's name.
Result<void, WriteTableError> check_row_count(std::string_view column, std::uint64_t given,
                                              std::uint64_t asked) {
  if (given == asked) return {};
  return WriteTableError::bad_value(std::string(column),
                                    fmt::format("the value gives {} rows, but nrow asks for {}", given, asked));
}

}  // namespace table

// ------------------------------------------------------------- construction

WritableTable WritableTable::create(const std::filesystem::path& path, TableDesc desc) {
  WritableTable t;
  // pending_, dirty_ and stored_names_ run parallel to desc_.columns, one entry per column at the
  // same index. addcol() and removecols() keep them in step, and the edits below index them with
  // one column number. These loops have to read desc before it is moved into the writer.
  for (const ColumnDesc& column : desc.columns) t.pending_.push_back(std::make_shared<PendingColumn>(column));
  t.dirty_.assign(desc.columns.size(), 0);
  for (const ColumnDesc& column : desc.columns) t.stored_names_.emplace_back(column.name);
  t.desc_ = std::move(desc);
  t.path_ = table::absolute_dir(path);
  // Mode nolock attaches nothing, so there is no handle to keep and nothing
  // that could fail.
  t.lock_options_ = LockOptions::no_lock();
  return t;
}

Result<WritableTable, WriteTableError> WritableTable::create_with_lock(const std::filesystem::path& path,
                                                                       TableDesc desc,
                                                                       const LockOptions& options) {
  const LockOptions mapped = mapped_lock_options(options);
  // create() has made path_ absolute, and the lock is attached to that path. Should attaching
  // fail, the early return destroys t, whose hold flags are not set yet, so its destructor has no
  // hold to let go.
  WritableTable t = create(path, std::move(desc));
  QV_ASSIGN_OR_RETURN(table::WriteLockAttach attached,
                      table::attach_write_lock(t.path_, options.interval_s, mapped.mode, true));
  t.lock_ = std::move(attached.handle);
  t.permanent_lock_ = std::exchange(attached.permanent, false);  // its hold is the writer's now
  t.lock_options_ = mapped;
  return t;
}

// The flags for holds and the slot are exchanged for false, not copied: otherwise the destructor
// of the moved-from writer would let go of holds that now belong to this one. The plain counters
// are just copied, so a moved-from writer still shows its old row count and is fit for destruction
// or assignment, not for use.
WritableTable::WritableTable(WritableTable&& other) noexcept
    : path_(std::move(other.path_)),
      desc_(std::move(other.desc_)),
      pending_(std::move(other.pending_)),
      slice_source_(std::move(other.slice_source_)),
      dirty_(std::move(other.dirty_)),
      stored_names_(std::move(other.stored_names_)),
      nrow_(other.nrow_),
      synced_nrow_(other.synced_nrow_),
      rows_removed_(other.rows_removed_),
      low_nrow_(other.low_nrow_),
      removed_(std::move(other.removed_)),
      rewrite_count_(other.rewrite_count_),
      lock_(std::move(other.lock_)),
      lock_options_(other.lock_options_),
      desc_changed_(other.desc_changed_),
      permanent_lock_(std::exchange(other.permanent_lock_, false)),
      dir_id_(other.dir_id_),
      dat_id_(other.dat_id_),
      synced_counter_(other.synced_counter_),
      loaded_counter_(other.loaded_counter_),
      writer_(other.writer_),
      slot_(std::move(other.slot_)),
      slot_held_(std::exchange(other.slot_held_, false)),
      owns_write_(std::exchange(other.owns_write_, false)),
      read_hold_(std::exchange(other.read_hold_, false)) {}

WritableTable& WritableTable::operator=(WritableTable&& other) noexcept {
  // Without this test a self-assignment would give up the writer's own holds and then carry on as
  // if it still had them.
  if (this != &other) {
    // The old holds have to go before lock_ is overwritten, because they are released through that
    // handle; afterwards it refers to the other writer's lock.
    let_go_holds();
    give_slot();
    path_ = std::move(other.path_);
    desc_ = std::move(other.desc_);
    pending_ = std::move(other.pending_);
    slice_source_ = std::move(other.slice_source_);
    dirty_ = std::move(other.dirty_);
    stored_names_ = std::move(other.stored_names_);
    nrow_ = other.nrow_;
    synced_nrow_ = other.synced_nrow_;
    rows_removed_ = other.rows_removed_;
    low_nrow_ = other.low_nrow_;
    removed_ = std::move(other.removed_);
    rewrite_count_ = other.rewrite_count_;
    lock_ = std::move(other.lock_);
    lock_options_ = other.lock_options_;
    desc_changed_ = other.desc_changed_;
    permanent_lock_ = std::exchange(other.permanent_lock_, false);
    dir_id_ = other.dir_id_;
    dat_id_ = other.dat_id_;
    synced_counter_ = other.synced_counter_;
    loaded_counter_ = other.loaded_counter_;
    give_slot();
    writer_ = other.writer_;
    slot_ = std::move(other.slot_);
    slot_held_ = std::exchange(other.slot_held_, false);
    owns_write_ = std::exchange(other.owns_write_, false);
    read_hold_ = std::exchange(other.read_hold_, false);
  }
  return *this;
}

WritableTable::~WritableTable() {
  let_go_holds();
  give_slot();
}

// The flag is cleared before anything can fail, so a second call does nothing and the hold is not
// let go twice. Being noexcept and called from the destructor, it has nobody to report to, hence
// the discarded results.
void WritableTable::release_permanent_lock() noexcept {
  if (!permanent_lock_) return;
  permanent_lock_ = false;
  if (!lock_) return;
  auto locked = lock_->lock();
  // A mutex left unusable by another holder: nothing can be released safely.
  if (!locked) return;
  // This writer's hold alone: the lock stays while another holder of the
  // process holds it.
  (void)(*locked)->let_go(true);
}

// Both flags are taken and cleared before the early return, so this too can be repeated without
// effect. release_permanent_lock() runs as a call of its own and its guard on the mutex ends with
// it; taking the mutex here while that guard was alive would make this thread wait for itself.
void WritableTable::let_go_holds() noexcept {
  release_permanent_lock();
  const bool wrote = std::exchange(owns_write_, false);
  const bool read = std::exchange(read_hold_, false);
  if (!lock_ || (!wrote && !read)) return;
  auto locked = lock_->lock();
  if (!locked) return;
  // The argument selects the kind of hold, true for write and false for read. A writer with a
  // permanent lock and a write hold lets go of two write holds in all, one for each flag.
  if (wrote) (void)(*locked)->let_go(true);
  if (read) (void)(*locked)->let_go(false);
}

// ------------------------------------------------------------------- edits

std::shared_ptr<const PendingColumn> WritableTable::shared_pending(std::uint64_t col) const {
  if (col >= pending_.size()) return nullptr;
  const std::shared_ptr<PendingColumn>& cells = pending_[static_cast<std::size_t>(col)];
  // The buffers are settled before the column is handed out. The returned pointer raises the use
  // count, and that makes changing() copy the column at the next edit instead of altering what the
  // reader sees. An index past the end gives null, not an error.
  cells->written.settle();
  cells->loaded.settle();
  return cells;
}

// Copy on write: edits get their column here, not straight from pending_. The reference belongs to
// the current entry of pending_, so one obtained before the call may refer to cells that are no
// longer the writer's. There is no bounds check; callers test the index first.
PendingColumn& WritableTable::changing(std::size_t col) {
  std::shared_ptr<PendingColumn>& cells = pending_[col];
  // pending_ itself accounts for one use. With one reader the count is 2: the writer moves to a
  // copy whose count is 1, and the reader's cells stay unchanged until it drops them.
  if (cells.use_count() > 1) {
    // A read under way holds these cells: it keeps them as they are.
    cells = std::make_shared<PendingColumn>(*cells);
  } else {
    // The last read that held them read them before it let them go.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *cells;
}

// Discards the written cells and reports whether it did. False means nothing changed: a bad index,
// no written cells, or slices still pending. The loaded cells and the dirty mark are left as they
// are.
bool WritableTable::take_written(std::uint64_t col) {
  if (col >= pending_.size()) return false;
  // This reference is for the tests alone. changing() may put a copy into pending_, after which it
  // would refer to the old column.
  const PendingColumn& now = *pending_[static_cast<std::size_t>(col)];
  if (now.written.empty() || !now.slices.empty()) return false;
  // A fresh column of cells, so that what the taken ones held is let go too.
  changing(static_cast<std::size_t>(col)).written = BufferedCells(desc_.columns[static_cast<std::size_t>(col)]);
  return true;
}

void WritableTable::clear_pending(std::size_t col) {
  std::shared_ptr<PendingColumn>& cells = pending_[col];
  // changing() would copy the cells merely to have them cleared, so a shared column is replaced by
  // an empty one built from its description, and the reader keeps the old one. Both branches leave
  // the writer with an empty column. The caller must pass a valid index.
  if (cells.use_count() > 1) {
    cells = std::make_shared<PendingColumn>(desc_.columns[col]);
    return;
  }
  cells->clear();
}

// The results follow the order of cols and hold pointers into desc_ and pending_, so they must be
// used before the columns or their pending cells change. A null slices pointer stands for a column
// without slices. The indexes are not checked.
std::vector<ColumnEdits> WritableTable::column_edits(const std::vector<std::size_t>& cols) const {
  std::vector<ColumnEdits> out;
  out.reserve(cols.size());
  for (std::size_t col : cols) {
    const PendingSlices& slices = pending_[col]->slices;
    out.push_back(ColumnEdits{&desc_.columns[col], pending_cells(col), slices.empty() ? nullptr : &slices});
  }
  return out;
}

Result<void, WriteTableError> WritableTable::putcell(std::uint64_t col, std::uint64_t row,
                                                     RecordValue value) {
  // Checking comes first, so a refused value neither copies a shared column nor touches a buffer.
  QV_ASSIGN_OR_RETURN(RecordValue checked, checked_value(col, row, std::move(value)));
  PendingColumn& pending = changing(static_cast<std::size_t>(col));
  pending.written.put(row, std::move(checked));
  // A row is kept in one buffer at a time: the loaded copy is stale once a written cell exists.
  // The ranges are half open, so row to row + 1 is a single row.
  if (!pending.loaded.empty()) pending.loaded.erase(row, row + 1);
  // A whole cell put replaces the slices written into it before.
  pending.slices.erase(row, row + 1);
  dirty_[static_cast<std::size_t>(col)] = 1;
  return {};
}

// Stops at the first refused value and keeps the cells put before it. With 10 rows, start 8 and
// three values, rows 8 and 9 are stored and row 10 returns the error. putcol_cells() differs: it
// refuses the whole run.
Result<void, WriteTableError> WritableTable::putcol(std::uint64_t col, std::uint64_t start,
                                                    const std::vector<RecordValue>& values) {
  for (std::size_t value_idx = 0; value_idx < values.size(); ++value_idx) {
    QV_TRY(putcell(col, start + value_idx, values[value_idx]));
  }
  return {};
}

// Stores a run of cells from raw bytes. There are three outcomes: true when the run is stored,
// false when this column or shape can't take bytes and the caller has to put the values another
// way, and an error for a bad column or row.
Result<bool, WriteTableError> WritableTable::putcol_cells(std::uint64_t col, std::uint64_t start,
                                                          std::uint64_t count, RunBytes bytes,
                                                          const std::vector<std::uint32_t>& cell_shape) {
  if (col >= pending_.size() || col >= desc_.columns.size()) return WriteTableError::no_such_column("");
  if (!pending_[static_cast<std::size_t>(col)]->written.columnar()) return false;
  PendingColumn& pending = changing(static_cast<std::size_t>(col));
  // A row past the end refuses the whole put: nothing is stored.
  const std::uint64_t fit = start >= nrow_ ? 0 : std::min(count, nrow_ - start);
  // With 10 rows, start 8 and count 5, fit is 2 and the error names row 10, the first that does
  // not exist. Subtracting start from nrow_ avoids the sum start + count, which could overflow. A
  // count of 0 passes and changes nothing, even with start past the end.
  if (fit < count) return WriteTableError::row_out_of_range(start + fit, nrow_);
  if (fit > 0) {
    // The loaded cells and slices may be dropped only after the bytes were accepted: on false the
    // older state must still be there for the caller's other way of putting.
    if (!pending.written.put_cells(start, fit, std::move(bytes), cell_shape)) return false;
    pending.loaded.erase(start, start + fit);
    pending.slices.erase(start, start + fit);
    dirty_[static_cast<std::size_t>(col)] = 1;
  }
  return true;
}

// Lets a caller change a written cell in place; null means that there is no such cell or that its
// bytes can't be changed this way. The test for the row comes before changing(), so a miss does
// not copy a shared column.
std::uint8_t* WritableTable::written_cell_to_change(std::uint64_t col, std::uint64_t row) {
  if (col >= pending_.size() || !pending_[static_cast<std::size_t>(col)]->written.contains(row)) return nullptr;
  std::uint8_t* bytes = changing(static_cast<std::size_t>(col)).written.cell_to_change(row);
  // The caller writes through the pointer after this returns, where the writer can't notice it, so
  // the column is marked dirty when the pointer is handed out.
  if (bytes != nullptr) dirty_[static_cast<std::size_t>(col)] = 1;
  return bytes;
}

// Keeps a value read from storage so that it can be served again. It goes through the same check
// as a put but does not mark the column dirty, as it is no change. When a written cell or slice
// covers the row, the value is dropped and the call still succeeds.
Result<void, WriteTableError> WritableTable::load_cell(std::uint64_t col, std::uint64_t row,
                                                       RecordValue value) {
  QV_ASSIGN_OR_RETURN(RecordValue checked, checked_value(col, row, std::move(value)));
  // A written cell of that row is kept, as are the slices written into it
  // (its stored cell is not the cell any more).
  PendingColumn& pending = changing(static_cast<std::size_t>(col));
  if (!pending.written.contains(row) && !pending.slices.contains(row)) pending.loaded.put(row, std::move(checked));
  return {};
}

void WritableTable::putkeyword(std::string_view name, RecordValue value) {
  const std::string dir = path_.string();
  // set fails only on a record that broke its own invariant, which this
  // writer never builds.
  static_cast<void>(desc_.keywords.set(name, table::relativize_subtables(std::move(value), dir)));
}

// Replaces the whole set, so keywords missing from the new record are gone. Unlike putkeyword(),
// it takes table paths as they are given.
void WritableTable::putkeywords(TableRecord keywords) { desc_.keywords = std::move(keywords); }

void WritableTable::removekeyword(std::string_view name) {
  // remove fails only on a record that broke its own invariant (see putkeyword).
  static_cast<void>(desc_.keywords.remove(name));
}

Result<void, WriteTableError> WritableTable::putcolkeyword(std::uint64_t col,
                                                           std::string_view name,
                                                           RecordValue value) {
  if (col >= desc_.columns.size()) return WriteTableError::no_such_column("");
  static_cast<void>(desc_.columns[static_cast<std::size_t>(col)].keywords.set(name, std::move(value)));
  // A keyword changes the description and no cell, so dirty_ would not show it; this flag records
  // it separately.
  desc_changed_ = true;
  return {};
}

Result<void, WriteTableError> WritableTable::removecolkeyword(std::uint64_t col,
                                                             std::string_view name) {
  if (col >= desc_.columns.size()) return WriteTableError::no_such_column("");
  static_cast<void>(desc_.columns[static_cast<std::size_t>(col)].keywords.remove(name));
  desc_changed_ = true;
  return {};
}

void WritableTable::addcol(ColumnDesc column) {
  desc_.columns.push_back(std::move(column));
  // The pending column is built from the stored description, because column was moved from on the
  // line above.
  pending_.push_back(std::make_shared<PendingColumn>(desc_.columns.back()));
  dirty_.push_back(0);
  // Not on disk yet, even when a removed column had the same name.
  stored_names_.emplace_back(std::nullopt);
}

void WritableTable::removecol(std::uint64_t col) { removecols(std::span<const std::uint64_t>(&col, 1)); }

// The indexes refer to the numbering before the call, so a caller need not correct them for
// columns removed along with them. Order and repeats don't matter and indexes past the end are
// ignored: from A, B, C, D the list 3, 1, 3 leaves A and C.
void WritableTable::removecols(std::span<const std::uint64_t> cols) {
  // Sized before desc_.columns shrinks. That list is compacted first, so the later ones have to go
  // by these marks and not by its new size.
  std::vector<bool> gone(desc_.columns.size());
  for (const std::uint64_t col : cols) {
    if (col < gone.size()) gone[static_cast<std::size_t>(col)] = true;
  }
  // The lists run alongside the columns; each keeps the entries of the
  // columns that stay, in order.
  const auto keep_staying = [&gone](auto& list) {
    std::size_t kept = 0;
    for (std::size_t col = 0; col < list.size(); ++col) {
      if (col < gone.size() && gone[col]) continue;
      // The test avoids moving an entry onto itself, which could empty it; that would happen for
      // the entries ahead of the first removed column.
      if (kept != col) list[kept] = std::move(list[col]);
      ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  };
  keep_staying(desc_.columns);
  keep_staying(pending_);
  keep_staying(dirty_);
  keep_staying(stored_names_);
}

Result<void, WriteTableError> WritableTable::renamecol(std::string_view old_name,
                                                       std::string new_name) {
  for (ColumnDesc& column : desc_.columns) {
    if (column.name == old_name) {
      // Only the description changes. The column keeps its index, its pending cells and its entry
      // in stored_names_, which still gives the name it has on disk.
      column.name = std::move(new_name);
      return {};
    }
  }
  return WriteTableError::no_such_column(std::string(old_name));
}

Result<void, WriteTableError> WritableTable::add_columns(std::vector<ColumnDesc> columns, std::string_view operation) {
  // Room is asked for the whole set at once, with nrow_ default cells per column, before the first
  // is added. A refusal therefore leaves no column half of the way in.
  if (std::optional<std::string> refused = table::disk_room_refusal(path_, columns, nrow_, "default cells")) {
    return WriteTableError(WriteTableErrorFields{.kind = WriteTableError::Kind::NoRoom,
                                                 .text = std::string(operation), .detail = std::move(*refused)});
  }
  for (ColumnDesc& column : columns) addcol(std::move(column));
  return {};
}

// The checks run before nrow_ is changed at the end, so a refusal leaves the table as it was.
Result<void, WriteTableError> WritableTable::add_rows(std::uint64_t n) {
  // Written as a subtraction because nrow_ + n could wrap round to a small number and pass the
  // later limits. With nrow_ 10, an n of UINT64_MAX - 9 is refused and UINT64_MAX - 10 goes on to
  // the next check.
  if (n > UINT64_MAX - nrow_) return WriteTableError::rows_not_storable(n, nrow_, "");
  const std::uint64_t want = nrow_ + n;
  if (want > storage::kMaxTableRows) {
    return WriteTableError::rows_not_storable(
        n, nrow_, fmt::format("a table holds at most {} rows", storage::kMaxTableRows));
  }
  // A column's storage manager may address fewer rows than a table can hold, so the tightest limit
  // among the columns decides. A type without an entry sets no limit here.
  for (const ColumnDesc& column : desc_.columns) {
    const table::StorageManagerOps* ops = table::find_storage_manager(column.data_manager_type);
    if (ops != nullptr && want > ops->max_rows) {
      return WriteTableError::rows_not_storable(
          n, nrow_, fmt::format("column {} ({}) addresses at most {} rows", column.name,
                                column.data_manager_type, ops->max_rows));
    }
  }
  // The rows past those on disk are what the next flush adds to the files.
  const std::uint64_t on_disk = std::min(synced_nrow_.value_or(0), low_nrow_);
  // With 100 rows synced, low_nrow_ 60, nrow_ 80 and n 30, want is 110 and on_disk 60, so room is
  // asked for 50 rows: those cut off below 100 count as new again. A writer not yet synced counts
  // all its rows. The inner min keeps the difference from wrapping.
  const std::uint64_t new_rows = want - std::min(want, on_disk);
  if (std::optional<std::string> refused = table::disk_room_refusal(path_, desc_.columns, new_rows, "cells")) {
    return WriteTableError::rows_not_storable(n, nrow_, std::move(*refused));
  }
  nrow_ = want;
  return {};
}

void WritableTable::set_nrow(std::uint64_t nrow) {
  // Cells past the new end must go, or rows added later would show the old values. low_nrow_
  // remembers how far the table shrank: from 10 rows to 4 and back to 8, it stays 4, so rows 4 to
  // 7 count as new and not as the disk's. Growing just sets the count, without the limits
  // add_rows() checks.
  if (nrow < nrow_) {
    for (std::size_t col = 0; col < pending_.size(); ++col) {
      PendingColumn& column = changing(col);
      column.written.erase(nrow, UINT64_MAX);
      column.loaded.erase(nrow, UINT64_MAX);
      column.slices.erase(nrow, UINT64_MAX);
    }
    low_nrow_ = std::min(low_nrow_, nrow);
    removed_.end = std::min(removed_.end, nrow);
  }
  nrow_ = nrow;
}

std::uint64_t WritableTable::stored_row(std::uint64_t row) const {
  // Finds the disk row that a current row reads. With disk rows 2 and 5 removed, gone[i] - i is 2
  // and 4: row 1 stays 1, row 3 passes one entry and gives 4, row 4 passes both and gives 6. The
  // list must be ascending without repeats. The end of the stored rows is not checked here;
  // drop_rows() compares with it first.
  const std::vector<std::uint64_t>& gone = removed_.gone;
  if (!removed_.active || row < low_nrow_ || gone.empty()) return row;
  // gone[i] - i, the rows that stay before the i-th removed one, never
  // falls: the removed rows at or before row + k are the first k of them
  // for the k whose prefix that count reaches.
  std::size_t lo = 0;
  std::size_t hi = gone.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (gone[mid] - mid <= row) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return row + lo;
}

// Removes rows given by their current numbers, in any order; repeats and numbers past the end are
// dropped. What follows relies on a sorted list without repeats: the buffers, the map and the new
// count must agree on the same rows.
void WritableTable::drop_rows(const std::vector<std::uint64_t>& rows, std::uint64_t disk_nrow) {
  if (rows.empty() || desc_.columns.empty()) return;
  std::vector<std::uint64_t> gone;
  gone.reserve(rows.size());
  for (std::uint64_t row : rows) {
    if (row < nrow_) gone.push_back(row);
  }
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  if (gone.empty()) return;
  for (std::size_t col = 0; col < pending_.size(); ++col) {
    PendingColumn& column = changing(col);
    column.written.remove_rows(gone);
    column.loaded.remove_rows(gone);
    // A row's slices stay over its stored cell, which the map below keeps
    // it reading.
    column.slices.remove_rows(gone);
  }
  // The removed rows that read a stored cell, as disk rows (by the map as
  // it was), join the map; the rows that read one end that many earlier.
  const std::uint64_t stored_end = stored_view_end(disk_nrow);
  // stored_row() rises with its argument, so this list comes out sorted, as std::merge needs. It
  // also skips disk rows already in the map, so the merged list has no repeats.
  std::vector<std::uint64_t> disk_gone;
  for (std::uint64_t row : gone) {
    if (row < stored_end) disk_gone.push_back(stored_row(row));
  }
  std::vector<std::uint64_t> merged;
  merged.reserve(removed_.gone.size() + disk_gone.size());
  std::merge(removed_.gone.begin(), removed_.gone.end(), disk_gone.begin(), disk_gone.end(),
             std::back_inserter(merged));
  // Replaced only after the loop above, since stored_row() reads the old map. Example: gone is 2
  // and 5, stored_end is 6 and current row 3 is dropped. That row reads disk row 4, so the map
  // becomes 2, 4, 5 and its end 5.
  removed_.gone = std::move(merged);
  removed_.end = stored_end - disk_gone.size();
  removed_.active = true;
  // Reduced by the filtered list, not by the size of the argument, which may hold repeats or rows
  // that don't exist.
  nrow_ -= gone.size();
  rows_removed_ = true;
  // From the first removed row on, a row reads the stored cell of another
  // disk row (the map above), its pending cell or the default.
  low_nrow_ = std::min(low_nrow_, gone.front());
}

// ------------------------------------------------------------ subtables

namespace table {

RecordValue relativize_subtables(RecordValue value, std::optional<std::string_view> dir) {
  // Records are walked recursively, so a table reference nested at any depth is rewritten as well.
  // Values that are neither records nor table references come back unchanged.
  if (TableRecord* record = value.as_record()) {
    for (RecordValue& field : record->values) field = relativize_subtables(std::move(field), dir);
    return value;
  }
  const TableRef* ref = value.as_table();
  // Without a directory there is nothing to be relative to, and a path not starting with a slash
  // is left alone, so running this twice does no harm.
  if (ref == nullptr || ref->path.empty() || ref->path[0] != '/' || !dir) return value;
  const std::string d(*dir);
  // The slash keeps a sibling with a longer name from matching: for /data/obs, the path /data/obs2
  // is not inside.
  const std::string inside = d + "/";
  // For /data/obs, the path /data/obs/ANT becomes ././ANT. This has to be tested before the parent
  // directory, which is a prefix of the same path and would turn it into ./obs/ANT.
  if (ref->path.starts_with(inside)) {
    return RecordValue(TableRef{"././" + ref->path.substr(inside.size())});
  }
  // The directory that holds the table, when the table is not the root.
  const std::size_t slash = d.find_last_of('/');
  // The second condition excludes a directory that ends in a slash, such as the root, as it leaves
  // no last name to strip.
  if (slash != std::string::npos && slash + 1 < d.size()) {
    // For a table right under the root the parent is "/" itself, not "//".
    const std::string beside = d.substr(0, slash + 1);
    // For /data/obs, the path /data/cal becomes ./cal, one dot pair fewer than for a table inside.
    // For /obs the prefix is the root's slash, so /cal also gives ./cal. A path elsewhere stays
    // absolute.
    if (ref->path.starts_with(beside)) {
      return RecordValue(TableRef{"./" + ref->path.substr(beside.size())});
    }
  }
  return value;
}

}  // namespace table
}  // namespace qv
