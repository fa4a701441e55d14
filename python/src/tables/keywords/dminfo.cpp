// Data-manager information from Python: getdminfo builds the dminfo dict
// from the table's files on disk, and setmaxcachesize is accepted and does
// nothing.
//
// The dminfo dict has one entry per data manager, keyed "*1", "*2", ... in
// the byte order of the keys; each entry is {"TYPE", "NAME", "SEQNR",
// "SPEC", "COLUMNS"} in that order, "SPEC" depending on the manager's type.
// Shapes stay in their stored (Fortran) axis order.
#include "tables/keywords/dminfo.h"

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "core/binding.h"
#include "core/errors.h"
#include "table/dminfo.h"
#include "tables/handle.h"

namespace qv::python::tables {

namespace {

PyObject* int_list(std::span<const std::int64_t> values) {
  return list_of(values, [](std::int64_t v) { return PyLong_FromLongLong(v); });
}

PyObject* text_list(std::span<const std::string> values) {
  return list_of(values, [](const std::string& v) { return text_to_py(v); });
}

PyObject* hypercubes_dict(const std::vector<TsmHypercube>& cubes) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t cube_idx = 0; cube_idx < cubes.size(); ++cube_idx) {
    const TsmHypercube& cube = cubes[cube_idx];
    PyRef entry(PyDict_New());
    const std::string key = "*" + std::to_string(cube_idx + 1);
    if (!entry || !set_new(entry.get(), "CubeShape", int_list(cube.cube_shape)) ||
        !set_new(entry.get(), "TileShape", int_list(cube.tile_shape)) ||
        !set_new(entry.get(), "CellShape", int_list(cube.cell_shape)) ||
        !set_int(entry.get(), "BucketSize", cube.bucket_size) ||
        !set_new(entry.get(), "ID", PyDict_New()) ||
        PyDict_SetItemString(dict.get(), key.c_str(), entry.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

// The "SPEC" dict of one manager.
PyObject* spec_dict(const DmSpec& spec) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok = std::visit(
      [d](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, DmSpec::StandardStMan>) {
          return set_int(d, "MaxCacheSize", s.max_cache_size) &&
                 set_int(d, "BUCKETSIZE", s.bucket_size) &&
                 set_int(d, "PERSCACHESIZE", s.persistent_cache_size) &&
                 set_int(d, "IndexLength", s.index_length);
        } else if constexpr (std::is_same_v<S, DmSpec::IncrementalStMan>) {
          return set_int(d, "MaxCacheSize", s.max_cache_size) &&
                 set_int(d, "BUCKETSIZE", s.bucket_size) &&
                 set_int(d, "PERSCACHESIZE", s.persistent_cache_size);
        } else if constexpr (std::is_same_v<S, DmSpec::TiledShapeStMan>) {
          return set_int(d, "MaxCacheSize", 0) &&
                 set_new(d, "DEFAULTTILESHAPE", int_list(s.default_tile_shape)) &&
                 set_int(d, "MAXIMUMCACHESIZE", 0) &&
                 set_new(d, "HYPERCUBES", hypercubes_dict(s.hypercubes)) &&
                 set_int(d, "SEQNR", s.seq) &&
                 set_int(d, "IndexSize", static_cast<std::int64_t>(s.hypercubes.size()));
        } else if constexpr (std::is_same_v<S, DmSpec::TiledColumnStMan>) {
          if (s.tile_shapes.empty() || s.cube_shapes.empty()) return true;
          return set_new(d, "DEFAULTTILESHAPE", int_list(s.tile_shapes.front())) &&
                 set_new(d, "DEFAULTCUBESHAPE", int_list(s.cube_shapes.front()));
        } else {
          return set_text(d, "SPEC", s.type);
        }
      },
      spec.value);
  if (!ok) return nullptr;
  return dict.release();
}

PyObject* dminfo_dict(const DmInfoMap& managers) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, info] : managers) {  // ascending byte order of the keys
    PyRef entry(PyDict_New());
    if (!entry || !set_text(entry.get(), "TYPE", info.type) ||
        !set_text(entry.get(), "NAME", info.name) ||
        !set_int(entry.get(), "SEQNR", info.seq) ||
        !set_new(entry.get(), "SPEC", spec_dict(info.spec)) ||
        !set_new(entry.get(), "COLUMNS", text_list(info.columns)) ||
        PyDict_SetItemString(dict.get(), key.c_str(), entry.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

// The information of the table's files: a dirty store is flushed first, so
// it describes the files after the pending writes (one under a lock held
// across flushes is described as it is on disk).
Result<DmInfoMap, WriteTableError> read_dminfo(TableHandle& handle) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  SnapshotRef snapshot;
  if (const StoreRef* store = handle.inner_.store()) {
    QV_TRY(flush_if_dirty(**store, /*for_reader=*/true));
    std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
    snapshot = (*store)->data.snapshot;
  } else {
    snapshot = *handle.inner_.snapshot();
  }
  auto managers = qv::table::get_dminfo(snapshot->path(), snapshot->dat());
  if (!managers) return WriteTableError::lower(std::move(managers).error());
  return std::move(*managers);
}

constexpr Signature kCacheSig{"setmaxcachesize", {"_col", "_size"}, 2};

}  // namespace

PyObject* table_getdminfo(PyObject* self, PyObject*) {
  Result<DmInfoMap, WriteTableError> managers = WriteTableError();
  {
    ReleaseGil unlocked;  // the flush may wait for another process's lock
    managers = read_dminfo(handle_of(self));
  }
  if (!managers) return err(managers.error());
  return dminfo_dict(*managers);
}

// Kept for scripts written against other table libraries: the arguments are
// checked, and nothing else happens (there is no cache to size).
PyObject* table_setmaxcachesize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  std::optional<Args> bound = bind(kCacheSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::int64_t size = 0;
  if (!bound->str(0) || !convert_arg(*bound, 1, to_i64, size)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace qv::python::tables
