/*
 * Builds the error values of the lock-file module and turns them into text. Each factory sets the
 * kind and just the fields that message() reads for that kind; the others keep their defaults.
 * message() switches on the kind, so kind and fields must match or the text comes out with empty
 * parts. An error can hold another as its inner error, and message() then recurses to join the
 * texts from the outside in.
 */
#include "lockfile/lock_file_error.h"

#include "util/format.h"

namespace qv {

LockFileError LockFileError::internal(std::string what) {
  return LockFileErrorFields{.kind = LockFileErrorKind::Internal, .text = std::move(what)};
}

LockFileError LockFileError::unknown_lock_option(std::string option) {
  return LockFileErrorFields{.kind = LockFileErrorKind::UnknownLockOption, .text = std::move(option)};
}

// `kind` should be one whose text uses `aipsio` (SyncRecord, SyncBlock or SyncTruncated); with
// another kind the inner error would not show in the message.
LockFileError LockFileError::sync(LockFileErrorKind kind, AipsIoError inner) {
  return LockFileErrorFields{.kind = kind, .aipsio = std::move(inner)};
}

LockFileError LockFileError::bad_version(LockFileErrorKind kind, std::uint32_t version) {
  return LockFileErrorFields{.kind = kind, .version = version};
}

// The inner error goes behind a shared pointer because a type cannot contain itself by value;
// copies share the one const object. Nesting adds prefixes: path "a" around path "b" reads "a: b:
// ...".
LockFileError LockFileError::in_file(std::string path, LockFileError inner) {
  return LockFileErrorFields{.kind = LockFileErrorKind::InFile, .path = std::move(path),
                             .inner = std::make_shared<const LockFileError>(std::move(inner))};
}

LockFileError LockFileError::rows_do_not_fit(std::string path, std::uint64_t nrow) {
  return LockFileErrorFields{.kind = LockFileErrorKind::RowsDoNotFit, .path = std::move(path), .nrow = nrow};
}

// `write` is stored as the word the message prints. Busy, GaveUp and Interrupted all read this
// pair of text and path.
LockFileError LockFileError::refused(LockFileErrorKind kind, std::string table_path, bool write) {
  return LockFileErrorFields{.kind = kind, .text = write ? "write" : "read", .path = std::move(table_path)};
}

LockFileError LockFileError::permanent_lock(std::string table_path) {
  return LockFileErrorFields{.kind = LockFileErrorKind::PermanentLock, .path = std::move(table_path)};
}

LockFileError LockFileError::half_written(std::string table_path) {
  return LockFileErrorFields{.kind = LockFileErrorKind::HalfWritten, .path = std::move(table_path)};
}

// Wraps twice, so the cause reads "(file: system message)" after the table's own text.
LockFileError LockFileError::half_written(std::string table_path, std::string file, std::error_code e) {
  LockFileError out = half_written(std::move(table_path));
  out.inner = std::make_shared<const LockFileError>(in_file(std::move(file), LockFileError(e)));
  return out;
}

LockFileError LockFileError::of_table(const std::string& table_path, LockFileError e) {
  // Other kinds pass unchanged, so applying this twice adds the path once: the first call turns Io
  // into InFile.
  if (e.kind != LockFileErrorKind::Io) return e;
  return in_file(table_path, std::move(e));
}

std::string LockFileError::message() const {
  switch (kind) {
    case LockFileErrorKind::Io:
      return io.message();
    case LockFileErrorKind::Internal:
      return fmt::format("internal error: {}", text);
    case LockFileErrorKind::UnknownLockOption:
      return fmt::format(
          "'{}' is an unknown lock option; valid are "
          "default,auto,autonoread,user,usernoread,permanent,permanentwait",
          text);
    case LockFileErrorKind::SyncRecord:
      return fmt::format("table.lock sync record: {}", aipsio.message());
    case LockFileErrorKind::SyncBlock:
      return fmt::format("table.lock sync Block: {}", aipsio.message());
    case LockFileErrorKind::SyncVersion:
      return fmt::format("unsupported table.lock sync version {}", version);
    case LockFileErrorKind::BlockVersion:
      return fmt::format("unsupported table.lock Block version {}", version);
    case LockFileErrorKind::SyncTruncated:
      // The inner text stands alone here, without the table.lock prefix of the other sync kinds.
      return aipsio.message();
    case LockFileErrorKind::InFile:
      return fmt::format("{}: {}", path, inner ? inner->message() : std::string());
    case LockFileErrorKind::RowsDoNotFit:
      return fmt::format("{}: {} rows do not fit", path, nrow);
    case LockFileErrorKind::Busy:
      return fmt::format("Error when acquiring {} lock on {}", text, path);
    case LockFileErrorKind::GaveUp:
      return fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}", text, path);
    case LockFileErrorKind::PermanentLock:
      return fmt::format("Permanent lock on table {} could not be acquired", path);
    case LockFileErrorKind::HalfWritten:
      return fmt::format(
          "{}: a flush that did not finish left the table half written, and it cannot be rolled "
          "back here (no write access, or another process holds the table's lock){}",
          path, inner ? fmt::format(" ({})", inner->message()) : std::string());
    case LockFileErrorKind::Interrupted:
      return fmt::format("interrupted while waiting for the {} lock on {}", text, path);
  }
  // Reached only when `kind` holds a value without a case; leaving out a default label lets
  // compilers warn about a missing enumerator.
  return "unknown lock file error";
}

}  // namespace qv
