// quote_text(): see quote.h.
#include "util/quote.h"

#include <cstdint>
#include <utility>

#include "util/format.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv {

namespace {

// Appends the debug escape of the character `cp`, whose UTF-8 bytes are
// `bytes`; `quote` is the delimiter that must be escaped (the other quote
// stands as it is).
void append_debug_char(std::string& out, char32_t cp, std::string_view bytes, char quote) {
  switch (cp) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (cp == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  } else {
    out.append(bytes);
  }
}

// Writes `text` between double quotes, each character through
// `append_char(out, code_point, its bytes)` and each byte that is not
// well-formed UTF-8 as \xHH.
template <class AppendChar>
std::string quote_each(std::string_view text, AppendChar append_char) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, len] = unicode::decode_utf8(text, pos);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    append_char(out, cp, text.substr(pos, len));
    pos += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote_text(std::string_view text) {
  return quote_each(text, [](std::string& out, char32_t cp, std::string_view bytes) {
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(bytes);
    }
  });
}

std::string debug_quote_text(std::string_view text) {
  return quote_each(text, [](std::string& out, char32_t cp, std::string_view bytes) {
    append_debug_char(out, cp, bytes, '"');
  });
}

std::string debug_char_text(std::string_view utf8_char) {
  std::string out = "'";
  const auto [cp, len] = utf8_char.empty() ? std::pair<char32_t, std::size_t>{0, 0}
                                           : unicode::decode_utf8(utf8_char, 0);
  if (len == 0) {
    // Not a character: show the bytes themselves.
    for (const char byte : utf8_char) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
    }
  } else {
    append_debug_char(out, cp, utf8_char.substr(0, len), '\'');
  }
  out.push_back('\'');
  return out;
}

}  // namespace qv
