// The writer of one flush: the one object through which a flush's steps
// reach the table's files.  WritableTable::flush makes it and hands it,
// beside each manager's FlushCarry, to every patch, grow and rebuild of the
// storage managers.  It owns, for the whole flush:
//
// - the directory's flush gate, taken exclusively once per step (step()):
//   readers of this process never see a step half done;
// - the rollback journal (journal.h): the old bytes of what a step
//   overwrites are copied there first, and overwrites are held back until
//   one sync of the journal covers them; a step's held writes are done
//   before its gate is let go;
// - the commit (commit()), after which the superseded files go.
//
//   auto step = writer.step();              // the gate, held until `step` goes
//   if (!step) return Error(step.error());
//   ... write the step's files ...
//
// A writer made without a journal (a flush that stops before it writes)
// still gives steps; its commit does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "flushgate/flushgate.h"
#include "journal/journal.h"
#include "util/result.h"

namespace qv::journal {

class FlushWriter {
 public:
  /// The writer of a flush of the table in `dir`; with `journaled`, its
  /// journal notes the directory's entries now and guards every write of
  /// the flush from here on.
  FlushWriter(std::filesystem::path dir, bool journaled);
  FlushWriter(const FlushWriter&) = delete;
  FlushWriter& operator=(const FlushWriter&) = delete;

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

  /// Whether the flush overwrote something in place (its journal is open).
  bool journal_active() const { return journal_ && journal_->active(); }
  /// Before the file at `path` is replaced by rename: the journal keeps the
  /// old file (Journal::before_replace).  Nothing without a journal.
  std::error_code keep_replaced(const std::filesystem::path& path);
  /// Whether the removal of the superseded file `path` waits for the commit
  /// (true), or is the caller's to do now (false: no journal).
  bool remove_after_commit(const std::filesystem::path& path);
  /// Copies now the old bytes of [offset, offset + len) of the open file
  /// `fd` that a later step will overwrite (Journal::copy_ahead); nothing
  /// without a journal.
  std::error_code copy_ahead(int fd, std::uint64_t offset, std::uint64_t len);
  /// The commit point (Journal::commit); idempotent, nothing without a
  /// journal.  Errors: FileIoError (the flush is then rolled back when the
  /// writer goes or abandon() is called).
  Result<void, FileIoError> commit();
  /// Rolls back what the flush wrote and drops what is held back: for a
  /// flush that failed.
  void abandon() { journal_.reset(); }

 private:
  // The writes held back, done; a failure is kept by the journal for the
  // commit to report.
  void settle();

  std::filesystem::path dir_;
  std::shared_ptr<flushgate::Gate> gate_;
  std::optional<Journal> journal_;
};

}  // namespace qv::journal
