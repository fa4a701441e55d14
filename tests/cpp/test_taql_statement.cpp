// The statement entry's first stages (kind by first word, SELECT parse, the
// shared end-of-statement check) and the limits on deep nesting.
#include <gtest/gtest.h>

#include <string>

#include "taql/parser/parser.h"
#include "taql/parser/statement.h"

namespace {

using qv::taql::Parser;
using qv::taql::StatementKind;

// Success becomes "parsed", which no error text equals, so one comparison covers both outcomes.
std::string parse_error(const std::string& text) {
  auto s = qv::taql::parse_statement(text);
  return s ? "parsed" : s.error().message();
}

// The kind is looked up from the whole first word in any letter case. A word that names no
// statement falls through to Select, and the SELECT parser then complains: "DROP TABLE x" is
// refused with "expected SELECT, found DROP". "counts" shows that a mere prefix is not enough.
TEST(TaqlStatement, KindByFirstWord) {
  const std::pair<const char*, StatementKind> cases[] = {
      {"count * from $1", StatementKind::Count},   {"CREATE TABLE t", StatementKind::Create},
      {"Show", StatementKind::Show},                {"help", StatementKind::Show},
      {"calc 1", StatementKind::Calc},              {"ALTER TABLE t", StatementKind::Alter},
      {"update t set a=1", StatementKind::Update},  {"DELETE FROM t", StatementKind::Delete},
      {"insert into t", StatementKind::Insert},     {"DropTable t", StatementKind::Droptable},
      {"SeLeCt * FrOm $1", StatementKind::Select},  {"DROP TABLE x", StatementKind::Select},
      {"counts", StatementKind::Select},
  };
  for (const auto& [text, kind] : cases) {
    auto toks = qv::taql::tokenize(text);
    ASSERT_TRUE(toks);
    auto got = qv::taql::statement_kind(*toks);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, kind) << text;
  }
}

// A statement has to start with a word. A number, a string or a parenthesis in front is reported
// like blank text, although each of these texts lexes without error.
TEST(TaqlStatement, EmptyQuery) {
  for (const char* text : {"", "   ", "42", "(SELECT * FROM $1)", "'x'"}) {
    EXPECT_EQ(parse_error(text), "TaQL parse error: empty query") << text;
  }
}

TEST(TaqlStatement, SelectEndsWithOneSemicolonAtMost) {
  EXPECT_EQ(parse_error("SELECT * FROM $1"), "parsed");
  EXPECT_EQ(parse_error("select * from $1;"), "parsed");
  // The end check takes one semicolon and reports what follows it, so just the second one appears
  // in the message.
  EXPECT_EQ(parse_error("SELECT * FROM $1;;"),
            "TaQL parse error: trailing tokens after query: ;");
  EXPECT_EQ(parse_error("SELECT * FROM $1 foo"),
            "TaQL parse error: trailing tokens after query: foo");
  // INTO does not exempt a statement from the check.
  EXPECT_EQ(parse_error("SELECT * INTO out FROM $1 foo"),
            "TaQL parse error: trailing tokens after query: foo");
  // The message lists all the remaining tokens, joined by blanks, not just the first.
  EXPECT_EQ(parse_error("SELECT * FROM $1 WHER x > 5"),
            "TaQL parse error: trailing tokens after query: WHER x > 5");
}

// What the runners of the other statements read with the shared parsers
// before they call the end check: a table reference and a tail.
std::string ref_tail_end(const std::string& text, std::size_t skip_words) {
  Parser p(*qv::taql::tokenize(text));
  // Places the cursor behind the statement's leading words by hand: 2 for DELETE FROM or SHOW
  // TABLE, 1 for DROPTABLE. A wrong count would make parse_named_table read a keyword as part of
  // the path.
  p.pos = skip_words;
  auto ref = qv::taql::parse_named_table(p);
  if (!ref) return ref.error().message();
  // Has to run between the reference and the end check. It takes the WHERE, ORDER BY, LIMIT and
  // OFFSET clauses it finds and succeeds when there are none, so the end check sees only what no
  // clause accounts for.
  auto tail = qv::taql::parse_tail(p);
  if (!tail) return tail.error().message();
  auto end = qv::taql::expect_statement_end(p);
  return end ? "ok " + qv::taql::debug_text(*ref) : end.error().message();
}

TEST(TaqlStatement, EveryStatementRefusesTrailingTokens) {
  EXPECT_EQ(ref_tail_end("DELETE FROM $1 WHER x > 5", 2),
            "TaQL parse error: trailing tokens after query: WHER x > 5");
  // Unquoted, the misspelt word glues onto the path; the comparison is left.
  EXPECT_EQ(ref_tail_end("DELETE FROM t WHER x > 5", 2),
            "TaQL parse error: trailing tokens after query: > 5");
  EXPECT_EQ(ref_tail_end("DROPTABLE 'a' 'b'", 1),
            "TaQL parse error: trailing tokens after query: 'b'");
  EXPECT_EQ(ref_tail_end("DELETE FROM $1 WHERE x > 5 ORDER BY x DESC LIMIT 2 OFFSET 1;", 2),
            "ok Table(1)");
  EXPECT_EQ(ref_tail_end("SHOW TABLE $1", 2), "ok Table(1)");
  // The tail stops at words it does not handle, such as GROUPBY and HAVING.
  EXPECT_EQ(ref_tail_end("DELETE FROM $1 GROUPBY x", 2),
            "TaQL parse error: trailing tokens after query: GROUPBY x");
}

TEST(TaqlStatement, TailClauses) {
  // WHERE stands in the text twice to show that the later one wins, and SET closes it as a word
  // the tail does not handle.
  Parser p(*qv::taql::tokenize("WHERE a > 1 ORDERBY a DESC, b LIMIT 3 OFFSET 4 WHERE b SET"));
  auto tail = qv::taql::parse_tail(p);
  ASSERT_TRUE(tail);
  EXPECT_EQ(qv::taql::debug_text(*tail->where_), "Name(\"b\")");
  ASSERT_EQ(tail->orderby.size(), 2u);
  EXPECT_TRUE(tail->orderby[0].desc);
  EXPECT_FALSE(tail->orderby[1].desc);
  EXPECT_EQ(tail->limit, 3);
  EXPECT_EQ(tail->offset, 4);
  // The tail stops in front of SET without consuming it, so a caller can go on from there. at_word
  // ignores case.
  EXPECT_TRUE(p.at_word("set"));
  Parser bad(*qv::taql::tokenize("LIMIT x"));
  EXPECT_EQ(qv::taql::parse_tail(bad).error().message(),
            "TaQL parse error: expected integer LIMIT, found x");
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  // The result size is known up front; reserving it avoids repeated regrowth for the very long
  // inputs below.
  out.reserve(unit.size() * n);
  for (std::size_t idx = 0; idx < n; ++idx) out += unit;
  return out;
}

// Far beyond both limits quoted below, so a guard that is missing on one path cannot go unnoticed
// by a narrow margin.
constexpr std::size_t kDeep = 100000;
// Two separate limits: this one counts how deep the parser's own calls nest, the other how tall
// the finished tree is.
const std::string kNestedTooDeeply =
    "TaQL parse error: expression nested too deeply (more than 256 levels)";
const std::string kTreeTooDeep = "TaQL parse error: expression tree too deep (more than 1000 levels)";

TEST(TaqlStatement, DeepNestingIsAParseError) {
  // Each input nests through a different construct: parentheses, minus, NOT, index, call, and a
  // subquery inside an IN set. The last never closes its brackets, so the depth error has to be
  // raised on the way down, before a missing bracket could be noticed.
  const std::string deep_inputs[] = {
      "SELECT " + repeat("(", kDeep) + "1" + repeat(")", kDeep) + " FROM $1",
      "SELECT " + repeat("-", kDeep) + "1 FROM $1",
      "SELECT " + repeat("NOT ", kDeep) + "1 FROM $1",
      "SELECT " + repeat("a[", kDeep) + "1" + repeat("]", kDeep) + " FROM $1",
      "SELECT " + repeat("f(", kDeep) + repeat(")", kDeep) + " FROM $1",
      "SELECT * FROM $1 WHERE " + repeat("x IN [[SELECT * FROM $1 WHERE ", kDeep) + "1",
  };
  for (const std::string& text : deep_inputs) {
    // Only the first 40 characters are shown on failure, as the inputs run to hundreds of
    // thousands.
    EXPECT_EQ(parse_error(text), kNestedTooDeeply) << text.substr(0, 40);
  }
  // Chains like 1+1+1 do not nest the parser but make the tree one level taller per operator, so
  // they run into the tree limit instead.
  for (const char* op : {"+1", " OR 1", "*1", " AND 1", "[1]"}) {
    EXPECT_EQ(parse_error("SELECT 1" + repeat(op, kDeep) + " FROM $1"), kTreeTooDeep) << op;
  }
}

TEST(TaqlStatement, NestingUpToTheLimitParses) {
  // The column expression is one level; 255 parentheses inside it still parse.
  EXPECT_EQ(parse_error("SELECT " + repeat("(", 255) + "1" + repeat(")", 255) + " FROM $1"), "parsed");
  // One level for the column expression plus 256 parentheses makes 257, one over the limit.
  EXPECT_EQ(parse_error("SELECT " + repeat("(", 256) + "1" + repeat(")", 256) + " FROM $1"),
            kNestedTooDeeply);
  // The literal 1 has height 1 and each "+1" adds one level: 999 of them give exactly 1000, and
  // one more gives 1001.
  EXPECT_EQ(parse_error("SELECT 1" + repeat("+1", 999) + " FROM $1"), "parsed");
  EXPECT_EQ(parse_error("SELECT 1" + repeat("+1", 1000) + " FROM $1"), kTreeTooDeep);
}

// Builds the tree through the Expr factories, since the parser would refuse one this tall.
TEST(TaqlStatement, DeepTreeIsDroppedWithoutRecursion) {
  qv::taql::ExprPtr e = qv::taql::Expr::int_lit(1);
  for (std::size_t idx = 0; idx < kDeep; ++idx) {
    e = qv::taql::Expr::binary({qv::taql::BinOp::Kind::Add}, std::move(e),
                               qv::taql::Expr::unary(qv::taql::UnaryOp::Neg, qv::taql::Expr::int_lit(2)));
  }
  // The first round joins a literal of height 1 and a negation of height 2 into a node of height
  // 3; each later round adds one, so n rounds give n + 2.
  EXPECT_EQ(e->height, kDeep + 2);
  e.reset();  // would exhaust the stack if each node dropped its children recursively
  EXPECT_EQ(e, nullptr);
}

}  // namespace
