// The flush gate: one process-wide reader-writer lock per table directory.
// Readers of storage-manager files hold it shared; code that replaces or
// patches those files in place holds it exclusively, so that no reader in
// this process sees a file half written.  It guards no data and orders nothing
// between processes (table.lock does that).
//
//   auto gate = flushgate::gate(dir);
//   QV_ASSIGN_OR_RETURN(auto shared, gate->read());   // held until scope end
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "util/result.h"

namespace qv {

/// The failure of taking a flush gate: the lock is unusable (for instance the
/// calling thread already holds it exclusively, which would deadlock).
struct FlushGateError {
  std::string detail;  // the system's description of what went wrong
  /// "internal error: flush gate unusable: {detail}".
  std::string message() const;
};

namespace flushgate {

/// The reader-writer lock of one table directory.  Many threads may hold it
/// shared, or one exclusively.  Not recursive: a thread must not take it again
/// while holding it exclusively (reported as FlushGateError, never a hang).
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  using SharedGuard = std::shared_lock<std::shared_mutex>;

  /// The exclusive side while held.  A flush takes it through its writer
  /// (journal/flush_writer.h), which does the writes it held back for the
  /// step before letting it go.
  using ExclusiveGuard = std::unique_lock<std::shared_mutex>;

  /// Blocks until the shared side is held; released when the guard goes.
  Result<SharedGuard, FlushGateError> read();
  /// Blocks until the exclusive side is held; released when the guard goes.
  Result<ExclusiveGuard, FlushGateError> write();

  /// The span of a whole flush, beside the steps above: a flush holds it
  /// from its first write to its commit, and what must see the directory
  /// before a flush of this process or after it, never between (an open,
  /// a copy of the directory), holds its reading side.  The thread that
  /// holds a span passes through its own requests (a flush reads the table
  /// it rewrites), so neither side deadlocks its holder.  Flushes go first:
  /// a new reader waits while a flush waits.
  class Span {
   public:
    Span() = default;
    Span(Span&& other) noexcept;
    Span& operator=(Span&& other) noexcept;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span() { release(); }
    void release() noexcept;

   private:
    friend class Gate;
    Span(std::shared_ptr<Gate> gate, bool flush) : gate_(std::move(gate)), flush_(flush) {}
    std::shared_ptr<Gate> gate_;  // kept alive while the span is held
    bool flush_ = false;
  };
  /// Blocks until no other thread flushes or reads across a flush span,
  /// then holds the span for a flush while the result lives.  The calling
  /// thread's own reading side does not hold it up.  None when the
  /// interrupt check (datafile/interrupt.h) ended the wait: nothing held.
  std::optional<Span> flushing();
  /// Blocks until no other thread's flush is under way, and keeps the next
  /// one from starting while the result lives.  A thread that holds the
  /// reading side of another gate already waits only for a flush under way,
  /// not for one queued: two readers taking two gates in opposite orders
  /// must not wait, through the queued flushes, for each other.  Under a
  /// ReadScope the reading side stays with the scope and the result is empty.
  Span between_flushes();
  /// between_flushes without waiting: none when it would wait (the caller
  /// then waits through between_flushes, having let its own locks go).
  std::optional<Span> try_between_flushes();
  /// How many flush spans ended since the process attached the gate: a
  /// reader holding files mapped from an earlier count may see a later
  /// flush's in-place writes.
  std::uint64_t flushes_ended() const { return ended_.load(); }

 private:
  // The reading side, waited for or (wait false) none when it would wait.
  std::optional<Span> reading_span(bool wait);
  std::shared_mutex mutex_;
  std::mutex span_mutex_;
  std::condition_variable span_changed_;
  std::thread::id flusher_;             // the thread holding the flush span; none when free
  std::uint32_t flush_depth_ = 0;       // its nested holds
  std::uint32_t span_readers_ = 0;      // holders of the reading side (other threads)
  std::uint32_t flushers_waiting_ = 0;  // flushes waiting for the span
  std::atomic<std::uint64_t> ended_{0};
};

/// A statement's reads: while one lives on a thread, every reading side the
/// thread takes (between_flushes, the opens of the statement's tables
/// among them) stays held until the scope ends, so the statement reads each
/// table before a flush of this process or after it, never across it.  The
/// thread lets them go (let_go_reads) before it waits for a writer slot and
/// when it starts a flush of its own (Gate::flushing does), since the
/// writers it would wait for may wait for its readings.  A scope inside
/// another on the same thread adds nothing.
class ReadScope {
 public:
  ReadScope();
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  bool outermost_ = false;
};

/// Lets go of the reading sides the thread's ReadScope holds; nothing
/// without a scope.  Later reads of the scope take theirs again.
void let_go_reads() noexcept;

/// The gate of table directory `dir`: attached to the directory's entry in
/// the registry of open directories on first request, and kept while anybody
/// holds it.  Two spellings of one existing directory give the same gate
/// (opendir::DirKey).  Thread-safe; the registry's mutex is held only for the
/// look-up, never while a gate is locked.  Never fails.
std::shared_ptr<Gate> gate(const std::filesystem::path& dir);

}  // namespace flushgate
}  // namespace qv
