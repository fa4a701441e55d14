// quote_text(): see quote.h.
#include "util/quote.h"

#include <cstdint>
#include <utility>

#include "util/format.h"
#include "util/utf8.h"

namespace qv {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, len] = unicode::decode_utf8(text, pos);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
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
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace qv
