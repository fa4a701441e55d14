// Table directories as wholes: whether a path holds a table, the recursive
// copy of a table directory (deep: with the subtables its keywords reference
// outside it) and the recursive delete.
//
// They treat a table as what it is on disk, a directory holding a regular
// file table.dat.  They take no table lock (but a copy beside another
// process's flush under way, copy_table); within the process a copy first
// flushes the changes its writable handles hold for the tables it copies
// (a copy holds what those handles show), except a change under a write
// lock its holder keeps across flushes, which stays unwritten and out of
// the copy; then it waits for a flush under way (and holds the next one
// off), and a delete takes the directory's writer slot.  Any thread may
// call them.
//
// Safety rules that hold throughout:
// - Symbolic links inside a tree are never followed: the copy leaves them
//   out, the removal unlinks them.  Directories below the top are opened with
//   O_NOFOLLOW relative to their parent's descriptor, so an entry swapped for
//   a link between listing and opening is refused rather than followed.
// - Only table directories (a regular table.dat inside) are copied or
//   deleted, and a copy never merges into, or lands inside, what it copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv {

/// A failure of a directory operation.
struct TableDirError {
  enum class Kind : std::uint8_t {
    NoTable,        // "Table {path} does not exist"
    Exists,         // "Table {path} already exists"
    TargetInside,   // "cannot copy {path} into {other}: the target lies inside the source"
    RefOutside,     // "cannot copy {path}: subtable reference {other} leads outside {detail}"
    CannotCreate,   // "cannot create {quoted path}: {detail}"
    CannotRead,     // "cannot read {quoted path}: {detail}"
    CannotCopyTo,   // "cannot copy to {quoted path}: {detail}"
    CannotList,     // "{detail}": an entry of a directory being copied could not be read
    CannotDelete,   // "cannot delete {path}: {detail}"
    NoFreshDir,     // "{detail}": no new directory of a drawn name could be made
    HalfWritten,    // "cannot copy {path}: a flush that did not finish left the table half
                    // written, and it cannot be rolled back here (...)"
    Busy,           // "cannot copy {path}: another process is writing the table (a flush of
                    // it is under way) and did not let go of it within {detail} seconds"
    Unflushed,      // "cannot copy {path}: the changes not yet written to {other} could not
                    // be flushed first: {detail}"
    Unsteady,       // "cannot copy {path}: other processes flushed it while every try to
                    // copy it ran, for {detail} seconds"
  };

  Kind kind = Kind::CannotList;
  std::string path;
  std::string other;
  std::string detail;  // the system's text of the failure, or the outer directory

  std::string message() const;
};

namespace table {

class StoresHeld;

/// True when `path` is a table directory: a directory holding a regular
/// file table.dat, both with symbolic links followed.  No file is opened.
bool is_table_dir(const std::string& path);

/// Copies the directory `source` recursively into `target` (created with its
/// missing parents; an existing directory is merged into).  Entries whose name
/// begins with "." or ends in ".lock" are left out, and so are the flush
/// journal (table.journal and the files it keeps), symbolic links, devices,
/// pipes and sockets.  A directory whose journal holds a flush that did not
/// finish is rolled back before it is copied; where that cannot be done
/// and the flush had changed files, Busy when another process holds the
/// table's lock (its writer may be at work on that flush), else HalfWritten.
/// Every copied directory that holds a table.dat gets the row count the
/// source table reports (which follows its table.lock) written into the
/// copy's table.dat.  Fails with CannotCreate, CannotRead, CannotCopyTo or
/// CannotList.
Result<void, TableDirError> copy_dir(const std::string& source, const std::string& target);

/// Copies the table directory `source` to `target`, which must not exist;
/// with `deep` also the subtables its keywords reference outside the table
/// directory, each to the same place relative to the copy.  The changes
/// buffered in this process's writable stores of the tables copied (the
/// source, the tables inside it, the subtables a deep copy takes along) are
/// flushed first, so that the copy holds what their handles show; those of
/// a store whose writer holds the write lock across flushes (lock(), the
/// permanent modes) are neither flushed nor copied, whoever copies: the
/// copy holds what is committed, as a read-only open sees it.  Fails
/// with NoTable (no table directory at the source), Exists (anything, even a
/// dangling symbolic link, at a target), TargetInside, RefOutside,
/// HalfWritten, Unflushed (such a flush failed: nothing is copied), or
/// copy_dir's errors.  Every check, the subtable references included, comes
/// before anything is created; a copy that fails afterwards leaves its
/// partial target in place.
///
/// The copy takes no lock, and other processes may flush the tables it
/// copies meanwhile: a copy of a table across such a flush (one under way
/// when it began, one committed or begun while it ran, as the table's
/// journal and the synchronisation record in table.lock tell) is removed and
/// made again once the flush has ended, for a bounded time (Unsteady when
/// flushes kept coming), so that a copy holds each table as one flush left
/// it.  A flush under way in a table whose lock another process holds is
/// waited for as a reader waits, for the table's read lock, within the same
/// time (Busy when the lock was not let go); that lock is then kept until
/// the copy is made, so that no flush comes between.  A flush under way
/// that nobody can be at work on and that cannot be rolled back here is
/// HalfWritten.
Result<void, TableDirError> copy_table(const std::string& source, const std::string& target,
                                       bool deep);

/// Deletes the table directory `name` with everything below it; a symbolic
/// link inside it is removed, not followed, and a symbolic link to a table is
/// removed without touching the table.  As a writer of the directory (its
/// writer slot held): no flush of this process writes it meanwhile.  The
/// directory is first moved aside in one rename, so that a failure leaves
/// the table at its path whole, or gone from it.  `held`: the stores the
/// calling call holds (a statement's), never waited for by the slot.  Fails
/// with NoTable for a path that holds no table (ENOTDIR's CannotDelete for
/// one that is no directory), and CannotDelete when the move or a removal
/// fails.
Result<void, TableDirError> delete_table(const StoresHeld& held, const std::string& name);

/// The stored reference texts of the Table values of a description's
/// keywords, then of its private keywords: depth first through Record
/// values, in field order, repeats kept; other values (arrays included) add
/// nothing.
std::vector<std::string> subtable_references(const TableDesc& desc);

}  // namespace table

}  // namespace qv
