// Data-manager information: for each data manager of a table that stores at
// least one column, its type, name, sequence number, columns and the sizes
// and shapes read from the header of its data file.  The Python table object
// turns the result into its data-manager dictionary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/dm_spec.h"
#include "table/table_dat.h"
#include "util/result.h"

namespace qv {

/// What is known about one data manager.
struct DmInfo {
  std::string type;                  // the type name from the column set
  std::string name;                  // StandardStMan blob name, tiled hypercolumn, else the type
  std::uint32_t seq = 0;             // from the column set
  std::vector<std::string> columns;  // ascending by byte value
  DmSpec spec;

  bool operator==(const DmInfo&) const = default;
};

/// DmInfo by key "*1", "*2", ..., ordered by the key texts as bytes (so "*10"
/// comes before "*2").
using DmInfoMap = std::map<std::string, DmInfo>;

namespace table {

using storage::DmDescription;

/// Describes the data managers of the table in `dir` whose parsed table.dat
/// is `table_dat`.  Managers that store no column are left out and use no
/// number.  Opens and parses the header of each StandardStMan,
/// IncrementalStMan, TiledColumnStMan and TiledShapeStMan file afresh (nothing
/// is cached) and closes it again; other types open no file.  Takes no lock,
/// so it may run in several threads at once.  Every failure is a
/// TableDatError of kind Storage carrying the opener's text; a
/// TiledShapeStMan whose first data type has no tiled element size fails with
/// "unsupported tiled element type {}".
Result<DmInfoMap, TableDatError> get_dminfo(const std::filesystem::path& dir, const TableDat& table_dat);

}  // namespace table
}  // namespace qv
