// The writer of one flush: its steps under the flush gate, its files, its
// journal and its commit.
#include "journal/flush_writer.h"

#include <fcntl.h>

#include <utility>

#include "datafile/dirs.h"
#include "journal/layout.h"

namespace qv::journal {

FlushWriter::FlushWriter(std::filesystem::path dir, bool journaled, datafile::OpRecorder* recorder)
    : dir_(std::move(dir)), recorder_(recorder), via_(dir_), gate_(flushgate::gate(dir_)), watch_(*this, recorder) {
  if (auto opened = datafile::open_dir(dir_)) dir_fd_ = std::move(*opened);
  // A recorder (the crash-state tests) hears of the operations by the
  // directory's own path, which its replays act on.
  if (recorder_ == nullptr) {
    if (auto via = datafile::descriptor_path(dir_fd_.get())) via_ = std::move(*via);
  }
  if (journaled) journal_.emplace(via_, &watch_);
}

void FlushWriter::FailureWatch::failed(int fd, std::error_code e) {
  if (inner_ != nullptr) inner_->failed(fd, e);
  if (!first) first.emplace(writer_.name_of(fd), e);
}

std::filesystem::path FlushWriter::name_of(int fd) const {
  for (const auto& [path, open] : files_) {
    if (open->fd.get() == fd) return path;
  }
  // The journal's own file, which it opens itself.
  const auto held = datafile::file_size(fd);
  const auto journal = datafile::path_status(reach(dir_ / kJournalName));
  if (held && journal && held->dev == journal->dev && held->ino == journal->ino) return dir_ / kJournalName;
  return {};
}

FileIoError FlushWriter::error_of(const std::filesystem::path& path, std::error_code e) const {
  if (watch_.first && !watch_.first->first.empty() && watch_.first->second == e) {
    return FileIoError(watch_.first->first, e);
  }
  return FileIoError(path, e);
}

std::filesystem::path FlushWriter::reach(const std::filesystem::path& path) const {
  if (via_ == dir_) return path;
  if (path == dir_) return via_;
  if (path.parent_path() == dir_) return via_ / path.filename();
  return path;
}

bool FlushWriter::dir_moved() const {
  if (dir_fd_.get() < 0) return false;  // nothing was opened to compare with
  const auto held = datafile::file_size(dir_fd_.get());
  const auto now = datafile::path_status(dir_);
  return !held || !now || held->dev != now->dev || held->ino != now->ino;
}

FlushWriter::~FlushWriter() = default;

Result<FlushWriter::Step, FlushGateError> FlushWriter::step() {
  QV_ASSIGN_OR_RETURN(flushgate::Gate::ExclusiveGuard held, gate_->write());
  return Step(*this, std::move(held));
}

FlushWriter::Step::~Step() {
  // A moved-from step holds no gate: nothing of its own to settle.
  if (!held_.owns_lock()) return;
  writer_->settle();
  writer_->close_idle();
  held_.unlock();
}

namespace {

// Descriptors kept open past their handles, for the rest of the step: a file
// patched, closed and opened again in one step (tile files, the array file)
// neither reopens nor waits for its held writes to be done at each close.
constexpr std::size_t kIdleFiles = 64;

}  // namespace

void FlushWriter::release(std::shared_ptr<Open> open) {
  // Another handle, or the table of open files beside this one.
  const long others = open->retired ? 1 : 2;
  if (open.use_count() > others) return;
  if (!open->retired && files_.size() <= kIdleFiles) return;
  if (journal_) (void)journal_->settle(open->fd.get(), 0, UINT64_MAX);  // a failure fails the commit
  if (!open->retired) files_.erase(open->path);
}

void FlushWriter::close_idle() {
  std::erase_if(files_, [](const auto& entry) { return entry.second.use_count() == 1; });
}

void FlushWriter::retire(const std::filesystem::path& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  it->second->retired = true;
  files_.erase(it);
}

void FlushWriter::settle() {
  if (journal_) (void)journal_->settle_all();
}

Result<FlushWriter::File, FileIoError> FlushWriter::open_with(const std::filesystem::path& path, int flags) {
  if (auto it = files_.find(path); it != files_.end()) {
    File file(*this, it->second);
    // Emptied again: through the journal, after what is held back for it.
    if ((flags & O_TRUNC) != 0) QV_TRY(set_length(file.fd(), path, 0));
    return file;
  }
  // An existing file is emptied through the journal, never by the open:
  // its old bytes must come back if the flush does not commit.
  auto opened = datafile::open_file(reach(path), flags & ~O_TRUNC, 0666, &watch_);
  if (!opened) return FileIoError(path, opened.error());
  auto open = std::make_shared<Open>(Open{path, std::move(*opened)});
  files_.emplace(path, open);
  File file(*this, std::move(open));
  if ((flags & O_TRUNC) != 0) QV_TRY(set_length(file.fd(), path, 0));
  return file;
}

Result<FlushWriter::File, FileIoError> FlushWriter::open(const std::filesystem::path& path) {
  return open_with(path, O_RDWR);
}

Result<FlushWriter::File, FileIoError> FlushWriter::create(const std::filesystem::path& path) {
  return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
}

Result<FlushWriter::File, FileIoError> FlushWriter::open_or_create(const std::filesystem::path& path) {
  return open_with(path, O_RDWR | O_CREAT);
}

Result<void, std::error_code> FlushWriter::put(int fd, std::uint64_t offset,
                                               std::span<const std::span<const std::uint8_t>> parts,
                                               bool referenced) {
  if (journal_) {
    std::uint64_t total = 0;
    for (const auto& p : parts) total += p.size();
    const std::error_code e = referenced ? journal_->before_write(fd, offset, total)
                                         : journal_->before_unreferenced_write(fd, offset, total);
    if (e) return e;
    if (journal_->hold(fd, offset, parts)) return {};
  }
  return datafile::write_parts(fd, offset, parts, datafile::Writeback::Start, &watch_);
}

Result<void, FileIoError> FlushWriter::write_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                                std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return write_parts_at(fd, path, offset, one);
}

Result<void, FileIoError> FlushWriter::write_parts_at(int fd, const std::filesystem::path& path,
                                                      std::uint64_t offset,
                                                      std::span<const std::span<const std::uint8_t>> parts,
                                                      bool referenced) {
  if (auto written = put(fd, offset, parts, referenced); !written) return error_of(path, written.error());
  return {};
}

Result<void, FileIoError> FlushWriter::set_length(int fd, const std::filesystem::path& path, std::uint64_t length) {
  auto size = datafile::file_size(fd);
  if (!size) return FileIoError(path, size.error());
  if (size->size == length) return {};
  if (journal_) {
    if (std::error_code e = journal_->before_set_length(fd, length)) return error_of(path, e);
  }
  return datafile::set_length(fd, path, length, &watch_);
}

Result<std::uint64_t, std::error_code> FlushWriter::read_into(int fd, std::uint64_t offset,
                                                              std::span<std::uint8_t> out) {
  if (journal_) {
    if (std::error_code e = journal_->settle(fd, offset, out.size())) return e;
  }
  return datafile::read_at(fd, offset, out);
}

Result<std::vector<std::uint8_t>, FileIoError> FlushWriter::read_at(int fd, const std::filesystem::path& path,
                                                                    std::uint64_t offset, std::uint64_t length) {
  if (journal_) {
    if (std::error_code e = journal_->settle(fd, offset, length)) return error_of(path, e);
  }
  return datafile::read_at(fd, path, offset, length);
}

Result<void, FileIoError> FlushWriter::replace_file(
    const std::filesystem::path& path,
    const std::function<Result<void, std::error_code>(const datafile::FileOut&)>& fill,
    datafile::Durability durability) {
  if (journal_) {
    if (std::error_code e = journal_->before_replace(reach(path))) return error_of(path, e);
    journal_->note_new_name();
    // The commit syncs the directory's names before its commit point, once
    // for every file the flush replaced; until then a rollback puts the old
    // file back whether or not the rename reached the disk.
    if (durability == datafile::Durability::Synced) durability = datafile::Durability::SyncedStaged;
  }
  auto replaced = datafile::write_atomic_with(reach(path), fill, durability, &watch_);
  // A descriptor of the old file would write to it, not to the new one.
  retire(path);
  if (!replaced) return error_of(path, replaced.error());
  return {};
}

Result<void, FileIoError> FlushWriter::replace_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes,
                                                    datafile::Durability durability) {
  return replace_file(path, [bytes](const datafile::FileOut& out) { return out.write(0, bytes); }, durability);
}

Result<void, FileIoError> FlushWriter::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (journal_) {
    if (std::error_code e = journal_->before_replace(reach(to))) return error_of(to, e);
  }
  auto renamed = datafile::rename_file(reach(from), reach(to), &watch_);
  retire(to);
  if (!renamed) return FileIoError(to, renamed.error());
  return {};
}

void FlushWriter::sync_dir(const std::filesystem::path& dir) { datafile::sync_dir(reach(dir), &watch_); }

void FlushWriter::remove_superseded(const std::filesystem::path& path) {
  retire(path);
  if (journal_) {
    journal_->defer_remove(reach(path));
    return;
  }
  (void)datafile::remove_file(reach(path), &watch_);
}

Result<void, FileIoError> FlushWriter::copy_ahead(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                                  std::uint64_t len) {
  if (!journal_) return {};
  if (std::error_code e = journal_->copy_ahead(fd, offset, len)) return error_of(path, e);
  return {};
}

Result<void, FileIoError> FlushWriter::commit() {
  if (!journal_ || committed_) return {};
  // Renamed or deleted under the flush: what it wrote there is rolled back
  // rather than committed where nobody asked for it.
  if (dir_moved()) return FileIoError(dir_, std::make_error_code(std::errc::no_such_file_or_directory));
  auto committed = journal_->commit();
  if (!committed) {
    // Named by the directory's path, as the user knows it.
    FileIoError e = std::move(committed).error();
    if (via_ != dir_ && e.path.parent_path() == via_) e.path = dir_ / e.path.filename();
    return error_of(e.path, e.error);
  }
  committed_ = true;
  return {};
}

Result<void, std::error_code> FlushWriter::write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return put(fd, offset, one, /*referenced=*/true);
}

Result<void, std::error_code> FlushWriter::sync(int fd) {
  QV_TRY(done(fd));
  return datafile::sync_fd(fd, &watch_);
}

Result<void, std::error_code> FlushWriter::done(int fd) {
  if (journal_) {
    if (std::error_code e = journal_->settle(fd, 0, UINT64_MAX)) return e;
  }
  return {};
}

}  // namespace qv::journal
