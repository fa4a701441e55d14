// What a blocking wait of the module does when the user asks to stop.
//
// The module's waits (table.lock's record lock, the pause between its tries,
// a directory's writer slot, the flush span of its gate) block the calling
// thread while another holder is at work.  An embedding that lets its user
// interrupt (an interpreter, whose Ctrl-C raises an exception) installs a
// check that says whether the thread is to stop waiting; the wait then ends
// with its Interrupted error, having taken nothing, and every holder up the
// call lets go as on any failure.  The check only looks: it runs nothing of
// the embedding's own (no signal handler), since the waiting thread still
// holds what it took before the wait; the embedding runs its handlers once
// the call has unwound.  Without a check a wait blocks until it is granted.
//
// With a check, no wait blocks longer than kInterruptLookEvery without
// asking it: a signal that comes after a wait last asked but before the
// wait blocks interrupts nothing (its handler has run already), so only
// asking again finds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::datafile {

/// True when the calling thread is to stop waiting.  Called with the
/// waiting thread's module locks held (never a condition's own mutex): it
/// must not touch a table, nor run code of the embedding's that might.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

/// Whether the installed check asks the calling thread to stop waiting;
/// false without one.
bool wait_interrupted();

/// Whether a check is installed (a wait without one need not look).
bool interrupt_check_installed();

/// How often a wait on a condition looks at the check.
inline constexpr std::chrono::milliseconds kInterruptLookEvery{100};

enum class WaitEnd { Ready, TimedOut, Interrupted };

/// Waits on `changed` under `hold` until `ready()`, at most until
/// `deadline` when one is given, looking at the check between slices (with
/// `hold` unlocked for the look, so that the check never waits for the
/// interpreter with the condition's mutex held).  `hold` is locked again on
/// return whatever the outcome.
template <class Ready>
WaitEnd wait_for_condition(std::condition_variable& changed, std::unique_lock<std::mutex>& hold, Ready ready,
                           const std::chrono::steady_clock::time_point* deadline = nullptr) {
  for (;;) {
    if (ready()) return WaitEnd::Ready;
    const auto now = std::chrono::steady_clock::now();
    if (deadline != nullptr && now >= *deadline) return WaitEnd::TimedOut;
    if (!interrupt_check_installed()) {
      if (deadline == nullptr) {
        changed.wait(hold, ready);
        return WaitEnd::Ready;
      }
      if (changed.wait_until(hold, *deadline, ready)) return WaitEnd::Ready;
      return WaitEnd::TimedOut;
    }
    auto until = now + kInterruptLookEvery;
    if (deadline != nullptr && *deadline < until) until = *deadline;
    if (changed.wait_until(hold, until, ready)) return WaitEnd::Ready;
    hold.unlock();
    const bool stop = wait_interrupted();
    hold.lock();
    if (stop && !ready()) return WaitEnd::Interrupted;
  }
}

}  // namespace qv::datafile
