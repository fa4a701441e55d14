// The state a storage format keeps between the steps of one flush, in the
// carry the table engine hands it (a std::any it owns and never looks
// inside): the files a grow check opened for the grow after it, what an
// update already stored for the patch after it.
#pragma once

#include <any>
#include <memory>

namespace qv {

/// The `T` that `kept` holds, made there (value-initialised) on first use.
/// Held by a shared pointer, so that a `T` that cannot be copied fits a
/// std::any.  Not thread-safe: one flush uses its carry on one thread.
template <class T>
T& carried(std::any& kept) {
  if (auto* held = std::any_cast<std::shared_ptr<T>>(&kept); held != nullptr && *held) return **held;
  return *kept.emplace<std::shared_ptr<T>>(std::make_shared<T>());
}

}  // namespace qv
