// The manager-specific part of the data-manager information ("SPEC"), as a
// manager's entry describes its opened files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

namespace storage {

/// What a manager's files say for its dminfo entry: its "SPEC" record and,
/// when they name one, the manager's name.
struct DmDescription {
  DmSpec spec;
  std::optional<std::string> name;
};

}  // namespace storage
}  // namespace qv
