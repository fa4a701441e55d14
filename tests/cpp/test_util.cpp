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
