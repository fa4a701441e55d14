// The TaQL lexer, the clause-word list and the debug forms of tokens.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "record/json_text.h"
#include "taql/syntax/token.h"
#include "util/ascii.h"
#include "util/utf8.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"

namespace qv::taql {

namespace {

// These byte tests use fixed ASCII ranges, so the locale plays no part. A byte of 0x80 or above
// passes none of them: inside a string literal it is copied, anywhere else it ends in the
// "unexpected character" error.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool starts_word(char c) { return is_ascii_letter(c) || c == '_' || c == '$'; }
// The dot continues a word, so `a.b` comes out as one Ident, not three tokens. A digit continues a
// word but cannot start one: `$1` is one Ident, while `1a` is Int 1 followed by Ident `a`.
bool continues_word(char c) { return starts_word(c) || is_digit(c) || c == '.'; }
// ASCII punctuation apart from the quote, dollar and underscore, which other
// rules take first.
bool is_punct(char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

// An operator absent from this table and longer than one character splits into single characters:
// `=~` gives `=` then `~`. The three-character `<=>` is tested separately in `tokenize`.
constexpr std::array<std::string_view, 8> kTwoCharOps = {"==", "!=", "<=", ">=",
                                                         "<>", "&&", "||", "!~"};

// The end of the number that starts at `start` (a digit), and whether it has
// a fraction point or an exponent.
std::pair<std::size_t, bool> scan_number(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  bool is_float = false;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  // Digits after the point are optional, so `1.` is a real. Only one point is taken: `1..2` gives
  // `1.`, then Op `.`, then Int 2.
  if (pos < text.size() && text[pos] == '.') {
    is_float = true;
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    // The exponent belongs to the number only with a digit after e or its sign.
    std::size_t exp_at = pos + 1;
    if (exp_at < text.size() && (text[exp_at] == '+' || text[exp_at] == '-')) ++exp_at;
    // `pos` moves past the `e` only here. For `2e+` the number therefore stays the integer 2, and
    // `e` and `+` are read again as an Ident and an Op.
    if (exp_at < text.size() && is_digit(text[exp_at])) {
      is_float = true;
      pos = exp_at;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
    }
  }
  return {pos, is_float};
}

}  // namespace

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // Equal lengths are what keep `b[idx]` in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t idx = 0; idx < a.size(); ++idx) {
    if (ascii_lower(a[idx]) != ascii_lower(b[idx])) return false;
  }
  return true;
}

Tok Tok::ident(std::string word) {
  return Tok{.kind = Kind::Ident, .text = std::move(word)};
}
Tok Tok::integer(std::int64_t v) {
  return Tok{.kind = Kind::Int, .int_value = v};
}
Tok Tok::real(double v) {
  return Tok{.kind = Kind::Float, .float_value = v};
}
Tok Tok::str(std::string s) {
  return Tok{.kind = Kind::Str, .text = std::move(s)};
}
Tok Tok::op(std::string o) {
  return Tok{.kind = Kind::Op, .text = std::move(o)};
}

// The kind test keeps a quoted 'select' from passing as the word SELECT.
bool Tok::is_word(std::string_view word) const {
  return kind == Kind::Ident && equals_ignore_case(text, word);
}

// Spelling counts: `<>` and `!=` stay different tokens, so a caller that accepts both must ask for
// both.
bool Tok::is_op(std::string_view o) const { return kind == Kind::Op && text == o; }

bool Tok::operator==(const Tok& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Int: return int_value == o.int_value;
    // Bit patterns, so a NaN token equals itself.
    case Kind::Float: return std::bit_cast<std::uint64_t>(float_value) ==
                             std::bit_cast<std::uint64_t>(o.float_value);
    // Ident, Str and Op compare by exact text, case included, unlike `is_word`. Ident `a` and Str
    // `a` already differ by kind.
    default: return text == o.text;
  }
}

// The first byte picks the branch, and the order matters: quote and word starts come before
// `is_punct`, whose ranges also contain the quote, `$` and `_`. Each branch either advances `pos`
// or returns an error, so the loop ends; an error drops the tokens gathered so far.
Result<std::vector<Tok>, TaqlError> tokenize(std::string_view text) {
  std::vector<Tok> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_space(c)) {
      ++pos;
    } else if (c == '\'') {
      // A doubled quote stands for one quote, and a backslash is an ordinary character. 'it''s'
      // yields the payload it's, and '' yields an empty one. Three quotes in a row at the end of
      // the text are unterminated: the second and third form a pair, leaving nothing to close the
      // literal.
      std::string payload;
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        if (text[pos] != '\'') {
          payload.push_back(text[pos++]);
        } else if (pos + 1 < text.size() && text[pos + 1] == '\'') {
          payload.push_back('\'');
          pos += 2;
        } else {
          ++pos;
          closed = true;
          break;
        }
      }
      if (!closed) return TaqlError::parse("unterminated string");
      out.push_back(Tok::str(std::move(payload)));
    } else if (is_digit(c)) {
      // A sign is never part of the number: `-5` becomes Op `-` and Int 5, and negation is left to
      // whoever reads the tokens.
      const auto [end, is_float] = scan_number(text, pos);
      const std::string_view digits = text.substr(pos, end - pos);
      // The token is digits[.digits][e[sign]digits], which the shared decimal
      // reader takes whole.  A number past the range of its type is refused:
      // an integer past 64 bits, and a real past the largest double, which
      // would otherwise be read as inf (a value too small rounds toward 0,
      // as any decimal text rounds).
      const auto number = record::parse_json_number(digits);
      if (!number || (is_float && std::isinf(number->real))) {
        return TaqlError::parse(fmt::format("invalid number {}", digits));
      }
      // The spelling decides the type, not the value: `2` is an Int, `2.0` and `2e0` are Floats.
      out.push_back(is_float ? Tok::real(number->real) : Tok::integer(number->integer));
      pos = end;
    } else if (starts_word(c)) {
      const std::size_t start = pos;
      while (pos < text.size() && continues_word(text[pos])) ++pos;
      out.push_back(Tok::ident(std::string(text.substr(start, pos - start))));
    } else if (is_punct(c)) {
      std::size_t len = 1;
      // The longest operator must be tried first, or `<=>` would split into `<=` and `>`. `substr`
      // clamps at the end of the text, so no length check is needed here or in the loop below.
      if (text.substr(pos, 3) == "<=>") {
        len = 3;
      } else {
        for (const std::string_view two : kTwoCharOps) {
          if (text.substr(pos, 2) == two) len = 2;
        }
      }
      // Any punctuation character is accepted as an Op, even one that no operator uses; rejecting
      // it is left to the reader of the tokens.
      out.push_back(Tok::op(std::string(text.substr(pos, len))));
      pos += len;
    } else {
      // The whole UTF-8 character goes into the message, at least one byte even when the sequence
      // is malformed. The position counts bytes from 0: for `aé` it is 1.
      const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(text, pos));
      return TaqlError::parse(fmt::format("unexpected character {} at position {}",
                                          debug_char_text(text.substr(pos, len)), pos));
    }
  }
  return out;
}

bool is_clause_word(std::string_view word) {
  // The array size must match the number of words: a larger size would add empty entries, and an
  // empty word would then count as a clause word.
  static constexpr std::array<std::string_view, 42> kClauseWords = {
      "as",      "or",      "add",     "and",     "asc",     "not",      "set",
      "calc",    "desc",    "drop",    "from",    "help",    "into",     "ndim",
      "show",    "alter",   "count",   "limit",   "order",   "shape",    "table",
      "where",   "column",  "create",  "delete",  "having",  "insert",   "maxlen",
      "offset",  "option",  "remove",  "rename",  "select",  "unique",   "update",
      "values",  "comment", "groupby", "keyword", "orderby", "keywords", "droptable"};
  for (const std::string_view clause : kClauseWords) {
    // Only a whole word matches: `Order` does, `orders` does not.
    if (equals_ignore_case(word, clause)) return true;
  }
  return false;
}

std::string debug_text(const Tok& tok) {
  switch (tok.kind) {
    case Tok::Kind::Ident: return fmt::format("Ident({})", debug_quote_text(tok.text));
    case Tok::Kind::Int: return fmt::format("Int({})", tok.int_value);
    case Tok::Kind::Float: return fmt::format("Float({})", numeric::debug_float_text(tok.float_value));
    case Tok::Kind::Str: return fmt::format("Str({})", debug_quote_text(tok.text));
    case Tok::Kind::Op: return fmt::format("Op({})", debug_quote_text(tok.text));
  }
  // Reached only if `kind` holds a value outside the enum, as every enumerator returns above.
  return {};
}

std::string debug_text(const std::optional<Tok>& tok) {
  return tok ? fmt::format("Some({})", debug_text(*tok)) : std::string("None");
}

std::string debug_text(const std::vector<Tok>& toks) {
  // The lambda selects the single-token overload; the bare name `debug_text` is overloaded, so the
  // template could not deduce its `Render` type from it.
  return debug_list(toks, [](const Tok& t) { return debug_text(t); });
}

}  // namespace qv::taql
