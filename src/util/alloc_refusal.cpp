// The library's own operator new: the system allocator, with a refusal that
// names its size.
#include "util/alloc_refusal.h"

#include <cstdlib>

namespace qv {

std::uint64_t refused_bytes(const std::bad_alloc& refusal) noexcept {
  const auto* sized = dynamic_cast<const AllocationRefused*>(&refusal);
  return sized != nullptr ? sized->bytes : 0;
}

namespace {

void* allocate(std::size_t n) {
  const std::size_t asked = n == 0 ? 1 : n;
  for (;;) {
    if (void* p = std::malloc(asked)) return p;
    // As the standard library's own: a handler may free memory and retry.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw AllocationRefused(n);
    handler();
  }
}

}  // namespace

}  // namespace qv

// Replacements of the plain throwing forms only: the memory comes from
// malloc as the standard library's own does, so its operator delete (free)
// releases it, whichever of the two made it.  Hidden (told to the assembler,
// since the compiler keeps the visibility <new> declared), so that they
// serve this library's code alone and never another module of the process.
__asm__(".hidden _Znwm");
__asm__(".hidden _Znam");
void* operator new(std::size_t n) { return qv::allocate(n); }
void* operator new[](std::size_t n) { return qv::allocate(n); }
