// Texts of SsmError.
#include "ssm/error.h"

#include "util/format.h"

namespace qv {

namespace {

SsmError of_kind(SsmErrorKind kind) {
  SsmError e;
  e.kind = kind;
  return e;
}

}  // namespace

SsmError SsmError::io_error(std::error_code code) {
  SsmError e = of_kind(SsmErrorKind::Io);
  e.io = code;
  return e;
}

SsmError SsmError::unexpected_type(std::string expected, std::string found) {
  SsmError e = of_kind(SsmErrorKind::UnexpectedType);
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}

SsmError SsmError::endian_mismatch(bool file_big_endian, bool table_big_endian) {
  SsmError e = of_kind(SsmErrorKind::EndianMismatch);
  e.file_big_endian = file_big_endian;
  e.table_big_endian = table_big_endian;
  return e;
}

SsmError SsmError::bucket_missing(std::uint32_t bucket) {
  SsmError e = of_kind(SsmErrorKind::BucketMissing);
  e.bucket = bucket;
  return e;
}

SsmError SsmError::index_missing(std::uint64_t index, std::uint64_t held) {
  SsmError e = of_kind(SsmErrorKind::IndexMissing);
  e.index = index;
  e.held = held;
  return e;
}

SsmError SsmError::row_not_covered(std::uint64_t row) {
  SsmError e = of_kind(SsmErrorKind::RowNotCovered);
  e.row = row;
  return e;
}

SsmError SsmError::cell_outside_bucket(std::uint64_t offset, std::uint64_t length,
                                       std::uint32_t bucket) {
  SsmError e = of_kind(SsmErrorKind::CellOutsideBucket);
  e.cell_offset = offset;
  e.length = length;
  e.bucket = bucket;
  return e;
}

SsmError SsmError::long_string_unsupported(std::int32_t bucket, std::uint64_t length) {
  SsmError e = of_kind(SsmErrorKind::LongStringUnsupported);
  e.bucket = bucket;
  e.length = length;
  return e;
}

SsmError SsmError::array_truncated(std::uint64_t promised, std::uint64_t present) {
  SsmError e = of_kind(SsmErrorKind::ArrayTruncated);
  e.promised = promised;
  e.present = present;
  return e;
}

SsmError SsmError::array_column_unsupported(std::string text) {
  SsmError e = of_kind(SsmErrorKind::ArrayColumnUnsupported);
  e.column = std::move(text);
  return e;
}

SsmError SsmError::not_standard_stman(std::string column, std::string dm_type) {
  SsmError e = of_kind(SsmErrorKind::NotStandardStMan);
  e.column = std::move(column);
  e.detail = std::move(dm_type);
  return e;
}

SsmError SsmError::array_file_missing(std::string column, std::string file_name) {
  SsmError e = of_kind(SsmErrorKind::ArrayFileMissing);
  e.column = std::move(column);
  e.detail = std::move(file_name);
  return e;
}

SsmError SsmError::empty_array_reference(std::uint64_t row, std::string column) {
  SsmError e = of_kind(SsmErrorKind::EmptyArrayReference);
  e.row = row;
  e.column = std::move(column);
  return e;
}

SsmError SsmError::array_reference_outside(std::int64_t reference, std::uint64_t file_len) {
  SsmError e = of_kind(SsmErrorKind::ArrayReferenceOutside);
  e.reference = reference;
  e.file_len = file_len;
  return e;
}

SsmError SsmError::array_type_unsupported(DataType type) {
  SsmError e = of_kind(SsmErrorKind::ArrayTypeUnsupported);
  e.data_type = type;
  return e;
}

SsmError SsmError::bad_string_reference(std::int64_t bucket, std::int64_t offset,
                                        std::uint64_t length) {
  SsmError e = of_kind(SsmErrorKind::BadStringReference);
  e.bucket = bucket;
  e.offset = offset;
  e.length = length;
  return e;
}

SsmError SsmError::record_text(RecordError err) {
  SsmError e = of_kind(SsmErrorKind::RecordText);
  e.record = std::make_shared<RecordError>(std::move(err));
  return e;
}

SsmError SsmError::default_past_bucket(std::uint64_t row, std::uint64_t bucket_size) {
  SsmError e = of_kind(SsmErrorKind::DefaultPastBucket);
  e.row = row;
  e.length = bucket_size;
  return e;
}

SsmError SsmError::buckets_past_file(std::string path, std::uint64_t buckets,
                                     std::uint64_t bucket_size, std::uint64_t file_len) {
  SsmError e = of_kind(SsmErrorKind::BucketsPastFile);
  e.path = std::move(path);
  e.held = buckets;
  e.length = bucket_size;
  e.file_len = file_len;
  return e;
}

SsmError SsmError::header_too_long(std::string path) {
  SsmError e = of_kind(SsmErrorKind::HeaderTooLong);
  e.path = std::move(path);
  return e;
}

SsmError SsmError::blob_column_missing(std::uint64_t slot) {
  SsmError e = of_kind(SsmErrorKind::BlobColumnMissing);
  e.index = slot;
  return e;
}

SsmError SsmError::blob_index_missing(std::uint64_t index) {
  SsmError e = of_kind(SsmErrorKind::BlobIndexMissing);
  e.index = index;
  return e;
}

SsmError SsmError::patch_row_out_of_range(std::uint64_t row) {
  SsmError e = of_kind(SsmErrorKind::PatchRowOutOfRange);
  e.row = row;
  return e;
}

SsmError SsmError::old_direct_layout(std::string path, std::string column) {
  SsmError e = of_kind(SsmErrorKind::OldDirectLayout);
  e.path = std::move(path);
  e.column = std::move(column);
  return e;
}

SsmError SsmError::no_array_file_to_grow() { return of_kind(SsmErrorKind::NoArrayFileToGrow); }

SsmError SsmError::cell_value(RecordError err) {
  SsmError e = of_kind(SsmErrorKind::CellValue);
  e.record = std::make_shared<RecordError>(std::move(err));
  return e;
}

std::string SsmError::message() const {
  switch (kind) {
    case SsmErrorKind::AipsIo:
      return aipsio.message();
    case SsmErrorKind::Io:
      return io.message();
    case SsmErrorKind::FileIo:
      return file_io ? file_io->message() : std::string();
    case SsmErrorKind::UnexpectedType:
      return fmt::format("unexpected object type {:?}, expected {:?}", found, expected);
    case SsmErrorKind::EndianMismatch:
      return fmt::format("data file endian flag {} does not match table flag {}", file_big_endian,
                         table_big_endian);
    case SsmErrorKind::BucketMissing:
      return fmt::format("index says bucket {} but the file has no such bucket", bucket);
    case SsmErrorKind::IndexMissing:
      return fmt::format("index {} not found (file holds {})", index, held);
    case SsmErrorKind::RowNotCovered:
      return fmt::format("row {} not covered by any indexed bucket", row);
    case SsmErrorKind::CellOutsideBucket:
      return fmt::format("cell at offset {} (len {}) falls outside bucket {}", cell_offset, length,
                         bucket);
    case SsmErrorKind::LongStringUnsupported:
      return fmt::format(
          "string data stored in string buckets (bucket nr {}, len {}) is not supported yet",
          bucket, length);
    case SsmErrorKind::ArrayTruncated:
      return fmt::format("array element region is truncated: {} elements promised, {} present",
                         promised, present);
    case SsmErrorKind::ArrayColumnUnsupported:
      return fmt::format("array columns are not supported yet (column {})", column);
    case SsmErrorKind::NotStandardStMan:
      return fmt::format("column {} has no StandardStMan data (data-manager type {})", column,
                         detail);
    case SsmErrorKind::ArrayFileMissing:
      return fmt::format("array column {} needs the {} array index file, which is missing",
                         column, detail);
    case SsmErrorKind::EmptyArrayReference:
      return fmt::format("row {} of {} has no array (empty reference)", row, column);
    case SsmErrorKind::ArrayReferenceOutside:
      return fmt::format("array reference {} falls outside the array index file (len {})",
                         reference, file_len);
    case SsmErrorKind::ArrayTypeUnsupported:
      return fmt::format(
          "array elements of type {} are not supported in the array index file yet",
          data_type);
    case SsmErrorKind::BadStringReference:
      return fmt::format("bad string reference: bucket {}, offset {}, length {}", bucket, offset,
                         length);
    case SsmErrorKind::RecordText:
      return fmt::format("record cell text: {}", record ? record->message() : std::string());
    case SsmErrorKind::CellValue:
      return record ? record->message() : std::string();
    case SsmErrorKind::Gate:
      return gate ? gate->message() : std::string();
    case SsmErrorKind::DefaultPastBucket:
      return fmt::format("default cell of row {} reaches past a bucket of {} bytes", row, length);
    case SsmErrorKind::BucketsPastFile:
      return fmt::format("{}: the header's {} buckets of {} bytes exceed the file's {} bytes", path,
                         held, length, file_len);
    case SsmErrorKind::HeaderTooLong:
      return fmt::format("{}: header too long", path);
    case SsmErrorKind::BlobColumnMissing:
      return fmt::format("SSM spec has no column {}", index);
    case SsmErrorKind::BlobIndexMissing:
      return fmt::format("SSM index {} missing", index);
    case SsmErrorKind::PatchRowOutOfRange:
      return fmt::format("SSM row {} out of range", row);
    case SsmErrorKind::OldDirectLayout:
      return fmt::format("{}: Direct column {} is in the quorvel <= 3.8.8 layout", path, column);
    case SsmErrorKind::NoArrayFileToGrow:
      return "an array column without an array file";
  }
  return "unknown StandardStMan error";
}

}  // namespace qv
