// UTF-8 decoding and Unicode-aware trimming of text that may hold any bytes.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace qv::unicode {

/// Decodes the UTF-8 sequence that starts at byte `pos` of `text` (pos <
/// text.size()): its code point and its length in bytes, or length 0 when the
/// bytes there are not well-formed UTF-8 (truncated, overlong, a surrogate or
/// past U+10FFFF).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos);

/// `text` without its leading and trailing White_Space code points.  Bytes
/// that are not well-formed UTF-8 count as text, never as space.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv::unicode
