// JSON record text: the float rule, string literals, number tokens, and the
// writer and parser of records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "record/json.h"
#include "record/json_text.h"
#include "record/layout.h"

namespace {

using qv::record::json_float;
using qv::record::json_string;

// The texts are compared character for character, so a whole value carries no point and no value
// carries an exponent, however large or small. The float 0.1f is widened to double first, which is
// why its text shows 0.10000000149011612 while the double 0.1 stays "0.1". Negative zero keeps its
// sign, and NaN and the infinities come out as bare words.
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
  // These sit around the edge of the normal range: the smallest subnormal, the smallest normal
  // with a minus sign, and the largest subnormal, one step below that normal.
  const double tiny[] = {std::numeric_limits<double>::denorm_min(),
                         -std::numeric_limits<double>::min(), 2.2250738585072009e-308};
  for (double v : tiny) {
    const std::string text = json_float(v);
    // Without this search a text such as 5e-324 would pass, because the parser reads exponents too
    // and would give the same value back.
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    auto back = qv::record::parse_json_number(text);
    ASSERT_TRUE(back) << text;
    // Exact equality is meant here: the shortest digits still have to pick out this one double and
    // not a neighbour. The text of such a value has a point, so the parser fills in the real
    // member.
    EXPECT_EQ(back->real, v) << text;
  }
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_string(""), "\"\"");
  // The quote and the backslash each gain a backslash, but the slash passes unchanged, although
  // the parser also accepts an escaped one.
  EXPECT_EQ(json_string("a\"b\\c/"), "\"a\\\"b\\\\c/\"");
  // These five control characters have short escapes; the others in the next check take the
  // four-digit form.
  EXPECT_EQ(json_string("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
  // The length 4 is given because the text starts with a zero byte; built from the bare literal,
  // the string would be empty. DEL (0x7f) is escaped like the characters below 0x20.
  EXPECT_EQ(json_string(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\\u007f\"");
  // U+0080 and U+009F are escaped, U+00A0 and é pass as UTF-8.
  EXPECT_EQ(json_string("\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9"), "\"\\u0080\\u009f\xC2\xA0\xC3\xA9\"");
}

// A point or an exponent letter decides which kind a token is, and a malformed token fails as the
// kind it looked like: "1-2" has neither and is a BadInt, while "1.5-" has a point and is a
// BadFloat.
TEST(JsonNumber, IntegersAndFloats) {
  using qv::record::JsonNumberError;
  using qv::record::parse_json_number;
  struct IntCase {
    const char* token;
    std::int64_t value;
  };
  // Leading zeros are accepted, so 007 is 7. Both ends of the 64-bit range are accepted, while one
  // past the upper end is listed with the bad integers below: a number too large for an integer is
  // refused and not turned into a float.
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
  // The token rule is looser than standard JSON, as "1." and "-.5" are taken. A number out of
  // range is not an error: 1e400 becomes infinity and 1e-400 becomes zero. In the last row the
  // digits are all zero, so the huge exponent must still give 0 and not infinity.
  const FloatCase floats[] = {{"1.5", 1.5},   {"1.", 1.0},      {"-.5", -0.5},    {"1e3", 1000.0},
                              {"2E-2", 0.02}, {"1e+2", 100.0},  {"1e400", inf},   {"-1e400", -inf},
                              {"1e-400", 0.0}, {"0.0000e99999999999", 0.0}};
  for (const auto& c : floats) {
    auto n = parse_json_number(c.token);
    ASSERT_TRUE(n) << c.token;
    EXPECT_FALSE(n->is_integer) << c.token;
    EXPECT_EQ(n->real, c.value) << c.token;
  }
  // Negative zero compares equal to zero, so the table above could not show a lost sign; signbit
  // can.
  auto underflow = parse_json_number("-1e-400");
  ASSERT_TRUE(underflow);
  EXPECT_TRUE(std::signbit(underflow->real));

  // The two long tokens are made of digits only and fail by value: the first has twenty digits,
  // the second is one more than the largest 64-bit integer.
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

TEST(Utf8, DecodesOneCharacterOrFlagsTheByte) {
  using qv::record::decode_utf8;
  // One character of each UTF-8 length, which start at bytes 0, 1, 3 and 6 of a ten-byte text.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    std::uint64_t pos;
    char32_t cp;
    std::uint64_t len;
  };
  // Positions count bytes and not characters, so each row starts where the one before ends: 0 + 1
  // = 1, 1 + 2 = 3, 3 + 3 = 6.
  const Case cases[] = {{0, U'a', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}};
  for (const auto& c : cases) {
    const auto d = decode_utf8(text, c.pos);
    EXPECT_TRUE(d.valid) << c.pos;
    EXPECT_EQ(d.code_point, c.cp) << c.pos;
    EXPECT_EQ(d.len, c.len) << c.pos;
  }
  // A cut sequence, a stray continuation byte, an overlong form, a surrogate
  // and a code point past U+10FFFF are single invalid bytes.
  const char* invalid[] = {"\xC3", "\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const char* t : invalid) {
    const auto d = decode_utf8(t, 0);
    EXPECT_FALSE(d.valid) << t;
    // A length of 1, even where several bytes belong to the bad form, lets a caller step on by one
    // byte and judge the next byte afresh.
    EXPECT_EQ(d.len, 1u) << t;
  }
}

// ---- writer -----------------------------------------------------------------

qv::RecordValue str(std::string s) { return qv::RecordValue(std::in_place_type<std::string>, std::move(s)); }

// Nothing here ties the shape to the number of elements, so the caller must make them agree, as
// {2, 3} does with six elements.
qv::RecordValue array_of(std::vector<std::uint32_t> shape, qv::ArrayData data) {
  return qv::RecordValue(std::in_place_type<qv::ArrayValue>,
                         qv::ArrayValue{std::move(shape), std::move(data)});
}

// Fields are added in the order given, which is also the order the writer tests expect in the
// text. A refused field is reported as a test failure, but the record is still returned.
qv::TableRecord record_of(std::vector<std::pair<std::string, qv::RecordValue>> fields) {
  qv::TableRecord r;
  // The binding refers to the pairs of the by-value parameter, so each value can be moved out
  // instead of copied.
  for (auto& [name, value] : fields) EXPECT_TRUE(r.set(name, std::move(value)));
  return r;
}

TEST(JsonWriter, ScalarsAndArrays) {
  using qv::RecordValue;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RecordValue value;
    const char* text;
  };
  // The spacing is part of the expected text: a complex number is a pair with a blank after the
  // comma, while array elements and the two members of an array have none. An array of one complex
  // number therefore nests both forms, as in [[2, -1.5]]. Eight-bit integers must print as numbers
  // and not as characters, and float elements follow the same widening rule as float scalars.
  const Case cases[] = {
      {RecordValue(true), "true"},
      {RecordValue(false), "false"},
      {RecordValue(std::uint8_t{255}), "255"},
      {RecordValue(std::int16_t{-3}), "-3"},
      {RecordValue(std::uint16_t{65535}), "65535"},
      {RecordValue(std::int32_t{-7}), "-7"},
      {RecordValue(std::uint32_t{4294967295u}), "4294967295"},
      {RecordValue(std::int64_t{-9000000000000000000}), "-9000000000000000000"},
      {RecordValue(0.1f), "0.10000000149011612"},
      {RecordValue(2.0), "2"},
      {RecordValue(-0.0), "-0"},
      {RecordValue(nan), "NaN"},
      {RecordValue(std::complex<float>(1.0f, -0.5f)), "[1, -0.5]"},
      {RecordValue(std::complex<double>(1e21, 1e-7)), "[1000000000000000000000, 0.0000001]"},
      {str("line\nend \"q\""), "\"line\\nend \\\"q\\\"\""},
      {array_of({2, 3}, std::vector<std::int32_t>(6, 0)),
       "{\"shape\":[2,3],\"array\":[0,0,0,0,0,0]}"},
      {array_of({}, std::vector<double>{}), "{\"shape\":[],\"array\":[]}"},
      {array_of({2}, std::vector<qv::BoolElem>{true, false}),
       "{\"shape\":[2],\"array\":[true,false]}"},
      {array_of({2}, std::vector<std::uint8_t>{7, 200}), "{\"shape\":[2],\"array\":[7,200]}"},
      {array_of({2}, std::vector<float>{0.5f, nan}), "{\"shape\":[2],\"array\":[0.5,NaN]}"},
      {array_of({1}, std::vector<std::complex<double>>{{2.0, -1.5}}),
       "{\"shape\":[1],\"array\":[[2, -1.5]]}"},
      {array_of({2}, std::vector<std::string>{"a", "\t"}),
       "{\"shape\":[2],\"array\":[\"a\",\"\\t\"]}"},
  };
  // No row holds a Table value, so there is no path to resolve and the directory can be left out.
  for (const auto& c : cases) EXPECT_EQ(c.value.to_json_string_ctx(std::nullopt), c.text) << c.text;
}

TEST(JsonWriter, RecordsAndSubtables) {
  using qv::RecordValue;
  EXPECT_EQ(qv::TableRecord{}.to_json_string_ctx(std::nullopt), "{}");
  qv::TableRecord inner = record_of({{"x", RecordValue(std::int32_t{1})}});
  qv::TableRecord outer = record_of({{"v", RecordValue(2.0)},
                                     {"r", RecordValue(std::in_place_type<qv::TableRecord>, inner)},
                                     {"t", RecordValue(qv::TableRef{"./SUB"})}});
  // Without a directory the Table value is written as its stored path, with no "Table: " in front.
  EXPECT_EQ(outer.to_json_string_ctx(std::nullopt), "{\"v\":2,\"r\":{\"x\":1},\"t\":\"./SUB\"}");
  // The context directory reaches the Table value inside the record.
  EXPECT_EQ(outer.to_json_string_ctx("/data/t"),
            "{\"v\":2,\"r\":{\"x\":1},\"t\":\"Table: /data/SUB\"}");
  // One leading "./" is resolved beside the context directory and two are resolved inside it: with
  // /data/t, "./SUB" above became /data/SUB, while "././SUB" is /data/t/SUB.
  EXPECT_EQ(RecordValue(qv::TableRef{"././SUB"}).to_json_string_ctx("/data/t"),
            "\"Table: /data/t/SUB\"");
  // A record with fewer values than description fields writes the pairs it has.
  outer.values.pop_back();
  EXPECT_EQ(outer.to_json_string_ctx(std::nullopt), "{\"v\":2,\"r\":{\"x\":1}}");
}

// ---- parser -----------------------------------------------------------------

TEST(JsonParser, InfersFieldTypes) {
  using qv::DataType;
  // A whole number becomes Int when it fits 32 bits and Int64 when it does not: -2147483648 is the
  // smallest Int, and 2147483648 is one past the largest. The spelling matters as well as the
  // value, so 1e2 is a Double although it is whole.
  auto r = qv::record::parse_json_record(
      "{\"a\":1,\"b\":3000000000,\"c\":1.5,\"d\":\"x\",\"e\":true,\"f\":null,\"g\":-2147483648,"
      "\"h\":2147483648,\"i\":1e2}");
  ASSERT_TRUE(r) << r.error().message();
  const std::pair<const char*, DataType> types[] = {
      {"a", DataType::Int},   {"b", DataType::Int64}, {"c", DataType::Double},
      {"d", DataType::String}, {"e", DataType::Bool},  {"f", DataType::String},
      {"g", DataType::Int},   {"h", DataType::Int64}, {"i", DataType::Double}};
  // The loop below indexes both lists by the same number, so a difference in length has to stop
  // the test here.
  ASSERT_EQ(r->desc.fields.size(), std::size(types));
  for (std::size_t i = 0; i < std::size(types); ++i) {
    EXPECT_EQ(r->desc.fields[i].name, types[i].first);
    EXPECT_EQ(r->desc.fields[i].data_type, types[i].second) << types[i].first;
    EXPECT_FALSE(r->desc.fields[i].shape);
  }
  EXPECT_EQ(r->record_type, 0);
  EXPECT_EQ(*r->get("a"), qv::RecordValue(std::int32_t{1}));
  EXPECT_EQ(*r->get("b"), qv::RecordValue(std::int64_t{3000000000}));
  EXPECT_EQ(*r->get("c"), qv::RecordValue(1.5));
  EXPECT_EQ(*r->get("d"), str("x"));
  EXPECT_EQ(*r->get("e"), qv::RecordValue(true));
  // A null leaves no trace of its own: it reads as an empty String field.
  EXPECT_EQ(*r->get("f"), str(""));
  EXPECT_EQ(*r->get("g"), qv::RecordValue(std::int32_t{-2147483648}));
}

TEST(JsonParser, NestedRecordsArraysAndDuplicates) {
  // White space is allowed around the object and between all its tokens. The name "r" comes twice
  // with values of different kinds, so the checks below reach the fields by index and not by name.
  auto r = qv::record::parse_json_record(" \n{ \"r\" : { \"x\" : [1, 2] } , \"r\":[] }\t");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->desc.fields.size(), 2u);  // the repeated name is a second field
  const auto& field = r->desc.fields[0];
  EXPECT_EQ(field.data_type, qv::DataType::Record);
  ASSERT_TRUE(field.sub_desc);
  ASSERT_EQ(field.sub_desc->fields.size(), 1u);
  EXPECT_EQ(field.sub_desc->fields[0].name, "x");
  EXPECT_EQ(field.sub_desc->fields[0].data_type, qv::DataType::ArrayInt);
  // The description leaves the shape open; the length 2 is found only in the value.
  EXPECT_FALSE(field.sub_desc->fields[0].shape);
  const qv::TableRecord* sub = r->values[0].as_record();
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->get("x"), array_of({2}, std::vector<std::int32_t>{1, 2}));
  // The nested record is described twice, in the parent's field and in the value itself, and the
  // two must agree.
  EXPECT_EQ(sub->desc, *field.sub_desc);
  EXPECT_EQ(r->desc.fields[1].name, "r");
  // An empty array gives no element to infer a type from and is taken as strings, with shape {0}.
  EXPECT_EQ(r->desc.fields[1].data_type, qv::DataType::ArrayString);
  EXPECT_EQ(r->values[1], array_of({0}, std::vector<std::string>{}));
}

TEST(JsonParser, ArrayKinds) {
  using qv::DataType;
  struct Case {
    const char* text;
    DataType type;
    qv::RecordValue value;
  };
  // One wide integer makes the whole array 64-bit, and a null among strings becomes an empty
  // string. A trailing comma is accepted in an array, although ErrorTexts shows it refused in an
  // object. Objects and arrays as elements are parsed but not kept: [{"a":1},[2]] ends as an empty
  // string array.
  const Case cases[] = {
      {"[]", DataType::ArrayString, array_of({0}, std::vector<std::string>{})},
      {"[ ]", DataType::ArrayString, array_of({0}, std::vector<std::string>{})},
      {"[1,2,]", DataType::ArrayInt, array_of({2}, std::vector<std::int32_t>{1, 2})},
      {"[1, 3000000000]", DataType::ArrayInt64,
       array_of({2}, std::vector<std::int64_t>{1, 3000000000})},
      {"[1.5, -0.5]", DataType::ArrayDouble, array_of({2}, std::vector<double>{1.5, -0.5})},
      {"[\"a\",null]", DataType::ArrayString, array_of({2}, std::vector<std::string>{"a", ""})},
      {"[true,false]", DataType::ArrayBool,
       array_of({2}, std::vector<qv::BoolElem>{true, false})},
      {"[{\"a\":1},[2]]", DataType::ArrayString, array_of({0}, std::vector<std::string>{})},
  };
  for (const auto& c : cases) {
    // The parser takes only an object at the top level, so each array is wrapped as the value of
    // one field.
    auto r = qv::record::parse_json_record(std::string("{\"a\":") + c.text + "}");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->desc.fields[0].data_type, c.type) << c.text;
    EXPECT_EQ(r->values[0], c.value) << c.text;
  }
}

TEST(JsonParser, StringEscapes) {
  struct Case {
    const char* json;
    // A std::string and not a C string, because the last row expects a single zero byte, which a C
    // string would read as its end.
    std::string value;
  };
  const Case cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", ""},  // surrogates are not combined
      {R"("\u+041")", "A"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto r = qv::record::parse_json_record(std::string("{\"s\":") + c.json + "}");
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r->get("s"), str(c.value)) << c.json;
  }
}

TEST(JsonParser, RoundTripsWrittenStringsAndNumbers) {
  const std::string text = "tab\there\nline \"q\" \\ \x01 \xC2\x85 \xC3\xA9";
  qv::TableRecord rec = record_of({{"s", str(text)}, {"v", qv::RecordValue(2.0)},
                                   {"w", qv::RecordValue(0.25)}});
  const std::string json = rec.to_json_string_ctx(std::nullopt);
  auto back = qv::record::parse_json_record(json);
  ASSERT_TRUE(back) << json << ": " << back.error().message();
  EXPECT_EQ(*back->get("s"), str(text));
  // Double 2.0 is written as 2 and so comes back as an Int field.
  EXPECT_EQ(back->desc.fields[1].data_type, qv::DataType::Int);
  EXPECT_EQ(*back->get("v"), qv::RecordValue(std::int32_t{2}));
  EXPECT_EQ(*back->get("w"), qv::RecordValue(0.25));
  // Arrays come back as the two-field record they are written as.
  qv::TableRecord arr = record_of({{"a", array_of({2, 3}, std::vector<std::int32_t>(6, 0))}});
  // The writer's {"shape":[2,3],"array":[...]} is an ordinary object to the parser, so field "a"
  // comes back as a Record and not as an array.
  auto parsed = qv::record::parse_json_record(arr.to_json_string_ctx(std::nullopt));
  ASSERT_TRUE(parsed);
  const qv::TableRecord* sub = parsed->get("a")->as_record();
  ASSERT_TRUE(sub);
  // The shape was unsigned when written, but the parser sees only small whole numbers and makes
  // them an Int array.
  EXPECT_EQ(*sub->get("shape"), array_of({2}, std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(sub->get("array")->as_array()->size(), 6u);
}

TEST(JsonParser, ErrorTexts) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "JSON: expected `{`, found end"},
      {"  ", "JSON: expected `{`, found end"},
      {"x", "JSON: expected `{`, found `x`"},
      {"\xC3\xA9", "JSON: expected `{`, found `\xC3\xA9`"},
      {"{} x", "trailing JSON after object"},
      {"{}{}", "trailing JSON after object"},
      {"{\"a\":1,}", "JSON: expected `\"`, found `}`"},
      {"{,}", "JSON: expected `\"`, found `,`"},
      {"{\"a", "JSON: unterminated string"},
      {"{\"a\" 1}", "JSON: expected `:`, found `1`"},
      {"{\"a\"", "JSON: expected `:`, found end"},
      {"{\"a\":1;}", "JSON: expected `,` or `}` in object, found Some(59)"},
      {"{\"a\":1", "JSON: expected `,` or `}` in object, found None"},
      {"{\"a\":[1 2]}", "JSON: expected `,` or `]` in array, found Some(50)"},
      {"{\"a\":[1", "JSON: expected `,` or `]` in array, found None"},
      {"{\"a\":[1,", "JSON: unexpected value start None"},
      {"{\"a\":tru}", "JSON: expected `true`"},
      {"{\"a\":fals}", "JSON: expected `false`"},
      {"{\"a\":nul}", "JSON: expected `null`"},
      {"{\"a\":+1}", "JSON: unexpected value start Some(43)"},
      {"{\"a\":.5}", "JSON: unexpected value start Some(46)"},
      {"{\"a\":}", "JSON: unexpected value start Some(125)"},
      {"{\"a\":", "JSON: unexpected value start None"},
      {"{\"a\":\"x\ny\"}", "JSON: newline in string"},
      {"{\"a\":\"x\ry\"}", "JSON: newline in string"},
      {"{\"a\":\"x\ty\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"x\x7Fy\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"x\xC2\x85y\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"abc", "JSON: unterminated string"},
      {"{\"a\":\"\\", "JSON: bad escape"},
      {"{\"a\":\"\\x\"}", "JSON: unknown escape"},
      {"{\"a\":\"\\u12", "JSON: bad \\u escape"},
      {"{\"a\":\"\\u123\xC3\xA9\"}", "JSON: bad \\u"},
      {"{\"a\":\"\\u12\xC3\xA9\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u12G4\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u-041\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u+\"}\"}", "JSON: bad \\u hex"},
      {"{\"a\":-}", "JSON: bad int"},
      {"{\"a\":1-2}", "JSON: bad int"},
      {"{\"a\":12345678901234567890}", "JSON: bad int"},
      {"{\"a\":1.2.3}", "JSON: bad float"},
      {"{\"a\":1e}", "JSON: bad float"},
      {"{\"a\":[1,2.5]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[1, -0.5]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[\"x\",1]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[{},1]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":\"\xC3\"}", "JSON: invalid UTF-8"},
      {"{\"a\":\"\xED\xA0\x80\"}", "JSON: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = qv::record::parse_json_record(c.text);
    ASSERT_FALSE(r) << c.text;
    // The kind is checked as well, because equal text alone would not show which kind of error
    // carries it.
    EXPECT_EQ(r.error().kind, qv::RecordErrorKind::Message) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonParser, NestingIsBounded) {
  // The object counts as the first level, so nested(3) gives {"a":[[]]}.
  const auto nested = [](int depth) {
    // One object around depth - 1 arrays.
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  // The deepest accepted text and the shallowest refused one are tested side by side. The limit
  // comes from the constant, but the expected message spells out 102, so a change of the limit has
  // to be made in both places.
  EXPECT_TRUE(qv::record::parse_json_record(nested(qv::record::kMaxJsonNesting)));
  auto deep = qv::record::parse_json_record(nested(qv::record::kMaxJsonNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON: nesting deeper than 102 levels");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(qv::record::parse_json_record("{\"a\":" + std::string(1000000, '[')));
}

}  // namespace

// The digits are the fewest that identify the double, filled up with zeros, and not its exact
// value. 2 to the power 63 is exactly 9223372036854775808, yet sixteen digits suffice and the text
// ends in 6000. The double nearest to 1e23 is slightly below it, but is still written as a 1 and
// 23 zeros.
TEST(JsonFloat, ShortestDigitsWrittenPositionally) {
  EXPECT_EQ(qv::record::json_float(1e23), "100000000000000000000000");
  EXPECT_EQ(qv::record::json_float(9223372036854775808.0), "9223372036854776000");
  EXPECT_EQ(qv::record::json_float(1e21), "1000000000000000000000");
  EXPECT_EQ(qv::record::json_float(1e-7), "0.0000001");
  EXPECT_EQ(qv::record::json_float(2.0), "2");
  EXPECT_EQ(qv::record::json_float(-0.0), "-0");
}
