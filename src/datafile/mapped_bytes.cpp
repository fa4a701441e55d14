/*
 * Holds one private anonymous mapping per object, where a null pointer means there is nothing to
 * unmap.
 */
#include "datafile/mapped_bytes.h"

#include <sys/mman.h>

#include <utility>

#include "util/alloc_refusal.h"

namespace qv::datafile {

MappedBytes::MappedBytes(std::size_t bytes) : size_(bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Failure is MAP_FAILED, not null; after this throw no destructor runs.
  if (at == MAP_FAILED) throw AllocationRefused(bytes);
  data_ = static_cast<char*>(at);
}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    // Must precede the exchanges, which overwrite the old address and length.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace qv::datafile
