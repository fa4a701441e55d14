// Buckets written behind their encoding: the caller lays buckets into one
// stretch while a thread of their own writes the one before, so that the
// encoding and the copy of the bytes into the page cache (most of a large
// flush's time) overlap instead of adding up.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "ism/encode.h"

namespace qv::ism {

/// Two ism::BucketStretch of `stretch_bytes`: the caller lays buckets at
/// next(); a full stretch goes to `put` while the caller lays the next one
/// in the other, so at most twice `stretch_bytes` are held.  `put` gets the
/// stretches in order, one call at a time, on the writing thread (on the
/// caller's when the whole output fits one stretch or no thread could be
/// started: the writes are the same, only not overlapped); it answers false
/// when it failed, after which nothing more is put.  Errors are the put's
/// to keep: the caller reads them after finish(); an exception the put
/// throws (memory it could not get) stops the writes the same way and is
/// thrown again by finish() on the caller's thread.  Used from one thread.
class WriteBehind {
 public:
  using Put = std::function<bool(std::span<const std::uint8_t>)>;
  WriteBehind(std::uint32_t bucket_size, std::uint64_t stretch_bytes, Put put);
  /// Without finish(): what is laid is dropped, nothing more is put.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  /// The place of the next bucket (bucket_size bytes); may wait for the
  /// stretch before the last to be written.
  std::span<std::uint8_t> next();
  /// Whether a put failed: the caller may stop laying buckets.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  /// Puts what is laid and waits until every stretch is written: true when
  /// every put succeeded.
  bool finish();

 private:
  static void* run(void* self);
  void serve();
  // Hands the stretch being laid to the writing, and takes the other one.
  void hand_on();
  bool put_one(std::size_t stretch);
  void stop_thread();

  Put put_;
  std::vector<BucketStretch> stretches_;
  std::size_t laying_ = 0;  // the caller's stretch
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> queued_;  // full stretches, in order; guarded by mutex_
  std::vector<std::size_t> free_;   // guarded by mutex_
  bool closing_ = false;            // guarded by mutex_
  std::atomic<bool> failed_{false};
  std::atomic<bool> dropped_{false};
  std::exception_ptr thrown_;  // set by a put before failed_, read after the thread ends
  bool started_ = false;  // the writing thread runs
  bool tried_ = false;    // its start was tried
  bool finished_ = false;
  pthread_t thread_{};
};

}  // namespace qv::ism
