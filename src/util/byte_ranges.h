// Byte ranges [first, end) of one file or bucket, merged for reading and
// writing them back: ranges that overlap or lie at most `gap` bytes apart
// become one, since a few unchanged bytes cost less than another pair of
// system calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

/// The ranges sorted and merged where they overlap or are at most `gap`
/// bytes apart.
inline std::vector<ByteRange> merge_byte_ranges(std::vector<ByteRange> ranges, std::uint64_t gap) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second + gap) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace qv
