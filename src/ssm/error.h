// SsmError: the one error type of all StandardStMan code (opening the files,
// locating and decoding cells, encoding).  Each kind carries only the fields
// its message names; message() is the only place the kinds become text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "aipsio/error.h"
#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "storage/error.h"
#include "tabledesc/cell_shape.h"
#include "types/record_error.h"
#include "types/data_type.h"

namespace qv {

enum class SsmErrorKind : std::uint8_t {
  AipsIo,                  // a malformed header or index object
  Io,                      // a system error without a path
  FileIo,                  // a system error on table.f<N> or table.f<N>i
  UnexpectedType,          // an object of another type than expected
  EndianMismatch,          // the header's endian byte disagrees with the table
  BucketMissing,           // a bucket number past the end of the file
  IndexMissing,            // an index number (or slot) past its list
  RowNotCovered,           // no index entry covers the row
  CellOutsideBucket,       // a cell reaching past the end of its file
  LongStringUnsupported,   // a text that needs string buckets
  ArrayTruncated,          // element bytes not a multiple of the element size
  ArrayColumnUnsupported,  // a type without a scalar or inline form
  NotStandardStMan,        // the column is stored by another data manager
  ArrayFileMissing,        // an indirect array column without table.f<N>i
  EmptyArrayReference,     // a cell that holds no array
  ArrayReferenceOutside,   // an array reference past the array file
  ArrayTypeUnsupported,    // an element type the array file cannot hold
  CellShape,               // a stored cell shape that cannot be the column's
  BadStringReference,      // a string slot or string bucket chain that is corrupt
  RecordText,              // a record cell whose stored text does not read
  CellValue,               // a value that cannot be stored as the column's type
  // Writing: growth and the in-place patch.
  Gate,                    // the directory's flush gate is unusable
  DefaultPastBucket,       // a default cell that does not fit its bucket
  BucketsPastFile,         // the header counts buckets the file does not hold
  HeaderTooLong,           // a grown header that no longer fits its area
  BlobColumnMissing,       // the manager's blob has no entry for a column slot
  BlobIndexMissing,        // the blob names an index the file does not hold
  PatchRowOutOfRange,      // a written row no index entry covers
  OldDirectLayout,         // a Direct column in the layout of quorvel <= 3.8.8
  NoArrayFileToGrow,       // an indirect array default with no array file to hold it
};

/// The fields of an SsmError, kept apart as an aggregate so that a factory
/// names the fields its kind sets.  Only the fields of its kind are meaningful.
struct SsmErrorFields {
  SsmErrorKind kind = SsmErrorKind::Io;
  AipsIoError aipsio;                    // AipsIo
  std::error_code io;                    // Io
  std::optional<FileIoError> file_io;    // FileIo
  std::shared_ptr<RecordError> record;   // RecordText, CellValue
  std::string expected;                  // UnexpectedType
  std::string found;                     // UnexpectedType
  std::string column;                    // ArrayColumnUnsupported (text), NotStandardStMan,
                                         // ArrayFileMissing, EmptyArrayReference
  std::string detail;                    // NotStandardStMan: data-manager type;
                                         // ArrayFileMissing: file name
  bool file_big_endian = false;          // EndianMismatch
  bool table_big_endian = false;         // EndianMismatch
  std::int64_t bucket = 0;               // BucketMissing, CellOutsideBucket,
                                         // LongStringUnsupported, BadStringReference
  std::int64_t offset = 0;               // BadStringReference
  std::uint64_t cell_offset = 0;         // CellOutsideBucket: offset inside the bucket
  std::uint64_t length = 0;              // CellOutsideBucket, LongStringUnsupported,
                                         // BadStringReference (bytes)
  std::uint64_t row = 0;                 // RowNotCovered, EmptyArrayReference, RecordText
  std::uint64_t index = 0;               // IndexMissing: the index asked for
  std::uint64_t held = 0;                // IndexMissing: how many the list holds
  std::uint64_t promised = 0;            // ArrayTruncated: elements promised
  std::uint64_t present = 0;             // ArrayTruncated: elements present
  std::int64_t reference = 0;            // ArrayReferenceOutside
  std::uint64_t file_len = 0;            // ArrayReferenceOutside: array file length
  DataType data_type = DataType::Bool;   // ArrayTypeUnsupported
  std::shared_ptr<tabledesc::CellShapeError> cell_shape;  // CellShape
  std::optional<FlushGateError> gate;    // Gate
  std::string path;                      // BucketsPastFile, HeaderTooLong, OldDirectLayout;
                                         // ArrayReferenceOutside: the array file, when known
};

/// One StandardStMan failure.
struct SsmError : SsmErrorFields {
  SsmError() = default;
  SsmError(SsmErrorFields fields) : SsmErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  /// A malformed object: wraps the AipsIO failure unchanged in text.
  SsmError(const AipsIoError& e)  // NOLINT(google-explicit-constructor)
      : SsmErrorFields{.kind = SsmErrorKind::AipsIo, .aipsio = e} {}
  SsmError(const FileIoError& e)  // NOLINT(google-explicit-constructor)
      : SsmErrorFields{.kind = SsmErrorKind::FileIo, .file_io = e} {}
  SsmError(const FlushGateError& e)  // NOLINT(google-explicit-constructor)
      : SsmErrorFields{.kind = SsmErrorKind::Gate, .gate = e} {}
  SsmError(tabledesc::CellShapeError e)  // NOLINT(google-explicit-constructor)
      : SsmErrorFields{.kind = SsmErrorKind::CellShape,
                       .cell_shape = std::make_shared<tabledesc::CellShapeError>(std::move(e))} {}

  static SsmError io_error(std::error_code e);
  static SsmError unexpected_type(std::string expected, std::string found);
  static SsmError endian_mismatch(bool file_big_endian, bool table_big_endian);
  static SsmError bucket_missing(std::uint32_t bucket);
  static SsmError index_missing(std::uint64_t index, std::uint64_t held);
  static SsmError row_not_covered(std::uint64_t row);
  static SsmError cell_outside_bucket(std::uint64_t offset, std::uint64_t length,
                                      std::uint32_t bucket);
  static SsmError long_string_unsupported(std::int32_t bucket, std::uint64_t length);
  static SsmError array_truncated(std::uint64_t promised, std::uint64_t present);
  static SsmError array_column_unsupported(std::string text);
  static SsmError not_standard_stman(std::string column, std::string dm_type);
  static SsmError array_file_missing(std::string column, std::string file_name);
  static SsmError empty_array_reference(std::uint64_t row, std::string column);
  static SsmError array_reference_outside(std::int64_t reference, std::uint64_t file_len);
  static SsmError array_type_unsupported(DataType type);
  static SsmError bad_string_reference(std::int64_t bucket, std::int64_t offset,
                                       std::uint64_t length);
  static SsmError record_text(RecordError e);
  /// A record cell that cannot be read, named by column and row: the text's
  /// own error, or `why` (a bad slot or string chain) as text.
  static SsmError record_cell_unreadable(std::string column, std::uint64_t row, const SsmError& why);
  static SsmError cell_value(RecordError e);
  static SsmError default_past_bucket(std::uint64_t row, std::uint64_t bucket_size);
  static SsmError buckets_past_file(std::string path, std::uint64_t buckets,
                                    std::uint64_t bucket_size, std::uint64_t file_len);
  static SsmError header_too_long(std::string path);
  static SsmError blob_column_missing(std::uint64_t slot);
  static SsmError blob_index_missing(std::uint64_t index);
  static SsmError patch_row_out_of_range(std::uint64_t row);
  static SsmError old_direct_layout(std::string path, std::string column);
  static SsmError no_array_file_to_grow();

  /// Whether a file access was refused for want of memory or address space.
  bool memory_refused() const { return file_io && file_io->memory_refused(); }

  /// The texts, by kind:
  ///   AipsIo                  the AipsIO error's own text
  ///   Io                      the system's text
  ///   FileIo                  "{path}: {system text}"
  ///   UnexpectedType          "unexpected object type \"{found}\", expected \"{expected}\""
  ///   EndianMismatch          "data file endian flag {true|false} does not match table flag {…}"
  ///   BucketMissing           "index says bucket {} but the file has no such bucket: it is cut short or
  ///                           damaged"
  ///   IndexMissing            "index {} not found (file holds {})"
  ///   RowNotCovered           "row {} not covered by any indexed bucket"
  ///   CellOutsideBucket       "cell at offset {} (len {}) falls outside bucket {}"
  ///   LongStringUnsupported   "string data stored in string buckets (bucket nr {}, len {}) is not supported yet"
  ///   ArrayTruncated          "array element region is truncated: {} elements promised, {} present"
  ///   ArrayColumnUnsupported  "array columns are not supported yet (column {})"
  ///   NotStandardStMan        "column {} has no StandardStMan data (data-manager type {})"
  ///   ArrayFileMissing        "array column {} needs the {} array index file, which is missing"
  ///   EmptyArrayReference     "row {} of {} has no array (empty reference)"
  ///   ArrayReferenceOutside   "array reference {} falls outside the array index file (len {})";
  ///                           with the file known, "{path}: array reference {} falls outside the
  ///                           array file (len {}): it is cut short or damaged"
  ///   ArrayTypeUnsupported    "array elements of type {} are not supported in the array index file yet"
  ///   CellShape               the CellShapeError's own text
  ///   BadStringReference      "bad string reference: bucket {}, offset {}, length {}"
  ///   RecordText              "record cell text: {record error}", or with a
  ///                           column: "the record cell of column {column} in
  ///                           row {row} cannot be read: {record error}"
  ///   CellValue               the RecordError's own text
  ///   Gate                    the FlushGateError's own text
  ///   DefaultPastBucket       "default cell of row {row} reaches past a bucket of {length} bytes"
  ///   BucketsPastFile         "{path}: the header's {held} buckets of {length} bytes exceed the file's {file_len}
  ///                           bytes: it is cut short or damaged"
  ///   HeaderTooLong           "{path}: header too long"
  ///   BlobColumnMissing       "SSM spec has no column {index}"
  ///   BlobIndexMissing        "SSM index {index} missing"
  ///   PatchRowOutOfRange      "SSM row {row} out of range"
  ///   OldDirectLayout         "{path}: Direct column {column} is in the quorvel <= 3.8.8 layout"
  ///   NoArrayFileToGrow       "an array column without an array file"
  std::string message() const;
};

// Carried up by the engine's errors as its text.
template <>
inline constexpr bool storage::kFormatError<SsmError> = true;

}  // namespace qv
