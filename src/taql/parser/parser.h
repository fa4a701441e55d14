// The TaQL parser: a cursor over one statement's tokens with the expression
// grammar (seven precedence levels, recursive descent) and the SELECT
// statement, table references, table paths and tail clauses.  It only
// parses; no table is opened here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taql/error.h"
#include "taql/syntax/ast.h"
#include "taql/syntax/token.h"
#include "util/result.h"

namespace qv::taql {

/// How deep text may nest: parentheses, brackets, argument lists, sub-queries
/// and prefix operators each open one level of the parser's recursion (a few
/// kilobytes of stack).  Past it: "expression nested too deeply (more than
/// 256 levels)".
inline constexpr std::uint32_t kMaxNesting = 256;

/// How tall an expression tree may grow: a chain such as 1+1+...+1 needs no
/// nesting but is as tall as it is long, and whatever walks the tree later
/// recurses over its height.  Past it: "expression tree too deep (more than
/// 1000 levels)".
inline constexpr std::uint32_t kMaxExprHeight = 1000;

/// The cursor over one statement's tokens.  Every parse function leaves `pos`
/// on the first token it did not use; what may follow is the caller's rule.
class Parser {
 public:
  std::vector<Tok> tokens;
  std::size_t pos = 0;  // index of the current token; none when pos == tokens.size()

  explicit Parser(std::vector<Tok> toks) : tokens(std::move(toks)) {}

  /// The current token, or null at the end.
  const Tok* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  /// The current token is the word `word` (any ASCII case) / the operator `op`.
  bool at_word(std::string_view word) const;
  bool at_op(std::string_view op) const;
  /// True when no token is left.
  bool at_end() const { return pos >= tokens.size(); }

  /// A copy of the current token, advancing; nothing at the end.
  std::optional<Tok> next();
  /// The next token as a word, as written; else "expected identifier, found {}".
  /// Consumes the token either way.
  Result<std::string, TaqlError> expect_ident();
  /// The next token must be the operator `op`; else "expected `{op}`, found {}".
  /// Consumes the token either way.
  Result<void, TaqlError> expect_op(std::string_view op);

  /// One expression from the current token (the grammar's loosest level).
  Result<ExprPtr, TaqlError> parse_or();
  Result<ExprPtr, TaqlError> parse_and();
  Result<ExprPtr, TaqlError> parse_cmp();
  Result<ExprPtr, TaqlError> parse_add();
  Result<ExprPtr, TaqlError> parse_mul();
  Result<ExprPtr, TaqlError> parse_unary();
  Result<ExprPtr, TaqlError> parse_postfix();

  /// One SELECT statement; stops at the first token that opens no clause.
  Result<Select, TaqlError> parse_select();
  /// expr [AS name] {, expr [AS name]}: at least one item.
  Result<std::vector<SelectColumn>, TaqlError> parse_column_list();

 private:
  friend class DepthGuard;
  Result<ExprPtr, TaqlError> parse_primary();
  Result<ExprPtr, TaqlError> parse_in_set(ExprPtr left, bool negated);
  /// [expr {, expr}] up to and including the operator `closer`.
  Result<std::vector<ExprPtr>, TaqlError> parse_expr_list(std::string_view closer);
  using Level = Result<ExprPtr, TaqlError> (Parser::*)();
  /// operand {op operand}, grouped to the left; `match` names the operator at
  /// the cursor, or nothing to stop.
  template <class MatchOp>
  Result<ExprPtr, TaqlError> left_chain(Level operand, MatchOp match);
  /// Refuses a node taller than kMaxExprHeight.
  static Result<ExprPtr, TaqlError> bounded(ExprPtr e);

  std::uint32_t depth_ = 0;  // recursive levels currently open, at most kMaxNesting
};

/// $N or a table path.  "invalid table reference {word}" for a $ word that is
/// not a number fitting 64 bits; "table references are 1-based" for $0.
Result<NamedTable, TaqlError> parse_named_table(Parser& p);

/// A quoted path taken as written, or words, integers and the one-character
/// operators - . / : glued together up to a clause word or any other token,
/// without trailing slashes.  "expected table path, found {}" when none starts.
Result<std::string, TaqlError> parse_table_path(Parser& p);

/// A minus sign directly before a number token: that token with its value
/// negated, both consumed; nothing, with nothing consumed, otherwise.  The
/// places that take a number as written (DDL literals and options, LIMIT,
/// OFFSET) read a negative one through this, to take it or refuse it by
/// name rather than stumble on the sign.
std::optional<Tok> take_negative_number(Parser& p);

/// WHERE, ORDERBY (or ORDER [BY]), LIMIT and OFFSET in any order and number;
/// stops, without failing, at any other token.
Result<Tail, TaqlError> parse_tail(Parser& p);

/// The end of every statement: one ";" may follow; any other token left is
/// refused with "trailing tokens after query: [...]" listing them all.  Each
/// statement calls this after its own grammar, so a misspelt clause word can
/// never shorten a statement (DELETE FROM t WHER x > 5 must not delete all).
Result<void, TaqlError> expect_statement_end(Parser& p);

}  // namespace qv::taql
