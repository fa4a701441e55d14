// The installed interrupt check of interrupt.h.
#include "datafile/interrupt.h"

#include <atomic>

namespace qv::datafile {

namespace {

std::atomic<InterruptCheck> installed{nullptr};

}  // namespace

void set_interrupt_check(InterruptCheck check) { installed.store(check); }

bool wait_interrupted() {
  const InterruptCheck check = installed.load();
  return check != nullptr && check();
}

bool interrupt_check_installed() { return installed.load() != nullptr; }

}  // namespace qv::datafile
