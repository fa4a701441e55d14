/*
 * Builds the missing-description error and turns a MsError into text, with the kind deciding which
 * wrapped error or name is read.
 */
#include "ms/error.h"

#include "util/format.h"

namespace qv::ms {

// The braced fields become a MsError through its implicit constructor from MsErrorFields.
MsError MsError::missing_descriptor(std::string name) {
  return MsErrorFields{.kind = Kind::MissingDescriptor, .name = std::move(name)};
}

std::string MsError::message() const {
  switch (kind) {
    case Kind::TableDesc: return table_desc.message();
    case Kind::MissingDescriptor:
      return fmt::format("descriptor for {} could not be read from the vendored schema", name);
    case Kind::WriteTable: return write.message();
  }
  // Reached only for a kind outside the enumerators.
  return {};
}

}  // namespace qv::ms
