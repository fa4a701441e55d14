// The in-process writer lock of one table directory.
//
// table.lock's record locks belong to the process: two writers of one
// process that both ask for the write lock are both granted it at once, and
// the first to finish lets it go under the other.  So every writer of the
// process (a shared store's writer, a write statement, an image writer, a
// directory copy or removal onto the table) first takes the directory's
// slot, and only then table.lock's write lock; it gives the slot back once
// the write lock is let go (or, for a writer that keeps the write lock
// across flushes, once its change or flush is over).  Writers of one process
// thus exclude each other as writers of different processes do.
//
// A slot is owned by a writer, not by a thread: a store's writer takes it at
// its first change after a flush and gives it back at the end of the flush,
// which another thread may run.  An owner is a number from new_owner();
// every user of one writer shares it.
//
// Order: a store's mutex, then the slot, then the LockFile's mutex (and the
// record lock under it).  Waiting for a slot blocks the thread: callers let
// go of any global lock of their own (the interpreter lock) first.  A wait
// ends early, the slot not taken, when the installed interrupt check says
// so (datafile/interrupt.h: Ctrl-C in an interpreter).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::lockfile {

class WriterSlot {
 public:
  using Owner = std::uint64_t;

  /// A new owner, never 0 and never handed out before in the process.
  static Owner new_owner();

  /// The slot of the table directory `dir` (its registry key, so every
  /// spelling of the directory shares it); held while any user holds it.
  /// A directory deleted or replaced under its path gets a new slot: the
  /// writers of the old one (whose flushes are refused) do not hold up
  /// those of the new.
  static std::shared_ptr<WriterSlot> of(const std::filesystem::path& dir);

  /// How a request for the slot ended.
  enum class Got {
    Had,          // `owner` had it already
    Took,         // this request took it
    GaveUp,       // another owner kept it for longer than the attempts allow
    Interrupted,  // the interrupt check ended the wait
  };

  /// Takes the slot for `owner` within the attempts of a lock request
  /// (LockFile::acquire's `nattempts`): 0 waits as long as it takes, 1 tries
  /// once, n waits at most n - 1 seconds.  A wait ends early when the
  /// interrupt check says so.
  Got take(Owner owner, std::uint32_t nattempts = 0);

  /// Gives the slot back when `owner` has it; otherwise nothing.
  void give_back(Owner owner) noexcept;

  /// The owner now, 0 when free.
  Owner owner() const;

  /// Whether a writer of this process has the slot of `dir` now (without
  /// making a slot): a flush of this process may be under way there, whose
  /// journal is live, not abandoned.
  static bool in_use(const std::filesystem::path& dir);

 private:
  // The directory's device and inode when the slot was made; none for a
  // directory not made yet.
  struct DirId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const DirId&) const = default;
  };
  std::optional<DirId> dir_id_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  Owner owner_ = 0;
};

/// The slot of a directory taken for one owner while the guard lives (given
/// back at its end only when this guard took it).
class SlotHold {
 public:
  SlotHold() = default;
  SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner);
  /// Within the attempts of a lock request (WriterSlot::take); held() tells
  /// whether the slot was had.
  SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner, std::uint32_t nattempts);
  SlotHold(SlotHold&& other) noexcept;
  SlotHold& operator=(SlotHold&& other) noexcept;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { release(); }
  void release() noexcept;
  /// Whether the owner has the slot (true but for a slot not had within its
  /// attempts, or a wait the interrupt check ended).
  bool held() const { return held_; }
  /// Whether the interrupt check ended the wait (the slot not had).
  bool interrupted() const { return interrupted_; }

 private:
  std::shared_ptr<WriterSlot> slot_;
  bool held_ = true;
  bool interrupted_ = false;
  WriterSlot::Owner owner_ = 0;
  bool took_ = false;
};

}  // namespace qv::lockfile
