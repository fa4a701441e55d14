// LockFileError: the failures of the lock-file module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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
  InFile,             // another failure, at the file `path`
  RowsDoNotFit,       // a 32-bit row-count field of the sync record cannot hold `nrow`
  Busy,               // the `text` ("read" or "write") lock on the table at `path` was not free
  GaveUp,             // the tries for the `text` lock on the table at `path` ran out
  PermanentLock,      // the permanent write lock on the table at `path` was not free
  HalfWritten,        // the table at `path` holds an unfinished flush a reader cannot roll back;
                      // `inner`, when set, is why the rollback failed
  Interrupted,        // a signal ended the wait for the `text` lock on the table at `path`
};

struct LockFileError;

/// The fields of a LockFileError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct LockFileErrorFields {
  LockFileErrorKind kind = LockFileErrorKind::Io;
  std::error_code io;        // Io: the system error
  std::string text;          // Internal: what broke; UnknownLockOption: the option
  std::uint32_t version = 0; // SyncVersion, BlockVersion
  AipsIoError aipsio;        // SyncRecord, SyncBlock, SyncTruncated
  std::string path;          // InFile, RowsDoNotFit: the file; Busy, GaveUp, PermanentLock: the table
  std::uint64_t nrow = 0;    // RowsDoNotFit
  std::shared_ptr<const LockFileError> inner;  // InFile: the failure at `path`
};

/// One failure of the lock-file module.  Only the fields of its kind are
/// meaningful.
struct LockFileError : LockFileErrorFields {
  LockFileError() = default;
  LockFileError(LockFileErrorFields fields) : LockFileErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  /// A system error (Io).
  LockFileError(std::error_code e)  // NOLINT(google-explicit-constructor)
      : LockFileErrorFields{.kind = LockFileErrorKind::Io, .io = e} {}

  static LockFileError internal(std::string what);
  static LockFileError unknown_lock_option(std::string option);
  static LockFileError sync(LockFileErrorKind kind, AipsIoError inner);
  static LockFileError bad_version(LockFileErrorKind kind, std::uint32_t version);
  static LockFileError in_file(std::string path, LockFileError inner);
  static LockFileError rows_do_not_fit(std::string path, std::uint64_t nrow);
  /// Busy, GaveUp: the read (`write` false) or write lock was refused.
  static LockFileError refused(LockFileErrorKind kind, std::string table_path, bool write);
  static LockFileError permanent_lock(std::string table_path);
  /// HalfWritten, without a cause, or with the file whose restore failed and
  /// the system error.
  static LockFileError half_written(std::string table_path);
  static LockFileError half_written(std::string table_path, std::string file, std::error_code e);
  /// A failure on the lock file of the table at `table_path`: a system error
  /// (Io) names the table's path in front of the system's text; the other
  /// kinds say where they are already and come back unchanged.
  static LockFileError of_table(const std::string& table_path, LockFileError e);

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
  ///   InFile             "{path}: {inner}"
  ///   RowsDoNotFit       "{path}: {nrow} rows do not fit"
  ///   Busy               "Error when acquiring {text} lock on {path}"
  ///   GaveUp             "Error (gave up acquiring the lock) when acquiring
  ///                       {text}-lock on {path}"
  ///   PermanentLock      "Permanent lock on table {path} could not be acquired"
  ///   HalfWritten        "{path}: a flush that did not finish left the table
  ///                       half written, and it cannot be rolled back here (no
  ///                       write access, or another process holds the table's
  ///                       lock)", then " ({inner})" when there is a cause
  ///   Interrupted        "interrupted while waiting for the {text} lock on {path}"
  std::string message() const;
};

}  // namespace qv
