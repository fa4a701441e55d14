// The commit point of a flush: a rollback journal in the table directory.
//
// While a Journal is alive it observes the calling thread's writes (see
// datafile/write_observer.h).  Before the first byte of a file that existed
// when the flush began is overwritten, the journal file "table.journal"
// holds, synced to disk once, the names of the directory's entries at the
// start, the file's old length and the old bytes of the range; before a file
// is replaced, the old file is kept under a hard link named in the journal.
// Appends past a file's end and files the flush creates need no copy: a
// rollback cuts files back and removes every table file the directory did
// not hold at the start.  A flush that overwrites nothing in place writes no
// journal.  commit() syncs the files written in place, then clears the
// journal (zeros over its magic and salt, its length kept, so that the next
// flush overwrites it without changing the file's metadata) and syncs it:
// the commit point;
// only then are the superseded files removed.  A Journal
// dropped without commit() rolls its changes back.
//
// A journal left by a writer that died is rolled back by the next process
// that takes the table's write lock, opens the table for writing, or takes a
// read lock to read it (acquire_read_lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/write_observer.h"
#include "lockfile/lock_file.h"
#include "util/result.h"

namespace qv::table {

/// One entry of a journal: its kind, the file's name in the directory, a
/// number (an offset or a length) and bytes (old bytes or a kept file's name).
struct JournalEntry {
  std::uint8_t kind;
  std::string name;
  std::uint64_t a;
  std::vector<std::uint8_t> bytes;
};

class Journal final : public datafile::WriteObserver {
 public:
  /// Notes the directory's entries and observes the calling thread's writes.
  explicit Journal(std::filesystem::path dir);
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  /// The commit point: clears the journal, then removes the superseded and
  /// kept files.  Idempotent.  Errors: FileIoError.
  Result<void, FileIoError> commit();
  /// Whether the flush overwrote something in place (a journal is open).
  bool active() const { return fd_ >= 0; }

  std::error_code before_write(int fd, std::uint64_t offset, std::uint64_t len) override;
  std::error_code before_unreferenced_write(int fd, std::uint64_t offset, std::uint64_t len) override;
  std::error_code before_replace(const std::filesystem::path& path) override;
  bool defer_remove(const std::filesystem::path& path) override;

 private:
  std::error_code append(std::uint8_t kind, const std::string& name, std::uint64_t a,
                         const std::vector<std::uint8_t>& bytes);
  bool watched(const std::filesystem::path& path) const;
  // What every write notes: the file (synced at commit) and its old length
  // (a rollback cuts it back); the file's name when it is watched.
  std::error_code note_write(int fd, std::optional<std::string>& watched_name,
                             std::uint64_t& old_size);
  std::error_code sync();
  std::error_code sync_once();
  std::error_code append_sizes();

  std::filesystem::path dir_;
  std::set<std::string> listing_;   // entry names at the start
  std::map<std::string, std::uint64_t> sized_;  // old lengths journaled, by file
  std::set<std::string> kept_;      // files kept under a link
  std::set<std::string> written_;   // files written through their descriptor, synced at commit
  std::vector<std::filesystem::path> deferred_;
  std::vector<std::filesystem::path> keeps_;
  int fd_ = -1;
  int lock_fd_ = -1;  // the attached table.lock's descriptor, once written through
  std::uint64_t end_ = 0;
  bool done_ = false;
  bool unsynced_ = false;
  bool synced_once_ = false;
  std::uint32_t salt_ = 0;
  // Entries kept back until something is overwritten in place.
  std::vector<JournalEntry> pending_;
};

/// The journal file of the table directory `dir`.
std::filesystem::path journal_path(const std::filesystem::path& dir);

/// Whether `dir` holds a journal of a flush that has not committed.
bool journal_hot(const std::filesystem::path& dir);

/// Rolls back the journal of `dir` when there is one: the caller holds the
/// table's write lock, so its writer is gone.  `lock_fd` is the descriptor of
/// the attached table.lock (-1: none), through which its bytes go back.  A
/// file that cannot be restored keeps the journal.  Errors: FileIoError.
Result<void, FileIoError> roll_back_journal(const std::filesystem::path& dir, int lock_fd);

}  // namespace qv::table

namespace qv::table {

/// Before a writable open: rolls back a journal whose writer is gone (the
/// table's write lock is free), taking and releasing that lock around it.
/// A journal whose writer still holds the lock is left to it.
/// Errors: FileIoError.
Result<void, FileIoError> recover_abandoned_journal(const std::filesystem::path& dir);

/// Whether the table in `dir` reads as it did before the flush its journal
/// guards (true also without a hot journal): the old bytes are still in
/// place, no file is shorter than it was, and no journaled file was replaced.
/// `lock_fd` as for roll_back_journal.
bool journal_matches_disk(const std::filesystem::path& dir, int lock_fd);

/// Takes the read lock of `file` (the attached table.lock of `dir`, its
/// mutex held by the caller; `nattempts` as LockFile::acquire) for a reader,
/// rolling back first a journal whose writer is gone: when one is there, the
/// write lock is tried (not waited for), the journal rolled back under it,
/// and the lock turned into the read lock.  A reader that cannot roll back
/// (a read-only directory or lock file, or a lock other readers keep) reads
/// what is there when the interrupted flush had changed nothing yet, and
/// otherwise fails.  Returns true (read lock held), false (gave up waiting)
/// or an error: a lock failure of the table (LockFileError::of_table), or
/// HalfWritten.
Result<bool, LockFileError> acquire_read_lock(const std::filesystem::path& dir, LockFile& file,
                                              std::uint32_t nattempts);

}  // namespace qv::table
