// TableDatError: the factories and the one place its kinds become text.
#include "storage/table_dat_error.h"

#include "util/format.h"

namespace qv {

// Builds the errors of reading or opening a table and words them. Each factory fills a
// TableDatErrorFields by designated initializers, which the implicit constructor turns into a
// TableDatError; fields not named keep their defaults. The initializers must follow the order in
// which the fields are declared. message() picks the text by kind, passing nested errors' own
// messages through.
TableDatError TableDatError::header(AipsIoError e) {
  return TableDatErrorFields{.kind = Kind::HeaderAipsIo, .aipsio = std::move(e)};
}
TableDatError TableDatError::root_type(std::string found) {
  return TableDatErrorFields{.kind = Kind::RootType, .text = std::move(found)};
}
TableDatError TableDatError::version(std::uint32_t v) {
  return TableDatErrorFields{.kind = Kind::Version, .number = v};
}
TableDatError TableDatError::endian(std::uint32_t flag) {
  return TableDatErrorFields{.kind = Kind::Endian, .number = flag};
}
TableDatError TableDatError::io_error(std::error_code ec) {
  return TableDatErrorFields{.kind = Kind::Io, .io = ec};
}
// Leaves `memory` false, so memory_refused() is false for an error made here; the constructor
// taking a StorageError is what carries that flag over.
TableDatError TableDatError::storage(std::string what) {
  return TableDatErrorFields{.kind = Kind::Storage, .text = std::move(what)};
}
TableDatError TableDatError::internal(std::string what) {
  return TableDatErrorFields{.kind = Kind::Internal, .text = std::move(what)};
}

// The path is kept in `text`, which message() puts before the system's description of `ec`.
TableDatError TableDatError::file_io(std::string path, std::error_code ec) {
  return TableDatErrorFields{.kind = Kind::FileIo, .io = ec, .text = std::move(path)};
}

TableDatError TableDatError::nrow_not_found(std::string path) {
  return TableDatErrorFields{.kind = Kind::NrowNotFound, .text = std::move(path)};
}

// The count goes into the 64-bit `nrow`, because the 32-bit `number` could not hold one such as
// 4294967296.
TableDatError TableDatError::nrow_too_wide(std::string path, std::uint64_t nrow) {
  return TableDatErrorFields{.kind = Kind::NrowTooWide, .text = std::move(path), .nrow = nrow};
}

std::string TableDatError::message() const {
  switch (kind) {
    // Both kinds keep their cause in `aipsio` and print alike, so only `kind` tells a header
    // failure from a bare one.
    case Kind::HeaderAipsIo:
    case Kind::AipsIo:
      return aipsio.message();
    case Kind::RootType:
      return fmt::format("table.dat root object has type {:?}, expected \"Table\"", text);
    case Kind::Version:
      return fmt::format("unsupported table.dat version {} (versions up to 3 are supported)", number);
    case Kind::Endian:
      return fmt::format("invalid endianness flag {} in table.dat (expected 0 or 1)", number);
    case Kind::TableDesc:
      return table_desc.message();
    case Kind::ColumnSet:
      return column_set.message();
    case Kind::Io:
      return io.message();
    // The prefix is added here, so `text` should hold the bare cause; a default-constructed error
    // also lands here, with empty text.
    case Kind::Storage:
      return fmt::format("storage error: {}", text);
    case Kind::Internal:
      return text;
    case Kind::FileIo:
      return fmt::format("{}: {}", text, io.message());
    case Kind::NrowNotFound:
      return fmt::format("{}: cannot locate the row count", text);
    case Kind::NrowTooWide:
      return fmt::format("{}: {} rows do not fit", text, nrow);
  }
  // Not reached for any declared kind; it gives an empty string for a value outside the
  // enumeration.
  return {};
}

}  // namespace qv
