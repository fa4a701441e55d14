// Texts of IsmError.
#include "ism/error.h"

#include "util/format.h"

namespace qv::ism {

namespace {
IsmError of_kind(IsmErrorKind kind) {
  IsmError e;
  e.kind = kind;
  return e;
}

// The kinds that carry one text: a path, or the cell decoder's message.
IsmError with_text(IsmErrorKind kind, std::string text) {
  IsmError e = of_kind(kind);
  (kind == IsmErrorKind::Ssm ? e.cell_text : e.path) = std::move(text);
  return e;
}

}  // namespace

IsmError IsmError::cell_width(std::uint64_t got, std::uint64_t width) {
  IsmError e = of_kind(IsmErrorKind::CellWidth);
  e.got = got;
  e.width = width;
  return e;
}
IsmError IsmError::bucket_overflow(std::string path) { return with_text(IsmErrorKind::BucketOverflow, std::move(path)); }
IsmError IsmError::header_too_long(std::string path) { return with_text(IsmErrorKind::HeaderTooLong, std::move(path)); }
IsmError IsmError::cell_decode(std::string text) { return with_text(IsmErrorKind::Ssm, std::move(text)); }

IsmError IsmError::io_error(std::error_code code) {
  IsmError e = of_kind(IsmErrorKind::Io);
  e.io = code;
  return e;
}

IsmError IsmError::unexpected_type(std::string expected, std::string found) {
  IsmError e = of_kind(IsmErrorKind::UnexpectedType);
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}

IsmError IsmError::endian_mismatch(bool file_big_endian, bool table_big_endian) {
  IsmError e = of_kind(IsmErrorKind::EndianMismatch);
  e.file_big_endian = file_big_endian;
  e.table_big_endian = table_big_endian;
  return e;
}

IsmError IsmError::row_not_covered(std::uint64_t row) {
  IsmError e = of_kind(IsmErrorKind::RowNotCovered);
  e.row = row;
  return e;
}

IsmError IsmError::bucket_out_of_range(std::uint32_t bucket, std::uint32_t bucket_count) {
  IsmError e = of_kind(IsmErrorKind::BucketOutOfRange);
  e.bucket = bucket;
  e.bucket_count = bucket_count;
  return e;
}

IsmError IsmError::no_data(std::uint64_t slot, std::uint64_t row) {
  IsmError e = of_kind(IsmErrorKind::NoData);
  e.slot = slot;
  e.row = row;
  return e;
}

IsmError IsmError::strings_unsupported() { return of_kind(IsmErrorKind::StringsUnsupported); }

IsmError IsmError::not_scalar(std::string column) {
  IsmError e = of_kind(IsmErrorKind::NotScalar);
  e.column = std::move(column);
  return e;
}

IsmError IsmError::file_too_short(std::uint64_t needed, std::uint64_t file_len,
                                  std::uint32_t bucket_size) {
  IsmError e = of_kind(IsmErrorKind::FileTooShort);
  e.needed = needed;
  e.file_len = file_len;
  e.bucket_size = bucket_size;
  return e;
}

IsmError IsmError::bucket_too_small(std::uint32_t bucket_size) {
  IsmError e = of_kind(IsmErrorKind::BucketTooSmall);
  e.bucket_size = bucket_size;
  return e;
}

IsmError IsmError::index_outside_bucket(std::uint32_t bucket) {
  IsmError e = of_kind(IsmErrorKind::IndexOutsideBucket);
  e.bucket = bucket;
  return e;
}

std::string IsmError::message() const {
  switch (kind) {
    case IsmErrorKind::AipsIo:
      return aipsio.message();
    case IsmErrorKind::Io:
      return io.message();
    case IsmErrorKind::FileIo:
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
      return fmt::format("column {} of the IncrementalStMan has no data for row {}", slot, row);
    case IsmErrorKind::Ssm:
      return cell_text;
    case IsmErrorKind::StringsUnsupported:
      return "IncrementalStMan strings are not supported yet";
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
      return fmt::format("ISM cell of {} bytes, want {}", got, width);
    case IsmErrorKind::BucketOverflow:
      return fmt::format("{}: a new ISM bucket overflowed", path);
    case IsmErrorKind::HeaderTooLong:
      return fmt::format("{}: header too long", path);
  }
  return "unknown IncrementalStMan error";
}

}  // namespace qv::ism
