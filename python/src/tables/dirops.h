// Directory-level table operations of quorvel.tables: tableexists,
// tabledelete and tablecopy, and the recursive directory copy behind tablecopy
// and the table method `copy`.
//
// They treat a table as what it is on disk, a directory holding a regular
// file table.dat.  They run on the caller's thread with the interpreter lock
// held throughout, take no table lock and flush nothing: they see the files
// as they are at that moment.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "types/value.h"

namespace qv::python::tables {

/// The method definitions tableexists, tabledelete and tablecopy, in the
/// order the tables submodule adds them.  They live for the process.
std::span<PyMethodDef> directory_operations();

/// Copies the table directory named by `tablename` (a str or os.PathLike) to
/// `newtablename`, which must not exist; with `deep` also the subtables its
/// keywords reference outside the table directory.  Errors:
///   ValueError "Table {} does not exist"     no table directory at the source
///   RuntimeError "Table {} already exists"   anything (even a dangling
///                                            symbolic link) at a target
///   ValueError "cannot copy {} into {}: the target lies inside the source"
///   RuntimeError "cannot copy {}: subtable reference {} leads outside {}"
///   the path conversion's TypeError and copy_dir's errors.
/// Every check, the subtable references included, comes before anything is
/// created; a copy that fails afterwards leaves its partial target in place.
/// Returns false with the exception set on failure.
bool tablecopy(PyObject* tablename, PyObject* newtablename, bool deep);

/// Copies the directory `source` recursively into `target` (created with its
/// missing parents; an existing directory is merged into).  Entries whose name
/// begins with "." or ends in ".lock" are left out, and so are symbolic
/// links, devices, pipes and sockets.  Every copied directory that holds a
/// table.dat gets the row count the source table reports (which follows its
/// table.lock) written into the copy's table.dat.  Errors (RuntimeError):
///   "cannot create {}: {}", "cannot read {}: {}", "cannot copy to {}: {}"
///   with the path in quoted form, or the system's text alone for a failure
///   to read an entry.  Returns false with the exception set on failure.
bool copy_dir(const std::string& source, const std::string& target);

namespace subtable_paths {

/// Appends the stored reference text of every Table value in `value` to
/// `out`, descending into Record values in field order; other values
/// (arrays included) add nothing.
void walk(const RecordValue& value, std::vector<std::string>& out);

}  // namespace subtable_paths

}  // namespace qv::python::tables
