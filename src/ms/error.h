// MsError: the failure of the MeasurementSet code (schema look-ups and
// MeasurementSet creation).  It wraps the errors of the description and
// table-writing layers and prints them unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "table/writable.h"
#include "tabledesc/error.h"

namespace qv::ms {

/// The fields of a MsError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct MsErrorFields {
  enum class Kind : std::uint8_t {
    TableDesc,          // building a table description failed
    MissingDescriptor,  // no built-in description for the name and set asked for
    WriteTable,         // writing a table failed
  };

  Kind kind = Kind::MissingDescriptor;
  TableDescError table_desc;  // TableDesc
  WriteTableError write;      // WriteTable
  std::string name;           // MissingDescriptor: the name as asked
};

struct MsError : MsErrorFields {
  MsError() = default;
  MsError(MsErrorFields fields) : MsErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  MsError(TableDescError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : MsErrorFields{.kind = Kind::TableDesc, .table_desc = std::move(e)} {}
  MsError(WriteTableError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : MsErrorFields{.kind = Kind::WriteTable, .write = std::move(e)} {}

  static MsError missing_descriptor(std::string name);

  /// TableDesc, WriteTable: the wrapped error's message;
  /// MissingDescriptor: "descriptor for {name} could not be read from the
  /// vendored schema".
  std::string message() const;
};

}  // namespace qv::ms
