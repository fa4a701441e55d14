// The cursor primitives and the expression grammar, loosest level first:
//   1 OR || |   2 AND && &   3 comparisons, [NOT] LIKE/ILIKE/IN, ~ !~
//   4 + -       5 * / %      6 prefix ! ~ - NOT   7 primary [index]...
#include "taql/parser/parser.h"
#include "taql/values/brief.h"

#include "util/format.h"

namespace qv::taql {

namespace {

// The messages are formed out of line: {fmt}'s inline buffer would otherwise
// sit in the frame of every recursive level.
[[gnu::noinline]] TaqlError nested_too_deeply() {
  return TaqlError::parse(
      fmt::format("expression nested too deeply (more than {} levels)", kMaxNesting));
}

[[gnu::noinline]] TaqlError tree_too_deep() {
  return TaqlError::parse(
      fmt::format("expression tree too deep (more than {} levels)", kMaxExprHeight));
}

// "{what}{the optional token's debug form}".
[[gnu::noinline]] TaqlError found_error(std::string_view what, const std::optional<Tok>& t) {
  return TaqlError::parse(fmt::format("{}{}", what, brief_text(t)));
}

[[gnu::noinline]] TaqlError expected_op_error(std::string_view op, const std::optional<Tok>& t) {
  return TaqlError::parse(fmt::format("expected `{}`, found {}", op, brief_text(t)));
}

}  // namespace

/// Counts one recursive level for as long as it lives; made only through
/// `open`, which refuses the level past kMaxNesting.
class DepthGuard {
 public:
  // The limit is tested before the count is raised, so a refusal leaves `depth_` as it was and
  // `depth_` never passes kMaxNesting: with 256 levels open, the 257th call fails.
  static Result<DepthGuard, TaqlError> open(Parser& p) {
    if (p.depth_ >= kMaxNesting) return nested_too_deeply();
    ++p.depth_;
    return DepthGuard(p);
  }
  // Moving hands over the duty to close the level. The source is left with a null pointer, so a
  // guard moved out of a Result still lowers the count exactly once.
  DepthGuard(DepthGuard&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  DepthGuard& operator=(DepthGuard&&) = delete;
  // Runs on every way out of the holding function, including the early returns of the QV_ macros,
  // so a failed parse gives back the levels it opened.
  ~DepthGuard() {
    if (p_) --p_->depth_;
  }

 private:
  explicit DepthGuard(Parser& p) : p_(&p) {}
  Parser* p_;
};

bool Parser::at_word(std::string_view word) const {
  const Tok* t = peek();
  return t && t->is_word(word);
}

bool Parser::at_op(std::string_view op) const {
  const Tok* t = peek();
  return t && t->is_op(op);
}

// The token is copied out, so callers may move its text away without damaging `tokens`. At the end
// `pos` stays put.
std::optional<Tok> Parser::next() {
  if (at_end()) return std::nullopt;
  return tokens[pos++];
}

Result<std::string, TaqlError> Parser::expect_ident() {
  std::optional<Tok> t = next();
  if (t && t->kind == Tok::Kind::Ident) return std::move(t->text);
  return found_error("expected identifier, found ", t);
}

Result<void, TaqlError> Parser::expect_op(std::string_view op) {
  const std::optional<Tok> t = next();
  if (t && t->is_op(op)) return {};
  return expected_op_error(op, t);
}

// The node is already built when it is measured. Calling this at each step that adds a node stops
// growth close to the limit, before anything recurses over a very tall tree.
Result<ExprPtr, TaqlError> Parser::bounded(ExprPtr e) {
  if (e->height > kMaxExprHeight) return tree_too_deep();
  return e;
}

// `match` only looks; the loop steps over the operator itself, so every operator here must be a
// single token. Each round makes the tree so far the left operand: 7 - 2 - 1 becomes (7 - 2) - 1.
// A long chain loops rather than recurses, so the nesting count does not see it and only the
// height check in each round stops it.
template <class MatchOp>
Result<ExprPtr, TaqlError> Parser::left_chain(Level operand, MatchOp match) {
  QV_ASSIGN_OR_RETURN(ExprPtr left, (this->*operand)());
  while (const std::optional<BinOp::Kind> op = match(*this)) {
    ++pos;
    QV_ASSIGN_OR_RETURN(ExprPtr right, (this->*operand)());
    QV_ASSIGN_OR_RETURN(left, bounded(Expr::binary({*op}, std::move(left), std::move(right))));
  }
  return left;
}

Result<ExprPtr, TaqlError> Parser::parse_or() {
  // Every nesting of the text (parentheses, brackets, arguments, sub-queries)
  // comes back through here.
  QV_ASSIGN_OR_RETURN(DepthGuard guard, DepthGuard::open(*this));
  return left_chain(&Parser::parse_and, [](const Parser& p) -> std::optional<BinOp::Kind> {
    if (p.at_word("or") || p.at_op("||") || p.at_op("|")) return BinOp::Kind::Or;
    return std::nullopt;
  });
}

Result<ExprPtr, TaqlError> Parser::parse_and() {
  return left_chain(&Parser::parse_cmp, [](const Parser& p) -> std::optional<BinOp::Kind> {
    if (p.at_word("and") || p.at_op("&&") || p.at_op("&")) return BinOp::Kind::And;
    return std::nullopt;
  });
}

// Takes at most one comparison, so comparisons do not chain: in a < b < c the second < is left at
// the cursor for the caller.
Result<ExprPtr, TaqlError> Parser::parse_cmp() {
  QV_ASSIGN_OR_RETURN(ExprPtr left, parse_add());
  const Tok* t = peek();
  if (!t) return left;
  if (t->kind == Tok::Kind::Ident) {
    bool negated = false;
    if (t->is_word("not")) {
      // NOT continues the comparison only before IN, LIKE or ILIKE; otherwise
      // step back and leave NOT to the caller.
      ++pos;
      const Tok* after = peek();
      if (!after || !(after->is_word("in") || after->is_word("like") || after->is_word("ilike"))) {
        --pos;
        return left;
      }
      negated = true;
      // `pos` already stands on this word, so the LIKE and IN branches below step over it just as
      // they do without NOT.
      t = after;
    }
    if (t->is_word("like") || t->is_word("ilike")) {
      const bool case_insensitive = t->is_word("ilike");
      ++pos;
      // The pattern is one prefix-and-postfix operand, not a sum.
      QV_ASSIGN_OR_RETURN(ExprPtr pattern, parse_unary());
      BinOp op{BinOp::Kind::Like, case_insensitive, negated};
      // In a LIKE b + c the pattern is b alone, and the + stays unread for the caller.
      return bounded(Expr::binary(op, std::move(left), std::move(pattern)));
    }
    if (t->is_word("in")) {
      ++pos;
      return parse_in_set(std::move(left), negated);
    }
    return left;
  }
  if (t->kind != Tok::Kind::Op) return left;
  BinOp op;
  const std::string& o = t->text;
  if (o == "=" || o == "==") {
    op.kind = BinOp::Kind::Eq;
  } else if (o == "!=" || o == "<>") {
    op.kind = BinOp::Kind::Ne;
  } else if (o == "<") {
    op.kind = BinOp::Kind::Lt;
  } else if (o == "<=") {
    op.kind = BinOp::Kind::Le;
  } else if (o == ">") {
    op.kind = BinOp::Kind::Gt;
  } else if (o == ">=") {
    op.kind = BinOp::Kind::Ge;
  } else if (o == "~" || o == "!~") {
    // Only the position tells the two uses of ~ apart: after an operand it is a regex match,
    // before one parse_unary takes it as NOT.
    op.kind = BinOp::Kind::Regex;
    op.negated = o == "!~";
  } else {
    // Any other operator, such as a closing bracket, a comma or &&, ends the comparison without
    // being consumed; the callers look for it.
    return left;
  }
  ++pos;
  // The right side is a whole sum, so a = b + 1 compares a with b + 1.
  QV_ASSIGN_OR_RETURN(ExprPtr right, parse_add());
  return bounded(Expr::binary(op, std::move(left), std::move(right)));
}

// Called with the cursor just past IN. The closer must pair with the opener, so IN (1, 2] fails,
// while an empty set, IN (), is accepted.
Result<ExprPtr, TaqlError> Parser::parse_in_set(ExprPtr left, bool negated) {
  const std::optional<Tok> open = next();
  std::string_view closer;
  if (open && open->is_op("(")) {
    closer = ")";
  } else if (open && open->is_op("[")) {
    closer = "]";
  } else {
    return found_error("IN expects a set, found ", open);
  }
  QV_ASSIGN_OR_RETURN(std::vector<ExprPtr> elements, parse_expr_list(closer));
  QV_ASSIGN_OR_RETURN(ExprPtr set, bounded(Expr::set(std::move(elements))));
  return bounded(Expr::binary({BinOp::Kind::In, false, negated}, std::move(left), std::move(set)));
}

// Expects the opening bracket to be consumed already. A trailing comma is an error, because after
// each comma parse_or must find an expression and meets the closer instead.
Result<std::vector<ExprPtr>, TaqlError> Parser::parse_expr_list(std::string_view closer) {
  std::vector<ExprPtr> elements;
  if (!at_op(closer)) {
    QV_ASSIGN_OR_RETURN(ExprPtr first, parse_or());
    elements.push_back(std::move(first));
    while (at_op(",")) {
      ++pos;
      QV_ASSIGN_OR_RETURN(ExprPtr element, parse_or());
      elements.push_back(std::move(element));
    }
  }
  QV_TRY(expect_op(closer));
  return elements;
}

Result<ExprPtr, TaqlError> Parser::parse_add() {
  return left_chain(&Parser::parse_mul, [](const Parser& p) -> std::optional<BinOp::Kind> {
    if (p.at_op("+")) return BinOp::Kind::Add;
    if (p.at_op("-")) return BinOp::Kind::Sub;
    return std::nullopt;
  });
}

Result<ExprPtr, TaqlError> Parser::parse_mul() {
  return left_chain(&Parser::parse_unary, [](const Parser& p) -> std::optional<BinOp::Kind> {
    if (p.at_op("*")) return BinOp::Kind::Mul;
    if (p.at_op("/")) return BinOp::Kind::Div;
    if (p.at_op("%")) return BinOp::Kind::Mod;
    return std::nullopt;
  });
}

// Prefix operators bind tighter than all binary ones but looser than indexing: -a[1] negates a[1],
// and -a * b is (-a) * b. The same holds for the word NOT, so NOT a = b reads as (NOT a) = b.
Result<ExprPtr, TaqlError> Parser::parse_unary() {
  const bool is_not = at_op("!") || at_op("~") || at_word("not");
  if (!is_not && !at_op("-")) return parse_postfix();
  // Each prefix operator is one more level of recursion.
  QV_ASSIGN_OR_RETURN(DepthGuard guard, DepthGuard::open(*this));
  ++pos;
  QV_ASSIGN_OR_RETURN(ExprPtr operand, parse_unary());
  return bounded(Expr::unary(is_not ? UnaryOp::Not : UnaryOp::Neg, std::move(operand)));
}

// Indexes apply from left to right, so a[1][2] indexes the result of a[1]. Each bracket holds
// exactly one expression; a comma inside fails at the check for the closing bracket.
Result<ExprPtr, TaqlError> Parser::parse_postfix() {
  QV_ASSIGN_OR_RETURN(ExprPtr base, parse_primary());
  while (at_op("[")) {
    ++pos;
    QV_ASSIGN_OR_RETURN(ExprPtr index, parse_or());
    QV_TRY(expect_op("]"));
    QV_ASSIGN_OR_RETURN(base, bounded(Expr::index(std::move(base), std::move(index))));
  }
  return base;
}

Result<ExprPtr, TaqlError> Parser::parse_primary() {
  std::optional<Tok> t = next();
  if (!t) return found_error("unexpected token in expression: ", t);
  switch (t->kind) {
    case Tok::Kind::Ident: {
      // Tested before the literals, so a word directly followed by a parenthesis is always a call,
      // even true or false.
      if (at_op("(")) {
        ++pos;
        QV_ASSIGN_OR_RETURN(std::vector<ExprPtr> args, parse_expr_list(")"));
        return bounded(Expr::call(std::move(t->text), std::move(args)));
      }
      // There is no separate boolean literal: true and false become the integers 1 and 0.
      if (t->is_word("true") || t->is_word("false")) return Expr::int_lit(t->is_word("true") ? 1 : 0);
      // Clause words are not refused here. A stray FROM in operand position becomes a name, so
      // callers must test for such words first.
      return Expr::name(std::move(t->text));
    }
    case Tok::Kind::Int: return Expr::int_lit(t->int_value);
    case Tok::Kind::Float: return Expr::float_lit(t->float_value);
    case Tok::Kind::Str: return Expr::str_lit(std::move(t->text));
    case Tok::Kind::Op: break;
  }
  // Parentheses add no node of their own, so they cost nesting depth but no tree height.
  if (t->is_op("(")) {
    QV_ASSIGN_OR_RETURN(ExprPtr inner, parse_or());
    QV_TRY(expect_op(")"));
    return inner;
  }
  // A bracket opens a sub-query only where an operand is expected; after an operand, parse_postfix
  // has already taken it as an index.
  if (t->is_op("[")) {
    // A sub-query: parse_select reaches parse_or again, which counts the level.
    QV_ASSIGN_OR_RETURN(Select select, parse_select());
    QV_TRY(expect_op("]"));
    return bounded(Expr::subquery(std::move(select)));
  }
  return found_error("unexpected token in expression: ", t);
}

}  // namespace qv::taql
