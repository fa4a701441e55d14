// The rollback journal of a flush: its writer (the Journal, told of the
// flush's writes by the flush's writer, that holds overwrites back until
// their old bytes are synced), its reader, the rollback, and the recovery of
// a journal whose writer is gone.  The byte layout is in layout.h.
#include "journal/journal.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>

#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "datafile/release.h"
#include "lockfile/layout.h"
#include "lockfile/lock_file.h"
#include "lockfile/lock_mode.h"
#include "lockfile/sync_data.h"
#include "lockfile/writer_slot.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv::journal {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> salt_count{0};

// Writes held back past this many bytes are done at once, journal synced
// first: a bound on the memory a large step holds.
constexpr std::uint64_t kHeldBytesLimit = std::uint64_t{16} << 20;
// A write this large is done at once after a sync of the journal rather
// than copied to wait for the next one: the sync costs less than writing
// it, and a copy would hold the written bytes twice.
constexpr std::uint64_t kHeldWriteCopyLimit = std::uint64_t{1} << 20;

// The cut-back zeroes and compares the journal's head in pieces of this size.
constexpr std::uint64_t kCutChunkBytes = std::uint64_t{64} << 10;

// A committed journal longer than this is replaced by a new head rather
// than cut (cut_back).
constexpr std::uint64_t kReplaceJournalFrom = std::uint64_t{8} << 20;

std::error_code put(int fd, std::uint64_t at, std::initializer_list<std::span<const std::uint8_t>> pieces,
                    datafile::OpRecorder* recorder = nullptr) {
  auto written = datafile::write_parts(fd, at, std::span(pieces.begin(), pieces.size()), datafile::Writeback::Start,
                                       recorder);
  return written ? std::error_code() : written.error();
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A table file the journal guards or a rollback may remove: table.* and the
// staged or temporary siblings of table files.
bool table_file(const std::string& name) {
  return name.rfind("table.", 0) == 0 || name.rfind(".table.", 0) == 0;
}

// A file a flush keeps a replaced file under until its commit
// (before_replace): the journal's name, the keep suffix and a number.
bool is_keep_name(const std::string& name) {
  const std::string prefix = std::string(kJournalName) + kKeepSuffix;
  return name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// A journaled file opened to restore or compare it.  table.lock is used
// through `lock_fd`, the descriptor this process holds it open with: closing
// a second descriptor of it would end this process's record locks.
struct EntryFile {
  datafile::UniqueFd owned;
  int fd = -1;
};

Result<EntryFile, std::error_code> entry_file(const fs::path& dir, const std::string& name, int flags,
                                              int lock_fd) {
  EntryFile file;
  if (name == "table.lock") {
    if (lock_fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    file.fd = lock_fd;
    return file;
  }
  QV_ASSIGN_OR_RETURN(file.owned, datafile::open_file(dir / name, flags));
  file.fd = file.owned.get();
  return file;
}

std::error_code restore_entries(const fs::path& dir, const std::vector<JournalEntry>& entries, int lock_fd,
                                int journal = -1);

// The entry that lists the directory's names at the start of a flush.
JournalEntry listing_entry(const std::set<std::string>& listing) {
  std::string names;
  for (const std::string& n : listing) names += n + '\n';
  return {EntryKind::Listing, {}, 0, std::vector<std::uint8_t>(names.begin(), names.end())};
}

}  // namespace

Journal::Journal(fs::path dir, datafile::OpRecorder* recorder) : dir_(std::move(dir)), recorder_(recorder) {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    listing_.insert(it->path().filename().string());
  }
  // Old files kept under a link by a flush that was stopped after its commit
  // point, before it let them go: no cold journal names them any more (a
  // hot one is rolled back before a flush starts, and while one is still
  // there its keeps stay).
  if (std::none_of(listing_.begin(), listing_.end(), is_keep_name) || journal_hot(dir_)) return;
  for (auto it = listing_.begin(); it != listing_.end();) {
    if (is_keep_name(*it) && datafile::remove_file_later(dir_ / *it, recorder_)) {
      it = listing_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> Journal::in_dir(int fd, const datafile::FileSize& id) {
  if (auto known = names_.find({id.dev, id.ino}); known != names_.end()) return known->second;
  // The name the system gives the open file, checked against the entry of
  // that name in the journal's directory (reached through its descriptor):
  // the file is that entry only when both are one inode.  The path the
  // name came with says nothing: the directory may have been renamed, and
  // another made at its old path, between the two looks.
  const std::optional<fs::path> real = datafile::fd_path(fd);
  if (!real || !real->has_filename()) return std::nullopt;
  const std::string name = real->filename().string();
  const auto entry = datafile::path_status(dir_ / name);
  if (!entry || entry->dev != id.dev || entry->ino != id.ino) return std::nullopt;
  names_.emplace(std::pair(id.dev, id.ino), name);
  return name;
}

Journal::~Journal() {
  if (done_) return;
  // Writes held back never reached the files: nothing of them to undo.
  held_.clear();
  held_ranges_.clear();
  // The entries kept back never reached the journal file: the old lengths of
  // files only appended to (or made) past their old end, and a record of
  // table.lock written at once.  A failed flush puts them back from here, so
  // that no file keeps the bytes it appended (a write stopped at the
  // file-size limit would leave the file grown to that limit).  Without a
  // journal file, the listing taken at the start says which files the flush
  // made.  A flush that wrote nothing leaves the directory alone.
  std::vector<JournalEntry> unwritten;
  if (!file_.valid() && (!names_.empty() || new_name_)) unwritten.push_back(listing_entry(listing_));
  unwritten.insert(unwritten.end(), pending_.begin(), pending_.end());
  if (!unwritten.empty()) (void)restore_entries(dir_, unwritten, lock_fd_);
  if (!file_.valid()) return;
  file_.reset();
  (void)roll_back_journal(dir_, lock_fd_);
}

bool Journal::watched(const fs::path& path) const {
  return path.parent_path() == dir_ && listing_.count(path.filename().string()) != 0 &&
         path.filename() != kJournalName;
}

std::error_code Journal::open_journal() {
  if (file_.valid()) return {};
  // The journal file stays between flushes, cleared and cut back to a head
  // of zeros at each commit: overwriting a file within its length syncs far
  // faster than creating or extending one.  Entries of an earlier flush that
  // remain past the end (a cut-back a crash stopped) carry another salt and
  // end the replay.
  const fs::path path = dir_ / kJournalName;
  const bool existed = datafile::file_stamp(path).has_value();
  auto opened = datafile::open_file(path, O_RDWR | O_CREAT, 0666, recorder_);
  if (!opened) return opened.error();
  file_ = std::move(*opened);
  // A journal this flush creates is found after a power cut only once its
  // name is on disk: the directory is synced with its first sync.
  dir_unsynced_ = !existed;
  salt_ = (static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           std::random_device{}() ^ ++salt_count) |
          kChecksummed | kWordChecksum;
  ByteWriter head(/*little_endian=*/true);
  head.put_bytes(kMagic);
  head.put<std::uint32_t>(salt_);
  if (std::error_code e = put(file_.get(), kMagicAt, {head.bytes()}, recorder_)) return e;
  end_ = kEntriesAt;
  return append(listing_entry(listing_));
}

std::error_code Journal::append(const JournalEntry& entry) {
  if (std::error_code e = open_journal()) return e;
  ByteWriter head(/*little_endian=*/true);
  head.put<std::uint8_t>(static_cast<std::uint8_t>(entry.kind));
  head.put<std::uint32_t>(static_cast<std::uint32_t>(entry.name.size()));
  head.put_bytes(as_bytes(entry.name));
  head.put<std::uint64_t>(entry.position);
  head.put<std::uint64_t>(entry.payload.size());
  ByteWriter tail(/*little_endian=*/true);
  EntryHash hash(/*words=*/true);
  hash.add(head.bytes());
  hash.add(entry.payload);
  tail.put<std::uint32_t>(kEntryEnd ^ salt_ ^ hash.value());
  if (std::error_code e = put(file_.get(), end_, {head.bytes(), entry.payload, tail.bytes()}, recorder_)) return e;
  end_ += head.bytes().size() + entry.payload.size() + tail.bytes().size();
  unsynced_ = true;
  return {};
}

std::error_code Journal::append_pending() {
  for (const JournalEntry& entry : pending_) {
    if (std::error_code e = append(entry)) return e;
  }
  pending_.clear();
  return {};
}

std::error_code Journal::sync_journal() {
  if (!unsynced_) return {};
  if (auto synced = datafile::sync_data(file_.get(), recorder_); !synced) return synced.error();
  unsynced_ = false;
  for (auto& [name, ranges] : copied_) ranges.synced = ranges.all;
  if (dir_unsynced_) {
    datafile::sync_dir(dir_, recorder_);
    dir_unsynced_ = false;
  }
  return {};
}

std::error_code Journal::note_write(int fd, WrittenFile& file) {
  auto now = datafile::file_size(fd);
  if (!now) return now.error();
  file.now = *now;
  const std::optional<std::string> found = in_dir(fd, *now);
  if (!found) return {};
  const fs::path path = dir_ / *found;
  if (*found == "table.lock") {
    lock_fd_ = fd;  // the lock file's own descriptor; its writer syncs it
  } else if (*found != kJournalName) {
    written_.insert(*found);
  }
  if (!watched(path)) return {};
  const std::string& name = *found;
  const auto [known, first] = sized_.emplace(name, now->size);
  if (first) pending_.push_back({EntryKind::OldLength, name, known->second, {}});
  // Bytes past the old end need no copy and no journal of their own: the
  // old table never reads them, and a rollback cuts the file back to that
  // end, also when this flush itself wrote or extended the file past it.
  file.old_size = std::min(known->second, now->size);
  file.watched_name = name;
  return {};
}

Result<JournalEntry, std::error_code> Journal::old_bytes(int fd, const WrittenFile& file, std::uint64_t offset,
                                                         std::uint64_t len) const {
  std::vector<std::uint8_t> old(static_cast<std::size_t>(std::min(len, file.old_size - offset)));
  QV_ASSIGN_OR_RETURN(const std::uint64_t got, datafile::read_at(fd, offset, old));
  old.resize(static_cast<std::size_t>(got));
  return JournalEntry{EntryKind::OldBytes, *file.watched_name, offset, std::move(old)};
}

std::error_code Journal::copy_old(int fd, const WrittenFile& file, std::uint64_t offset, std::uint64_t len) {
  if (std::error_code e = append_pending()) return e;
  // The old bytes go to the journal a stretch at a time, so that patching
  // a large part of a file in place holds one stretch of its old bytes,
  // not all of them.
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 20;
  std::uint64_t done = 0;
  while (done < len) {
    auto entry = old_bytes(fd, file, offset + done, std::min(kStretch, len - done));
    if (!entry) return entry.error();
    if (entry->payload.empty()) break;  // the file ends here
    if (std::error_code e = append(*entry)) return e;
    done += entry->payload.size();
  }
  copied_[*file.watched_name].all.add(offset, offset + done);
  return {};
}

std::error_code Journal::copy_ahead(int fd, std::uint64_t offset, std::uint64_t len) {
  WrittenFile file;
  if (std::error_code e = note_write(fd, file)) return e;
  if (!file.watched_name || offset >= file.old_size) return {};
  const std::uint64_t n = std::min(len, file.old_size - offset);
  if (copied(*file.watched_name, offset, offset + n, /*synced_only=*/false)) return {};
  return copy_old(fd, file, offset, n);
}

void Journal::RangeUnion::add(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  // Merged with every range it touches or overlaps.
  auto it = ranges_.upper_bound(from);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= from) {
      from = before->first;
      to = std::max(to, before->second);
      it = ranges_.erase(before);
    }
  }
  while (it != ranges_.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(from, to);
}

bool Journal::RangeUnion::covers(std::uint64_t from, std::uint64_t to) const {
  if (from >= to) return true;
  auto it = ranges_.upper_bound(from);
  if (it == ranges_.begin()) return false;
  --it;
  return it->second >= to;
}

bool Journal::RangeUnion::overlaps(std::uint64_t from, std::uint64_t to) const {
  if (from >= to) return false;
  auto it = ranges_.lower_bound(to);  // the first range that starts at or past `to`
  if (it == ranges_.begin()) return false;
  return std::prev(it)->second > from;
}

bool Journal::copied(const std::string& name, std::uint64_t from, std::uint64_t to, bool synced_only) const {
  auto it = copied_.find(name);
  if (it == copied_.end()) return from >= to;
  return (synced_only ? it->second.synced : it->second.all).covers(from, to);
}

bool Journal::holds(const datafile::FileSize& id, std::uint64_t offset, std::uint64_t len) const {
  auto it = held_ranges_.find(std::pair(id.dev, id.ino));
  if (it == held_ranges_.end() || it->second.second == 0) return false;
  if (len == UINT64_MAX) return true;
  const std::uint64_t end = len > UINT64_MAX - offset ? UINT64_MAX : offset + len;
  return it->second.first.overlaps(offset, end);
}

std::error_code Journal::before_unreferenced_write(int fd, std::uint64_t offset, std::uint64_t len) {
  // Nothing the old table reaches changes: the write needs no copy; held
  // back only to keep its order after a held write of the same bytes.
  WrittenFile file;
  if (std::error_code e = note_write(fd, file)) return e;
  hold_next_ = holds(file.now, offset, len);
  return {};
}

std::error_code Journal::before_write(int fd, std::uint64_t offset, std::uint64_t len) {
  WrittenFile file;
  if (std::error_code e = note_write(fd, file)) return e;
  hold_next_ = holds(file.now, offset, len);
  if (!file.watched_name || offset >= file.old_size || len == 0) return {};
  // Bytes whose old state the journal holds already: on disk, the write
  // needs no entry and no wait; still in the batch, it waits with it.
  const std::uint64_t copy_end = std::min(offset + len, file.old_size);
  if (copied(*file.watched_name, offset, copy_end, /*synced_only=*/true)) return {};
  if (copied(*file.watched_name, offset, copy_end, /*synced_only=*/false)) {
    hold_next_ = true;
    return {};
  }
  // A write of table.lock inside one sector, which neither a kill nor a
  // power cut tears, is decided by hold(), which sees the new bytes.
  const bool one_sector = offset / kSectorBytes == (offset + len - 1) / kSectorBytes;
  if (*file.watched_name == "table.lock" && one_sector) {
    auto entry = old_bytes(fd, file, offset, len);
    if (!entry) return entry.error();
    lock_write_ = std::move(*entry);
    return {};
  }
  if (std::error_code e = copy_old(fd, file, offset, len)) return e;
  hold_next_ = true;
  return {};
}

namespace {

// Whether `parts`, written at `offset` of table.lock (open as `fd`), replace
// its synchronisation record by one of the same row and column counts.
bool same_counts(int fd, std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
  if (offset != lockfile::kSyncLengthAt) return false;
  std::vector<std::uint8_t> now;
  for (const auto& p : parts) now.insert(now.end(), p.begin(), p.end());
  auto record = [](std::span<const std::uint8_t> bytes) -> std::optional<TableSyncData> {
    ByteReader in(bytes, /*little_endian=*/false);
    auto length = in.get<std::uint32_t>();
    if (!length) return std::nullopt;
    auto blob = in.bytes(*length);
    if (!blob) return std::nullopt;
    auto parsed = TableSyncData::parse(*blob);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  };
  const std::optional<TableSyncData> next = record(now);
  std::array<std::uint8_t, 4> word{};
  auto got = datafile::read_at(fd, lockfile::kSyncLengthAt, word);
  if (!next || !got || *got != word.size()) return false;
  const std::uint32_t old_length = load<std::uint32_t>(word.data(), /*little_endian=*/false);
  // The old length is bounded by the sector the record lies in.
  if (old_length > kSectorBytes) return false;
  std::vector<std::uint8_t> old(4 + old_length);
  auto read = datafile::read_at(fd, lockfile::kSyncLengthAt, old);
  if (!read || *read != old.size()) return false;
  const std::optional<TableSyncData> before = record(old);
  return before && before->nrrow == next->nrrow && before->ncolumn == next->ncolumn;
}

}  // namespace

bool Journal::hold(int fd, std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
  if (lock_write_) {
    JournalEntry old = std::move(*lock_write_);
    lock_write_.reset();
    // The synchronisation record alone (an empty flush) opens no journal;
    // nor does a record that changes only its counters, which mean nothing
    // once the flush is rolled back (readers reread a table whose counter
    // moved).  Either is written at once; its old bytes join the journal
    // that a later overwrite opens, so that a rollback puts them back.
    if (!file_.valid() || same_counts(fd, offset, parts)) {
      pending_.push_back(std::move(old));
    } else {
      std::error_code e = append_pending();
      if (!e) e = append(old);
      if (e) {
        keep_failure(e);
        return true;  // not written: the failure fails the flush
      }
      hold_next_ = true;
    }
  }
  if (!hold_next_) return false;
  hold_next_ = false;
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (total >= kHeldWriteCopyLimit) {
    // A large write is not copied to be held back: the journal, its old
    // bytes among it, is synced now, the writes held before it go first,
    // and it is written at once after them.
    if (failed_) return true;
    const std::error_code e = held_.empty() ? keep_failure(sync_journal()) : settle_all();
    return static_cast<bool>(e);  // not written on a failure: it fails the flush
  }
  auto id = datafile::file_size(fd);
  if (!id) {
    // Unknown identity: the journal is synced and the write done at once.
    if (std::error_code e = settle_all()) keep_failure(e);
    return false;
  }
  HeldWrite held{fd, id->dev, id->ino, offset, {}};
  for (const auto& p : parts) held.bytes.insert(held.bytes.end(), p.begin(), p.end());
  held_bytes_ += held.bytes.size();
  auto& [ranges, count] = held_ranges_[std::pair(held.dev, held.ino)];
  ranges.add(held.offset, held.offset + held.bytes.size());
  ++count;
  held_.push_back(std::move(held));
  if (held_bytes_ >= kHeldBytesLimit) (void)settle_all();
  return true;
}

std::error_code Journal::before_set_length(int fd, std::uint64_t length) {
  hold_next_ = false;
  WrittenFile file;
  if (std::error_code e = note_write(fd, file)) return e;
  if (file.watched_name && length < file.old_size && !copied(*file.watched_name, length, file.old_size, false)) {
    if (std::error_code e = copy_old(fd, file, length, file.old_size - length)) return e;
  }
  // The length changes after the writes before it, and after the old
  // bytes it cuts off are on disk.
  return settle_all();
}

std::error_code Journal::keep_failure(std::error_code e) {
  if (e && !failed_) failed_ = e;
  return e;
}

std::error_code Journal::settle(int fd, std::uint64_t offset, std::uint64_t len) {
  if (failed_) return failed_;
  if (held_.empty()) return {};
  auto id = datafile::file_size(fd);
  if (!id || !holds(*id, offset, len)) return {};
  return settle_all();
}

std::error_code Journal::settle_all() {
  if (failed_) return failed_;
  if (held_.empty()) return {};
  // One sync of the journal for every entry written since the last: then
  // the overwrites they guard, in their order.
  if (std::error_code e = sync_journal()) return keep_failure(e);
  std::vector<HeldWrite> held = std::move(held_);
  held_.clear();
  held_ranges_.clear();
  held_bytes_ = 0;
  for (const HeldWrite& h : held) {
    if (std::error_code e = put(h.fd, h.offset, {h.bytes}, recorder_)) return keep_failure(e);
  }
  return {};
}

std::error_code Journal::before_replace(const fs::path& path) {
  if (std::error_code e = settle_all()) return e;
  // Names change: the file at `path` and the one renamed over it are
  // looked up again.
  names_.clear();
  if (!watched(path)) return {};
  const std::string name = path.filename().string();
  // Even a full rewrite, which switches to new files by the rename of
  // table.dat, keeps the old table.dat: the synchronisation record written
  // after it must go back with it.
  if (!kept_.insert(name).second) return {};
  const fs::path keep = dir_ / fmt::format("{}{}{}", kJournalName, kKeepSuffix, keeps_.size());
  // The journal's own name goes to disk with the link's, below.
  if (std::error_code e = open_journal()) return e;
  // A keep left by a flush killed after its commit is stale.
  (void)datafile::remove_file(keep, recorder_);
  if (auto linked = datafile::link_file(path, keep, recorder_); !linked) {
    if (linked.error() == std::errc::no_such_file_or_directory) return {};
    return linked.error();
  }
  keeps_.push_back(keep);
  // The link is on disk before the entry that names it is: until the
  // directory is synced, the disk may still hold under the keep's name
  // what an earlier flush kept there (its removal after that flush's
  // commit is not synced), and a rollback would rename that file over
  // this one.
  datafile::sync_dir(dir_, recorder_);
  dir_unsynced_ = false;
  const std::string keep_name = keep.filename().string();
  if (std::error_code e = append_pending()) return e;
  if (std::error_code e = append({EntryKind::Kept, name, 0, std::vector<std::uint8_t>(keep_name.begin(), keep_name.end())})) {
    return e;
  }
  // The entry is on disk before the rename.
  return sync_journal();
}

void Journal::defer_remove(const fs::path& path) { deferred_.push_back(path); }

Result<void, FileIoError> Journal::commit() {
  if (done_) return {};
  const fs::path journal_path = dir_ / kJournalName;
  if (std::error_code e = settle_all()) return FileIoError(journal_path, e);
  // The files written in place reach the disk before the commit point, so
  // that after a power loss either the journal still holds the old bytes or
  // the new ones are durable.  One sync per file changed; the record in
  // table.lock was synced by its writer when it mattered.  A failure
  // leaves the journal to roll the flush back.
  bool created = new_name_;
  for (const std::string& name : written_) {
    created = created || listing_.count(name) == 0;
    const fs::path path = dir_ / name;
    auto fd = datafile::open_file(path, O_RDONLY);
    // A temporary file renamed since: write_atomic synced it.
    if (!fd && fd.error() == std::errc::no_such_file_or_directory) continue;
    if (!fd) return FileIoError(path, fd.error());
    if (auto synced = datafile::sync_data(fd->get(), recorder_); !synced) return FileIoError(path, synced.error());
  }
  if (created) datafile::sync_dir(dir_, recorder_);
  done_ = true;
  if (file_.valid()) {
    // Clearing the journal's magic and salt is the commit point, synced so
    // that it stays.  The entries behind them stay as they were: without the
    // magic nothing reads them, and the next flush's entries carry another
    // salt, so that a stale entry past their end ends the replay.  The length
    // is kept, so that no metadata changes.
    const std::array<std::uint8_t, kClearedBytes> cleared{};
    std::error_code e = put(file_.get(), kMagicAt, {cleared}, recorder_);
    if (!e) {
      if (auto synced = datafile::sync_data(file_.get(), recorder_); !synced) e = synced.error();
    }
    // The flush is durable whatever the cut-back meets: a failure there
    // leaves old bytes behind a cold head, which the next commit cuts.
    if (!e) (void)cut_back();
    datafile::close_later(std::move(file_));
    if (e) return FileIoError(journal_path, e);
  }
  // The files replaced go, but the flush does not wait for their pages and
  // blocks to be freed (release.h).
  for (const fs::path& p : deferred_) (void)datafile::remove_file_later(p, recorder_);
  for (const fs::path& p : keeps_) (void)datafile::remove_file_later(p, recorder_);
  return {};
}

std::error_code Journal::cut_back() {
  // Runs after the commit point only: the cleared magic is on disk, so no
  // state of what follows is ever replayed, and a crash at any instant of
  // it leaves the table new and the journal cold.  (Entries cut or zeroed
  // under a magic not yet durable could be replayed in part after a power
  // cut: a prefix of them rolled back, a mix of the old table and the new
  // one.)  Nothing here is synced; a crash before its bytes reach the disk
  // leaves old bytes behind the cold head, which the next commit cuts.
  const fs::path path = dir_ / kJournalName;
  auto size = datafile::file_size(file_.get());
  if (!size) return size.error();
  if (size->size > kReplaceJournalFrom) {
    // Cutting a long journal frees its pages and blocks before the cut
    // returns.  A new head of zeros is put in its place instead (unsynced:
    // the old journal is cold on disk, and so is either file a crash
    // leaves), and the old file let go off the caller's path when commit()
    // closes it.
    const std::vector<std::uint8_t> head(static_cast<std::size_t>(kKeptBytes), 0);
    auto replaced = datafile::write_atomic(path, head, datafile::Durability::Unsynced, recorder_);
    if (!replaced) return replaced.error();
    // The new name is on disk before any later flush writes in place under
    // it: the next flush syncs the journal file it opens, not the
    // directory, and were the rename lost, its entries would lie in a file
    // no name on disk reaches while its overwrites stand.
    datafile::sync_dir(dir_, recorder_);
    return {};
  }
  const std::uint64_t kept = std::min(size->size, kKeptBytes);
  if (size->size > kept) {
    if (auto cut = datafile::set_length(file_.get(), path, kept, recorder_); !cut) return cut.error().error;
  }
  // The head keeps its length and its blocks, so that the next flush's
  // entries overwrite it and their sync changes no metadata; its bytes go.
  // What this flush wrote is zeroed at once; the rest of the head is zero
  // unless a writer stopped between its commit and its cut-back (or an older
  // writer kept its entries), so it is read and zeroed only where it is not.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(kept, kCutChunkBytes)), 0);
  std::vector<std::uint8_t> seen(zeros.size());
  const std::uint64_t written = std::min(std::max(end_, kClearedBytes), kept);
  for (std::uint64_t at = kClearedBytes; at < kept;) {
    const std::uint64_t n = std::min<std::uint64_t>(kept - at, zeros.size());
    const std::span<const std::uint8_t> chunk(zeros.data(), static_cast<std::size_t>(n));
    // A chunk that holds bytes this flush wrote is zeroed without a look.
    bool clean = false;
    if (at >= written) {
      auto got = datafile::read_at(file_.get(), at, std::span(seen.data(), static_cast<std::size_t>(n)));
      if (!got) return got.error();
      clean = *got == n && std::equal(chunk.begin(), chunk.end(), seen.begin());
    }
    if (!clean) {
      if (std::error_code e = put(file_.get(), at, {chunk}, recorder_)) return e;
    }
    at += n;
  }
  return {};
}

fs::path journal_path(const fs::path& dir) { return dir / kJournalName; }

bool journal_hot(const fs::path& dir) {
  // Asked before and after every read of a handle that reads without a
  // lock: one open, one read and one close.  Non-blocking, so that a FIFO
  // under the name never waits (its read fails, as a directory's does).
  auto fd = datafile::open_file(dir / kJournalName, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  std::array<std::uint8_t, kMagic.size()> head{};
  auto got = datafile::read_at(fd->get(), kMagicAt, head);
  return got && *got == head.size() && head == kMagic;
}

namespace {

// Reads a journal file front to back through a buffer of bounded size,
// hashing what it takes: a rollback holds the entries' old bytes one
// stretch at a time, however large the flush was.
class JournalCursor {
 public:
  JournalCursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t remaining() const { return size_ - pos_; }
  EntryHash hash{false};

  // The next `n` bytes into `out` (null: skipped), hashed; false past the
  // end or on a failed read.
  bool take(std::uint8_t* out, std::uint64_t n) {
    if (n > remaining()) return false;
    while (n > 0) {
      if (pos_ >= buf_at_ + buf_.size() || pos_ < buf_at_) {
        buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, remaining())));
        auto got = datafile::read_at(fd_, pos_, buf_);
        if (!got || *got != buf_.size()) return false;
        buf_at_ = pos_;
      }
      const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(pos_ - buf_at_);
      const std::uint64_t k = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(buf_.end() - from));
      const std::span<const std::uint8_t> piece(&*from, static_cast<std::size_t>(k));
      hash.add(piece);
      if (out != nullptr) {
        std::copy(piece.begin(), piece.end(), out);
        out += k;
      }
      pos_ += k;
      n -= k;
    }
    return true;
  }
  template <class T>
  std::optional<T> get() {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    if (!take(bytes.data(), bytes.size())) return std::nullopt;
    return load<T>(bytes.data(), /*little_endian=*/true);
  }

 private:
  static constexpr std::uint64_t kBufferBytes = std::uint64_t{1} << 20;
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t buf_at_ = 0;
  std::vector<std::uint8_t> buf_;
};

// A name a journal entry may act on: a table file of the directory itself,
// never a path out of it, nor the journal, which the rollback removes.
bool entry_name_ok(const std::string& name) {
  return table_file(name) && name.find('/') == std::string::npos && name != kJournalName;
}

// The complete entries of a hot journal, in order, and the journal file
// open for their old bytes, which are left there (JournalEntry::payload_at);
// none when it holds no unfinished flush.  A torn entry was never followed
// by the change it guards: reading stops there.
struct ReadJournal {
  std::vector<JournalEntry> entries;
  datafile::UniqueFd file;
};

Result<std::optional<ReadJournal>, FileIoError> read_entries(const fs::path& dir) {
  const fs::path journal = dir / kJournalName;
  if (!journal_hot(dir)) return std::optional<ReadJournal>();
  auto fd = datafile::open_read(journal);
  if (!fd) return FileIoError(journal, fd.error());
  auto size = datafile::file_size(fd->get());
  if (!size) return FileIoError(journal, size.error());
  ReadJournal read;
  JournalCursor in(fd->get(), size->size);
  std::array<std::uint8_t, kMagic.size()> magic{};
  const bool valid = in.take(magic.data(), magic.size()) && magic == kMagic;
  auto salt = in.get<std::uint32_t>();
  if (!valid || !salt) return std::optional<ReadJournal>(std::move(read));
  const bool checksummed = (*salt & kChecksummed) != 0;
  while (in.remaining() > 0) {
    in.hash = EntryHash((*salt & kWordChecksum) != 0);
    auto kind = in.get<std::uint8_t>();
    auto name_len = in.get<std::uint32_t>();
    // Lengths come from the file: bounded by the bytes left before use.
    if (!kind || !name_len || *name_len > in.remaining()) break;
    std::string name(static_cast<std::size_t>(*name_len), '\0');
    if (!in.take(reinterpret_cast<std::uint8_t*>(name.data()), name.size())) break;
    auto position = in.get<std::uint64_t>();
    auto payload_len = in.get<std::uint64_t>();
    if (!position || !payload_len || *payload_len > in.remaining()) break;
    JournalEntry entry{static_cast<EntryKind>(*kind), std::move(name), *position, {}};
    if (entry.kind == EntryKind::OldBytes) {
      // Left in the journal until it is put back.
      entry.payload_at = in.pos();
      entry.payload_len = *payload_len;
      if (!in.take(nullptr, *payload_len)) break;
    } else {
      entry.payload.resize(static_cast<std::size_t>(*payload_len));
      if (!in.take(entry.payload.data(), entry.payload.size())) break;
    }
    const std::uint32_t sum = checksummed ? in.hash.value() : 0;
    auto end = in.get<std::uint32_t>();
    if (!end || *end != (kEntryEnd ^ *salt ^ sum)) break;
    const bool acts_on_name = entry.kind != EntryKind::Listing;
    if (acts_on_name && !entry_name_ok(entry.name)) continue;  // never outside the table's files
    if (entry.kind == EntryKind::Kept && !is_keep_name(std::string(entry.payload.begin(), entry.payload.end()))) {
      continue;
    }
    read.entries.push_back(std::move(entry));
  }
  read.file = std::move(*fd);
  return std::optional<ReadJournal>(std::move(read));
}

// Calls fn(offset in the file, bytes) for the old bytes of an OldBytes
// entry, a stretch at a time: from memory, or from the journal file
// `journal` where they were left.  False when the journal cannot be read.
template <class Fn>
bool for_each_old_stretch(const JournalEntry& e, int journal, Fn&& fn) {
  if (e.payload_len == 0) return fn(e.position, std::span<const std::uint8_t>(e.payload));
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kStretch, e.payload_len)));
  for (std::uint64_t done = 0; done < e.payload_len;) {
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), e.payload_len - done);
    const std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(n));
    auto got = datafile::read_at(journal, e.payload_at + done, piece);
    if (!got || *got != n) return false;
    if (!fn(e.position + done, std::span<const std::uint8_t>(piece))) return false;
    done += n;
  }
  return true;
}

}  // namespace

namespace {

// Puts back what `entries` record, the last first (old bytes, old lengths,
// files kept under a link) and, when they hold the listing of the directory,
// removes the table files it did not hold.  Old bytes left in the journal
// file are read from `journal`.  Returns the first failure; the rest is
// restored all the same.
std::error_code restore_entries(const fs::path& dir, const std::vector<JournalEntry>& entries, int lock_fd,
                                int journal) {
  std::error_code failed;
  auto note = [&](std::error_code e) {
    if (e && e != std::errc::no_such_file_or_directory && !failed) failed = e;
  };
  // Each file is opened once and synced once, after every entry of it is
  // put back: a journal of many small overwrites is restored at the cost of
  // its writes, not of a sync per entry.
  std::map<std::string, Result<EntryFile, std::error_code>> files;
  auto file_of = [&](const std::string& name) -> EntryFile* {
    auto it = files.find(name);
    if (it == files.end()) it = files.emplace(name, entry_file(dir, name, O_WRONLY, lock_fd)).first;
    if (!it->second) {
      note(it->second.error());
      return nullptr;
    }
    return &*it->second;
  };
  auto sync_all = [&] {
    for (auto& [name, file] : files) {
      if (!file) continue;
      if (auto synced = datafile::sync_fd(file->fd); !synced) note(synced.error());
    }
    files.clear();
  };
  std::optional<std::set<std::string>> listing;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const fs::path path = dir / it->name;
    if (it->kind == EntryKind::OldBytes) {
      EntryFile* file = file_of(it->name);
      if (file == nullptr) continue;
      const bool read = for_each_old_stretch(*it, journal, [&](std::uint64_t at, std::span<const std::uint8_t> old) {
        if (auto put_back = datafile::write_all_at(file->fd, at, old); !put_back) note(put_back.error());
        return true;
      });
      if (!read) note(std::make_error_code(std::errc::io_error));
    } else if (it->kind == EntryKind::OldLength) {
      EntryFile* file = file_of(it->name);
      if (file == nullptr) continue;
      if (auto cut = datafile::set_length(file->fd, path, it->position); !cut) note(cut.error().error);
    } else if (it->kind == EntryKind::Kept) {
      // The file renamed back is another inode than the one open under its
      // name: what was written to that one is synced first, and it is opened
      // anew should an earlier entry name it.
      if (auto open = files.find(it->name); open != files.end()) {
        if (open->second) {
          if (auto synced = datafile::sync_fd(open->second->fd); !synced) note(synced.error());
        }
        files.erase(open);
      }
      const fs::path keep = dir / std::string(it->payload.begin(), it->payload.end());
      if (auto renamed = datafile::rename_file(keep, path); !renamed) note(renamed.error());
    } else if (it->kind == EntryKind::Listing) {
      listing.emplace();
      std::string names(it->payload.begin(), it->payload.end());
      std::size_t from = 0;
      for (std::size_t nl = names.find('\n'); nl != std::string::npos; nl = names.find('\n', from)) {
        listing->insert(names.substr(from, nl - from));
        from = nl + 1;
      }
    }
  }
  sync_all();
  if (listing) {
    // Files the flush created go; the journal's own files last.
    std::error_code ec;
    std::vector<fs::path> extra;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!table_file(name) || name == kJournalName || name == "table.lock") continue;
      if (listing->count(name) != 0 || !it->is_regular_file(ec)) continue;
      extra.push_back(it->path());
    }
    for (const fs::path& p : extra) (void)datafile::remove_file(p);
  }
  datafile::sync_dir(dir);
  return failed;
}

}  // namespace

Result<void, FileIoError> roll_back_journal(const fs::path& dir, int lock_fd) {
  const fs::path journal = dir / kJournalName;
  QV_ASSIGN_OR_RETURN(std::optional<ReadJournal> read, read_entries(dir));
  if (!read) return {};
  // A restore that fails keeps the journal: removing it would leave the
  // table half written for good.
  if (std::error_code failed = restore_entries(dir, read->entries, lock_fd, read->file.get())) {
    return FileIoError(journal, failed);
  }
  read->file.reset();
  if (auto removed = datafile::remove_file(journal); !removed) return FileIoError(journal, removed.error());
  datafile::sync_dir(dir);
  return {};
}

bool journal_matches_disk(const fs::path& dir, int lock_fd) {
  auto read = read_entries(dir);
  if (!read) return false;
  if (!*read) return true;
  const int journal = (*read)->file.get();
  for (const JournalEntry& e : (*read)->entries) {
    const fs::path path = dir / e.name;
    if (e.kind == EntryKind::OldBytes) {
      auto file = entry_file(dir, e.name, O_RDONLY, lock_fd);
      if (!file) return false;
      std::vector<std::uint8_t> now;
      const bool same = for_each_old_stretch(e, journal, [&](std::uint64_t at, std::span<const std::uint8_t> old) {
        now.resize(old.size());
        auto got = datafile::read_at(file->fd, at, now);
        return got && *got == now.size() && std::equal(now.begin(), now.end(), old.begin());
      });
      if (!same) return false;
    } else if (e.kind == EntryKind::OldLength) {
      // Bytes appended past the old end are never read by the old table.
      const std::optional<datafile::FileStamp> stamp = datafile::file_stamp(path);
      if (!stamp || stamp->size < e.position) return false;
    } else if (e.kind == EntryKind::Kept) {
      const std::optional<datafile::FileStamp> now = datafile::file_stamp(path);
      const std::optional<datafile::FileStamp> kept =
          datafile::file_stamp(dir / std::string(e.payload.begin(), e.payload.end()));
      if (!now || !kept || now->dev != kept->dev || now->ino != kept->ino) return false;
    }
  }
  return true;
}

Result<void, FileIoError> recover_abandoned_journal(const std::filesystem::path& dir) {
  // A writer of this process at work there: its journal is live.
  if (!journal_hot(dir) || lockfile::WriterSlot::in_use(dir)) return {};
  auto attached = lockfile::posix::attach(dir, 5, LockMode::Auto, /*create=*/false);
  if (!attached || !*attached) return {};
  lockfile::LockFileHandle handle = std::move(*attached);
  auto locked = handle->lock();
  if (!locked) return {};
  LockFile& file = **locked;
  // A lock this process holds already is its own store's business.
  if (file.no_lock_file() || file.write_locks_unavailable() || file.state() != LockState::None) return {};
  auto granted = file.take(true, 1);
  if (!granted || !*granted) return {};
  Result<void, FileIoError> rolled = roll_back_journal(dir, file.fd());
  (void)file.let_go(true);
  return rolled;
}

Result<bool, LockFileError> acquire_read_lock(const fs::path& dir, LockFile& file, std::uint32_t nattempts) {
  auto io = [&](const LockFileError& e) { return LockFileError::of_table(dir.string(), e); };
  const int lock_fd = file.no_lock_file() ? -1 : file.fd();
  // A write lock of this process: its own flush may be under way.
  // A writer of this process may be flushing without the lock (mode
  // nolock): its journal is live, not abandoned, and is not rolled back.
  if (file.state() == LockState::Write || file.no_lock_file() || lockfile::WriterSlot::in_use(dir)) {
    auto got = file.take(false, nattempts);
    if (!got) return io(got.error());
    return *got;
  }
  // A few rounds: a hot journal found under the read lock has lost its
  // writer, and another reader may hold the lock only for a moment.
  constexpr int kRounds = 2;
  for (int round = 0;; ++round) {
    if (journal_hot(dir) && !file.write_locks_unavailable()) {
      // The first try does not queue; later ones ask the holders to let go.
      // A caller that may not wait (one attempt) never queues.
      auto got = file.acquire(true, round == 0 || nattempts == 1 ? 1 : 2);
      if (!got) return io(got.error());
      if (*got) {
        Result<void, FileIoError> rolled = roll_back_journal(dir, lock_fd);
        // Down to the read lock asked for, without letting go in between
        // (the upgrade counted no writer: settling turns it back).
        file.count_holder(false);
        if (auto shared = file.settle(); !shared) {
          (void)file.let_go(false);
          return io(shared.error());
        }
        if (!rolled && !journal_matches_disk(dir, lock_fd)) {
          (void)file.let_go(false);
          return LockFileError::half_written(dir.string(), rolled.error().path.string(), rolled.error().error);
        }
        return true;
      }
    }
    auto got = file.take(false, nattempts);
    if (!got) return io(got.error());
    if (!*got) return false;
    if (!journal_hot(dir)) return true;
    if (round + 1 < kRounds && !file.write_locks_unavailable()) {
      (void)file.let_go(false);
      continue;
    }
    // Read what is there when the interrupted flush changed nothing yet.
    if (journal_matches_disk(dir, lock_fd)) return true;
    (void)file.let_go(false);
    return LockFileError::half_written(dir.string());
  }
}

}  // namespace qv::journal
