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
  }
  return "unknown lock file error";
}

}  // namespace qv
