// Written cells a writer hands to a file until its flush, so that a change of
// more cells than memory should hold (an UPDATE of a long column) holds a
// part of them at a time, while the flush still writes them all or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "tabledesc/cell_edits.h"
#include "util/result.h"

namespace qv {

class WritableTable;
struct WriteTableError;

namespace table {

/// Parts of written cells taken out of a writer (WritableTable::take_written):
/// cells of fixed-width elements, or cells laid one by one (texts of a
/// String scalar column, records, arrays of changing shape) of a column that a
/// StandardStMan manager stores, whose rewrite lays them in as it goes, into
/// a file with no name on the table's file system, for one flush (WritableTable::flush(const StagedCells&)),
/// which writes them a part at a time, in the order they were taken, under
/// its one journal, and then the cells the writer still holds.  The file
/// goes when this object does, or with the process.
///
/// Cells taken are the writer's no more: reads through the writer do not
/// see them.  A caller stages only cells it will not read back through the
/// writer, and puts no slice into a column it staged (the flush refuses).
class StagedCells {
 public:
  /// Staging for the table in `dir`.  The file is made at the first part.
  explicit StagedCells(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StagedCells(StagedCells&&) noexcept = default;
  StagedCells& operator=(StagedCells&&) noexcept = default;

  /// The bytes of column `col`'s written cells that take() would move: the
  /// cells of a columnar column holding no slice, or the held texts,
  /// records or arrays (of changing shape) of a column of a StandardStMan
  /// manager; 0 for any other.
  static std::uint64_t stageable_bytes(const WritableTable& writable, std::uint64_t col);
  /// Moves column `col`'s written cells out of `writable` into the file as
  /// one part when stageable_bytes counts them; true when it did.  Written
  /// first, then taken: a failure leaves the writer as it was.  Errors:
  /// Storage, naming the table's directory (the file could not be made or
  /// written).
  Result<bool, WriteTableError> take(WritableTable& writable, std::uint64_t col);

  std::size_t parts() const { return parts_.size(); }
  /// The column of part `part`.
  std::uint64_t column(std::size_t part) const { return parts_[part].col; }
  /// How column `col`'s staged cells lie: none staged, every part of
  /// fixed-width cells, every part of texts, every part of other values
  /// (records, arrays of changing shape), or parts of more than one kind.
  enum class Kind : std::uint8_t { None, Fixed, Texts, Values, Mixed };
  Kind kind(std::uint64_t col) const;
  /// Part `part`'s cells put into `into`, an empty BufferedCells of its
  /// column.  Errors: Storage.
  Result<void, WriteTableError> load(std::size_t part, BufferedCells& into) const;
  /// The number of column `col`'s staged cells in every part (a row staged
  /// in two parts counted twice).
  std::uint64_t column_cells(std::uint64_t col) const;
  /// Lays column `col`'s staged cells of rows [first, first + count) over
  /// `out` (`cell_bytes` a row, host order), part after part in the order
  /// taken, reading no more of the file than those rows' cells and where
  /// they lie.  Asked of ascending rows, each part is read once from front
  /// to back; asked again of earlier rows, it is read from its front.  Safe
  /// from several threads.  Errors: the file's.
  Result<void, std::error_code> lay(std::uint64_t col, std::uint64_t first, std::uint64_t count,
                                    std::uint64_t cell_bytes, std::uint8_t* out) const;
  /// Calls fn(first, count) for each stretch of consecutive rows in
  /// [from, to) that holds a staged cell of column `col` in some part,
  /// ascending and disjoint (the parts' stretches merged as they are read).
  /// Errors: the file's.
  Result<void, std::error_code> for_each_run(std::uint64_t col, std::uint64_t from, std::uint64_t to,
                                             const std::function<void(std::uint64_t, std::uint64_t)>& fn) const;
  /// Calls fn(row, text) for each of column `col`'s staged texts of rows
  /// [first, first + count), ascending within each part, part after part in
  /// the order taken (so that the last call for a row gives its text), each
  /// text seen where it was read: valid until the next lay_texts of the
  /// column.  Reads only those rows' texts and their lengths; asked of
  /// ascending rows, each part is read once from front to back.  Errors:
  /// the file's (a length past the part's texts among them).
  Result<void, std::error_code> lay_texts(std::uint64_t col, std::uint64_t first, std::uint64_t count,
                                          const std::function<void(std::uint64_t, std::string_view)>& fn) const;
  /// Calls fn(row, value) for each of column `col`'s staged texts and
  /// values of rows [first, first + count), as lay_texts does, each decoded
  /// (a text as a String value).  Errors: the file's, and invalid_argument
  /// for a cell that does not decode (the file was changed beneath this
  /// process).
  Result<void, std::error_code> lay_values(std::uint64_t col, std::uint64_t first, std::uint64_t count,
                                           const std::function<void(std::uint64_t, RecordValue)>& fn) const;
  /// Column `col`'s staged cells as a layer beneath its written cells
  /// (ColumnEdits::beneath), `cell_bytes` a cell; lives no longer than this.
  std::unique_ptr<CellLayer> layer(std::uint64_t col, std::uint64_t cell_bytes) const;

 private:
  // One part: its cells' elements one stretch after another from `data_at`
  // (a part of texts or values: each cell's bytes, a text's or a value's
  // encoding, one after another, then from `lens_at` each one's length, a
  // 64-bit word), then, from `table_at`, each stretch's first row and count
  // (two 64-bit words, host order).
  struct Part {
    std::uint64_t col = 0;
    Kind kind = Kind::Fixed;
    std::uint64_t lens_at = 0;
    std::vector<std::uint32_t> shape;
    std::uint64_t data_at = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t table_at = 0;
    std::uint64_t stretches = 0;
    std::uint64_t cells = 0;
    std::uint64_t first_row = 0;  // the rows its stretches span
    std::uint64_t end_row = 0;
  };
  // Where a reading of a part stands: its stretches before `next` lie
  // wholly before the rows asked last, holding `cells_before` cells; a block
  // of its table is kept from stretch `block_first` on.  A part of texts or
  // values stands at cell `in` of stretch `next`, `cells_before` and
  // `bytes_before` counting the cells and bytes before that cell, and keeps
  // the bytes of the rows asked last (and their lengths) for the views it
  // gave.
  struct Cursor {
    std::uint64_t next = 0;
    std::uint64_t cells_before = 0;
    std::uint64_t in = 0;
    std::uint64_t bytes_before = 0;
    std::vector<std::uint64_t> lens;
    std::string bytes;
    std::uint64_t asked = 0;  // the first row asked last (cell by cell: the end of the rows asked last)
    std::uint64_t block_first = 0;
    std::vector<std::uint64_t> block;  // row, count per stretch
  };
  Result<void, std::error_code> lay_part(const Part& part, Cursor& cursor, std::uint64_t first, std::uint64_t end,
                                         std::uint64_t cell_bytes, std::uint8_t* out) const;
  // Stretch `k` of `part` (its row and count) through the cursor's block.
  Result<std::pair<std::uint64_t, std::uint64_t>, std::error_code> stretch(const Part& part, Cursor& cursor,
                                                                           std::uint64_t k) const;
  // fn(row, bytes) for each cell of rows [first, end) of a part of texts or
  // values, the bytes kept by the cursor until its next call.
  Result<void, std::error_code> lay_cell_part(const Part& part, Cursor& cursor, std::uint64_t first,
                                              std::uint64_t end,
                                              const std::function<void(std::uint64_t, std::string_view)>& fn) const;
  // lay_cell_part with each cell decoded by the part's kind.
  Result<void, std::error_code> lay_part_values(const Part& part, Cursor& cursor, std::uint64_t first,
                                                std::uint64_t end,
                                                const std::function<void(std::uint64_t, RecordValue)>& fn) const;
  // Moves such a part's cursor past `n` cells of its stretch, their lengths
  // read and counted.
  Result<void, std::error_code> skip_cells(const Part& part, Cursor& cursor, std::uint64_t n) const;
  // The file, made at the first part.
  Result<void, WriteTableError> open_file();
  Result<void, WriteTableError> write_part(const BufferedCells& cells, Part& part);
  // Writes the held texts or values of `cells` as a part of texts or values;
  // false, nothing taken, for a value that has no encoding.
  Result<bool, WriteTableError> write_cell_part(const BufferedCells& cells, Part& part);
  WriteTableError failed(std::error_code e) const;

  std::filesystem::path dir_;
  datafile::UniqueFd fd_;
  std::uint64_t end_ = 0;
  std::vector<Part> parts_;
  // One per part, for lay() and for for_each_run(); guarded by `reading_`
  // (recursive: a run handed to for_each_run's caller may be laid at once).
  mutable std::vector<Cursor> cursors_;
  mutable std::vector<Cursor> run_cursors_;
  std::unique_ptr<std::recursive_mutex> reading_ = std::make_unique<std::recursive_mutex>();
};

}  // namespace table
}  // namespace qv
