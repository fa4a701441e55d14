// ColumnSetError: the failure of reading the column set of table.dat or the
// StandardStMan blob of one of its data managers.
#pragma once

#include <cstdint>
#include <string>

#include "aipsio/error.h"

namespace qv {

enum class ColumnSetErrorKind : std::uint8_t {
  AipsIo,              // a truncated or malformed stream
  UnexpectedType,      // a nested object of another type than expected
  PlainColumnVersion,  // a column entry of an unknown class version
  BlobType,            // a StandardStMan blob that is not an "SSM" object
};

/// One column-set failure.  Only the fields of its kind are meaningful.
struct ColumnSetError {
  ColumnSetErrorKind kind = ColumnSetErrorKind::AipsIo;
  AipsIoError aipsio;             // AipsIo
  std::string expected;           // UnexpectedType: the type name wanted
  std::string found;              // UnexpectedType, BlobType: the type name met
  std::string dm_type;            // BlobType: the data manager's type name
  std::uint32_t version = 0;      // PlainColumnVersion

  ColumnSetError() = default;
  ColumnSetError(const AipsIoError& e)  // NOLINT(google-explicit-constructor)
      : kind(ColumnSetErrorKind::AipsIo), aipsio(e) {}

  static ColumnSetError unexpected_type(std::string expected, std::string found);
  static ColumnSetError plain_column_version(std::uint32_t version);
  static ColumnSetError blob_type(std::string dm_type, std::string found);

  /// The texts, by kind:
  ///   AipsIo              the AipsIO error's own text
  ///   UnexpectedType      "unexpected object type \"{found}\", expected \"{expected}\""
  ///   PlainColumnVersion  "unsupported PlainColumn class version {}"
  ///   BlobType            "data-manager blob has type \"{found}\", expected \"SSM\" for \"{dm_type}\""
  std::string message() const;

  bool operator==(const ColumnSetError&) const = default;
};

}  // namespace qv
