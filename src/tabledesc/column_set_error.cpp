// Texts of ColumnSetError.
#include "tabledesc/column_set_error.h"

#include "util/format.h"

namespace qv {

// Each factory fills only the fields its kind uses and leaves the others at their defaults, and
// the text is put together only when message() switches on that kind.
ColumnSetError ColumnSetError::unexpected_type(std::string expected, std::string found) {
  return ColumnSetErrorFields{.kind = ColumnSetErrorKind::UnexpectedType, .expected = std::move(expected),
                              .found = std::move(found)};
}

ColumnSetError ColumnSetError::plain_column_version(std::uint32_t version) {
  return ColumnSetErrorFields{.kind = ColumnSetErrorKind::PlainColumnVersion, .version = version};
}

// Both parameters are strings, so swapped arguments would still compile: the data manager's type
// comes first, then the type met in the blob.
ColumnSetError ColumnSetError::blob_type(std::string dm_type, std::string found) {
  return ColumnSetErrorFields{.kind = ColumnSetErrorKind::BlobType, .found = std::move(found),
                              .dm_type = std::move(dm_type)};
}

std::string ColumnSetError::message() const {
  switch (kind) {
    case ColumnSetErrorKind::AipsIo:
      return aipsio.message();
    case ColumnSetErrorKind::UnexpectedType:
      return fmt::format("unexpected object type {:?}, expected {:?}", found, expected);
    case ColumnSetErrorKind::PlainColumnVersion:
      return fmt::format("unsupported PlainColumn class version {}", version);
    case ColumnSetErrorKind::BlobType:
      // With found "ISM" and dm_type "StandardStMan" this gives: data-manager blob has type "ISM",
      // expected "SSM" for "StandardStMan".
      return fmt::format("data-manager blob has type {:?}, expected \"SSM\" for {:?}", found,
                         dm_type);
  }
  // Every listed kind returns above, so only a value outside the enumeration gets here.
  return "unknown column-set error";
}

}  // namespace qv
