// UTF-8 validation and lossy repair, both built on one decoder step.
#include "util/utf8.h"

#include <cstring>

namespace qv {
namespace {

// Looks at the sequence starting at b[i].  Returns its length when it is well
// formed; otherwise 0, with `bad` set to the length of the maximal ill-formed
// prefix (at least 1).
std::size_t sequence_at(std::span<const std::uint8_t> b, std::size_t i, std::size_t& bad) {
  const std::uint8_t c = b[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t extra = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong 3-byte forms
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong 4-byte forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    if (i + k >= b.size()) return 0;
    const std::uint8_t t = b[i + k];
    const bool ok = k == 1 ? (t >= lo && t <= hi) : (t & 0xC0) == 0x80;
    if (!ok) return 0;
    bad = k + 1;
  }
  return extra + 1;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < b.size();) {
    // Eight ASCII bytes at a time: most stored text is ASCII.
    if (i + 8 <= b.size()) {
      std::uint64_t word;
      std::memcpy(&word, b.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_at(b, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool valid_utf8(std::string_view text) { return valid_utf8(bytes_of(text)); }

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  std::size_t bad = 0;
  return sequence_at(bytes_of(text), pos, bad);
}

std::string utf8_lossy(std::string_view text) {
  const auto b = bytes_of(text);
  std::string out;
  out.reserve(text.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < b.size();) {
    const std::size_t n = sequence_at(b, i, bad);
    if (n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace qv
