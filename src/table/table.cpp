// Opening a read snapshot: the directory's files under its flush gate, the
// row count from table.lock, and the lock the caller's options ask for.
#include "table/table.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "lockfile/layout.h"
#include "lockfile/sync_data.h"
#include "record/subtable.h"
#include "journal/journal.h"
#include "table/storage_manager.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv::table {

namespace fs = std::filesystem;

bool is_tiled_type(std::string_view type) {
  const StorageManagerOps* ops = find_storage_manager(type);
  return ops != nullptr && ops->tiled;
}

fs::path absolute_dir(const fs::path& path) {
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') return fs::path(record::lexical_normalize(text));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return path;
  return fs::path(record::lexical_normalize((cwd / path).native()));
}

std::optional<std::uint64_t> scan_sync_nrrow(std::span<const std::uint8_t> bytes) {
  // The last record is the one in force.
  const auto fields = lockfile::scan_sync_row_fields(bytes);
  if (fields.empty()) return std::nullopt;
  return fields.back().nrow;
}

namespace {

// The modify counter of the record in the whole bytes of a table.lock.
std::optional<std::uint32_t> counter_in(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < lockfile::kSyncBlobAt) return std::nullopt;
  const std::uint32_t len = load_be<std::uint32_t>(bytes.data() + lockfile::kSyncLengthAt);
  if (len == 0 || len > lockfile::kMaxSyncLength || lockfile::kSyncBlobAt + len > bytes.size()) return std::nullopt;
  auto sync = TableSyncData::parse_head(bytes.subspan(lockfile::kSyncBlobAt, len));
  if (!sync) return std::nullopt;
  return sync->modify_counter;
}

// The look at table.lock.
LockLook look(const fs::path& dir) {
  LockLook seen;
  (void)lockfile::posix::with_lock_file(
      dir,
      [&](LockFile& attached) {
        if (auto read = attached.modify_counter(); read) seen.counter = *read;
        seen.writing_here = attached.state() == LockState::Write;
      },
      [&] {
        auto bytes = datafile::read_file(dir / lockfile::kLockFileName);
        if (bytes) seen.counter = counter_in(*bytes);
      });
  return seen;
}

}  // namespace

std::optional<std::uint32_t> lock_sync_counter(const fs::path& dir) { return look(dir).counter; }

LockLook look_at_lock(const fs::path& dir) { return look(dir); }

std::optional<std::uint64_t> lock_sync_nrrow(const fs::path& dir) {
  // Through the attached lock file when there is one: opening table.lock a
  // second time and closing it would drop this process's record locks on it.
  std::optional<std::uint64_t> nrow;
  auto done = lockfile::posix::with_lock_file(
      dir,
      [&](LockFile& attached) {
        auto info = attached.get_info();
        if (info && *info) nrow = (*info)->nrrow;
      },
      [&] {
        auto bytes = datafile::read_file(dir / lockfile::kLockFileName);
        if (bytes) nrow = scan_sync_nrrow(*bytes);
      });
  if (!done) return std::nullopt;
  return nrow;
}

namespace {

// The row count (from table.dat, or from table.lock's synchronisation
// record) and a String column's fixed width (maxlen, from table.dat) size
// every column read, growth and rewrite, as an array column's fixed shape
// sizes the default cell of each new row; one corrupt byte in any of them
// must not make a small table ask for gigabytes.  They are held against what
// the files themselves describe: every data manager serves every row of the
// table, a fixed-width text lies inside one bucket of its file, and the fixed
// shape agrees with the column set's copy of it.
Result<void, TableDatError> check_counts_against_files(const fs::path& dir, TableDirParts& parts) {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> fewest;  // (rows, sequence number)
  for (OpenedManager& opened : parts.managers) {
    if (opened.ops->rows_deferred != nullptr && opened.ops->rows_deferred(opened.files.get())) {
      // Opening does no work in proportion to the rows: checked on first read.
      opened.rows_to_check = parts.dat.nrow;
      continue;
    }
    const std::optional<std::uint64_t> rows = opened.ops->rows_held(opened.files.get());
    if (rows && (!fewest || *rows < fewest->first)) fewest.emplace(*rows, opened.seq);
  }
  if (fewest && parts.dat.nrow > fewest->first) {
    return TableDatError::storage(fmt::format("{}: row count {} exceeds the {} rows held by table.f{}",
                                              dir.string(), parts.dat.nrow, fewest->first,
                                              fewest->second));
  }

  const std::vector<ColumnDesc>& columns = parts.dat.desc.columns;
  const std::vector<table::ColumnInfo>& entries = parts.dat.column_set.columns;
  const std::vector<std::uint64_t> slots = parts.dat.column_set.column_slots();
  for (std::size_t col = 0; col < columns.size() && col < entries.size(); ++col) {
    const ColumnDesc& column = columns[col];
    // A fixed shape sizes the default cell of every new row; table.dat keeps
    // it twice, and the two copies agree in any file written whole.
    const auto& kept = entries[col].shape;
    if (column.kind.is_array() && column.shape && !column.shape->empty() && kept && !kept->empty() &&
        *kept != *column.shape) {
      return TableDatError::storage(
          fmt::format("{}: column {} has the fixed shape [{}] in its description but [{}] in the column set",
                      dir.string(), column.name, fmt::join(*column.shape, ", "), fmt::join(*kept, ", ")));
    }
    const std::uint32_t seq = entries[col].dm_seq;
    const table::DataManager* dm = parts.dat.column_set.find_manager(seq);
    if (dm == nullptr) continue;
    auto opened = std::find_if(parts.managers.begin(), parts.managers.end(),
                               [&](const OpenedManager& m) { return m.seq == seq; });
    if (opened == parts.managers.end() || opened->ops->check_column == nullptr) continue;
    QV_TRY(opened->ops->check_column(dir, opened->files.get(), *dm, column, slots[col]));
  }
  return {};
}

// A manager's files that could not be opened: the format's text names the
// file where it says which one it met; else the manager's own file is named,
// so that a cut or damaged one is told by its path.
TableDatError named_data_file(const fs::path& file, TableDatError e) {
  if (e.kind == TableDatError::Kind::Storage && e.text.find(file.string()) == std::string::npos) {
    e.text = file.string() + ": " + e.text;
  }
  return e;
}

}  // namespace

Result<TableDirParts, TableDatError> read_table_dir(const fs::path& dir) {
  // Shared: no exclusive writer of this process replaces or patches a file
  // while it is read and mapped here.
  TableDirParts parts;
  parts.gate = flushgate::gate(dir);
  // Before or after a flush of this process, never across it: table.dat,
  // the row count and the data files read here are of one state.
  const flushgate::Gate::Span between = parts.gate->between_flushes();
  parts.flushes_ended = parts.gate->flushes_ended();
  // First: a flush that ends while the rest is read moves it past this.
  parts.sync_counter = lock_sync_counter(dir);
  auto hold = parts.gate->read();
  if (!hold) return TableDatError::internal(hold.error().message());

  const fs::path dat_path = dir / "table.dat";
  auto bytes = datafile::read_file(dat_path);
  if (!bytes) {
    // Name what is missing: the table directory itself, or its table.dat.
    std::error_code ec;
    const bool dir_missing = bytes.error() == std::errc::no_such_file_or_directory && !fs::exists(dir, ec);
    return TableDatError::file_io((dir_missing ? dir : dat_path).string(), bytes.error());
  }
  QV_ASSIGN_OR_RETURN(parts.dat, parse_table_dat(*bytes));
  if (auto nrow = lock_sync_nrrow(dir); nrow && *nrow != 0) parts.dat.nrow = *nrow;

  for (const table::DataManager& dm : parts.dat.column_set.data_managers) {
    const StorageManagerOps* ops = find_storage_manager(dm.type_name);
    if (ops == nullptr || ops->open == nullptr) {
      return TableDatError::storage(fmt::format("unsupported data-manager type {}", dm.type_name));
    }
    Result<std::shared_ptr<const void>, TableDatError> files = ops->open(dir, dm.seq, parts.dat.big_endian);
    if (!files) return named_data_file(datafile::data_file_name(dir, dm.seq), std::move(files).error());
    parts.managers.push_back(OpenedManager{dm.seq, ops, std::move(*files)});
  }
  QV_TRY(check_counts_against_files(dir, parts));
  return parts;
}

Result<Table, TableDatError> Table::from_dir(const fs::path& path) {
  Table t;
  t.path_ = absolute_dir(path);
  QV_ASSIGN_OR_RETURN(TableDirParts parts, read_table_dir(t.path_));
  t.gate_ = std::move(parts.gate);
  t.flushes_seen_ = parts.flushes_ended;
  t.read_at_counter_ = parts.sync_counter;
  t.dat_ = std::move(parts.dat);
  t.managers_ = std::move(parts.managers);
  t.slots_ = t.dat_.column_set.column_slots();
  t.lock_options_ = LockOptions::no_lock();
  return t;
}

Result<Table, TableDatError> Table::open(const fs::path& path) { return from_dir(path); }

Result<Table, TableDatError> Table::open(const fs::path& path, bool /*read_only*/) { return from_dir(path); }

namespace {

// Whether snapshots opened with these (mapped) options read under a read
// lock: the permanent modes, user, and auto with read locking; not nolock,
// nor the automatic modes without read locking.
bool reads_under_locks(const LockOptions& mapped) {
  return mapped.mode == LockMode::Permanent || mapped.mode == LockMode::PermanentWait ||
         mapped.mode == LockMode::User || (mapped.mode == LockMode::Auto && mapped.read_locking == 1);
}

}  // namespace

Result<Table, TableDatError> Table::open_with_lock(const fs::path& path, bool read_only,
                                                   const LockOptions& options) {
  const fs::path dir = absolute_dir(path);
  const std::string where = dir.string();
  auto system_error = [&](const LockFileError& e) {
    return TableDatError::storage(LockFileError::of_table(where, e).message());
  };

  // The mode actually used and whether this snapshot takes read locks.
  const LockOptions mapped = mapped_lock_options(options);
  const std::uint8_t mode = mapped.mode;

  auto attached = lockfile::posix::attach(dir, options.interval_s, mode, /*create=*/false);
  if (!attached) return system_error(attached.error());
  LockHold hold;
  hold.file = std::move(*attached);
  if (hold.file) {
    // The lock comes first, so that the directory is read under it; a
    // reader rolls back what a writer that died left half done.
    auto locked = hold.file->lock();
    if (!locked) return TableDatError::internal(locked.error().message());
    LockFile& file = **locked;
    const bool permanent = mode == LockMode::Permanent || mode == LockMode::PermanentWait;
    const bool write = permanent && !read_only;
    if (write) {
      auto got = file.take(true, mode == LockMode::Permanent ? 1 : 0);
      if (!got) return system_error(got.error());
      if (!*got) {
        return TableDatError::storage(fmt::format("Permanent lock on table {} could not be acquired", where));
      }
      hold.state = kLockStateWrite;
    } else if (reads_under_locks(mapped)) {
      auto got = journal::acquire_read_lock(dir, file, mode == LockMode::Permanent ? 1 : 0);
      if (!got) return TableDatError::storage(got.error().message());
      if (!*got) {
        if (permanent) {
          return TableDatError::storage(fmt::format("Permanent lock on table {} could not be acquired", where));
        }
        return TableDatError::storage(fmt::format("Error when acquiring read lock on {}", where));
      }
      // Mode user: opening waits until no other process holds the write
      // lock, reads the directory, then lets the read lock go again (the
      // hold's drop below).
      hold.state = kLockStateRead;
    }
  }
  // A failed read lets the lock taken above go (the hold's drop).
  QV_ASSIGN_OR_RETURN(Table t, from_dir(dir));
  t.lock_options_ = mapped;
  if (mode == LockMode::User && hold.state == kLockStateRead) {
    hold.state = kLockStateNone;
    auto locked = hold.file->lock();
    if (!locked) return TableDatError::internal(locked.error().message());
    auto released = (*locked)->let_go(false);
    if (!released) return system_error(released.error());
  }
  t.lock_ = std::move(hold);
  return t;
}

Result<Table, TableDatError> Table::open_between_locks(const fs::path& path, const LockOptions& options) {
  const fs::path dir = absolute_dir(path);
  const LockOptions mapped = mapped_lock_options(options);
  if (!reads_under_locks(mapped)) return from_dir(dir);
  auto attached = lockfile::posix::attach(dir, options.interval_s, mapped.mode, /*create=*/false);
  if (!attached) return TableDatError::storage(LockFileError::of_table(dir.string(), attached.error()).message());
  if (!*attached) return from_dir(dir);
  LockHold hold;
  hold.file = std::move(*attached);
  {
    auto locked = hold.file->lock();
    if (!locked) return TableDatError::internal(locked.error().message());
    LockFile& file = **locked;
    if (!file.no_lock_file()) {
      // A holder of its own even where the process holds the lock already,
      // so that no other holder's letting go ends it during the read.  The
      // permanent mode never waits, not even for this passing lock: a table
      // another process holds is refused at once.
      const bool permanent = mapped.mode == LockMode::Permanent;
      auto got = journal::acquire_read_lock(dir, file, permanent ? 1 : 0);
      if (!got) return TableDatError::storage(got.error().message());
      if (!*got && permanent) {
        return TableDatError::storage(fmt::format("Permanent lock on table {} could not be acquired", dir.string()));
      }
      if (!*got) return TableDatError::storage(fmt::format("Error when acquiring read lock on {}", dir.string()));
      hold.state = kLockStateRead;  // let go by the hold's drop
    }
  }
  return from_dir(dir);
}

Table::LockHold& Table::LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    release();
    file = std::move(other.file);
    state.store(other.state.exchange(kLockStateNone));
  }
  return *this;
}

void Table::LockHold::let_go() const noexcept {
  const std::uint8_t held = state.exchange(kLockStateNone);
  if (held == kLockStateNone || !file) return;
  // This snapshot's hold alone: the process keeps the lock while another
  // holder (a snapshot, an explicit lock, a writer) still holds it.
  if (auto locked = file->lock(); locked) (void)(*locked)->let_go(held == kLockStateWrite);
}

void Table::LockHold::release() noexcept {
  let_go();
  file.reset();
}

void Table::let_go_lock() const { lock_.let_go(); }

std::string Table::name() const {
  const std::string& text = path_.native();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return aipsio::valid_utf8(bytes) ? text : std::string();
}

std::vector<std::string> Table::colnames() const {
  std::vector<std::string> names;
  names.reserve(dat_.desc.columns.size());
  for (const ColumnDesc& col : dat_.desc.columns) names.push_back(col.name);
  return names;
}

}  // namespace qv::table
