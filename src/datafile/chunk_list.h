// A list of fixed-width values in mapped chunks that a reader can give back
// from the front as it walks the list once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "datafile/mapped_bytes.h"

namespace qv::datafile {

/// Values of a trivially copyable type `T` in chunks of 2^18 values, each
/// mapped for itself (MappedBytes): the list grows without moving what it
/// holds (no second copy while it grows), new values are zero, and
/// `give_back_before` returns the chunks below a place to the system, so
/// that a list turned into another a stretch at a time (a grouping's first
/// rows into the cells of a result column) is never held beside it whole.
template <class T>
class ChunkList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr std::size_t kChunkShift = 18;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;

  ChunkList() = default;
  ChunkList(ChunkList&&) noexcept = default;
  ChunkList& operator=(ChunkList&&) noexcept = default;
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// A value below size() that was not given back.
  T& operator[](std::size_t k) { return starts_[k >> kChunkShift][k & (kChunk - 1)]; }
  const T& operator[](std::size_t k) const { return starts_[k >> kChunkShift][k & (kChunk - 1)]; }

  /// The values' places as a loop reads them: kept in registers where
  /// the list's own members would be read again after every store of a
  /// byte.  Valid until the list grows or gives chunks back.
  struct Places {
    T* const* starts;
    T& operator[](std::size_t k) const { return starts[k >> kChunkShift][k & (kChunk - 1)]; }
  };
  Places places() { return {starts_.data()}; }

  void push_back(T value) {
    if (size_ == starts_.size() * kChunk) add_chunk();
    (*this)[size_++] = value;
  }

  /// Grows to `count` values (the new ones zero); never shrinks.
  void resize(std::size_t count) {
    while (starts_.size() * kChunk < count) add_chunk();
    if (count > size_) size_ = count;
  }

  /// Gives back every chunk whose values all lie below place `k` (all of
  /// them for size()): those values are not to be read again.  The size
  /// stays.
  void give_back_before(std::size_t k) {
    for (std::size_t c = 0; c < chunks_.size() && std::min((c + 1) * kChunk, size_) <= k; ++c) {
      if (chunks_[c]) {
        chunks_[c].reset();
        starts_[c] = nullptr;
      }
    }
  }

  /// Empties the list and gives back all it held.
  void clear() {
    chunks_.clear();
    starts_.clear();
    size_ = 0;
  }

 private:
  void add_chunk() {
    chunks_.emplace_back(std::in_place, kChunk * sizeof(T));
    starts_.push_back(reinterpret_cast<T*>(chunks_.back()->data()));
  }

  std::vector<std::optional<MappedBytes>> chunks_;
  std::vector<T*> starts_;  // each chunk's values, null once given back
  std::size_t size_ = 0;
};

}  // namespace qv::datafile
