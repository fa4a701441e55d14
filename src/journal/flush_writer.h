// The writer of one flush: the one object through which a flush's steps
// reach the table's files.  WritableTable::flush makes it and hands it,
// beside each manager's FlushCarry, to every patch, grow and rebuild of the
// storage managers; they call it wherever a flush reads, writes, cuts,
// creates or replaces a table file.  It owns, for the whole flush:
//
// - the directory's flush gate, taken exclusively once per step (step()):
//   readers of this process never see a step half done;
// - the rollback journal (journal.h): the old bytes of what a step
//   overwrites are copied there first, and overwrites are held back until
//   one sync of the journal covers them; a step's held writes are done
//   before its gate is let go, and before a read of the bytes they change;
// - the descriptors of the files it writes (open(), create(), as File
//   handles): a descriptor stays open while a write held back for it waits,
//   so that the held write always finds its file;
// - the replacement of a whole file by rename (replace_file()), the old one
//   kept until the commit;
// - the commit (commit()), after which the superseded files go.
//
//   auto step = writer.step();              // the gate, held until `step` goes
//   if (!step) return Error(step.error());
//   QV_ASSIGN_OR_RETURN(FlushWriter::File file, writer.open(path));
//   QV_TRY(writer.write_at(file.fd(), path, offset, bytes));
//
// Every file the writer names in the table directory it reaches through a
// descriptor of that directory opened when the writer is made (by the
// process's descriptor path, /proc/self/fd/N/name), not by the directory's
// path: a directory renamed or deleted while the flush runs is written, and
// rolled back, where it now is, never at its old path, where nothing is
// made.  dir_moved() tells whether the path still names that directory; the
// commit refuses when it does not.
//
// A writer made without a journal (a flush that stops before it writes)
// writes at once; its commit does nothing.  A recorder given hears of every
// file operation the writer and its journal make (the crash-state tests).
//
// A write the journal held back is done later, for whatever operation
// needs it done (another file's write, a replacement, the end of a step,
// the commit), and a failure of it fails that operation and every later one
// of the flush with the same error.  The writer watches the failed writes
// of the files it opened and of the journal (datafile::OpRecorder::failed),
// so that its errors name the file whose write failed, not the one the
// operation was about: "table.f0_TSM1: File too large", not "table.dat".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/file_writer.h"
#include "flushgate/flushgate.h"
#include "journal/journal.h"
#include "util/result.h"

namespace qv::journal {

class FlushWriter final : public datafile::FileWriter {
 public:
  /// The writer of a flush of the table in `dir`; with `journaled`, its
  /// journal notes the directory's entries now and guards every write of
  /// the flush from here on.
  FlushWriter(std::filesystem::path dir, bool journaled, datafile::OpRecorder* recorder = nullptr);
  FlushWriter(const FlushWriter&) = delete;
  FlushWriter& operator=(const FlushWriter&) = delete;
  ~FlushWriter() override;

  /// One step of the flush: the gate held exclusively while it lives.
  /// Before the gate goes, the writes held back for the step are done.
  class Step {
   public:
    Step(Step&& other) noexcept = default;
    Step& operator=(Step&&) = delete;
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

   private:
    friend class FlushWriter;
    Step(FlushWriter& writer, flushgate::Gate::ExclusiveGuard held)
        : writer_(&writer), held_(std::move(held)) {}
    FlushWriter* writer_;
    flushgate::Gate::ExclusiveGuard held_;
  };

  /// Blocks until the gate is held exclusively for a step.
  Result<Step, FlushGateError> step();

  // ---- files written in place

 private:
  struct Open {
    std::filesystem::path path;
    datafile::UniqueFd fd;
    bool retired = false;  // replaced or renamed over: no longer opened by path
  };

 public:
  /// A descriptor of a file the flush writes, open for reading and writing
  /// while a handle or a held write needs it.  Move-only; the writer
  /// outlives its handles.
  class File {
   public:
    File(File&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)), open_(std::move(other.open_)) {}
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
      if (writer_ != nullptr) writer_->release(std::move(open_));
    }
    int fd() const { return open_->fd.get(); }

   private:
    friend class FlushWriter;
    File(FlushWriter& writer, std::shared_ptr<Open> open) : writer_(&writer), open_(std::move(open)) {}
    FlushWriter* writer_;
    std::shared_ptr<Open> open_;
  };

  /// The existing file `path`, open for reading and writing (one descriptor
  /// per path while it is open: a second call shares it).
  /// Error: "{path}: {system text}".
  Result<File, FileIoError> open(const std::filesystem::path& path);
  /// Creates `path` (or cuts an existing file to nothing) and opens it as
  /// open() does.
  Result<File, FileIoError> create(const std::filesystem::path& path);
  /// Opens `path` as open() does, creating it (empty) when it is missing.
  Result<File, FileIoError> open_or_create(const std::filesystem::path& path);
  /// Writes `bytes` at `offset` of `fd` (named `path` in errors, as for
  /// every operation here, unless error_of() names another file).
  Result<void, FileIoError> write_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes);
  /// Writes `parts` one after the other from `offset` (gathered by the
  /// kernel, not copied together first).  Without `referenced`, the bytes
  /// are ones the file's current state does not refer to (buckets nothing
  /// reaches): their old bytes are not journaled.
  Result<void, FileIoError> write_parts_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                           std::span<const std::span<const std::uint8_t>> parts,
                                           bool referenced = true);
  /// Sets the length of `fd` to `length`; the bytes a shorter length cuts
  /// off are journaled as overwritten.
  Result<void, FileIoError> set_length(int fd, const std::filesystem::path& path, std::uint64_t length);
  /// Reads exactly `length` bytes at `offset` of `fd`, as this flush left
  /// them.  Error: "{path}: {system text}" or "{path}: unexpected end of file".
  Result<std::vector<std::uint8_t>, FileIoError> read_at(int fd, const std::filesystem::path& path,
                                                         std::uint64_t offset, std::uint64_t length);
  /// Reads up to out.size() bytes at `offset` of `fd`, as this flush left
  /// them; returns the number read (less only at the end of the file).
  /// Its errors are named by error_of().
  Result<std::uint64_t, std::error_code> read_into(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
  /// The failure `e` of an operation of this flush on `path`: named by the
  /// file of the flush whose write, sync or length change failed with `e`
  /// first when that was another one (a write the journal held back), else
  /// by `path`.
  FileIoError error_of(const std::filesystem::path& path, std::error_code e) const;

  // ---- files replaced whole

  /// Replaces the file at `path` by a new one that `fill` writes, as
  /// datafile::write_atomic_with does; the journal keeps the old file until
  /// the commit.
  Result<void, FileIoError> replace_file(
      const std::filesystem::path& path,
      const std::function<Result<void, std::error_code>(const datafile::FileOut&)>& fill,
      datafile::Durability durability = datafile::Durability::Synced);
  Result<void, FileIoError> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                         datafile::Durability durability = datafile::Durability::Synced);
  /// Renames a file staged beside its target over it (no sync); errors
  /// name `to`.
  Result<void, FileIoError> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  /// Syncs the names of the directory `dir`.
  void sync_dir(const std::filesystem::path& dir);
  /// Removes the superseded file `path`: at the commit when the flush is
  /// journaled, else now.
  void remove_superseded(const std::filesystem::path& path);

  // ---- the flush as a whole

  /// Whether the flush overwrote something in place (its journal is open).
  bool journal_active() const { return journal_ && journal_->active(); }
  /// Copies now the old bytes of [offset, offset + len) of the open file
  /// `fd` (named `path`) that a later step will overwrite
  /// (Journal::copy_ahead); nothing without a journal.
  Result<void, FileIoError> copy_ahead(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                       std::uint64_t len);
  /// The commit point (Journal::commit); idempotent, nothing without a
  /// journal.  Refused (ENOENT on the directory) when the directory's path
  /// no longer names the directory the writer writes (dir_moved()).
  /// Errors: FileIoError (the flush is then rolled back when the writer
  /// goes or abandon() is called).
  Result<void, FileIoError> commit();
  /// Whether the table directory's path no longer names the directory this
  /// writer writes (renamed, deleted or replaced since the writer was made).
  bool dir_moved() const;
  /// `path` as the writer reaches it, for a read of a file of the table
  /// that must see the directory the flush writes.
  std::filesystem::path reached(const std::filesystem::path& path) const { return reach(path); }
  /// Whether the directory existed when the writer was made (and so is
  /// held by it): a flush makes a directory only for a new table.
  bool holds_dir() const { return dir_fd_.get() >= 0; }
  /// The descriptor of that directory (-1: none).
  int dir_fd() const { return dir_fd_.get(); }
  /// The directory as the writer reaches it (for listing it).
  const std::filesystem::path& dir_reached() const { return via_; }
  /// Rolls back what the flush wrote and drops what is held back: for a
  /// flush that failed.
  void abandon() { journal_.reset(); }

  // ---- datafile::FileWriter, for the writes of table.lock's record
  Result<void, std::error_code> write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  Result<void, std::error_code> sync(int fd) override;
  Result<void, std::error_code> done(int fd) override;

 private:
  // Hears of the failed writes of the flush (and passes every operation on
  // to the recorder given, when there is one): the first failure on a file
  // the writer opened, or on the journal, is kept by the file's path.
  class FailureWatch final : public datafile::OpRecorder {
   public:
    FailureWatch(const FlushWriter& writer, datafile::OpRecorder* inner) : writer_(writer), inner_(inner) {}
    void record(const datafile::FileOp& op) override {
      if (inner_ != nullptr) inner_->record(op);
    }
    bool records() const override { return inner_ != nullptr && inner_->records(); }
    void failed(int fd, std::error_code e) override;
    // The first failure and the file it was on (empty when that file was
    // none the writer knows by name: a new file staged under a name of its
    // own, whose caller names it).
    std::optional<std::pair<std::filesystem::path, std::error_code>> first;

   private:
    const FlushWriter& writer_;
    datafile::OpRecorder* inner_;
  };

  // The path of the open file `fd` among the files the writer opened and
  // the journal; empty when it is none of them.
  std::filesystem::path name_of(int fd) const;
  // The writes held back, done; a failure is kept by the journal for the
  // commit to report.
  void settle();
  // Writes `parts` at `offset` of `fd`, through the journal when there is one.
  Result<void, std::error_code> put(int fd, std::uint64_t offset,
                                    std::span<const std::span<const std::uint8_t>> parts, bool referenced);
  Result<File, FileIoError> open_with(const std::filesystem::path& path, int flags);
  // A handle of `open` goes: its descriptor closes now when the file is no
  // longer opened by path or many are open, after the writes held back for
  // it; else at the end of the step (or when it is opened again before).
  void release(std::shared_ptr<Open> open);
  // Closes the descriptors no handle holds; held writes are done.
  void close_idle();
  // A file replaced or renamed over: its descriptor is no longer shared by
  // path.
  void retire(const std::filesystem::path& path);

  // `path` as the writer reaches it: through the directory's descriptor
  // when it names an entry of the directory.
  std::filesystem::path reach(const std::filesystem::path& path) const;

  std::filesystem::path dir_;
  datafile::OpRecorder* recorder_;
  // The directory, opened when the writer is made, and the path through
  // its descriptor (dir_ itself where that is not available).  Declared
  // before the journal, whose rollback goes through it.
  datafile::UniqueFd dir_fd_;
  std::filesystem::path via_;
  bool committed_ = false;
  std::shared_ptr<flushgate::Gate> gate_;
  // Declared before the journal, which tells it of failures up to its
  // rollback.
  FailureWatch watch_;
  // Declared before the journal, so that they close after it: a held write
  // never outlives its descriptor.
  std::map<std::filesystem::path, std::shared_ptr<Open>> files_;
  std::optional<Journal> journal_;
};

}  // namespace qv::journal
