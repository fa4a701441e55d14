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

/// `text` with every maximal ill-formed subsequence replaced by U+FFFD, the
/// usual lossy decoding.
std::string utf8_lossy(std::string_view text);

}  // namespace qv
