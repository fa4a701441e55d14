// ASCII-only case mapping for names that are matched case-insensitively
// (reference names, type names): other bytes, UTF-8 included, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace qv {

/// `text` with the ASCII letters a-z upper-cased.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

/// `c` lower-cased when it is one of the ASCII letters A-Z.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with the ASCII letters A-Z lower-cased.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace qv
