#include "ism/write_behind.h"

#include "datafile/datafile.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace qv::ism {

namespace {

// The writing thread runs the put (positioned writes, the journal's
// bookkeeping): a small stack is plenty, and costs little address space
// under a limit.
constexpr std::size_t kWriterStack = std::size_t{512} << 10;

}  // namespace

WriteBehind::WriteBehind(std::uint32_t bucket_size, std::uint64_t stretch_bytes, Put put) : put_(std::move(put)) {
  stretches_.emplace_back(bucket_size, stretch_bytes);
  stretches_.emplace_back(bucket_size, stretch_bytes);
  free_.push_back(1);
}

WriteBehind::~WriteBehind() {
  if (finished_) return;
  dropped_.store(true);
  stop_thread();
}

std::span<std::uint8_t> WriteBehind::next() {
  if (stretches_[laying_].full()) hand_on();
  return stretches_[laying_].next();
}

bool WriteBehind::put_one(std::size_t stretch) {
  if (!failed() && !dropped_.load()) {
    try {
      if (!put_(stretches_[stretch].bytes())) failed_.store(true);
    } catch (...) {
      // Memory the put could not get: the caller's thread rethrows it from
      // finish(), as a put of its own would have thrown it.
      thrown_ = std::current_exception();
      failed_.store(true);
    }
  }
  stretches_[stretch].clear();
  return !failed();
}

void WriteBehind::hand_on() {
  if (!tried_) {
    // Started at the first full stretch: an output of one stretch needs no thread.
    tried_ = true;
    started_ = datafile::start_helper_thread(thread_, kWriterStack, &WriteBehind::run, this);
  }
  if (!started_) {
    put_one(laying_);
    return;
  }
  std::unique_lock lock(mutex_);
  queued_.push_back(laying_);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !free_.empty(); });
  laying_ = free_.back();
  free_.pop_back();
}

void* WriteBehind::run(void* self) {
  static_cast<WriteBehind*>(self)->serve();
  return nullptr;
}

void WriteBehind::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
    if (queued_.empty()) return;
    const std::size_t stretch = queued_.front();
    queued_.pop_front();
    lock.unlock();
    put_one(stretch);
    lock.lock();
    free_.push_back(stretch);
    changed_.notify_all();
  }
}

void WriteBehind::stop_thread() {
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  (void)::pthread_join(thread_, nullptr);
  started_ = false;
}

bool WriteBehind::finish() {
  if (finished_) return !failed();
  finished_ = true;
  if (!stretches_[laying_].empty()) {
    if (started_) {
      std::lock_guard lock(mutex_);
      queued_.push_back(laying_);
      changed_.notify_all();
    } else {
      put_one(laying_);
    }
  }
  stop_thread();
  if (thrown_) std::rethrow_exception(thrown_);
  return !failed();
}

}  // namespace qv::ism
