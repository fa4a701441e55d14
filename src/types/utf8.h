// UTF-8 checks shared by the stream readers and the path code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
