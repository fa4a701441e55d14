// Table directories as wholes (see dir_ops.h).
//
// Divided into: path text helpers; the recursive copy with its row-count
// rewrite; the deep-copy plan; the public operations.  The directory walks
// themselves (listing, file copies, the recursive removal) are datafile's
// (datafile/dirs.h).
#include "table/dir_ops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "aipsio/reader.h"
#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "datafile/interrupt.h"
#include "datafile/leftovers.h"
#include "journal/journal.h"
#include "journal/layout.h"
#include "flushgate/flushgate.h"
#include "lockfile/layout.h"
#include "lockfile/lock_file.h"
#include "lockfile/sync_data.h"
#include "lockfile/writer_slot.h"
#include "opendir/registry.h"
#include "table/store.h"
#include "table/table.h"
#include "table/table_dat.h"
#include "table/writable.h"
#include "util/format.h"
#include "util/quote.h"

namespace qv {

std::string TableDirError::message() const {
  switch (kind) {
    case Kind::NoTable: return fmt::format("Table {} does not exist", path);
    case Kind::Exists: return fmt::format("Table {} already exists", path);
    case Kind::TargetInside:
      return fmt::format("cannot copy {} into {}: the target lies inside the source", path, other);
    case Kind::RefOutside:
      return fmt::format("cannot copy {}: subtable reference {} leads outside {}", path, other,
                         detail);
    case Kind::CannotCreate: return fmt::format("cannot create {}: {}", quote_text(path), detail);
    case Kind::CannotRead: return fmt::format("cannot read {}: {}", quote_text(path), detail);
    case Kind::CannotCopyTo: return fmt::format("cannot copy to {}: {}", quote_text(path), detail);
    case Kind::CannotList: return detail;
    case Kind::CannotDelete: return fmt::format("cannot delete {}: {}", path, detail);
    case Kind::NoFreshDir: return detail;
    case Kind::HalfWritten:
      return fmt::format(
          "cannot copy {}: a flush that did not finish left the table half written, and it cannot be "
          "rolled back here (no write access, or another process holds the table's lock)",
          path);
    case Kind::Busy:
      return fmt::format(
          "cannot copy {}: another process is writing the table (flushing it) and did not let go of its lock "
          "within {} seconds",
          path, detail);
    case Kind::Unflushed:
      return fmt::format("cannot copy {}: the changes not yet written to {} could not be flushed first: {}",
                         path, other, detail);
    case Kind::Unsteady:
      return fmt::format("cannot copy {}: other processes flushed it while every try to copy it ran, for {} seconds",
                         path, detail);
  }
  return detail;
}

namespace table {

namespace {

namespace fs = std::filesystem;
using Kind = TableDirError::Kind;

// How long a copy is made again while other processes flush its tables.
constexpr std::chrono::seconds kSteadyWithin{5};

TableDirError dir_error(Kind kind, std::string path, std::string other = {},
                        std::string detail = {}) {
  return TableDirError{kind, std::move(path), std::move(other), std::move(detail)};
}

// ---------------------------------------------------------------------------
// Path text

std::string system_text(int errnum) { return std::generic_category().message(errnum); }

// `base` joined with `name`; an absolute `name` replaces the base, and an
// empty base leaves `name` relative to the current directory.
std::string join(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The path without its last component, taken textually: "" for a relative
// one-component path, "/" when nothing but the root is left.
std::string parent_text(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

// The absolute, lexically normalised form of a path, the form in which the
// deep copy compares paths (component by component, nothing resolved on disk).
std::string absolute_text(std::string_view path) { return absolute_dir(fs::path(path)).string(); }

// True when `inner` equals `outer` or lies below it; both absolute and
// normalised.
bool within(std::string_view inner, std::string_view outer) {
  if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
  return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

// What lies at a path, symbolic links followed.
enum class PathKind { Missing, Directory, Regular, Other };

PathKind kind_following(const std::string& path) {
  auto status = datafile::path_status(path);
  if (!status) return PathKind::Missing;
  if (status->kind == datafile::PathKind::Directory) return PathKind::Directory;
  if (status->kind == datafile::PathKind::Regular) return PathKind::Regular;
  return PathKind::Other;
}

// Anything at the path, a dangling symbolic link included.
bool anything_at(const std::string& path) { return datafile::link_status(path).has_value(); }

// Whether `target`, once made, would lie in or at `source`, judged on the
// real paths: symbolic links of the existing parts of both are resolved.
bool target_inside(const std::string& source, const std::string& target) {
  std::error_code ec;
  const fs::path real_source = fs::weakly_canonical(fs::absolute(source, ec), ec);
  if (ec) return false;
  const fs::path real_target = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (ec) return false;
  return within(real_target.lexically_normal().string(), real_source.lexically_normal().string());
}

// ---------------------------------------------------------------------------
// The recursive copy

// Left out of every copy: hidden entries and lock files, so that table.lock
// (which carries the source's live lock state) does not travel, and the
// flush journal with the old files it keeps under links: a cold journal
// holds nothing the copy needs, and a hot one was rolled back (or found to
// have changed nothing) before the copy began.
bool left_out(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  const std::string_view journal = journal::kJournalName;
  if (name.substr(0, journal.size()) == journal &&
      (name.size() == journal.size() || name[journal.size()] == '.')) {
    return true;
  }
  return name.size() >= 5 && name.substr(name.size() - 5) == ".lock";
}

// Whether another process holds the lock of the table in `dir`.
bool lock_held_elsewhere(const fs::path& dir) {
  auto attached = lockfile::posix::attach(dir, 5, LockMode::Auto, /*create=*/false);
  if (!attached || !*attached) return false;
  return (*attached)->unlocked().main_locker().held_elsewhere();
}

// A directory whose journal is hot holds a flush that did not finish: its
// files may be half written, and the journal that puts them back stays
// behind.  It is rolled back first, as a reader taking the table's lock
// would; when that cannot be done here, the copy goes on only when the
// interrupted flush changed nothing yet.  Otherwise, while another process
// holds the table's lock, that flush may be at work (Busy: copy_table waits
// for the lock); else nobody is, and the copy is refused rather than made
// of a half-written table.
Result<void, TableDirError> settle_journal(const std::string& source) {
  const fs::path dir(source);
  if (!journal::journal_hot(dir)) return {};
  (void)journal::recover_abandoned_journal(dir);
  if (!journal::journal_hot(dir) || journal::journal_matches_disk(dir, -1)) return {};
  if (lock_held_elsewhere(dir)) return dir_error(Kind::Busy, source);
  return dir_error(Kind::HalfWritten, source);
}

// Waits for the read lock of the table at `source`, whose flush another
// process holding its lock has under way, as a reader of it waits
// (journal::acquire_read_lock, which rolls back a journal whose writer is
// gone), for at most the time `attempts` of the lock's tries a second apart take.  Held,
// no flush comes in until it goes.  Empty when the lock was not let go.
Result<lockfile::PassingReadLock, TableDirError> wait_for_flush(const std::string& source,
                                                                std::uint32_t attempts) {
  const fs::path dir(source);
  auto attached = lockfile::posix::attach(dir, 5, LockMode::Auto, /*create=*/false);
  if (!attached) return dir_error(Kind::CannotRead, source, {}, attached.error().message());
  if (!*attached) return lockfile::PassingReadLock();
  Result<bool, LockFileError> got = false;
  {
    auto locked = (*attached)->lock();
    if (!locked) return dir_error(Kind::CannotRead, source, {}, locked.error().message());
    got = journal::acquire_read_lock(dir, **locked, attempts);
  }
  if (!got && got.error().kind == LockFileErrorKind::HalfWritten) return dir_error(Kind::HalfWritten, source);
  if (!got) return dir_error(Kind::CannotRead, source, {}, got.error().message());
  if (!*got) return lockfile::PassingReadLock();
  return lockfile::PassingReadLock(std::move(*attached));
}

// Writes `nrow` over the row count of a table.dat image: the first field of
// the root "Table" object, u32 for version 2 (the low 32 bits) and u64 for
// version 3, big-endian.  False when the bytes are not such a file.
bool patch_root_row_count(std::vector<std::uint8_t>& bytes, std::uint64_t nrow) {
  aipsio::Reader in(bytes.data(), bytes.size(), /*little_endian=*/false);
  auto header = in.read_object_start(/*with_magic=*/true);
  if (!header || header->type_name != "Table") return false;
  std::uint64_t width = 0;
  if (header->version == 2) {
    width = 4;
  } else if (header->version == 3) {
    width = 8;
  } else {
    return false;
  }
  const std::uint64_t at = header->body_start;
  if (at > bytes.size() || bytes.size() - at < width) return false;
  for (std::uint64_t idx = 0; idx < width; ++idx) {
    bytes[at + width - 1 - idx] = static_cast<std::uint8_t>(nrow >> (8 * idx));
  }
  return true;
}

// Gives the copy of a table directory the row count its source reports now.
// table.lock, which may hold a newer count than the source's table.dat, was
// left out of the copy, so without this the copy would fall back to the
// older count.  Every failure leaves the copied table.dat as it is.
void rewrite_row_count(const std::string& source, const std::string& target) {
  if (kind_following(join(source, "table.dat")) != PathKind::Regular) return;
  auto snapshot = Table::open(fs::path(source));
  if (!snapshot) return;
  const fs::path dat = fs::path(target) / "table.dat";
  auto bytes = datafile::read_file(dat);
  if (!bytes || !patch_root_row_count(*bytes, snapshot->nrow())) return;
  (void)datafile::write_atomic(dat, *bytes);
}

// What tells that another process flushed a table while it was copied:
// the head of the synchronisation record in its table.lock (the modify
// counter, which every flush under the table's lock moves, and the row
// count) and whether its journal is hot (a flush under way).
struct SyncHead {
  bool present = false;
  std::uint64_t nrrow = 0;
  std::uint32_t modify_counter = 0;
  bool operator==(const SyncHead&) const = default;
};

struct TableState {
  std::string dir;
  SyncHead head;
  bool hot = false;
};

// Read through the lock file this process has attached for the table when
// there is one: closing a descriptor of table.lock of its own would drop
// every record lock the process holds on it.  Unreadable reads as absent.
SyncHead sync_head(const std::string& dir) {
  SyncHead head;
  const auto take = [&head](const std::optional<TableSyncData>& sync) {
    if (sync) head = SyncHead{true, sync->nrrow, sync->modify_counter};
  };
  (void)lockfile::posix::with_lock_file(
      fs::path(dir),
      [&](LockFile& file) {
        if (auto info = file.get_info()) take(*info);
      },
      [&] {
        auto bytes = datafile::read_file(fs::path(dir) / lockfile::kLockFileName);
        if (!bytes || bytes->size() <= lockfile::kSyncBlobAt) return;
        const std::span<const std::uint8_t> blob(bytes->data() + lockfile::kSyncBlobAt,
                                                 bytes->size() - lockfile::kSyncBlobAt);
        if (auto sync = TableSyncData::parse_head(blob)) take(*sync);
      });
  return head;
}

TableState table_state(const std::string& dir) {
  return TableState{dir, sync_head(dir), journal::journal_hot(fs::path(dir))};
}

// Whether a table copied from the state `was` is still in it: no flush
// committed, begun or ended since.  A journal hot throughout (left by a
// writer that is gone, which this process could not roll back) counts as
// steady while the table still reads as before that flush.
bool still(const TableState& was) {
  const TableState now = table_state(was.dir);
  if (!(now.head == was.head) || now.hot != was.hot) return false;
  return !now.hot || journal::journal_matches_disk(fs::path(was.dir), -1);
}

// copy_dir with the source opened by `open` (the top by its path, a
// subdirectory relative to its parent and never through a symbolic link);
// `source` is its path text for messages and the row-count rewrite.  Each
// table directory met is added to `watched` (when given) as it was before
// its files were copied.
Result<void, TableDirError> copy_dir_from(
    const std::function<Result<datafile::DirStream, std::error_code>()>& open, const std::string& source,
    const std::string& target, std::vector<TableState>* watched) {
  QV_TRY(settle_journal(source));
  if (watched != nullptr && kind_following(join(source, "table.dat")) == PathKind::Regular) {
    watched->push_back(table_state(source));
  }
  std::error_code ec;
  fs::create_directories(fs::path(target), ec);  // mode 0777 less the umask
  if (ec) return dir_error(Kind::CannotCreate, target, {}, ec.message());
  auto opened = open();
  if (!opened) return dir_error(Kind::CannotRead, source, {}, opened.error().message());
  datafile::DirStream& dir = *opened;
  for (;;) {
    auto entry = dir.next();
    if (!entry) return dir_error(Kind::CannotList, {}, {}, entry.error().message());
    if (!*entry) break;
    // The name's bytes are kept as they are (not made UTF-8), so that two
    // names never collapse into one target.
    const std::string& name = (*entry)->name;
    if (left_out(name)) continue;
    auto kind = dir.kind_of(**entry);
    if (!kind) return dir_error(Kind::CannotList, {}, {}, kind.error().message());
    const std::string entry_target = join(target, name);
    if (*kind == datafile::PathKind::Regular) {
      if (auto copied = dir.copy_file(name, entry_target); !copied) {
        return dir_error(Kind::CannotCopyTo, entry_target, {}, copied.error().message());
      }
    } else if (*kind == datafile::PathKind::Directory) {
      QV_TRY(copy_dir_from([&] { return dir.open_child(name); }, join(source, name), entry_target, watched));
    }
    // Symbolic links, devices, pipes and sockets are not copied.
  }
  rewrite_row_count(source, target);
  return {};
}

// ---------------------------------------------------------------------------
// The deep-copy plan

struct CopyPair {
  std::string source;
  std::string target;
  // The directory a relative reference of the source may not lead out of
  // (empty: the parent of the table copied): a subtable copied by absolute
  // path keeps its relative references within its own parent.
  std::string bound;
  // The copy that such a subtable, and what it names relatively, is copied
  // into (empty: none).
  std::string host;
};

TableDirError inside_error(const std::string& source, const std::string& target) {
  return dir_error(Kind::TargetInside, source, target);
}

// Appends the stored reference text of every Table value in `value` to
// `out`, descending into Record values in field order.
void append_subtable_refs(const RecordValue& value, std::vector<std::string>& out) {
  if (const TableRef* ref = value.as_table()) {
    out.push_back(ref->path);
  } else if (const TableRecord* record = value.as_record()) {
    for (const RecordValue& field : record->values) append_subtable_refs(field, out);
  }
}

// The entry name a subtable kept elsewhere takes inside the copy of the
// table that refers to it: its own last name, numbered when the source
// table has an entry of that name or another such subtable took it.
std::string name_inside(const std::string& source, const std::string& target, const std::string& ref_source,
                        const std::vector<CopyPair>& pairs) {
  const std::string base = fs::path(ref_source).filename().string();
  for (int number = 0;; ++number) {
    const std::string name = number == 0 ? base : fmt::format("{}_{}", base, number);
    const std::string at = absolute_text(join(target, name));
    const bool taken = std::any_of(pairs.begin(), pairs.end(),
                                   [&](const CopyPair& made) { return within(absolute_text(made.target), at); });
    if (!taken && !anything_at(join(source, name))) return name;
  }
}

// Finds the subtable directories a deep copy of `top` to `top_target` copies
// besides the table itself, in the order they are to be copied.  A relative
// reference is taken relative to the parent of the table that holds it and
// copied to the same relative place under the parent of that table's copy.
// An absolute one (a query result's, which names its source's subtables)
// outside the table that holds it is copied into that table's copy, so
// that the copy holds every subtable it names (rewrite_references then
// names them there).  Refused: a relative reference that leads outside the
// parent directory of the source, and a target that exists or lies inside
// a source.  Nothing is created here.
Result<std::vector<CopyPair>, TableDirError> plan_deep_copy(const std::string& top,
                                                            const std::string& top_target) {
  std::vector<CopyPair> plan;
  const std::string top_parent = absolute_text(parent_text(top));
  std::vector<CopyPair> stack{{top, top_target}};
  std::vector<std::string> visited{absolute_text(top)};  // sources copied so far
  std::vector<CopyPair> pairs{{top, top_target}};          // every copy made, top first
  while (!stack.empty()) {
    const CopyPair pair = std::move(stack.back());
    stack.pop_back();
    auto snapshot = Table::open_with_lock(fs::path(pair.source), true, LockOptions::no_lock());
    if (!snapshot) continue;  // not a table: nothing to follow
    const std::string source_parent = parent_text(pair.source);
    const std::string target_parent = parent_text(pair.target);
    // The relative references first: a table one of them names is copied to
    // its relative place, where they keep naming it, and an absolute
    // reference to it then names that copy.
    std::vector<std::string> refs = subtable_references(snapshot->desc());
    std::stable_partition(refs.begin(), refs.end(), [](const std::string& ref) { return !ref.starts_with('/'); });
    for (const std::string& ref : refs) {
      if (ref.empty()) continue;  // names no table
      const bool absolute = ref.front() == '/';
      const std::string ref_source = absolute_text(join(source_parent, ref));
      if (absolute && within(ref_source, absolute_text(pair.source))) continue;  // copied with its table
      // Already copied, as a table of its own or as part of one.
      if (std::any_of(visited.begin(), visited.end(),
                      [&](const std::string& done) { return within(ref_source, done); })) {
        continue;
      }
      if (!is_table_dir(ref_source)) continue;
      const std::string ref_target =
          absolute ? absolute_text(join(pair.target, name_inside(pair.source, pair.target, ref_source, pairs)))
                   : absolute_text(join(target_parent, ref));
      if (ref_source == ref_target) continue;
      const std::string& bound = pair.bound.empty() ? top_parent : pair.bound;
      if (!absolute && (ref_source == bound || !within(ref_source, bound))) {
        return dir_error(Kind::RefOutside, pair.source, ref, bound);
      }
      if (anything_at(ref_target)) return dir_error(Kind::Exists, ref_target);
      if (target_inside(ref_source, ref_target)) return inside_error(ref_source, ref_target);
      for (const CopyPair& made : pairs) {
        if (target_inside(made.source, ref_target)) return inside_error(made.source, ref_target);
        if (target_inside(ref_source, made.target)) return inside_error(ref_source, made.target);
        // A subtable copied into the copy of the table naming it lies inside
        // that copy by design, as does what it names beside itself.
        if (made.target == (absolute ? pair.target : pair.host)) continue;
        if (target_inside(made.target, ref_target) || target_inside(ref_target, made.target)) {
          return dir_error(Kind::Exists, ref_target);
        }
      }
      visited.push_back(ref_source);
      const CopyPair made = absolute ? CopyPair{ref_source, ref_target, absolute_text(parent_text(ref_source)), pair.target}
                                     : CopyPair{ref_source, ref_target, pair.bound, pair.host};
      pairs.push_back(made);
      plan.push_back(made);
      stack.push_back(made);
    }
  }
  return plan;
}

// The subtable references of `value` that name a table a deep copy copied
// (by absolute path) made to name that copy, relative to `target` (the
// copy of the table that holds them) where it lies inside it or beside it.
// True when any changed.
bool rewrite_reference(RecordValue& value, const std::string& target, const std::vector<CopyPair>& copied) {
  if (TableRecord* record = value.as_record()) {
    bool changed = false;
    for (RecordValue& field : record->values) changed = rewrite_reference(field, target, copied) || changed;
    return changed;
  }
  const TableRef* ref = value.as_table();
  if (ref == nullptr || ref->path.empty() || ref->path.front() != '/') return false;
  const std::string named = absolute_text(ref->path);
  // The innermost copied table that holds it.
  const CopyPair* holder = nullptr;
  for (const CopyPair& pair : copied) {
    if (within(named, pair.source) && (holder == nullptr || pair.source.size() > holder->source.size())) {
      holder = &pair;
    }
  }
  if (holder == nullptr) return false;
  const std::string moved = holder->target + named.substr(holder->source.size());
  RecordValue rewritten = relativize_subtables(RecordValue(TableRef{moved}), target);
  if (rewritten.as_table()->path == ref->path) return false;
  value = std::move(rewritten);
  return true;
}

// After a deep copy: every copied table whose keywords name a copied table
// by absolute path names the copy instead, relative to itself, so that the
// copy keeps its subtables when the source goes.  (A relative reference
// already names the copy: it was copied to the same relative place.)
Result<void, TableDirError> rewrite_references(const std::vector<CopyPair>& plan) {
  std::vector<CopyPair> copied;
  for (const CopyPair& pair : plan) copied.push_back({absolute_text(pair.source), absolute_text(pair.target)});
  for (const CopyPair& pair : copied) {
    const fs::path dat_path = fs::path(pair.target) / "table.dat";
    auto bytes = datafile::read_file(dat_path);
    if (!bytes) continue;  // not a table: nothing names anything
    auto dat = parse_table_dat(*bytes);
    if (!dat) continue;
    TableDesc desc = dat->desc;
    bool changed = false;
    for (RecordValue& value : desc.keywords.values) changed = rewrite_reference(value, pair.target, copied) || changed;
    for (RecordValue& value : desc.private_keywords.values) {
      changed = rewrite_reference(value, pair.target, copied) || changed;
    }
    if (!changed) continue;
    auto rebuilt = rebuild_table_dat(*dat, dat->nrow, desc);
    if (!rebuilt) return dir_error(Kind::CannotCopyTo, pair.target, {}, rebuilt.error().message());
    if (auto written = datafile::write_atomic(dat_path, *rebuilt); !written) {
      return dir_error(Kind::CannotCopyTo, pair.target, {}, written.error().message());
    }
  }
  return {};
}

// Flushes the dirty stores of this process whose table lies at `top` or
// below it, by the rule of a read-only open of the directory: the copy then
// holds what the handles show.  A store whose writer holds the write lock
// across flushes (lock(), the permanent modes) is left as it is, whichever
// handle or thread copies, its holder's own among them: its change may be
// half made, and the copy holds the table as committed on disk, as any read
// by other means sees it.  Unlike that open, a failed flush refuses the
// copy, which would otherwise leave the changes out without a word.
Result<void, TableDirError> flush_stores_within(const std::string& top, const std::string& copied) {
  // Compared in the registry's form, symbolic links resolved, so that a
  // table opened through a link and copied by its real path is found.
  const std::string root = opendir::DirKey::of(absolute_dir(fs::path(top))).path().string();
  for (const auto& [key, kept] : opendir::all_kept<Store>()) {
    const fs::path& dir = key.path();
    if (!within(dir.string(), root)) continue;
    // The store registered now for that directory, never one left by a
    // table since replaced there.
    const StoreRef store = find_write(dir);
    if (!store) continue;
    if (auto flushed = flush_if_dirty(*store, /*for_reader=*/true); !flushed) {
      return dir_error(Kind::Unflushed, copied, dir.string(), flushed.error().message());
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations

bool is_table_dir(const std::string& path) {
  return kind_following(path) == PathKind::Directory &&
         kind_following(join(path, "table.dat")) == PathKind::Regular;
}

std::vector<std::string> subtable_references(const TableDesc& desc) {
  std::vector<std::string> refs;
  for (const RecordValue& value : desc.keywords.values) append_subtable_refs(value, refs);
  for (const RecordValue& value : desc.private_keywords.values) append_subtable_refs(value, refs);
  return refs;
}

Result<void, TableDirError> copy_dir(const std::string& source, const std::string& target) {
  return copy_dir_from([&] { return datafile::DirStream::open(source); }, source, target, nullptr);
}

Result<void, TableDirError> copy_table(const std::string& source, const std::string& target,
                                       bool deep) {
  // Only a table directory is copied: a copy of any directory would be a
  // general-purpose tree copier reached through a table function.
  if (!is_table_dir(source)) return dir_error(Kind::NoTable, source);
  // A dangling symbolic link counts too: creating through it would write
  // wherever it points.
  if (anything_at(target)) return dir_error(Kind::Exists, target);
  if (target_inside(source, target)) return inside_error(source, target);
  // What this process's handles hold unwritten goes to disk first (before
  // the span below, which a flush waits for).
  QV_TRY(flush_stores_within(source, source));
  if (deep) {
    QV_ASSIGN_OR_RETURN(const std::vector<CopyPair> unflushed_plan, plan_deep_copy(source, target));
    for (const CopyPair& pair : unflushed_plan) QV_TRY(flush_stores_within(pair.source, source));
  }
  // The state a flush left: a flush of this process under way is waited
  // for, and none starts before the copy is made.
  const flushgate::Gate::Span between = flushgate::gate(absolute_dir(fs::path(source)))->between_flushes();
  std::vector<CopyPair> plan;
  if (deep) {
    QV_ASSIGN_OR_RETURN(plan, plan_deep_copy(source, target));
  }
  plan.insert(plan.begin(), CopyPair{source, target});
  // Other processes' flushes are not held off: a copy across one is made
  // again, a pause after it, until one is taken between two of them.  A
  // flush under way whose writer may be at work is waited for through the
  // table's lock, which is then kept until the copy is made.
  const auto deadline = std::chrono::steady_clock::now() + kSteadyWithin;
  const std::string within = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSteadyWithin).count());
  std::vector<lockfile::PassingReadLock> waited;
  std::vector<std::string> waited_for;
  int spoilt = 0;
  for (auto pause = std::chrono::milliseconds(2);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    std::vector<std::string> made;
    std::vector<TableState> watched;
    Result<void, TableDirError> copied = [&]() -> Result<void, TableDirError> {
      // A half-written table is refused before anything is created (the
      // tables inside it are settled as the copy reaches them).
      for (const CopyPair& pair : plan) QV_TRY(settle_journal(pair.source));
      for (const CopyPair& pair : plan) {
        made.push_back(pair.target);
        QV_TRY(copy_dir_from([&] { return datafile::DirStream::open(pair.source); }, pair.source, pair.target,
                             &watched));
      }
      if (deep) QV_TRY(rewrite_references(plan));
      return {};
    }();
    std::vector<std::string> moved;  // the tables another process's flush changed during the copy
    if (copied) {
      for (const TableState& was : watched) {
        if (!still(was)) moved.push_back(was.dir);
      }
      if (moved.empty()) return {};
    }
    // Any other failure is the copy's own, and leaves its partial target.
    const bool busy = !copied && copied.error().kind == Kind::Busy;
    if (!copied && !busy && copied.error().kind != Kind::HalfWritten) return copied;
    for (const std::string& partial : made) (void)datafile::remove_tree(fs::path(partial));
    // A writer that flushes without pause spoils every copy taken between
    // its flushes: after the second, the copy waits for the read lock of
    // each table that moved, as a reader does (a writer lets go of its lock
    // for a process that waits), and is made under it.
    if (copied && ++spoilt >= 2) {
      bool waited_now = false;
      for (const std::string& dir : moved) {
        if (std::find(waited_for.begin(), waited_for.end(), dir) != waited_for.end()) continue;
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        const auto attempts = static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0)) + 1;
        QV_ASSIGN_OR_RETURN(lockfile::PassingReadLock lock, wait_for_flush(dir, attempts));
        if (!lock.held()) continue;  // no lock file, or nobody let it go: copied again as before
        waited.push_back(std::move(lock));
        waited_for.push_back(dir);
        waited_now = true;
      }
      if (waited_now) continue;
    }
    // Each table's lock is waited for once: held, no flush of a writer at
    // work comes in, and the copy is made again at once.
    if (busy && std::find(waited_for.begin(), waited_for.end(), copied.error().path) == waited_for.end()) {
      // The lock's tries, a second apart, up to the end of the time given.
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      const auto attempts = static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0)) + 1;
      QV_ASSIGN_OR_RETURN(lockfile::PassingReadLock lock, wait_for_flush(copied.error().path, attempts));
      if (!lock.held()) return dir_error(Kind::Busy, copied.error().path, {}, within);
      waited.push_back(std::move(lock));
      waited_for.push_back(copied.error().path);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline || datafile::wait_interrupted()) {
      if (busy) return dir_error(Kind::Busy, copied.error().path, {}, within);
      if (!copied) return copied;
      return dir_error(Kind::Unsteady, source, {}, within);
    }
    std::this_thread::sleep_for(pause);
  }
}

Result<void, TableDirError> delete_table(const StoresHeld& held, const std::string& name) {
  // What dead processes left beside the table goes with it (what is inside
  // goes with the table), also where only that is left.
  datafile::sweep_sibling_leftovers(fs::path(name));
  if (kind_following(name) == PathKind::Missing) return dir_error(Kind::NoTable, name);
  if (kind_following(name) != PathKind::Directory) {
    return dir_error(Kind::CannotDelete, name, {}, system_text(ENOTDIR));
  }
  // Only a table directory is removed, never an arbitrary tree.
  if (!is_table_dir(name)) return dir_error(Kind::NoTable, name);
  // The entry to remove: trailing slashes would make the system resolve a
  // symbolic link to a table (and the table would go instead of the link),
  // and a last component "." or ".." cannot be removed by that name, so that
  // the tree would be emptied and then the removal fail.
  std::string entry = name;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  const std::string_view last = std::string_view(entry).substr(entry.rfind('/') + 1);
  if (last == "." || last == "..") {
    std::error_code ec;
    entry = fs::canonical(fs::path(entry), ec).string();
    if (ec) return dir_error(Kind::CannotDelete, name, {}, ec.message());
  }
  auto status = datafile::link_status(entry);
  if (!status) return dir_error(Kind::CannotDelete, name, {}, status.error().message());
  // A symbolic link to a table is removed itself; the table stays.
  if (status->kind == datafile::PathKind::Link) {
    auto removed = datafile::remove_file(entry);
    if (!removed) return dir_error(Kind::CannotDelete, name, {}, removed.error().message());
    return {};
  }
  // As a writer of the directory: no flush of this process writes it
  // meanwhile (a flush after finds it gone and writes nothing).
  const fs::path abs = absolute_dir(fs::path(entry));
  const lockfile::SlotHold slot = take_writer_slot(held, abs, lockfile::WriterSlot::new_owner(), /*flush_idle=*/false);
  if (slot.interrupted()) {
    return dir_error(Kind::CannotDelete, name, {},
                     LockFileError::refused(LockFileErrorKind::Interrupted, abs.string(), true).message());
  }
  // Out of its place in one step first, so that a removal that fails part
  // way leaves no half table at the path: the table is there whole, or gone.
  static std::atomic<std::uint64_t> sequence{0};
  // The table is this process's to remove, under the name it is moved to.
  const datafile::ItemLock removing = datafile::ItemLock::of_path(abs);
  fs::path aside;
  for (int attempt = 0;; ++attempt) {
    aside = datafile::sibling_name(abs, "del", datafile::process_id(), sequence.fetch_add(1));
    if (datafile::link_status(aside)) continue;
    auto moved = datafile::rename_file(abs, aside);
    if (moved) break;
    const std::error_code e = moved.error();
    if (attempt < 8 && (e == std::errc::file_exists || e == std::errc::directory_not_empty)) continue;
    return dir_error(Kind::CannotDelete, name, {}, e.message());
  }
  auto removed = datafile::remove_tree(aside);
  if (!removed) return dir_error(Kind::CannotDelete, name, {}, removed.error().message());
  return {};
}

}  // namespace table

}  // namespace qv
