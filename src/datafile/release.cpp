#include "datafile/release.h"

#include "datafile/fork_epoch.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace qv::datafile {

namespace {

// The helper and its queue, one per process: a child of a fork has no
// helper thread (only the thread that forked goes on), so it gets a closer
// of its own (per_process) and leaves the parent's, with the copies of the
// descriptors in its queue, to leak; the parent's helper closes the
// parent's.
class Closer {
 public:
  void push(UniqueFd fd) {
    std::unique_lock<std::mutex> held(mutex_);
    if (!started_) {
      pthread_t thread;
      started_ = start_helper_thread(thread, kStackBytes, &Closer::run, this);
      if (!started_) {
        held.unlock();
        fd.reset();
        return;
      }
      (void)::pthread_detach(thread);
    }
    try {
      queue_.push_back(fd.get());  // the caller's thread allocates, never the helper
    } catch (const std::bad_alloc&) {
      held.unlock();
      fd.reset();  // no room to queue it: the caller frees it now
      return;
    }
    (void)fd.release();
    ++queued_;
    ready_.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> held(mutex_);
    const std::uint64_t target = queued_;
    closed_.wait(held, [&] { return done_ >= target; });
  }

 private:
  static constexpr std::size_t kStackBytes = std::size_t{64} << 10;

  // Never returns: the closer lives as long as the process (per_process
  // never destroys it), and the system ends the thread with it.  The helper
  // neither allocates nor frees: the first malloc or free of a thread gives
  // it an allocator arena of its own, which reserves tens of MiB of address
  // space, enough to make a process under an address-space limit fail its
  // next mapping.  It takes descriptors from the queue into its stack and
  // closes them with the lock let go; erasing from a vector moves entries
  // and frees nothing.
  static void* run(void* arg) {
    auto* self = static_cast<Closer*>(arg);
    std::unique_lock<std::mutex> held(self->mutex_);
    for (;;) {
      self->ready_.wait(held, [&] { return !self->queue_.empty(); });
      std::array<int, 64> taken{};
      const std::size_t n = std::min(taken.size(), self->queue_.size());
      std::copy_n(self->queue_.begin(), n, taken.begin());
      self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(n));
      held.unlock();
      for (std::size_t k = 0; k < n; ++k) UniqueFd(taken[k]).reset();
      held.lock();
      self->done_ += n;
      self->closed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable closed_;
  std::vector<int> queue_;  // descriptors owned by the closer
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool started_ = false;
};

}  // namespace

void close_later(UniqueFd fd) {
  if (!fd.valid()) return;
  per_process<Closer>().push(std::move(fd));
}

Result<void, std::error_code> remove_file_later(const std::filesystem::path& path, OpRecorder* recorder) {
  // O_PATH: a reference to the file that needs no permission to read it.
  UniqueFd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  QV_TRY(remove_file(path, recorder));
  close_later(std::move(held));
  return {};
}

void wait_closed() { per_process<Closer>().wait(); }

}  // namespace qv::datafile
