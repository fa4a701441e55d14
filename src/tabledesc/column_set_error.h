// ColumnSetError: the failure of reading the column set of table.dat or the
// StandardStMan blob of one of its data managers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "aipsio/error.h"

namespace qv {

enum class ColumnSetErrorKind : std::uint8_t {
  AipsIo,              // a truncated or malformed stream
  UnexpectedType,      // a nested object of another type than expected
  PlainColumnVersion,  // a column entry of an unknown class version
  BlobType,            // a StandardStMan blob that is not an "SSM" object
};

/// The fields of a ColumnSetError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct ColumnSetErrorFields {
  ColumnSetErrorKind kind = ColumnSetErrorKind::AipsIo;
  AipsIoError aipsio;             // AipsIo
  std::string expected;           // UnexpectedType: the type name wanted
  std::string found;              // UnexpectedType, BlobType: the type name met
  std::string dm_type;            // BlobType: the data manager's type name
  std::uint32_t version = 0;      // PlainColumnVersion

  bool operator==(const ColumnSetErrorFields&) const = default;
};

/// One column-set failure.  Only the fields of its kind are meaningful.
struct ColumnSetError : ColumnSetErrorFields {
  ColumnSetError() = default;
  ColumnSetError(ColumnSetErrorFields fields) : ColumnSetErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  ColumnSetError(const AipsIoError& e)  // NOLINT(google-explicit-constructor)
      : ColumnSetErrorFields{.kind = ColumnSetErrorKind::AipsIo, .aipsio = e} {}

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
