// Glob matching, which no query reaches until the pattern constructors of
// the function library exist.
#include <gtest/gtest.h>

#include <string>

#include "taql/functions/pattern.h"

namespace {

struct GlobCase {
  std::string text;
  // A backslash is an ordinary character here and does not escape a wildcard: a\? matches the text
  // a\c, and a\*c does not match a*c because that text has no backslash.
  std::string pattern;
  bool matches;
};

class TaqlGlob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(TaqlGlob, MatchesWholeText) {
  EXPECT_EQ(qv::taql::glob_match(GetParam().text, GetParam().pattern), GetParam().matches);
}

// "*" also matches nothing, while "?" needs exactly one character. Letter case counts.
INSTANTIATE_TEST_SUITE_P(Cases, TaqlGlob,
                         ::testing::Values(GlobCase{"abc", "a*", true}, GlobCase{"abc", "b*", false},
                                           GlobCase{"abc", "a?c", true}, GlobCase{"abc", "?", false},
                                           GlobCase{"", "*", true}, GlobCase{"", "?", false},
                                           GlobCase{"a\\c", "a\\?", true}, GlobCase{"a*c", "a\\*c", false},
                                           GlobCase{"\xc3\xa9t\xc3\xa9", "?t?", true},  // characters, not bytes
                                           GlobCase{"ABC", "abc", false}));

}  // namespace
