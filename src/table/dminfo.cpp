// Data-manager information: one DmInfo per data manager that stores a
// column, built from the column set and the freshly opened file headers.
#include "table/dminfo.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "ism/file.h"
#include "ism/layout.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "table/format_entries.h"
#include "table/storage_manager.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::table {
namespace {

// Bytes of one element as the data-manager information counts them: a Bool
// element is one byte here, although tiles store it as one bit.
std::optional<std::uint64_t> element_bytes(DataType type) {
  if (type == DataType::Bool) return 1;
  const auto bits = tsm::element_bits(type);
  if (!bits) return std::nullopt;
  return *bits / 8;
}

// One TiledShapeStMan hypercube.  The shapes come from the file: a negative
// tile axis or a tile whose byte count overflows is a corrupt header, not a
// number to report.
Result<TsmHypercube, TsmError> shape_hypercube(const tsm::TsmCube& cube, std::uint64_t element_size) {
  TsmHypercube out;
  out.cube_shape = cube.cube_shape;
  out.tile_shape = cube.tile_shape;
  if (!cube.cube_shape.empty()) {
    out.cell_shape.assign(cube.cube_shape.begin(), cube.cube_shape.end() - 1);
  }
  std::uint64_t bytes = element_size;
  for (const std::int64_t axis : cube.tile_shape) {
    const auto next = axis < 0 ? std::nullopt : checked_mul(bytes, static_cast<std::uint64_t>(axis));
    if (!next || *next > static_cast<std::uint64_t>(INT64_MAX)) {
      return TsmError::invalid_geometry(cube.cube_shape, cube.tile_shape);
    }
    bytes = *next;
  }
  out.bucket_size = static_cast<std::int64_t>(bytes);
  return out;
}

Result<DmSpec::TiledShapeStMan, TableDatError> shape_spec(const tsm::TsmHeader& header, std::uint32_t seq) {
  // A header listing no data type gives no element size; the column set says
  // the manager stores columns, so the header contradicts it.
  if (header.data_types.empty()) {
    return TableDatError::storage(fmt::format("tiled header table.f{} lists no data types", seq));
  }
  const DataType type = header.data_types.front();
  const auto size = element_bytes(type);
  if (!size) return TableDatError::storage(TsmError::unsupported_type(type).message());
  DmSpec::TiledShapeStMan spec;
  spec.default_tile_shape = header.default_tile_shape;
  spec.seq = header.seq;
  spec.hypercubes.reserve(header.cubes.size());
  for (const tsm::TsmCube& cube : header.cubes) {
    auto hypercube = shape_hypercube(cube, *size);
    if (!hypercube) return TableDatError::storage(hypercube.error().message());
    spec.hypercubes.push_back(std::move(*hypercube));
  }
  return spec;
}

DmSpec::TiledColumnStMan column_spec(const tsm::TsmHeader& header) {
  DmSpec::TiledColumnStMan spec;
  for (const tsm::TsmCube& cube : header.cubes) {
    spec.cube_shapes.push_back(cube.cube_shape);
    spec.tile_shapes.push_back(cube.tile_shape);
  }
  return spec;
}

}  // namespace

Result<DmDescription, TableDatError> ssm_describe(const void* files, const DataManager& dm) {
  const SsmHeader& h = static_cast<const ssm::StandardStManFile*>(files)->header();
  const ssm::StandardStMan* blob = dm.standard_stman();
  return DmDescription{DmSpec{DmSpec::StandardStMan{h.cache_size, h.bucket_size, h.cache_size, h.index_length}},
                       blob != nullptr ? std::optional{blob->name} : std::nullopt};
}

Result<DmDescription, TableDatError> ism_describe(const void* files, const DataManager&) {
  const IsmHeader& h = static_cast<const ism::IsmFile*>(files)->header();
  return DmDescription{DmSpec{DmSpec::IncrementalStMan{h.persistent_cache_size, h.bucket_size,
                                                       h.persistent_cache_size}},
                       std::nullopt};
}

Result<DmDescription, TableDatError> tsm_column_describe(const void* files, const DataManager&) {
  const tsm::TsmHeader& h = static_cast<const tsm::TsmFile*>(files)->header();
  return DmDescription{DmSpec{column_spec(h)}, h.hypercolumn};
}

Result<DmDescription, TableDatError> tsm_shape_describe(const void* files, const DataManager& dm) {
  const tsm::TsmHeader& h = static_cast<const tsm::TsmFile*>(files)->header();
  QV_ASSIGN_OR_RETURN(DmSpec::TiledShapeStMan spec, shape_spec(h, dm.seq));
  return DmDescription{DmSpec{std::move(spec)}, h.hypercolumn};
}

Result<DmInfoMap, TableDatError> get_dminfo(const std::filesystem::path& dir, const TableDat& table_dat) {
  DmInfoMap out;
  std::uint32_t number = 0;
  const table::ColumnSet& set = table_dat.column_set;
  for (const table::DataManager& dm : set.data_managers) {
    std::vector<std::string> columns;
    for (const table::ColumnInfo& col : set.columns) {
      if (col.dm_seq == dm.seq) columns.push_back(col.name);
    }
    // A manager without columns gets no entry and uses no number.
    if (columns.empty()) continue;
    std::sort(columns.begin(), columns.end());

    // A type without a description of its own is listed by its type name.
    DmDescription described{DmSpec{DmSpec::Other{dm.type_name}}, std::nullopt};
    const StorageManagerOps* ops = find_storage_manager(dm.type_name);
    if (ops != nullptr && ops->describe != nullptr && ops->open != nullptr) {
      // The files are opened for the description and closed again.
      QV_ASSIGN_OR_RETURN(std::shared_ptr<const void> files, ops->open(dir, dm.seq, table_dat.big_endian));
      QV_ASSIGN_OR_RETURN(described, ops->describe(files.get(), dm));
    }
    ++number;
    out.emplace(fmt::format("*{}", number),
                DmInfo{dm.type_name, described.name.value_or(dm.type_name), dm.seq, std::move(columns),
                       std::move(described.spec)});
  }
  return out;
}

}  // namespace qv::table
