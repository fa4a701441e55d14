// The opened IncrementalStMan data file and its locators.
//
// - IsmHeader: the counters of the header stream.
// - ism::IsmIndex: start rows and bucket numbers; `bucket_for` finds the bucket
//   of a row.
// - ism::IsmFile: the mapped file with its parsed header and index;
//   `column_index` parses one column's entries in one bucket.
// - ism::CellCursor: the bytes of one column's value at a row, as a view into
//   the mapped file; parses each bucket's entries once for a run of rows.
//
// Nothing here writes, caches beyond the parsed header and index, or locks;
// callers hold the directory's flush gate shared while they read.  The layout
// is in ism/layout.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "datafile/datafile.h"
#include "ism/error.h"
#include "storage/error.h"
#include "util/result.h"

namespace qv {

/// The header of an IncrementalStMan file.  Counters the system does not use
/// are kept so that they can be written back unchanged.
struct IsmHeader {
  std::uint32_t version = 5;
  std::uint32_t bucket_size = 0;            // S, bytes per bucket
  std::uint32_t num_buckets = 0;            // buckets stored between the header and the index
  std::uint32_t persistent_cache_size = 0;  // carried unchanged
  std::uint32_t unique_number = 0;          // carried unchanged
  std::uint32_t num_free_buckets = 0;       // carried unchanged
  std::int32_t first_free_bucket = -1;      // carried unchanged; -1 = none
  bool big_endian = false;                  // the table's flag the file was opened with

  bool operator==(const IsmHeader&) const = default;
};

namespace ism {

/// Where a row lies: its offset in the bucket's run of rows, the file bucket
/// and the number of rows that bucket covers (row_offset < row_count).
struct BucketSpot {
  std::uint64_t row_offset = 0;
  std::uint32_t bucket = 0;
  std::uint64_t row_count = 0;

  bool operator==(const BucketSpot&) const = default;
};

/// The index of the file, as read.
struct IsmIndex {
  std::vector<std::uint64_t> start_rows;      // ascending; the last is the row count
  std::vector<std::uint32_t> bucket_numbers;  // entry i holds rows start_i .. start_{i+1}-1

  /// The bucket covering `row`: exactly the rows start_0 .. start_{n-1} - 1
  /// are covered.  Of equal start rows (an empty bucket) the last one is
  /// taken, and entries that do not ascend cover nothing, so a result always
  /// has row_offset < row_count.  Pure; never fails.
  std::optional<BucketSpot> bucket_for(std::uint64_t row) const;

  /// The rows this index can serve: the start row that closes the last
  /// bucket with a bucket number (0 when there is none).
  std::uint64_t rows_covered() const;
};

/// One column's entries in one bucket (equal lengths).
struct ColumnIndex {
  std::vector<std::uint64_t> rows;     // relative to the bucket's first row
  std::vector<std::uint32_t> offsets;  // value offsets, relative to bucket byte 4
};

/// Parses the index stream that starts at 512 + bucket_size * num_buckets in
/// `file` (the whole file).  Errors: FileTooShort when the file ends before
/// that offset; AipsIo for a bad magic, an object other than "ISMIndex" or a
/// truncated stream; UnexpectedType (expected "Block") for a wrong inner object.
Result<IsmIndex, IsmError> read_index_bytes(std::span<const std::uint8_t> file,
                                            std::uint32_t bucket_size, std::uint32_t num_buckets,
                                            bool big_endian);

/// The opened data file of one IncrementalStMan data manager.  Read-only
/// after opening, so any number of threads may read it at once.  Dropping it
/// releases the mapping (unless views were kept alive through `buffer()`).
class IsmFile {
 public:
  /// Opens "table.f{seq}" in `dir` read-only, maps it and parses header and
  /// index in the table's byte order.  Errors: FileIo (open or map, with the
  /// path); AipsIo (bad magic, truncated header); UnexpectedType (expected
  /// "IncrementalStMan"); EndianMismatch; and those of `read_index_bytes`.
  static Result<IsmFile, IsmError> open(const std::filesystem::path& dir, std::uint32_t seq,
                                        bool big_endian);

  const IsmHeader& header() const { return header_; }
  const IsmIndex& index() const { return index_; }
  bool big_endian() const { return header_.big_endian; }
  /// The mapped file (read in windows when too large for the address space
  /// left); its keep_alive() holds views past this object's life.
  const Buffer& buffer() const { return buffer_; }
  /// The whole file's bytes; empty for a file read in windows.
  std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }
  /// The file as opened, for errors that name it.
  const std::filesystem::path& path() const { return path_; }

  /// The S bytes of `bucket`, a view into the map (or into a window the
  /// view keeps mapped).  BucketOutOfRange (with the header's bucket count)
  /// when they extend past the end of the file; the test is against the
  /// file's length, not the header's count.  FileIo when a window cannot
  /// be mapped.
  Result<Buffer::View, IsmError> bucket_bytes(std::uint32_t bucket) const;

  /// Checks the file against the lengths its header and index give it:
  /// the buckets the header counts lie before the index, and every bucket
  /// the index names is one of them.  A file cut short, or an index naming
  /// a bucket past the count, is refused naming the file.  Looks at the
  /// parsed header and index only.
  Result<void, storage::StorageError> check_lengths() const;

  /// Column `slot`'s entries in `bucket` (the slot counts the manager's
  /// columns before it).  Errors: BucketOutOfRange; BucketTooSmall when S < 4;
  /// IndexOutsideBucket when the column index runs past the bucket.
  Result<ColumnIndex, IsmError> column_index(std::uint32_t bucket, std::uint64_t slot) const;
  /// The same into `out`, reusing its storage.
  Result<void, IsmError> column_index_into(std::uint32_t bucket, std::uint64_t slot,
                                           ColumnIndex& out) const;

 private:
  IsmFile(Buffer buffer, IsmHeader header, IsmIndex index, std::filesystem::path path)
      : buffer_(std::move(buffer)), header_(header), index_(std::move(index)), path_(std::move(path)) {}

  Buffer buffer_;
  IsmHeader header_;
  IsmIndex index_;
  std::filesystem::path path_;  // for the errors of windows
};

/// Locates one column's stored values, row by row, as views into the mapped
/// file: the cell readers decode them and the raw NumPy fill copies them.  The
/// column index of a bucket is parsed once and reused while the rows asked
/// stay in that bucket, so a run of rows costs one parse per bucket.  Borrows
/// the file, which must outlive it; one thread at a time.
class CellCursor {
 public:
  /// `slot`: the column's position in the manager; `width`: its cell width in
  /// bytes (0 for types without one).
  CellCursor(const IsmFile& file, std::uint64_t slot, std::uint32_t width)
      : file_(&file), slot_(slot), width_(width) {}

  /// The `width` bytes of the value `row` takes.  Errors: RowNotCovered(row);
  /// those of `column_index`; NoData(slot, row) when no entry lies at or
  /// before the row or the value would end past the bucket.
  Result<std::span<const std::uint8_t>, IsmError> at(std::uint64_t row);
  /// After a successful `at(row)`: the row past the last one that takes the
  /// same stored value (the next entry of the bucket, or the bucket's end).
  std::uint64_t run_end() const { return run_end_; }

  /// After a successful `at(row)`: the bucket that holds the row (its first
  /// row, its row count, its bytes and the column's entries in it) and the
  /// entry of the row's value, so that a reader of a run of rows can step
  /// through the bucket's entries without a call per row.
  std::uint64_t bucket_first_row() const { return first_row_; }
  std::uint64_t bucket_rows() const { return row_count_; }
  std::span<const std::uint8_t> bucket() const { return bucket_.bytes; }
  const ColumnIndex& entries() const { return entries_; }
  std::size_t entry() const { return entry_; }

 private:
  const IsmFile* file_;
  std::uint64_t slot_;
  std::uint32_t width_;
  bool have_bucket_ = false;
  std::uint64_t first_row_ = 0;  // first row of the cached bucket
  std::uint64_t row_count_ = 0;  // rows the cached bucket covers
  ColumnIndex entries_;          // of the cached bucket
  Buffer::View bucket_;  // of the cached bucket
  std::uint64_t run_end_ = 0;
  std::size_t entry_ = 0;        // of the last row's value in entries_
};

}  // namespace ism
}  // namespace qv
