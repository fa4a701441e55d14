// The StandardStMan blob of table.dat: reader, writer and their agreement.
#include <gtest/gtest.h>

#include "aipsio/writer.h"
#include "ssm/standard_stman.h"

namespace qv::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A blob laid out by hand (big-endian), with its names and versions free.
Bytes blob_bytes(const std::string& type, std::uint32_t version, const std::string& name,
                 const std::vector<std::uint32_t>& offsets,
                 const std::vector<std::uint32_t>& index_map,
                 const std::string& second_block = "Block") {
  aipsio::Writer w(false);
  w.put_u32(aipsio::kMagic);
  // The two blocks are nested inside the outer object, so the object ends must follow in this
  // order: each block closes before anything else opens and the outer object closes last.
  w.put_object_start(type, version);
  w.put_string(name);
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<std::uint32_t>(offsets.size()));
  for (auto v : offsets) w.put_u32(v);
  w.put_object_end();
  w.put_object_start(second_block, 1);
  w.put_u32(static_cast<std::uint32_t>(index_map.size()));
  for (auto v : index_map) w.put_u32(v);
  w.put_object_end();
  w.put_object_end();
  return w.take();
}

TEST(SsmBlob, WriterMatchesTheLayoutAndReadsBack) {
  const ssm::StandardStMan blob{"StandardStMan", {0, 256}, {0, 0}};
  const Bytes written = ssm::write_standard_stman(blob);
  // Comparing with bytes built from single writes catches a layout mistake that writer and parser
  // share, which the read-back alone would miss.
  EXPECT_EQ(written, blob_bytes("SSM", 2, "StandardStMan", {0, 256}, {0, 0}));
  auto back = ssm::parse_standard_stman(written, "StandardStMan");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, blob);
}

TEST(SsmBlob, NoColumnsGivesTwoEmptyBlocks) {
  const ssm::StandardStMan blob{"SSM1", {}, {}};
  // The name SSM1 differs from the second argument and the blob still reads: that argument appears
  // in the wrong-type message tested below and is not compared with the stored name.
  auto back = ssm::parse_standard_stman(ssm::write_standard_stman(blob), "StandardStMan");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
}

TEST(SsmBlob, CountsAreBigEndian) {
  const Bytes written = ssm::write_standard_stman({"x", {1, 2, 3}, {}});
  // magic 4, length 4, "SSM" 4+3, version 4, "x" 4+1, Block header 4+4+5+4.
  const std::size_t count_at = 4 + 4 + 7 + 4 + 5 + 17;
  // The 8 bytes at position 41 are the count 3 and the first offset 1, high byte first.
  EXPECT_EQ((Bytes(written.begin() + count_at, written.begin() + count_at + 8)),
            (Bytes{0, 0, 0, 3, 0, 0, 0, 1}));
}

TEST(SsmBlob, AnySsmVersionIsRead) {
  auto v1 = ssm::parse_standard_stman(blob_bytes("SSM", 1, "d", {8}, {0}), "StandardStMan");
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, (ssm::StandardStMan{"d", {8}, {0}}));
}

TEST(SsmBlob, MalformedBlobsFailWithTheirMessages) {
  struct Case { const char* what; Bytes bytes; std::string message; };
  Bytes huge = blob_bytes("SSM", 2, "d", {}, {});
  // The first block's count: claims 2^32-1 offsets in a few dozen bytes.
  huge[4 + 4 + 7 + 4 + 5 + 17 + 3] = 0xFF;
  // The blob has 66 bytes and its first count lies at 41, so offsets are read from 45 in steps of
  // 4. Five of them fit, taken from the bytes of the second block, and the sixth at 65 finds a
  // single byte left; the expected message below states this.
  huge[4 + 4 + 7 + 4 + 5 + 17 + 2] = 0xFF;
  huge[4 + 4 + 7 + 4 + 5 + 17 + 1] = 0xFF;
  huge[4 + 4 + 7 + 4 + 5 + 17 + 0] = 0xFF;
  Bytes bad_magic = blob_bytes("SSM", 2, "d", {}, {});
  bad_magic[0] = 0;
  const Case cases[] = {
      {"second block misnamed", blob_bytes("SSM", 2, "d", {0}, {0}, "Blocks"),
       "unexpected object type \"Blocks\", expected \"Block\""},
      {"not an SSM object", blob_bytes("ISM", 2, "d", {}, {}),
       "data-manager blob has type \"ISM\", expected \"SSM\" for \"StandardStMan\""},
      {"count past the end", huge, "buffer too short: need 4 bytes at offset 65, have 66"},
      {"bad magic", bad_magic,
       "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00bebebe"},
      {"empty", Bytes{}, "buffer too short: need 4 bytes at offset 0, have 0"},
  };
  for (const Case& c : cases) {
    auto parsed = ssm::parse_standard_stman(c.bytes, "StandardStMan");
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().message(), c.message) << c.what;
  }
}

TEST(SsmBlob, ReadBlockLeavesTheReaderAfterIt) {
  aipsio::Writer w(true);
  w.put_object_start("Block", 7);
  w.put_u32(2);
  w.put_u32(5);
  w.put_u32(6);
  w.put_object_end();
  // A marker behind the block: reading 99 afterwards shows that the block reader consumed its
  // header, count and both values and nothing more. The block's version 7 is accepted as it
  // stands.
  w.put_u32(99);
  const Bytes bytes = w.take();
  aipsio::Reader in(bytes, true);
  auto values = ssm::read_block_u32(in);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(*in.read_u32(), 99u);
}

}  // namespace
}  // namespace qv::testing
