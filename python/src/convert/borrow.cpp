// The borrow table (see borrow.h).
#include "convert/borrow.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "datafile/fork_epoch.h"

namespace qv::python::convert {

namespace {

struct BorrowEntry {
  std::uint64_t id;
  std::uintptr_t lo;  // first byte of the borrowed memory
  std::uintptr_t hi;  // one past its last byte
  ArrayBorrow::Mode mode;
};

struct BorrowTable {
  std::mutex mutex;
  std::vector<BorrowEntry> entries;
  std::uint64_t next_id = 1;
};

// The child of a fork starts with none: the calls that borrowed arrays in
// the parent do not run in it.
BorrowTable& borrow_table() { return datafile::per_process<BorrowTable>(); }

}  // namespace

std::optional<ArrayBorrow> ArrayBorrow::take(PyArrayObject* array, Mode mode) {
  const npy_intp count = PyArray_SIZE(array);
  if (count == 0) return ArrayBorrow(0);  // no memory to share or guard
  // The bytes the array reaches: the lowest and highest element addresses
  // over all axes (a negative stride reaches below the data pointer).
  auto lo = reinterpret_cast<std::uintptr_t>(PyArray_BYTES(array));
  std::uintptr_t hi = lo;
  for (int axis = 0; axis < PyArray_NDIM(array); ++axis) {
    const npy_intp reach = PyArray_STRIDE(array, axis) * (PyArray_DIM(array, axis) - 1);
    if (reach < 0) {
      lo -= static_cast<std::uintptr_t>(-reach);
    } else {
      hi += static_cast<std::uintptr_t>(reach);
    }
  }
  hi += static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));

  BorrowTable& table = borrow_table();
  std::lock_guard lock(table.mutex);
  for (const BorrowEntry& entry : table.entries) {
    const bool overlaps = entry.lo < hi && lo < entry.hi;
    if (overlaps && (mode == Mode::Exclusive || entry.mode == Mode::Exclusive)) {
      value_error(mode == Mode::Shared ? "array is being written elsewhere"
                                       : "array is in use elsewhere");
      return std::nullopt;
    }
  }
  const std::uint64_t id = table.next_id++;
  table.entries.push_back(BorrowEntry{id, lo, hi, mode});
  return ArrayBorrow(id);
}

ArrayBorrow::ArrayBorrow(ArrayBorrow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ArrayBorrow::~ArrayBorrow() {
  if (id_ == 0) return;
  BorrowTable& table = borrow_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.entries, [this](const BorrowEntry& e) { return e.id == id_; });
}

}  // namespace qv::python::convert
