// TaQL tokens: lexer rules, lexer messages, cursor primitives, clause words
// and the debug forms that parse messages embed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "taql/error.h"
#include "taql/parser/parser.h"
#include "taql/syntax/token.h"

namespace {

using qv::taql::Tok;

// Folds both outcomes into one string, so a single comparison checks either a token list or a
// failure. A rendered list starts with "[" and a failure with "error: ", so one cannot pass for
// the other.
std::string lex(const std::string& text) {
  auto toks = qv::taql::tokenize(text);
  return toks ? qv::taql::debug_text(*toks) : "error: " + toks.error().message();
}

struct LexCase {
  // Held as std::string rather than a C string because one case carries an embedded NUL:
  // std::string("x\0", 2) needs its explicit length, as a plain literal would end after the "x".
  std::string text;
  std::string rendered;  // the token list's debug form, or "error: " and the message
};

// The parameterized cases run under the suite name Tokens/TaqlLex, so the plain TEST(TaqlLex, ...)
// bodies further down form a suite of their own and can share the name.
class TaqlLex : public ::testing::TestWithParam<LexCase> {};

// Compares the whole rendering, so token order, token kind and number format are all pinned.
// Int(12) and Float(70.0) differ in kind as well as value.
TEST_P(TaqlLex, RendersTokens) { EXPECT_EQ(lex(GetParam().text), GetParam().rendered); }

INSTANTIATE_TEST_SUITE_P(
    Tokens, TaqlLex,
    ::testing::Values(
        LexCase{"", "[]"}, LexCase{" \t\r\n\v\f ", "[]"},
        LexCase{"a<=b", R"([Ident("a"), Op("<="), Ident("b")])"},
        LexCase{"a<>b", R"([Ident("a"), Op("<>"), Ident("b")])"},
        LexCase{"a=<b", R"([Ident("a"), Op("="), Op("<"), Ident("b")])"},
        LexCase{"a<=>b", R"([Ident("a"), Op("<=>"), Ident("b")])"},
        LexCase{"x!=1 x!~'a' x!y",
                R"([Ident("x"), Op("!="), Int(1), Ident("x"), Op("!~"), Str("a"), Ident("x"), Op("!"), Ident("y")])"},
        LexCase{"&&||==>=", R"([Op("&&"), Op("||"), Op("=="), Op(">=")])"},
        LexCase{"'it''s' ''", R"([Str("it's"), Str("")])"},
        LexCase{"name='é' 'café'", R"([Ident("name"), Op("="), Str("é"), Str("café")])"},
        LexCase{"'a\"b\\c\td\x01\xcc\x81'", R"([Str("a\"b\\c\td\u{1}\u{301}")])"},
        LexCase{"1.5e3 1e 1e+ 1. 1.2.3",
                R"([Float(1500.0), Int(1), Ident("e"), Int(1), Ident("e"), Op("+"), Float(1.0), Float(1.2), Op("."), Int(3)])"},
        LexCase{"2E-3 7e+1x 1.e5 00012 1..2",
                R"([Float(0.002), Float(70.0), Ident("x"), Float(100000.0), Int(12), Float(1.0), Op("."), Int(2)])"},
        LexCase{"9223372036854775807", "[Int(9223372036854775807)]"},
        LexCase{"9223372036854775808", "error: TaQL parse error: invalid number 9223372036854775808"},
        // Out of range for a double: inf above, 0 below.
        // A real past the largest double is refused as an integer past 64 bits
        // is; one too small rounds to zero, as any decimal text rounds.
        LexCase{"1e400", "error: TaQL parse error: invalid number 1e400"},
        LexCase{"1.8e308", "error: TaQL parse error: invalid number 1.8e308"},
        LexCase{"1.7976931348623157e308 1e-400", "[Float(1.7976931348623157e308), Float(0.0)]"},
        LexCase{"1e16 25e-6 12345.678 0.0001", "[Float(1e16), Float(2.5e-5), Float(12345.678), Float(0.0001)]"},
        LexCase{"t.col $1 $ _x -5 .5",
                R"([Ident("t.col"), Ident("$1"), Ident("$"), Ident("_x"), Op("-"), Int(5), Op("."), Int(5)])"},
        LexCase{"select * from t;", R"([Ident("select"), Op("*"), Ident("from"), Ident("t"), Op(";")])"},
        LexCase{"\"{}?:`", R"([Op("\""), Op("{"), Op("}"), Op("?"), Op(":"), Op("`")])"},
        LexCase{"'abc", "error: TaQL parse error: unterminated string"},
        LexCase{"'abc''", "error: TaQL parse error: unterminated string"},
        LexCase{"select \x01", "error: TaQL parse error: unexpected character '\\u{1}' at position 7"},
        LexCase{"ab é", "error: TaQL parse error: unexpected character 'é' at position 3"},
        LexCase{"a\xcc\x81", "error: TaQL parse error: unexpected character '\\u{301}' at position 1"},
        LexCase{std::string("x\0", 2), "error: TaQL parse error: unexpected character '\\0' at position 1"},
        LexCase{"x \x7f", "error: TaQL parse error: unexpected character '\\u{7f}' at position 2"},
        LexCase{"x \xff", "error: TaQL parse error: unexpected character '\\xff' at position 2"}));

TEST(TaqlLex, DoubledQuoteIsUndoneInThePayload) {
  auto toks = qv::taql::tokenize("'it''s'");
  ASSERT_TRUE(toks);
  // Guards the index below. Were the doubled quote read as the end of one string and the start of
  // another, there would be two tokens here.
  ASSERT_EQ(toks->size(), 1u);
  EXPECT_EQ((*toks)[0], Tok::str("it's"));
}

// Clause words match in any letter case but only as whole words, so "wheres" and "drop_" are
// refused although they begin with one.
TEST(TaqlLex, ClauseWords) {
  for (const char* word : {"WHERE", "Where", "Order", "droptable", "as", "keywords", "MAXLEN"}) {
    EXPECT_TRUE(qv::taql::is_clause_word(word)) << word;
  }
  // "group" and "by" have to stay out of the set: the parser tests rely on it when FROM t GROUP BY
  // x reads as the single path tGROUPBYx.
  for (const char* word : {"group", "by", "in", "like", "ilike", "to", "wheres", "", "drop_"}) {
    EXPECT_FALSE(qv::taql::is_clause_word(word)) << word;
  }
}

TEST(TaqlLex, CursorPrimitives) {
  // Three tokens, at indexes 0 to 2. The result is dereferenced unchecked because this literal is
  // known to lex.
  qv::taql::Parser p(*qv::taql::tokenize("5 , a"));
  auto ident = p.expect_ident();
  ASSERT_FALSE(ident);
  EXPECT_EQ(ident.error().message(), "TaQL parse error: expected identifier, found 5");
  EXPECT_EQ(p.pos, 1u);  // consumed even on failure
  // A failed expect_op moves the cursor as well: it uses up the comma, which is why the next
  // expect_ident finds "a" instead of failing again.
  auto op = p.expect_op(")");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "TaQL parse error: expected `)`, found ,");
  EXPECT_EQ(*p.expect_ident(), "a");
  // Running out of tokens is an empty result for next, not an error; expect_ident turns the same
  // state into the message checked last.
  EXPECT_FALSE(p.next().has_value());
  EXPECT_EQ(p.pos, 3u);  // next at the end leaves the cursor
  EXPECT_EQ(p.expect_ident().error().message(),
            "TaQL parse error: expected identifier, found the end of the statement");
}

// Pairs an error made by one of the factories or wrapping constructors with the full text that
// message() has to give for it.
struct ErrorCase {
  qv::taql::TaqlError error;
  std::string shown;
};

TEST(TaqlError, ShowsItsTemplates) {
  using qv::taql::TaqlError;
  // Parse errors get the prefix "TaQL parse error: " and evaluation errors "TaQL error: ", while a
  // wrapped table read or write error shows its own text with no prefix. In the table_index
  // message "$N" is literal and the number appears only in the parentheses. no_attribute renders
  // like unknown_name, so its first argument does not show up in the text.
  const std::vector<ErrorCase> cases = {
      {TaqlError::parse("empty query"), "TaQL parse error: empty query"},
      {TaqlError::eval("division by zero"), "TaQL error: division by zero"},
      {TaqlError::table_index(2), "table $N references an out-of-range table (got 2)"},
      {TaqlError::unknown_name("FOO"), "TaQL error: no column or function named FOO"},
      {TaqlError::no_attribute("table", "x"), "TaQL error: no column or function named x"},
      {TaqlError(qv::TableReadError::column_missing("C")), "column C does not exist"},
      {TaqlError(qv::WriteTableError::storage("disk full")), "storage error: disk full"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(c.error.message(), c.shown);
}

}  // namespace
