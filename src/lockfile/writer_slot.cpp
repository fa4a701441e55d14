// The in-process writer lock of one table directory (see writer_slot.h).
#include "lockfile/writer_slot.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "opendir/registry.h"

namespace qv::lockfile {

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
      if (slot->dir_id_ == now || !now) return slot;
    }
    // Another directory under the path: a new slot in the old one's place
    // (unless another caller put one there meanwhile).
    auto fresh = std::make_shared<WriterSlot>();
    fresh->dir_id_ = now;
    if (opendir::find_held<WriterSlot>(key) == slot) opendir::attach_held<WriterSlot>(key, fresh);
  }
}

bool WriterSlot::take(Owner owner) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (owner_ == owner) return false;
  freed_.wait(hold, [&] { return owner_ == 0; });
  owner_ = owner;
  return true;
}

bool WriterSlot::take_within(Owner owner, std::uint32_t nattempts, bool& took) {
  took = false;
  if (nattempts == 0) {
    took = take(owner);
    return true;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  if (owner_ == owner) return true;
  const auto limit = std::chrono::seconds(nattempts - 1);
  if (!freed_.wait_for(hold, limit, [&] { return owner_ == 0; })) return false;
  owner_ = owner;
  took = true;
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

bool WriterSlot::in_use(const std::filesystem::path& dir) {
  const std::shared_ptr<WriterSlot> slot = opendir::find_held<WriterSlot>(opendir::DirKey::of(dir));
  return slot && slot->owner() != 0;
}

WriterSlot::Owner WriterSlot::owner() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return owner_;
}

SlotHold::SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner)
    : slot_(std::move(slot)), owner_(owner) {
  if (slot_) took_ = slot_->take(owner_);
}

SlotHold::SlotHold(std::shared_ptr<WriterSlot> slot, WriterSlot::Owner owner, std::uint32_t nattempts)
    : slot_(std::move(slot)), owner_(owner) {
  if (slot_) held_ = slot_->take_within(owner_, nattempts, took_);
}

SlotHold::SlotHold(SlotHold&& other) noexcept
    : slot_(std::move(other.slot_)),
      held_(other.held_),
      owner_(other.owner_),
      took_(std::exchange(other.took_, false)) {}

SlotHold& SlotHold::operator=(SlotHold&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    held_ = other.held_;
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
