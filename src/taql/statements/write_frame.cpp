// The shared frame of the statements other than SELECT (see write_frame.h).
#include "taql/statements/write_frame.h"

#include <algorithm>
#include <complex>
#include <set>
#include <type_traits>
#include <utility>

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

using K = RecordValue::Kind;

// The 64-bit integer form of a value: Bool 0/1, integers sign- or
// zero-extended, reals truncated (saturating, NaN 0); other kinds 0.
std::int64_t integer_form(const RecordValue& v) {
  switch (v.kind()) {
    case K::Bool: return *v.get_if<bool>() ? 1 : 0;
    case K::UChar: return *v.get_if<std::uint8_t>();
    case K::Short: return *v.get_if<std::int16_t>();
    case K::UShort: return *v.get_if<std::uint16_t>();
    case K::Int: return *v.get_if<std::int32_t>();
    case K::UInt: return *v.get_if<std::uint32_t>();
    case K::Int64: return *v.get_if<std::int64_t>();
    case K::Float: return numeric::saturating_to_i64(static_cast<double>(*v.get_if<float>()));
    case K::Double: return numeric::saturating_to_i64(*v.get_if<double>());
    default: return 0;
  }
}

bool is_integer_kind(K k) { return k >= K::UChar && k <= K::Int64; }

// The real form: Bool 1/0, integers converted, reals as they are; other kinds 0.
double real_form(const RecordValue& v) {
  if (const float* f = v.get_if<float>()) return static_cast<double>(*f);
  if (const double* d = v.get_if<double>()) return *d;
  if (v.is<bool>() || is_integer_kind(v.kind())) return static_cast<double>(integer_form(v));
  return 0.0;
}

std::complex<double> complex_form(const RecordValue& v) {
  if (const auto* c = v.get_if<std::complex<float>>()) return {c->real(), c->imag()};
  if (const auto* c = v.get_if<std::complex<double>>()) return *c;
  return {real_form(v), 0.0};
}

std::string shape_text(const std::vector<std::uint32_t>& shape) {
  return debug_list(shape, [](std::uint32_t n) { return std::to_string(n); });
}

// The elements of `array` converted to the element type `type`.
std::optional<ArrayData> converted_elements(const ArrayValue& array, DataType type) {
  std::optional<ArrayData> out = ArrayData::empty_of(type);
  if (!out) return std::nullopt;
  if (out->kind() == array.data.kind()) return array.data;
  const DataType element = out->element_type();
  std::visit(
      [&](auto& list) {
        using T = typename std::decay_t<decltype(list)>::value_type;
        using Stored = std::conditional_t<std::is_same_v<T, BoolElem>, bool, T>;
        list.reserve(static_cast<std::size_t>(array.size()));
        for (RecordValue& e : array.elements()) {
          const RecordValue c = coerce_to(std::move(e), element);
          const Stored* v = c.get_if<Stored>();
          list.push_back(v != nullptr ? T(*v) : T{});
        }
      },
      static_cast<ArrayDataVariant&>(*out));
  return out;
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

Result<std::vector<std::uint64_t>, TaqlError> selected_rows(EvalCtx& ctx, const Tail& tail, std::uint64_t nrow) {
  std::vector<std::uint64_t> rows;
  if (tail.where_ && nrow == ctx.table().nrow() && where_rows_at_once(ctx, *tail.where_, rows)) {
    // done: the condition was evaluated over whole columns
  } else if (tail.where_) {
    for (std::uint64_t row = 0; row < nrow; ++row) {
      QV_ASSIGN_OR_RETURN(const bool keep, condition_holds(ctx.eval_row(*tail.where_, row)));
      if (keep) rows.push_back(row);
    }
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

RecordValue coerce_to(RecordValue value, DataType type) {
  const K kind = value.kind();
  const bool numeric = kind == K::Bool || is_integer_kind(kind) || kind == K::Float || kind == K::Double;
  switch (type) {
    case DataType::Bool:
      if (kind == K::Bool) return value;
      return RecordValue(numeric && integer_form(value) != 0);
    case DataType::UChar: return RecordValue(static_cast<std::uint8_t>(integer_form(value)));
    case DataType::Short: return RecordValue(static_cast<std::int16_t>(integer_form(value)));
    case DataType::UShort: return RecordValue(static_cast<std::uint16_t>(integer_form(value)));
    case DataType::Int: return RecordValue(static_cast<std::int32_t>(integer_form(value)));
    case DataType::UInt: return RecordValue(static_cast<std::uint32_t>(integer_form(value)));
    case DataType::Int64: return RecordValue(integer_form(value));
    case DataType::Float:
      if (const float* f = value.get_if<float>()) return RecordValue(*f);
      return RecordValue(static_cast<float>(real_form(value)));
    case DataType::Double: return RecordValue(real_form(value));
    case DataType::Complex: {
      const std::complex<double> c = (numeric || kind == K::Complex || kind == K::DComplex)
                                         ? complex_form(value) : std::complex<double>();
      return RecordValue(std::complex<float>(static_cast<float>(c.real()), static_cast<float>(c.imag())));
    }
    case DataType::DComplex:
      if (numeric || kind == K::Complex || kind == K::DComplex) return RecordValue(complex_form(value));
      return RecordValue(std::complex<double>());
    case DataType::String:
      if (kind == K::String) return value;
      return RecordValue(stringify(cell_value(value)));
    default:
      return value;
  }
}

Result<RecordValue, TaqlError> value_for_column(std::string_view stmt, const ColumnDesc& column,
                                                RecordValue value, const RecordValue* current) {
  if (!column.kind.is_array()) return coerce_to(std::move(value), column.data_type);
  const ArrayValue* array = value.as_array();
  if (array == nullptr) {
    return TaqlError::eval(fmt::format("{}: column {} holds arrays; cannot store the {} value {}", stmt,
                                       column.name, value.data_type().name(),
                                       value.to_json_string_ctx(std::nullopt)));
  }
  const DataType element = column.data_type == DataType::Char ? DataType(DataType::UChar) : column.data_type;
  std::optional<ArrayData> data = converted_elements(*array, element);
  if (!data) {
    return TaqlError::eval(fmt::format("{}: column {} cannot hold {} arrays", stmt, column.name,
                                       column.data_type.name()));
  }
  std::vector<std::uint32_t> shape = array->shape;
  if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) {
    // The fixed shape, in cell order.
    shape.clear();
    for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
      shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
    }
  } else if (const ArrayValue* cell = current != nullptr ? current->as_array() : nullptr;
             cell != nullptr && cell->size() == array->size()) {
    shape = cell->shape;
  }
  if (shape_product(shape) != array->size()) {
    return TaqlError::eval(fmt::format("{}: column {}: {} values do not fit the cell shape {}", stmt,
                                       column.name, array->size(), shape_text(shape)));
  }
  return RecordValue(ArrayValue{std::move(shape), std::move(*data)});
}

TaqlTable empty_table() { return TaqlTable{}; }

// ---------------------------------------------------------------------------
// WriteHold

Result<std::unique_ptr<WriteHold>, TaqlError> WriteHold::take(const fs::path& dir, bool open_table) {
  std::unique_ptr<WriteHold> hold(new WriteHold());
  const fs::path abs = table::absolute_dir(dir);
  hold->dir_ = abs;
  const std::string where = abs.string();
  // A store of this process with changes of its own holds the directory's
  // writer slot until its flush: it is flushed first when nobody uses it
  // now (when this thread uses it, as a $N input of the statement, it was
  // flushed before the statement ran; another thread's use ends by itself).
  if (const table::StoreRef store = opendir::find_kept<table::Store>(opendir::DirKey::of(abs))) {
    std::unique_lock<std::mutex> idle(store->mutex, std::try_to_lock);
    if (idle.owns_lock() && store->data.dirty) static_cast<void>(table::flush_store_locked(store->data));
  }
  // Then the slot, before table.lock: no other writer of this process writes
  // the directory until the statement ends.
  hold->owner_ = lockfile::WriterSlot::new_owner();
  hold->slot_ = lockfile::SlotHold(lockfile::WriterSlot::of(abs), hold->owner_);
  auto attached = table::attach_write_lock(abs, 5, LockMode::User, true);
  if (!attached) return TaqlError::failed(fmt::format("cannot lock table {}", where), std::move(attached).error());
  hold->lock_ = std::move(attached->handle);
  if (hold->lock_) {
    auto locked = hold->lock_->lock();
    if (!locked) return TaqlError::failed(fmt::format("cannot lock table {}", where), std::move(locked).error());
    LockFile& file = **locked;
    hold->before_ = file.state();
    if (hold->before_ != LockState::Write) {
      auto granted = file.acquire(true, 0);
      if (!granted) return TaqlError::failed(fmt::format("cannot lock table {}", where), std::move(granted).error());
      if (!*granted) return TaqlError::eval(fmt::format("cannot lock table {}: gave up waiting", where));
      hold->held_ = true;
    }
  }
  if (!open_table) return hold;
  // Opened after the lock is held: what another process wrote is in it.
  auto opened = table::Table::open(abs);
  if (!opened) return TaqlError::failed(fmt::format("cannot open table {}", where), std::move(opened).error());
  hold->fresh_.emplace(std::move(*opened));
  const table::Table& fresh = *hold->fresh_;
  if (hold->held_) {
    // The writer shares the lock file: its flush finds the lock held, writes
    // the synchronisation record and gives the lock up.
    auto writable = WritableTable::create_with_lock(abs, fresh.desc(), LockOptions{5, 0, LockMode::User, 0});
    if (!writable) return TaqlError::failed(fmt::format("cannot edit table {}", where), std::move(writable).error());
    hold->writable_.emplace(std::move(*writable));
  } else {
    // Somebody else in this process holds the write lock and keeps it.
    hold->writable_.emplace(WritableTable::create(abs, fresh.desc()));
  }
  hold->writable_->share_writer_owner(hold->owner_);
  hold->writable_->load_nrow(fresh.nrow());
  return hold;
}

Result<void, TaqlError> WriteHold::flush() {
  auto flushed = writable_->flush();
  // The flush gives the lock up, when it fails as well.
  held_ = false;
  give_up();
  if (!flushed) return TaqlError(std::move(flushed).error());
  return {};
}

Result<void, TaqlError> WriteHold::replace(TableDesc desc, const std::vector<std::vector<RecordValue>>& values,
                                           std::uint64_t nrow, const table::EncodedColumns* encoded) {
  const fs::path& dir = dir_;
  writable_.reset();
  fresh_.reset();  // its mappings must not outlive the files they map
  auto created = encoded != nullptr ? table::create_table_encoded(dir, desc, values, *encoded, nrow)
                                    : table::create_table(dir, desc, values, nrow);
  if (!created) return TaqlError(WriteTableError(std::move(created).error()));
  if (lock_) {
    // The synchronisation record tells every other user of the table that it
    // changed and how many rows it has now (a table without columns keeps
    // its row count only here).
    auto locked = lock_->lock();
    if (!locked) return TaqlError::failed(dir.string(), std::move(locked).error());
    LockFile& file = **locked;
    TableSyncData sync;
    if (auto info = file.get_info(); info && info->has_value()) {
      sync = std::move(**info);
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
  }
  give_up();
  return {};
}

void WriteHold::give_up() noexcept {
  if (!lock_) return;
  auto locked = lock_->lock();
  if (!locked) return;
  LockFile& file = **locked;
  if (held_ && file.state() == LockState::Write) {
    if (file.no_lock_file()) {
      file.set_state(LockState::None);
    } else if (auto unlocked = file.main_locker().try_flock(FileLocker::Unlock); unlocked) {
      file.set_state(LockState::None);
    }
  }
  held_ = false;
  // A read lock this process held before comes back when it can at once.
  if (before_ == LockState::Read && file.state() == LockState::None) static_cast<void>(file.acquire(false, 1));
  before_ = LockState::None;
}

WriteHold::~WriteHold() {
  writable_.reset();
  fresh_.reset();
  give_up();
  slot_.release();
}

}  // namespace qv::taql
