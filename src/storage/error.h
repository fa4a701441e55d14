// How the engine's errors carry a storage format's failure without knowing
// its type: by its text.  Each format marks its error type with
// kFormatError, and the engine's read and write errors then take it as a
// Storage failure whose message is the format's own, unchanged.  A new
// format thus adds no field or kind to the errors above it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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
  bool memory_refused() const { return memory; }
};

/// Whether `e` was a refusal for want of memory or address space: asked of
/// an error that can tell (memory_refused()), false for any other.
template <class E>
bool memory_refused_of(const E& e) {
  if constexpr (requires { e.memory_refused(); }) {
    return e.memory_refused();
  } else {
    return false;
  }
}

/// The same of whichever error a std::variant of them holds.
template <class... E>
bool memory_refused_of(const std::variant<E...>& v) {
  return std::visit([](const auto& e) { return memory_refused_of(e); }, v);
}

/// An error of the layer below (a format's, or any with a message()), kept
/// by its text and its memory refusal.
template <class E>
StorageError storage_error(const E& e) {
  return StorageError{e.message(), memory_refused_of(e)};
}

}  // namespace qv::storage
