// ERFA fills its leap-second table on the first call of dat, without a lock.
// Every entry of this module that reaches the time-scale routines calls
// erfa_ready() first, so that first call happens once, under std::call_once,
// and threads never race on that table.
#pragma once

#include <erfa.h>

#include <mutex>

namespace qv::astro {

inline void erfa_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    double tai_utc_s = 0;
    eraDat(2000, 1, 1, 0.0, &tai_utc_s);
  });
}

}  // namespace qv::astro
