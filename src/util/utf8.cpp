#include "util/utf8.h"

#include "util/unicode.h"

namespace qv::unicode {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos) {
  // Well-formedness (overlong forms, surrogates, past U+10FFFF, cut
  // sequences) is decided by the one validator; here only the bits.
  const std::size_t len = utf8_sequence_length(text, pos);
  if (len == 0) return {0, 0};
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<char32_t>(static_cast<unsigned char>(text[pos]) & kLeadMask[len]);
  for (std::size_t idx = 1; idx < len; ++idx) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + idx]) & 0x3Fu);
  }
  return {cp, len};
}

namespace {

// Where the text between leading and trailing white space lies: [begin, end),
// begin >= end when every code point is space.  One forward pass.
std::pair<std::size_t, std::size_t> non_space_span(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, decoded_len] = decode_utf8(text, pos);
    const std::size_t len = decoded_len == 0 ? 1 : decoded_len;
    if (decoded_len == 0 || !is_white_space(cp)) {
      if (begin == text.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  return {begin, end};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto [begin, end] = non_space_span(text);
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string_view trim_end_white_space(std::string_view text) {
  return text.substr(0, non_space_span(text).second);
}

}  // namespace qv::unicode
