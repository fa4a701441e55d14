// Memory mapped from the system for itself and given back whole when it goes.
#pragma once

#include <cstddef>

namespace qv::datafile {

/// Zeroed bytes of memory mapped for themselves: unlike room lent by the
/// heap, which a long-running process may keep after it is freed (among
/// other allocations, or once the heap's threshold for mapping has grown),
/// these go back to the system when this object goes.  For large holdings
/// built of many smaller pieces (the texts of a result).
class MappedBytes {
 public:
  /// `bytes` (more than 0) of zeroed memory, in whole pages.  Throws
  /// AllocationRefused(bytes) when the system has no room.
  explicit MappedBytes(std::size_t bytes);
  MappedBytes(MappedBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qv::datafile
