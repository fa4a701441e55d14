// The in-process writer lock of one table directory (see writer_slot.h).
#include "lockfile/writer_slot.h"

#include <atomic>
#include <utility>

#include "opendir/registry.h"

namespace qv::lockfile {

WriterSlot::Owner WriterSlot::new_owner() {
  static std::atomic<Owner> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<WriterSlot> WriterSlot::of(const std::filesystem::path& dir) {
  return opendir::hold<WriterSlot>(opendir::DirKey::of(dir));
}

bool WriterSlot::take(Owner owner) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (owner_ == owner) return false;
  freed_.wait(hold, [&] { return owner_ == 0; });
  owner_ = owner;
  return true;
}

void WriterSlot::give_back(Owner owner) noexcept {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (owner_ != owner || owner == 0) return;
    owner_ = 0;
  }
  freed_.notify_all();
}

WriterSlot::Owner WriterSlot::owner() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return owner_;
}

SlotHold::SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner)
    : slot_(std::move(slot)), owner_(owner) {
  if (slot_) took_ = slot_->take(owner_);
}

SlotHold::SlotHold(SlotHold&& other) noexcept
    : slot_(std::move(other.slot_)), owner_(other.owner_), took_(std::exchange(other.took_, false)) {}

SlotHold& SlotHold::operator=(SlotHold&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    owner_ = other.owner_;
    took_ = std::exchange(other.took_, false);
  }
  return *this;
}

void SlotHold::release() noexcept {
  if (took_ && slot_) slot_->give_back(owner_);
  took_ = false;
}

}  // namespace qv::lockfile
