// LIKE, glob and regular-expression matching (see pattern.h).
#include "taql/functions/pattern.h"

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

// Whole-text matching by dynamic programming over text prefixes (rows) and
// pattern prefixes (columns), two rows at a time.  `any_run(j)` and
// `any_one(j)` tell the kind of pattern item j; `lit(j, c)` whether a literal
// item equals the text character.
template <class AnyRun, class AnyOne, class Lit>
bool dp_match(const std::u32string& text, std::size_t m, AnyRun any_run, AnyOne any_one, Lit lit) {
  std::vector<char> prev(m + 1, 0);
  std::vector<char> cur(m + 1, 0);
  prev[0] = 1;
  for (std::size_t j = 0; j < m; ++j) prev[j + 1] = any_run(j) ? prev[j] : 0;
  for (const char32_t c : text) {
    cur[0] = 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (any_run(j)) {
        cur[j + 1] = static_cast<char>(cur[j] != 0 || prev[j + 1] != 0);
      } else if (any_one(j) || lit(j, c)) {
        cur[j + 1] = prev[j];
      } else {
        cur[j + 1] = 0;
      }
    }
    std::swap(prev, cur);
  }
  return prev[m] != 0;
}

struct LikeItem {
  enum class Kind : std::uint8_t { Lit, AnyRun, AnyOne };
  Kind kind;
  char32_t ch;
};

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

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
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
  return out;
}

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive) {
  std::u32string t = to_chars(text);
  std::u32string p = to_chars(pattern);
  if (case_insensitive) {
    t = lowercase(t);
    p = lowercase(p);
  }
  std::vector<LikeItem> items;
  items.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'%') {
      items.push_back({LikeItem::Kind::AnyRun, 0});
    } else if (c == U'_') {
      items.push_back({LikeItem::Kind::AnyOne, 0});
    } else if (c == U'\\' && i + 1 < p.size()) {
      items.push_back({LikeItem::Kind::Lit, p[++i]});
    } else {
      items.push_back({LikeItem::Kind::Lit, c});  // a trailing backslash is itself
    }
  }
  return dp_match(
      t, items.size(), [&](std::size_t j) { return items[j].kind == LikeItem::Kind::AnyRun; },
      [&](std::size_t j) { return items[j].kind == LikeItem::Kind::AnyOne; },
      [&](std::size_t j, char32_t c) { return items[j].kind == LikeItem::Kind::Lit && items[j].ch == c; });
}

bool glob_match(std::string_view text, std::string_view pattern) {
  const std::u32string t = to_chars(text);
  const std::u32string p = to_chars(pattern);
  return dp_match(
      t, p.size(), [&](std::size_t j) { return p[j] == U'*'; }, [&](std::size_t j) { return p[j] == U'?'; },
      [&](std::size_t j, char32_t c) { return p[j] == c; });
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
  const std::optional<RSeq> seq = compile_regex(pattern);
  if (!seq) return false;
  const std::u32string chars = to_chars(text);
  const bool anchored = !seq->empty() && seq->front().kind == RNode::Kind::Start;
  const std::size_t last = anchored ? 0 : chars.size();
  for (std::size_t start = 0; start <= last; ++start) {
    if (rmatch_seq(*seq, 0, chars, start)) return true;
  }
  return false;
}

}  // namespace qv::taql
