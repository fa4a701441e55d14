// Texts held once each, numbered in the order first met: what grouping by a
// text key and the distinct texts of a row list both look texts up in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "taql/error.h"
#include "taql/result.h"
#include "util/give_back.h"

namespace qv::taql {

/// An open-addressing table of 4-byte numbers, at most two thirds full,
/// over the texts held once in a TextBlocks and compared where they lie,
/// with a byte of each text's hash beside each number, so that a probe
/// reads a text only where that byte agrees: a text costs its bytes and 10
/// to 20 bytes.
class TextIndex {
 public:
  /// The hash of `text` that its number is looked up by.
  static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>()(text); }

  /// The number of `text`, and whether this call met it first (and held it).
  std::pair<std::uint32_t, bool> number_of(std::string_view text) { return number_of(text, hash_of(text)); }

  /// number_of for a text whose hash_of is `hash`.
  std::pair<std::uint32_t, bool> number_of(std::string_view text, std::size_t hash) {
    if ((texts_.held() + 1) * 3 > slots_.size() * 2) grow();
    const std::size_t mask = slots_.size() - 1;
    const std::uint8_t tag = tag_of(hash);
    std::size_t at = hash & mask;
    while (slots_[at] != kFree) {
      if (tags_[at] == tag && texts_.at(slots_[at]) == text) return {slots_[at], false};
      at = (at + 1) & mask;
    }
    slots_[at] = static_cast<std::uint32_t>(texts_.held());
    tags_[at] = tag;
    texts_.append(text);
    return {slots_[at], true};
  }

  /// Asks the processor for the slot and tag a text of `hash` is looked
  /// for first, some texts before its number_of: a table of millions of
  /// slots misses the cache at nearly every probe, and probes a few texts
  /// apart then wait for memory together instead of one after the other.
  void prefetch(std::size_t hash) const {
    if (slots_.empty()) return;
    const std::size_t at = hash & (slots_.size() - 1);
    __builtin_prefetch(slots_.data() + at);
    __builtin_prefetch(tags_.data() + at);
  }

  /// The texts held, numbered as met; the index is spent after.
  TextBlocks take_texts() && {
    give_back(slots_);
    give_back(tags_);
    return std::move(texts_);
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();

  // The hash's top byte: the slot comes from its low bits.
  static std::uint8_t tag_of(std::size_t hash) {
    return static_cast<std::uint8_t>(hash >> (8 * sizeof(std::size_t) - 8));
  }

  void grow() {
    const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<std::uint32_t> fresh;
    std::vector<std::uint8_t> fresh_tags;
    reserve_or_say(fresh, size);
    reserve_or_say(fresh_tags, size);
    fresh.assign(size, kFree);
    fresh_tags.assign(size, 0);
    for (std::uint64_t k = 0; k < texts_.held(); ++k) {
      const std::size_t hash = hash_of(texts_.at(k));
      std::size_t at = hash & (size - 1);
      while (fresh[at] != kFree) at = (at + 1) & (size - 1);
      fresh[at] = static_cast<std::uint32_t>(k);
      fresh_tags[at] = tag_of(hash);
    }
    slots_ = std::move(fresh);
    tags_ = std::move(fresh_tags);
  }

  TextBlocks texts_;                  // per number, its text
  std::vector<std::uint32_t> slots_;  // a power of two of them
  std::vector<std::uint8_t> tags_;    // by slot, the tag of its text's hash
};

}  // namespace qv::taql
