// How the engine's errors carry a storage format's failure without knowing
// its type: by its text.  Each format marks its error type with
// kFormatError, and the engine's read and write errors then take it as a
// Storage failure whose message is the format's own, unchanged.  A new
// format thus adds no field or kind to the errors above it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace qv::storage {

/// True for a storage format's error type; each format sets it for its own.
template <class E>
inline constexpr bool kFormatError = false;

template <class E>
concept FormatError = kFormatError<std::remove_cvref_t<E>>;

/// A storage format's failure, held by its message, and whether it was a
/// refusal for want of memory or address space (a file that could not be
/// mapped), which the operations above pass on as their own refusal.
struct StorageError {
  std::string text;
  bool memory = false;
  std::string message() const { return text; }
};

/// The format's error, kept by its text and its memory refusal.
template <FormatError E>
StorageError storage_error(const E& e) {
  return StorageError{e.message(), e.memory_refused()};
}

}  // namespace qv::storage
