// The flush gates, one per open directory.
#include "flushgate/flushgate.h"

#include <algorithm>
#include <system_error>
#include <vector>
#include <utility>

#include "datafile/interrupt.h"
#include "opendir/registry.h"
#include "util/format.h"

namespace qv {

std::string FlushGateError::message() const {
  return fmt::format("internal error: flush gate unusable: {}", detail);
}

namespace flushgate {

Result<Gate::SharedGuard, FlushGateError> Gate::read() {
  try {
    return SharedGuard(mutex_);
  } catch (const std::system_error& e) {  // EDEADLK and the like: a bug of the caller
    return FlushGateError{e.code().message()};
  }
}

Result<Gate::ExclusiveGuard, FlushGateError> Gate::write() {
  try {
    return ExclusiveGuard(mutex_);
  } catch (const std::system_error& e) {
    return FlushGateError{e.code().message()};
  }
}

namespace {

// The reading sides the thread's ReadScope holds; null without a scope.
thread_local std::vector<Gate::Span>* scope_reads = nullptr;

}  // namespace

ReadScope::ReadScope() {
  if (scope_reads != nullptr) return;
  scope_reads = new std::vector<Gate::Span>();
  outermost_ = true;
}

ReadScope::~ReadScope() {
  if (!outermost_) return;
  std::vector<Gate::Span>* held = std::exchange(scope_reads, nullptr);
  delete held;  // each span lets its gate go
}

void let_go_reads() noexcept {
  if (scope_reads != nullptr) scope_reads->clear();
}

namespace {

// The gates whose reading side this thread holds: a nested request of the
// same thread (a copy opening the table it copies) passes, where waiting
// behind a queued flush would wait for itself.
thread_local std::vector<const Gate*> reading_here;

}  // namespace

std::optional<Gate::Span> Gate::flushing() {
  // A statement that flushes lets go of what it read first: the readers
  // this flush waits for may be waiting, behind another flush, for a table
  // this thread reads.
  let_go_reads();
  std::unique_lock<std::mutex> hold(span_mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (flusher_ == self) {
    ++flush_depth_;
    return Span(shared_from_this(), true);
  }
  // A thread that reads across flushes and then flushes itself waits for
  // the other readers only, never for its own reading side.
  const auto own = static_cast<std::uint32_t>(std::count(reading_here.begin(), reading_here.end(), this));
  ++flushers_waiting_;
  const datafile::WaitEnd end = datafile::wait_for_condition(
      span_changed_, hold, [&] { return flusher_ == std::thread::id() && span_readers_ == own; });
  --flushers_waiting_;
  if (end != datafile::WaitEnd::Ready) {
    // Readers held back for this flush go on.
    hold.unlock();
    span_changed_.notify_all();
    return std::nullopt;
  }
  flusher_ = self;
  flush_depth_ = 1;
  return Span(shared_from_this(), true);
}

Gate::Span Gate::between_flushes() {
  return *reading_span(true);
}

std::optional<Gate::Span> Gate::try_between_flushes() {
  // Decided and taken under one hold of the gate's mutex: a caller that
  // holds the interpreter lock must never wait here, since the readers a
  // queued flush waits for may be waiting for that lock.
  return reading_span(false);
}

std::optional<Gate::Span> Gate::reading_span(bool wait) {
  if (std::find(reading_here.begin(), reading_here.end(), this) != reading_here.end()) return Span();
  std::unique_lock<std::mutex> hold(span_mutex_);
  // The flushing thread reads what it flushes (a rewrite reads the old table).
  if (flusher_ == std::this_thread::get_id()) return Span();
  // Holding another gate's reading side, a queued flush is not waited for:
  // its flusher may wait for that reading, whose thread may wait for this.
  const bool reading_elsewhere = !reading_here.empty();
  const auto open = [&] { return flusher_ == std::thread::id() && (reading_elsewhere || flushers_waiting_ == 0); };
  if (!wait && !open()) return std::nullopt;
  span_changed_.wait(hold, open);
  ++span_readers_;
  reading_here.push_back(this);
  Span span(shared_from_this(), false);
  if (scope_reads == nullptr) return span;
  hold.unlock();
  scope_reads->push_back(std::move(span));
  return Span();
}

Gate::Span::Span(Span&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), flush_(other.flush_) {}

Gate::Span& Gate::Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    flush_ = other.flush_;
  }
  return *this;
}

void Gate::Span::release() noexcept {
  const std::shared_ptr<Gate> gate = std::exchange(gate_, nullptr);
  if (gate == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(gate->span_mutex_);
    if (flush_) {
      if (--gate->flush_depth_ > 0) return;
      gate->flusher_ = std::thread::id();
      gate->ended_.fetch_add(1);
    } else {
      --gate->span_readers_;
      auto mine = std::find(reading_here.begin(), reading_here.end(), gate.get());
      if (mine != reading_here.end()) reading_here.erase(mine);
    }
  }
  gate->span_changed_.notify_all();
}

std::shared_ptr<Gate> gate(const std::filesystem::path& dir) {
  return opendir::hold<Gate>(opendir::DirKey::of(dir));
}

}  // namespace flushgate
}  // namespace qv
