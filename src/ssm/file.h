// The opened StandardStMan data manager: its data file table.f<N> (header,
// buckets, indices) and its optional array file table.f<N>i, both mapped
// read-only (in windows when the address space is short), plus the locators and decoders that serve single cells from them.
//
// file.cpp holds opening, the header and the indices; cells.cpp the cell
// locators and decoders; encode.h the encoders of the same layouts.  The byte
// layout itself is written down once in layout.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aipsio/reader.h"
#include "datafile/datafile.h"
#include "ssm/error.h"
#include "storage/error.h"
#include "types/data_type.h"
#include "util/result.h"

namespace qv {

struct ColumnDesc;
struct RecordValue;
struct TableRecord;


/// The header object of table.f<N>.  `big_endian` is the table's flag given to
/// the opener (the header's endian byte must agree with it).
struct SsmHeader {
  std::uint32_t version = 3;
  std::uint32_t bucket_size = 0;            // S, bytes of every bucket
  std::uint32_t bucket_count = 0;           // buckets of all three roles
  std::uint32_t cache_size = 0;             // persistent cache size; carried unchanged
  std::uint32_t free_bucket_count = 0;      // carried unchanged
  std::int32_t first_free_bucket = -1;      // -1: none
  std::uint32_t index_bucket_count = 0;
  std::int32_t first_index_bucket = -1;     // -1: none
  std::int32_t index_bucket_offset = 0;     // <= 0 means byte 8 of each index bucket
  std::int32_t last_string_bucket = -1;     // -1: none
  std::uint32_t index_length = 0;           // bytes of index data
  std::uint32_t index_count = 0;            // "SSMIndex" objects in the index data
  bool big_endian = false;

  bool operator==(const SsmHeader&) const = default;
};

namespace ssm {

struct StandardStMan;

/// The rows one index entry covers and the bucket that holds them.
struct BucketRows {
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;
  std::uint32_t bucket = 0;

  bool operator==(const BucketRows&) const = default;
};

/// One index of a StandardStMan: entry i covers the rows after entry i-1's
/// last row up to and including last_rows[i], stored in bucket_numbers[i].
///
/// An index read from a file whose entries follow the regular pattern
/// (entry i ends at row (i + 1) P - 1, the last one at or before it) in
/// buckets numbered in a few runs of consecutive numbers (one for a table
/// written whole, one more for each growth that put index buckets between
/// data buckets) is held as that pattern alone, its two lists left empty: a
/// table of 2^31 rows in buckets of 32 rows would otherwise hold 0.8 GB of
/// them while it is open.  Readers go through `entries`, `last_row`,
/// `bucket` and `find`, which answer for both forms; a writer that changes
/// the lists calls `expand` first.
struct SsmIndex {
  std::vector<std::uint64_t> last_rows;       // strictly increasing
  std::vector<std::uint32_t> bucket_numbers;  // normally as long as last_rows
  std::uint32_t rows_per_bucket = 0;
  std::uint32_t column_count = 0;
  /// The entries of an index held as its pattern (0: the lists hold them),
  /// the last row of its last entry, and where its bucket numbers start
  /// again: entry i lies in bucket b + (i - e) of the last run (e, b) with
  /// e <= i (the first run starts at entry 0).
  struct BucketRun {
    std::uint64_t entry = 0;
    std::uint32_t bucket = 0;
    bool operator==(const BucketRun&) const = default;
  };
  std::uint64_t pattern_entries = 0;
  std::uint64_t pattern_last_row = 0;
  std::vector<BucketRun> bucket_runs;
  /// Set by `note_regular` when every entry but the last holds rows_per_bucket
  /// rows and the buckets are numbered in order: `find` is then arithmetic.
  bool regular = false;
  /// When not regular and not 0: an entry before this one breaks the regular
  /// pattern, so that an index grown at its end stays irregular.
  std::size_t irregular_before = 0;
  /// Buckets the writer of this index left unreferenced (index pieces it
  /// moved), ascending; empty for an index read from a file.  Neither this,
  /// nor the two fields above, nor the one below are part of the index's value.
  std::vector<std::uint32_t> spare_buckets;
  /// The buckets of the index chain its writer wrote, in chain order; empty
  /// for an index read from a file.
  std::vector<std::uint32_t> chain_buckets;

  /// The first entry whose last row is at least `row` (binary search, or
  /// arithmetic for a regular index), or nothing when there is none or it
  /// has no bucket number.  Does not check that the entry's first row is <= row.
  std::optional<BucketRows> find(std::uint64_t row) const;
  /// Sets `regular` from the entries (one pass over them).  The first
  /// `checked` entries are taken as known to follow the regular pattern
  /// (a grown index whose old entries were regular).
  void note_regular(std::size_t checked = 0);

  /// Whether the entries are held as their pattern (the lists empty).
  bool held_as_pattern() const { return pattern_entries != 0; }
  /// The entries that have a last row, and those that have a bucket number.
  std::uint64_t entries() const { return held_as_pattern() ? pattern_entries : last_rows.size(); }
  std::uint64_t bucket_entries() const { return held_as_pattern() ? pattern_entries : bucket_numbers.size(); }
  /// The last row of entry `i` (< entries()) and the bucket of entry `i`
  /// (< bucket_entries()).
  std::uint64_t last_row(std::uint64_t i) const {
    if (!held_as_pattern()) return last_rows[static_cast<std::size_t>(i)];
    return i + 1 == pattern_entries ? pattern_last_row : (i + 1) * rows_per_bucket - 1;
  }
  std::uint32_t bucket(std::uint64_t i) const {
    if (!held_as_pattern()) return bucket_numbers[static_cast<std::size_t>(i)];
    const BucketRun& run = bucket_runs.size() == 1 ? bucket_runs.front() : run_of(i);
    return run.bucket + static_cast<std::uint32_t>(i - run.entry);
  }
  /// The run of bucket numbers entry `i` of an index held as its pattern
  /// lies in (a binary search).
  const BucketRun& run_of(std::uint64_t i) const;
  /// Makes the lists of an index held as its pattern, for a writer that
  /// changes them.
  void expand();

  /// The entries and counts; how they are held, and whether `find` takes
  /// the arithmetic, is no part of the index's value.
  bool operator==(const SsmIndex& other) const;

  /// One past the last row an entry with a bucket number covers: the rows
  /// this index can serve (0 when it has no such entry).
  std::uint64_t rows_covered() const;
};

/// The bytes of one cell: a view into the mapped data file.  For bit cells
/// `bit` is the position of the cell's first bit in bytes[0] (LSB first).
struct CellBytes {
  std::span<const std::uint8_t> bytes;
  std::uint32_t bit = 0;
  std::shared_ptr<const void> keep;  // keeps a window of a data file read in windows mapped (else null)
};

/// Where the elements of one array cell lie.
struct ArrayRegion {
  std::vector<std::uint32_t> shape;      // C order (stored axis lengths reversed)
  std::uint64_t element_count = 0;
  std::span<const std::uint8_t> bytes;   // view into the data or array file
  std::shared_ptr<const void> keep;      // keeps a window of the array file mapped (else null)
};

/// Reads the u32 at `offset` of `bytes` in the given order, or
/// CellOutsideBucket (offset, 4, 0) when it does not fit.
Result<std::uint32_t, SsmError> u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                       bool big_endian);

/// Parses the index data of an opened table.f<N> (`data` is the whole file;
/// a file read in windows is parsed by StandardStManFile::index), a piece
/// of the index chain at a time: a regular index is never gathered nor
/// listed.  Reserves nothing beyond what the file can hold.  Errors: BucketMissing,
/// CellOutsideBucket (bucket size or index offset impossible), UnexpectedType,
/// AipsIo.
Result<std::vector<SsmIndex>, SsmError> read_index(std::span<const std::uint8_t> data,
                                                   const SsmHeader& header, bool big_endian);

/// Notes the indices a writer gave the data file at `data_path` and the
/// index data it wrote for them, so that the next open that finds exactly
/// those bytes along the chain takes the indices without parsing them.
/// Short index data is not kept (it is parsed when the file is opened).
/// `spare` is a buffer kept with them for the writer that grows the index
/// next (see StandardStManFile::release_indices).  Returns the file's stamp
/// just after the call: an open handed that stamp (`trusted`) takes the
/// indices without comparing the bytes while the file still has it, so the
/// writer hands it only to what it does under the same write lock.
std::optional<datafile::FileStamp> remember_index(const std::filesystem::path& data_path, bool big_endian,
                                                  std::vector<std::uint8_t> stream,
                                                  std::vector<SsmIndex> indices,
                                                  std::vector<std::uint8_t> spare = {});

/// Reads the header object at the start of table.f<N>.  Errors: AipsIo,
/// UnexpectedType, EndianMismatch.
Result<SsmHeader, SsmError> read_header(std::span<const std::uint8_t> data, bool big_endian);

/// The opened files of one StandardStMan data manager.  Made once by `open`,
/// never changed afterwards: any number of threads may read it at once.  Views
/// returned by the locators live as long as this object (or a copy of it;
/// copies share the mappings).  Callers hold the directory's flush gate shared
/// while they read, so that no writer of this process changes the files.
class StandardStManFile {
 public:
  /// Opens <dir>/table.f<seq> and, when it is a regular file, <dir>/table.f<seq>i.
  /// `big_endian` is the table's flag.  `trusted`: the stamp remember_index
  /// returned to this writer, whose indices are then taken without comparing
  /// the chain while the file keeps that stamp.  Errors: FileIo, AipsIo,
  /// UnexpectedType, EndianMismatch, BucketMissing, CellOutsideBucket.
  /// Without `map_arrays` the array file is left unmapped: for a patch,
  /// which reads and writes it through descriptors (ArrayFile) and so never
  /// holds its address space beside what it writes.
  static Result<StandardStManFile, SsmError> open(const std::filesystem::path& dir,
                                                  std::uint32_t seq, bool big_endian,
                                                  std::optional<datafile::FileStamp> trusted = {},
                                                  bool map_arrays = true);

  const SsmHeader& header() const { return header_; }
  bool big_endian() const { return big_endian_; }
  std::uint32_t seq() const { return seq_; }
  const Buffer& data() const { return data_; }
  /// Index `index_nr`, the indices parsed on first use (once, whichever
  /// thread comes first).  Errors: those of read_index, IndexMissing.
  Result<const SsmIndex*, SsmError> index(std::uint64_t index_nr) const;
  /// The indices in file order, parsed on first use; empty when the index
  /// data cannot be parsed (`index` says why).
  const std::vector<SsmIndex>& indices() const;
  /// The indices, for a writer that changes them, with their lists made:
  /// moved out when no copy of this file and no other opened file shares
  /// them (this file then has none), else copied.  The indices known for its path are forgotten; the
  /// buffer of the index data they were known by goes to `memory` and the
  /// spare buffer kept with them to `spare` (each when not null), for the
  /// writer to encode the new index into memory in use.
  std::vector<SsmIndex> release_indices(std::vector<std::uint8_t>* memory = nullptr,
                                        std::vector<std::uint8_t>* spare = nullptr);
  /// Whether the indices are parsed already: a small index is parsed when the
  /// file is opened, a large one (a long table) when it is first used, so
  /// that opening does not work in proportion to the rows.
  bool indices_parsed() const;
  /// Checks the data file against the buckets its header counts:
  /// BucketsPastFile when it holds fewer (cut short, or the count damaged);
  /// new buckets would then be placed far past its end.
  Result<void, SsmError> check_buckets() const;
  /// Checks the files against the lengths the header (check_buckets) and
  /// the array file's head (its used length) give them: a file that holds
  /// fewer bytes is refused naming it (storage::cut_short).  Reads nothing but those words.
  Result<void, storage::StorageError> check_lengths() const;
  /// The mapped table.f<N>i, or null when the data manager has none.
  const Buffer* array_file() const { return array_file_ ? &*array_file_ : nullptr; }

  /// The S bytes of bucket `bucket`, or BucketMissing (FileIo when the
  /// window of a file read in windows cannot be mapped).
  Result<Buffer::View, SsmError> bucket_bytes(std::uint32_t bucket) const;

  // --- Cell locators (allocation-free for a file mapped whole; views into the maps) ---
  // For a data file read in windows, each view holds its window (`keep`); their
  // errors then include FileIo, when a window cannot be mapped.

  /// The bytes of the cell of `row` in the column at `column_offset` located by
  /// index `index_nr`: `width` bytes, or for width 0 the byte holding the row's
  /// bit (bit = r mod 8).  Checks only the end of the file, not of the bucket.
  /// Errors: IndexMissing, RowNotCovered, CellOutsideBucket.
  Result<CellBytes, SsmError> cell_bytes(std::uint64_t index_nr, std::uint32_t column_offset,
                                         std::uint64_t row, std::uint64_t width) const;
  /// The bytes of `count` cells of `width` bytes (> 0) from `row`'s on, as
  /// they follow one another in its bucket (the caller knows the bucket
  /// holds them): one view, for a file read in windows too.  Checks the
  /// end of the file as cell_bytes does.
  Result<CellBytes, SsmError> cell_run(std::uint64_t index_nr, std::uint32_t column_offset, std::uint64_t row,
                                       std::uint64_t width, std::uint64_t count) const;
  /// The bytes holding a cell of `bits_per_cell` bits and its first bit.
  Result<CellBytes, SsmError> cell_bits(std::uint64_t index_nr, std::uint32_t column_offset,
                                        std::uint64_t row, std::uint64_t bits_per_cell) const;
  /// Bytes [from, from + length) of the cell cell_bytes would give, placed
  /// and checked as it places the whole cell; only they are viewed, so that
  /// a part of a cell larger than the address space left can be read from a
  /// file read in windows.  Errors: those of cell_bytes, and
  /// CellOutsideBucket for a part outside the cell.
  Result<CellBytes, SsmError> cell_part(std::uint64_t index_nr, std::uint32_t column_offset, std::uint64_t row,
                                        std::uint64_t width, std::uint64_t from, std::uint64_t length) const;
  /// The bytes of one scalar cell of the column in `slot` of `blob`.  For Bool
  /// the byte holding the row's bit (the caller takes bit r mod 8).
  Result<CellBytes, SsmError> scalar_cell_raw(
      const ssm::StandardStMan& blob, std::uint64_t slot, std::int32_t maxlen,
      DataType type, std::uint64_t row) const;
  /// The shape and element bytes of one array cell (inline Direct cell or a
  /// record of the array file).  Errors: IndexMissing, RowNotCovered,
  /// CellOutsideBucket, ArrayColumnUnsupported (inline Bool), ArrayFileMissing,
  /// ArrayReferenceOutside.
  Result<ArrayRegion, SsmError> array_cell_region(const ssm::StandardStMan& blob,
                                                  std::uint64_t slot, const ColumnDesc& column,
                                                  std::uint64_t row) const;
  /// False when the Direct column in `slot` uses the reference layout (its
  /// cells are array references although the column is Direct).  Never fails.
  bool direct_cells_inline(const ssm::StandardStMan& blob, std::uint64_t slot,
                           const ColumnDesc& column) const;

  // --- String buckets -----------------------------------------------------------

  /// The `length` content bytes starting at `offset` of the data area of
  /// string bucket `bucket`, following the chain of next words.  Never reserves
  /// more than the file holds.  Errors: BadStringReference, BucketMissing.
  Result<std::vector<std::uint8_t>, SsmError> read_string_content(std::int32_t bucket,
                                                                  std::int32_t offset,
                                                                  std::uint32_t length) const;
  /// read_string_content appended to `out`, without a copy of its own; on
  /// an error `out` is as it was.
  Result<void, SsmError> append_string_content(std::int32_t bucket, std::int32_t offset, std::uint32_t length,
                                               std::string& out) const;
  /// A long text (invalid UTF-8 replaced by U+FFFD).
  Result<std::string, SsmError> read_long_string(std::int32_t bucket, std::int32_t offset,
                                                 std::uint32_t length) const;
  /// A String-array cell whose content lies in string buckets (possibly across
  /// a chain of them), decoded as `decode_string_array_content` does.
  Result<RecordValue, SsmError> read_string_array(std::int32_t bucket, std::int32_t offset,
                                                  std::uint32_t length) const;
  /// A record cell from its 12-byte slot (bucket, offset, length of the
  /// stored text, table order): the text read from string buckets and read
  /// back (record/cell_text.h).  A length of 0 is an empty record.  Errors:
  /// those of record_cell_text, RecordText.
  Result<TableRecord, SsmError> read_record_cell(std::span<const std::uint8_t> slot) const;
  /// The stored text of a record cell, as it lies in the string buckets.
  /// Errors: those of read_string_content, CellOutsideBucket (a slot shorter
  /// than 12 bytes).
  Result<std::string, SsmError> record_cell_text(std::span<const std::uint8_t> slot) const;

 private:
  StandardStManFile() = default;
  /// Where a cell's bytes lie in the data file, checked to lie inside it.
  struct PlacedCell {
    std::uint64_t file_at = 0;
    std::uint64_t count = 0;
    std::uint64_t first_bit = 0;
    std::uint64_t in_bucket = 0;  // of the cell's first byte
    std::uint32_t bucket = 0;
  };
  /// Places a cell of `bits_per_cell` bits as cell_bits does.
  Result<PlacedCell, SsmError> place_cell(std::uint64_t index_nr, std::uint32_t column_offset, std::uint64_t row,
                                          std::uint64_t bits_per_cell) const;
  /// A view of `count` bytes of the data file from `file_at`.
  Result<CellBytes, SsmError> view_placed(std::uint64_t file_at, std::uint64_t count, std::uint64_t first_bit) const;
  /// 512 + b*S when the whole bucket lies inside the data file.
  std::optional<std::uint64_t> bucket_start(std::uint32_t bucket) const;
  /// Bucket `bucket`'s bytes: cut from the mapping, or for a file read in
  /// windows viewed into `hold`, which keeps them.
  Result<std::span<const std::uint8_t>, SsmError> bucket_span(std::uint32_t bucket, Buffer::View& hold) const;
  /// Calls `piece` with each stretch of the content read_string_content
  /// gathers, in order (defined in cells.cpp, its only user).
  template <class Piece>
  Result<void, SsmError> visit_string_content(std::int32_t bucket, std::int32_t offset, std::uint32_t length,
                                              Piece piece) const;
  struct LazyIndices;  // the indices and their once-only parse
  const LazyIndices& parsed() const;
  Result<CellBytes, SsmError> locate(std::uint64_t index_nr, std::uint32_t column_offset,
                                     std::uint64_t row, std::uint64_t bit_width) const;

  SsmHeader header_;
  bool big_endian_ = false;
  std::uint32_t seq_ = 0;
  std::filesystem::path path_;  // of the data file
  std::optional<datafile::FileStamp> trusted_;  // see open
  Buffer data_;
  std::shared_ptr<LazyIndices> indices_;  // shared by copies
  std::optional<Buffer> array_file_;
};

}  // namespace ssm
}  // namespace qv
