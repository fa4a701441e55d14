// UTF-8 checks and decoding, and Unicode-aware trimming of text that may hold
// any bytes.  Shared by the stream readers, the path code and the text parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> bytes);
bool valid_utf8(std::string_view text);

/// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
/// `text[pos]` (pos < text.size()), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

/// `text` with every maximal ill-formed subsequence replaced by U+FFFD, the
/// usual lossy decoding.
std::string utf8_lossy(std::string_view text);

}  // namespace qv

namespace qv::unicode {

/// Decodes the UTF-8 sequence that starts at byte `pos` of `text` (pos <
/// text.size()): its code point and its length in bytes, or length 0 when the
/// bytes there are not well-formed UTF-8 (truncated, overlong, a surrogate or
/// past U+10FFFF).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos);

/// `text` without its leading and trailing White_Space code points.  Bytes
/// that are not well-formed UTF-8 count as text, never as space.
std::string_view trim_white_space(std::string_view text);

/// `text` without its trailing White_Space code points (ill-formed bytes
/// count as text).
std::string_view trim_end_white_space(std::string_view text);

}  // namespace qv::unicode
