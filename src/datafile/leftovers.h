// What a process of this module leaves behind when it dies part way, and its
// removal by the next process that works at the same place.
//
// The items, all made by this module alone and all named after the process
// that made them:
// - hidden siblings (sibling_name): ".<name>.quorvel-<role>-<pid>-<seq>",
//   where <role> is "new" (a table built aside before it takes the place of
//   the one at <name>, a file staged beside its target, the lock file made
//   aside), "tmp" (the temporary file of an atomic write), "old" (a replaced
//   table moved aside where the file system has no exchange) or "del" (a
//   table moved aside to be removed);
// - scratch directories under the temporary directory: "<prefix><pid>-<n>".
//
// The owner of an item holds an exclusive flock on a close-on-exec
// descriptor of it for the item's life (ItemLock).  The lock, unlike the pid
// in the name, means one thing in every pid namespace that shares the files
// (containers sharing /tmp) and cannot be inherited by an unrelated process
// that happens to get the pid again.  The sweep removes an item only when
//   - its name has exactly one of the forms above, with a pid of 32 bits;
//   - it is a directory or a regular file as its role makes it (never a
//     symbolic link, never followed) and is owned by this user;
//   - the process in its name is gone (/proc/<pid> absent; nothing is judged
//     gone where /proc/self cannot be seen) and is not this one;
//   - its flock can be taken at once (an item made by an earlier build, which
//     holds none, is judged by its pid alone; so is a file that has another
//     name too, which is never opened: closing a descriptor of a file that
//     is also table.lock would end this process's record locks on it).
// A sweep reports nothing: what it cannot remove stays for the next one.
//
// Between the making of an item and its lock (an mkdir or a creating open,
// then the flock; for a staged file, the rename of its temporary file, whose
// lock it had, then its own), only the pid guards it, for a few system calls.
// Files staged inside a table are judged by their lock as well, rather than
// as whatever a holder of the table's write lock finds: writers that take
// no lock (lock mode nolock, query results) stage files too.
#pragma once

#include <filesystem>
#include <string_view>

#include "datafile/datafile.h"

namespace qv::datafile {

/// An exclusive flock on an item this process made, held while the object
/// lives (it moves with the item through renames: the lock is the file's,
/// not the name's).  Empty when the lock could not be taken; the item is
/// then judged by the pid in its name alone.  Move-only.
class ItemLock {
 public:
  ItemLock() = default;
  /// Opens `path` (a directory or a regular file, never through a symbolic
  /// link) and locks it.
  static ItemLock of_path(const std::filesystem::path& path);
  /// Locks the file open as `fd` through a duplicate of the descriptor, so
  /// that the lock stays when `fd` is closed.
  static ItemLock of_fd(int fd);

  bool held() const { return fd_.valid(); }

 private:
  explicit ItemLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// Removes what dead processes left at the table path `dir` (a symbolic link
/// there resolved): its hidden siblings in the parent directory (roles new,
/// del, and old once a table is at `dir` again; directories only), and inside
/// `dir` the hidden files staged or written there (roles new and tmp) and
/// the hidden siblings of its subtables (directories, as in the parent);
/// where `dir` holds no table.dat and no journal and a dead creation's
/// staged table.dat goes, the data files it renamed in before it was
/// killed go too.  table.journal and the files that name it are never
/// touched (a hot journal belongs to the rollback), but for the temporary
/// file of a journal's renewal, which is not the journal until renamed.
void sweep_table_leftovers(const std::filesystem::path& dir);

/// Only the hidden siblings of `dir` in its parent (for a removal of the
/// table, which takes what is inside with it).
void sweep_sibling_leftovers(const std::filesystem::path& dir);

/// Removes the directories "<prefix><pid>-<digits>" directly in `parent`
/// that dead processes left.
void sweep_scratch_leftovers(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace qv::datafile
