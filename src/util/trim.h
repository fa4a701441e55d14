// Trimming of Unicode white space (the White_Space property) from UTF-8 text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "util/unicode.h"

namespace qv {

namespace trim_detail {

// The code point of the UTF-8 sequence of `len` bytes at `p` (well-formed or
// not: an ill-formed sequence gives a value that is never white space).
inline char32_t decode(const char* p, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  if (len == 1) return b0 < 0x80 ? b0 : char32_t{0xFFFD};
  char32_t cp = b0 & (0x7Fu >> len);
  for (std::size_t idx = 1; idx < len; ++idx) {
    cp = (cp << 6) | (static_cast<unsigned char>(p[idx]) & 0x3Fu);
  }
  return cp;
}

// The byte length of the sequence that starts with lead byte `b`.
inline std::size_t lead_length(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace trim_detail

/// `text` without trailing white space.
inline std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) {
      --start;
    }
    const std::size_t len = text.size() - start;
    if (trim_detail::lead_length(static_cast<unsigned char>(text[start])) != len ||
        !unicode::is_white_space(trim_detail::decode(text.data() + start, len))) {
      break;
    }
    text.remove_suffix(len);
  }
  return text;
}

/// `text` without leading and trailing white space.
inline std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len =
        std::min(trim_detail::lead_length(static_cast<unsigned char>(text[0])), text.size());
    if (!unicode::is_white_space(trim_detail::decode(text.data(), len))) break;
    text.remove_prefix(len);
  }
  return trim_end_white_space(text);
}

}  // namespace qv
