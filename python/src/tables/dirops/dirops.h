// Directory-level table operations of quorvel.tables: tableexists,
// tabledelete and tablecopy, and the method copy of class `table`.  The
// rules (what counts as a table, what a copy leaves out, which subtables a
// deep copy takes along, how a tree is removed without following links) are
// the table engine's, in table/dir_ops.h; here they are bound to Python and
// run with the interpreter lock released.  They take no table lock and flush
// nothing: they see the files as they are.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace qv::python::tables {

/// The method definitions tableexists, tabledelete and tablecopy, in the
/// order the tables submodule adds them.  They live for the process.
std::span<PyMethodDef> directory_operations();

/// Copies the table directory named by `tablename` (a str or os.PathLike) to
/// `newtablename`, which must not exist; with `deep` also the subtables its
/// keywords reference outside the table directory (qv::table::copy_table).
/// Errors: the path conversion's TypeError, and the copy's TableDirError as
/// mapped by err().  A copy is the table's files as they are, so its data
/// managers are the source's: a `dminfo` other than None or an empty dict
/// (null: not given) is refused with a ValueError naming both tables, before
/// anything is copied, rather than ignored.  Returns false with the
/// exception set on failure.
bool tablecopy(PyObject* tablename, PyObject* newtablename, bool deep, PyObject* dminfo);

/// The method copy of class `table`: its directory copied as tablecopy
/// copies (fast-call-with-keywords form).
PyObject* table_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::python::tables
