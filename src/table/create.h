// Table creation: a complete table directory written from a description and
// one list of cell values per column, and the value of never-written cells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/leftovers.h"
#include "table/column_set.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/create_error.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::journal {
class FlushWriter;
}  // namespace qv::journal

namespace qv::table {

/// One data manager of a new table.
struct PlannedManager {
  std::string type;
  std::string name;
  std::vector<std::size_t> columns;  // description positions, ascending

  bool operator==(const PlannedManager&) const = default;
};

/// One file written beside its target (`staged`) before it replaces it:
/// its bytes, or `fill`, which writes them.
struct NewFile {
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
  std::filesystem::path staged;
  /// When set, writes the file's contents in place of `bytes`.
  std::function<Result<void, std::error_code>(const datafile::FileOut&)> fill = {};
  /// The staged file's lock while it waits for its rename (leftovers.h).
  datafile::ItemLock hold = {};
};

/// Stage: every file written beside its target through `writer`, outside
/// any of its steps (a fill may read the table's stored files, which takes
/// the flush gate shared), then, when synced, the directory.  A failure
/// leaves no staged file behind.
Result<void, TableCreateError> stage_files(const std::filesystem::path& dir, std::vector<NewFile>& files,
                                           datafile::Durability durability, journal::FlushWriter& writer);
/// Commit: the staged files renamed onto their targets in order (inside a
/// step of `writer`).  Returns the paths written.
Result<std::vector<std::filesystem::path>, TableCreateError> rename_files(const std::filesystem::path& dir,
                                                                        const std::vector<NewFile>& files,
                                                                        journal::FlushWriter& writer,
                                                                        datafile::Durability durability);
/// Removes the staged files that are left, where `writer` writes them.
void remove_staged(const std::vector<NewFile>& files, const journal::FlushWriter& writer);

/// The data managers of a new table, in sequence order, and per column of the
/// description the sequence number of its manager.
struct DataManagerPlan {
  std::vector<PlannedManager> managers;
  std::vector<std::uint32_t> column_seqs;
};

/// Groups the columns into data managers in first-use order: a column joins
/// the manager of its type whose recorded name is its base name (its group,
/// else its type); otherwise it opens a new one, named after the base name,
/// with "_1", "_2", ... when that base name was used before.
DataManagerPlan plan_data_managers(const TableDesc& desc);

/// The files and private data of new data managers for a stored table.
struct AddedManagers {
  std::vector<DmBlob> blobs;       // one per manager, with its sequence number
  std::vector<NewFile> files;      // data files first, then side files
  std::vector<std::uint32_t> seqs;  // per manager asked for, its sequence number
};

/// Builds the data managers `managers` (indices into `plan`, made over
/// `desc`) for a stored table of `nrow` rows in `dir`, from `values` (one
/// list per column of `desc`; the managers' columns' lists may be short or
/// empty: their rows past the list hold defaults).  They take the lowest run
/// of sequence numbers that neither a table.f* file of `dir` nor one of
/// `used` takes, so that no file of the stored table is written over.
Result<AddedManagers, TableCreateError> build_added_managers(const std::filesystem::path& dir, const TableDesc& desc,
                                                            const DataManagerPlan& plan,
                                                            std::span<const std::size_t> managers,
                                                            const std::vector<std::vector<RecordValue>>& values,
                                                            std::uint64_t nrow, const std::set<std::uint64_t>& used);

/// Writes the table directory `dir`: groups the columns into data managers,
/// lays out every file, stages each file beside its target, then, under the
/// directory's flush gate held exclusively, renames the data files into
/// place and table.dat last, removes stale table.f* files and creates
/// table.lock when there is none.  The managers take the lowest run of
/// sequence numbers that no table.f* file in the directory uses (0 on in a
/// new directory), so that the data files of a table being rewritten are never
/// replaced: a process killed before table.dat is renamed leaves the old
/// table whole, after it the new one.  `values` holds one list per column of
/// `desc`, all of one length (the row count).  A failure before the renames
/// leaves an existing table as it was.  Returns the paths written.
/// Unsynced writes the files without waiting for the disk and makes no
/// table.lock: for tables that die with the process.
Result<std::vector<std::filesystem::path>, TableCreateError> create_table(
    const std::filesystem::path& dir, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values,
    datafile::Durability durability = datafile::Durability::Synced);

/// The same for a table of `nrow` rows whose lists may be shorter (empty,
/// for a column of default cells only): the rows past a list hold the
/// column's default cell, which a StandardStMan column stores without a value
/// per cell, so that a large table of defaults needs about its own bytes in
/// memory.  A list longer than `nrow` is refused.
/// `recorder` (the crash-state tests) hears of every file operation.
Result<std::vector<std::filesystem::path>, TableCreateError> create_table(
    const std::filesystem::path& dir, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, std::uint64_t nrow,
    datafile::Durability durability = datafile::Durability::Synced, datafile::OpRecorder* recorder = nullptr);

/// create_table of `nrow` rows over an existing table as one step of the
/// flush `writer`: its journal keeps the files the renames replace, and the
/// stale files are removed once it commits.  The columns with a fill in
/// `streamed` (null: none; else one entry per column, see
/// StreamedColumns) take their cells from it while the files are written,
/// before the flush gate is taken (the fills may read the stored table),
/// instead of from their lists, which are then empty; their manager must
/// take encoded cells (takes_encoded_cells).
Result<std::vector<std::filesystem::path>, TableCreateError> create_table(
    const std::filesystem::path& dir, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, std::uint64_t nrow, journal::FlushWriter& writer,
    const StreamedColumns* streamed = nullptr);

/// Cells given encoded to create_table_encoded (see qv::EncodedColumns).
using ::qv::EncodedColumns;

/// Whether create_table_encoded takes the cells of `column` encoded (see
/// EncodedColumns): its data manager builds from encoded cells and
/// serves a column of its kind and type so.
bool takes_encoded_cells(const ColumnDesc& column);

/// create_table of `nrow` rows where the columns with cells in `encoded` (one
/// entry per column of `desc`) take those instead of their lists, which are
/// then empty: a whole column of numbers written without a value per cell.
/// Each such column must be one takes_encoded_cells accepts, with exactly
/// nrow cells, else the creation fails before the disk is touched.  The
/// columns with a fill in `streamed` (null, or one entry per column) take
/// their cells from it as the files are written (a ValueFill for a
/// StandardStMan column of texts), their lists empty too.
Result<std::vector<std::filesystem::path>, TableCreateError> create_table_encoded(
    const std::filesystem::path& dir, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values, const EncodedColumns& encoded, std::uint64_t nrow,
    datafile::Durability durability = datafile::Durability::Synced, const StreamedColumns* streamed = nullptr,
    datafile::OpRecorder* recorder = nullptr);

/// The bytes of table.info for a new table of the kind `type` (the empty
/// text for a plain table): "Type = {type}\nSubType = \n\n".
std::vector<std::uint8_t> table_info_bytes(std::string_view type);

/// Where a new table is made, and how it takes the place of what is at its
/// path, so that a table made over another keeps nothing of the old one
/// (no data file, table.info, subtable or other entry) and the change is
/// all or nothing: until the new table is complete, subtables included, the
/// old one stays whole at its path; then the new one takes its place in one
/// step and the old one is removed.  Every way of making a new table at a
/// path goes through it (the table factory, MeasurementSets, images, TaQL's
/// CREATE TABLE and SELECT INTO); a flush's rewrite of a table in place
/// does not (it keeps the table's subtables and table.info).
class NewTableSite {
 public:
  /// The site of a new table at `dir` (absolute).  What dead processes
  /// left at `dir` goes first (datafile::sweep_table_leftovers).  A table
  /// there (a directory holding a regular table.dat, a symbolic link to one
  /// followed) is replaced: the new one is built in a fresh hidden sibling
  /// of it, locked as this process's while the site lives.  Where nothing
  /// is (no entry, or an empty directory) the new
  /// table is built in such a sibling too and renamed into place whole by
  /// finish().  A directory holding only a table.lock and subdirectories
  /// (which a subtable made before its parent leaves) gets the new table in
  /// itself; one that holds other things than a table is refused, as is a
  /// path that is no directory, and nothing is touched.
  /// `recorder` (the crash-state tests) hears of the directories made,
  /// exchanged and removed and of table.info's writes; a caller hands the
  /// site's recorder() to the writers of the new table's files.  The
  /// creation is counted at the path from here until finish() or the
  /// site's end (creations.h), so that whatever read a table there knows
  /// it was replaced; one built aside replaces the subtables below too.
  static Result<NewTableSite, TableCreateError> at(const std::filesystem::path& dir,
                                                   datafile::OpRecorder* recorder = nullptr);
  /// Test hook: the recorder that sites made without one take (null: none),
  /// for the crash-state tests of creations whose callers (the table
  /// factory, TaQL) take no recorder of their own.
  static void record_new_sites(datafile::OpRecorder* recorder);

  NewTableSite(NewTableSite&& other) noexcept;
  NewTableSite& operator=(NewTableSite&&) = delete;
  NewTableSite(const NewTableSite&) = delete;
  NewTableSite& operator=(const NewTableSite&) = delete;
  /// A sibling the new table was built in and that did not take the old
  /// table's place is removed.
  ~NewTableSite();

  /// Where the caller writes the new table (and its subtables).
  const std::filesystem::path& build_dir() const { return build_; }
  /// Whether a table is there that the new one replaces.
  bool replaces() const { return replaces_; }
  /// Whether the new table is built away from its path (build_dir() is a
  /// hidden sibling), to take its place at finish().
  bool aside() const { return build_ != target_; }
  /// The recorder of the site's file operations (null: none).
  datafile::OpRecorder* recorder() const { return recorder_; }
  /// Writes the new table's table.info naming the kind `type`, then, when
  /// built aside where nothing was, renames it into place (or, should a
  /// table have been made there meanwhile, replaces that); when
  /// it replaces a table, puts the built directory in the old one's place
  /// in one step (an exchange of the two entries where the file system has
  /// one) and removes the old table.  A failure before the exchange leaves
  /// the old table whole at its path.  Any flush of this process that
  /// writes the old table ends first.
  Result<void, TableCreateError> finish(std::string_view type);

 private:
  // at() before the count of the creation begins; place() is finish()
  // before it ends.
  static Result<NewTableSite, TableCreateError> prepare(const std::filesystem::path& dir,
                                                        datafile::OpRecorder* recorder);
  Result<void, TableCreateError> place(std::string_view type);
  void end_count();
  NewTableSite(std::filesystem::path target, std::filesystem::path build, bool replaces,
               datafile::OpRecorder* recorder)
      : target_(std::move(target)), build_(std::move(build)), replaces_(replaces), recorder_(recorder) {}
  std::filesystem::path target_;  // the table's directory (a link at the path resolved)
  std::filesystem::path build_;
  datafile::ItemLock build_lock_;  // of the sibling built in
  bool replaces_ = false;
  datafile::OpRecorder* recorder_ = nullptr;
  std::filesystem::path made_;  // the outermost directory at() made for a table in place (none: empty)
  bool done_ = false;
  bool counting_ = false;  // the creation's count at target_ was begun and is to end
};

/// (Kept here for the callers of table creation.)
using tabledesc::default_cell_value;

}  // namespace qv::table
