// LIKE, glob and regular-expression matching (see pattern.h).
#include "taql/functions/pattern.h"

#include <algorithm>

#include "record/json_text.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::taql {

namespace {

// Bounds that keep the matcher's recursion on the stack it has: groups
// nest at most this deep, and a pattern holds at most this many nodes that
// recurse while matching (quantifiers, groups, alternatives).  Patterns past
// them do not compile and so match nothing.
constexpr std::uint32_t kMaxGroupDepth = 256;
constexpr std::uint32_t kMaxBranchingNodes = 1024;

std::u32string lowercase(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (const char32_t c : s) unicode::append_lowercase(c, out);
  return out;
}

// Whole-text matching of "any run", "any one" and literal items, trying
// the runs greedily and, on a mismatch, giving the last run one more
// character: linear in the text for the usual patterns, and the same answer
// as trying every split (a later run can always take over what an earlier
// one would have taken, so going back to the last run alone misses no
// match).  `Text` is a sequence of characters.
template <class Text>
bool run_match(const Text& text, std::span<const TextMatcher::Item> items) {
  using Item = TextMatcher::Item;
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = items.size();  // the last run's item, none yet
  std::size_t star_t = 0;           // where the text stood after it
  while (t < text.size()) {
    if (p < items.size() && items[p].kind == Item::Kind::AnyRun) {
      star = p++;
      star_t = t;
    } else if (p < items.size() &&
               (items[p].kind == Item::Kind::AnyOne || items[p].ch == static_cast<char32_t>(text[t]))) {
      ++p;
      ++t;
    } else if (star != items.size()) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].kind == Item::Kind::AnyRun) ++p;
  return p == items.size();
}

// The characters of `text` appended to `out` (cleared first), as to_chars
// gives them.
void chars_into(std::string_view text, std::u32string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [code_point, len] = unicode::decode_utf8(text, pos);
    if (len > 0) {
      out.push_back(code_point);
      pos += len;
    } else {
      out.push_back(0xDC00 + static_cast<unsigned char>(text[pos]));
      pos += 1;
    }
  }
}

// A Unicode scalar value as UTF-8; false for a surrogate (a byte that was
// not valid UTF-8), which no byte string stands for one to one.
bool append_utf8(char32_t c, std::string& out) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  record::append_utf8(out, c);
  return true;
}

std::size_t count_branching(const RSeq& seq) {
  std::size_t n = 0;
  for (const RNode& node : seq) {
    switch (node.kind) {
      case RNode::Kind::Star:
      case RNode::Kind::Plus:
      case RNode::Kind::Opt:
      case RNode::Kind::Group:
      case RNode::Kind::Alt: n += 1 + count_branching(node.seq) + count_branching(node.right); break;
      default: break;
    }
  }
  return n;
}

bool in_class(const RNode& node, char32_t c) {
  bool hit = false;
  for (const auto& [lo, hi] : node.ranges) hit = hit || (lo <= c && c <= hi);
  return hit != node.negated;
}

// The single-character and anchor nodes: the position after them, or none.
std::optional<std::size_t> step(const RNode& node, const std::u32string& text, std::size_t pos) {
  switch (node.kind) {
    case RNode::Kind::Char:
      if (pos < text.size() && text[pos] == node.ch) return pos + 1;
      return std::nullopt;
    case RNode::Kind::Any:
      if (pos < text.size()) return pos + 1;
      return std::nullopt;
    case RNode::Kind::Class:
      if (pos < text.size() && in_class(node, text[pos])) return pos + 1;
      return std::nullopt;
    case RNode::Kind::Start:
      if (pos == 0) return pos;
      return std::nullopt;
    case RNode::Kind::End:
      if (pos == text.size()) return pos;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The rest of `seq` (from `next`) at each recorded end, latest first.
std::optional<std::size_t> try_ends(const RSeq& seq, std::size_t next, const std::u32string& text,
                                    const std::vector<std::size_t>& ends) {
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    if (auto done = rmatch_seq(seq, next, text, *it)) return done;
  }
  return std::nullopt;
}

// Repeats `node` from `pos`, recording each end, until it fails or stops advancing.
void repeat(const RNode& node, const std::u32string& text, std::size_t pos, std::vector<std::size_t>& ends) {
  for (;;) {
    const std::optional<std::size_t> end = rmatch_node(node, text, pos);
    if (!end || *end == pos) return;
    ends.push_back(*end);
    pos = *end;
  }
}

}  // namespace

TextMatcher::TextMatcher(Kind kind, std::string_view pattern, bool case_insensitive)
    : kind_(kind), fold_(case_insensitive && kind == Kind::Like) {
  if (kind == Kind::Regex) {
    regex_ = compile_regex(pattern);
    if (!regex_) return;
    anchored_ = !regex_->empty() && regex_->front().kind == RNode::Kind::Start;
    // A run of plain characters (after a "^") is a search for its bytes.
    std::string literal;
    bool plain = true;
    for (std::size_t i = anchored_ ? 1 : 0; i < regex_->size() && plain; ++i) {
      const RNode& node = (*regex_)[i];
      plain = node.kind == RNode::Kind::Char && append_utf8(node.ch, literal);
    }
    if (plain) {
      plain_ = anchored_ ? Plain::Prefix : Plain::Contains;
      needle_ = std::move(literal);
      return;
    }
    // The plain characters a match begins with: a text without them has
    // no match, and a match starts only where the first of them stands.
    for (std::size_t i = anchored_ ? 1 : 0; i < regex_->size(); ++i) {
      const RNode& node = (*regex_)[i];
      if (node.kind != RNode::Kind::Char || !append_utf8(node.ch, needle_)) break;
      if (!first_char_) first_char_ = node.ch;
    }
    return;
  }
  std::u32string p = to_chars(pattern);
  if (fold_) p = lowercase(p);
  const char32_t any_run = kind == Kind::Like ? U'%' : U'*';
  const char32_t any_one = kind == Kind::Like ? U'_' : U'?';
  items_.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == any_run) {
      items_.push_back({Item::Kind::AnyRun, 0});
    } else if (c == any_one) {
      items_.push_back({Item::Kind::AnyOne, 0});
    } else if (kind == Kind::Like && c == U'\\' && i + 1 < p.size()) {
      items_.push_back({Item::Kind::Lit, p[++i]});
    } else {
      items_.push_back({Item::Kind::Lit, c});  // a trailing backslash is itself
    }
  }
  if (fold_) return;
  // Characters between runs of "any" at the ends alone: a comparison of
  // bytes.  A valid UTF-8 needle matches bytes of the text only where the
  // text's characters are its characters, so the answer is the same.
  std::size_t first = 0;
  std::size_t last = items_.size();
  while (first < last && items_[first].kind == Item::Kind::AnyRun) ++first;
  while (last > first && items_[last - 1].kind == Item::Kind::AnyRun) --last;
  std::string literal;
  for (std::size_t i = first; i < last; ++i) {
    if (items_[i].kind != Item::Kind::Lit || !append_utf8(items_[i].ch, literal)) return;
  }
  const bool open_start = first > 0;
  const bool open_end = last < items_.size();
  plain_ = open_start && open_end ? Plain::Contains : open_start ? Plain::Suffix : open_end ? Plain::Prefix
                                                                                    : Plain::Exact;
  needle_ = std::move(literal);
}

bool TextMatcher::matches(std::string_view text) {
  switch (plain_) {
    case Plain::Exact: return text == needle_;
    case Plain::Prefix: return text.starts_with(needle_);
    case Plain::Suffix: return text.ends_with(needle_);
    case Plain::Contains: return text.find(needle_) != std::string_view::npos;
    case Plain::No: break;
  }
  if (kind_ == Kind::Regex) {
    if (!regex_ || text.find(needle_) == std::string_view::npos) return false;
    chars_into(text, chars_);
    const std::size_t last = anchored_ ? 0 : chars_.size();
    for (std::size_t start = 0; start <= last; ++start) {
      if (first_char_ && (start == chars_.size() || chars_[start] != *first_char_)) continue;
      if (rmatch_seq(*regex_, 0, chars_, start)) return true;
    }
    return false;
  }
  // A text of ASCII bytes is its own characters (and lower-cases byte by byte).
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !fold_) return run_match(text, items_);
  if (ascii) {
    folded_bytes_.resize(text.size());
    std::transform(text.begin(), text.end(), folded_bytes_.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return run_match(folded_bytes_, items_);
  }
  chars_into(text, chars_);
  if (fold_) {
    folded_.clear();
    for (const char32_t c : chars_) unicode::append_lowercase(c, folded_);
    return run_match(folded_, items_);
  }
  return run_match(chars_, items_);
}

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  chars_into(text, out);
  return out;
}

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive) {
  return TextMatcher(TextMatcher::Kind::Like, pattern, case_insensitive).matches(text);
}

bool glob_match(std::string_view text, std::string_view pattern) {
  return TextMatcher(TextMatcher::Kind::Glob, pattern).matches(text);
}

std::optional<RSeq> RParse::parse_alt() {
  std::optional<RSeq> seq = parse_seq();
  if (!seq) return std::nullopt;
  while (pos < pattern.size() && pattern[pos] == U'|') {
    ++pos;
    std::optional<RSeq> right = parse_seq();
    if (!right) return std::nullopt;
    RNode alt;
    alt.kind = RNode::Kind::Alt;
    alt.seq = std::move(*seq);
    alt.right = std::move(*right);
    seq = RSeq{};
    seq->push_back(std::move(alt));
  }
  return seq;
}

std::optional<RSeq> RParse::parse_seq() {
  RSeq seq;
  while (pos < pattern.size() && pattern[pos] != U'|' && pattern[pos] != U')') {
    const char32_t c = pattern[pos++];
    RNode atom;
    switch (c) {
      case U'$': atom.kind = RNode::Kind::End; break;
      case U'^': atom.kind = RNode::Kind::Start; break;
      case U'.': atom.kind = RNode::Kind::Any; break;
      case U'(': {
        if (++depth > kMaxGroupDepth) return std::nullopt;
        std::optional<RSeq> inner = parse_alt();
        --depth;
        if (!inner || pos >= pattern.size() || pattern[pos] != U')') return std::nullopt;
        ++pos;
        atom.kind = RNode::Kind::Group;
        atom.seq = std::move(*inner);
        break;
      }
      case U'[': {
        atom.kind = RNode::Kind::Class;
        if (pos < pattern.size() && pattern[pos] == U'^') {
          atom.negated = true;
          ++pos;
        }
        for (;;) {
          if (pos >= pattern.size()) return std::nullopt;  // unterminated class
          char32_t from = pattern[pos++];
          if (from == U']') break;
          if (from == U'\\') {
            if (pos >= pattern.size()) return std::nullopt;
            from = pattern[pos++];
          }
          if (pos + 1 < pattern.size() && pattern[pos] == U'-' && pattern[pos + 1] != U']') {
            atom.ranges.emplace_back(from, pattern[pos + 1]);  // a backslash end is itself
            pos += 2;
          } else {
            atom.ranges.emplace_back(from, from);
          }
        }
        break;
      }
      case U'\\':
        if (pos >= pattern.size()) return std::nullopt;  // trailing backslash
        atom.ch = pattern[pos++];
        break;
      default: atom.ch = c; break;
    }
    if (pos < pattern.size() && (pattern[pos] == U'*' || pattern[pos] == U'+' || pattern[pos] == U'?')) {
      const char32_t q = pattern[pos++];
      RNode wrapped;
      wrapped.kind = q == U'*' ? RNode::Kind::Star : q == U'+' ? RNode::Kind::Plus : RNode::Kind::Opt;
      wrapped.seq.push_back(std::move(atom));
      seq.push_back(std::move(wrapped));
    } else {
      seq.push_back(std::move(atom));
    }
  }
  return seq;
}

std::optional<RSeq> compile_regex(std::string_view pattern) {
  RParse parser{to_chars(pattern)};
  std::optional<RSeq> seq = parser.parse_alt();
  if (!seq || parser.pos != parser.pattern.size()) return std::nullopt;  // a ")" without "("
  if (count_branching(*seq) > kMaxBranchingNodes) return std::nullopt;
  return seq;
}

std::optional<std::size_t> rmatch_node(const RNode& node, const std::u32string& text, std::size_t pos) {
  switch (node.kind) {
    case RNode::Kind::Group: return rmatch_seq(node.seq, 0, text, pos);
    case RNode::Kind::Alt: {
      if (auto left = rmatch_seq(node.seq, 0, text, pos)) return left;
      return rmatch_seq(node.right, 0, text, pos);
    }
    case RNode::Kind::Star:
    case RNode::Kind::Plus:
    case RNode::Kind::Opt: {
      RSeq one;  // a quantified node alone: the sequence of just that node
      one.push_back(node);
      return rmatch_seq(one, 0, text, pos);
    }
    default: return step(node, text, pos);
  }
}

std::optional<std::size_t> rmatch_seq(const RSeq& seq, std::size_t first, const std::u32string& text,
                                      std::size_t pos) {
  for (std::size_t idx = first; idx < seq.size(); ++idx) {
    const RNode& node = seq[idx];
    switch (node.kind) {
      case RNode::Kind::Star: {
        std::vector<std::size_t> ends;
        repeat(node.seq.front(), text, pos, ends);
        if (auto done = try_ends(seq, idx + 1, text, ends)) return done;
        return rmatch_seq(seq, idx + 1, text, pos);
      }
      case RNode::Kind::Plus: {
        const std::optional<std::size_t> end = rmatch_node(node.seq.front(), text, pos);
        if (!end) return std::nullopt;
        std::vector<std::size_t> ends{*end};
        repeat(node.seq.front(), text, *end, ends);
        return try_ends(seq, idx + 1, text, ends);
      }
      case RNode::Kind::Opt: {
        if (const std::optional<std::size_t> end = rmatch_node(node.seq.front(), text, pos)) {
          if (auto done = rmatch_seq(seq, idx + 1, text, *end)) return done;
        }
        return rmatch_seq(seq, idx + 1, text, pos);
      }
      case RNode::Kind::Group:
      case RNode::Kind::Alt: {
        // Settles on its own first success; the rest never revisits it.
        const std::optional<std::size_t> end = rmatch_node(node, text, pos);
        if (!end) return std::nullopt;
        pos = *end;
        break;
      }
      default: {
        const std::optional<std::size_t> end = step(node, text, pos);
        if (!end) return std::nullopt;
        pos = *end;
        break;
      }
    }
  }
  return pos;
}

bool regex_search(std::string_view text, std::string_view pattern) {
  return TextMatcher(TextMatcher::Kind::Regex, pattern).matches(text);
}

}  // namespace qv::taql
