#include "datafile/release.h"

#include "datafile/fork_epoch.h"

#include <fcntl.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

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
    queue_.push_back(std::move(fd));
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
  // never destroys it), and the system ends the thread with it.
  static void* run(void* arg) {
    auto* self = static_cast<Closer*>(arg);
    std::unique_lock<std::mutex> held(self->mutex_);
    for (;;) {
      self->ready_.wait(held, [&] { return !self->queue_.empty(); });
      UniqueFd fd = std::move(self->queue_.front());
      self->queue_.pop_front();
      held.unlock();
      fd.reset();
      held.lock();
      ++self->done_;
      self->closed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable closed_;
  std::deque<UniqueFd> queue_;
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
