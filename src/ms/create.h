// Creating MeasurementSets: the main table from the required "MS"
// description with a caller's columns merged in, and subtables from their
// required descriptions, each written through the table engine.  Callable
// from any thread; the caller serialises writes to one directory.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "ms/error.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::ms {

/// The subtables a new MeasurementSet gets, in the order they are created
/// and referred to by the main table's keywords.
inline constexpr std::array<std::string_view, 12> kStandardSubtables = {
    "ANTENNA",      "DATA_DESCRIPTION", "FEED",      "FIELD",           "FLAG_CMD", "HISTORY",
    "OBSERVATION",  "POINTING",         "POLARIZATION", "PROCESSOR",    "SPECTRAL_WINDOW", "STATE"};

/// The kind a MeasurementSet's main table names in its table.info.
inline constexpr std::string_view kMeasurementSetType = "Measurement Set";

/// Merges the columns of a table-description dict, given as a record, into
/// `desc`: fields whose names begin with "_" are skipped; a column of a name
/// `desc` has replaces it in its place, any other is appended.  Errors:
/// TableDesc for a column description that is refused; `desc` may then
/// hold the columns merged before it.
Result<void, MsError> merge_columns(TableDesc& desc, const TableRecord& caller);

/// Writes the table `dir` with the required description of subtable `name`
/// and no rows, replacing whole a table there (table::NewTableSite).
/// Errors: MissingDescriptor for a name without one, WriteTable when the
/// table cannot be written (or what is at `dir` is no table and not empty).
Result<void, MsError> create_subtable(const std::filesystem::path& dir, std::string_view name);

/// Writes a MeasurementSet at `path`: the main table (the required "MS"
/// description, the columns of `caller` (may be null) merged in, no rows,
/// the keyword MS_VERSION and one subtable reference "././NAME" per standard
/// subtable), then each standard subtable at path/NAME, and table.info of
/// the kind "Measurement Set".  A table at `path` is replaced whole once
/// the new MeasurementSet is complete (table::NewTableSite); until then it
/// stays as it was.  Errors as merge_columns and create_subtable.
Result<void, MsError> create_ms(const std::filesystem::path& path, const TableRecord* caller);

}  // namespace qv::ms
