// Texts of AipsIoError.
#include "aipsio/error.h"

#include "aipsio/layout.h"
#include "util/format.h"

namespace qv {

// Builds an AipsIoError for each way a stream read can fail and turns it into text. A factory sets
// the kind and the fields that message() prints for that kind; the rest keep their defaults, so
// the defaulted equality compares two errors of one kind by those fields alone. A new kind needs a
// factory here and a case in message().
AipsIoError AipsIoError::truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len) {
  return AipsIoErrorFields{.kind = AipsIoErrorKind::Truncated, .needed = needed, .offset = offset,
                           .len = len};
}

AipsIoError AipsIoError::bad_magic(std::uint64_t offset, std::uint32_t found) {
  return AipsIoErrorFields{.kind = AipsIoErrorKind::BadMagic, .offset = offset, .found = found};
}

AipsIoError AipsIoError::bad_string(std::uint64_t offset) {
  return AipsIoErrorFields{.kind = AipsIoErrorKind::BadString, .offset = offset};
}

AipsIoError AipsIoError::unexpected_type(std::uint64_t offset, std::string expected,
                                         std::string found) {
  return AipsIoErrorFields{.kind = AipsIoErrorKind::UnexpectedType, .offset = offset,
                           .expected = std::move(expected), .found_name = std::move(found)};
}

AipsIoError AipsIoError::unsupported_version(std::uint32_t version) {
  return AipsIoErrorFields{.kind = AipsIoErrorKind::UnsupportedVersion, .version = version};
}

// The switch has no default; the last return is reached only when kind holds a value outside the
// enum.
std::string AipsIoError::message() const {
  switch (kind) {
    case AipsIoErrorKind::Truncated:
      // "have" is the whole stream's length, not what is left: 4 bytes wanted at offset 10 of 12
      // reads "need 4 bytes at offset 10, have 12".
      return fmt::format("buffer too short: need {} bytes at offset {}, have {}", needed, offset,
                         len);
    case AipsIoErrorKind::BadMagic:
      // The width of 10 counts the "0x", so a found value of 0x12 prints as 0x00000012.
      return fmt::format("bad AipsIO magic at offset {}: expected {:#010x}, found {:#010x}",
                         offset, aipsio::kMagic, found);
    case AipsIoErrorKind::BadString:
      return fmt::format("invalid string at offset {}: not valid UTF-8", offset);
    case AipsIoErrorKind::UnexpectedType:
      return fmt::format("unexpected object type at offset {}: expected {:?}, found {:?}", offset,
                         expected, found_name);
    case AipsIoErrorKind::UnsupportedVersion:
      return fmt::format("unsupported object version {}", version);
  }
  return "unknown AipsIO error";
}

}  // namespace qv
