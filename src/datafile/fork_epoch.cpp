// The generation count and the child resets of fork_epoch.h.
#include "datafile/fork_epoch.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "util/format.h"

namespace qv::datafile {

namespace {

constexpr std::size_t kMaxResets = 32;

std::atomic<std::uint64_t> generation{0};
// The parent of the latest fork, for the refusal's text; 0 before one.
std::atomic<std::int64_t> forked_from{0};
std::array<std::atomic<void (*)()>, kMaxResets> resets{};
std::atomic<std::size_t> reset_count{0};

// The child handler: one thread runs, nothing else can lock anything yet.
void in_child() {
  generation.fetch_add(1);
  forked_from.store(static_cast<std::int64_t>(::getppid()));
  const std::size_t count = std::min(reset_count.load(), kMaxResets);
  for (std::size_t idx = 0; idx < count; ++idx) {
    if (void (*reset)() = resets[idx].load()) reset();
  }
}

void install_handler() {
  // Function-local static: installed once, however many threads register.
  static const int installed = ::pthread_atfork(nullptr, nullptr, &in_child);
  (void)installed;
}

}  // namespace

std::uint64_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void at_fork_child(void (*reset)()) {
  install_handler();
  const std::size_t idx = reset_count.fetch_add(1);
  if (idx < kMaxResets) resets[idx].store(reset);
}

std::string inherited_message(const std::string& what, std::string_view again) {
  return fmt::format(
      "{} was opened before this process was forked from process {}; it belongs to that process: "
      "open {} again here",
      what, forked_from.load(), again);
}

std::string inherited_busy_message(const std::string& what) {
  return fmt::format("{} was in use by another thread of process {} when this process was forked from it: "
                     "make it anew here",
                     what, forked_from.load());
}

}  // namespace qv::datafile
