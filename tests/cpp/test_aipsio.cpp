// AipsIO reader and writer: primitives, framing, byte order and the error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aipsio/aipsio.h"

namespace {

using qv::AipsIoError;
using qv::AipsIoErrorKind;
using qv::aipsio::Reader;
using qv::aipsio::Writer;
using Bytes = std::vector<std::uint8_t>;

// The Reader is given only a pointer and a size, so each test keeps its bytes in a named variable
// that lives as long as the reader. The default order is big-endian, the same as a Writer made
// without arguments.
Reader reader_of(const Bytes& b, bool little = false) { return Reader(b.data(), b.size(), little); }

TEST(AipsIoReader, ThreeByteStreamIsTruncatedForU32) {
  Bytes b{1, 2, 3};
  auto r = reader_of(b);
  auto v = r.read_u32();
  ASSERT_FALSE(v);
  // The arguments are the bytes needed, the offset and the size of the whole buffer, not what is
  // left after the offset.
  EXPECT_EQ(v.error(), AipsIoError::truncated(4, 0, 3));
  EXPECT_EQ(v.error().message(), "buffer too short: need 4 bytes at offset 0, have 3");
}

// Sixteen zero bytes are long enough for the magic to be read, so the failure comes from its value
// and not from a short buffer. Passing true asks for the magic in front of the object.
TEST(AipsIoReader, BadMagicNamesBothValues) {
  Bytes b(16, 0);
  auto r = reader_of(b);
  auto h = r.read_object_start(true);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), AipsIoError::bad_magic(0, 0));
  EXPECT_EQ(h.error().message(),
            "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000");
}

// The stream carries no type tags, so the reads must follow the puts in the same order. The
// floating-point values are exact in binary, which lets them be compared with EXPECT_EQ.
TEST(AipsIoReader, PrimitivesInBothByteOrders) {
  for (bool little : {false, true}) {
    Writer w(little);
    w.put_i16(-2);
    w.put_i32(-5);
    w.put_u32(0xDEADBEEFu);
    w.put_u64(0x0102030405060708ull);
    w.put_f32(1.5f);
    w.put_f64(-2.25);
    w.put_u8(0xFE);  // lowest bit clear: false
    w.put_u8(0x03);  // lowest bit set: true
    w.put_string("héllo");
    Bytes b = w.take();
    auto r = reader_of(b, little);
    EXPECT_EQ(*r.read_i16(), -2);
    EXPECT_EQ(*r.read_i32(), -5);
    EXPECT_EQ(*r.read_u32(), 0xDEADBEEFu);
    EXPECT_EQ(*r.read_u64(), 0x0102030405060708ull);
    EXPECT_EQ(*r.read_f32(), 1.5f);
    EXPECT_EQ(*r.read_f64(), -2.25);
    EXPECT_FALSE(*r.read_bool());
    EXPECT_TRUE(*r.read_bool());
    EXPECT_EQ(*r.read_string(), "héllo");
    EXPECT_EQ(r.remaining(), 0u);
    // With everything consumed, even one more byte fails, and the error gives the end of the
    // buffer as its offset.
    auto past = r.skip(1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), AipsIoError::truncated(1, b.size(), b.size()));
  }
}

TEST(AipsIoReader, StringErrors) {
  // Count 10 with only 6 bytes after it: needed 10 just after the count.
  Bytes short_str{0, 0, 0, 10, 'a', 'b', 'c', 'd', 'e', 'f'};
  auto r1 = reader_of(short_str);
  EXPECT_EQ(r1.read_string().error(), AipsIoError::truncated(10, 4, 10));
  // Invalid UTF-8 reports the offset of the count field, not of the bad byte.
  Bytes bad{9, 0, 0, 0, 2, 'a', 0xC0};
  auto r2 = reader_of(bad);
  // Steps over the leading 9. The count is then at offset 1, the text at 5 and the bad byte at 6,
  // so the three possible offsets can be told apart.
  r2.set_pos(1);
  auto s = r2.read_string();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid string at offset 1: not valid UTF-8");
  Bytes empty{0, 0, 0, 0};
  // A count of zero is a valid empty string, even at the very end of the stream.
  auto r3 = reader_of(empty);
  EXPECT_EQ(*r3.read_string(), "");
}

TEST(AipsIoReader, Utf8Validation) {
  struct Case {
    Bytes bytes;
    bool ok;
  };
  // The rejected sequences follow the usual bit pattern but break another rule: C0 80 would be
  // U+0000 in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000, one past the last code
  // point.
  const Case cases[] = {
      {{'a', 'z'}, true},
      {{0xC3, 0xA9}, true},              // é
      {{0xE2, 0x82, 0xAC}, true},        // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},  // U+1F600
      {{0xC3}, false},                   // cut short
      {{0xC0, 0x80}, false},             // overlong
      {{0xED, 0xA0, 0x80}, false},       // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false}, // above U+10FFFF
      {{0x80}, false},                   // stray continuation
  };
  for (const Case& c : cases) EXPECT_EQ(qv::valid_utf8(std::span<const std::uint8_t>(c.bytes)), c.ok);
}

TEST(AipsIoReader, UnexpectedTypeQuotesBothNames) {
  Writer w;
  w.put_object_start("RecordDesc", 2);
  w.put_object_end();
  Bytes b = w.take();
  auto r = reader_of(b);
  auto h = r.read_object(false, "TableRecord");
  ASSERT_FALSE(h);
  // The name is compared after the whole header has been read: 4 bytes of length, 4 + 10 of type
  // name and 4 of version make 22. The body is empty, so that is also the end of the buffer.
  EXPECT_EQ(h.error(), AipsIoError::unexpected_type(b.size(), "TableRecord", "RecordDesc"));
  EXPECT_EQ(h.error().message(),
            "unexpected object type at offset 22: expected \"TableRecord\", found \"RecordDesc\"");
}

// The count and the filler are independent, so a test can claim more elements than the stream
// holds.
Bytes iposition(std::uint32_t version, std::uint32_t count, std::uint64_t extra_bytes) {
  Writer w;
  w.put_object_start("IPosition", version);
  w.put_u32(count);
  for (std::uint64_t idx = 0; idx < extra_bytes; ++idx) w.put_u8(0xFF);
  w.put_object_end();
  return w.take();
}

// Version 1 stores 4-byte signed elements and version 2 stores 8-byte ones. The value 0x100000000
// does not fit in 32 bits, so a narrowed read would show.
TEST(AipsIoReader, IPositionVersions) {
  for (bool little : {false, true}) {
    Writer w(little);
    w.put_object_start("IPosition", 1);
    w.put_u32(2);
    w.put_i32(-3);
    w.put_i32(7);
    w.put_object_end();
    w.put_object_start("IPosition", 2);
    w.put_u32(1);
    w.put_u64(0x100000000ull);
    w.put_object_end();
    Bytes b = w.take();
    auto r = reader_of(b, little);
    EXPECT_EQ(*r.read_iposition(), (std::vector<std::int64_t>{-3, 7}));
    EXPECT_EQ(*r.read_iposition(), (std::vector<std::int64_t>{0x100000000ll}));
  }
  // An unknown version is only an error once there is an element to read: version 7 with count 0
  // gives an empty list, with count 1 it fails.
  auto empty7 = iposition(7, 0, 0);
  auto r0 = reader_of(empty7);
  EXPECT_TRUE(r0.read_iposition()->empty());
  auto one7 = iposition(7, 1, 4);
  auto r1 = reader_of(one7);
  auto bad = r1.read_iposition();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported object version 7");
}

TEST(AipsIoReader, IPositionHugeCountFailsAtFirstMissingElement) {
  // A billion claimed elements in a stream of about a hundred bytes.
  for (std::uint32_t version : {1u, 2u}) {
    Bytes b = iposition(version, 1000000000u, 72);
    ASSERT_LT(b.size(), 110u);
    auto r = reader_of(b);
    auto v = r.read_iposition();
    ASSERT_FALSE(v);
    const std::uint64_t width = version == 1 ? 4 : 8;
    // Both widths divide 72, giving 18 or 9 whole elements, so the first missing one starts at 25
    // + 72 = 97, the end of the buffer in both versions.
    const std::uint64_t first_missing = 25 + 72 / width * width;  // header 21 + count 4
    EXPECT_EQ(v.error(), AipsIoError::truncated(width, first_missing, b.size()));
  }
}

TEST(AipsIoWriter, PatchesNestedLengthsInnerFirst) {
  Writer w;
  w.put_u32(qv::aipsio::kMagic);
  w.put_object_start("Outer", 3);
  w.put_i32(42);
  w.put_object_start("In", 1);
  w.put_u8(9);
  w.put_object_end();
  w.put_object_end();
  EXPECT_TRUE(w.open_objects().empty());
  EXPECT_FALSE(w.failure());
  Bytes b = w.take();
  auto r = reader_of(b);
  auto outer = r.read_object(true, "Outer");
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->version, 3u);
  // A length counts its own 4 bytes, the type name with its count, the version and the body: 4 + 6
  // + 4 + 1 = 15 here. The outer one adds the nested object whole, 4 + 9 + 4 + 4 + 15 = 36, and
  // leaves out the magic in front of it.
  const std::uint32_t inner_len = 4 + (4 + 2) + 4 + 1;
  EXPECT_EQ(outer->length, 4 + (4 + 5) + 4 + 4 + inner_len);
  EXPECT_EQ(outer->length, b.size() - 4);
  EXPECT_EQ(*r.read_i32(), 42);
  auto inner = r.read_object(false, "In");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->length, inner_len);
  EXPECT_EQ(inner->body_start, r.pos());
}

TEST(AipsIoWriter, ByteOrdersDifferOnlyWithinNumbers) {
  auto build = [](bool little) {
    Writer w(little);
    w.put_u32(qv::aipsio::kMagic);
    w.put_object_start("T", 1);
    w.put_string("ab");
    w.put_f64(1.0);
    w.put_object_end();
    return w.take();
  };
  Bytes be = build(false), le = build(true);
  ASSERT_EQ(be.size(), le.size());
  // The length 27 is 4 for itself, 5 for the name, 4 for the version, 6 for the string and 8 for
  // the double. The magic repeats one byte, so it looks the same in both orders.
  const Bytes be_expect{0xBE, 0xBE, 0xBE, 0xBE, 0, 0, 0, 27, 0, 0, 0, 1, 'T', 0, 0, 0, 1,
                        0, 0, 0, 2, 'a', 'b', 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(be, be_expect);
  const Bytes le_expect{0xBE, 0xBE, 0xBE, 0xBE, 27, 0, 0, 0, 1, 0, 0, 0, 'T', 1, 0, 0, 0,
                        2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  EXPECT_EQ(le, le_expect);
}

// The unmatched end is kept as a failure for the caller to query; the byte written before it stays
// and nothing is added.
TEST(AipsIoWriter, ObjectEndWithoutStartIsRecorded) {
  Writer w;
  w.put_u8(1);
  w.put_object_end();
  ASSERT_TRUE(w.failure());
  EXPECT_EQ(*w.failure(), "put_object_end without put_object_start");
  EXPECT_EQ(w.bytes(), Bytes{1});
}

}  // namespace
