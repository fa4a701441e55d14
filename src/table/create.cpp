// Table creation (see create.h).
#include "table/create.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "table/column_set.h"
#include "table/creations.h"
#include "table/dir_ops.h"
#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "flushgate/flushgate.h"
#include "journal/flush_writer.h"
#include "lockfile/layout.h"
#include "lockfile/lock_file.h"
#include "aipsio/reader.h"
#include "table/storage_manager.h"
#include "table/writable.h"
#include "table/table_dat.h"
#include "util/format.h"

namespace qv::table {

namespace fs = std::filesystem;

void remove_staged(const std::vector<NewFile>& files, const journal::FlushWriter& writer) {
  for (const NewFile& f : files) {
    std::error_code ignored;
    fs::remove(writer.reached(f.staged), ignored);
  }
}

namespace {

// The failure of a file of a new table's, told by the file it makes: a
// staged file bears a name of its own that nobody knows.
TableCreateError file_failure(FileIoError e, const NewFile& f) {
  if (e.path == f.staged) e.path = f.path;
  return TableCreateError::from_text(e.message());
}

// The sequence number of a data file name "table.f<N>" with any suffix.
std::optional<std::uint64_t> data_file_seq(const std::string& name) {
  constexpr std::string_view prefix = "table.f";
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::uint64_t seq = 0;
  std::size_t i = prefix.size();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && seq < (1u << 30); ++i) {
    seq = seq * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  if (i == prefix.size()) return std::nullopt;
  return seq;
}

// The lowest first sequence number of `count` consecutive ones that no
// table.f* file in `dir` uses, nor one of `used` (0 for a new directory).
std::uint32_t free_seq_base(const fs::path& dir, std::size_t count, std::set<std::uint64_t> used = {}) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto seq = data_file_seq(it->path().filename().string())) used.insert(*seq);
  }
  std::uint64_t base = 0;
  for (std::uint64_t seq : used) {
    if (seq >= base + count) break;
    if (seq >= base) base = seq + 1;
  }
  return static_cast<std::uint32_t>(base);
}

}  // namespace

Result<void, TableCreateError> stage_files(const fs::path& dir, std::vector<NewFile>& files,
                                           datafile::Durability durability, journal::FlushWriter& writer) {
  static std::atomic<std::uint64_t> stage_seq{0};
  const bool synced = durability == datafile::Durability::Synced;
  for (NewFile& f : files) {
    f.staged = datafile::sibling_name(dir / f.path.filename(), "new", datafile::process_id(), stage_seq++);
    const datafile::Durability staged = synced ? datafile::Durability::SyncedStaged : durability;
    auto written = f.fill ? writer.replace_file(f.staged, f.fill, staged) : writer.replace_file(f.staged, f.bytes, staged);
    if (!written) {
      remove_staged(files, writer);
      return file_failure(std::move(written).error(), f);
    }
    f.hold = datafile::ItemLock::of_path(writer.reached(f.staged));
  }
  // Every staged file's bytes are on disk; one directory sync makes their
  // names durable before any of them replaces a target.
  if (synced) writer.sync_dir(dir);
  return {};
}

Result<std::vector<fs::path>, TableCreateError> rename_files(const fs::path& dir, const std::vector<NewFile>& files,
                                                             journal::FlushWriter& writer,
                                                             datafile::Durability durability) {
  std::vector<fs::path> written_paths;
  for (const NewFile& f : files) {
    // The data files' names are on disk before table.dat names them: a new
    // table has no journal to take back a table.dat that came first.
    if (&f == &files.back() && files.size() > 1 && durability == datafile::Durability::Synced) writer.sync_dir(dir);
    if (auto renamed = writer.rename(f.staged, f.path); !renamed) {
      remove_staged(files, writer);
      return file_failure(std::move(renamed).error(), f);
    }
    written_paths.push_back(f.path);
  }
  // The renames reach the disk before a flush that made them commits.
  if (durability == datafile::Durability::Synced) writer.sync_dir(dir);
  return written_paths;
}

namespace {

// Cells a creation takes otherwise than as values: encoded, or made on
// request (each null or one entry per column).
struct GivenCells {
  const EncodedColumns* encoded = nullptr;
  const StreamedColumns* streamed = nullptr;
};

// The files of one planned manager.  A builder that cannot take short lists
// gets its columns' lists filled up with default cells first.  Encoded cells
// (`given.encoded`, null or one entry per column) and fills of cells
// (`given.streamed`, likewise) go to a builder that takes them.
Result<BuiltManager, TableCreateError> build_manager(const StorageManagerOps& ops, const PlannedManager& dm,
                                                     std::uint32_t seq, std::uint64_t nrow, const TableDesc& desc,
                                                     const std::vector<std::vector<RecordValue>>& values,
                                                     const GivenCells& given) {
  const bool any_encoded = given.encoded != nullptr && std::any_of(dm.columns.begin(), dm.columns.end(), [&](std::size_t col) {
    return col < given.encoded->size() && (*given.encoded)[col].has_value();
  });
  const bool any_streamed = given.streamed != nullptr && std::any_of(dm.columns.begin(), dm.columns.end(), [&](std::size_t col) {
    return col < given.streamed->size() && static_cast<bool>((*given.streamed)[col]);
  });
  if ((any_encoded || any_streamed) && ops.build_encoded == nullptr) {
    return TableCreateError::from_text(fmt::format("{} does not take encoded cells", dm.type));
  }
  auto build = [&](const std::vector<std::vector<RecordValue>>& lists) {
    if (!any_encoded && !any_streamed) return ops.build(dm.type, seq, dm.name, nrow, desc, lists, dm.columns);
    const EncodedColumns none(desc.columns.size());
    return ops.build_encoded(seq, dm.name, nrow, desc, lists, dm.columns, given.encoded != nullptr ? *given.encoded : none,
                             given.streamed);
  };
  // A column given otherwise has an empty list, which stays so.
  auto listed = [&](std::size_t col) {
    return !(given.encoded != nullptr && col < given.encoded->size() && (*given.encoded)[col]) &&
           !(given.streamed != nullptr && col < given.streamed->size() && (*given.streamed)[col]);
  };
  const bool short_lists = std::any_of(dm.columns.begin(), dm.columns.end(),
                                       [&](std::size_t col) { return listed(col) && values[col].size() < nrow; });
  if (ops.builds_defaults || !short_lists) return build(values);
  std::vector<std::vector<RecordValue>> filled(values.size());
  for (const std::size_t col : dm.columns) {
    if (!listed(col)) continue;
    filled[col] = values[col];
    filled[col].resize(static_cast<std::size_t>(nrow), default_cell_value(desc.columns[col]));
  }
  return build(filled);
}

// create_table and create_table_encoded; `given` as for build_manager.
// A flush's rewrite of a table without table.lock makes one (an empty
// request list) in the directory the flush holds, wherever that is now, and
// never at the path, where it would make the directory again.  The file is
// written aside and linked into place, so table.lock itself is never opened
// (closing a descriptor of it would end this process's record locks on it)
// and one made meanwhile by another writer is left alone.  Failures are
// ignored: the file is not part of the table.
void make_lock_file_in(const fs::path& dir, const journal::FlushWriter& writer) {
  const fs::path lock = writer.reached(dir / "table.lock");
  std::error_code ec;
  if (fs::exists(lock, ec)) return;
  static std::atomic<std::uint64_t> seq{0};
  const fs::path aside =
      writer.reached(datafile::sibling_name(dir / "table.lock", "new", datafile::process_id(), seq++));
  if (datafile::write_atomic(aside, std::vector<std::uint8_t>(lockfile::kRequestListSize, 0))) {
    fs::create_hard_link(aside, lock, ec);
  }
  fs::remove(aside, ec);
}

Result<std::vector<fs::path>, TableCreateError> create_with(const fs::path& dir, const TableDesc& desc,
                                                            const std::vector<std::vector<RecordValue>>& values,
                                                            const GivenCells& given, std::uint64_t nrow,
                                                            datafile::Durability durability,
                                                            journal::FlushWriter* writer = nullptr,
                                                            datafile::OpRecorder* recorder = nullptr);

}  // namespace

DataManagerPlan plan_data_managers(const TableDesc& desc) {
  DataManagerPlan plan;
  std::map<std::string, std::uint32_t> uses;
  for (std::size_t col_idx = 0; col_idx < desc.columns.size(); ++col_idx) {
    const ColumnDesc& col = desc.columns[col_idx];
    const std::string& base = col.data_manager_group.empty() ? col.data_manager_type : col.data_manager_group;
    std::size_t found = plan.managers.size();
    for (std::size_t m = 0; m < plan.managers.size(); ++m) {
      if (plan.managers[m].type == col.data_manager_type && plan.managers[m].name == base) {
        found = m;
        break;
      }
    }
    if (found == plan.managers.size()) {
      std::uint32_t& count = uses[base];
      plan.managers.push_back({col.data_manager_type, count == 0 ? base : fmt::format("{}_{}", base, count), {}});
      ++count;
    }
    plan.managers[found].columns.push_back(col_idx);
    plan.column_seqs.push_back(static_cast<std::uint32_t>(found));
  }
  return plan;
}

Result<std::vector<fs::path>, TableCreateError> create_table(const fs::path& dir, const TableDesc& desc,
                                                             const std::vector<std::vector<RecordValue>>& values,
                                                             datafile::Durability durability) {
  const std::uint64_t nrow = values.empty() ? 0 : values.front().size();
  for (std::size_t col_idx = 0; col_idx < values.size() && col_idx < desc.columns.size(); ++col_idx) {
    if (values[col_idx].size() != nrow) {
      return TableCreateError::row_count_mismatch(values[col_idx].size(), nrow, desc.columns[col_idx].name);
    }
  }
  return create_table(dir, desc, values, nrow, durability);
}

Result<std::vector<fs::path>, TableCreateError> create_table(const fs::path& dir, const TableDesc& desc,
                                                             const std::vector<std::vector<RecordValue>>& values,
                                                             std::uint64_t nrow, datafile::Durability durability,
                                                             datafile::OpRecorder* recorder) {
  return create_with(dir, desc, values, GivenCells{}, nrow, durability, nullptr, recorder);
}

Result<std::vector<fs::path>, TableCreateError> create_table(const fs::path& dir, const TableDesc& desc,
                                                             const std::vector<std::vector<RecordValue>>& values,
                                                             std::uint64_t nrow, journal::FlushWriter& writer,
                                                             const StreamedColumns* streamed) {
  return create_with(dir, desc, values, GivenCells{nullptr, streamed}, nrow, datafile::Durability::Synced, &writer);
}

bool takes_encoded_cells(const ColumnDesc& column) {
  const StorageManagerOps* ops = find_storage_manager(column.data_manager_type);
  return ops != nullptr && ops->build_encoded != nullptr && ops->takes_encoded != nullptr &&
         ops->takes_encoded(column);
}

Result<std::vector<fs::path>, TableCreateError> create_table_encoded(const fs::path& dir, const TableDesc& desc,
                                                                     const std::vector<std::vector<RecordValue>>& values,
                                                                     const EncodedColumns& encoded,
                                                                     std::uint64_t nrow,
                                                                     datafile::Durability durability,
                                                                     const StreamedColumns* streamed,
                                                                     datafile::OpRecorder* recorder) {
  if (encoded.size() != desc.columns.size()) {
    return TableCreateError::from_text(
        fmt::format("{} columns, {} lists of encoded cells", desc.columns.size(), encoded.size()));
  }
  return create_with(dir, desc, values, GivenCells{&encoded, streamed}, nrow, durability, nullptr, recorder);
}

namespace {

// Check: one value list per column, none longer than the table, no column
// name twice.
Result<void, TableCreateError> check_values(const TableDesc& desc,
                                            const std::vector<std::vector<RecordValue>>& values, std::uint64_t nrow) {
  if (values.size() != desc.columns.size()) {
    return TableCreateError::from_text(fmt::format("{} columns, {} value lists", desc.columns.size(), values.size()));
  }
  std::set<std::string_view> names;  // a table of many columns is checked in n log n
  for (std::size_t col_idx = 0; col_idx < values.size(); ++col_idx) {
    if (values[col_idx].size() > nrow) {
      return TableCreateError::row_count_mismatch(values[col_idx].size(), nrow, desc.columns[col_idx].name);
    }
    // Two columns of one name would be stored twice and read back as one.
    if (!names.insert(desc.columns[col_idx].name).second) {
      return TableCreateError::from_text(fmt::format("duplicate column name {}", desc.columns[col_idx].name));
    }
  }
  return {};
}

// Check: a directory that holds other things than a table is never made one:
// the clean-up after the renames would delete its table.f* files.
// (table.lock is what a writer attaching to a new table makes first, and
// subtables may be made before their parent; neither is touched by the
// clean-up.)
Result<void, TableCreateError> check_directory(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status dat = fs::symlink_status(dir / "table.dat", ec);
  if (fs::is_regular_file(dat) || !fs::is_directory(dir, ec)) return {};
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "table.lock" || it->is_directory(ec)) continue;
    return TableCreateError::from_text(fmt::format(
        "{}: the directory is not empty and holds no table; no table is created in it", dir.string()));
  }
  return {};
}

// The files of the managers built so far, by kind, and their blobs.
struct ManagerFiles {
  std::vector<table::DmBlob> blobs;
  std::vector<NewFile> data, extra, tiles;
};

// Build: the files of the manager with sequence number `seq32`.
Result<void, TableCreateError> build_manager_files(const fs::path& dir, const PlannedManager& dm,
                                                   std::uint32_t seq32, std::uint64_t nrow, const TableDesc& desc,
                                                   const std::vector<std::vector<RecordValue>>& values,
                                                   const GivenCells& given, ManagerFiles& out) {
  const std::size_t seq = seq32;
  const StorageManagerOps* ops = find_storage_manager(dm.type);
  if (ops == nullptr || ops->build == nullptr) {
    const std::string column = dm.columns.empty() || dm.columns.front() >= desc.columns.size()
                                   ? std::string()
                                   : desc.columns[dm.columns.front()].name;
    return TableCreateError::from_text(unwritable_manager_message(column, dm.type));
  }
  QV_ASSIGN_OR_RETURN(BuiltManager built, build_manager(*ops, dm, seq32, nrow, desc, values, given));
  out.blobs.push_back({dm.type, std::move(built.blob), seq32});
  out.data.push_back({datafile::data_file_name(dir, seq), std::move(built.data), {}, std::move(built.write_data)});
  if (built.extra) {
    out.extra.push_back({datafile::data_file_name(dir, seq, built.extra->suffix), std::move(built.extra->bytes), {},
                         std::move(built.extra->write)});
  }
  if (built.tiles) {
    out.tiles.push_back({datafile::data_file_name(dir, seq, built.tiles->suffix), std::move(built.tiles->bytes), {},
                         std::move(built.tiles->write)});
  }
  return {};
}

// Build: every file of the new table in memory, before the disk is touched;
// data files first, table.dat last.
Result<std::vector<NewFile>, TableCreateError> build_files(const fs::path& dir, const TableDesc& desc,
                                                           const std::vector<std::vector<RecordValue>>& values,
                                                           const GivenCells& given, std::uint64_t nrow) {
  const DataManagerPlan plan = plan_data_managers(desc);
  // The new data files take sequence numbers that no file in the directory
  // uses, so that they never overwrite a file of the old table: until
  // table.dat is renamed into place the old table stays whole, after that
  // the new one is, whenever the process is killed.
  const std::uint32_t base = free_seq_base(dir, plan.managers.size());
  std::vector<std::uint32_t> column_seqs = plan.column_seqs;
  for (std::uint32_t& seq : column_seqs) seq += base;
  ManagerFiles built;
  for (std::size_t index = 0; index < plan.managers.size(); ++index) {
    QV_TRY(build_manager_files(dir, plan.managers[index], static_cast<std::uint32_t>(base + index), nrow, desc,
                               values, given, built));
  }
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> dat_bytes,
                      build_table_dat_with_seq_count(/*big_endian=*/false, nrow, desc, built.blobs, column_seqs,
                                                     static_cast<std::uint32_t>(base + plan.managers.size())));
  std::vector<NewFile> files;
  for (NewFile& f : built.data) files.push_back(std::move(f));
  for (NewFile& f : built.extra) files.push_back(std::move(f));
  for (NewFile& f : built.tiles) files.push_back(std::move(f));
  files.push_back({dir / "table.dat", std::move(dat_bytes), {}});
  return files;
}

}  // namespace

Result<AddedManagers, TableCreateError> build_added_managers(const fs::path& dir, const TableDesc& desc,
                                                            const DataManagerPlan& plan,
                                                            std::span<const std::size_t> managers,
                                                            const std::vector<std::vector<RecordValue>>& values,
                                                            std::uint64_t nrow, const std::set<std::uint64_t>& used) {
  QV_TRY(check_values(desc, values, nrow));
  const std::uint32_t base = free_seq_base(dir, managers.size(), used);
  ManagerFiles built;
  AddedManagers out;
  for (std::size_t k = 0; k < managers.size(); ++k) {
    const auto seq = static_cast<std::uint32_t>(base + k);
    QV_TRY(build_manager_files(dir, plan.managers[managers[k]], seq, nrow, desc, values, GivenCells{}, built));
    out.seqs.push_back(seq);
  }
  out.blobs = std::move(built.blobs);
  for (std::vector<NewFile>* kind : {&built.data, &built.extra, &built.tiles}) {
    for (NewFile& f : *kind) out.files.push_back(std::move(f));
  }
  return out;
}

namespace {

// Stale files of an earlier layout: table.dat and table.f* names that were
// not written now.  Failures are ignored; other files are left alone.
void remove_stale_files(const fs::path& dir, const std::vector<fs::path>& written_paths,
                        journal::FlushWriter& writer) {
  std::error_code ec;
  // Listed where the writer writes (the directory it holds, wherever it is).
  for (fs::directory_iterator it(writer.dir_reached(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto name_bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    // Names that are not UTF-8 belong to no table of this system.
    if (!aipsio::valid_utf8(name_bytes)) continue;
    if (name != "table.dat" && name.rfind("table.f", 0) != 0) continue;
    bool keep = false;
    for (const fs::path& p : written_paths) keep = keep || p.filename() == it->path().filename();
    if (!keep) writer.remove_superseded(dir / it->path().filename());
  }
}

Result<std::vector<fs::path>, TableCreateError> create_with(const fs::path& dir, const TableDesc& desc,
                                                            const std::vector<std::vector<RecordValue>>& values,
                                                            const GivenCells& given, std::uint64_t nrow,
                                                            datafile::Durability durability,
                                                            journal::FlushWriter* writer,
                                                            datafile::OpRecorder* recorder) {
  QV_TRY(check_values(desc, values, nrow));
  QV_TRY(check_directory(dir));
  // A table rewritten in place outside a flush (which checked it already)
  // is checked as a flush checks it: nothing is written over a data file
  // cut short or damaged.
  if (writer == nullptr) {
    if (auto checked = check_stored_files(dir, storage::Unopened::Skip); !checked) {
      return TableCreateError::from_text(checked.error().message());
    }
  }
  QV_ASSIGN_OR_RETURN(std::vector<NewFile> files, build_files(dir, desc, values, given, nrow));

  std::error_code ec;
  // A flush rewrites the directory it holds, wherever that is now: it never
  // makes one at the path (a table renamed or deleted under it is not made
  // again there), unless it writes a new table whose directory was never made.
  const bool flushing = writer != nullptr;
  if (!flushing || !writer->holds_dir()) fs::create_directories(dir, ec);
  if (ec) return TableCreateError::from_text(FileIoError(dir, ec).message());
  // A flush's rewrite is one of its steps; a new table takes the gate alone.
  std::optional<journal::FlushWriter> own;
  if (writer == nullptr) writer = &own.emplace(dir, /*journaled=*/false, recorder);
  // The staged files bear names no reader opens, so they are written before
  // the gate is taken: cells made on request may read the table's stored
  // files meanwhile, which takes the gate shared.
  QV_TRY(stage_files(dir, files, durability, *writer));
  auto step = writer->step();
  if (!step) {
    remove_staged(files, *writer);
    return TableCreateError::from_text(step.error().message());
  }
  QV_ASSIGN_OR_RETURN(std::vector<fs::path> written_paths, rename_files(dir, files, *writer, durability));
  remove_stale_files(dir, written_paths, *writer);

  if (durability == datafile::Durability::Synced && flushing && writer->holds_dir()) {
    make_lock_file_in(dir, *writer);
  } else if (durability == datafile::Durability::Synced && !fs::exists(dir / "table.lock", ec)) {
    auto attached = lockfile::posix::attach(dir, 5, LockMode::Auto, /*create=*/true);
    (void)attached;  // its outcome is not part of creating the table
  }
  return written_paths;
}

}  // namespace

// ---------------------------------------------------------------------------
// A new table at a path

std::vector<std::uint8_t> table_info_bytes(std::string_view type) {
  const std::string text = fmt::format("Type = {}\nSubType = \n\n", type);
  return {text.begin(), text.end()};
}

namespace {

// Moves `built` into the place of the table directory `target` and the old
// table to `built`'s name: one exchange where the file system has it, else
// two renames, the first undone should the second fail.
Result<void, std::error_code> swap_in(const fs::path& built, const fs::path& target, datafile::OpRecorder* recorder) {
  auto exchanged = datafile::exchange_paths(built, target, recorder);
  if (exchanged) return {};
  const int why = exchanged.error().value();
  if (why != EINVAL && why != ENOSYS && why != ENOTSUP) return exchanged.error();
  static std::atomic<std::uint64_t> seq{0};
  const fs::path aside = datafile::sibling_name(target, "old", datafile::process_id(), seq++);
  QV_TRY(datafile::rename_file(target, aside, recorder));
  if (auto renamed = datafile::rename_file(built, target, recorder); !renamed) {
    (void)datafile::rename_file(aside, target, recorder);
    return renamed.error();
  }
  // The old table under the built directory's name, where the exchange
  // leaves it too.
  return datafile::rename_file(aside, built, recorder);
}

// The write lock of the table a new one replaces, held while the two
// change places: a writer of another process that holds it (changing the
// table, or holding it permanently) is waited for, as a rewrite of the
// table would wait, rather than having the table taken from under it.
class ReplacedTableLock {
 public:
  static Result<ReplacedTableLock, TableCreateError> take(const fs::path& dir) {
    ReplacedTableLock hold;
    auto attached = attach_write_lock(dir, 5, LockMode::User, /*create=*/false);
    if (!attached) return TableCreateError::from_text(attached.error().message());
    hold.lock_ = std::move(attached->handle);
    if (!hold.lock_) return hold;
    auto locked = hold.lock_->lock();
    if (!locked) return TableCreateError::from_text(locked.error().message());
    auto granted = (*locked)->take(true, 0);
    if (!granted) return TableCreateError::from_text(granted.error().message());
    if (!*granted) return TableCreateError::from_text(fmt::format("cannot lock table {}: gave up waiting", dir.string()));
    hold.held_ = true;
    return hold;
  }
  ReplacedTableLock(ReplacedTableLock&& other) noexcept
      : lock_(std::move(other.lock_)), held_(std::exchange(other.held_, false)) {}
  ReplacedTableLock& operator=(ReplacedTableLock&&) = delete;
  ~ReplacedTableLock() {
    if (!held_) return;
    if (auto locked = lock_->lock(); locked) (void)(*locked)->let_go(true);
  }

 private:
  ReplacedTableLock() = default;
  lockfile::LockFileHandle lock_;
  bool held_ = false;
};

}  // namespace

namespace {
std::atomic<datafile::OpRecorder*> new_site_recorder{nullptr};
}  // namespace

void NewTableSite::record_new_sites(datafile::OpRecorder* recorder) { new_site_recorder = recorder; }

namespace {

// A fresh hidden sibling of `target` to build a new table in.
fs::path aside_of(const fs::path& target, datafile::OpRecorder* recorder) {
  static std::atomic<std::uint64_t> seq{0};
  fs::path built;
  do {
    built = datafile::sibling_name(target, "new", datafile::process_id(), seq++);
  } while (datafile::link_status(built));
  (void)datafile::make_dirs(built, recorder);
  return built;
}

bool empty_directory(const fs::path& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec;
}

}  // namespace

Result<NewTableSite, TableCreateError> NewTableSite::at(const fs::path& dir, datafile::OpRecorder* recorder) {
  QV_ASSIGN_OR_RETURN(NewTableSite site, prepare(dir, recorder));
  // Counted as begun before the old table is touched and as ended once the
  // new one is in place (or failed to be): what is read at the path
  // meanwhile may be either table.  A table made in place replaces nothing
  // below it: the subtables made there before it stay what they were.
  count_creation_step(site.target_, site.aside());
  site.counting_ = true;
  return site;
}

Result<NewTableSite, TableCreateError> NewTableSite::prepare(const fs::path& dir, datafile::OpRecorder* recorder) {
  if (recorder == nullptr) recorder = new_site_recorder.load();
  // Then a directory holding only what a killed creation left counts as empty.
  datafile::sweep_table_leftovers(dir);
  if (!is_table_dir(dir.string())) {
    auto status = datafile::link_status(dir);
    if (status && status->kind != datafile::PathKind::Directory && status->kind != datafile::PathKind::Link) {
      return TableCreateError::from_text(
          fmt::format("{}: the path holds a file, not a directory; no table is created there", dir.string()));
    }
    QV_TRY(check_directory(dir));
    // A creation alone makes a table's directory (attaching table.lock
    // never does); a failure here shows up as the attach's or the write's.
    fs::path made;  // the outermost directory made
    for (fs::path at = dir; !at.empty() && !datafile::link_status(at) && at != at.parent_path(); at = at.parent_path()) {
      made = at;
    }
    if (!status || (status->kind == datafile::PathKind::Directory && empty_directory(dir))) {
      // Nothing there yet: the table is built aside too and renamed into
      // place whole, so that a power cut never leaves at the path a table
      // whose subtables or rows are still to come.
      (void)datafile::make_dirs(dir.parent_path(), recorder);
      NewTableSite site(dir, aside_of(dir, recorder), false, recorder);
      site.build_lock_ = datafile::ItemLock::of_path(site.build_);
      if (status) {
        // The empty directory the caller made keeps its permissions (a
        // private one stays private) in the table that takes its place.
        std::error_code ec;
        fs::permissions(site.build_, fs::status(dir, ec).permissions(), fs::perm_options::replace, ec);
      }
      site.made_ = std::move(made);
      return site;
    }
    // A directory a subtable made before its parent left (its table.lock,
    // its subdirectories): the table is made in it.
    (void)datafile::make_dirs(dir, recorder);
    NewTableSite site(dir, dir, false, recorder);
    site.made_ = std::move(made);
    return site;
  }
  // A symbolic link to a table names the table: the new one takes the
  // table's place, where the link leads.
  std::error_code ec;
  fs::path target = dir;
  if (auto status = datafile::link_status(dir); status && status->kind == datafile::PathKind::Link) {
    target = fs::canonical(dir, ec);
    if (ec) return TableCreateError::from_text(datafile::io_text(dir, ec));
  }
  fs::path built = aside_of(target, recorder);
  NewTableSite site(std::move(target), std::move(built), true, recorder);
  site.build_lock_ = datafile::ItemLock::of_path(site.build_);
  return site;
}

NewTableSite::NewTableSite(NewTableSite&& other) noexcept
    : target_(std::move(other.target_)),
      build_(std::move(other.build_)),
      build_lock_(std::move(other.build_lock_)),
      replaces_(other.replaces_),
      recorder_(other.recorder_),
      made_(std::move(other.made_)),
      done_(std::exchange(other.done_, true)),
      counting_(std::exchange(other.counting_, false)) {}

NewTableSite::~NewTableSite() {
  if (build_ != target_ && !done_) (void)datafile::remove_tree(build_);
  end_count();
}

void NewTableSite::end_count() {
  if (std::exchange(counting_, false)) count_creation_step(target_, aside());
}

Result<void, TableCreateError> NewTableSite::finish(std::string_view type) {
  auto placed = place(type);
  end_count();
  return placed;
}

Result<void, TableCreateError> NewTableSite::place(std::string_view type) {
  const std::vector<std::uint8_t> info = table_info_bytes(type);
  if (auto written = datafile::write_atomic(build_ / "table.info", info, datafile::Durability::Synced, recorder_);
      !written) {
    return TableCreateError::from_text(datafile::io_text(build_ / "table.info", written.error()));
  }
  if (!replaces_ && build_ != target_) {
    // Built aside where nothing was: renamed into place whole (over an
    // empty directory too).  A table made at the path meanwhile is
    // replaced as any table is.
    auto placed = datafile::rename_file(build_, target_, recorder_);
    if (placed) {
      done_ = true;
    } else if (!is_table_dir(target_.string())) {
      if (placed.error() == std::errc::directory_not_empty || placed.error() == std::errc::file_exists) {
        return TableCreateError::from_text(fmt::format(
            "{}: the directory is not empty and holds no table; no table is created in it", target_.string()));
      }
      return TableCreateError::from_text(datafile::io_text(target_, placed.error()));
    } else {
      replaces_ = true;
    }
  }
  if (!replaces_) {
    // The table's name and the directories made for it are on disk with it.
    if (made_.empty() && build_ != target_) datafile::sync_dir(target_.parent_path(), recorder_);
    for (fs::path made = target_; !made_.empty(); made = made.parent_path()) {
      datafile::sync_dir(made.parent_path(), recorder_);
      if (made == made_ || made == made.parent_path()) break;
    }
    done_ = true;
    return {};
  }
  QV_ASSIGN_OR_RETURN(const ReplacedTableLock old_lock, ReplacedTableLock::take(target_));
  {
    // No flush of this process writes the old table, nor does an open or
    // copy read it, while it changes places.
    const std::optional<flushgate::Gate::Span> span = flushgate::gate(target_)->flushing();
    if (!span) {
      return TableCreateError::from_text(
          fmt::format("{}: the wait for a flush of the table it replaces was interrupted", target_.string()));
    }
    // The old table, under the sibling's name after the exchange, is this
    // process's until removed.
    datafile::ItemLock old_lock = datafile::ItemLock::of_path(target_);
    if (auto swapped = swap_in(build_, target_, recorder_); !swapped) {
      return TableCreateError::from_text(
          fmt::format("cannot replace the table {}: {}", target_.string(), swapped.error().message()));
    }
    build_lock_ = std::move(old_lock);
    done_ = true;
    datafile::sync_dir(target_.parent_path(), recorder_);
  }
  // The old table, now under the sibling's name, goes; a removal that fails
  // leaves a hidden directory beside the new table, never a part of it.
  (void)datafile::remove_tree(build_, recorder_);
  return {};
}

}  // namespace qv::table
