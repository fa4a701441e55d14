// Lock modes and the lock options a table is opened with.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lockfile/lock_file_error.h"
#include "util/result.h"

namespace qv {

/// The lock modes and their one-byte codes (stored in LockOptions and passed
/// to lockfile::posix::attach).  What each mode means for reading and writing
/// is decided by the openers and the writers; here only "nolock" (attach
/// nothing) and the permanent modes (a two-byte in-use region) differ.
struct LockMode {
  enum Code : std::uint8_t {
    Permanent = 0,
    PermanentWait = 1,
    Auto = 2,
    User = 3,
    AutoNoRead = 4,
    UserNoRead = 5,
    NoLock = 6,
    Default = 7,
  };

  /// The mode whose name equals `text` byte for byte ("nolock", not "NoLock");
  /// none for any other text.
  static std::optional<Code> parse(std::string_view text);
  /// As parse, but an unknown name gives LockFileErrorKind::UnknownLockOption
  /// (whose message does not list "nolock", although it is accepted).
  static Result<Code, LockFileError> parse_option(std::string_view text);
  /// The name of a code; empty for a code above 7.
  static std::string_view name(std::uint8_t code);
};

struct LockOptions;

/// The options as the engine uses them: default and autonoread become auto,
/// usernoread becomes user, and read_locking says whether the holder takes
/// read locks (set for permanent, permanentwait, auto, user and default).
LockOptions mapped_lock_options(const LockOptions& given);

/// The options a table is opened with.  The defaults are those of a table
/// opened without options from Python; the engine's own value is no_lock().
struct LockOptions {
  std::uint32_t interval_s = 5;           // inspection interval, seconds
  std::uint32_t max_wait = 0;             // maximum wait (0: no limit)
  std::uint8_t mode = LockMode::Default;  // a LockMode code
  std::uint8_t read_locking = 0;          // 1: the holder takes read locks

  static LockOptions no_lock() { return {5, 0, LockMode::NoLock, 0}; }
  bool operator==(const LockOptions&) const = default;
};

}  // namespace qv
