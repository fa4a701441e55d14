// table::Table, the read snapshot of one table directory: the parsed
// table.dat with the current row count, one opened data file per data
// manager and, when opened with lock options, the process's lock file of the
// directory with the lock this snapshot took.  A snapshot never changes after
// it is opened; any number of threads may read it at once.
//
// Opening (table.cpp) and reading cells, columns and slices (table_read.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/column_set.h"
#include "flushgate/flushgate.h"
#include "lockfile/lock_file.h"
#include "storage/ops.h"
#include "storage/read_error.h"
#include "table/table_dat.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::table {

/// The absolute, lexically normalised form of a table path.  Symbolic links
/// are not resolved and the directory need not exist.  When the current
/// directory cannot be determined a relative path is returned unchanged.
std::filesystem::path absolute_dir(const std::filesystem::path& path);

/// True for the three tiled storage-manager types.
bool is_tiled_type(std::string_view type);

using storage::StorageManagerOps;

/// One data manager's opened files, owned by a snapshot.  Their type is
/// known only to the manager's entry in storage_manager.cpp, which opened
/// them.
struct OpenedManager {
  std::uint32_t seq = 0;
  const StorageManagerOps* ops = nullptr;
  std::shared_ptr<const void> files;
  /// The table's row count when checking it against these files was left
  /// for their first read (see StorageManagerOps::rows_deferred); else 0.
  std::uint64_t rows_to_check = 0;
};

/// The parts of a snapshot read from a table directory.
struct TableDirParts {
  TableDat dat;
  std::vector<OpenedManager> managers;
  std::shared_ptr<flushgate::Gate> gate;  // the directory's flush gate, looked up once
  std::uint64_t flushes_ended = 0;        // the gate's count of flushes of this process when read
  // The synchronisation record's modify counter, read before anything else
  // (none: no table.lock or no record there).
  std::optional<std::uint32_t> sync_counter;
};

/// Reads <dir>/table.dat, takes the row count from table.lock when it records
/// a non-zero one, and opens every data manager's files, all under the
/// directory's flush gate held shared.  `dir` must be absolute.  A row count
/// past the rows some data manager's files hold, or a String column's maxlen
/// wider than a cell of its StandardStMan bucket, is refused (Storage).
Result<TableDirParts, TableDatError> read_table_dir(const std::filesystem::path& dir);

/// The row count of the synchronisation record in <dir>/table.lock (through
/// the attached lock file when this process has one), or none.  Never fails.
std::optional<std::uint64_t> lock_sync_nrrow(const std::filesystem::path& dir);

/// The modify counter of the synchronisation record in <dir>/table.lock
/// (through the attached lock file when this process has one), or none when
/// there is no file or no readable record.  Never fails.
std::optional<std::uint32_t> lock_sync_counter(const std::filesystem::path& dir);

/// What a reader that holds no lock sees of <dir>/table.lock now.
struct LockLook {
  std::optional<std::uint32_t> counter;  // as lock_sync_counter
  bool writing_here = false;             // this process holds the write lock
};
/// Looks at table.lock as a reader without a lock must before trusting its
/// mapped files.  Never fails (what cannot be read reads as none or false).
LockLook look_at_lock(const std::filesystem::path& dir);

/// The row count of the last synchronisation record found in the bytes of a
/// table.lock, or none.
std::optional<std::uint64_t> scan_sync_nrrow(std::span<const std::uint8_t> lock_bytes);

using storage::ColumnSource;

/// Lock kinds a snapshot can hold.
inline constexpr std::uint8_t kLockStateRead = 0;
inline constexpr std::uint8_t kLockStateWrite = 1;
inline constexpr std::uint8_t kLockStateNone = 2;

class Table {
 public:
  /// Opens a snapshot without lock file: lock options {5, 0, nolock, 0}.
  static Result<Table, TableDatError> open(const std::filesystem::path& path);
  /// The same; the read-only flag is accepted and ignored.
  static Result<Table, TableDatError> open(const std::filesystem::path& path, bool read_only);
  /// Opens a snapshot with lock options: attaches table.lock (never creating
  /// it) and takes the lock the mode asks for.  May wait for another process.
  static Result<Table, TableDatError> open_with_lock(const std::filesystem::path& path, bool read_only,
                                                     const LockOptions& options);
  /// Opens a snapshot without lock, like open(), but reads the directory
  /// under the table's read lock taken for the read alone and let go after,
  /// so that the read never meets another process's flush half done.  A
  /// lock this process holds already serves as it is; options that take
  /// no read locks (nolock, the automatic modes without read locking), or a
  /// table without table.lock, read without one.  May wait for another
  /// process.
  static Result<Table, TableDatError> open_between_locks(const std::filesystem::path& path,
                                                         const LockOptions& options);

  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  /// Lets go of the lock this snapshot took at open (its hold alone).
  ~Table() = default;

  const std::filesystem::path& path() const { return path_; }
  /// The directory's flush gate, looked up once when the snapshot opened.
  flushgate::Gate& gate() const { return *gate_; }
  /// Whether a flush of this process has written the directory since the
  /// snapshot read it: its mapped files may show that flush's in-place
  /// writes beside its own row count, so a reader reopens it.
  bool flushed_since_open() const { return gate_ && gate_->flushes_ended() != flushes_seen_; }
  /// The reading side of the directory's gate (Gate::between_flushes).
  flushgate::Gate::Span between_flushes() const {
    return gate_ ? gate_->between_flushes() : flushgate::Gate::Span();
  }
  /// The same without waiting: none when it would wait.
  std::optional<flushgate::Gate::Span> try_between_flushes() const {
    return gate_ ? gate_->try_between_flushes() : flushgate::Gate::Span();
  }
  /// The synchronisation record's modify counter when the directory was
  /// read (none: there was none).  A counter that moved since means another
  /// state of the table may show through the mapped files.
  const std::optional<std::uint32_t>& read_at_counter() const { return read_at_counter_; }
  const TableDat& dat() const { return dat_; }
  std::uint64_t nrow() const { return dat_.nrow; }
  const TableDesc& desc() const { return dat_.desc; }
  /// Every data manager's opened files, in table.dat's order.
  const std::vector<OpenedManager>& managers() const { return managers_; }
  /// The opened files of the managers of one format, for inspection
  /// (defined beside the registry of formats).
  std::vector<const OpenedManager*> ssm_files() const;
  std::vector<const OpenedManager*> ism_files() const;
  std::vector<const OpenedManager*> tsm_files() const;
  const LockOptions& lock_options() const { return lock_options_; }
  std::uint8_t lock_state() const { return lock_.state.load(); }
  /// Lets go of the lock this snapshot took at open (its hold alone: the
  /// process keeps the lock while other holders hold it).  Thread-safe;
  /// nothing the second time.
  void let_go_lock() const;
  /// The attached lock file, or null.
  const lockfile::LockFileHandle& lock_file() const { return lock_.file; }

  /// The path as text; empty when it is not valid UTF-8.
  std::string name() const;
  /// The column names in description order.
  std::vector<std::string> colnames() const;

  // ---- Reads (table_read.cpp).  Column arguments are indices into the
  // description's columns; an index past them fails with ColumnMissing.

  /// One cell, under the directory's flush gate held shared.
  Result<RecordValue, TableReadError> getcell(std::uint64_t col, std::uint64_t row) const;
  /// nrow rows of a column, start, start+step, start+2*step, ..., under the
  /// gate held shared.  Reads spanning kDropPagesMinBytes or more release
  /// the page cache of the data files.
  Result<std::vector<RecordValue>, TableReadError> getcol(std::uint64_t col, std::uint64_t start,
                                                          std::uint64_t nrow, std::uint64_t step = 1) const;
  /// The stored text of a record column's cell, unread, for a rewrite that
  /// carries it over as it lies; none when the column's manager keeps no
  /// record cells.
  Result<std::optional<std::string>, TableReadError> stored_record_text(std::uint64_t col, std::uint64_t row) const;
  /// getcell, cut by slice_array_value_inc when the cell is an array and blc
  /// and trc are not both empty.
  Result<RecordValue, TableReadError> getcellslice_inc(std::uint64_t col, std::uint64_t row,
                                                       const std::vector<std::int64_t>& blc,
                                                       const std::vector<std::int64_t>& trc,
                                                       const std::vector<std::int64_t>& inc) const;
  /// The data manager serving a column.  Takes no lock.
  Result<ColumnSource, TableReadError> column_source(std::uint64_t col) const;
  /// One cell from a resolved source.  Takes no lock.
  Result<RecordValue, TableReadError> read_cell_from(const ColumnSource& source, const ColumnDesc& col,
                                                     std::uint64_t row) const;
  /// Whether the raw NumPy fill may serve a column.  Never fails.
  bool raw_column_supported(std::uint64_t col) const;
  /// Whether the raw fill may serve single cells of an array column whose
  /// cells may differ in shape (each cell's shape from stored_cell_shape).
  /// Never fails.
  bool raw_cell_supported(std::uint64_t col) const;
  /// The shape (C order) of a row's stored array cell, under the flush gate
  /// held shared; none when the row holds no stored cell or its manager
  /// cannot tell (the general read serves it).
  Result<std::optional<std::vector<std::uint64_t>>, TableReadError> stored_cell_shape(std::uint64_t col,
                                                                                      std::uint64_t row) const;
  /// Which of rows [0, rows) of an array column hold a stored cell and the
  /// one shape of those cells, when its manager's files show it; none
  /// otherwise (cells of several shapes, or a layout they do not settle).
  /// Under the flush gate held shared.
  std::optional<storage::StoredCellRows> stored_cell_rows(std::uint64_t col, std::uint64_t rows) const;
  /// The zero bytes of a never-written tiled cell of `col`: its fixed shape's
  /// elements (bit-packed for Bool).  Fails with the tiled UnsupportedType
  /// for an element type without a tiled width (defined beside the registry
  /// of formats).
  static Result<std::vector<std::uint8_t>, TableReadError> tsm_default_bytes(const ColumnDesc& col);
  /// Advises the system that the pages of every mapped data file are not
  /// needed now.  Failures are ignored.
  void drop_data_file_pages() const;

 private:
  // The lock this snapshot took, one counted holder of the process's lock;
  // let go when dropped (or earlier, let_go_lock).
  struct LockHold {
    lockfile::LockFileHandle file;
    mutable std::atomic<std::uint8_t> state{kLockStateNone};
    LockHold() = default;
    LockHold(LockHold&& other) noexcept : file(std::move(other.file)), state(other.state.exchange(kLockStateNone)) {}
    LockHold& operator=(LockHold&& other) noexcept;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold() { release(); }
    void let_go() const noexcept;
    void release() noexcept;
  };

  Table() = default;
  static Result<Table, TableDatError> from_dir(const std::filesystem::path& path);

  // The managers of one type name ("tiled": every tiled type).
  std::vector<const OpenedManager*> managers_of(std::string_view type) const;

  std::filesystem::path path_;
  std::shared_ptr<flushgate::Gate> gate_;
  TableDat dat_;
  std::vector<OpenedManager> managers_;
  std::vector<std::uint64_t> slots_;  // per column: its slot in its data manager (column_slots)
  LockOptions lock_options_{};
  std::uint64_t flushes_seen_ = 0;  // the gate's flush count when the directory was read
  std::optional<std::uint32_t> read_at_counter_;
  mutable LockHold lock_;
};

/// A strided slice of an array: blc and trc inclusive per axis, inc strides
/// (missing, zero or negative mean 1).  Elements in C order of the slice.
Result<ArrayValue, TableReadError> slice_array_value_inc(const ArrayValue& array,
                                                         const std::vector<std::int64_t>& blc,
                                                         const std::vector<std::int64_t>& trc,
                                                         const std::vector<std::int64_t>& inc);

}  // namespace qv::table
