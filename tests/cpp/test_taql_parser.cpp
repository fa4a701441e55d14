// TaQL expression grammar and SELECT parsing: tree shapes through their debug
// forms, the parse messages, and the depth limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "taql/parser/parser.h"
#include "taql/parser/statement.h"

namespace {

using qv::taql::Parser;

// Parses one expression; renders the tree, then " | " and the tokens left,
// or "error: " and the message.
std::string expr(const std::string& text) {
  // Lexer and parser failures are folded into the same "error: " form, so a case in the table need
  // not say which stage refuses its text.
  auto toks = qv::taql::tokenize(text);
  if (!toks) return "error: " + toks.error().message();
  Parser p(std::move(*toks));
  // Enters at the loosest-binding level, OR, and stops at the first token that cannot continue the
  // expression. Leftover tokens are therefore no error here, unlike in a full statement, which
  // checks its end.
  auto e = p.parse_or();
  if (!e) return "error: " + e.error().message();
  // Copies what lies between the cursor and the end. For "a < b < c" the cursor stands at 3, which
  // leaves Op("<") and Ident("c"). The cast is there because iterator arithmetic takes a signed
  // offset while the cursor is unsigned.
  std::vector<qv::taql::Tok> rest(p.tokens.begin() + static_cast<std::ptrdiff_t>(p.pos), p.tokens.end());
  // The " | " part appears only when something is left, so an expected text without it also
  // asserts that the expression used up its whole input.
  return qv::taql::debug_text(**e) + (rest.empty() ? "" : " | " + qv::taql::debug_text(rest));
}

// The same for a SELECT statement through the statement entry's parse stage.
std::string select(const std::string& text) {
  // Runs more than the grammar: the text is tokenized, its kind is taken from the first word, and
  // tokens after the statement are refused. That is where the "trailing tokens after query" cases
  // below come from.
  auto s = qv::taql::parse_statement(text);
  if (!s) return "error: " + s.error().message();
  // The select member is tested before it is dereferenced, so a text that parses as another kind
  // of statement fails its comparison instead of reading an empty pointer.
  return s->select ? qv::taql::debug_text(*s->select) : "not a SELECT";
}

// test_taql_stats.cpp declares a different Case. The two do not clash because each sits in an
// unnamed namespace; moving either one out would break the one-definition rule if the files are
// linked together.
struct Case {
  std::string text;
  // The exact string that expr() or select() returns, including the "error: " form and, for
  // expr(), any tokens left over.
  std::string parsed;
};

// NOT in front of an operand binds tighter than a comparison: NOT a = b is (NOT a) = b. After an
// operand it only counts when LIKE, ILIKE or IN follows; otherwise the cursor stays before it, so
// "x NOT y" gives x and leaves both NOT and y. Comparisons do not chain, so a second "<" is left
// over too.
class TaqlExpr : public ::testing::TestWithParam<Case> {};
// The right side of LIKE is read at a tighter level than "+", so in x LIKE 'a' + 'b' the pattern
// is just 'a' and the rest stays unread. Arithmetic groups to the left: 10 - 4 - 3 is (10 - 4) -
// 3.
TEST_P(TaqlExpr, Parses) { EXPECT_EQ(expr(GetParam().text), GetParam().parsed); }

// A set may open with "(" or "[" but must close with the matching bracket, and it may be empty. A
// subquery needs square brackets: inside parentheses SELECT is read as a column name, hence
// "expected `)`, found a". TRUE and FALSE become Int(1) and Int(0) in any case, whereas other
// words, even WHERE and FROM, are accepted as names where an operand is due. "|" and "||" mean OR,
// "&" and "&&" mean AND, and both "!" and a prefix "~" mean NOT. An argument list may be empty but
// takes no trailing comma.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TaqlExpr,
    ::testing::Values(
        Case{"1 + 2 * 3", "Binary(Add, Int(1), Binary(Mul, Int(2), Int(3)))"},
        Case{"10 - 4 - 3", "Binary(Sub, Binary(Sub, Int(10), Int(4)), Int(3))"},
        Case{"8 / 2 % 3", "Binary(Mod, Binary(Div, Int(8), Int(2)), Int(3))"},
        Case{"NOT a = b", R"(Binary(Eq, Unary(Not, Name("a")), Name("b")))"},
        Case{"a < b < c", R"(Binary(Lt, Name("a"), Name("b")) | [Op("<"), Ident("c")])"},
        Case{"a = 1 OR b = 2 AND c = 3",
             R"(Binary(Or, Binary(Eq, Name("a"), Int(1)), Binary(And, Binary(Eq, Name("b"), Int(2)), Binary(Eq, Name("c"), Int(3)))))"},
        Case{"x LIKE 'ab%'", R"(Binary(Like { case_insensitive: false, negated: false }, Name("x"), Str("ab%")))"},
        Case{"x NOT ILIKE 'a%'", R"(Binary(Like { case_insensitive: true, negated: true }, Name("x"), Str("a%")))"},
        Case{"x LIKE 'a' + 'b'",
             R"(Binary(Like { case_insensitive: false, negated: false }, Name("x"), Str("a")) | [Op("+"), Str("b")])"},
        Case{"x NOT y", R"(Name("x") | [Ident("NOT"), Ident("y")])"},
        Case{"x not", R"(Name("x") | [Ident("not")])"},
        Case{"x IN (1, 2, 3)", R"(Binary(In { negated: false }, Name("x"), Set([Int(1), Int(2), Int(3)])))"},
        Case{"x in [1]", R"(Binary(In { negated: false }, Name("x"), Set([Int(1)])))"},
        Case{"x NOT IN ()", R"(Binary(In { negated: true }, Name("x"), Set([])))"},
        Case{"x IN (1, 2]", "error: TaQL parse error: expected `)`, found ]"},
        Case{"x IN 1", "error: TaQL parse error: IN expects a set, found 1"},
        Case{"x IN", "error: TaQL parse error: IN expects a set, found the end of the statement"},
        Case{"x ~ 'a' AND y !~ 'b'",
             R"(Binary(And, Binary(Regex { negated: false }, Name("x"), Str("a")), Binary(Regex { negated: true }, Name("y"), Str("b"))))"},
        Case{"a == 1 | b <> 2 & c != 3",
             R"(Binary(Or, Binary(Eq, Name("a"), Int(1)), Binary(And, Binary(Ne, Name("b"), Int(2)), Binary(Ne, Name("c"), Int(3)))))"},
        Case{"a <= 1 || b >= 2 && c > 3",
             R"(Binary(Or, Binary(Le, Name("a"), Int(1)), Binary(And, Binary(Ge, Name("b"), Int(2)), Binary(Gt, Name("c"), Int(3)))))"},
        Case{"TRUE + true + False", "Binary(Add, Binary(Add, Int(1), Int(1)), Int(0))"},
        Case{"f()", R"(Call("f", []))"},
        Case{"Max(a, 2.5)", R"(Call("Max", [Name("a"), Float(2.5)]))"},
        Case{"f(1,)", "error: TaQL parse error: unexpected token in expression: )"},
        Case{"a[1][2]", R"(Index(Index(Name("a"), Int(1)), Int(2)))"},
        Case{"a[1, 2]", "error: TaQL parse error: expected `]`, found ,"},
        Case{"[SELECT a FROM t][0]",
             R"(Index(Subquery(Select { unique: false, columns: Some([(Name("a"), None)]), table: Path("t"), where_: None, orderby: [], groupby: [], having: None, limit: None, offset: None, into: None }), Int(0)))"},
        Case{"(SELECT a FROM t)", "error: TaQL parse error: expected `)`, found a"},
        Case{"- - 5", "Unary(Neg, Unary(Neg, Int(5)))"},
        Case{"! ~x", R"(Unary(Not, Unary(Not, Name("x"))))"},
        Case{"+ 5", "error: TaQL parse error: unexpected token in expression: +"},
        Case{"", "error: TaQL parse error: unexpected token in expression: the end of the statement"},
        Case{"WHERE + NOT FROM", R"(Binary(Add, Name("WHERE"), Unary(Not, Name("FROM"))))"},
        Case{"(1 + 2) * 'x\ty'", R"(Binary(Mul, Binary(Add, Int(1), Int(2)), Str("x\ty")))"}));

// A table is either a path or a reference such as $1. References count from 1, so $0 is refused,
// and the number has to fit 64 unsigned bits: 18446744073709551615 parses and one more does not.
// Quoting turns a reference into a plain path, so '$1' gives Path("$1").
class TaqlSelect : public ::testing::TestWithParam<Case> {};
// Clauses after FROM may come in any order and may repeat. A later WHERE or LIMIT replaces the
// earlier one, so LIMIT 1 LIMIT 2 yields 2, but ORDERBY keys accumulate: ORDERBY a ORDER BY b ASC
// ORDER c sorts by a, b and c.
TEST_P(TaqlSelect, Parses) { EXPECT_EQ(select(GetParam().text), GetParam().parsed); }

// The empty clauses of a SELECT over `table`, for the expected renderings.
std::string plain(const std::string& table, const std::string& into = "None") {
  // Both arguments are debug forms, not raw names: table is passed as Path("t") or Table(1), and
  // into as None or Some("/tmp/out"). "columns: None" is how SELECT * renders. A field added to
  // the debug form of Select has to be added here and in the cases that spell it out in full.
  return "Select { unique: false, columns: None, table: " + table +
         ", where_: None, orderby: [], groupby: [], having: None, limit: None, offset: None, into: " +
         into + " }";
}

// An unquoted path is put together from tokens, not cut from the text. Blanks between them vanish,
// an integer is written back from its value (007-x:y becomes 7-x:y) and a closing slash is
// dropped. A decimal such as 1.5 or a clause word such as table ends the path, though select is
// accepted as its first word. A quoted path is kept as written, closing slash included, and takes
// in no further tokens, which is why GROUP BY after 't' is reported as trailing.
INSTANTIATE_TEST_SUITE_P(
    Statements, TaqlSelect,
    ::testing::Values(
        Case{"SELECT * FROM t", plain(R"(Path("t"))")},
        Case{"select unique a AS x, b+1 from $2 where a > 1 orderby a desc, b limit 10 offset 5",
             R"(Select { unique: true, columns: Some([(Name("a"), Some("x")), (Binary(Add, Name("b"), Int(1)), None)]), table: Table(2), where_: Some(Binary(Gt, Name("a"), Int(1))), orderby: [OrderKey { expr: Name("a"), desc: true }, OrderKey { expr: Name("b"), desc: false }], groupby: [], having: None, limit: Some(10), offset: Some(5), into: None })"},
        Case{"SELECT * FROM t LIMIT 5 WHERE x > 1 ORDERBY x",
             R"(Select { unique: false, columns: None, table: Path("t"), where_: Some(Binary(Gt, Name("x"), Int(1))), orderby: [OrderKey { expr: Name("x"), desc: false }], groupby: [], having: None, limit: Some(5), offset: None, into: None })"},
        Case{"SELECT * FROM t WHERE a > 1 WHERE b > 2 ORDERBY a ORDER BY b ASC ORDER c",
             R"(Select { unique: false, columns: None, table: Path("t"), where_: Some(Binary(Gt, Name("b"), Int(2))), orderby: [OrderKey { expr: Name("a"), desc: false }, OrderKey { expr: Name("b"), desc: false }, OrderKey { expr: Name("c"), desc: false }], groupby: [], having: None, limit: None, offset: None, into: None })"},
        Case{"SELECT a FROM t GROUPBY a, b HAVING count() > 1 LIMIT 1 LIMIT 2",
             R"(Select { unique: false, columns: Some([(Name("a"), None)]), table: Path("t"), where_: None, orderby: [], groupby: [Name("a"), Name("b")], having: Some(Binary(Gt, Call("count", []), Int(1))), limit: Some(2), offset: None, into: None })"},
        Case{"SELECT * FROM 't' GROUP BY x",
             R"(error: TaQL parse error: trailing tokens after query: GROUP BY x)"},
        // GROUP and BY are no clause words, so an unquoted path glues them on.
        Case{"SELECT * FROM t GROUP BY x", plain(R"(Path("tGROUPBYx"))")},
        Case{"SELECT * FROM /data/my.ms ORDER BY x",
             R"(Select { unique: false, columns: None, table: Path("/data/my.ms"), where_: None, orderby: [OrderKey { expr: Name("x"), desc: false }], groupby: [], having: None, limit: None, offset: None, into: None })"},
        Case{"SELECT * FROM ../tables/t1", plain(R"(Path("../tables/t1"))")},
        Case{"SELECT * FROM /data/", plain(R"(Path("/data"))")},
        Case{"SELECT * FROM /data/2024/t", plain(R"(Path("/data/2024/t"))")},
        Case{"SELECT * FROM /data/007-x:y", plain(R"(Path("/data/7-x:y"))")},
        Case{"SELECT * FROM '/data/table'", plain(R"(Path("/data/table"))")},
        Case{"SELECT * FROM 'a b/'", plain(R"(Path("a b/"))")},
        Case{"SELECT * FROM '$1'", plain(R"(Path("$1"))")},
        Case{"SELECT * FROM select/x", plain(R"(Path("select/x"))")},
        // Clause words end a path, so the "my table" of the text stops at "table".
        Case{"SELECT * FROM /data/my table",
             R"(error: TaQL parse error: trailing tokens after query: table)"},
        Case{"SELECT * FROM /data/table",
             R"(error: TaQL parse error: trailing tokens after query: table)"},
        Case{"SELECT * FROM /data/1.5", R"(error: TaQL parse error: trailing tokens after query: 1.5)"},
        Case{"SELECT * FROM $1", plain("Table(1)")},
        Case{"SELECT * FROM $18446744073709551615", plain("Table(18446744073709551615)")},
        Case{"SELECT * FROM $0", "error: TaQL parse error: table references are 1-based"},
        Case{"SELECT * FROM $x", "error: TaQL parse error: invalid table reference $x"},
        Case{"SELECT * FROM $", "error: TaQL parse error: invalid table reference $"},
        Case{"SELECT * FROM $1.5", "error: TaQL parse error: invalid table reference $1.5"},
        Case{"SELECT * FROM $18446744073709551616",
             "error: TaQL parse error: invalid table reference $18446744073709551616"},
        Case{"SELECT * FROM", "error: TaQL parse error: expected table path, found the end of the statement"},
        Case{"SELECT * FROM (t)", "error: TaQL parse error: expected table path, found ("},
        Case{"SELECT a b FROM t", "error: TaQL parse error: expected FROM, found b"},
        Case{"SELECT a AS 'x' FROM t", "error: TaQL parse error: expected identifier, found 'x'"},
        Case{"SELECT * FROM t LIMIT 1.5", "error: TaQL parse error: expected integer LIMIT, found 1.5"},
        Case{"SELECT * FROM t LIMIT", "error: TaQL parse error: expected integer LIMIT, found the end of the statement"},
        Case{"SELECT * FROM t OFFSET -1", "error: TaQL parse error: OFFSET must not be negative, found -1"},
        Case{"SELECT * INTO /tmp/out FROM t",
             plain(R"(Path("t"))", R"(Some("/tmp/out"))")},
        Case{"SELECT", "error: TaQL parse error: unexpected token in expression: the end of the statement"},
        Case{"SELECT *", "error: TaQL parse error: expected identifier, found the end of the statement"},
        Case{"DROP TABLE x", "error: TaQL parse error: expected SELECT, found DROP"},
        Case{"FROB 1", "error: TaQL parse error: expected SELECT, found FROB"}));

}  // namespace
