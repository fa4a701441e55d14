// IncrementalStMan reader: header and index parsing, bucket lookup, column
// indexes and cell location, over hand-built byte fixtures written with the
// plain byte writer (not the encoders under test elsewhere).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ism/file.h"
#include "ssm/error.h"
#include "temp_dir.h"
#include "util/bytes.h"
#include "util/format.h"

namespace {

using qv::ByteWriter;
using qv::ism::BucketSpot;
using qv::ism::IsmFile;
using qv::ism::IsmIndex;
using qv::testing::write_file;

// An AipsIO stream built by hand: objects with a length placeholder patched
// on close, strings as u32 count and bytes.
struct Stream {
  // The byte order is fixed here for the whole stream: every integer, including the lengths
  // patched in later, goes through this one writer.
  explicit Stream(bool little) : w(little) {}
  // Four bytes in front of the outermost object. They are written before start(), so no object's
  // length counts them.
  void magic() { w.put<std::uint32_t>(0xBEBEBEBEu); }
  // Opens an object: a zero length for end() to fill in, then the name and the version. Calls
  // nest, and the positions of the open lengths form a stack in `open`.
  void start(std::string_view name, std::uint32_t version) {
    // The position must be taken before the placeholder is written, since it is both where end()
    // patches and where the length starts counting.
    open.push_back(w.size());
    w.put<std::uint32_t>(0);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
    w.put_bytes(name);
    w.put<std::uint32_t>(version);
  }
  // Closes the innermost open object, so there must be one. The length includes its own four
  // bytes: a version-5 header runs from byte 4 to byte 57 and stores 53.
  void end() {
    const std::uint64_t at = open.back();
    open.pop_back();
    w.patch<std::uint32_t>(at, static_cast<std::uint32_t>(w.size() - at));
  }
  ByteWriter w;
  std::vector<std::uint64_t> open;
};

// The header fields a test may vary. The defaults describe a version-5 file without buckets, so
// its index starts right at byte 512.
struct HeaderSpec {
  std::uint32_t version = 5;
  std::optional<std::uint8_t> endian_byte;  // default: from the byte order
  std::uint32_t bucket_size = 64;
  std::uint32_t num_buckets = 0;
  std::string type = "IncrementalStMan";
};

// Builds the 512-byte header block. With the default type and version 5 the name ends at byte 28,
// the version at 32, the endian byte is byte 32, and the bucket size and bucket count start at
// bytes 33 and 37. The truncation tests below rely on these offsets.
std::vector<std::uint8_t> header_bytes(bool little, const HeaderSpec& h) {
  Stream s(little);
  s.magic();
  s.start(h.type, h.version);
  // Below version 5 this byte is absent and every later field sits one byte earlier. When present
  // it is 0 for little-endian and 1 for big-endian, unless a test makes it contradict the framing.
  if (h.version >= 5) s.w.put_u8(h.endian_byte.value_or(little ? 0 : 1));
  s.w.put<std::uint32_t>(h.bucket_size);
  s.w.put<std::uint32_t>(h.num_buckets);
  // The values from here on all differ, so a reader that mixes up two of these fields fails the
  // comparison in OpensAndLocatesEveryRow.
  s.w.put<std::uint32_t>(7);   // persistent cache size
  s.w.put<std::uint32_t>(11);  // unique number
  s.w.put<std::uint32_t>(13);  // number of free buckets
  s.w.put<std::int32_t>(-1);   // first free bucket
  s.end();
  auto bytes = s.w.take();
  // Buckets are counted from byte 512, so the header is padded with zeros up to there whatever the
  // length of its fields.
  bytes.resize(512, 0);
  return bytes;
}

// The index fields a test may vary. `start_rows` normally has one element more than `buckets`: the
// last is the row after the last bucket, so {0, 10, 25} with two buckets means rows 0..9 and
// 10..24.
struct IndexSpec {
  std::uint32_t version = 1;
  std::optional<std::uint32_t> nused;  // default: the number of bucket numbers
  std::vector<std::uint64_t> start_rows;
  std::vector<std::uint32_t> buckets;
  std::string type = "ISMIndex";
  // Names only the first inner object, the one with the start rows; the second is written as
  // "Block" regardless.
  std::string block = "Block";
  std::uint32_t block_version = 1;
};

// Builds the index that follows the buckets: one outer object holding the used count and two inner
// blocks, start rows first and bucket numbers second. With one start row and no buckets it takes
// 74 bytes, which gives the 586-byte files in the error messages below.
std::vector<std::uint8_t> index_bytes(bool little, const IndexSpec& x) {
  Stream s(little);
  s.magic();
  s.start(x.type, x.version);
  s.w.put<std::uint32_t>(x.nused.value_or(static_cast<std::uint32_t>(x.buckets.size())));
  s.start(x.block, x.block_version);
  s.w.put<std::uint32_t>(static_cast<std::uint32_t>(x.start_rows.size()));
  for (auto row : x.start_rows) {
    // The row width follows the version of the outer object, not that of the block around the
    // rows.
    if (x.version >= 2) {
      s.w.put<std::uint64_t>(row);
    } else {
      // A version-1 index keeps only the low 32 bits, so a fixture with larger rows needs version
      // 2.
      s.w.put<std::uint32_t>(static_cast<std::uint32_t>(row));
    }
  }
  s.end();
  s.start("Block", x.block_version);
  s.w.put<std::uint32_t>(static_cast<std::uint32_t>(x.buckets.size()));
  for (auto b : x.buckets) s.w.put<std::uint32_t>(b);
  s.end();
  // Closes the outer object last: its length spans both blocks, and end() pops the positions in
  // reverse order of opening.
  s.end();
  return s.w.take();
}

// One column's entries in a bucket fixture.
struct Entries {
  // Row numbers relative to the bucket's first row. Each entry's value holds until the next
  // entry's row.
  std::vector<std::uint64_t> rows;
  // Where each entry's value lies, counted from byte 4 of the bucket. It needs one element per
  // row, because the bucket stores a single count for both lists.
  std::vector<std::uint32_t> offsets;
};

// A bucket of `size` bytes: `data` from byte 4, the column index at
// `index_at` (default: right after the data); `wide` sets a top bit of the
// index word and writes u64 row numbers.
std::vector<std::uint8_t> bucket_bytes(bool little, std::uint32_t size,
                                       const std::vector<std::uint8_t>& data,
                                       const std::vector<Entries>& columns, bool wide = false,
                                       std::optional<std::uint32_t> index_at = std::nullopt) {
  ByteWriter w(little);
  const std::uint32_t at = index_at.value_or(static_cast<std::uint32_t>(4 + data.size()));
  w.put<std::uint32_t>(at | (wide ? 0x10000000u : 0u));
  w.put_bytes(data);
  // Fills the gap up to the index with zeros, so that the columns appended next start exactly at
  // `at`. An `index_at` smaller than the data's end would cut data off.
  w.bytes().resize(at, 0);
  for (const auto& c : columns) {
    w.put<std::uint32_t>(static_cast<std::uint32_t>(c.rows.size()));
    for (auto r : c.rows) {
      if (wide) {
        w.put<std::uint64_t>(r);
      } else {
        w.put<std::uint32_t>(static_cast<std::uint32_t>(r));
      }
    }
    for (auto o : c.offsets) w.put<std::uint32_t>(o);
  }
  auto bytes = w.take();
  // Pads the bucket to its fixed size, or cuts it there. With `index_at` 200 and size 96 the index
  // word still says 200 while the bucket ends at 96, which is how a pointer past the end is made.
  bytes.resize(size, 0);
  return bytes;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class IsmFileTest : public ::testing::Test {
 protected:
  // Writes the bytes as table.f<seq> in the test's own directory and opens them. `big_endian` is
  // the byte order the table claims, given apart from the bytes so that a test can make the two
  // disagree.
  qv::Result<IsmFile, qv::ism::IsmError> open_bytes(const std::vector<std::uint8_t>& bytes,
                                                    bool big_endian, std::uint32_t seq = 3) {
    write_file(dir_.path() / ("table.f" + std::to_string(seq)), bytes);
    return IsmFile::open(dir_.path(), seq, big_endian);
  }
  // A file that opens against expectation yields "opened", so the comparison with the expected
  // message fails readably instead of reading an error that is not there.
  std::string open_error(const std::vector<std::uint8_t>& bytes, bool big_endian) {
    auto f = open_bytes(bytes, big_endian);
    return f ? std::string("opened") : f.error().message();
  }

  qv::testing::TempDir dir_;
};

// Two 64-byte buckets holding rows 0..9 (bucket 1) and 10..24 (bucket 0) of
// two Int columns.  Column 0 is 100 at rows 0..4 and 101 from row 5 in the
// first run, 200 throughout the second; column 1 is 7 everywhere.
std::vector<std::uint8_t> two_bucket_file(bool little) {
  auto ints = [little](std::initializer_list<std::int32_t> values) {
    ByteWriter w(little);
    for (auto v : values) w.put(v);
    return w.take();
  };
  // Data offsets count from byte 4 of the bucket.
  auto first_run = bucket_bytes(little, 64, ints({100, 7, 101}),
                                {Entries{{0, 5}, {0, 8}}, Entries{{0}, {4}}});
  // Eight bytes of data put this bucket's index at byte 12; the three integers of the other bucket
  // put its index at 16.
  auto second_run = bucket_bytes(little, 64, ints({200, 7}),
                                 {Entries{{0}, {0}}, Entries{{0}, {4}}});
  HeaderSpec h;
  h.num_buckets = 2;
  IndexSpec x;
  x.start_rows = {0, 10, 25};
  // Buckets are listed in row order, not file order: row 12 lies in 10..24 and so in bucket 0, at
  // row 2 of that bucket.
  x.buckets = {1, 0};
  // The bucket of the later rows comes first in the file because it is bucket 0. Swapping the two
  // would give rows 0..9 the value 200.
  return concat({header_bytes(little, h), second_run, first_run, index_bytes(little, x)});
}

// Runs each test once per byte order; the parameter is true for little-endian.
class IsmByteOrder : public IsmFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IsmByteOrder, OpensAndLocatesEveryRow) {
  const bool little = GetParam();
  auto file = open_bytes(two_bucket_file(little), !little);
  ASSERT_TRUE(file) << file.error().message();
  const auto& h = file->header();
  EXPECT_EQ(h.version, 5u);
  EXPECT_EQ(h.bucket_size, 64u);
  EXPECT_EQ(h.num_buckets, 2u);
  EXPECT_EQ(h.persistent_cache_size, 7u);
  EXPECT_EQ(h.unique_number, 11u);
  EXPECT_EQ(h.num_free_buckets, 13u);
  EXPECT_EQ(h.first_free_bucket, -1);
  EXPECT_EQ(h.big_endian, !little);
  EXPECT_EQ(file->index().start_rows, (std::vector<std::uint64_t>{0, 10, 25}));
  EXPECT_EQ(file->index().bucket_numbers, (std::vector<std::uint32_t>{1, 0}));

  auto entries = file->column_index(1, 0);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->rows, (std::vector<std::uint64_t>{0, 5}));
  EXPECT_EQ(entries->offsets, (std::vector<std::uint32_t>{0, 8}));

  // One cursor per column, for values 4 bytes wide. Row 7 is row 7 of bucket 1: the last entry at
  // or before it is row 5 with offset 8, so the value is at byte 12 of the bucket and reads 101.
  qv::ism::CellCursor col0(*file, 0, 4);
  qv::ism::CellCursor col1(*file, 1, 4);
  for (std::uint64_t row = 0; row < 25; ++row) {
    auto a = col0.at(row);
    auto b = col1.at(row);
    ASSERT_TRUE(a && b) << row;
    const std::int32_t want = row < 5 ? 100 : row < 10 ? 101 : 200;
    EXPECT_EQ(qv::load<std::int32_t>(a->data(), little), want) << row;
    EXPECT_EQ(qv::load<std::int32_t>(b->data(), little), 7) << row;
    // A view into the map, not a copy.
    EXPECT_GE(a->data(), file->bytes().data());
    EXPECT_LE(a->data() + 4, file->bytes().data() + file->bytes().size());
  }
  // Backwards and across buckets again.
  auto back = col0.at(3);
  ASSERT_TRUE(back);
  EXPECT_EQ(qv::load<std::int32_t>(back->data(), little), 100);
  // 25 is the closing start row, which is one past the last row covered.
  auto past = col0.at(25);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "row 25 not covered by any bucket");
}

INSTANTIATE_TEST_SUITE_P(LittleAndBig, IsmByteOrder, ::testing::Bool());

// Without the endian byte the unique number starts at byte 44 instead of 45, so reading 11 there
// shows that the reader did not skip a byte.
TEST_F(IsmFileTest, VersionFourHeaderHasNoEndianByte) {
  HeaderSpec h;
  h.version = 4;
  h.bucket_size = 32;
  IndexSpec x;
  x.start_rows = {0};
  auto file = open_bytes(concat({header_bytes(false, h), index_bytes(false, x)}), true);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().version, 4u);
  EXPECT_EQ(file->header().bucket_size, 32u);
  EXPECT_EQ(file->header().unique_number, 11u);
  EXPECT_FALSE(file->index().bucket_for(0));
}

TEST_F(IsmFileTest, OpenFailuresNameTheirCause) {
  IndexSpec empty_index;
  empty_index.start_rows = {0};
  // The valid index that most of the little-endian cases append, so that each fails only for the
  // cause it names.
  const auto index_le = index_bytes(true, empty_index);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool big_endian;
    std::string message;
  };
  HeaderSpec little_flag;  // big-endian framing, endian byte 0
  little_flag.endian_byte = 0;
  HeaderSpec other_type;
  other_type.type = "StandardStMan";
  HeaderSpec many_buckets;
  // Three buckets of 64 bytes after the header need 704 bytes, but only the 74 index bytes follow,
  // 586 in all.
  many_buckets.num_buckets = 3;
  auto bad_magic = header_bytes(true, HeaderSpec{});
  bad_magic[0] = 0;
  bad_magic[1] = 0;
  bad_magic[2] = 0;
  bad_magic[3] = 0;
  auto header_cut = header_bytes(true, HeaderSpec{});
  // Byte 40 falls inside the bucket count, which starts at 37: the bucket size is still whole and
  // the count lacks its last byte.
  header_cut.resize(40);
  auto no_endian_byte = header_bytes(true, HeaderSpec{});
  // Ends right after the version, so the endian byte is the first thing missing.
  no_endian_byte.resize(32);
  IndexSpec not_index = empty_index;
  not_index.type = "SSMIndex";
  IndexSpec not_block = empty_index;
  not_block.block = "Vector";

  const std::vector<Case> cases = {
      {"endian byte disagrees", concat({header_bytes(false, little_flag), index_bytes(false, empty_index)}),
       true, "data file endian flag false does not match table flag true"},
      // A little-endian file read big-endian: the type name's length is
      // read as 0x10000000.
      {"whole file in the other order", concat({header_bytes(true, HeaderSpec{}), index_le}), true,
       "buffer too short: need 268435456 bytes at offset 12, have 586"},
      {"another object", concat({header_bytes(true, other_type), index_le}), false,
       "unexpected object type \"StandardStMan\", expected \"IncrementalStMan\""},
      {"bad magic", concat({bad_magic, index_le}), false,
       "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000"},
      {"header ends before the endian byte", no_endian_byte, false,
       "buffer too short: need 1 bytes at offset 32, have 32"},
      {"header cut inside", header_cut, false, "buffer too short: need 4 bytes at offset 37, have 40"},
      {"empty file", {}, false, "buffer too short: need 4 bytes at offset 0, have 0"},
      {"file ends inside the buckets", concat({header_bytes(true, many_buckets), index_le}), false,
       "IncrementalStMan file of 586 bytes is shorter than its 704 bytes of header and buckets "
       "of 64 bytes"},
      {"no index", header_bytes(true, HeaderSpec{}), false,
       "buffer too short: need 4 bytes at offset 512, have 512"},
      {"index of another type", concat({header_bytes(true, HeaderSpec{}), index_bytes(true, not_index)}),
       false, "unexpected object type at offset 536: expected \"ISMIndex\", found \"SSMIndex\""},
      {"inner object not a Block", concat({header_bytes(true, HeaderSpec{}), index_bytes(true, not_block)}),
       false, "unexpected object type \"Vector\", expected \"Block\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.bytes, c.big_endian), c.message) << c.what;
  }
}

TEST_F(IsmFileTest, MissingFileCarriesItsPath) {
  auto file = IsmFile::open(dir_.path(), 9, false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), (dir_.path() / "table.f9").string() + ": No such file or directory");
}

TEST_F(IsmFileTest, IndexCountBeyondTheBytesFailsAsTruncated) {
  // The start-row count claims a billion entries; only one follows.
  auto index = index_bytes(true, IndexSpec{.start_rows = {0}});
  // Bytes before the start-row count, 45 in all: magic, then length, name length, name and version
  // of the index, the used count, and the same four parts of the block.
  const std::size_t count_at = 4 + 4 + 4 + 8 + 4 + 4 + 4 + 4 + 5 + 4;
  // Guards the sum above: if the layout of index_bytes() changes, the test stops here rather than
  // overwriting some other field.
  ASSERT_EQ(qv::load<std::uint32_t>(index.data() + count_at, true), 1u);
  qv::store<std::uint32_t>(index.data() + count_at, 1'000'000'000u, true);
  auto file = concat({header_bytes(true, HeaderSpec{}), index});
  auto parsed = qv::ism::read_index_bytes(file, 64, 0, false);
  ASSERT_FALSE(parsed);
  // The rows are read until the bytes run out, without reserving for them.
  const std::size_t rows_at = 512 + count_at + 4;
  // The rows start at 561 of 586 bytes. Six 4-byte reads succeed, and the seventh fails at offset
  // 585 with one byte left.
  EXPECT_EQ(parsed.error().message(),
            fmt::format("buffer too short: need 4 bytes at offset {}, have {}",
                        rows_at + (file.size() - rows_at) / 4 * 4, file.size()));
}

TEST(IsmIndex, StartRowWidthFollowsTheIsmIndexVersion) {
  for (std::uint32_t version : {1u, 2u}) {
    // Crossing both versions shows that the block's version has no influence: a version-2 index in
    // version-1 blocks still holds 64-bit rows.
    for (std::uint32_t block_version : {1u, 2u}) {
      IndexSpec x{.version = version, .start_rows = {0, 10, 25}, .buckets = {0, 1},
                  .block_version = block_version};
      auto file = concat({std::vector<std::uint8_t>(512, 0), index_bytes(true, x)});
      auto index = qv::ism::read_index_bytes(file, 0, 0, false);
      ASSERT_TRUE(index) << index.error().message();
      EXPECT_EQ(index->start_rows, (std::vector<std::uint64_t>{0, 10, 25})) << version;
      EXPECT_EQ(index->bucket_numbers, (std::vector<std::uint32_t>{0, 1}));
    }
  }
  // A version-2 index holds rows beyond 32 bits.
  IndexSpec wide{.version = 2, .start_rows = {0, 1ull << 33}, .buckets = {0}};
  auto file = concat({std::vector<std::uint8_t>(512, 0), index_bytes(false, wide)});
  auto index = qv::ism::read_index_bytes(file, 0, 0, true);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->start_rows.back(), 1ull << 33);
}

TEST(IsmIndex, BucketForCoversExactlyTheIndexedRows) {
  // A spot holds the row within the bucket, the bucket's number and its row count: row 24 gives 24
  // - 10 = 14, bucket 1, and 25 - 10 = 15 rows.
  IsmIndex index{{0, 10, 25}, {0, 1}};
  struct Case {
    std::uint64_t row;
    std::optional<BucketSpot> want;
  };
  const Case cases[] = {
      {0, BucketSpot{0, 0, 10}},  {9, BucketSpot{9, 0, 10}},   {10, BucketSpot{0, 1, 15}},
      {24, BucketSpot{14, 1, 15}}, {25, std::nullopt},          {1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index.bucket_for(c.row), c.want) << c.row;

  // Not starting at row 0: rows before the first bucket are not covered.
  IsmIndex late{{5, 8}, {3}};
  EXPECT_FALSE(late.bucket_for(4));
  EXPECT_EQ(late.bucket_for(5), (BucketSpot{0, 3, 3}));

  // An empty table: one start row, no buckets.
  EXPECT_FALSE((IsmIndex{{0}, {}}.bucket_for(0)));
  EXPECT_FALSE((IsmIndex{{}, {}}.bucket_for(0)));
  // An empty bucket between two others: the row goes to the non-empty one.
  EXPECT_EQ((IsmIndex{{0, 10, 10, 20}, {4, 5, 6}}.bucket_for(10)), (BucketSpot{0, 6, 10}));
  // Start rows that do not ascend cover nothing where they fall back.
  EXPECT_FALSE((IsmIndex{{0, 10, 5}, {0, 1}}.bucket_for(12)));
}

TEST(IsmIndex, OnlyNusedBucketNumbersAreKept) {
  // Two bucket numbers are stored but only one is declared used.
  IndexSpec x{.nused = 1, .start_rows = {0, 10, 25}, .buckets = {0, 1}};
  auto file = concat({std::vector<std::uint8_t>(512, 0), index_bytes(true, x)});
  auto index = qv::ism::read_index_bytes(file, 0, 0, false);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bucket_numbers, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(index->start_rows.size(), 3u);
  EXPECT_TRUE(index->bucket_for(9));
  // The start rows still span 10..24, but the bucket number for that range was dropped, so the row
  // has no bucket.
  EXPECT_FALSE(index->bucket_for(10));
}

// A file of two 96-byte buckets whose contents each test sets.
class IsmColumnIndexTest : public IsmFileTest {
 protected:
  // Places `bucket` as bucket 0, for rows 0..3, and zeros as bucket 1, for rows 4..7. `bucket`
  // must be exactly `size` bytes long, or the second bucket and the index move away from where the
  // header puts them.
  qv::Result<IsmFile, qv::ism::IsmError> with_bucket(const std::vector<std::uint8_t>& bucket,
                                                     std::uint32_t size = 96) {
    HeaderSpec h;
    h.bucket_size = size;
    h.num_buckets = 2;
    IndexSpec x{.start_rows = {0, 4, 8}, .buckets = {0, 1}};
    auto filler = std::vector<std::uint8_t>(size, 0);
    return open_bytes(concat({header_bytes(true, h), bucket, filler, index_bytes(true, x)}), false);
  }
};

TEST_F(IsmColumnIndexTest, IndexWordPlacesTheIndexAndSetsRowWidth) {
  for (bool wide : {false, true}) {
    // Index at byte 32; slot 0 has three entries, slot 1 two.
    auto bucket = bucket_bytes(true, 128, {},
                               {Entries{{0, 1, 3}, {0, 4, 8}}, Entries{{0, 2}, {12, 16}}}, wide, 32);
    // 96 bytes would be too few here. With 64-bit rows slot 0 takes 4 + 24 + 12 = 40 bytes from
    // byte 32, so slot 1 starts at 72 and ends at 100. With 32-bit rows it starts at 60, so the
    // row width also decides where slot 1 is found.
    auto file = with_bucket(bucket, 128);
    ASSERT_TRUE(file) << file.error().message();
    auto slot1 = file->column_index(0, 1);
    ASSERT_TRUE(slot1) << slot1.error().message();
    EXPECT_EQ(slot1->rows, (std::vector<std::uint64_t>{0, 2})) << wide;
    EXPECT_EQ(slot1->offsets, (std::vector<std::uint32_t>{12, 16})) << wide;
  }
}

TEST_F(IsmColumnIndexTest, CorruptIndexesAreRangeErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bucket;
    std::uint64_t slot;
    std::string message;
  };
  // One entry whose count claims more than the bucket holds.
  auto too_many = bucket_bytes(true, 96, {}, {Entries{{0}, {0}}}, false, 32);
  // Twenty entries would need 4 + 80 + 80 bytes from byte 32, well past byte 96.
  qv::store<std::uint32_t>(too_many.data() + 32, 20, true);
  // An index word pointing past the bucket.
  auto far = bucket_bytes(true, 96, {}, {}, false, 200);
  // In the second case the index starts at 84 and slot 0 fills its 12 bytes up to 96 exactly, so
  // it is slot 1's count that has no room.
  const std::vector<Case> cases = {
      {"count past the end", too_many, 0,
       "column index of IncrementalStMan bucket 0 runs past the end of the bucket"},
      {"skipping past the end", bucket_bytes(true, 96, {}, {Entries{{0}, {0}}}, false, 84), 1,
       "column index of IncrementalStMan bucket 0 runs past the end of the bucket"},
      {"offset beyond the bucket", far, 0,
       "column index of IncrementalStMan bucket 0 runs past the end of the bucket"},
  };
  for (const auto& c : cases) {
    auto file = with_bucket(c.bucket);
    // Opening succeeds even for these buckets; the damage shows only when a column index is read.
    ASSERT_TRUE(file) << c.what;
    auto entries = file->column_index(0, c.slot);
    ASSERT_FALSE(entries) << c.what;
    EXPECT_EQ(entries.error().message(), c.message) << c.what;
  }
}

TEST_F(IsmFileTest, BucketPastTheFileIsOutOfRange) {
  HeaderSpec h;
  h.bucket_size = 64;
  h.num_buckets = 2;
  // Rows 4..7 point at bucket 5 although the header counts two. The file still opens, and the
  // error comes when that bucket is used.
  IndexSpec x{.start_rows = {0, 4, 8}, .buckets = {0, 5}};
  auto file = open_bytes(concat({header_bytes(true, h), std::vector<std::uint8_t>(128, 0),
                                 index_bytes(true, x)}),
                         false);
  ASSERT_TRUE(file);
  // The index bytes follow bucket 1, so bucket 2 exists as far as the length
  // goes: the test is against the file's length, not the header's count.
  EXPECT_TRUE(file->bucket_bytes(2));
  // Bucket 5 would start at 512 + 5 * 64 = 832, past the 730 bytes of this file. The message
  // quotes the header's count even though the length decided.
  auto entries = file->column_index(5, 0);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "bucket 5 is out of range (file has 2)");
  qv::ism::CellCursor cursor(*file, 0, 4);
  auto cell = cursor.at(6);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().message(), "bucket 5 is out of range (file has 2)");
}

TEST_F(IsmFileTest, BucketSizeBelowFourIsARangeError) {
  HeaderSpec h;
  // Smaller than the 4-byte index word that starts each bucket, so no column index can be read
  // from it.
  h.bucket_size = 2;
  h.num_buckets = 1;
  IndexSpec x{.start_rows = {0, 1}, .buckets = {0}};
  auto file = open_bytes(concat({header_bytes(true, h), {0, 0}, index_bytes(true, x)}), false);
  ASSERT_TRUE(file) << file.error().message();
  auto entries = file->column_index(0, 0);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "IncrementalStMan bucket size 2 is below 4 bytes");
}

TEST_F(IsmColumnIndexTest, CellsWithoutAValueAreNoData) {
  // Slot 0's first entry starts at row 2; slot 1's value runs past the bucket.
  auto bucket = bucket_bytes(true, 96, {}, {Entries{{2}, {0}}, Entries{{0}, {89}}}, false, 32);
  auto file = with_bucket(bucket);
  ASSERT_TRUE(file);
  qv::ism::CellCursor slot0(*file, 0, 4);
  auto before = slot0.at(1);
  ASSERT_FALSE(before);
  // The cursor's file is named, as one damaged or cut short.
  const std::string file_path = file->path().string();
  EXPECT_EQ(before.error().message(), file_path + ": column 0 of the IncrementalStMan has no data for row 1: the "
                                                  "file is damaged or cut short");
  // The same slot has a value from row 2 on, so the failure above belongs to the row and not to
  // the column.
  EXPECT_TRUE(slot0.at(2));
  qv::ism::CellCursor slot1(*file, 1, 4);
  // Row 3 uses the entry of row 0, whose value would end at 4 + 89 + 4 = 97, one byte past the
  // bucket.
  auto outside = slot1.at(3);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), file_path + ": column 1 of the IncrementalStMan has no data for row 3: the "
                                                   "file is damaged or cut short");
  // Offset 89 + width 3 + 4 = 96 ends exactly at the bucket's end.
  qv::ism::CellCursor narrower(*file, 1, 3);
  EXPECT_TRUE(narrower.at(3));
}

}  // namespace

namespace {

// Pins the exact wording of each error. The no_data text here is the bare one; the cursor test
// above expects it with the file's path in front and a remark on damage behind.
TEST(IsmError, TextsOfTheKindsTheReadersBuild) {
  using qv::ism::IsmError;
  const std::pair<IsmError, std::string> cases[] = {
      {IsmError::row_not_covered(25), "row 25 not covered by any bucket"},
      {IsmError::bucket_out_of_range(7, 3), "bucket 7 is out of range (file has 3)"},
      {IsmError::no_data(1, 40), "column 1 of the IncrementalStMan has no data for row 40"},
      {IsmError::strings_unsupported(), "IncrementalStMan strings are not supported yet"},
      {IsmError::not_scalar("UVW"), "column UVW is not a scalar IncrementalStMan column"},
      {IsmError::cell_decode(qv::SsmError::row_not_covered(4).message()), "row 4 not covered by any indexed bucket"},
      {IsmError::io_error(std::make_error_code(std::errc::permission_denied)), "Permission denied"},
      {IsmError::unexpected_type("Block", "a\"b"), "unexpected object type \"a\\\"b\", expected \"Block\""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
