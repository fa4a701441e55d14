#include <gtest/gtest.h>

#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace {

struct InnerError { int code; };
struct OuterError {
  OuterError(InnerError e) : inner(e.code) {}
  int inner;
};

qv::Result<int, InnerError> half(int v) {
  if (v % 2 != 0) return InnerError{v};
  return v / 2;
}

qv::Result<int, OuterError> quarter(int v) {
  QV_ASSIGN_OR_RETURN(int h, half(v));
  QV_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PassesValuesAndWrapsErrors) {
  auto ok = quarter(12);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = quarter(6);  // 6 -> 3, then 3 is odd
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().inner, 3);
}

TEST(ByteReader, ChecksEveryReadAndKeepsByteOrder) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  qv::ByteReader be(bytes, sizeof bytes, false);
  EXPECT_EQ(*be.u32(), 0x01020304u);
  auto shortread = be.u32();
  ASSERT_FALSE(shortread);
  EXPECT_EQ(shortread.error().needed, 4u);
  EXPECT_EQ(shortread.error().offset, 4u);
  EXPECT_EQ(shortread.error().len, 7u);
  EXPECT_EQ(be.pos(), 4u);  // a failed read does not move the cursor
  qv::ByteReader le(bytes, sizeof bytes, true);
  EXPECT_EQ(*le.u16(), 0x0201u);
}

TEST(ByteWriter, AppendsAndPatchesInItsOrder) {
  qv::ByteWriter w(true);
  w.put<std::uint32_t>(0);
  w.put<double>(1.5);
  w.patch<std::uint32_t>(0, 0xAABBCCDDu);
  qv::ByteReader r(w.bytes(), true);
  EXPECT_EQ(*r.u32(), 0xAABBCCDDu);
  EXPECT_EQ(*r.f64(), 1.5);
  EXPECT_EQ(w.bytes()[0], 0xDD);
}

}  // namespace

#include "util/numeric.h"
#include "util/unicode.h"

TEST(Unicode, PropertiesFromTheCommittedTables) {
  EXPECT_TRUE(qv::unicode::is_alphabetic(U'a'));
  EXPECT_TRUE(qv::unicode::is_alphabetic(U'\u00B5'));   // micro sign
  EXPECT_TRUE(qv::unicode::is_alphabetic(U'\u03BC'));   // Greek mu
  EXPECT_FALSE(qv::unicode::is_alphabetic(U'\u00A9'));  // copyright sign
  EXPECT_FALSE(qv::unicode::is_alphabetic(U'1'));
  EXPECT_TRUE(qv::unicode::is_white_space(U'\u00A0'));
  EXPECT_TRUE(qv::unicode::is_white_space(U'\u3000'));
  EXPECT_FALSE(qv::unicode::is_white_space(U'\u200B'));  // zero-width space is no White_Space
  EXPECT_TRUE(qv::unicode::is_grapheme_extend(U'\u0301'));
  EXPECT_FALSE(qv::unicode::is_grapheme_extend(U'e'));
  EXPECT_TRUE(qv::unicode::is_printable(U' '));
  EXPECT_TRUE(qv::unicode::is_printable(U'\u00E9'));
  EXPECT_FALSE(qv::unicode::is_printable(U'\u0001'));
  EXPECT_FALSE(qv::unicode::is_printable(U'\u00A0'));
  EXPECT_FALSE(qv::unicode::is_printable(U'\U0010FFFF'));
}

TEST(Numeric, ArithmeticNeverTraps) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(qv::numeric::wrapping_add(kMax, 1), kMin);
  EXPECT_EQ(qv::numeric::wrapping_mul(kMin, -1), kMin);
  EXPECT_EQ(qv::numeric::div_euclid(kMin, -1), kMin);
  EXPECT_EQ(qv::numeric::rem_trunc(kMin, -1), 0);
  EXPECT_EQ(qv::numeric::div_euclid(-7, 2), -4);
  EXPECT_EQ(qv::numeric::div_euclid(7, -2), -3);
  EXPECT_EQ(qv::numeric::rem_trunc(-7, 2), -1);
  EXPECT_EQ(qv::numeric::saturating_to_i64(std::nan("")), 0);
  EXPECT_EQ(qv::numeric::saturating_to_i64(1e300), kMax);
  EXPECT_EQ(qv::numeric::saturating_to_i64(-1e300), kMin);
  EXPECT_EQ(qv::numeric::saturating_to_i64(-2.9), -2);
  EXPECT_EQ(qv::numeric::saturating_to_i32(1e10), 2147483647);
  EXPECT_EQ(qv::numeric::shortest_text(0.1), "0.1");
  EXPECT_EQ(qv::numeric::shortest_text(-std::numeric_limits<double>::infinity()), "-inf");
}
