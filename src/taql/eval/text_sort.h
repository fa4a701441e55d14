// The sort of many rows by a key of texts (ORDERBY s, s DESC, s, k, ...).
//
// Texts are ordered by their bytes, unsigned, a prefix first.  A sort that
// compares two texts where they lie reaches into memory at random at each
// step; here most steps compare integers instead:
//
//   1. the positions are dealt into buckets by the texts' first two bytes
//      (a text's end before every byte), reading the texts in order, so
//      that the deal is stable and needs no list beside the positions;
//   2. a bucket too large for step 3 is dealt in place by its next byte
//      past the bytes its texts share, and so on, a byte deeper each time
//      (after kTextSortLevels such deals, a bucket is sorted whole by
//      comparing its texts);
//   3. a bucket of at most kTextSortRun positions is sorted as pairs of
//      the texts' next 8 bytes (big-endian, so that they compare as the
//      bytes do) and the position, and each run of equal prefixes is then
//      sorted by the whole texts, the tie-break and the position.
//
// Every step orders by (text, tie, position), one total order, so that the
// rows come out in the order a stable sort by the keys gives, whatever
// order the in-place deals leave within a bucket.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "taql/result.h"

namespace qv::taql {

/// The most positions a bucket holds to be sorted by its prefixes (step 3),
/// and the most deals of step 2 one inside another.
inline constexpr std::size_t kTextSortRun = std::size_t{1} << 16;
inline constexpr std::size_t kTextSortLevels = 48;

namespace text_sort_detail {

// The byte of `text` at `depth` as a bucket: 0 past its end, else the byte + 1.
inline std::size_t byte_bucket(std::string_view text, std::size_t depth) {
  return depth < text.size() ? static_cast<std::size_t>(static_cast<unsigned char>(text[depth])) + 1 : 0;
}

// The 8 bytes of `text` from `depth` on, big-endian, zeros past its end.
inline std::uint64_t prefix_at(std::string_view text, std::size_t depth) {
  std::uint64_t out = 0;
  if (depth < text.size()) {
    const std::size_t n = std::min<std::size_t>(8, text.size() - depth);
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text.data() + depth, n);
    for (const unsigned char b : bytes) out = out << 8 | b;
  }
  return out;
}

template <class Position, class Tie>
struct TextSorter {
  const TextBlocks& texts;
  bool desc;
  Tie& tie;  // how two positions with equal texts go: negative, zero or positive
  std::vector<Position>& positions;

  struct Keyed {
    std::uint64_t prefix;  // complemented for DESC, so that ascending order is the key's
    Position pos;
  };
  std::vector<Keyed> keyed;  // step 3's room, kept from bucket to bucket

  // Whether a goes before b: by the key's order of their texts (whose
  // bytes before `depth` are equal), then the tie, then the position.
  bool before(Position a, Position b, std::size_t depth) {
    const std::string_view x = texts.at(a);
    const std::string_view y = texts.at(b);
    int c = x.substr(std::min(depth, x.size())).compare(y.substr(std::min(depth, y.size())));
    if (c != 0) return desc ? c > 0 : c < 0;
    c = tie(a, b);
    if (c != 0) return c < 0;
    return a < b;
  }

  // The bucket of a text at `depth` in the key's order.
  std::size_t bucket(std::string_view text, std::size_t depth) const {
    const std::size_t b = byte_bucket(text, depth);
    return desc ? 256 - b : b;
  }

  // Sorts positions[lo, hi), whose texts agree on their first `depth`
  // bytes.
  // `level` counts the deals above, which a few texts apiece can make
  // many: past kTextSortLevels the bucket is sorted whole, so that the
  // stack stays shallow whatever the texts.
  void sort(std::size_t lo, std::size_t hi, std::size_t depth, std::size_t level = 0) {
    if (hi - lo < 2) return;
    if (hi - lo <= kTextSortRun) {
      sort_by_prefixes(lo, hi, depth);
      return;
    }
    if (level > kTextSortLevels) {
      std::sort(positions.begin() + static_cast<std::ptrdiff_t>(lo), positions.begin() + static_cast<std::ptrdiff_t>(hi),
                [this, depth](Position a, Position b) { return before(a, b, depth); });
      return;
    }
    // The bytes every text of the bucket shares are passed over at once, so
    // that many copies of a long text cost their length once, not a deal a
    // byte.
    const std::string_view first = texts.at(positions[lo]);
    std::size_t common = first.size();
    for (std::size_t i = lo + 1; i < hi && common > depth; ++i) {
      const std::string_view t = texts.at(positions[i]);
      std::size_t k = depth;
      const std::size_t most = std::min(common, t.size());
      while (k < most && t[k] == first[k]) ++k;
      common = k;
    }
    depth = std::max(depth, common);
    // Step 2: dealt in place by the byte at `depth`.
    std::array<std::size_t, 258> start{};
    for (std::size_t i = lo; i < hi; ++i) ++start[bucket(texts.at(positions[i]), depth) + 1];
    start[0] = lo;
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::array<std::size_t, 257> next{};
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (std::size_t b = 0; b < 257; ++b) {
      while (next[b] < start[b + 1]) {
        Position p = positions[next[b]];
        std::size_t to = bucket(texts.at(p), depth);
        while (to != b) {
          std::swap(p, positions[next[to]++]);
          to = bucket(texts.at(p), depth);
        }
        positions[next[b]++] = p;
      }
    }
    const std::size_t end_bucket = desc ? 256 : 0;  // the texts that end at `depth`: equal
    for (std::size_t b = 0; b < 257; ++b) {
      if (b == end_bucket) {
        std::sort(positions.begin() + static_cast<std::ptrdiff_t>(start[b]),
                  positions.begin() + static_cast<std::ptrdiff_t>(start[b + 1]),
                  [this, depth](Position a, Position c) { return before(a, c, depth); });
      } else {
        sort(start[b], start[b + 1], depth + 1, level + 1);
      }
    }
  }

  // Step 3.
  void sort_by_prefixes(std::size_t lo, std::size_t hi, std::size_t depth) {
    keyed.resize(hi - lo);
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t prefix = prefix_at(texts.at(positions[i]), depth);
      keyed[i - lo] = Keyed{desc ? ~prefix : prefix, positions[i]};
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.prefix != b.prefix ? a.prefix < b.prefix : a.pos < b.pos; });
    for (std::size_t i = 0; i < keyed.size(); ++i) positions[lo + i] = keyed[i].pos;
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i + 1;
      while (j < keyed.size() && keyed[j].prefix == keyed[i].prefix) ++j;
      if (j - i > 1) {
        std::sort(positions.begin() + static_cast<std::ptrdiff_t>(lo + i),
                  positions.begin() + static_cast<std::ptrdiff_t>(lo + j),
                  [this, depth](Position a, Position b) { return before(a, b, depth); });
      }
      i = j;
    }
  }
};

}  // namespace text_sort_detail

/// Sorts `positions`, all of 0 .. n-1 in ascending order where n is the
/// texts' size(), by the text at each (descending for `desc`, else
/// ascending), then by `tie(a, b)` (negative, zero or positive: a strict
/// weak order of positions with equal texts), then by position: the order
/// a stable sort by the text and the tie gives.
template <class Position, class Tie>
void sort_by_texts(const TextBlocks& texts, bool desc, std::vector<Position>& positions, Tie tie) {
  using Sorter = text_sort_detail::TextSorter<Position, Tie>;
  Sorter sorter{texts, desc, tie, positions, {}};
  // Step 1: by the first two bytes, from the texts in order into the
  // buckets, which keeps each bucket's positions ascending.
  constexpr std::size_t kBuckets = 257 * 257;
  std::vector<std::size_t> start(kBuckets + 1, 0);
  const std::size_t n = positions.size();
  const auto pair_bucket = [&sorter](std::string_view text) {
    return sorter.bucket(text, 0) * 257 + sorter.bucket(text, 1);
  };
  for (std::size_t i = 0; i < n; ++i) ++start[pair_bucket(texts.at(i)) + 1];
  for (std::size_t b = 1; b <= kBuckets; ++b) start[b] += start[b - 1];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) positions[next[pair_bucket(texts.at(i))]++] = static_cast<Position>(i);
  next = {};
  for (std::size_t b = 0; b < kBuckets; ++b) {
    // A text shorter than two bytes is equal to every other in its bucket.
    const bool ended = b / 257 == (desc ? 256 : 0) || b % 257 == (desc ? 256 : 0);
    if (ended) {
      std::sort(positions.begin() + static_cast<std::ptrdiff_t>(start[b]),
                positions.begin() + static_cast<std::ptrdiff_t>(start[b + 1]),
                [&sorter](Position a, Position c) { return sorter.before(a, c, 2); });
    } else {
      sorter.sort(start[b], start[b + 1], 2);
    }
  }
}

}  // namespace qv::taql
