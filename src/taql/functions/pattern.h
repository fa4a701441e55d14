// The pattern matchers of TaQL: SQL LIKE patterns, globs, and the module's
// own regular expressions (a small backtracking engine; no outside regex
// library).  All three work on Unicode characters, not bytes, and none of
// them fails: a regular expression that does not compile matches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

/// One pattern compiled once and matched against many texts (a statement's
/// rows): SQL LIKE (optionally case-insensitive), glob or regular
/// expression, with the answers sql_like, glob_match and regex_search give.
/// A pattern that is plain characters with "any run" at neither, one or
/// both ends compares bytes (equal, prefix, suffix, contains); any other
/// pattern decodes each text into a buffer kept from row to row.
class TextMatcher {
 public:
  enum class Kind : std::uint8_t { Like, Glob, Regex };
  /// One item of a LIKE or glob pattern.
  struct Item {
    enum class Kind : std::uint8_t { Lit, AnyRun, AnyOne };
    Kind kind;
    char32_t ch;
  };

  TextMatcher(Kind kind, std::string_view pattern, bool case_insensitive = false);
  /// Whether `text` matches (the whole text for LIKE and glob, anywhere for
  /// a regular expression).  Not const: the buffers are reused.
  bool matches(std::string_view text);

 private:
  enum class Plain : std::uint8_t { No, Exact, Prefix, Suffix, Contains };
  Kind kind_;
  bool fold_ = false;          // ILIKE: both sides lower-cased
  Plain plain_ = Plain::No;
  std::string needle_;         // plain: the characters as UTF-8; Regex: the ones a match begins with
  std::optional<char32_t> first_char_;  // Regex not plain: the first of those
  std::vector<Item> items_;    // LIKE and glob
  std::optional<RSeq> regex_;  // Regex: none when it does not compile
  bool anchored_ = false;      // Regex: begins with "^"
  std::u32string chars_;       // the text's characters
  std::u32string folded_;      // ILIKE: the same lower-cased
  std::string folded_bytes_;   // ILIKE of an ASCII text: its bytes lower-cased
};

/// Whether the regular expression matches anywhere in the text (only at the
/// start when it begins with "^"); false when it does not compile.
bool regex_search(std::string_view text, std::string_view pattern);

}  // namespace qv::taql
