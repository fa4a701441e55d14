// The text of whichever error a variant of wrapped errors holds, for the
// message() of an error type that wraps several layers below it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qv {

/// The message() of the error `inner` holds; a plain text alternative is its
/// own message, and std::monostate (no error held) gives `none`.
template <class... E>
std::string message_of(const std::variant<E...>& inner, std::string_view none = {}) {
  return std::visit(
      [none](const auto& held) -> std::string {
        using T = std::remove_cvref_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(none);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return held;
        } else {
          return held.message();
        }
      },
      inner);
}

}  // namespace qv
