// A refused allocation that says how much it asked for.
#pragma once

#include <cstdint>
#include <new>

namespace qv {

/// What this library's operator new throws when the system refuses an
/// allocation (no memory, or no address space left under RLIMIT_AS): a
/// std::bad_alloc that carries the bytes asked for, so that the refusal of
/// an operation can say how much could not be held.  Throw it directly where
/// a size is known that no single allocation shows (a reservation of many
/// items, whose length check refuses before any allocation).
struct AllocationRefused : std::bad_alloc {
  explicit AllocationRefused(std::uint64_t n) noexcept : bytes(n) {}
  const char* what() const noexcept override { return "not enough memory or address space"; }
  std::uint64_t bytes;
};

/// The bytes a caught refusal asked for: those of an AllocationRefused, 0
/// for any other std::bad_alloc (one thrown by code outside this library).
std::uint64_t refused_bytes(const std::bad_alloc& refusal) noexcept;

}  // namespace qv
