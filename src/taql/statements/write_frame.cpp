// The shared frame of the statements other than SELECT (see write_frame.h).
#include "taql/statements/write_frame.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include "datafile/leftovers.h"
#include "table/create.h"
#include "opendir/registry.h"
#include "table/store.h"
#include "taql/statements/select.h"
#include "taql/syntax/token.h"
#include "taql/values/value.h"
#include "util/format.h"
#include "util/numeric.h"

namespace qv::taql {

namespace fs = std::filesystem;

namespace {

std::string shape_text(const std::vector<std::uint32_t>& shape) {
  return debug_list(shape, [](std::uint32_t n) { return std::to_string(n); });
}

bool is_number_kind(const RecordValue& v) {
  using K = RecordValue::Kind;
  const K k = v.kind();
  return k == K::Bool || (k >= K::UChar && k <= K::Int64) || k == K::Float || k == K::Double;
}

// A number's text in a String cell, as TaQL writes numbers as text.
RecordValue as_text(RecordValue v) {
  if (!is_number_kind(v)) return v;
  return RecordValue(stringify(cell_value(v)));
}

}  // namespace

Result<const table::Table*, TaqlError> resolve_table(const NamedTable& ref, CallerTables tables,
                                                     std::optional<table::Table>& holder) {
  if (ref.kind == NamedTable::Kind::Table) {
    if (ref.n == 0 || ref.n > tables.size()) return TaqlError::table_index(ref.n);
    return tables[static_cast<std::size_t>(ref.n - 1)];
  }
  holder.reset();
  auto opened = table::Table::open(ref.path);
  if (!opened) {
    return TaqlError::failed(fmt::format("cannot open table {}", ref.path), std::move(opened).error());
  }
  holder.emplace(std::move(*opened));
  return &*holder;
}

Result<std::vector<std::uint64_t>, TaqlError> selected_rows(EvalCtx& ctx, const Tail& tail) {
  std::vector<std::uint64_t> rows;
  const std::uint64_t nrow = ctx.table().nrow();
  if (tail.where_) {
    QV_TRY(where_rows(ctx, *tail.where_, rows));
  } else {
    rows.reserve(static_cast<std::size_t>(nrow));
    for (std::uint64_t row = 0; row < nrow; ++row) rows.push_back(row);
  }
  if (!tail.orderby.empty()) QV_TRY(sort_rows(ctx, rows, tail.orderby));
  if (tail.offset) {
    const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*tail.offset, 0)),
                                           rows.size());
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (tail.limit) {
    const auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(*tail.limit, 0));
    if (m < rows.size()) rows.resize(static_cast<std::size_t>(m));
  }
  return rows;
}

Result<RecordValue, TaqlError> value_for_column(std::string_view stmt, const ColumnDesc& column,
                                                RecordValue value, const RecordValue* current, std::uint64_t row) {
  const auto refused = [&](const std::string& why) { return value_refused(stmt, column, row, why); };
  const bool complex_column = column.data_type == DataType::Complex || column.data_type == DataType::DComplex;
  if (!column.kind.is_array()) {
    if (complex_column && value.as_array() != nullptr) {
      // A two-number list is how TaQL spells a complex value; storing it as
      // re+im would guess at what a list means, so it is refused.
      return refused(fmt::format("TaQL carries a complex value as a list of two numbers [real, imaginary]; it "
                                 "cannot be stored in a {} column",
                                 column.data_type.name()));
    } else if (column.data_type == DataType::String) {
      value = as_text(std::move(value));
    }
  } else if (ArrayValue* array = value.as_array()) {
    // A list (one axis) has no shape of its own: the cell keeps the shape of
    // the cell it replaces when the counts agree, else takes the column's
    // fixed shape, else is one axis.  A value of more axes (another column's
    // cell) keeps its own shape, which a fixed shape must match: laying its
    // elements out in another shape would store a different array.
    const bool list = array->shape.size() <= 1;
    if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) {
      std::vector<std::uint32_t> shape;
      for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
        shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
      }
      if (!list && array->shape != shape) {
        return refused(fmt::format("a cell of shape {} does not fit the cell shape {}", shape_text(array->shape),
                                   shape_text(shape)));
      }
      if (shape_product(shape) != array->size()) {
        return refused(fmt::format("{} values do not fit the cell shape {}", array->size(), shape_text(shape)));
      }
      array->shape = std::move(shape);
    } else if (const ArrayValue* cell = current != nullptr ? current->as_array() : nullptr;
               list && cell != nullptr && cell->size() == array->size()) {
      array->shape = cell->shape;
    }
    if (column.data_type == DataType::String && array->data.kind() != ArrayData::String) {
      std::vector<std::string> texts;
      texts.reserve(static_cast<std::size_t>(array->size()));
          for (const RecordValue& e : array->elements()) {
        if (!is_number_kind(e)) break;
        texts.push_back(stringify(cell_value(e)));
      }
      if (texts.size() == array->size()) array->data = ArrayData(std::move(texts));
    }
  }
  auto fitted = tabledesc::fit_cell(column, std::move(value), kTaqlFit);
  if (!fitted) return refused(fitted.error().message());
  return std::move(*fitted);
}

TaqlError value_refused(std::string_view stmt, const ColumnDesc& column, std::uint64_t row, std::string_view why) {
  return TaqlError::eval(fmt::format("{}: column {}: row {}: {}", stmt, column.name, row, why));
}

TaqlTable empty_table() { return TaqlTable{}; }

// ---------------------------------------------------------------------------
// WriteHold

Result<std::unique_ptr<WriteHold>, TaqlError> WriteHold::take(const table::StoresHeld& held, const fs::path& dir,
                                                               bool open_table) {
  std::unique_ptr<WriteHold> hold(new WriteHold());
  const fs::path abs = table::absolute_dir(dir);
  hold->dir_ = abs;
  const std::string where = abs.string();
  // The slot before table.lock: no other writer of this process writes the
  // directory until the statement ends.
  hold->owner_ = lockfile::WriterSlot::new_owner();
  hold->slot_ = table::take_writer_slot(held, abs, hold->owner_);
  if (hold->slot_.interrupted()) {
    return TaqlError::failed(fmt::format("cannot lock table {}", where),
                             LockFileError::refused(LockFileErrorKind::Interrupted, where, true));
  }
  auto attached = table::attach_write_lock(abs, 5, LockMode::User, true);
  if (!attached) return TaqlError::failed(fmt::format("cannot lock table {}", where), std::move(attached).error());
  hold->lock_ = std::move(attached->handle);
  if (hold->lock_) {
    auto locked = hold->lock_->lock();
    if (!locked) return TaqlError::failed(fmt::format("cannot lock table {}", where), std::move(locked).error());
    LockFile& file = **locked;
    // A holder of its own also where another holder of this process keeps
    // the write lock: that one's unlock leaves it with the statement.
    auto granted = file.take(true, 0);
    if (!granted) return TaqlError::failed(fmt::format("cannot lock table {}", where), std::move(granted).error());
    if (!*granted) return TaqlError::eval(fmt::format("cannot lock table {}: gave up waiting", where));
    hold->held_ = true;
  }
  // What dead writers left beside the table and in it.
  datafile::sweep_table_leftovers(abs);
  if (!open_table) return hold;
  // Opened after the lock is held: what another process wrote is in it.
  auto opened = table::Table::open(abs);
  if (!opened) return TaqlError::failed(fmt::format("cannot open table {}", where), std::move(opened).error());
  hold->fresh_.emplace(std::move(*opened));
  const table::Table& fresh = *hold->fresh_;
  if (hold->held_) {
    // The writer shares the lock file: its flush holds the lock beside the
    // statement, writes the synchronisation record and lets its hold go.
    auto writable = WritableTable::create_with_lock(abs, fresh.desc(), LockOptions{5, 0, LockMode::User, 0});
    if (!writable) return TaqlError::failed(fmt::format("cannot edit table {}", where), std::move(writable).error());
    hold->writable_.emplace(std::move(*writable));
  } else {
    // No lock file to hold.
    hold->writable_.emplace(WritableTable::create(abs, fresh.desc()));
  }
  hold->writable_->share_writer_owner(hold->owner_);
  hold->writable_->load_nrow(fresh.nrow());
  return hold;
}

Result<void, TaqlError> WriteHold::flush(const table::StagedCells* staged) {
  auto flushed = staged != nullptr ? writable_->flush(*staged) : writable_->flush();
  // The writer flushes under the lock this hold took and leaves it held (it
  // writes the synchronisation record and commits first): the hold gives it
  // up, when the flush fails as well.  Left held, the lock would stay with
  // this process for as long as any handle keeps table.lock open.
  give_up();
  if (!flushed) return TaqlError(std::move(flushed).error());
  return {};
}

Result<void, TaqlError> WriteHold::replace(TableDesc desc, const std::vector<std::vector<RecordValue>>& values,
                                           std::uint64_t nrow, const table::EncodedColumns* encoded,
                                           const StreamedColumns* streamed, datafile::OpRecorder* recorder) {
  const fs::path& dir = dir_;
  writable_.reset();
  fresh_.reset();  // its mappings must not outlive the files they map
  // A whole flush of the directory: no open or copy of this process reads
  // it half replaced.
  const std::optional<flushgate::Gate::Span> span = flushgate::gate(dir)->flushing();
  if (!span) {
    return TaqlError::failed(fmt::format("cannot lock table {}", dir.string()),
                             LockFileError::refused(LockFileErrorKind::Interrupted, dir.string(), true));
  }
  auto created = encoded != nullptr ? table::create_table_encoded(dir, desc, values, *encoded, nrow,
                                                                 datafile::Durability::Synced, streamed, recorder)
                                    : table::create_table(dir, desc, values, nrow, datafile::Durability::Synced,
                                                          recorder);
  if (!created) return TaqlError(WriteTableError(std::move(created).error()));
  if (lock_) {
    // The synchronisation record tells every other user of the table that it
    // changed and how many rows it has now (a table without columns keeps
    // its row count only here).
    auto locked = lock_->lock();
    if (!locked) return TaqlError::failed(dir.string(), std::move(locked).error());
    LockFile& file = **locked;
    TableSyncData sync;
    std::optional<std::uint32_t> before;
    if (auto info = file.get_info(); info && info->has_value()) {
      sync = std::move(**info);
      before = sync.modify_counter;
      sync.modify_counter += 1;
    } else {
      // A new table: first counters, one per data manager of the description.
      std::set<std::pair<std::string, std::string>> managers;
      for (const ColumnDesc& column : desc.columns) {
        managers.emplace(column.data_manager_type, column.data_manager_group);
      }
      sync.modify_counter = 1;
      sync.table_change_counter = 1;
      sync.dm_counters.assign(managers.size(), 1);
    }
    sync.ncolumn = static_cast<std::int32_t>(desc.columns.size());
    sync.nrrow = nrow;
    auto put = file.put_info(sync);
    if (!put) return TaqlError::failed(dir.string(), std::move(put).error());
    // A table written anew: rows may all have moved.
    file.note_own_change(before, sync.modify_counter, /*rows_kept=*/false);
  }
  give_up();
  return {};
}

void WriteHold::give_up() noexcept {
  if (!lock_ || !std::exchange(held_, false)) return;
  auto locked = lock_->lock();
  if (!locked) return;
  // The statement's hold alone: the lock turns back into the read lock, or
  // stays written, while other holders of this process hold it.
  (void)(*locked)->let_go(true);
}

WriteHold::~WriteHold() {
  writable_.reset();
  fresh_.reset();
  give_up();
  slot_.release();
}

}  // namespace qv::taql
