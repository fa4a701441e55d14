// Reads of mapped data files that another program truncated: the pages past
// the file's new end read as zeros (datafile/map_guard.h), and the Python
// call that read them raises instead of returning those zeros.  So does a
// read without a lock that another process's flush may have shown through.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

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
  /// flush may have shown through it (unlocked_snapshot_holds).  The
  /// snapshots are those pinned since the watch began, whether or not the
  /// call that read them still holds its pin: a flush that lands while the
  /// read runs shows only in a check after it.
  PyObject* checked(TableHandle& handle, PyObject* result) const {
    // The handle's directory is only worked out once some mapping shrank.
    if (datafile::shrunk_mapping_faults() != before_ || datafile::any_shrunk_mapping()) {
      result = checked(handle.dir_of(), result);
    }
    if (result == nullptr) return result;
    std::vector<SnapshotRef> read = snapshots_read_since(mark_, handle);
    if (const PinnedSource* pin = pinned_source(handle); pin != nullptr && pin->snapshot &&
                                                        std::find(read.begin(), read.end(), pin->snapshot) == read.end()) {
      read.push_back(pin->snapshot);
    }
    for (const SnapshotRef& snapshot : read) {
      if (!unlocked_snapshot_holds(snapshot)) {
        Py_DECREF(result);
        return nullptr;
      }
    }
    return result;
  }

  ShrinkWatch() = default;
  ShrinkWatch(const ShrinkWatch&) = delete;
  ShrinkWatch& operator=(const ShrinkWatch&) = delete;
  ~ShrinkWatch() { end_read_watch(mark_); }

 private:
  std::uint64_t before_ = datafile::shrunk_mapping_faults();
  std::size_t mark_ = begin_read_watch();
};

}  // namespace qv::python::tables
