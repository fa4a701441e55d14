// Opening a read snapshot: the directory's files under its flush gate, the
// row count from table.lock, and the lock the caller's options ask for.
#include "table/table.h"

#include <algorithm>
#include <system_error>

#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "lockfile/layout.h"
#include "lockfile/sync_data.h"
#include "record/subtable.h"
#include "table/storage_manager.h"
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
Result<void, TableDatError> check_counts_against_files(const fs::path& dir,
                                                       const TableDirParts& parts) {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> fewest;  // (rows, sequence number)
  auto consider = [&](std::uint64_t rows, std::uint32_t seq) {
    if (!fewest || rows < fewest->first) fewest.emplace(rows, seq);
  };
  for (const auto& [seq, file] : parts.ssm_files) {
    for (const ssm::SsmIndex& index : file.indices()) consider(index.rows_covered(), seq);
  }
  for (const auto& [seq, file] : parts.ism_files) consider(file.index().rows_covered(), seq);
  for (const auto& [seq, file] : parts.tsm_files) consider(file.header().row_count, seq);
  if (fewest && parts.dat.nrow > fewest->first) {
    return TableDatError::storage(fmt::format("{}: row count {} exceeds the {} rows held by table.f{}",
                                              dir.string(), parts.dat.nrow, fewest->first,
                                              fewest->second));
  }

  const std::vector<ColumnDesc>& columns = parts.dat.desc.columns;
  const std::vector<table::ColumnInfo>& entries = parts.dat.column_set.columns;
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
    if (column.kind.is_array() || column.data_type != DataType::String || column.maxlen < 1) continue;
    const std::uint32_t seq = entries[col].dm_seq;
    const table::DataManager* dm = parts.dat.column_set.find_manager(seq);
    const ssm::StandardStMan* blob = dm != nullptr ? dm->standard_stman() : nullptr;
    auto file = std::find_if(parts.ssm_files.begin(), parts.ssm_files.end(),
                             [&](const auto& opened) { return opened.first == seq; });
    if (blob == nullptr || file == parts.ssm_files.end()) continue;
    const std::size_t slot = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(col),
                      [&](const table::ColumnInfo& e) { return e.dm_seq == seq; }));
    const std::uint64_t offset = slot < blob->offsets.size() ? blob->offsets[slot] : 0;
    const std::uint64_t bucket = file->second.header().bucket_size;
    const std::uint64_t room = std::min<std::uint64_t>(offset < bucket ? bucket - offset : 0,
                                                       file->second.data().size());
    if (static_cast<std::uint64_t>(column.maxlen) > room) {
      return TableDatError::storage(fmt::format(
          "{}: maxlen {} of column {} exceeds the {} bytes a cell of table.f{} can hold",
          dir.string(), column.maxlen, column.name, room, seq));
    }
  }
  return {};
}

}  // namespace

Result<TableDirParts, TableDatError> read_table_dir(const fs::path& dir) {
  // Shared: no exclusive writer of this process replaces or patches a file
  // while it is read and mapped here.
  auto gate = flushgate::gate(dir);
  auto hold = gate->read();
  if (!hold) return TableDatError::internal(hold.error().message());

  auto bytes = datafile::read_file(dir / "table.dat");
  if (!bytes) return TableDatError::io_error(bytes.error());
  TableDirParts parts;
  QV_ASSIGN_OR_RETURN(parts.dat, parse_table_dat(*bytes));
  if (auto nrow = lock_sync_nrrow(dir); nrow && *nrow != 0) parts.dat.nrow = *nrow;

  for (const table::DataManager& dm : parts.dat.column_set.data_managers) {
    const bool big_endian = parts.dat.big_endian;
    if (dm.type_name == "StandardStMan") {
      auto file = ssm::StandardStManFile::open(dir, dm.seq, big_endian);
      if (!file) return TableDatError::storage(file.error().message());
      parts.ssm_files.emplace_back(dm.seq, std::move(*file));
    } else if (dm.type_name == "IncrementalStMan") {
      auto file = ism::IsmFile::open(dir, dm.seq, big_endian);
      if (!file) return TableDatError::storage(file.error().message());
      parts.ism_files.emplace_back(dm.seq, std::move(*file));
    } else if (is_tiled_type(dm.type_name)) {
      auto file = tsm::TsmFile::open(dir, dm.seq, big_endian);
      if (!file) return TableDatError::storage(file.error().message());
      parts.tsm_files.emplace_back(dm.seq, std::move(*file));
    } else {
      return TableDatError::storage(fmt::format("unsupported data-manager type {}", dm.type_name));
    }
  }
  QV_TRY(check_counts_against_files(dir, parts));
  return parts;
}

Result<Table, TableDatError> Table::from_dir(const fs::path& path) {
  Table t;
  t.path_ = absolute_dir(path);
  QV_ASSIGN_OR_RETURN(TableDirParts parts, read_table_dir(t.path_));
  t.dat_ = std::move(parts.dat);
  t.ssm_files_ = std::move(parts.ssm_files);
  t.ism_files_ = std::move(parts.ism_files);
  t.tsm_files_ = std::move(parts.tsm_files);
  t.lock_options_ = LockOptions::no_lock();
  return t;
}

Result<Table, TableDatError> Table::open(const fs::path& path) { return from_dir(path); }

Result<Table, TableDatError> Table::open(const fs::path& path, bool /*read_only*/) { return from_dir(path); }

Result<Table, TableDatError> Table::open_with_lock(const fs::path& path, bool read_only,
                                                   const LockOptions& options) {
  QV_ASSIGN_OR_RETURN(Table t, from_dir(path));
  const std::string where = t.path_.string();
  auto system_error = [&](const LockFileError& e) {
    return TableDatError::storage(fmt::format("{}: {}", where, e.message()));
  };

  // The mode actually used and whether this snapshot takes read locks.
  t.lock_options_ = mapped_lock_options(options);
  const std::uint8_t mode = t.lock_options_.mode;

  auto attached = lockfile::posix::attach(t.path_, options.interval_s, mode, /*create=*/false);
  if (!attached) return system_error(attached.error());
  lockfile::LockFileHandle handle = std::move(*attached);
  if (!handle) return t;  // nolock

  auto locked = handle->lock();
  if (!locked) return TableDatError::internal(locked.error().message());
  LockFile& file = **locked;
  std::uint8_t state = kLockStateNone;
  switch (mode) {
    case LockMode::Permanent:
    case LockMode::PermanentWait: {
      const bool write = !read_only;
      auto got = file.acquire(write, mode == LockMode::Permanent ? 1 : 0);
      if (!got) return system_error(got.error());
      if (!*got) {
        return TableDatError::storage(fmt::format("Permanent lock on table {} could not be acquired", where));
      }
      state = write ? kLockStateWrite : kLockStateRead;
      break;
    }
    case LockMode::Auto:
      if (t.lock_options_.read_locking == 1) {
        auto got = file.acquire(false, 0);
        if (!got) return system_error(got.error());
        if (!*got) return TableDatError::storage(fmt::format("Error when acquiring read lock on {}", where));
        state = kLockStateRead;
      }
      break;
    case LockMode::User: {
      // Opening waits until no other process holds the write lock, then lets
      // the read lock go again, obtained or not.
      auto got = file.acquire(false, 0);
      if (!got) return system_error(got.error());
      auto released = file.release_read();
      if (!released) return system_error(released.error());
      break;
    }
    default:
      break;
  }
  t.lock_.file = handle;
  t.lock_.state = state;
  return t;
}

Table::LockHold& Table::LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    release();
    file = std::move(other.file);
    state = other.state;
    other.state = kLockStateNone;
  }
  return *this;
}

void Table::LockHold::release() noexcept {
  if (state != kLockStateNone && file) {
    // Only a read lock is let go here; a write lock stays with the process.
    // Record locks belong to the process, so this ends the read lock of
    // every snapshot of the directory.
    if (auto locked = file->lock(); locked) {
      LockFile& lf = **locked;
      if (lf.state() == LockState::Read) {
        if (lf.no_lock_file()) {
          lf.set_state(LockState::None);
        } else if (auto unlocked = lf.main_locker().try_flock(FileLocker::Unlock); unlocked) {
          lf.set_state(LockState::None);
        }
      }
    }
  }
  state = kLockStateNone;
  file.reset();
}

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
