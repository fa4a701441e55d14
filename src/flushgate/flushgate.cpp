// The flush gates, one per open directory.
#include "flushgate/flushgate.h"

#include <system_error>

#include "opendir/registry.h"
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

std::shared_ptr<Gate> gate(const std::filesystem::path& dir) {
  return opendir::hold<Gate>(opendir::DirKey::of(dir));
}

}  // namespace flushgate
}  // namespace qv
