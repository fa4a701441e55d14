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

#include "table/table_dat.h"
#include "util/result.h"

namespace qv {

/// One hypercube of a TiledShapeStMan.  Shapes are in stored axis order.
struct TsmHypercube {
  std::vector<std::int64_t> cube_shape;  // as stored
  std::vector<std::int64_t> tile_shape;  // as stored
  std::vector<std::int64_t> cell_shape;  // the cube shape without its row axis (the last)
  std::int64_t bucket_size = 0;          // bytes of one tile (Bool elements count one byte)

  bool operator==(const TsmHypercube&) const = default;
};

/// The manager-specific part of a DmInfo.
struct DmSpec {
  struct StandardStMan {
    std::uint32_t max_cache_size = 0;  // the persistent cache size again
    std::uint32_t bucket_size = 0;
    std::uint32_t persistent_cache_size = 0;
    std::uint32_t index_length = 0;
    bool operator==(const StandardStMan&) const = default;
  };
  struct IncrementalStMan {
    std::uint32_t max_cache_size = 0;  // the persistent cache size again
    std::uint32_t bucket_size = 0;
    std::uint32_t persistent_cache_size = 0;
    bool operator==(const IncrementalStMan&) const = default;
  };
  struct TiledColumnStMan {
    std::vector<std::vector<std::int64_t>> cube_shapes;  // one per hypercube, header order
    std::vector<std::vector<std::int64_t>> tile_shapes;  // the same
    bool operator==(const TiledColumnStMan&) const = default;
  };
  struct TiledShapeStMan {
    std::vector<std::int64_t> default_tile_shape;
    std::vector<TsmHypercube> hypercubes;  // header order
    std::uint32_t seq = 0;                 // as stored in the tiled header
    bool operator==(const TiledShapeStMan&) const = default;
  };
  /// Any other type, including TiledCellStMan: only its type name.
  struct Other {
    std::string type;
    bool operator==(const Other&) const = default;
  };

  std::variant<StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan, Other> value;

  bool operator==(const DmSpec&) const = default;
};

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

/// What a manager's files say for its dminfo entry: its "SPEC" record and,
/// when they name one, the manager's name.
struct DmDescription {
  DmSpec spec;
  std::optional<std::string> name;
};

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
