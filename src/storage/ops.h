// The storage-manager interface: one table of operations per manager type.
// The table engine asks an entry what its manager can store and hands it the
// reads, the building of files and the in-place work; every loop over cells
// and every byte of a format stays inside the format's folder, which
// implements its entry completely and exports it for the registry of
// table/storage_manager.cpp.  The types the operations speak in are neutral
// and live here, below the formats.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "datafile/datafile.h"
#include "storage/data_manager.h"
#include "storage/dm_spec.h"
#include "storage/error.h"
#include "storage/raw_copy.h"
#include "storage/read_error.h"
#include "storage/table_dat_error.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/create_error.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::journal {
class FlushWriter;
}  // namespace qv::journal

namespace qv::storage {

class PageDropper;
struct StorageManagerOps;

/// Which data manager serves a column: its entry, its opened files and the
/// column's slot in it.  Borrows from the snapshot; lives no longer than the
/// call that uses it.
struct ColumnSource {
  const StorageManagerOps* ops = nullptr;
  const void* files = nullptr;
  const DataManager* dm = nullptr;
  std::uint64_t slot = 0;
  /// The opened files, as the entry that opened them knows them.
  template <class Files>
  const Files& files_as() const {
    return *static_cast<const Files*>(files);
  }
};

/// The files a builder makes for one data manager of a new table.
struct BuiltManager {
  /// One file beside table.f<N>, named table.f<N> + suffix.
  struct SideFile {
    std::string suffix;
    std::vector<std::uint8_t> bytes;
    /// When set, writes the file (into the open file, from offset 0) in
    /// place of `bytes`, as write_data does for table.f<N>.
    std::function<Result<void, std::error_code>(const datafile::FileOut& out)> write = {};
  };
  std::vector<std::uint8_t> blob;  // the manager's blob in table.dat
  std::vector<std::uint8_t> data;  // table.f<N>
  /// When set, writes table.f<N> (into the open file, from offset 0) in
  /// place of `data`: a builder that streams the file out in pieces rather
  /// than holding its whole image.  It may borrow the builder's inputs, so
  /// it is called before the call that built it returns.
  std::function<Result<void, std::error_code>(const datafile::FileOut& out)> write_data;
  std::optional<SideFile> extra;   // e.g. the indirect-array file
  std::optional<SideFile> tiles;   // the tile file of a tiled manager
};

/// The files a rebuild makes for one data manager of an existing table,
/// replacing its own (table.f<N> and the side files it has).
struct RebuiltManager {
  std::vector<std::uint8_t> data;                 // table.f<N>
  /// When set, writes table.f<N> (into the open file, from offset 0) in
  /// place of `data`, piece by piece; it may borrow the rebuild's inputs
  /// (its fills read the stored files), so the engine stages the file
  /// before the files are replaced.
  std::function<Result<void, std::error_code>(const datafile::FileOut& out)> write_data = {};
  std::optional<BuiltManager::SideFile> extra;    // e.g. the indirect-array file
  std::optional<BuiltManager::SideFile> tiles;    // the tile file of a tiled manager
  /// The manager's private data that table.dat must hold for the new files
  /// (their own bucket layout), replaced together with them; none when the
  /// entry in table.dat stays as it is.
  std::optional<DataManagerBlob> blob;
};

/// What one data manager's steps of a flush hand one another: the files
/// a grow check opened, kept for the grow that follows; the cells an
/// update already stored, so that the patch after it writes nothing.  The
/// flush owns one per data manager for its whole run; a format keeps in
/// `kept` whatever it needs (the table engine never looks inside).
struct FlushCarry {
  std::any kept;
};

/// The most rows a table can have: row numbers are signed 64-bit numbers
/// where users give them.
inline constexpr std::uint64_t kMaxTableRows = 0x7FFFFFFFFFFFFFFF;

/// The operations of one storage-manager type.  Entries are static and
/// immutable; any thread may read them.
/// The rows of a column that hold a stored cell, all of one shape: the
/// shape in C order (empty when no row holds one) and the rows as
/// ascending, disjoint runs [first, end).
struct StoredCellRows {
  std::vector<std::uint64_t> shape;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
};

struct StorageManagerOps {
  std::string_view type_name;  // as written in table.dat, e.g. "StandardStMan"
  /// Whether this writer accepts the type in a dminfo request.
  bool writable = false;
  /// Whether the type keeps its cells in tile files (table.f<N>_TSM<k>).
  bool tiled = false;
  /// The reader's name in the "no readable data manager" refusal of a
  /// column whose manager has no opened files.
  std::string_view reader_name;

  /// Parses the manager's private data of table.dat into the form its
  /// other entries read (DataManager::blob); null: kept as its bytes.
  Result<ParsedBlob, ColumnSetError> (*parse_blob)(std::span<const std::uint8_t> bytes,
                                                   std::string_view type_name) = nullptr;

  // ---- Reading.  A snapshot resolves a column to its entry once
  // (ColumnSource) and hands the entry the whole read; every loop over cells
  // runs inside the format's own function.

  /// Opens and checks the manager's files for a snapshot.  Null for a type
  /// that cannot be read.
  Result<std::shared_ptr<const void>, TableDatError> (*open)(const std::filesystem::path& dir,
                                                             std::uint32_t seq, bool big_endian) = nullptr;
  /// The fewest rows the opened files serve, or none when they do not say.
  std::optional<std::uint64_t> (*rows_held)(const void* files) = nullptr;
  /// Whether rows_held would first have to parse what opening left for the
  /// first read (a long table's index); the snapshot then checks its row
  /// count when a column of the manager is first read.  Null: never.
  bool (*rows_deferred)(const void* files) = nullptr;
  /// Checks a column's description against the opened files (a width
  /// past what a cell can hold).  Null when there is nothing to check.
  Result<void, TableDatError> (*check_column)(const std::filesystem::path& dir, const void* files,
                                              const DataManager& dm, const ColumnDesc& column,
                                              std::uint64_t slot) = nullptr;
  /// Checks the manager's files in `dir` against the lengths their own
  /// headers and indices give them, reading those and the files' lengths
  /// only: a file cut short or damaged is refused (cut_short, naming the
  /// file); one that cannot be opened or parsed as `unopened` says.  Every
  /// writer asks it before it writes anything of the table.  Null: nothing
  /// to check.
  Result<void, StorageError> (*check_lengths)(const std::filesystem::path& dir, std::uint32_t seq,
                                              bool big_endian, Unopened unopened) = nullptr;
  /// Why a column of this manager cannot be read at all, or none.
  std::optional<std::string_view> (*unreadable)(const DataManager* dm) = nullptr;
  /// One cell.
  Result<RecordValue, TableReadError> (*read_cell)(const ColumnSource& source, const ColumnDesc& col,
                                                   std::uint64_t row) = nullptr;
  /// nrow cells from start by step; `table_nrow` bounds what is reserved.
  Result<std::vector<RecordValue>, TableReadError> (*read_cells)(const ColumnSource& source,
                                                                 const ColumnDesc& col, std::uint64_t start,
                                                                 std::uint64_t nrow, std::uint64_t step,
                                                                 std::uint64_t table_nrow) = nullptr;
  /// The stored text of a record column's cell, unread, for a rewrite that
  /// carries the cell over as it lies.  Null: the manager keeps no record
  /// cells.
  Result<std::string, TableReadError> (*record_text)(const ColumnSource& source, const ColumnDesc& col,
                                                     std::uint64_t row) = nullptr;
  /// Whether the raw fill may serve a column of this manager.
  bool (*raw_serves)(const ColumnDesc& col) = nullptr;
  /// The shape (C order) of a row's stored array cell, read from the files
  /// without its elements; none when the row holds no stored cell (one never
  /// written) or the manager keeps the cell in a form the raw fill does not
  /// copy.  Null: no cell's shape is known without reading the cell.
  Result<std::optional<std::vector<std::uint64_t>>, TableReadError> (*cell_shape)(const ColumnSource& source,
                                                                                  const ColumnDesc& col,
                                                                                  std::uint64_t row) = nullptr;
  /// Which of rows [0, rows) of an array column whose cells may differ in
  /// shape hold a stored cell, and the one shape of those cells, when the
  /// files' own description settles it; none otherwise (cells of several
  /// shapes, or a layout the description does not settle).  Null: never
  /// known.
  std::optional<StoredCellRows> (*stored_cell_rows)(const ColumnSource& source, const ColumnDesc& col,
                                                    std::uint64_t rows) = nullptr;
  /// The raw fill of a request's rows.
  Result<void, TableReadError> (*raw_copy)(const RawCopyRequest& req, const ColumnSource& source,
                                           PageDropper& pages) = nullptr;
  /// Whether raw_copy serves requests that count Bool bits
  /// (RawCopyRequest::bit_counts); others are refused before it is called.
  bool raw_counts_bits = false;
  /// The texts of a String scalar column straight from the stored bytes:
  /// rows first_row, first_row + row_step, ..., row_count of them, reserving
  /// for no more than `table_nrow`.  False (nothing read) for a column the
  /// general path must serve.  Null: the general path serves every column.
  Result<bool, TableReadError> (*raw_texts)(const ColumnSource& source, const ColumnDesc& col,
                                            std::uint64_t first_row, std::uint64_t row_count,
                                            std::uint64_t row_step, std::uint64_t table_nrow,
                                            TextCells& out) = nullptr;
  /// Gives back the page cache of every mapped file.
  void (*drop_pages)(const void* files) = nullptr;

  /// The manager's entry of the data-manager information, from its opened
  /// files.  Null: listed by its type name alone.
  Result<DmDescription, TableDatError> (*describe)(const void* files, const DataManager& dm) = nullptr;

  // ---- Writing.

  /// Builds the files of a new manager `name` with sequence number `seq`
  /// holding the columns of `desc` at `positions` (its column order), `nrow`
  /// rows of `values` (one list per column of the description).  Null when
  /// the type cannot be created.
  Result<BuiltManager, TableCreateError> (*build)(std::string_view type_name, std::uint32_t seq,
                                                  const std::string& name, std::uint64_t nrow,
                                                  const TableDesc& desc,
                                                  const std::vector<std::vector<RecordValue>>& values,
                                                  const std::vector<std::size_t>& positions) = nullptr;
  /// Whether `build` takes lists shorter than the row count, the rows past a
  /// list holding the column's default cell; else they are filled first.
  bool builds_defaults = false;
  /// `build` with the cells of some columns given already encoded
  /// (`encoded`, per column of `desc`; see EncodedColumns) or made on
  /// request while the files are written (`streamed`, null or per column;
  /// see StreamedColumns); null when the type takes values only.
  Result<BuiltManager, TableCreateError> (*build_encoded)(std::uint32_t seq, const std::string& name,
                                                          std::uint64_t nrow,
                                                          const TableDesc& desc,
                                                          const std::vector<std::vector<RecordValue>>& values,
                                                          const std::vector<std::size_t>& positions,
                                                          const EncodedColumns& encoded,
                                                          const StreamedColumns* streamed) = nullptr;
  /// Whether build_encoded takes `column`'s cells encoded; null: no column.
  bool (*takes_encoded)(const ColumnDesc& column) = nullptr;

  /// The most rows the manager's files can address.
  std::uint64_t max_rows = kMaxTableRows;
  /// Why this manager cannot store `column`, or none when it can.
  std::optional<std::string_view> (*unstorable)(const ColumnDesc& column) = nullptr;
  /// Whether the manager's files, as they lie, can be patched and grown in
  /// place for its columns `columns` (its column order); false sends the
  /// flush to a rewrite of the table.  Null: always.
  bool (*patchable)(const std::filesystem::path& dir, const DataManager& dm,
                    std::span<const ColumnDesc* const> columns, bool big_endian) = nullptr;
  /// Writes the written cells of the manager's columns `cols` (its column
  /// order) into its existing files of `nrow` rows.  Rebuild, with nothing
  /// written, when the cells cannot be written in place; null when the
  /// table cannot keep the manager's files (a flush rewrites the table).
  /// Failures carry the manager's own error text (the engine reports them
  /// as its Storage write error).  Every write goes through `writer`, in
  /// its steps (journal/flush_writer.h).
  Result<PatchOutcome, StorageError> (*patch)(const std::filesystem::path& dir,
                                                 const DataManager& dm,
                                                 std::span<const ColumnEdits> cols,
                                                 std::uint64_t nrow, bool big_endian,
                                                 FlushCarry& carry, journal::FlushWriter& writer) = nullptr;
  /// Builds the files of the existing manager `dm` anew for its columns at
  /// `cols` (its column order) of `desc`, `nrow` rows of `values` (one list
  /// per column of the description, full for `cols`), in the table's byte
  /// order.  The engine writes the files through `writer`, in one step.
  /// Null when the type cannot be rebuilt.  With `rebuild_takes_fills`, the
  /// columns come as `fills` (one per column of the description, set for
  /// `cols`; their lists empty), asked for a stretch of rows at a time while
  /// the files are written.
  Result<RebuiltManager, StorageError> (*rebuild)(const DataManager& dm, std::uint64_t nrow,
                                                     const TableDesc& desc,
                                                     const std::vector<std::vector<RecordValue>>& values,
                                                     const std::vector<std::size_t>& cols,
                                                     bool big_endian, journal::FlushWriter& writer,
                                                     const StreamedColumns* fills) = nullptr;
  /// Whether `rebuild` takes its columns as fills.
  bool rebuild_takes_fills = false;
  /// Whether `rebuild` writes big-endian files; else a big-endian table whose
  /// manager cannot be patched is rewritten whole.
  bool rebuilds_big_endian = false;
  /// Whether `patch` and `rebuild` serve the manager's first column only;
  /// written cells of its other columns send the table to a rewrite.
  bool first_column_only = false;
  /// Whether `patch` takes the slices of a column of this description
  /// (ColumnEdits::slices) and writes only the bytes they cover; null: it
  /// takes none, and the flush gives it their whole cells instead.
  bool (*patches_slices)(const ColumnDesc& column) = nullptr;
  /// Whether `patch` reads the cells beneath the written ones
  /// (ColumnEdits::beneath) with them, in one pass over its files.
  bool patch_takes_beneath = false;
  /// Grows the manager's files in place from `old_nrow` to `new_nrow` rows
  /// (appended rows only), its columns `cols` carrying their written cells.
  /// `check_only`: answers whether it can, writing nothing.  False: refused,
  /// nothing written.  Writes through `writer`, in its steps.  Null when the
  /// type cannot grow in place.
  Result<bool, StorageError> (*grow)(const std::filesystem::path& dir, const DataManager& dm,
                                        std::span<const ColumnEdits> cols,
                                        std::uint64_t old_nrow, std::uint64_t new_nrow,
                                        bool big_endian, bool check_only, FlushCarry& carry,
                                        journal::FlushWriter& writer) = nullptr;
};

/// The refusal of a type this library reads but does not write.
inline std::optional<std::string_view> not_writable(const ColumnDesc&) {
  return "quorvel cannot write that data manager";
}

/// The opened files of a manager of type File (one with
/// `File::open(dir, seq, big_endian)`), kept for a snapshot; an open failure
/// is the Storage error with the format's text.
template <class File>
Result<std::shared_ptr<const void>, TableDatError> open_files(const std::filesystem::path& dir,
                                                              std::uint32_t seq, bool big_endian) {
  auto file = File::open(dir, seq, big_endian);
  if (!file) return TableDatError(storage_error(file.error()));
  return std::shared_ptr<const void>(std::make_shared<const File>(std::move(*file)));
}

/// The check_lengths entry of a manager of type File: its files opened as
/// a snapshot opens them (a failure as `unopened` says, naming
/// table.f<N>), then File::check_lengths.
template <class File>
Result<void, StorageError> check_file_lengths(const std::filesystem::path& dir, std::uint32_t seq,
                                              bool big_endian, Unopened unopened) {
  auto file = File::open(dir, seq, big_endian);
  if (!file) return unopened_file(datafile::data_file_name(dir, seq), file.error(), unopened);
  return file->check_lengths();
}

}  // namespace qv::storage
