// Unicode property look-ups: a binary search over the sorted, merged code point
// ranges that scripts/gen_unicode.py writes into unicode_tables.inc.
#include "util/unicode.h"

#include <algorithm>
#include <iterator>

namespace qv::unicode {

namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

struct CaseMap {
  char32_t from;
  char32_t to;
};

#include "util/unicode_tables.inc"

template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  const Range* it = std::upper_bound(std::begin(table), std::end(table), c,
                                     [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

}  // namespace

bool is_alphabetic(char32_t c) { return in(kAlphabetic, c); }
bool is_white_space(char32_t c) { return in(kWhiteSpace, c); }
bool is_grapheme_extend(char32_t c) { return in(kGraphemeExtend, c); }
bool is_printable(char32_t c) { return in(kPrintable, c); }

void append_lowercase(char32_t c, std::u32string& out) {
  if (c == 0x0130) {  // the one unconditional multi-character lowercase
    out.push_back(U'i');
    out.push_back(0x0307);
    return;
  }
  const CaseMap* it = std::lower_bound(std::begin(kLowercase), std::end(kLowercase), c,
                                       [](const CaseMap& m, char32_t v) { return m.from < v; });
  out.push_back(it != std::end(kLowercase) && it->from == c ? it->to : c);
}

}  // namespace qv::unicode
