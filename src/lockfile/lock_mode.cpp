/*
 * Converts between lock-mode names and codes through one table whose positions are the codes, so
 * parsing is a linear search and naming a bounds-checked index, and reduces the requested options
 * to fewer modes, with read locking kept as a separate flag.
 */
#include "lockfile/lock_mode.h"

#include <array>

namespace qv {

namespace {

// Indexed by code.
constexpr std::array<std::string_view, 8> kModeNames = {
    "permanent", "permanentwait", "auto", "user", "autonoread", "usernoread", "nolock", "default",
};

}  // namespace

std::optional<LockMode::Code> LockMode::parse(std::string_view text) {
  for (std::size_t code = 0; code < kModeNames.size(); ++code) {
    if (kModeNames[code] == text) return static_cast<Code>(code);
  }
  return std::nullopt;
}

Result<LockMode::Code, LockFileError> LockMode::parse_option(std::string_view text) {
  std::optional<Code> code = parse(text);
  if (!code) return LockFileError::unknown_lock_option(std::string(text));
  return *code;
}

std::string_view LockMode::name(std::uint8_t code) {
  return code < kModeNames.size() ? kModeNames[code] : std::string_view();
}

LockOptions mapped_lock_options(const LockOptions& given) {
  LockOptions mapped = given;
  // The caller's read_locking is overwritten, not merged: it follows from the mode alone. For
  // example, usernoread comes out as user with read_locking 0.
  mapped.read_locking = 1;
  switch (given.mode) {
    case LockMode::Default: mapped.mode = LockMode::Auto; break;
    case LockMode::AutoNoRead: mapped.mode = LockMode::Auto; mapped.read_locking = 0; break;
    case LockMode::UserNoRead: mapped.mode = LockMode::User; mapped.read_locking = 0; break;
    case LockMode::NoLock: mapped.read_locking = 0; break;
    default: break;
  }
  return mapped;
}

}  // namespace qv
