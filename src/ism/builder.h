// The IncrementalStMan file builder: the complete contents of a new
// IncrementalStMan data file from columns of scalar values.  Fixed layout:
// little-endian, header version 5, 32768-byte buckets, and a fixed number of
// rows per bucket chosen so that a bucket fits even when every value changes
// on every row.  Writes nothing: the callers write the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "tabledesc/cell_edits.h"

#include "tabledesc/create_error.h"
#include "ism/layout.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::ism {

/// Builds "table.f<N>" of a data manager holding the columns of `desc` at
/// `positions` (the manager's column order), from `values` (one list per
/// column of the description, each at least `nrow` long for the columns used
/// here; values past `nrow` are encoded but not stored).
///
/// Errors: NotScalar for an array or record column; Io "IncrementalStMan
/// string column {} is not writable yet" for a String column; Io "encode
/// {table}.{column}: {encoder's text}" when a value cannot be encoded;
/// RowCountMismatch when a list holds fewer than `nrow` values; Io "an ISM
/// bucket of rows_per_bucket rows always fits" when not even one row fits in
/// a bucket (more than 8191 columns).
Result<std::vector<std::uint8_t>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values,
    const std::vector<std::size_t>& positions);

/// Whether `column` may be given to build_ism_file as encoded cells or a
/// fill (see EncodedColumns, StreamedColumns): a scalar column of Bool,
/// UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex or
/// DComplex, whose cells are given as their value's bytes (Bool one byte, 0
/// or 1), as a bucket holds them.
bool takes_encoded_cells(const ColumnDesc& column);

struct IsmLayout;

/// A new IncrementalStMan data file, laid out, its buckets encoded a
/// stretch at a time as it is written.  It borrows the caller's encoded
/// cells and fills, which must outlive it.
class IsmDataFile {
 public:
  explicit IsmDataFile(std::shared_ptr<const IsmLayout> layout) : layout_(std::move(layout)) {}
  /// Writes the whole file into `out` from offset 0 through a buffer of a
  /// fixed size; a failing fill fails it with the fill's code.
  Result<void, std::error_code> write_to(const datafile::FileOut& out) const;
  /// The whole file in memory, for callers that need its bytes.
  Result<std::vector<std::uint8_t>, std::error_code> bytes() const;

 private:
  std::shared_ptr<const IsmLayout> layout_;
};

/// build_ism_data, the columns with cells in `encoded` or a fill in
/// `streamed` (each null, or one entry per column of `desc`) taking those
/// instead of their lists: exactly nrow cells of a column
/// takes_encoded_cells accepts, else the build fails.
Result<IsmDataFile, TableCreateError> build_ism_file(std::uint64_t nrow, const TableDesc& desc,
                                                     const std::vector<std::vector<RecordValue>>& values,
                                                     const std::vector<std::size_t>& positions,
                                                     const EncodedColumns* encoded, const StreamedColumns* streamed);

/// The blob table.dat keeps for an IncrementalStMan: an "ISM" object,
/// version 3, holding the manager's name.
std::vector<std::uint8_t> write_ism_blob(const std::string& name);

}  // namespace qv::ism
