// The StandardStMan file builder: lays out a complete new StandardStMan data
// manager from columns of values.  Fixed layout: little-endian, 32 rows per
// bucket, one index for all columns, buckets exactly as large as 32 rows of
// the columns need (at least 64 bytes); long texts, string arrays and record
// cells in string buckets; indirect arrays in the array file.  Writes nothing
// itself: the callers write the files, the data file piece by piece from the
// encoded columns, without ever holding its whole image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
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

  const std::vector<std::vector<std::uint8_t>>& buckets() const { return buckets_; }
  std::uint32_t capacity() const { return size_ - 16; }

 private:
  std::uint32_t used(std::size_t bucket) const;
  void set_used(std::size_t bucket, std::uint32_t used);

  std::vector<std::vector<std::uint8_t>> buckets_;
  std::uint32_t size_;
  std::uint32_t first_;
  std::size_t current_ = 0;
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

/// The records of one column's cells given encoded (see build_ssm_data),
/// kept in the array file: made from the given cells as the file is
/// written, each the head (the number of axes and the stored-order shape)
/// and the cell's elements (Bool packed to bits).
struct GivenRecords {
  const std::vector<std::uint8_t>* cells = nullptr;  // the caller's, borrowed
  std::uint64_t nrow = 0;
  std::vector<std::uint8_t> head;
  std::uint64_t elements = 0;    // of a cell
  std::uint64_t cell_bytes = 0;  // of a given cell
  bool bools = false;

  std::uint64_t record_size() const { return head.size() + (bools ? (elements + 7) / 8 : cell_bytes); }
};

/// The array file of a new StandardStMan data manager while its columns are
/// encoded: the records encoded from values, held, and the records of the
/// cells given encoded, referred to; its size grows with each.
class ArrayFileParts {
 public:
  /// Starts with the file's head (its length filled in by SsmArrayFile).
  ArrayFileParts() { hold(std::vector<std::uint8_t>(kArrayFileHeadBytes, 0)); }
  /// The file's length so far: the offset of the next record.
  std::uint64_t size() const { return size_; }
  /// Appends held bytes.
  void hold(std::span<const std::uint8_t> bytes);
  /// Appends the records of given cells.
  void add(GivenRecords records);

 private:
  friend class SsmArrayFile;
  struct HeldRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  using Piece = std::variant<HeldRange, GivenRecords>;
  std::vector<std::uint8_t> held_;
  std::vector<Piece> pieces_;  // in file order
  std::uint64_t size_ = 0;
};

/// The array file of a new StandardStMan data manager, put together as it
/// is written: the records of cells given encoded are made from those
/// cells, a few MiB at a time, so that the file is never held whole beside
/// them.  It borrows the caller's encoded cells, which must outlive it.
class SsmArrayFile {
 public:
  explicit SsmArrayFile(ArrayFileParts parts);
  std::uint64_t size() const { return parts_.size_; }
  /// Writes the whole file into `out` from offset 0.
  Result<void, std::error_code> write_to(const datafile::FileOut& out) const;
  /// The whole file in memory, for callers that need its bytes.
  std::vector<std::uint8_t> bytes() const;

 private:
  ArrayFileParts parts_;
};

/// The files of one new StandardStMan data manager.
struct SsmBuild {
  SsmDataFile data_file;                   // table.f<N>
  std::optional<SsmArrayFile> array_file;  // table.f<N>i, when needed
  ssm::StandardStMan blob;                 // for table.dat
};

/// Whether `column` may be given to build_ssm_data as encoded cells: a scalar
/// column of Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double,
/// Complex or DComplex, or a fixed-shape array column of those (a shape of
/// at least one element), whose cells are given as their elements (Bool
/// elements one byte each, 0 or 1, which the files keep as bits).
bool takes_encoded_cells(const ColumnDesc& column);

/// Builds the files of a data manager named `name` holding the columns of
/// `desc` at `positions` (slot order), from `values` (one list per column of
/// the description, at most `nrow` long for the columns used here; the rows
/// past a list hold the column's default cell, encoded without a value each).
/// A column with cells in `encoded` (null: none) takes them instead of its
/// list; they must be exactly nrow cells of a column takes_encoded_cells
/// accepts, else the build fails.
Result<SsmBuild, TableCreateError> build_ssm_data(std::uint64_t nrow, const std::string& name,
                                                  const TableDesc& desc,
                                                  const std::vector<std::vector<RecordValue>>& values,
                                                  const std::vector<std::size_t>& positions,
                                                  const EncodedColumns* encoded = nullptr);

}  // namespace qv::ssm
