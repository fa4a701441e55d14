// Texts of SsmError.
#include "ssm/error.h"

#include "util/format.h"

namespace qv {

// The factories here name the kind and the fields its message() case needs, and a field not named
// keeps its default. Designated initializers must follow the order in which SsmErrorFields
// declares its members, which is why .bucket comes before .cell_offset and .length below even
// where the parameters come in another order.
SsmError SsmError::io_error(std::error_code code) {
  return SsmErrorFields{.kind = SsmErrorKind::Io, .io = code};
}

SsmError SsmError::unexpected_type(std::string expected, std::string found) {
  return SsmErrorFields{.kind = SsmErrorKind::UnexpectedType, .expected = std::move(expected),
                        .found = std::move(found)};
}

SsmError SsmError::endian_mismatch(bool file_big_endian, bool table_big_endian) {
  return SsmErrorFields{.kind = SsmErrorKind::EndianMismatch, .file_big_endian = file_big_endian,
                        .table_big_endian = table_big_endian};
}

SsmError SsmError::bucket_missing(std::uint32_t bucket) {
  return SsmErrorFields{.kind = SsmErrorKind::BucketMissing, .bucket = bucket};
}

// held is the size of the list that was searched. ssm_read_cell passes the column's slot with the
// size of either index_map or offsets, so slot 5 against 3 entries reads "index 5 not found (file
// holds 3)" for both lists.
SsmError SsmError::index_missing(std::uint64_t index, std::uint64_t held) {
  return SsmErrorFields{.kind = SsmErrorKind::IndexMissing, .index = index, .held = held};
}

SsmError SsmError::row_not_covered(std::uint64_t row) {
  return SsmErrorFields{.kind = SsmErrorKind::RowNotCovered, .row = row};
}

SsmError SsmError::cell_outside_bucket(std::uint64_t offset, std::uint64_t length,
                                       std::uint32_t bucket) {
  return SsmErrorFields{.kind = SsmErrorKind::CellOutsideBucket, .bucket = bucket, .cell_offset = offset,
                        .length = length};
}

SsmError SsmError::long_string_unsupported(std::int32_t bucket, std::uint64_t length) {
  return SsmErrorFields{.kind = SsmErrorKind::LongStringUnsupported, .bucket = bucket, .length = length};
}

SsmError SsmError::array_truncated(std::uint64_t promised, std::uint64_t present) {
  return SsmErrorFields{.kind = SsmErrorKind::ArrayTruncated, .promised = promised, .present = present};
}

SsmError SsmError::array_column_unsupported(std::string text) {
  return SsmErrorFields{.kind = SsmErrorKind::ArrayColumnUnsupported, .column = std::move(text)};
}

// The data-manager type travels in detail, which array_file_missing uses for a file name; the kind
// alone tells how detail is to be read.
SsmError SsmError::not_standard_stman(std::string column, std::string dm_type) {
  return SsmErrorFields{.kind = SsmErrorKind::NotStandardStMan, .column = std::move(column),
                        .detail = std::move(dm_type)};
}

SsmError SsmError::array_file_missing(std::string column, std::string file_name) {
  return SsmErrorFields{.kind = SsmErrorKind::ArrayFileMissing, .column = std::move(column),
                        .detail = std::move(file_name)};
}

SsmError SsmError::empty_array_reference(std::uint64_t row, std::string column) {
  return SsmErrorFields{.kind = SsmErrorKind::EmptyArrayReference, .column = std::move(column), .row = row};
}

// path stays empty here, and that selects the shorter of the two wordings in message().
SsmError SsmError::array_reference_outside(std::int64_t reference, std::uint64_t file_len) {
  return SsmErrorFields{.kind = SsmErrorKind::ArrayReferenceOutside, .reference = reference,
                        .file_len = file_len};
}

SsmError SsmError::array_type_unsupported(DataType type) {
  return SsmErrorFields{.kind = SsmErrorKind::ArrayTypeUnsupported, .data_type = type};
}

// Bucket and offset are signed so that a negative word read from a slot is shown as it stands. The
// length is unsigned: ssm_read_cell tests it as signed but passes the raw 32-bit word, so a stored
// -1 is reported as 4294967295.
SsmError SsmError::bad_string_reference(std::int64_t bucket, std::int64_t offset,
                                        std::uint64_t length) {
  return SsmErrorFields{.kind = SsmErrorKind::BadStringReference, .bucket = bucket, .offset = offset,
                        .length = length};
}

// The RecordError is held through a shared pointer, so copies of the pointer refer to one object.
// column is left empty, which makes message() use the wording without column and row.
SsmError SsmError::record_text(RecordError err) {
  return SsmErrorFields{.kind = SsmErrorKind::RecordText,
                        .record = std::make_shared<RecordError>(std::move(err))};
}

// Adds the column and row to a failure met while reading a record cell. For example, a
// BucketMissing error for bucket 7, wrapped for column C in row 3, gives "the record cell of
// column C in row 3 cannot be read: index says bucket 7 but ...".
SsmError SsmError::record_cell_unreadable(std::string column, std::uint64_t row, const SsmError& why) {
  // A RecordText error is unwrapped to its inner RecordError, so its "record cell text:" prefix is
  // not repeated inside the new message; a column or row already set on it is dropped. Another
  // kind, or a null record, leaves text null, and the whole message of why becomes the inner text.
  const RecordError* text = why.kind == SsmErrorKind::RecordText ? why.record.get() : nullptr;
  // The RecordError is copied because why is const and stays the caller's. A non-empty column is
  // what makes message() print the row as well.
  return SsmErrorFields{.kind = SsmErrorKind::RecordText,
                        .record = std::make_shared<RecordError>(text ? *text : RecordError::msg(why.message())),
                        .column = std::move(column),
                        .row = row};
}

// The bucket size goes into length, the field that other kinds use for the length of a cell or
// string.
SsmError SsmError::default_past_bucket(std::uint64_t row, std::uint64_t bucket_size) {
  return SsmErrorFields{.kind = SsmErrorKind::DefaultPastBucket, .length = bucket_size, .row = row};
}

// held carries the number of buckets and length the size of one, matching the order in which
// message() prints them.
SsmError SsmError::buckets_past_file(std::string path, std::uint64_t buckets,
                                     std::uint64_t bucket_size, std::uint64_t file_len) {
  return SsmErrorFields{.kind = SsmErrorKind::BucketsPastFile, .length = bucket_size, .held = buckets,
                        .file_len = file_len, .path = std::move(path)};
}

SsmError SsmError::header_too_long(std::string path) {
  return SsmErrorFields{.kind = SsmErrorKind::HeaderTooLong, .path = std::move(path)};
}

SsmError SsmError::blob_column_missing(std::uint64_t slot) {
  return SsmErrorFields{.kind = SsmErrorKind::BlobColumnMissing, .index = slot};
}

SsmError SsmError::blob_index_missing(std::uint64_t index) {
  return SsmErrorFields{.kind = SsmErrorKind::BlobIndexMissing, .index = index};
}

SsmError SsmError::patch_row_out_of_range(std::uint64_t row) {
  return SsmErrorFields{.kind = SsmErrorKind::PatchRowOutOfRange, .row = row};
}

SsmError SsmError::old_direct_layout(std::string path, std::string column) {
  return SsmErrorFields{.kind = SsmErrorKind::OldDirectLayout, .column = std::move(column),
                        .path = std::move(path)};
}

SsmError SsmError::no_array_file_to_grow() { return SsmErrorFields{.kind = SsmErrorKind::NoArrayFileToGrow}; }

// Holds a RecordError just as record_text does, but under a kind whose message() case returns the
// inner text with no prefix.
SsmError SsmError::cell_value(RecordError err) {
  return SsmErrorFields{.kind = SsmErrorKind::CellValue,
                        .record = std::make_shared<RecordError>(std::move(err))};
}

// Builds the text anew from the stored fields at each call. The switch has no default, so a
// compiler that checks enum switches can point out a new kind that has no case here.
std::string SsmError::message() const {
  switch (kind) {
    case SsmErrorKind::AipsIo:
      return aipsio.message();
    case SsmErrorKind::Io:
      return io.message();
    case SsmErrorKind::FileIo:
      // Without a wrapped error the text is empty, since the null pointer must not be
      // dereferenced.
      return file_io ? file_io->message() : std::string();
    case SsmErrorKind::UnexpectedType:
      // The {:?} format quotes and escapes both names, so an empty name shows as "" and control
      // characters stay visible. The found type is printed first, although the factory takes the
      // expected one first.
      return fmt::format("unexpected object type {:?}, expected {:?}", found, expected);
    case SsmErrorKind::EndianMismatch:
      return fmt::format("data file endian flag {} does not match table flag {}", file_big_endian,
                         table_big_endian);
    case SsmErrorKind::BucketMissing:
      return fmt::format("index says bucket {} but the file has no such bucket: it is cut short or damaged", bucket);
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
      // A set path selects the wording that names the file and says it is cut short or damaged.
      if (path.empty()) {
        return fmt::format("array reference {} falls outside the array index file (len {})", reference, file_len);
      }
      return fmt::format("{}: array reference {} falls outside the array file (len {}): it is cut short or damaged",
                         path, reference, file_len);
    case SsmErrorKind::CellShape:
      return cell_shape->message();
    case SsmErrorKind::ArrayTypeUnsupported:
      return fmt::format(
          "array elements of type {} are not supported in the array index file yet",
          data_type);
    case SsmErrorKind::BadStringReference:
      return fmt::format("bad string reference: bucket {}, offset {}, length {}", bucket, offset,
                         length);
    case SsmErrorKind::RecordText:
      // An empty column marks an error from record_text, which knows no cell; its row would be
      // just the default and is not printed.
      if (!column.empty()) {
        return fmt::format("the record cell of column {} in row {} cannot be read: {}", column, row,
                           record ? record->message() : std::string());
      }
      return fmt::format("record cell text: {}", record ? record->message() : std::string());
    case SsmErrorKind::CellValue:
      return record ? record->message() : std::string();
    case SsmErrorKind::Gate:
      return gate ? gate->message() : std::string();
    case SsmErrorKind::DefaultPastBucket:
      return fmt::format("default cell of row {} reaches past a bucket of {} bytes", row, length);
    case SsmErrorKind::BucketsPastFile:
      // With 10 buckets of 4096 bytes and a file of 20480 bytes, the text sets those three numbers
      // side by side, so a reader can see that 40960 bytes were needed.
      return fmt::format("{}: the header's {} buckets of {} bytes exceed the file's {} bytes: it is cut short or "
                         "damaged",
                         path, held, length, file_len);
    case SsmErrorKind::HeaderTooLong:
      return fmt::format("{}: header too long", path);
    case SsmErrorKind::BlobColumnMissing:
      // index holds the column's slot here, not an index number as in the next case.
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
  // Reached when kind holds a value that no case names; without this return the function would run
  // off its end, which is undefined behaviour.
  return "unknown StandardStMan error";
}

}  // namespace qv
