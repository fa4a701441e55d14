// The built-in MeasurementSet schema: the table descriptions of the main
// table and its 17 subtables in a complete and a required set, as fixed JSON
// text (the rows are in schema_table.cpp), and their look-up by table name.
// Nothing here touches the disk; every look-up parses the text afresh.  The
// table is immutable, so every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ms/error.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::ms {

/// One row of the built-in table.
struct SchemaEntry {
  std::string_view name;  // "MS" for the main table, else the subtable name
  std::uint8_t complete;  // 1: the complete set, 0: the required set
  std::string_view json;  // the table-description dict as JSON text, no whitespace
};

inline constexpr std::size_t kSchemaCount = 36;

/// The 18 complete rows, then the 18 required rows, each half in the order
/// ANTENNA, DATA_DESCRIPTION, DOPPLER, FEED, FIELD, FLAG_CMD, FREQ_OFFSET,
/// HISTORY, MS, OBSERVATION, POINTING, POLARIZATION, PROCESSOR, SOURCE,
/// SPECTRAL_WINDOW, STATE, SYSCAL, WEATHER.
extern const SchemaEntry SCHEMAS[kSchemaCount];

/// The table name a caller's name stands for: no name, or "main" in any mix
/// of ASCII case, is the main table "MS"; any other name is itself.
std::string_view ms_table_name(std::optional<std::string_view> name);

/// The parsed description of the first row named exactly `name` (byte for
/// byte) in the requested set.  Errors: MissingDescriptor with `name` when no
/// row matches; TableDesc when the text does not parse.
Result<TableDesc, MsError> schema_desc(std::string_view name, bool complete);

/// schema_desc(ms_table_name(name), false).
Result<TableDesc, MsError> required_ms_desc(std::optional<std::string_view> name);

}  // namespace qv::ms
