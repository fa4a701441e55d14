// AipsIoError: the failure of any read from an AipsIO object stream.  The
// record layer, table descriptions, storage managers and the table engine embed
// it and print it with these texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/bytes.h"

namespace qv {

enum class AipsIoErrorKind : std::uint8_t {
  Truncated,           // fewer bytes left than a read needed
  BadMagic,            // the u32 before an outermost object was not 0xBEBEBEBE
  BadString,           // string bytes that are not valid UTF-8
  UnexpectedType,      // an object of another type than the one expected
  UnsupportedVersion,  // an object version this reader does not know
};

/// The fields of an AipsIoError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct AipsIoErrorFields {
  AipsIoErrorKind kind = AipsIoErrorKind::Truncated;
  std::uint64_t needed = 0;      // Truncated: bytes the read wanted
  std::uint64_t offset = 0;      // where the read was attempted (see message())
  std::uint64_t len = 0;         // Truncated: total length of the stream
  std::uint32_t found = 0;       // BadMagic: the value met instead of the magic
  std::uint32_t version = 0;     // UnsupportedVersion
  std::string expected;          // UnexpectedType: the type name wanted
  std::string found_name;        // UnexpectedType: the type name met

  bool operator==(const AipsIoErrorFields&) const = default;
};

/// One failed AipsIO read.  Only the fields of its kind are meaningful.
struct AipsIoError : AipsIoErrorFields {
  AipsIoError() = default;
  AipsIoError(AipsIoErrorFields fields) : AipsIoErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  /// A short read of the byte cursor is a truncated stream.
  AipsIoError(const ShortRead& s)  // NOLINT(google-explicit-constructor)
      : AipsIoErrorFields{.kind = AipsIoErrorKind::Truncated, .needed = s.needed, .offset = s.offset, .len = s.len} {}

  static AipsIoError truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len);
  static AipsIoError bad_magic(std::uint64_t offset, std::uint32_t found);
  static AipsIoError bad_string(std::uint64_t offset);
  static AipsIoError unexpected_type(std::uint64_t offset, std::string expected, std::string found);
  static AipsIoError unsupported_version(std::uint32_t version);

  /// The one place the kinds become text:
  ///   Truncated           "buffer too short: need {needed} bytes at offset {offset}, have {len}"
  ///   BadMagic            "bad AipsIO magic at offset {offset}: expected 0xbebebebe, found 0x…"
  ///   BadString           "invalid string at offset {offset}: not valid UTF-8"
  ///   UnexpectedType      "unexpected object type at offset {offset}: expected \"…\", found \"…\""
  ///   UnsupportedVersion  "unsupported object version {version}"
  std::string message() const;

  bool operator==(const AipsIoError&) const = default;
};

}  // namespace qv
