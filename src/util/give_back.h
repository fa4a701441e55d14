// Emptying a list so that its memory goes too.
#pragma once

#include <utility>

namespace qv {

/// Empties `list` (a std::vector or std::string) and gives back the memory
/// it held.  `list = {}` and `clear()` empty it but keep that memory, which
/// a list meant to be spent would then hold for as long as it lives.
template <class List>
void give_back(List& list) {
  List().swap(list);
}

}  // namespace qv
