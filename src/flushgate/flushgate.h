// The flush gate: one process-wide reader-writer lock per table directory.
// Readers of storage-manager files hold it shared; code that replaces or
// patches those files in place holds it exclusively, so that no reader in
// this process sees a file half written.  It guards no data and orders nothing
// between processes (table.lock does that).
//
//   auto gate = flushgate::gate(dir);
//   QV_ASSIGN_OR_RETURN(auto shared, gate->read());   // held until scope end
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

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
class Gate {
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

 private:
  std::shared_mutex mutex_;
};

/// The gate of table directory `dir`: attached to the directory's entry in
/// the registry of open directories on first request, and kept while anybody
/// holds it.  Two spellings of one existing directory give the same gate
/// (opendir::DirKey).  Thread-safe; the registry's mutex is held only for the
/// look-up, never while a gate is locked.  Never fails.
std::shared_ptr<Gate> gate(const std::filesystem::path& dir);

}  // namespace flushgate
}  // namespace qv
