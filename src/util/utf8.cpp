#include "util/utf8.h"

#include "util/unicode.h"

namespace qv::unicode {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - pos < len) return {0, 0};
  for (std::size_t idx = 1; idx < len; ++idx) {
    if ((byte(pos + idx) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(pos + idx) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, len};
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: the first and the last code point that is not space.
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
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace qv::unicode
