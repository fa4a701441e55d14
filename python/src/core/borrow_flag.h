// The borrow flag of a Python object that owns mutable core state: methods
// that only read take it shared for the moment they copy or read the state,
// methods that change the state take it exclusively for the whole call.  A
// call that reaches the same object again while it is held exclusively (an
// instance passed to its own mutating method) fails instead of reading state
// that is being changed.  The interpreter lock must be held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace qv::python {

/// Zero is free, so a flag inside memory from tp_alloc starts out free.
struct BorrowFlag {
  std::int32_t exclusive = 0;  // 1 while a mutating call holds the object
};

/// True when the state may be read now; RuntimeError "Already mutably
/// borrowed" while a mutating call holds it.
inline bool can_share(const BorrowFlag& flag) {
  if (flag.exclusive == 0) return true;
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return false;
}

/// Holds a flag exclusively until destroyed.
class ExclusiveBorrow {
 public:
  /// The borrow, or RuntimeError "Already borrowed" when it is held already.
  static std::optional<ExclusiveBorrow> take(BorrowFlag& flag) {
    if (flag.exclusive != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    flag.exclusive = 1;
    return ExclusiveBorrow(flag);
  }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->exclusive = 0;
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

}  // namespace qv::python
