// IsmError: the one error type of the IncrementalStMan code (opening the data
// file, locating cells, the in-place update's reads).  Each kind carries only
// the fields its message names; message() is the only place kinds become text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <system_error>

#include "aipsio/error.h"
#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "storage/error.h"
#include "types/data_type.h"

namespace qv {

namespace ism {

enum class IsmErrorKind : std::uint8_t {
  AipsIo,              // a malformed header or index stream
  Io,                  // a system error without a path
  FileIo,              // a system error on table.f<N>
  UnexpectedType,      // an object of another type than expected
  EndianMismatch,      // the header's endian byte disagrees with the table
  RowNotCovered,       // no bucket covers the row
  BucketOutOfRange,    // a bucket reaching past the end of the file
  NoData,              // no entry (or no room) for the row's value
  Ssm,                 // a cell decoder failed
  StringsUnsupported,  // String columns are not stored by this system
  NotScalar,           // an array column in an IncrementalStMan
  NoFixedWidth,        // a scalar column of a type without a fixed-width cell
  // The kinds below are the range failures of a corrupt file.
  FileTooShort,        // the file ends before its header's buckets do
  BucketTooSmall,      // a bucket size with no room for the index word
  IndexOutsideBucket,  // a column index running past the end of its bucket
  // Writing: the in-place update.
  Gate,                // the directory's flush gate is unusable
  CellWidth,           // a pending cell whose bytes are not the column's width
  BucketOverflow,      // a new bucket that cannot hold its rows
  HeaderTooLong,       // an updated header that no longer fits its area
};

/// The fields of an IsmError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct IsmErrorFields {
  IsmErrorKind kind = IsmErrorKind::Io;
  AipsIoError aipsio;                      // AipsIo
  std::error_code io;                      // Io
  std::optional<FileIoError> file_io;      // FileIo
  std::string cell_text;                   // Ssm: the cell decoder's own text
  std::optional<FlushGateError> gate;      // Gate
  std::string path;                        // BucketOverflow, HeaderTooLong; NoData: the file, when known
  std::uint64_t width = 0;                 // CellWidth: the column's cell width
  std::uint64_t got = 0;                   // CellWidth: the bytes given
  std::string expected;                    // UnexpectedType
  std::string found;                       // UnexpectedType
  std::string column;                      // NotScalar: column name; NoFixedWidth: type and name
  bool file_big_endian = false;            // EndianMismatch
  bool table_big_endian = false;           // EndianMismatch
  std::uint64_t row = 0;                   // RowNotCovered, NoData
  std::uint64_t slot = 0;                  // NoData: the column's position in the manager
  std::uint32_t bucket = 0;                // BucketOutOfRange, IndexOutsideBucket
  std::uint32_t bucket_count = 0;          // BucketOutOfRange: the header's number of buckets
  std::uint32_t bucket_size = 0;           // FileTooShort, BucketTooSmall
  std::uint64_t needed = 0;                // FileTooShort: bytes the header's buckets need
  std::uint64_t file_len = 0;              // FileTooShort: bytes the file has
};

/// One IncrementalStMan failure.  Only the fields of its kind are meaningful.
struct IsmError : IsmErrorFields {
  IsmError() = default;
  IsmError(IsmErrorFields fields) : IsmErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  /// A malformed stream: wraps the AipsIO failure unchanged in text.
  IsmError(const AipsIoError& e)  // NOLINT(google-explicit-constructor)
      : IsmErrorFields{.kind = IsmErrorKind::AipsIo, .aipsio = e} {}
  IsmError(const FileIoError& e)  // NOLINT(google-explicit-constructor)
      : IsmErrorFields{.kind = IsmErrorKind::FileIo, .file_io = e} {}
  /// A cell whose bytes the shared cell decoder refused; keeps its text.
  static IsmError cell_decode(std::string text);

  static IsmError io_error(std::error_code e);
  static IsmError unexpected_type(std::string expected, std::string found);
  static IsmError endian_mismatch(bool file_big_endian, bool table_big_endian);
  static IsmError row_not_covered(std::uint64_t row);
  static IsmError bucket_out_of_range(std::uint32_t bucket, std::uint32_t bucket_count);
  static IsmError no_data(std::uint64_t slot, std::uint64_t row);
  static IsmError strings_unsupported();
  static IsmError not_scalar(std::string column);
  static IsmError no_fixed_width(DataType type, const std::string& column);
  static IsmError file_too_short(std::uint64_t needed, std::uint64_t file_len,
                                 std::uint32_t bucket_size);
  static IsmError bucket_too_small(std::uint32_t bucket_size);
  static IsmError index_outside_bucket(std::uint32_t bucket);
  IsmError(const FlushGateError& e)  // NOLINT(google-explicit-constructor)
      : IsmErrorFields{.kind = IsmErrorKind::Gate, .gate = e} {}
  static IsmError cell_width(std::uint64_t got, std::uint64_t width);
  static IsmError bucket_overflow(std::string path);
  static IsmError header_too_long(std::string path);

  /// Whether a file access was refused for want of memory or address space.
  bool memory_refused() const { return file_io && file_io->memory_refused(); }

  /// The texts, by kind:
  ///   AipsIo              the AipsIO error's own text
  ///   Io                  the system's text
  ///   FileIo              "{path}: {system text}"
  ///   UnexpectedType      "unexpected object type \"{found}\", expected \"{expected}\""
  ///   EndianMismatch      "data file endian flag {true|false} does not match table flag {…}"
  ///   RowNotCovered       "row {} not covered by any bucket"
  ///   BucketOutOfRange    "bucket {} is out of range (file has {})"
  ///   NoData              "column {slot} of the IncrementalStMan has no data for row {}", after
  ///                       "{path}: " and followed by ": the file is damaged or cut short" when
  ///                       the file is known
  ///   Ssm                 the cell decoder's own text
  ///   StringsUnsupported  "IncrementalStMan strings are not supported yet"
  ///   NotScalar           "column {} is not a scalar IncrementalStMan column"
  ///   NoFixedWidth        "array columns are not supported yet (column {type} ({name}))",
  ///                       as the shared cell decoder words it
  ///   FileTooShort        "IncrementalStMan file of {} bytes is shorter than its {} bytes
  ///                        of header and buckets of {} bytes" (one line)
  ///   BucketTooSmall      "IncrementalStMan bucket size {} is below 4 bytes"
  ///   IndexOutsideBucket  "column index of IncrementalStMan bucket {} runs past the end of the bucket"
  ///   Gate                the FlushGateError's own text
  ///   CellWidth           "ISM cell of {got} bytes, want {width}"
  ///   BucketOverflow      "{path}: a new ISM bucket overflowed"
  ///   HeaderTooLong       "{path}: header too long"
  std::string message() const;
};

}  // namespace ism

// Carried up by the engine's errors as its text.
template <>
inline constexpr bool storage::kFormatError<ism::IsmError> = true;

}  // namespace qv
