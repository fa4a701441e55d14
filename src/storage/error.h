// How the engine's errors carry a storage format's failure without knowing
// its type: by its text.  Each format marks its error type with
// kFormatError, and the engine's read and write errors then take it as a
// Storage failure whose message is the format's own, unchanged.  A new
// format thus adds no field or kind to the errors above it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/result.h"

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

/// The refusal of a write to a table one of whose data files holds fewer
/// bytes than its own header or index (`said_by`) gives it: the file was cut
/// short or is damaged, and a write would turn the missing cells into
/// zeros.  The one text of this refusal, for every format.
inline StorageError cut_short(const std::filesystem::path& file, std::string_view said_by,
                              std::uint64_t expected, std::uint64_t size) {
  return StorageError{file.string() + ": " + std::string(said_by) + " says the file holds " +
                      std::to_string(expected) + " bytes, but it holds " + std::to_string(size) +
                      "; it was cut short or is damaged, and nothing is written to the table"};
}

/// What a check of data files before a write makes of a file it cannot
/// open or parse: nothing, where the writer's own opening of it reports the
/// failure in its own terms (Skip); a refusal naming the file, where the
/// failure would otherwise not say which file it was (Refuse).
enum class Unopened : std::uint8_t { Skip, Refuse };

/// A data file that a check before a write found damaged, or could not
/// read, with the format's error `e`: `e`'s text preceded by the file's path
/// unless it names it.
template <class E>
StorageError damaged_file(const std::filesystem::path& file, const E& e) {
  const std::string path = file.string();
  std::string text = e.message();
  if (text.find(path) == std::string::npos) text = path + ": " + text;
  return StorageError{std::move(text), memory_refused_of(e)};
}

/// A data file that a check before a write could not open or parse: as
/// `unopened` says (damaged_file when refused).
template <class E>
Result<void, StorageError> unopened_file(const std::filesystem::path& file, const E& e, Unopened unopened) {
  if (unopened == Unopened::Skip) return {};
  return damaged_file(file, e);
}

}  // namespace qv::storage
