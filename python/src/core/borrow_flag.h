// The borrow flag of a Python object that owns mutable core state: methods
// that only read take it shared for the moment they copy or read the state,
// methods that change the state take it exclusively for the whole call.
// Threads take turns: a thread that finds the object held by another thread
// waits for it with the interpreter lock released (the holder may need that
// lock to finish: a conversion it makes may run Python code).  A call that
// reaches the same object again on the thread that holds it exclusively (an
// instance passed to its own mutating method, a conversion's Python code
// calling back) fails instead of reading state that is being changed, or
// waiting for itself.  The interpreter lock must be held; the flag's fields
// are only touched under it, so memory from tp_alloc (zeros) is a free flag.
// In the child of a fork, a flag that a thread of the parent held then is
// held for good (that thread is not in the child) over state it may have
// left half changed: a call on it fails, naming the fork, instead of
// waiting for a thread that never comes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "datafile/fork_epoch.h"

namespace qv::python {

/// Zero is free, so a flag inside memory from tp_alloc starts out free.
struct BorrowFlag {
  std::int32_t exclusive = 0;  // 1 while a mutating call holds the object
  unsigned long holder = 0;    // the thread that holds it exclusively
  std::uint64_t generation = 0;  // the process generation it was taken in
};

namespace borrow_detail {

inline bool held_here(const BorrowFlag& flag) {
  return flag.exclusive != 0 && flag.holder == PyThread_get_thread_ident();
}

// Waits, with the interpreter lock released, until no other thread holds
// the flag exclusively.  False, with RuntimeError naming `what` and the
// fork, when the holder was a thread of the process this one was forked
// from.
inline bool wait_for_others(const BorrowFlag& flag, const char* what) {
  if (flag.exclusive != 0 && flag.generation != datafile::fork_generation()) {
    PyErr_SetString(PyExc_RuntimeError, datafile::inherited_busy_message(what).c_str());
    return false;
  }
  auto pause = std::chrono::microseconds(20);
  while (flag.exclusive != 0 && !held_here(flag)) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(pause);
    Py_END_ALLOW_THREADS
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  return true;
}

}  // namespace borrow_detail

/// True when the state may be read now (after waiting for a mutating call
/// of another thread); RuntimeError "Already mutably borrowed" while a
/// mutating call of this thread holds it.  `what` names the object in the
/// refusal of one held at a fork.
inline bool can_share(const BorrowFlag& flag, const char* what) {
  if (!borrow_detail::wait_for_others(flag, what)) return false;
  if (flag.exclusive == 0) return true;
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return false;
}

/// Holds a flag exclusively until destroyed.
class ExclusiveBorrow {
 public:
  /// The borrow (after waiting for a mutating call of another thread), or
  /// RuntimeError "Already borrowed" when this thread holds it already.
  static std::optional<ExclusiveBorrow> take(BorrowFlag& flag, const char* what) {
    if (!borrow_detail::wait_for_others(flag, what)) return std::nullopt;
    if (flag.exclusive != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    flag.exclusive = 1;
    flag.holder = PyThread_get_thread_ident();
    flag.generation = datafile::fork_generation();
    return ExclusiveBorrow(flag);
  }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) {
      flag_->exclusive = 0;
      flag_->holder = 0;
    }
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

}  // namespace qv::python
