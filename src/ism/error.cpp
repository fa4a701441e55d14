// Texts of IsmError.
#include "ism/error.h"

#include "util/format.h"

namespace qv::ism {

// Builds each IncrementalStMan error as a kind plus the details that belong to it, and turns it
// into text only when asked. The factories fill an IsmErrorFields by name, leaving the rest at
// their defaults, and message() switches on the kind and reads the fields set for it. A factory
// and its case in message() therefore have to change together: a field the factory leaves out
// would be printed as its default value.
IsmError IsmError::cell_width(std::uint64_t got, std::uint64_t width) {
  return IsmErrorFields{.kind = IsmErrorKind::CellWidth, .width = width, .got = got};
}
IsmError IsmError::bucket_overflow(std::string path) {
  return IsmErrorFields{.kind = IsmErrorKind::BucketOverflow, .path = std::move(path)};
}
IsmError IsmError::header_too_long(std::string path) {
  return IsmErrorFields{.kind = IsmErrorKind::HeaderTooLong, .path = std::move(path)};
}
// The text is complete as given: message() returns it unchanged, with no column or row added.
IsmError IsmError::cell_decode(std::string text) {
  return IsmErrorFields{.kind = IsmErrorKind::Ssm, .cell_text = std::move(text)};
}

IsmError IsmError::io_error(std::error_code code) {
  return IsmErrorFields{.kind = IsmErrorKind::Io, .io = code};
}

// Both arguments are strings, so swapping them would still compile; the expected type comes first
// here, though the message prints the found one first.
IsmError IsmError::unexpected_type(std::string expected, std::string found) {
  return IsmErrorFields{.kind = IsmErrorKind::UnexpectedType, .expected = std::move(expected),
                        .found = std::move(found)};
}

IsmError IsmError::endian_mismatch(bool file_big_endian, bool table_big_endian) {
  return IsmErrorFields{.kind = IsmErrorKind::EndianMismatch, .file_big_endian = file_big_endian,
                        .table_big_endian = table_big_endian};
}

// The kind matters beyond the text: ism_read_cells tests for RowNotCovered and answers with its
// own out-of-range error, which names the column.
IsmError IsmError::row_not_covered(std::uint64_t row) {
  return IsmErrorFields{.kind = IsmErrorKind::RowNotCovered, .row = row};
}

IsmError IsmError::bucket_out_of_range(std::uint32_t bucket, std::uint32_t bucket_count) {
  return IsmErrorFields{.kind = IsmErrorKind::BucketOutOfRange, .bucket = bucket,
                        .bucket_count = bucket_count};
}

// Slot comes before row in the arguments, but the initializers run the other way, since C++20
// wants designated initializers in the order the fields are declared. The path stays empty here,
// which selects the shorter message.
IsmError IsmError::no_data(std::uint64_t slot, std::uint64_t row) {
  return IsmErrorFields{.kind = IsmErrorKind::NoData, .row = row, .slot = slot};
}

IsmError IsmError::strings_unsupported() { return IsmErrorFields{.kind = IsmErrorKind::StringsUnsupported}; }

// The column field holds type and name already joined, not the bare name that not_scalar stores.
IsmError IsmError::no_fixed_width(DataType type, const std::string& column) {
  return IsmErrorFields{.kind = IsmErrorKind::NoFixedWidth, .column = fmt::format("{} ({})", type, column)};
}

IsmError IsmError::not_scalar(std::string column) {
  return IsmErrorFields{.kind = IsmErrorKind::NotScalar, .column = std::move(column)};
}

// For needed 1536, file_len 1000 and bucket_size 512 the text reads "file of 1000 bytes is shorter
// than its 1536 bytes of header and buckets of 512 bytes".
IsmError IsmError::file_too_short(std::uint64_t needed, std::uint64_t file_len,
                                  std::uint32_t bucket_size) {
  return IsmErrorFields{.kind = IsmErrorKind::FileTooShort, .bucket_size = bucket_size, .needed = needed,
                        .file_len = file_len};
}

IsmError IsmError::bucket_too_small(std::uint32_t bucket_size) {
  return IsmErrorFields{.kind = IsmErrorKind::BucketTooSmall, .bucket_size = bucket_size};
}

IsmError IsmError::index_outside_bucket(std::uint32_t bucket) {
  return IsmErrorFields{.kind = IsmErrorKind::IndexOutsideBucket, .bucket = bucket};
}

std::string IsmError::message() const {
  switch (kind) {
    case IsmErrorKind::AipsIo:
      return aipsio.message();
    case IsmErrorKind::Io:
      return io.message();
    case IsmErrorKind::FileIo:
      // The nested error may be absent, and then the text is empty rather than a null being
      // dereferenced; Gate below does the same.
      return file_io ? file_io->message() : std::string();
    case IsmErrorKind::UnexpectedType:
      return fmt::format("unexpected object type {:?}, expected {:?}", found, expected);
    case IsmErrorKind::EndianMismatch:
      return fmt::format("data file endian flag {} does not match table flag {}",
                         file_big_endian, table_big_endian);
    case IsmErrorKind::RowNotCovered:
      return fmt::format("row {} not covered by any bucket", row);
    case IsmErrorKind::BucketOutOfRange:
      return fmt::format("bucket {} is out of range (file has {})", bucket, bucket_count);
    case IsmErrorKind::NoData:
      // Without a path the message can't name the file, so it gives only column slot and row.
      if (path.empty()) return fmt::format("column {} of the IncrementalStMan has no data for row {}", slot, row);
      return fmt::format("{}: column {} of the IncrementalStMan has no data for row {}: the file is damaged or cut "
                         "short",
                         path, slot, row);
    case IsmErrorKind::Ssm:
      return cell_text;
    case IsmErrorKind::StringsUnsupported:
      return "IncrementalStMan strings are not supported yet";
    case IsmErrorKind::NoFixedWidth:
      return fmt::format("array columns are not supported yet (column {})", column);
    case IsmErrorKind::NotScalar:
      return fmt::format("column {} is not a scalar IncrementalStMan column", column);
    case IsmErrorKind::FileTooShort:
      return fmt::format(
          "IncrementalStMan file of {} bytes is shorter than its {} bytes of header and "
          "buckets of {} bytes",
          file_len, needed, bucket_size);
    case IsmErrorKind::BucketTooSmall:
      return fmt::format("IncrementalStMan bucket size {} is below 4 bytes", bucket_size);
    case IsmErrorKind::IndexOutsideBucket:
      return fmt::format(
          "column index of IncrementalStMan bucket {} runs past the end of the bucket", bucket);
    case IsmErrorKind::Gate:
      return gate ? gate->message() : std::string();
    case IsmErrorKind::CellWidth:
      // With got 4 and width 8 this reads "ISM cell of 4 bytes, want 8".
      return fmt::format("ISM cell of {} bytes, want {}", got, width);
    case IsmErrorKind::BucketOverflow:
      return fmt::format("{}: a new ISM bucket overflowed", path);
    case IsmErrorKind::HeaderTooLong:
      return fmt::format("{}: header too long", path);
  }
  // Reached only when kind matches none of the cases; the switch has no default, so compilers can
  // warn about an enumerator left out.
  return "unknown IncrementalStMan error";
}

}  // namespace qv::ism
