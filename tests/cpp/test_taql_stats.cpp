// The TaQL statistics over list and scalar arguments: result kinds, empty
// input, the total order of NaNs, FRACTILE's bounds and the failures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "taql/functions/stats.h"

namespace {

using qv::taql::TqValue;
using List = std::vector<TqValue>;

// These three helpers fix the kind of a value, which matters because expect_same compares kinds
// first: I(3) and F(3.0) are not interchangeable as expected results.
TqValue I(std::int64_t v) { return TqValue(v); }
TqValue F(double v) { return TqValue(v); }
TqValue L(List v) { return TqValue(std::move(v)); }

TqValue run(std::string_view name, const List& args) {
  auto r = qv::taql::stats(name, args);
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // success. After a failure an empty value is returned, and the test goes on to its comparison.
  EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
  return r ? *r : TqValue();
}

std::string failure(std::string_view name, const List& args) {
  auto r = qv::taql::stats(name, args);
  // A call that unexpectedly succeeds yields a text that matches none of the expected messages.
  return r ? std::string("no failure") : r.error().message();
}

// Same kind and, for floats, the same bits.
void expect_same(const TqValue& got, const TqValue& want) {
  // Has to be an ASSERT: the std::get<double> calls below rely on both values being of the same
  // kind and would throw otherwise.
  ASSERT_EQ(got.kind(), want.kind()) << qv::taql::debug_text(got);
  if (const double* d = want.get_if<double>()) {
    // Comparing bits tells -0.0 from 0.0, which == treats as equal, and lets a NaN match an
    // identical NaN, which == would not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(got)), std::bit_cast<std::uint64_t>(*d))
        << std::get<double>(got) << " vs " << *d;
  } else {
    EXPECT_TRUE(got == want) << qv::taql::debug_text(got);
  }
}

struct Case {
  const char* name;
  // The outer list holds the call's arguments and L(...) makes one argument that is itself a list:
  // {L({I(1), I(2)}), I(3)} is a call with two arguments.
  List args;
  TqValue want;
};

class TaqlStats : public ::testing::TestWithParam<Case> {};

TEST_P(TaqlStats, Value) { expect_same(run(GetParam().name, GetParam().args), GetParam().want); }

const List k1234 = {L({I(1), I(2), I(3), I(4)})};

// SUM stays an integer as long as its inputs are integers or booleans, and one float makes it a
// float. FRACTILE interpolates at fraction * (n - 1) in the sorted values: 0.25 over 10, 20, 30 is
// position 0.5, giving 15. A fraction below 0 or NaN gives the smallest value. ALL over an empty
// list is false, not the true of usual logic. For the truth tests a non-empty text and a NaN count
// as true, and zero of either sign as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaqlStats,
    ::testing::Values(
        Case{"SUM", {L({I(1), I(2)}), I(3)}, I(6)},  // arguments pooled, one level flattened
        Case{"SUM", {L({I(1), F(2.5)})}, F(3.5)},
        Case{"SUM", {L({TqValue(true), TqValue(true)})}, I(2)},
        Case{"SUM", {L({})}, I(0)}, Case{"PRODUCT", {L({})}, I(1)},
        Case{"PRODUCT", {L({I(3), I(-4)})}, I(-12)},
        Case{"SUMSQR", {L({I(3), F(4.0)})}, F(25.0)},
        Case{"MIN", {L({})}, I(0)}, Case{"MAX", {}, I(0)}, Case{"AVG", {L({})}, F(0.0)},
        Case{"MIN", {L({I(5), I(-2), I(9)})}, I(-2)},
        Case{"MAX", {I(std::numeric_limits<std::int64_t>::max())}, I(std::numeric_limits<std::int64_t>::max())},
        Case{"MEDIAN", {L({I(3), I(1), I(2)})}, F(2.0)}, Case{"MEDIAN", {L({I(4), I(1), I(3), I(2)})}, F(2.5)},
        Case{"MEAN", k1234, F(2.5)},
        Case{"VARIANCE", k1234, F(1.25)}, Case{"STDDEV", k1234, F(std::sqrt(1.25))},
        Case{"SAMPLEVARIANCE", k1234, F(5.0 / 3.0)}, Case{"SAMPLESTDDEV", k1234, F(std::sqrt(5.0 / 3.0))},
        Case{"SAMPLEVARIANCE", {L({I(7)})}, F(0.0)}, Case{"SAMPLESTDDEV", {I(7)}, F(0.0)},
        Case{"AVDEV", k1234, F(1.0)}, Case{"RMS", {L({I(3), I(4)})}, F(std::sqrt(12.5))},
        Case{"ALL", {L({})}, TqValue(false)}, Case{"ANY", {L({})}, TqValue(false)},
        Case{"ALL", {L({TqValue(std::string("a")), I(1)})}, TqValue(true)},
        Case{"ALL", {L({I(1), F(0.0)})}, TqValue(false)},
        Case{"ANY", {L({F(-0.0), F(std::nan(""))})}, TqValue(true)},
        Case{"NTRUE", {L({I(0), I(1), F(2.0), TqValue(std::string("x"))})}, I(3)},
        Case{"NFALSE", {L({I(0), I(1), F(2.0), TqValue(std::string("x"))})}, I(1)},
        Case{"FRACTILE", {L({I(1), I(2), I(3), I(4)}), F(0.5)}, F(2.5)},
        Case{"FRACTILE", {L({I(10), I(20), I(30)}), F(0.25)}, F(15.0)},
        Case{"FRACTILE", {L({I(10), I(20), I(30)}), I(-1)}, F(10.0)},
        Case{"FRACTILE", {L({I(10), I(20), I(30)}), TqValue(true)}, F(30.0)},
        Case{"FRACTILE", {L({I(10), I(20), I(30)}), F(std::nan(""))}, F(10.0)},
        // past 1: the largest value, never beyond it
        Case{"FRACTILE", {L({I(10), I(20), I(30)}), F(1.25)}, F(30.0)},
        Case{"FRACTILE", {L({I(10), I(20)}), F(1e300)}, F(20.0)},
        Case{"FRACTILE", {L({I(10), I(20)}), F(std::numeric_limits<double>::infinity())}, F(20.0)},
        Case{"FRACTILE", {L({}), F(0.3)}, F(0.0)}));

TEST(TaqlStats, NanOfEitherSignIsTheMinAndTheMax) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Total order puts a negative NaN before the numbers and a positive one after them, so picking
  // the ends of the sorted list would miss one sign in MIN and the other in MAX. The median is a
  // number either way: 1 for the positive NaN, -3 for the negative.
  for (const double n : {nan, -nan}) {
    const List with_nan = {L({I(1), F(n), I(-3)})};
    EXPECT_TRUE(std::isnan(std::get<double>(run("MAX", with_nan))));
    EXPECT_TRUE(std::isnan(std::get<double>(run("MIN", with_nan))));
    // the median still sorts by total order
    EXPECT_FALSE(std::isnan(std::get<double>(run("MEDIAN", with_nan))));
  }
  // Zeros keep their order and signs: -0.0 before +0.0, sums from -0.0.
  expect_same(run("MIN", {L({F(0.0), F(-0.0)})}), F(-0.0));
  // A sum started at +0.0 would lose the sign here, because +0.0 + -0.0 is +0.0.
  expect_same(run("SUM", {L({F(-0.0)})}), F(-0.0));
}

TEST(TaqlStats, Failures) {
  // A list inside a list gives its own elements; a text among them is no number.
  expect_same(run("SUM", {L({L({I(1), I(2)}), I(3)})}), I(6));
  // The text sits two lists deep and is still found, and the message names both the function and
  // the offending value.
  EXPECT_EQ(failure("SUM", {L({L({I(1), TqValue(std::string("b"))}), I(3)})}), "TaQL error: SUM on non-number 'b'");
  EXPECT_EQ(failure("MEDIAN", {TqValue(std::string("a"))}), "TaQL error: MEDIAN on non-number 'a'");
  EXPECT_EQ(failure("FRACTILE", {L({I(1), I(2)})}), "TaQL error: fractile expects (array, fraction)");
  EXPECT_EQ(failure("FRACTILE", {L({I(1)}), TqValue(std::string("x"))}),
            "TaQL error: fractile fraction must be numeric");
  EXPECT_EQ(failure("FRACTILE", {L({TqValue(std::string("x"))}), F(0.5)}),
            "TaQL error: FRACTILE on non-number 'x'");
}

TEST(TaqlStats, HelpersOverSortedLists) {
  EXPECT_EQ(qv::taql::sorted({3.0, -0.0, 1.0, 0.0}), (std::vector<double>{-0.0, 0.0, 1.0, 3.0}));
  // The comparison above cannot see the order of the zeros, since -0.0 == 0.0; the sign bit of the
  // first element can.
  EXPECT_TRUE(std::signbit(qv::taql::sorted({0.0, -0.0})[0]));
  EXPECT_EQ(qv::taql::median_of(std::vector<double>{}), 0.0);
  // 0.25 * (5 - 1) is exactly position 1, so the second value comes back with no interpolation.
  EXPECT_EQ(qv::taql::fractile_of(std::vector<double>{10, 20, 30, 40, 50}, 0.25), 20.0);
  const TqValue nested = L({L({I(1)}), I(2)});
  EXPECT_EQ(qv::taql::flat_elements(nested).size(), 2u);
  // A scalar counts as a list of one element.
  EXPECT_EQ(qv::taql::flat_elements(I(5)).size(), 1u);
  auto input = qv::taql::stat_input("SUM", List{});
  ASSERT_TRUE(input.has_value());
  // Empty input counts as all integers, which is why SUM over an empty list gives the integer 0
  // and not 0.0.
  EXPECT_TRUE(input->all_integers);
  EXPECT_TRUE(qv::taql::is_stat_name("SAMPLESTDDEV"));
  // Names match in upper case only here, unlike the clause words of the lexer.
  EXPECT_FALSE(qv::taql::is_stat_name("sum"));
}

}  // namespace
