// The StandardStMan file builder: lays out a complete new StandardStMan data
// manager from columns of values.  Fixed layout: little-endian, 32 rows per
// bucket, one index for all columns, buckets exactly as large as 32 rows of
// the columns need (at least 64 bytes); long texts, string arrays and record
// cells in string buckets; indirect arrays in the array file.  Writes nothing
// itself: the callers write the files, the data file piece by piece from the
// encoded columns, without ever holding its whole image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "ssm/standard_stman.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/create_error.h"
#include "ssm/layout.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::ssm {

/// The string buckets of a new data file while cells are encoded.
class StringBuckets {
 public:
  /// `bucket_size` S >= 17; `first_number` is the bucket number the first
  /// string bucket gets in the file.
  StringBuckets(std::uint32_t bucket_size, std::uint32_t first_number)
      : size_(bucket_size), first_(first_number) {}

  /// Appends an empty bucket (used 0, free = capacity, next -1) and makes it
  /// current.
  void new_bucket();
  /// Stores one content, continuing it in new buckets when it does not fit,
  /// and returns (bucket number, offset in that bucket's data area) of its
  /// start.
  std::pair<std::uint32_t, std::uint32_t> put(std::span<const std::uint8_t> content);

  /// The buckets held (all of them unless streamed), each as far as its
  /// texts reach: the bucket size less its length is zeros to write after it.
  const std::vector<std::vector<std::uint8_t>>& buckets() const { return buckets_; }
  std::uint32_t capacity() const { return size_ - 16; }
  /// From now on, passes each bucket (as buckets() holds it) to `sink` (when not empty) once it is
  /// complete (every bucket before the current one) and forgets it, so that
  /// a bucket or two are held, not the texts.  Without a sink only the
  /// places are counted: no text is copied (a layout's pass).
  void stream_to(std::function<void(std::span<const std::uint8_t>)> sink) {
    streamed_ = true;
    sink_ = std::move(sink);
  }
  /// Streamed: passes on the buckets still held, the current one too.
  void finish() { release(buckets_.size()); }
  /// The buckets made, held or passed on.
  std::uint64_t count() const { return passed_ + buckets_.size(); }

 private:
  void release(std::size_t n);
  std::uint32_t used(std::size_t bucket) const;
  void set_used(std::size_t bucket, std::uint32_t used);

  std::vector<std::vector<std::uint8_t>> buckets_;
  std::uint32_t size_;
  std::uint32_t first_;
  std::size_t current_ = 0;
  bool streamed_ = false;
  std::function<void(std::span<const std::uint8_t>)> sink_;
  std::uint64_t passed_ = 0;  // buckets passed on before buckets_[0]
};

struct SsmLayout;

/// The data file of a new StandardStMan data manager, laid out and its cells
/// encoded, but not put together: its buckets are assembled a piece at a
/// time as it is written.  It borrows the caller's encoded cells, which
/// must outlive it.
class SsmDataFile {
 public:
  explicit SsmDataFile(std::shared_ptr<const SsmLayout> layout) : layout_(std::move(layout)) {}

  /// The file's length in bytes.
  std::uint64_t size() const;
  /// Writes the whole file into `out` from offset 0, assembling it in a
  /// reused buffer of a few MiB.  A file that is not synced afterwards (a
  /// scratch table's) does not start its way to the disk at once
  /// (out.writeback): its pages may be dropped unwritten when it is
  /// removed, which written-back pages would make the removal wait for.
  Result<void, std::error_code> write_to(const datafile::FileOut& out) const;
  /// The whole file in memory, for callers that need its bytes.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::shared_ptr<const SsmLayout> layout_;
};

struct SsmArrayRecords;

/// The array file of a new StandardStMan data manager: its head and its
/// records, put together as it is written.  The records of the rows past a
/// column's list (its default cell) are kept once, and cells the caller gave
/// encoded are borrowed, so that memory does not grow with those rows.
class SsmArrayFile {
 public:
  explicit SsmArrayFile(std::shared_ptr<const SsmArrayRecords> records) : records_(std::move(records)) {}
  /// Writes the whole file into `out` from offset 0 through a buffer of a
  /// fixed size.
  Result<void, std::error_code> write_to(const datafile::FileOut& out) const;
  /// The whole file in memory, for callers that need its bytes.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::shared_ptr<const SsmArrayRecords> records_;
};

/// The files of one new StandardStMan data manager.
struct SsmBuild {
  SsmDataFile data_file;                    // table.f<N>
  std::optional<SsmArrayFile> array_file;   // table.f<N>i, when needed
  ssm::StandardStMan blob;                  // for table.dat
};

/// Whether `column` may be given to build_ssm_data as encoded cells: a scalar
/// column of Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double,
/// Complex or DComplex, or an array column of those (of a fixed shape of at
/// least one element, or else given with the one shape of all its cells,
/// EncodedCells::shape), whose cells are given as their elements (Bool
/// elements one byte each, 0 or 1, which the files keep as bits).
bool takes_encoded_cells(const ColumnDesc& column);

/// Builds the files of a data manager named `name` holding the columns of
/// `desc` at `positions` (slot order), from `values` (one list per column of
/// the description, at most `nrow` long for the columns used here; the rows
/// past a list hold the column's default cell, encoded without a value each).
/// A column with cells in `encoded` (null: none) takes them instead of its
/// list; they must be exactly nrow cells of a column takes_encoded_cells
/// accepts, else the build fails.  A column with a fill in `streamed` (null:
/// none) takes its cells from it, a stretch of rows at a time while the
/// files are written (the fill must outlive the writes), so that none of
/// its cells is held whole; a failing fill fails the write with its code.
/// A fill holding a ValueFill gives any column's cells as values; with one,
/// the string buckets are made again from the cells as the file is written
/// rather than held, so `values` must outlive the writes too.
Result<SsmBuild, TableCreateError> build_ssm_data(std::uint64_t nrow, const std::string& name,
                                                  const TableDesc& desc,
                                                  const std::vector<std::vector<RecordValue>>& values,
                                                  const std::vector<std::size_t>& positions,
                                                  const EncodedColumns* encoded = nullptr,
                                                  const StreamedColumns* streamed = nullptr);

}  // namespace qv::ssm
