// JSON record text: the float rule, string literals, number tokens, and the
// writer and parser of records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "record/json_text.h"

namespace {

using qv::record::json_float;
using qv::record::json_string;

TEST(JsonFloat, ShortestPositionalText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.value), c.text) << c.text;
}

TEST(JsonFloat, ExtremesFitAndReadBack) {
  // The largest double is 309 digits without a point (and so reads back as a
  // too-long integer, not a float); the smallest ones are long fractions.
  EXPECT_EQ(json_float(std::numeric_limits<double>::max()).size(), 309u);
  const double tiny[] = {std::numeric_limits<double>::denorm_min(),
                         -std::numeric_limits<double>::min(), 2.2250738585072009e-308};
  for (double v : tiny) {
    const std::string text = json_float(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    auto back = qv::record::parse_json_number(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->real, v) << text;
  }
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("a\"b\\c/"), "\"a\\\"b\\\\c/\"");
  EXPECT_EQ(json_string("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(json_string(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\\u007f\"");
  // U+0080 and U+009F are escaped, U+00A0 and é pass as UTF-8.
  EXPECT_EQ(json_string("\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9"), "\"\\u0080\\u009f\xC2\xA0\xC3\xA9\"");
}

TEST(JsonNumber, IntegersAndFloats) {
  using qv::record::JsonNumberError;
  using qv::record::parse_json_number;
  struct IntCase {
    const char* token;
    std::int64_t value;
  };
  const IntCase ints[] = {{"0", 0}, {"007", 7}, {"-12", -12}, {"3000000000", 3000000000},
                          {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                          {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : ints) {
    auto n = parse_json_number(c.token);
    ASSERT_TRUE(n) << c.token;
    EXPECT_TRUE(n->is_integer) << c.token;
    EXPECT_EQ(n->integer, c.value) << c.token;
  }
  struct FloatCase {
    const char* token;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase floats[] = {{"1.5", 1.5},   {"1.", 1.0},      {"-.5", -0.5},    {"1e3", 1000.0},
                              {"2E-2", 0.02}, {"1e+2", 100.0},  {"1e400", inf},   {"-1e400", -inf},
                              {"1e-400", 0.0}, {"0.0000e99999999999", 0.0}};
  for (const auto& c : floats) {
    auto n = parse_json_number(c.token);
    ASSERT_TRUE(n) << c.token;
    EXPECT_FALSE(n->is_integer) << c.token;
    EXPECT_EQ(n->real, c.value) << c.token;
  }
  auto underflow = parse_json_number("-1e-400");
  ASSERT_TRUE(underflow);
  EXPECT_TRUE(std::signbit(underflow->real));

  const char* bad_ints[] = {"-", "1-2", "--1", "12345678901234567890", "9223372036854775808", "1+"};
  for (const char* t : bad_ints) {
    auto n = parse_json_number(t);
    ASSERT_FALSE(n) << t;
    EXPECT_EQ(n.error(), JsonNumberError::BadInt) << t;
  }
  const char* bad_floats[] = {".", "-.", "1e", "1e+", "1.2.3", "1e5e5", "1.5-", "e5", "1..2", "1e-+2"};
  for (const char* t : bad_floats) {
    auto n = parse_json_number(t);
    ASSERT_FALSE(n) << t;
    EXPECT_EQ(n.error(), JsonNumberError::BadFloat) << t;
  }
}

TEST(Utf8, DecodesAndRejects) {
  using qv::record::is_valid_utf8;
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  const char* invalid[] = {"\xC3", "\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const char* t : invalid) EXPECT_FALSE(is_valid_utf8(t)) << t;
}

}  // namespace
