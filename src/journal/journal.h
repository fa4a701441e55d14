// The commit point of a flush: a rollback journal in the table directory
// (its byte layout: journal/layout.h).
//
// The flush's writer (flush_writer.h) owns the Journal and tells it of
// every write, length change and replacement of the flush before it is made,
// and of every read of a file the flush writes.  The rule is the one of a
// rollback journal:
// the old bytes of every range a step overwrites are written to the journal
// file "table.journal", and the journal synced, before the first of those
// overwrites reaches the file.  So that one sync serves a whole step, an
// overwrite is held back in memory: its entry is written at once, the write
// itself when the step ends (the flush gate it held is let go), when
// something must see it (a read or a mapping of the range, a sync or the
// close of the file, a length change, a rename), when the held bytes pass a
// bound, or at the commit.  Then the journal is synced once and the held
// writes are done in their order.  A journal file the flush creates is made
// findable (the directory synced) with that first sync.
//
// What the journal keeps: the names of the directory's entries at the start
// (a rollback removes every table file the directory did not hold), each
// file's old length (a rollback cuts it back, so appends past the old end
// need no copy), the old bytes of each overwritten range, and, before a file
// is replaced by rename, the old file under a hard link (the link is synced
// into the directory before the entry that names it, and that entry synced
// before the rename).  A flush that overwrites nothing in place writes no
// journal; a lone write of the synchronisation record inside one sector of
// table.lock, which a crash cannot tear, needs none either.
//
// commit() does what is held back, syncs the files written in place, then
// clears the journal's magic and salt and syncs it: the commit point.  Then
// the journal is cut back to a small head of zeros (layout.h, kKeptBytes),
// so that neither the old bytes of the flush nor its length stay with the
// table, while a small flush still overwrites the head without changing the
// file's metadata.  Only then are superseded files removed.  A Journal
// dropped without commit() drops what it holds back and rolls back what was
// done.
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
#include "datafile/op_recorder.h"
#include "journal/layout.h"
#include "lockfile/lock_file.h"
#include "util/result.h"

namespace qv::journal {

/// One entry of a journal (layout.h).
struct JournalEntry {
  EntryKind kind;
  std::string name;             // the file's name in the table directory
  std::uint64_t position = 0;   // OldBytes: offset; OldLength: the old length; else 0
  std::vector<std::uint8_t> payload;  // listing, old bytes or the keep's name
  // Old bytes read back from a journal file are left there until they are
  // put back: `payload_len` of them at `payload_at` (`payload` empty).
  std::uint64_t payload_at = 0;
  std::uint64_t payload_len = 0;
};

class Journal {
 public:
  /// Notes the directory's entries.  `recorder` hears of the journal's own
  /// file operations and of the held writes it does.
  explicit Journal(std::filesystem::path dir, datafile::OpRecorder* recorder = nullptr);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  /// The commit point: does what is held back, syncs the files written,
  /// clears the journal and cuts it back, then removes the superseded and
  /// kept files.
  /// Idempotent.  Errors: FileIoError (the flush then rolls back when the
  /// Journal is dropped).
  Result<void, FileIoError> commit();
  /// Whether the flush overwrote something in place (a journal is open).
  bool active() const { return file_.valid(); }
  /// Copies now the old bytes of [offset, offset + len) of the open file
  /// `fd` (as far as the file reaches) that a later step of the flush will
  /// overwrite, so that they are synced with the next batch and that
  /// overwrite need not wait for a sync of its own.  Errors: those of
  /// reading the file or writing the journal.
  std::error_code copy_ahead(int fd, std::uint64_t offset, std::uint64_t len);

  /// Before `len` bytes at `offset` of the open file `fd` are written: their
  /// old bytes are copied into the journal.  An error stops the write.
  std::error_code before_write(int fd, std::uint64_t offset, std::uint64_t len);
  /// Before bytes are written that the file's current state does not refer
  /// to (buckets nothing reaches): their old bytes need not be kept.
  std::error_code before_unreferenced_write(int fd, std::uint64_t offset, std::uint64_t len);
  /// Right after before_write (or before_unreferenced_write) of the same
  /// range: whether the journal takes the write, to do it once the old bytes
  /// it replaces are on disk (it copies `parts` then), or it is the caller's
  /// to do now.  `fd` stays open until the journal is settled or dropped.
  bool hold(int fd, std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts);
  /// Before the length of `fd` changes to `length`: the bytes a shorter
  /// length cuts off count as overwritten, and what is held back is done.
  std::error_code before_set_length(int fd, std::uint64_t length);
  /// Before `len` bytes at `offset` of `fd` are read (UINT64_MAX: the whole
  /// file, for a mapping or a sync): the writes held back that the read would
  /// miss are done.
  std::error_code settle(int fd, std::uint64_t offset, std::uint64_t len);
  /// Does every write held back: at the end of each step of a flush, so
  /// that the readers of this process see whole steps.
  std::error_code settle_all();
  /// Before the file at `path` is replaced (renamed over): what is held back
  /// is done, and the old file kept under a link while the flush may roll
  /// back.
  std::error_code before_replace(const std::filesystem::path& path);
  /// Before a new file is made in the directory by a replacement: the
  /// commit then syncs the directory's names.
  void note_new_name() { new_name_ = true; }
  /// Leaves the removal of the superseded file `path` to the commit.
  void defer_remove(const std::filesystem::path& path);

 private:
  // A write held back until the journal entry of the bytes it replaces is
  // on disk.
  struct HeldWrite {
    int fd;
    std::uint64_t dev;
    std::uint64_t ino;
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // What every write notes of its file.
  struct WrittenFile {
    std::optional<std::string> watched_name;  // set when the file existed at the start
    std::uint64_t old_size = 0;               // bytes the old table may read
    datafile::FileSize now;
  };

  std::error_code open_journal();
  std::error_code append(const JournalEntry& entry);
  std::error_code append_pending();
  bool watched(const std::filesystem::path& path) const;
  // The name in the journal's directory of the open file `fd` (device and
  // inode `id`); none when it is not an entry there.
  std::optional<std::string> in_dir(int fd, const datafile::FileSize& id);
  std::error_code note_write(int fd, WrittenFile& file);
  // The entry of the old bytes of [offset, offset + len) of a watched file.
  Result<JournalEntry, std::error_code> old_bytes(int fd, const WrittenFile& file, std::uint64_t offset,
                                                  std::uint64_t len) const;
  // Journals them.
  std::error_code copy_old(int fd, const WrittenFile& file, std::uint64_t offset, std::uint64_t len);
  // Whether the old bytes of [from, to) of `name` are in the journal (with
  // `synced_only`: synced there).
  bool copied(const std::string& name, std::uint64_t from, std::uint64_t to, bool synced_only) const;
  std::error_code sync_journal();
  // After the commit point: the journal cut back to at most kKeptBytes of
  // zeros.  Syncs nothing.
  std::error_code cut_back();
  bool holds(const datafile::FileSize& id, std::uint64_t offset, std::uint64_t len) const;
  std::error_code keep_failure(std::error_code e);

  std::filesystem::path dir_;
  datafile::OpRecorder* recorder_;
  // The names of the files written so far, by device and inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> names_;
  bool new_name_ = false;           // a replacement made a new name in the directory
  std::set<std::string> listing_;   // entry names at the start
  std::map<std::string, std::uint64_t> sized_;  // old lengths noted, by file
  // The ranges whose old bytes the journal holds, by file: an overwrite
  // inside them needs no entry of its own, and none of its own sync once
  // they are synced.
  // A union of byte ranges [from, to), touching ones merged, so that a
  // range is looked up in the logarithm of the ranges noted: a flush of
  // many small overwrites asks once per write.
  class RangeUnion {
   public:
    void add(std::uint64_t from, std::uint64_t to);
    // Whether [from, to) lies inside the union (an empty range always).
    bool covers(std::uint64_t from, std::uint64_t to) const;
    // Whether [from, to) shares a byte with the union.
    bool overlaps(std::uint64_t from, std::uint64_t to) const;

   private:
    std::map<std::uint64_t, std::uint64_t> ranges_;  // from -> to, disjoint and apart
  };
  struct CopiedRanges {
    RangeUnion all;
    RangeUnion synced;
  };
  std::map<std::string, CopiedRanges> copied_;
  std::set<std::string> kept_;      // files kept under a link
  std::set<std::string> written_;   // files written through their descriptor, synced at commit
  std::vector<std::filesystem::path> deferred_;
  std::vector<std::filesystem::path> keeps_;
  datafile::UniqueFd file_;         // the journal, once opened
  int lock_fd_ = -1;  // the attached table.lock's descriptor, once written through
  std::uint64_t end_ = 0;           // where the next entry goes
  bool done_ = false;
  bool unsynced_ = false;           // entries written since the last sync
  bool dir_unsynced_ = false;       // the journal was created and its name not yet synced
  std::uint32_t salt_ = 0;
  // Entries kept back until something is overwritten in place.
  std::vector<JournalEntry> pending_;
  // Writes held back, in their order, and their bytes.
  std::vector<HeldWrite> held_;
  // The bytes the held writes cover, by device and inode, and how many
  // writes each file has held.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<RangeUnion, std::size_t>> held_ranges_;
  std::uint64_t held_bytes_ = 0;
  bool hold_next_ = false;          // before_write asked that the write it saw be held
  std::optional<JournalEntry> lock_write_;  // a one-sector write of table.lock, for hold() to decide
  std::error_code failed_;          // a held write that failed where nobody could be told
};

/// Whether `dir` holds a journal of a flush that has not committed.
bool journal_hot(const std::filesystem::path& dir);

/// The journal file of the table directory `dir`.
std::filesystem::path journal_path(const std::filesystem::path& dir);

/// Rolls back the journal of `dir` when there is one: the caller holds the
/// table's write lock, so its writer is gone.  `lock_fd` is the descriptor of
/// the attached table.lock (-1: none), through which its bytes go back.  A
/// file that cannot be restored keeps the journal.  Errors: FileIoError.
Result<void, FileIoError> roll_back_journal(const std::filesystem::path& dir, int lock_fd);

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
/// otherwise fails.  Returns true (read lock held for one holder, counted:
/// the caller lets go through LockFile::let_go(false)), false (gave up waiting)
/// or an error: a lock failure of the table (LockFileError::of_table), or
/// HalfWritten.
Result<bool, LockFileError> acquire_read_lock(const std::filesystem::path& dir, LockFile& file,
                                              std::uint32_t nattempts);

}  // namespace qv::journal
