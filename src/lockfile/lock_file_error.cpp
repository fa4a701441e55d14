#include "lockfile/lock_file_error.h"

#include "util/format.h"

namespace qv {

LockFileError LockFileError::internal(std::string what) {
  LockFileError e;
  e.kind = LockFileErrorKind::Internal;
  e.text = std::move(what);
  return e;
}

LockFileError LockFileError::unknown_lock_option(std::string option) {
  LockFileError e;
  e.kind = LockFileErrorKind::UnknownLockOption;
  e.text = std::move(option);
  return e;
}

LockFileError LockFileError::sync(LockFileErrorKind kind, AipsIoError inner) {
  LockFileError e;
  e.kind = kind;
  e.aipsio = std::move(inner);
  return e;
}

LockFileError LockFileError::bad_version(LockFileErrorKind kind, std::uint32_t version) {
  LockFileError e;
  e.kind = kind;
  e.version = version;
  return e;
}

LockFileError LockFileError::in_file(std::string path, LockFileError inner) {
  LockFileError e;
  e.kind = LockFileErrorKind::InFile;
  e.path = std::move(path);
  e.inner = std::make_shared<const LockFileError>(std::move(inner));
  return e;
}

LockFileError LockFileError::rows_do_not_fit(std::string path, std::uint64_t nrow) {
  LockFileError e;
  e.kind = LockFileErrorKind::RowsDoNotFit;
  e.path = std::move(path);
  e.nrow = nrow;
  return e;
}

LockFileError LockFileError::refused(LockFileErrorKind kind, std::string table_path, bool write) {
  LockFileError e;
  e.kind = kind;
  e.path = std::move(table_path);
  e.text = write ? "write" : "read";
  return e;
}

LockFileError LockFileError::permanent_lock(std::string table_path) {
  LockFileError e;
  e.kind = LockFileErrorKind::PermanentLock;
  e.path = std::move(table_path);
  return e;
}

LockFileError LockFileError::of_table(const std::string& table_path, LockFileError e) {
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
  }
  return "unknown lock file error";
}

}  // namespace qv
