// Binding objects used in the child of a fork().
//
// An object of the binding (an image, a coordinates object) was made in one
// process; a child of fork() has a copy of it and of its lock, but not the
// threads of the parent: a lock one of them held at the fork stays held in
// the child for good, and the state behind it may be half changed.  So an
// object notes the process generation it was made in (datafile/fork_epoch.h)
// and checks it before it takes its lock.  An object that is plain memory
// may be taken over by the child: when its lock is free (nobody was using it
// at the fork) it becomes the child's; an object that stands for a file the
// parent opened (an image table, whose snapshot shares the parent's gates,
// or a FITS file) is refused, as a table handle is, and is opened again in
// the child.  The check runs with the interpreter lock held, so two threads
// of the child never take one object over at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "core/errors.h"
#include "datafile/fork_epoch.h"

namespace qv::python {

/// The process an object of the binding was made in, or was taken over by.
class ForkGuard {
 public:
  /// Whether the object may be used here; otherwise RuntimeError naming the
  /// fork, and false.  `lock` is the object's lock, `what` names the object
  /// in the error ("image /data/x.im"), and `adoptable` says whether the
  /// child may take the object over when nobody held its lock at the fork.
  bool usable(std::shared_mutex& lock, const std::string& what, bool adoptable) {
    const std::uint64_t now = datafile::fork_generation();
    if (generation_.load(std::memory_order_relaxed) == now) return true;
    if (!adoptable) {
      err(datafile::inherited_message(what, "it"));
      return false;
    }
    if (!lock.try_lock()) {
      err(datafile::inherited_busy_message(what));
      return false;
    }
    lock.unlock();
    generation_.store(now, std::memory_order_relaxed);
    return true;
  }

  /// Whether the object may be destroyed here: made in this process, or
  /// its lock free.  An object the parent's threads held is left as it is.
  bool may_destroy(std::shared_mutex& lock) {
    if (generation_.load(std::memory_order_relaxed) == datafile::fork_generation()) return true;
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  }

 private:
  std::atomic<std::uint64_t> generation_{datafile::fork_generation()};
};

}  // namespace qv::python
