// MsError: the failure of the MeasurementSet code (schema look-ups and
// MeasurementSet creation).  It wraps the errors of the description and
// table-writing layers and prints them unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "table/writable.h"
#include "tabledesc/error.h"

namespace qv::ms {

struct MsError {
  enum class Kind : std::uint8_t {
    TableDesc,          // building a table description failed
    MissingDescriptor,  // no built-in description for the name and set asked for
    WriteTable,         // writing a table failed
  };

  Kind kind = Kind::MissingDescriptor;
  TableDescError table_desc;  // TableDesc
  WriteTableError write;      // WriteTable
  std::string name;           // MissingDescriptor: the name as asked

  MsError() = default;
  MsError(TableDescError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : kind(Kind::TableDesc), table_desc(std::move(e)) {}
  MsError(WriteTableError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : kind(Kind::WriteTable), write(std::move(e)) {}

  static MsError missing_descriptor(std::string name);

  /// TableDesc, WriteTable: the wrapped error's message;
  /// MissingDescriptor: "descriptor for {name} could not be read from the
  /// vendored schema".
  std::string message() const;
};

}  // namespace qv::ms
