// The process-wide registry of flush gates.
#include "flushgate/flushgate.h"

#include <map>
#include <system_error>

#include "datafile/write_observer.h"
#include "util/format.h"

namespace qv {

std::string FlushGateError::message() const {
  return fmt::format("internal error: flush gate unusable: {}", detail);
}

namespace flushgate {

Result<Gate::SharedGuard, FlushGateError> Gate::read() {
  try {
    return SharedGuard(mutex_);
  } catch (const std::system_error& e) {  // EDEADLK and the like: a bug of the caller
    return FlushGateError{e.code().message()};
  }
}

Result<Gate::ExclusiveGuard, FlushGateError> Gate::write() {
  try {
    return ExclusiveGuard(mutex_);
  } catch (const std::system_error& e) {
    return FlushGateError{e.code().message()};
  }
}

void Gate::ExclusiveGuard::release() {
  if (!lock_.owns_lock()) return;
  datafile::settle_thread_writes();
  lock_.unlock();
}

std::filesystem::path canonical_key(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::canonical(dir, ec);
  if (ec) return dir;
  return key;
}

namespace {

struct Registry {
  std::mutex mutex;
  // std::map compares paths component by component; entries are never removed.
  std::map<std::filesystem::path, std::shared_ptr<Gate>> gates;
};

Registry& registry() {
  static Registry instance;  // thread-safe one-time initialisation
  return instance;
}

}  // namespace

std::shared_ptr<Gate> gate(const std::filesystem::path& dir) {
  std::filesystem::path key = canonical_key(dir);
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  auto it = reg.gates.find(key);
  if (it != reg.gates.end()) return it->second;
  // Made before insertion, so a failed allocation leaves no empty entry.
  auto fresh = std::make_shared<Gate>();
  reg.gates.emplace(std::move(key), fresh);
  return fresh;
}

}  // namespace flushgate
}  // namespace qv
