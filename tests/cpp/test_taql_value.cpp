// TaQL run-time values: truth, order, key equality and hash, text and debug
// forms, and the conversions to and from table values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "taql/values/value.h"

namespace {

using qv::taql::TqValue;
using List = std::vector<TqValue>;

// Negating this constant flips only its sign bit, so -kNaN gives the tests below a second NaN with
// a different bit pattern.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Every call allocates a new table with one column of Int 1 cells, so two results differ at most
// in row count and never share a pointer.
std::shared_ptr<const qv::taql::TaqlTable> table_of_rows(std::size_t nrows) {
  auto t = std::make_shared<qv::taql::TaqlTable>();
  t->colnames = {"a"};
  t->columns = {std::vector<qv::RecordValue>(nrows, qv::RecordValue(std::int64_t{1}))};
  return t;
}

TEST(TaqlValue, Truth) {
  // Emptiness does not make a value false. The empty text, the empty list, NaN and a default regex
  // all count as true, and among these cases only false and a numeric zero of either sign are
  // false.
  EXPECT_TRUE(TqValue(std::string()).truthy());
  EXPECT_TRUE(TqValue(List{}).truthy());
  EXPECT_TRUE(TqValue(kNaN).truthy());
  EXPECT_FALSE(TqValue(0.0).truthy());
  EXPECT_FALSE(TqValue(-0.0).truthy());
  EXPECT_FALSE(TqValue(std::int64_t{0}).truthy());
  EXPECT_TRUE(TqValue(std::int64_t{-2}).truthy());
  EXPECT_FALSE(TqValue(false).truthy());
  EXPECT_TRUE(TqValue(qv::taql::RegexValue{}).truthy());
}

// Folds the result of compare to -1, 0 or 1 by testing it against literal zero, so that a failed
// expectation prints a plain number.
int order(const TqValue& a, const TqValue& b) {
  const auto c = qv::taql::compare(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(TaqlValue, Order) {
  const TqValue one(std::int64_t{1});
  EXPECT_EQ(order(one, TqValue(1.0)), 0);
  // Every NaN after every number, NaNs equal; -0.0 equal to 0.0; an Int
  // and a Float by their exact values.
  EXPECT_EQ(order(TqValue(kNaN), TqValue(std::int64_t{5})), 1);
  EXPECT_EQ(order(TqValue(1e308), TqValue(kNaN)), -1);
  EXPECT_EQ(order(TqValue(-kNaN), TqValue(-1e308)), 1);
  EXPECT_EQ(order(TqValue(kNaN), TqValue(-kNaN)), 0);
  EXPECT_EQ(order(TqValue(-0.0), TqValue(0.0)), 0);
  // Descending: numbers reversed, NaNs still last.
  const auto desc = [](const TqValue& a, const TqValue& b) {
    // Descending has to be asked of compare itself. Swapping the arguments would reverse the
    // numbers but also bring NaN to the front, whereas NaN against 5 must stay 1 here while 2.0
    // against 1 turns to -1.
    const auto c = qv::taql::compare(a, b, true);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  EXPECT_EQ(desc(TqValue(2.0), TqValue(std::int64_t{1})), -1);
  EXPECT_EQ(desc(TqValue(kNaN), TqValue(std::int64_t{5})), 1);
  EXPECT_EQ(desc(TqValue(std::int64_t{5}), TqValue(-kNaN)), -1);
  EXPECT_EQ(desc(TqValue(std::string("a")), TqValue(std::string("b"))), 1);
  // 2^53 + 1 has no exact double. Converting the Int first would round it to 9007199254740992 and
  // report equality, so the expected 1 holds only if the comparison loses no digits.
  EXPECT_EQ(order(TqValue(std::int64_t{(std::int64_t{1} << 53) + 1}), TqValue(9007199254740992.0)), 1);
  EXPECT_EQ(order(TqValue(std::string("abc")), TqValue(std::int64_t{0})), -1);
  EXPECT_EQ(order(TqValue(List{}), TqValue(std::string())), 1);
  // Lists of one length element by element, one holding a NaN after one without.
  EXPECT_EQ(order(TqValue(List{one, one}), TqValue(List{TqValue(3.0), TqValue(4.0)})), -1);
  EXPECT_EQ(order(TqValue(List{one, one}), TqValue(List{one, TqValue(1.0)})), 0);
  // Element by element, 0.0 before 5.0 would already give -1. The NaN in second place overrides
  // that and sends the whole list behind the one without NaN.
  EXPECT_EQ(order(TqValue(List{TqValue(0.0), TqValue(kNaN)}), TqValue(List{TqValue(5.0), TqValue(1.0)})), 1);
  EXPECT_EQ(order(TqValue(List{one}), TqValue(List{one, one})), -1);
  // A Bool meets a number by truth, not by value: 7 is truthy, so it ties with true although it is
  // not 1.
  EXPECT_EQ(order(TqValue(true), TqValue(std::int64_t{7})), 0);
  EXPECT_EQ(order(TqValue(false), TqValue(true)), -1);
  EXPECT_EQ(order(TqValue(std::int64_t{-3}), TqValue(std::int64_t{2})), -1);
  EXPECT_EQ(order(TqValue(2.5), TqValue(std::int64_t{2})), 1);
  // Texts compare by unsigned bytes; a prefix is less.
  EXPECT_EQ(order(TqValue(std::string("\xc3\xa9")), TqValue(std::string("z"))), 1);
  EXPECT_EQ(order(TqValue(std::string("ab")), TqValue(std::string("abc"))), -1);
  // All cells of both tables are equal, so the row counts 2 and 3 are what decides.
  EXPECT_EQ(order(TqValue(table_of_rows(2)), TqValue(table_of_rows(3))), -1);
}

// Key equality is stricter than compare. There 1 ties with 1.0 and -0.0 with 0.0, while here both
// pairs are different keys. NaN equals NaN in both, so rows with a NaN key can share a group.
TEST(TaqlValue, KeyEqualityAndHash) {
  const qv::taql::TqValueHash hash;
  const TqValue nan1(kNaN);
  const TqValue nan2(kNaN);
  EXPECT_EQ(nan1, nan2);
  // Equal keys need equal hashes, otherwise a hash set could file two NaNs under different buckets
  // and never compare them.
  EXPECT_EQ(hash(nan1), hash(nan2));
  // Every NaN is one key, whatever its sign and payload.
  const TqValue nan3(std::bit_cast<double>(std::uint64_t{0xFFF8000000000001}));
  EXPECT_EQ(nan1, nan3);
  EXPECT_EQ(hash(nan1), hash(nan3));
  EXPECT_NE(TqValue(0.0), TqValue(-0.0));
  EXPECT_NE(TqValue(std::int64_t{1}), TqValue(1.0));
  const TqValue sub(table_of_rows(1));
  // Key equality is not reflexive for a sub-query result: even one object compared with itself is
  // unequal. Such a key could not be found again after being put in a hash set.
  EXPECT_NE(sub, sub);
  EXPECT_NE(TqValue(List{sub}), TqValue(List{sub}));  // lists compare elements by key equality
  EXPECT_EQ(TqValue(List{nan1}), TqValue(List{nan2}));
  EXPECT_EQ(TqValue(List{TqValue(std::string("a"))}), TqValue(List{TqValue(std::string("a"))}));
  const TqValue re1(qv::taql::RegexValue{qv::taql::MatchKind::Pattern, "a*"});
  EXPECT_EQ(re1, TqValue(qv::taql::RegexValue{qv::taql::MatchKind::Pattern, "a*"}));
  // The match kind is part of the key, so the same pattern text under another kind is a different
  // value.
  EXPECT_NE(re1, TqValue(qv::taql::RegexValue{qv::taql::MatchKind::SqlPattern, "a*"}));
  // Keys land in a hash set by this equality: 1 and 1.0 are two groups.
  std::unordered_set<List, qv::taql::TqValueHash> groups;
  groups.insert(List{TqValue(std::int64_t{1})});
  groups.insert(List{TqValue(1.0)});
  groups.insert(List{TqValue(std::int64_t{1})});
  // This list and the next one both join to the bytes "abc". They must stay two groups, because
  // the boundary between elements counts.
  groups.insert(List{TqValue(std::string("ab")), TqValue(std::string("c"))});
  groups.insert(List{TqValue(std::string("a")), TqValue(std::string("bc"))});
  // Five inserts leave four groups, since the second Int 1 finds the first one already there.
  EXPECT_EQ(groups.size(), 4u);
}

struct TextCase {
  TqValue value;
  std::string text;
  std::string debug;
};

TEST(TaqlValue, TextAndDebugForms) {
  // The plain text drops what the debug form keeps: 3.0 becomes "3" and -0.0 becomes "0", while
  // debug shows the decimal point, the sign and escaped quotes. For 2^63 both forms use the
  // shortest digits that identify the double, 9223372036854776, and the plain text pads them with
  // zeros instead of using an exponent.
  const std::vector<TextCase> cases = {
      {TqValue(true), "true", "Bool(true)"},
      {TqValue(std::int64_t{-3}), "-3", "Int(-3)"},
      {TqValue(3.0), "3", "Float(3.0)"},
      {TqValue(-0.0), "0", "Float(-0.0)"},
      {TqValue(2.5), "2.5", "Float(2.5)"},
      {TqValue(1e21), "1000000000000000000000", "Float(1e21)"},
      {TqValue(1e-7), "0.0000001", "Float(1e-7)"},
      {TqValue(9223372036854775808.0), "9223372036854776000", "Float(9.223372036854776e18)"},
      {TqValue(kNaN), "NaN", "Float(NaN)"},
      {TqValue(-kInf), "-inf", "Float(-inf)"},
      {TqValue(std::string("a\"b\n")), "a\"b\n", R"(Str("a\"b\n"))"},
      {TqValue(List{TqValue(std::int64_t{1}), TqValue(List{})}), "[array]", "Arr([Int(1), Arr([])])"},
      {TqValue(qv::taql::RegexValue{qv::taql::MatchKind::Pattern, "a*"}), "[regex]",
       R"(Regex(Pattern, "a*"))"},
      {TqValue(table_of_rows(2)), "[query]",
       R"(Subtable(TaqlTable { colnames: ["a"], columns: [[1, 1]], source_keywords: {} }))"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(qv::taql::stringify(c.value), c.text);
    EXPECT_EQ(qv::taql::debug_text(c.value), c.debug);
  }
}

TEST(TaqlValue, ToRecord) {
  using qv::ArrayValue;
  using qv::RecordValue;
  const TqValue one(std::int64_t{1});
  // A failed conversion is reported here and replaced by Int -1, so the caller's comparison goes
  // on without touching an absent result. ASSERT_TRUE cannot be used, as it needs a function
  // returning void.
  const auto record = [](const TqValue& v) {
    auto r = v.to_record();
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().message());
    return r ? *r : RecordValue(std::int64_t{-1});
  };
  // Returns the array by value because the record it is read from is a temporary that ends with
  // this statement.
  const auto array = [&record](const TqValue& v) { return *record(v).as_array(); };
  // With no element to give a type, the empty list becomes a 64-bit integer array of shape {0}.
  EXPECT_EQ(array(TqValue(List{})), (ArrayValue{{0}, qv::ArrayData(std::vector<std::int64_t>{})}));
  EXPECT_EQ(array(TqValue(List{one, TqValue(2.5)})),
            (ArrayValue{{2}, qv::ArrayData(std::vector<double>{1.0, 2.5})}));
  // A Bool beside an Int widens both to double, not to an integer. Only a list made up of Bools
  // keeps the Bool element type, as the {true, false} case below shows.
  EXPECT_EQ(array(TqValue(List{TqValue(true), one})),
            (ArrayValue{{2}, qv::ArrayData(std::vector<double>{1.0, 1.0})}));
  EXPECT_EQ(array(TqValue(List{TqValue(std::string("x"))})),
            (ArrayValue{{1}, qv::ArrayData(std::vector<std::string>{"x"})}));
  EXPECT_EQ(array(TqValue(List{TqValue(true), TqValue(false)})),
            (ArrayValue{{2}, qv::ArrayData(std::vector<qv::BoolElem>{true, false})}));
  EXPECT_EQ(record(TqValue(true)), RecordValue(true));
  EXPECT_EQ(record(TqValue(2.5)), RecordValue(2.5));
  EXPECT_EQ(record(TqValue(std::string("s"))), RecordValue(std::string("s")));
}

TEST(TaqlValue, ToRecordRefusesValuesWithoutACell) {
  const TqValue one(std::int64_t{1});
  const TqValue text(std::string("a"));
  struct Case {
    TqValue value;
    std::string message;
  };
  // The offending element decides the message: a regex beside a number is reported as a regex, and
  // an empty list beside a number as nesting, not as a mix of texts and numbers.
  const std::vector<Case> cases = {
      {TqValue(List{text, one}), "TaQL error: a list mixing texts and numbers cannot be a table cell"},
      {TqValue(List{TqValue(true), text}), "TaQL error: a list mixing texts and numbers cannot be a table cell"},
      {TqValue(List{TqValue(List{one}), TqValue(List{one})}), "TaQL error: a nested list cannot be a table cell"},
      {TqValue(List{one, TqValue(List{})}), "TaQL error: a nested list cannot be a table cell"},
      {TqValue(qv::taql::RegexValue{}),
       "TaQL error: a regular expression is not a value: it cannot be a table cell"},
      {TqValue(List{one, TqValue(qv::taql::RegexValue{})}),
       "TaQL error: a regular expression is not a value: it cannot be a table cell"},
      {TqValue(table_of_rows(1)), "TaQL error: a sub-query result is not a value: it cannot be a table cell"},
  };
  for (const Case& c : cases) {
    auto r = c.value.to_record();
    ASSERT_FALSE(r.has_value()) << qv::taql::debug_text(c.value);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(TaqlValue, FromCell) {
  using qv::RecordValue;
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so widening by way of a signed
  // 32-bit integer would turn it negative.
  EXPECT_EQ(qv::taql::cell_value(RecordValue(std::uint32_t{4000000000u})),
            TqValue(std::int64_t{4000000000}));
  EXPECT_EQ(qv::taql::cell_value(RecordValue(std::int16_t{-5})), TqValue(std::int64_t{-5}));
  EXPECT_EQ(qv::taql::cell_value(RecordValue(0.5f)), TqValue(0.5));
  // A complex cell turns into a list of two Floats, real part first.
  EXPECT_EQ(qv::taql::cell_value(RecordValue(std::complex<float>(1.0f, -2.0f))),
            TqValue(List{TqValue(1.0), TqValue(-2.0)}));
  EXPECT_EQ(qv::taql::cell_value(RecordValue(qv::TableRef{"sub/table"})),
            TqValue(std::string("sub/table")));
  qv::TableRecord rec;
  ASSERT_TRUE(rec.set("x", RecordValue(std::int32_t{3})));
  const TqValue json = qv::taql::cell_value(RecordValue(rec));
  ASSERT_EQ(json.kind(), TqValue::Kind::Str);
  EXPECT_EQ(*json.get_if<std::string>(), rec.to_json_string_ctx(std::nullopt));
  // The two-dimensional shape {2, 1} is flattened: the result is one list of two Ints, not a list
  // of lists.
  const qv::ArrayValue cells{{2, 1}, qv::ArrayData(std::vector<std::uint8_t>{7, 8})};
  EXPECT_EQ(qv::taql::cell_value(RecordValue(cells)),
            TqValue(List{TqValue(std::int64_t{7}), TqValue(std::int64_t{8})}));
}

}  // namespace
