// The in-process writer lock of one table directory (see writer_slot.h).
#include "lockfile/writer_slot.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "datafile/interrupt.h"
#include "opendir/registry.h"

namespace qv::lockfile {

// Counting starts at 1 because 0 marks a free slot. Relaxed order is enough: the numbers only have
// to be distinct and order no other memory.
WriterSlot::Owner WriterSlot::new_owner() {
  static std::atomic<Owner> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

std::optional<std::pair<std::uint64_t, std::uint64_t>> dir_identity(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(st.st_dev),
                                                 static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

std::shared_ptr<WriterSlot> WriterSlot::of(const std::filesystem::path& dir) {
  const opendir::DirKey key = opendir::DirKey::of(dir);
  std::optional<DirId> now;
  if (auto found = dir_identity(key.path())) now = DirId{found->first, found->second};
  for (;;) {
    std::shared_ptr<WriterSlot> slot = opendir::hold<WriterSlot>(key);
    {
      std::lock_guard<std::mutex> hold(slot->mutex_);
      if (!slot->dir_id_ && slot->owner_ == 0) slot->dir_id_ = now;  // made for a directory made since
      // When the directory cannot be identified now, there is nothing to compare and the
      // registered slot is used as it is.
      if (slot->dir_id_ == now || !now) return slot;
    }
    // Another directory under the path: a new slot in the old one's place
    // (unless another caller put one there meanwhile).
    auto fresh = std::make_shared<WriterSlot>();
    fresh->dir_id_ = now;
    // `fresh` is not returned directly: the loop goes round and holds whatever slot is registered
    // by then, so callers racing here meet on the registered one.
    if (opendir::find_held<WriterSlot>(key) == slot) opendir::attach_held<WriterSlot>(key, fresh);
  }
}

WriterSlot::Got WriterSlot::take(Owner owner, std::uint32_t nattempts) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Takes are not counted: after any number of them by one owner, a single give_back frees the
  // slot.
  if (owner_ == owner) return Got::Had;
  const auto free = [&] { return owner_ == 0; };
  datafile::WaitEnd end = datafile::WaitEnd::TimedOut;
  if (nattempts == 0) {
    end = datafile::wait_for_condition(freed_, hold, free);
  } else {
    // One attempt gives a deadline of now, four attempts wait up to 3 seconds. Zero must stay in
    // the branch above, since 0 - 1 would wrap to 4294967295 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nattempts - 1);
    end = datafile::wait_for_condition(freed_, hold, free, &deadline);
  }
  if (end == datafile::WaitEnd::Interrupted) return Got::Interrupted;
  if (end == datafile::WaitEnd::TimedOut) return Got::GaveUp;
  owner_ = owner;
  return Got::Took;
}

void WriterSlot::give_back(Owner owner) noexcept {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A late or repeated call from a writer that no longer has the slot must not free it under the
    // present owner.
    if (owner_ != owner || owner == 0) return;
    owner_ = 0;
  }
  // Notified after the mutex is let go, so that woken waiters need not block on it at once.
  freed_.notify_all();
}

// The answer is a snapshot: the owner may change as soon as the mutex is released.
bool WriterSlot::in_use(const std::filesystem::path& dir) {
  const std::shared_ptr<WriterSlot> slot = opendir::find_held<WriterSlot>(opendir::DirKey::of(dir));
  return slot && slot->owner() != 0;
}

WriterSlot::Owner WriterSlot::owner() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return owner_;
}

SlotHold::SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner)
    : SlotHold(std::move(slot), owner, 0) {}

SlotHold::SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner, std::uint32_t nattempts)
    : slot_(std::move(slot)), owner_(owner) {
  // Without a slot the guard keeps its defaults: held() is true and nothing is given back.
  if (!slot_) return;
  const WriterSlot::Got got = slot_->take(owner_, nattempts);
  // Had counts as held but not as taken, so a nested guard of the same owner leaves the slot to
  // the outer one.
  took_ = got == WriterSlot::Got::Took;
  held_ = took_ || got == WriterSlot::Got::Had;
  interrupted_ = got == WriterSlot::Got::Interrupted;
}

// Clearing took_ in the source leaves exactly one guard to give the slot back.
SlotHold::SlotHold(SlotHold&& other) noexcept
    : slot_(std::move(other.slot_)),
      held_(other.held_),
      interrupted_(other.interrupted_),
      owner_(other.owner_),
      took_(std::exchange(other.took_, false)) {}

SlotHold& SlotHold::operator=(SlotHold&& other) noexcept {
  if (this != &other) {
    // Must come first: release needs the old slot_ and owner_, which are overwritten next.
    release();
    slot_ = std::move(other.slot_);
    held_ = other.held_;
    interrupted_ = other.interrupted_;
    owner_ = other.owner_;
    took_ = std::exchange(other.took_, false);
  }
  return *this;
}

// Clearing took_ makes a second call, such as the destructor's after an explicit release, do
// nothing. held() is not changed by a release.
void SlotHold::release() noexcept {
  if (took_ && slot_) slot_->give_back(owner_);
  took_ = false;
}

}  // namespace qv::lockfile
