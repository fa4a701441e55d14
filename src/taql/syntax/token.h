// TaQL tokens and the lexer that cuts a statement text into them.  Tokens
// keep no position: whitespace and token boundaries are not recorded, which
// is why an unquoted table path glues its fragments back together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taql/error.h"
#include "util/result.h"

namespace qv::taql {

/// One token; only the payload of its kind is meaningful.
struct Tok {
  enum class Kind : std::uint8_t { Ident, Int, Float, Str, Op };

  Kind kind = Kind::Op;
  std::string text;            // Ident: as written; Str: quotes removed; Op: 1 to 3 characters
  std::int64_t int_value = 0;  // Int
  double float_value = 0.0;    // Float

  static Tok ident(std::string word);
  static Tok integer(std::int64_t v);
  static Tok real(double v);
  static Tok str(std::string s);
  static Tok op(std::string o);

  /// An Ident equal to `word` ignoring ASCII case.
  bool is_word(std::string_view word) const;
  /// An Op whose text is exactly `o`.
  bool is_op(std::string_view o) const;

  bool operator==(const Tok& o) const;
};

/// Cuts `text` (UTF-8) into tokens; empty or all-whitespace text gives an
/// empty list.  Fails with a Parse error: "unterminated string", "invalid
/// number {digits}" or "unexpected character {char} at position {byte offset}".
Result<std::vector<Tok>, TaqlError> tokenize(std::string_view text);

/// True when `a` and `b` are the same word, ignoring the case of A to Z only:
/// how statement, clause, operator and function words are matched.
bool equals_ignore_case(std::string_view a, std::string_view b);

/// True for the 42 clause and command words that end an unquoted table path,
/// in any ASCII case.
bool is_clause_word(std::string_view word);

/// Debug forms shown in parse messages: `Ident("a")`, `Int(3)`, `Float(1.2)`,
/// `Op("<=")`; an optional token as `None` or `Some(...)`; a list as `[a, b]`.
std::string debug_text(const Tok& tok);
std::string debug_text(const std::optional<Tok>& tok);
std::string debug_text(const std::vector<Tok>& toks);

/// "[" + render(item) for each item, separated by ", " + "]": the list form of
/// every debug rendering.
template <class Item, class Render>
std::string debug_list(const std::vector<Item>& items, Render render) {
  std::string out = "[";
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    if (idx > 0) out += ", ";
    out += render(items[idx]);
  }
  out += "]";
  return out;
}

}  // namespace qv::taql
