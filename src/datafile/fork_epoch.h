// What the child of a fork() does with what it inherited from its parent.
//
// The child has one thread, the one that forked, and a copy of everything
// else: a mutex another thread of the parent held at that moment stays
// locked for good, the parent's record locks on table.lock are not the
// child's (they belong to the process that took them), and the cells the
// parent buffered must never reach disk from the child.  So the child
// counts a new generation and runs the resets that each process-wide
// registry registered: the registries start empty, their mutexes made anew,
// and a new open in the child attaches, locks and gates as if nothing had
// been opened before.  What the old registries held is left to leak: its
// mutexes may be locked by threads that do not exist here, and destroying
// it could write what the parent buffered.  Every object made for the
// parent (a store's writer, a Python handle) keeps the generation it was
// made in and compares it with the process's before it touches anything of
// its own, refusing its work with an error that names the fork.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::datafile {

/// The process's generation: 0 in the process that loaded the library, its
/// parent's plus one in the child of each fork.  Lock-free.
std::uint64_t fork_generation();

/// Whether something made in `generation` was made before this process was
/// forked from the one that made it.
inline bool inherited_from_fork(std::uint64_t generation) { return generation != fork_generation(); }

/// Has `reset` run in the child of every later fork, in the order of
/// registration, before the child's own code goes on.  A reset makes its
/// state anew and leaks the old (placement of a new mutex, a fresh
/// registry): it must not lock, wait or free anything the parent's threads
/// may have been using.  Registration is lock-free and safe from any thread;
/// at most 32 resets are kept (more is a programming error, ignored).
void at_fork_child(void (*reset)());

/// The process's one T: made at the first call, and made anew in the child
/// of every later fork (the old one left to leak, as at_fork_child says), so
/// that a child never waits for a mutex of it that a thread of the parent
/// held, nor finds there what the parent put.  For process-wide registries.
template <class T>
T& per_process() {
  static std::atomic<T*> current{nullptr};
  static const bool made = [] {
    current.store(new T);
    at_fork_child([] { current.store(new T); });
    return true;
  }();
  (void)made;
  return *current.load();
}

/// The text of the refusal of an object made before the fork: "{what} was
/// opened before this process was forked from process {parent pid}; it
/// belongs to that process: open {again} again here".  `what` names the
/// object and its table or file, `again` what is to be opened.
std::string inherited_message(const std::string& what, std::string_view again = "the table");

/// The text of the refusal of an object of plain memory that a thread of
/// the parent was using when it forked (its lock held for good, its state
/// maybe half changed): "{what} was in use by another thread of process
/// {parent pid} when this process was forked from it: make it anew here".
std::string inherited_busy_message(const std::string& what);

}  // namespace qv::datafile
