// Updating an existing IncrementalStMan data file table.f<N>: re-encoding the
// buckets that hold changed rows, filling the last bucket with appended rows,
// adding new buckets for the rest, and a new index and header.
//
// The file changes in place: only the buckets whose bytes change are
// written, the new buckets and the index go where the old index began, and
// the header comes last.  The flush's journal keeps the old bytes of what is
// overwritten, so a failure part-way is rolled back with the flush.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ism/error.h"
#include "journal/flush_writer.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::ism {

/// One pending cell of an IncrementalStMan column: its row and its bytes as
/// record::encode_fixed_cell gives them (table byte order).
struct PendingCell {
  std::uint64_t row = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const PendingCell&) const = default;
};

/// One list per column of the manager, in its column order, each in
/// ascending row order.  A shorter outer list leaves the last columns
/// without pending cells.
using PendingCells = std::vector<std::vector<PendingCell>>;

/// The pending cells of a manager's columns as the update reads them: a
/// range of rows at a time, so that an update of many rows holds none of
/// them twice.  Columns are addressed by their position in the manager;
/// a column past the source's has no pending cells.  A source gives the
/// same cells on every call of one flush.
class PendingSource {
 public:
  virtual ~PendingSource() = default;
  /// Calls fn(first row, count) for each stretch of consecutive rows of
  /// column `col` in [from, to) that hold a pending cell, ascending.
  virtual void for_each_run(std::size_t col, std::uint64_t from, std::uint64_t to,
                            const std::function<void(std::uint64_t, std::uint64_t)>& fn) const = 0;
  /// Lays the pending cells of column `col` in rows [first, first + rows)
  /// over `out`, rows * width bytes whose cell r (the file's byte order) is
  /// row first + r.  Error: CellWidth for a cell that is not `width` bytes.
  virtual Result<void, IsmError> lay_over(std::size_t col, std::uint64_t first, std::uint64_t rows,
                                          std::uint32_t width, std::span<std::uint8_t> out) const = 0;
  /// The cells of column `col` in rows [first, first + rows) where they lie,
  /// when one run of them covers every row, `width` bytes a cell as the
  /// file stores them; none otherwise (lay_over then places them).  The
  /// bytes stay as they are for the update's life.
  virtual std::optional<std::span<const std::uint8_t>> lent(std::size_t, std::uint64_t, std::uint64_t,
                                                            std::uint32_t) const {
    return std::nullopt;
  }
  /// What tells these cells from others within one flush (the buffers
  /// that hold them and their numbers of cells): an update applied with
  /// them and asked again of the file it left writes nothing.
  virtual std::vector<std::pair<const void*, std::uint64_t>> identity() const = 0;
};

/// A PendingSource over lists of cells, which it borrows.
class PendingList final : public PendingSource {
 public:
  explicit PendingList(const PendingCells& cells) : cells_(&cells) {}
  void for_each_run(std::size_t col, std::uint64_t from, std::uint64_t to,
                    const std::function<void(std::uint64_t, std::uint64_t)>& fn) const override;
  Result<void, IsmError> lay_over(std::size_t col, std::uint64_t first, std::uint64_t rows, std::uint32_t width,
                                  std::span<std::uint8_t> out) const override;
  std::vector<std::pair<const void*, std::uint64_t>> identity() const override;

 private:
  const PendingCells* cells_;
};

/// Updates <dir>/table.f<seq> of an IncrementalStMan manager whose columns
/// are `columns` (its column order) from `old_rows` to `new_rows` rows
/// (new_rows >= old_rows), laying `pending` over the stored values; new rows
/// without a pending cell get the column's default.
///
/// Answers true when the update can be applied (`check_only`) or was
/// applied; false when it is refused (a column that is not a non-String
/// scalar, a file that does not open, a header version other than 4 or 5,
/// an index that does not end at `old_rows`, a default whose encoding is not
/// the column's width, a bucket whose content no longer fits); nothing is
/// written then.  Error texts: the IsmError text of an unreadable old value,
/// "ISM cell of {} bytes, want {}", "{path}: a new ISM bucket overflowed",
/// "{path}: header too long", "{path}: {system text}"; an error while writing
/// may leave part of the changes written (the flush's journal rolls them
/// back).  An update that leaves every byte as it is writes nothing.  Writes
/// as one step of `writer` (the flush gate held exclusively); no other lock.
///
/// `kept` is the flush's carry of this manager: a check keeps there the file
/// it opened for the apply pass after it, and an applied update with
/// pending cells its record, so that the same update asked again of the
/// unchanged file (the preserving flush after a growth that took the cells
/// along) writes nothing.
///
/// The buckets are encoded while they are written, so that the update
/// holds a few of them whatever the rows it changes or adds; a bucket that
/// could overflow (one of more rows than this file's rule puts in a
/// bucket, as other writers leave) is encoded first to know it fits.
Result<bool, IsmError> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                     bool big_endian, std::span<const ColumnDesc> columns,
                                     std::uint64_t old_rows, std::uint64_t new_rows,
                                     const PendingSource& pending, bool check_only, std::any& kept,
                                     journal::FlushWriter& writer);

/// ism_update of pending cells in lists.
inline Result<bool, IsmError> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                         bool big_endian, std::span<const ColumnDesc> columns,
                                         std::uint64_t old_rows, std::uint64_t new_rows,
                                         const PendingCells& pending, bool check_only, std::any& kept,
                                         journal::FlushWriter& writer) {
  return ism_update(dir, seq, big_endian, columns, old_rows, new_rows, PendingList(pending), check_only, kept,
                    writer);
}

/// ism_update outside a flush, with a carry and an unjournaled writer of its
/// own: a check keeps nothing and an apply opens the file itself.
inline Result<bool, IsmError> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                         bool big_endian, std::span<const ColumnDesc> columns,
                                         std::uint64_t old_rows, std::uint64_t new_rows,
                                         const PendingCells& pending, bool check_only) {
  std::any kept;
  journal::FlushWriter writer(dir, /*journaled=*/false);
  return ism_update(dir, seq, big_endian, columns, old_rows, new_rows, pending, check_only, kept, writer);
}

}  // namespace qv::ism
