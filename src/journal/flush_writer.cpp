// The writer of one flush: its steps under the flush gate, its journal and
// its commit.
#include "journal/flush_writer.h"

#include <utility>

namespace qv::journal {

FlushWriter::FlushWriter(std::filesystem::path dir, bool journaled)
    : dir_(std::move(dir)), gate_(flushgate::gate(dir_)) {
  if (journaled) journal_.emplace(dir_);
}

Result<FlushWriter::Step, FlushGateError> FlushWriter::step() {
  QV_ASSIGN_OR_RETURN(flushgate::Gate::ExclusiveGuard held, gate_->write());
  return Step(*this, std::move(held));
}

FlushWriter::Step::~Step() {
  // A moved-from step holds no gate: nothing of its own to settle.
  if (!held_.owns_lock()) return;
  writer_->settle();
  held_.unlock();
}

void FlushWriter::settle() {
  if (journal_) (void)journal_->settle_all();
}

std::error_code FlushWriter::keep_replaced(const std::filesystem::path& path) {
  if (!journal_) return {};
  return journal_->before_replace(path);
}

bool FlushWriter::remove_after_commit(const std::filesystem::path& path) {
  return journal_ && journal_->defer_remove(path);
}

std::error_code FlushWriter::copy_ahead(int fd, std::uint64_t offset, std::uint64_t len) {
  if (!journal_) return {};
  return journal_->copy_ahead(fd, offset, len);
}

Result<void, FileIoError> FlushWriter::commit() {
  if (!journal_) return {};
  return journal_->commit();
}

}  // namespace qv::journal
