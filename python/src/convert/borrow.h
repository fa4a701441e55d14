// The borrow table: keeps a NumPy array from being read while another
// operation writes it with the interpreter lock released.
#pragma once

#include "core/numpy_api.h"

#include <cstdint>
#include <optional>

namespace qv::python::convert {

/// A registered borrow of a NumPy array's memory.  Shared borrows (readers)
/// coexist; an exclusive borrow (a writer that may release the interpreter
/// lock) excludes every other borrow of overlapping memory, whatever array
/// object views it.  Released by the destructor, which touches no Python
/// object.  Move-only.
class ArrayBorrow {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };

  /// Registers the borrow, or fails with ValueError "array is being written
  /// elsewhere" (shared) / "array is in use elsewhere" (exclusive).
  static std::optional<ArrayBorrow> take(PyArrayObject* array, Mode mode);

  ArrayBorrow(ArrayBorrow&& other) noexcept;
  ArrayBorrow& operator=(ArrayBorrow&&) = delete;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  ~ArrayBorrow();

 private:
  explicit ArrayBorrow(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: nothing registered (empty array, or moved from)
};

}  // namespace qv::python::convert
