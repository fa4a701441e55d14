// Waits inside the process (a directory's writer slot, the flush span of its
// gate) and for table.lock end when the installed interrupt check says so,
// having taken nothing, and others go on as if the wait had never been.  Each case runs
// in a child process under an alarm (the check is process-wide, and a wait
// that never ends fails the case instead of hanging the run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "datafile/interrupt.h"
#include "flushgate/flushgate.h"
#include "lock_holder.h"
#include "lockfile/lock_file.h"
#include "lockfile/writer_slot.h"
#include "temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stop_asked{false};
std::atomic<int> looks{0};

bool stop_when_asked() {
  ++looks;
  return stop_asked.load();
}

// Asks the check to stop after `after`, from another thread.
std::thread ask_to_stop(std::chrono::milliseconds after) {
  return std::thread([after] {
    std::this_thread::sleep_for(after);
    stop_asked.store(true);
  });
}

// The exit code of a case: 0 when every condition held, else the number of
// the first that failed.
#define CHECK_OR_EXIT(cond, code) \
  if (!(cond)) std::_Exit(code)

TEST(InterruptedWaits, ASlotWaitEndsTakingNothing) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_EXIT(
      {
        ::alarm(10);
        datafile::set_interrupt_check(&stop_when_asked);
        auto slot = lockfile::WriterSlot::of(dir);
        const auto holder = lockfile::WriterSlot::new_owner();
        const auto waiter = lockfile::WriterSlot::new_owner();
        CHECK_OR_EXIT(slot->take(holder) == lockfile::WriterSlot::Got::Took, 2);
        // Without a request to stop, a bounded wait runs its whole time.
        const auto begun = Clock::now();
        CHECK_OR_EXIT(slot->take(waiter, 2) == lockfile::WriterSlot::Got::GaveUp, 3);
        CHECK_OR_EXIT(Clock::now() - begun >= std::chrono::milliseconds(900), 4);
        CHECK_OR_EXIT(looks.load() >= 5, 5);  // looked at between slices
        // An unbounded one ends soon after the request, the slot not taken.
        std::thread asker = ask_to_stop(std::chrono::milliseconds(300));
        const auto asked = Clock::now();
        lockfile::SlotHold hold(slot, waiter);
        asker.join();
        CHECK_OR_EXIT(!hold.held() && hold.interrupted(), 6);
        CHECK_OR_EXIT(Clock::now() - asked < std::chrono::seconds(2), 7);
        CHECK_OR_EXIT(slot->owner() == holder, 8);
        hold.release();
        CHECK_OR_EXIT(slot->owner() == holder, 9);  // an interrupted hold gives back nothing
        stop_asked.store(false);
        slot->give_back(holder);
        CHECK_OR_EXIT(slot->take(waiter) == lockfile::WriterSlot::Got::Took, 10);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A wait for table.lock that another process holds asks the check while
// it lasts, without a signal to wake it: a request to stop that came before
// the wait began (a signal whose handler ran just before a blocking call,
// which then had nothing to interrupt it) ends the wait as well as one
// that comes during it, within a look of the check.  The process is then
// off the request list and holds nothing.  Run in the child process.
[[noreturn]] void table_lock_waits(const fs::path& dir) {
  ::alarm(20);
  datafile::set_interrupt_check(&stop_when_asked);
  auto attached = lockfile::posix::attach(dir, 5, LockMode::Auto, /*create=*/true);
  CHECK_OR_EXIT(attached && *attached, 2);
  const lockfile::LockFileHandle file = *attached;
  testing::LockHolder other(dir / "table.lock", testing::LockHolder::Release::WhenTold);
  CHECK_OR_EXIT(other.locked(), 3);
  const auto listed = [&] {
    auto locked = file->lock();
    return locked && (*locked)->request_count() != 0;
  };
  for (const bool write : {true, false}) {
    for (const std::uint32_t nattempts : {0u, 3u}) {
      for (const int asked_after_ms : {-1, 300}) {  // -1: before the wait began
        stop_asked.store(asked_after_ms < 0);
        std::thread asker;
        if (asked_after_ms >= 0) asker = ask_to_stop(std::chrono::milliseconds(asked_after_ms));
        const auto begun = Clock::now();
        Result<bool, LockFileError> got = false;
        {
          auto locked = file->lock();
          CHECK_OR_EXIT(locked, 4);
          got = (*locked)->acquire(write, nattempts);
        }
        if (asker.joinable()) asker.join();
        const auto took = Clock::now() - begun;
        CHECK_OR_EXIT(!got && got.error().kind == LockFileErrorKind::Interrupted, 5);
        CHECK_OR_EXIT(took < std::chrono::milliseconds(asked_after_ms < 0 ? 150 : 600), 6);
        CHECK_OR_EXIT(!listed(), 7);
        auto locked = file->lock();
        CHECK_OR_EXIT(locked && (*locked)->state() == LockState::None, 8);
      }
    }
  }
  // Not asked to stop, the wait goes on until the holder lets go.
  stop_asked.store(false);
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.finish();
  });
  Result<bool, LockFileError> got = false;
  {
    auto locked = file->lock();
    got = (*locked)->acquire(true, 0);
  }
  releaser.join();
  CHECK_OR_EXIT(got && *got, 9);
  std::_Exit(0);
}

TEST(InterruptedWaits, ATableLockWaitEndsWhenAskedBeforeOrDuringIt) {
  testing::TempDir tmp;
  EXPECT_EXIT(table_lock_waits(tmp.path()), ::testing::ExitedWithCode(0), "");
}

TEST(InterruptedWaits, AFlushSpanWaitEndsAndHoldsNoReaderBack) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_EXIT(
      {
        ::alarm(10);
        datafile::set_interrupt_check(&stop_when_asked);
        auto gate = flushgate::gate(dir);
        std::atomic<int> stage{0};
        // Another thread reads across flushes until told to stop.
        std::thread reader([&] {
          flushgate::Gate::Span reading = gate->between_flushes();
          stage.store(1);
          while (stage.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        while (stage.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::thread asker = ask_to_stop(std::chrono::milliseconds(300));
        std::optional<flushgate::Gate::Span> flush = gate->flushing();
        asker.join();
        CHECK_OR_EXIT(!flush.has_value(), 2);
        CHECK_OR_EXIT(gate->flushes_ended() == 0, 3);
        // No flush is queued any more: a new reader of another thread is let in.
        std::atomic<bool> let_in{false};
        std::thread second([&] { let_in.store(gate->try_between_flushes().has_value()); });
        second.join();
        CHECK_OR_EXIT(let_in.load(), 4);
        stop_asked.store(false);
        stage.store(2);
        reader.join();
        { std::optional<flushgate::Gate::Span> later = gate->flushing(); CHECK_OR_EXIT(later.has_value(), 5); }
        CHECK_OR_EXIT(gate->flushes_ended() == 1, 6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
