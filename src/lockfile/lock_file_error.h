// LockFileError: the failures of the lock-file module.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "aipsio/error.h"

namespace qv {

enum class LockFileErrorKind : std::uint8_t {
  Io,                 // a system call on table.lock failed
  Internal,           // a lock of this process is unusable
  UnknownLockOption,  // a lock-mode name that LockMode::parse does not know
  SyncRecord,         // the "sync" object header of the sync record is bad
  SyncBlock,          // the "Block" object header of the sync record is bad
  SyncVersion,        // a sync record version other than 1 or 2
  BlockVersion,       // a "Block" version other than 1
  SyncTruncated,      // the sync record ends inside a value
};

/// One failure of the lock-file module.  Only the fields of its kind are
/// meaningful.
struct LockFileError {
  LockFileErrorKind kind = LockFileErrorKind::Io;
  std::error_code io;        // Io: the system error
  std::string text;          // Internal: what broke; UnknownLockOption: the option
  std::uint32_t version = 0; // SyncVersion, BlockVersion
  AipsIoError aipsio;        // SyncRecord, SyncBlock, SyncTruncated

  LockFileError() = default;
  /// A system error (Io).
  LockFileError(std::error_code e)  // NOLINT(google-explicit-constructor)
      : kind(LockFileErrorKind::Io), io(e) {}

  static LockFileError internal(std::string what);
  static LockFileError unknown_lock_option(std::string option);
  static LockFileError sync(LockFileErrorKind kind, AipsIoError inner);
  static LockFileError bad_version(LockFileErrorKind kind, std::uint32_t version);

  /// The one place the kinds become text:
  ///   Io                 the system's text (callers prefix the path)
  ///   Internal           "internal error: {text}"
  ///   UnknownLockOption  "'{text}' is an unknown lock option; valid are
  ///                       default,auto,autonoread,user,usernoread,permanent,permanentwait"
  ///   SyncRecord         "table.lock sync record: {aipsio}"
  ///   SyncBlock          "table.lock sync Block: {aipsio}"
  ///   SyncVersion        "unsupported table.lock sync version {version}"
  ///   BlockVersion       "unsupported table.lock Block version {version}"
  ///   SyncTruncated      the AipsIO error's text alone
  std::string message() const;
};

}  // namespace qv
