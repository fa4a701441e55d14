// Row count of the synchronisation record, patched in place.
//
// Without an attached lock file the record is found by scanning the file for
// "sync" objects (lockfile::scan_sync_row_fields).  Only their row counts are
// written, by positioned writes: the file is never rewritten whole, so the
// request list of other processes is not disturbed.
#include "lockfile/lock_nrrow.h"

#include <fcntl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "datafile/datafile.h"
#include "lockfile/layout.h"
#include "lockfile/lock_file.h"
#include "lockfile/sync_data.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv::lockfile {

namespace {

struct FieldPatch {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// The row-count fields of every "sync" object in `bytes`, rewritten to hold
// `nrow`, or the text of a record that cannot hold it.
Result<std::vector<FieldPatch>, LockFileError> sync_row_fields(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t nrow,
                                                             const std::string& lock_path) {
  std::vector<FieldPatch> patches;
  for (const SyncRowField& found : scan_sync_row_fields(bytes)) {
    FieldPatch patch{found.offset, std::vector<std::uint8_t>(found.width)};
    if (found.width == 8) {
      store_be<std::uint64_t>(patch.bytes.data(), nrow);
    } else {
      if (nrow > 0xFFFFFFFFULL) return LockFileError::rows_do_not_fit(lock_path, nrow);
      store_be<std::uint32_t>(patch.bytes.data(), static_cast<std::uint32_t>(nrow));
    }
    patches.push_back(std::move(patch));
  }
  return patches;
}

// Patches the file of a directory no LockFile of this process holds.
Result<void, LockFileError> patch_unattached(const std::filesystem::path& lock_path, std::uint64_t nrow,
                                             datafile::FileWriter& out) {
  const std::string shown = lock_path.string();
  auto bytes = datafile::read_file(lock_path);
  if (!bytes) return {};  // no table.lock (or none readable): nothing to keep in step
  QV_ASSIGN_OR_RETURN(std::vector<FieldPatch> patches, sync_row_fields(*bytes, nrow, shown));
  if (patches.empty()) return {};
  auto opened = datafile::open_file(lock_path, O_RDWR);
  if (!opened) return LockFileError::in_file(shown, opened.error());
  const datafile::UniqueFd fd = std::move(*opened);
  for (const FieldPatch& patch : patches) {
    auto written = out.write(fd.get(), patch.offset, patch.bytes);
    if (!written) return LockFileError::in_file(shown, written.error());
  }
  // What the writer holds back is done while the descriptor is open.
  if (auto done = out.done(fd.get()); !done) return LockFileError::in_file(shown, done.error());
  return {};
}

// Patches the record through the attached LockFile (its mutex is held).
Result<void, LockFileError> patch_attached(LockFile& file, const std::string& shown, std::uint64_t nrow,
                                           datafile::FileWriter& out) {
  if (file.no_lock_file()) return {};
  auto info = file.get_info();
  if (!info) return LockFileError::in_file(shown, std::move(info).error());
  if (!info->has_value()) return {};
  TableSyncData sync = std::move(**info);
  sync.nrrow = nrow;
  auto put = file.put_info(sync, /*durable=*/true, out);
  if (!put) return LockFileError::in_file(shown, std::move(put).error());
  return {};
}

}  // namespace

Result<void, LockFileError> patch_lock_nrrow(const std::filesystem::path& dir, std::uint64_t nrow,
                                             datafile::FileWriter& out) {
  const std::filesystem::path lock_path = dir / lockfile::kLockFileName;
  const std::string shown = lock_path.string();
  Result<void, LockFileError> outcome;
  auto done = lockfile::posix::with_lock_file(
      dir, [&](LockFile& file) { outcome = patch_attached(file, shown, nrow, out); },
      [&] { outcome = patch_unattached(lock_path, nrow, out); });
  if (!done) return LockFileError::in_file(shown, std::move(done).error());
  return outcome;
}

}  // namespace qv::lockfile
