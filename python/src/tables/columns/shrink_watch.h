// Reads of mapped data files that another program truncated: the pages past
// the file's new end read as zeros (datafile/map_guard.h), and the Python
// call that read them raises instead of returning those zeros.  So does a
// read without a lock that another process's flush may have shown through.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>

#include "core/errors.h"
#include "datafile/map_guard.h"
#include "datafile/shrunk_files.h"
#include "tables/handle.h"
#include "util/format.h"

namespace qv::python::tables {

/// Made before a read, asked after it.
class ShrinkWatch {
 public:
  /// `result` (a value, or null with an exception set), or null with
  /// RuntimeError raised in its place when a mapped data file shrank during
  /// the call, or one of `dir` (empty: none) had shrunk before it and is
  /// still mapped: whatever the read made of the zeros, value or error, goes.
  PyObject* checked(const std::filesystem::path& dir, PyObject* result) const {
    if (datafile::shrunk_mapping_faults() == before_ && (dir.empty() || !datafile::shrunk_mapping_in(dir))) {
      return result;
    }
    if (result != nullptr) {
      Py_DECREF(result);
    } else {
      PyErr_Clear();
    }
    // The file by its name where the system says it; else the table.
    const std::string file = datafile::shrunk_file_in(dir);
    if (!file.empty()) {
      return err(fmt::format("{}: the file is cut short: it holds fewer bytes than when it was opened (another "
                             "program truncated it), so what lay past its new end cannot be read",
                             file));
    }
    return err(fmt::format("{}: a data file is cut short: it holds fewer bytes than when it was opened (another "
                           "program truncated it), so what lay past its new end cannot be read",
                           dir.empty() ? std::string("table") : dir.string()));
  }
  /// The same for a handle's read; a read of a call that pinned a read
  /// snapshot without a lock (ReadCall) also goes when another process's
  /// flush may have shown through it (unlocked_snapshot_holds).
  PyObject* checked(TableHandle& handle, PyObject* result) const {
    // The handle's directory is only worked out once some mapping shrank.
    if (datafile::shrunk_mapping_faults() != before_ || datafile::any_shrunk_mapping()) {
      result = checked(handle.dir_of(), result);
    }
    const PinnedSource* pin = pinned_source(handle);
    if (result == nullptr || pin == nullptr || !pin->snapshot || unlocked_snapshot_holds(pin->snapshot)) {
      return result;
    }
    Py_DECREF(result);
    return nullptr;
  }

 private:
  std::uint64_t before_ = datafile::shrunk_mapping_faults();
};

}  // namespace qv::python::tables
