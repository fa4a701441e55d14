// The pattern matchers of TaQL: SQL LIKE patterns, globs, and the module's
// own regular expressions (a small backtracking engine; no outside regex
// library).  All three work on Unicode characters, not bytes, and none of
// them fails: a regular expression that does not compile matches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::taql {

/// The characters of UTF-8 text; a byte that is not part of valid UTF-8
/// becomes a lone surrogate (U+DC80..U+DCFF), so distinct bytes stay distinct.
std::u32string to_chars(std::string_view text);

/// Whether the whole text matches the whole SQL LIKE pattern: "%" any run,
/// "_" one character, a backslash makes the next character literal (a
/// trailing backslash is itself).  `case_insensitive` lower-cases both first.
bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive);

/// Whether the whole text matches the whole glob: "*" any run, "?" one
/// character, everything else itself; no escapes.
bool glob_match(std::string_view text, std::string_view pattern);

struct RNode;
/// A compiled regular expression, or one part of it: nodes in order.
using RSeq = std::vector<RNode>;

/// One node of a compiled regular expression.
struct RNode {
  enum class Kind : std::uint8_t { Char, Any, Start, End, Class, Star, Plus, Opt, Group, Alt };

  Kind kind = Kind::Char;
  char32_t ch = 0;                                     // Char
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive ranges
  bool negated = false;                                // Class
  RSeq seq;    // Star, Plus, Opt: the one repeated node; Group: its sequence; Alt: the left side
  RSeq right;  // Alt: the right side
};

/// The regular-expression parser over one pattern.
struct RParse {
  std::u32string pattern;
  std::size_t pos = 0;    // next character to read
  std::uint32_t depth = 0;  // groups open

  /// seq {"|" seq}, nesting to the left; none when the pattern does not compile.
  std::optional<RSeq> parse_alt();
  /// Atoms with at most one quantifier each, up to the end, "|" or ")".
  std::optional<RSeq> parse_seq();
};

/// The compiled pattern, or none when it does not compile (a trailing
/// backslash, an unclosed "(" or "[", a ")" without "(", groups nested more
/// than 256 deep, or more than 4096 nodes that branch).
std::optional<RSeq> compile_regex(std::string_view pattern);

/// Whether `seq` from node `first` on matches `text` at `pos`; the end of the
/// match.  Groups and alternatives settle on their own first success.
std::optional<std::size_t> rmatch_seq(const RSeq& seq, std::size_t first, const std::u32string& text,
                                      std::size_t pos);

/// One node alone at `pos`; the position after it.
std::optional<std::size_t> rmatch_node(const RNode& node, const std::u32string& text, std::size_t pos);

/// Whether the regular expression matches anywhere in the text (only at the
/// start when it begins with "^"); false when it does not compile.
bool regex_search(std::string_view text, std::string_view pattern);

}  // namespace qv::taql
