// IncrementalStMan encoders: exact layouts of the boundary cases, and round
// trips through the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <limits>
#include <vector>

#include "aipsio/reader.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace {

using qv::ism::WriteIsmColumn;

// Packs the values back to back as one column's cells, in the given byte order. Any width other
// than 4 is written as 8 bytes, so callers pass only 4 or 8.
std::vector<std::uint8_t> cells_of(bool little, std::initializer_list<std::int64_t> values,
                                   std::uint32_t width) {
  qv::ByteWriter w(little);
  for (auto v : values) {
    if (width == 4) {
      w.put(static_cast<std::int32_t>(v));
    } else {
      w.put(static_cast<std::int64_t>(v));
    }
  }
  return w.take();
}

// The u32 words of a bucket from byte `at`.
std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& bucket, std::size_t at,
                                 std::size_t count, bool little) {
  // No bounds check is made: the caller must keep at + 4 * count within the bucket.
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(qv::load<std::uint32_t>(bucket.data() + at + 4 * i, little));
  return out;
}

TEST(IsmBucket, ConstantColumnStoresOneValue) {
  auto cells = cells_of(true, {9, 9, 9, 9}, 4);
  // The column refers to the cell bytes without copying them, so cells has to stay alive and
  // unchanged until the bucket is encoded.
  const WriteIsmColumn columns[] = {{cells, 4}};
  auto bucket = qv::ism::encode_ism_bucket(false, 64, 4, columns);
  ASSERT_TRUE(bucket);
  // The bucket is always padded to the full requested size, however little it holds.
  ASSERT_EQ(bucket->size(), 64u);
  // Index word 8 (4 + one value), then k=1, row 0, offset 0: 12 bytes.
  EXPECT_EQ(words(*bucket, 0, 5, true), (std::vector<std::uint32_t>{8, 9, 1, 0, 0}));
  // The used part ends at byte 20: the 4-byte index word, 4 bytes of data and 12 bytes of index.
  EXPECT_TRUE(std::all_of(bucket->begin() + 20, bucket->end(), [](auto b) { return b == 0; }));
}

TEST(IsmBucket, ValuesInterleaveInRowOrder) {
  // Widths 4 and 8; only the second column changes, at row 3 of 5.
  auto narrow = cells_of(true, {1, 1, 1, 1, 1}, 4);
  // Rows 1, 2 and 4 repeat the row before them and store nothing, so the column ends up with two
  // values, 5 and 6.
  auto wide = cells_of(true, {5, 5, 5, 6, 6}, 8);
  const WriteIsmColumn columns[] = {{narrow, 4}, {wide, 8}};
  auto bucket = qv::ism::encode_ism_bucket(false, 128, 5, columns);
  ASSERT_TRUE(bucket);
  const auto& b = *bucket;
  // The first word gives the byte where the index starts, and it counts its own 4 bytes: 4 + 4 + 8
  // + 8 = 24.
  EXPECT_EQ(qv::load<std::uint32_t>(b.data(), true), 24u);  // 4 + 20 bytes of data
  EXPECT_EQ(qv::load<std::int32_t>(b.data() + 4, true), 1);   // column 0, row 0
  EXPECT_EQ(qv::load<std::int64_t>(b.data() + 8, true), 5);   // column 1, row 0
  // Stored offsets count from the start of the data area, not of the bucket, so this value at byte
  // 16 appears in the index as 12.
  EXPECT_EQ(qv::load<std::int64_t>(b.data() + 16, true), 6);  // column 1, row 3
  // Column 0: k=1, row 0, offset 0.  Column 1: k=2, rows 0 and 3, offsets 4 and 12.
  EXPECT_EQ(words(b, 24, 9, true), (std::vector<std::uint32_t>{1, 0, 0, 2, 0, 3, 4, 12, 0}));
}

TEST(IsmBucket, NoRowsAndZeroWidth) {
  auto cells = cells_of(true, {}, 4);
  // An ordinary column without cells next to a column of width 0. With no rows, both end up with
  // an entry count of 0.
  const WriteIsmColumn empty[] = {{cells, 4}, {{}, 0}};
  auto none = qv::ism::encode_ism_bucket(true, 32, 0, empty);
  ASSERT_TRUE(none);
  // The index starts at byte 4 because there is no data, and each column contributes only its zero
  // count.
  EXPECT_EQ(words(*none, 0, 3, false), (std::vector<std::uint32_t>{4, 0, 0}));

  // A width-0 column gets one entry at row 0 with no bytes.
  auto ints = cells_of(true, {1, 2}, 4);
  const WriteIsmColumn columns[] = {{{}, 0}, {ints, 4}};
  // The cells were packed little-endian while the bucket is big-endian. That does not matter for
  // this check: cell bytes are only compared and copied, and the byte order applies to the index
  // words.
  auto bucket = qv::ism::encode_ism_bucket(true, 64, 2, columns);
  ASSERT_TRUE(bucket);
  // Data 8 bytes; column 0: k=1 row 0 offset 0; column 1: rows 0, 1 at 0, 4.
  EXPECT_EQ(words(*bucket, 0, 1, false), (std::vector<std::uint32_t>{12}));
  // The index starts at 4 + 8 = 12. The width-0 entry adds no data, so the first value of column 1
  // also gets offset 0.
  EXPECT_EQ(words(*bucket, 12, 9, false), (std::vector<std::uint32_t>{1, 0, 0, 2, 0, 1, 0, 4, 0}));
}

TEST(IsmBucket, FitsExactlyAndRefusesOneByteMore) {
  // Three changing Int rows: 12 bytes of data + (4 + 3*8) of index + 4 = 44.
  auto cells = cells_of(true, {1, 2, 3}, 4);
  const WriteIsmColumn columns[] = {{cells, 4}};
  EXPECT_TRUE(qv::ism::encode_ism_bucket(false, 44, 3, columns));
  // One byte short gives no bucket at all rather than a truncated one.
  EXPECT_FALSE(qv::ism::encode_ism_bucket(false, 43, 3, columns));
  // A short column is a caller error, never a read past its bytes.
  const WriteIsmColumn short_column[] = {{std::span(cells).first(8), 4}};
  // Three rows of 4 bytes need 12 bytes and the span has 8. The bucket size of 64 is ample, so
  // only the missing cell bytes can cause the refusal.
  EXPECT_FALSE(qv::ism::encode_ism_bucket(false, 64, 3, short_column));
}

// What a test needs from an encoded index: the version in its object header and the decoded
// contents.
struct ParsedIndex {
  std::uint32_t version;
  qv::ism::IsmIndex index;
};

// Reads the stream twice. An AipsIO reader takes the version from the object header, then
// read_index_bytes decodes the whole index from a file image in which 512 zero bytes take the
// place of the header.
ParsedIndex parse_index(const std::vector<std::uint8_t>& stream, bool big_endian) {
  qv::aipsio::Reader in(stream, !big_endian);
  auto object = in.read_object_start(true);
  std::vector<std::uint8_t> file(512, 0);
  file.insert(file.end(), stream.begin(), stream.end());
  auto index = qv::ism::read_index_bytes(file, 0, 0, big_endian);
  EXPECT_TRUE(object && index);
  // Falls back to version 0 and an empty index when parsing failed, so the caller's comparisons
  // report a mismatch instead of dereferencing an empty result.
  return {object ? object->version : 0, index ? *index : qv::ism::IsmIndex{}};
}

// A last start row of 4294967295 still fits 32 bits and keeps version 1; one more needs version 2.
// The sum limit + 1 does not wrap because limit is held in 64 bits.
TEST(IsmIndexEncoder, VersionFollowsTheLastStartRow) {
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::uint64_t> start_rows;
    std::vector<std::uint32_t> buckets;
    std::uint32_t version;
  };
  // The empty index has no last start row and must still encode, as version 1. The buckets {1, 0}
  // show that the given order is kept and not sorted.
  const Case cases[] = {
      {{0, limit + 1}, {0}, 2},
      {{0, limit}, {0}, 1},
      {{}, {}, 1},
      {{0, 10, 25}, {1, 0}, 1},
  };
  for (bool big_endian : {false, true}) {
    for (const auto& c : cases) {
      auto stream = qv::ism::encode_ism_index(big_endian, c.start_rows, c.buckets);
      auto parsed = parse_index(stream, big_endian);
      EXPECT_EQ(parsed.version, c.version);
      EXPECT_EQ(parsed.index.start_rows, c.start_rows);
      EXPECT_EQ(parsed.index.bucket_numbers, c.buckets);
    }
  }
  // Version 2 writes 8 bytes per start row, version 1 four.
  EXPECT_EQ(qv::ism::encode_ism_index(false, std::vector<std::uint64_t>{0, limit + 1}, {}).size(),
            qv::ism::encode_ism_index(false, std::vector<std::uint64_t>{0, limit}, {}).size() + 8);
}

TEST(IsmHeaderEncoder, EndianByteFromVersionFive) {
  qv::IsmHeader h{.version = 4, .bucket_size = 32768, .num_buckets = 3, .persistent_cache_size = 1,
                  .unique_number = 2, .num_free_buckets = 0, .first_free_bucket = -1,
                  .big_endian = true};
  auto v4 = qv::ism::encode_ism_header(h);
  // Only the version changes between the two calls, so the extra byte comes from the version
  // alone.
  h.version = 5;
  auto v5 = qv::ism::encode_ism_header(h);
  // magic 4, length 4, name 4 + 16, version 4, [endian 1], six words 24.
  EXPECT_EQ(v4.size(), 56u);
  EXPECT_EQ(v5.size(), 57u);
  // Byte 32 follows magic, length, name and version: 4 + 4 + 20 + 4. It holds 1 for big-endian and
  // 0 for little-endian.
  EXPECT_EQ(v5[32], 1);
  // The length leaves out the 4 magic bytes but counts itself: 57 - 4 = 53.
  EXPECT_EQ(qv::load_be<std::uint32_t>(v5.data() + 4), 53u);  // the length word
  h.big_endian = false;
  auto little = qv::ism::encode_ism_header(h);
  EXPECT_EQ(little[32], 0);
  // The bucket size is the first word after the endian byte, hence offset 33, and it is written in
  // the byte order which that byte announces.
  EXPECT_EQ(qv::load<std::uint32_t>(little.data() + 33, true), 32768u);
}

// The count assumes the worst case, where each column changes on each row. A row then costs the
// sum of the widths plus 8 bytes per column for row and offset, and the bucket spends 4 bytes on
// the index word plus 4 per column on its entry count.
TEST(IsmSizing, RowsPerBucketLeaveRoomForChangesOnEveryRow) {
  struct Case {
    std::vector<std::uint32_t> widths;
    std::uint64_t rows;
  };
  // In the 8192-column case the fixed part is 4 * 8192 + 4 = 32772, more than the bucket. The
  // subtraction must not wrap around in unsigned arithmetic, and the result is held at 1.
  const Case cases[] = {
      {{4}, 2730},                          // (32768 - 8) / 12
      {{8, 1}, 1310},                       // (32768 - 12) / 25
      {{}, 32764},                          // no columns: divisor 1
      {std::vector<std::uint32_t>(8192, 1), 1},  // 4F + 4 > S: at least 1
      {{0}, 4095},                          // (32768 - 8) / 8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::ism::rows_per_bucket(32768, c.widths), c.rows) << c.widths.size();
  }
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::Bool), 1u);
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::UShort), 2u);
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::Float), 4u);
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::Int64), 8u);
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::DComplex), 16u);
  // Width 0 is the answer for types without a fixed cell size, such as strings and arrays.
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::String), 0u);
  EXPECT_EQ(qv::ism::cell_width(qv::DataType::ArrayInt), 0u);
}

// A whole file from the three encoders, read back cell by cell.
class IsmRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(IsmRoundTrip, EveryCellReadsBack) {
  const bool big_endian = GetParam();
  const bool little = !big_endian;
  // A small bucket makes 100 rows span many of them: 8 rows each gives 12 full buckets and a last
  // one with 4 rows.
  const std::uint32_t bucket_size = 256;
  const std::uint64_t rows = 100;
  // Column 0 (Int) changes every 7 rows; column 1 (Double-wide) every row.
  qv::ByteWriter slow(little);
  qv::ByteWriter fast(little);
  for (std::uint64_t row = 0; row < rows; ++row) {
    slow.put(static_cast<std::int32_t>(row / 7));
    // Squares of successive rows differ, so this column stores a value on each row and uses the
    // worst case that the sizing allows for.
    fast.put(static_cast<std::int64_t>(row * row));
  }
  const std::uint32_t widths[] = {4, 8};
  const std::uint64_t per_bucket = qv::ism::rows_per_bucket(bucket_size, widths);
  // Works out as 244 / 28 = 8, rounded down. The 12 is the index word plus two counts, and the 28
  // is 4 + 8 bytes of cells plus 2 * 8 bytes of index.
  ASSERT_EQ(per_bucket, (256u - 12u) / 28u);

  std::vector<std::uint8_t> buckets;
  // Starts with row 0, and the loop appends the end of each bucket, which is also the start of the
  // next. The list thus ends one longer than bucket_numbers, with the total row count last.
  std::vector<std::uint64_t> start_rows{0};
  std::vector<std::uint32_t> bucket_numbers;
  for (std::uint64_t first = 0; first < rows; first += per_bucket) {
    // The last bucket takes only what is left. At first = 96 that is 100 - 96 = 4 rows, and a full
    // 8 would run past the cells.
    const std::uint64_t count = std::min(per_bucket, rows - first);
    // Rows are turned into bytes by the cell width, so the bucket starting at row 8 begins at byte
    // 32 of the slow column and byte 64 of the fast one.
    const WriteIsmColumn columns[] = {
        {std::span(slow.bytes()).subspan(first * 4, count * 4), 4},
        {std::span(fast.bytes()).subspan(first * 8, count * 8), 8},
    };
    auto bucket = qv::ism::encode_ism_bucket(big_endian, bucket_size, count, columns);
    ASSERT_TRUE(bucket) << first;
    buckets.insert(buckets.end(), bucket->begin(), bucket->end());
    // The size before the push is the new bucket's number, so buckets are numbered in the order
    // they were appended.
    bucket_numbers.push_back(static_cast<std::uint32_t>(bucket_numbers.size()));
    start_rows.push_back(first + count);
  }
  qv::IsmHeader h{.version = 5, .bucket_size = bucket_size,
                  .num_buckets = static_cast<std::uint32_t>(bucket_numbers.size()),
                  .big_endian = big_endian};
  auto file = qv::ism::encode_ism_header(h);
  // Pads the header to 512 bytes, where the first bucket begins. The index goes after the last
  // bucket, so the appends below must keep this order.
  file.resize(512, 0);
  file.insert(file.end(), buckets.begin(), buckets.end());
  auto index = qv::ism::encode_ism_index(big_endian, start_rows, bucket_numbers);
  file.insert(file.end(), index.begin(), index.end());

  qv::testing::TempDir dir;
  {
    // Closed at the end of the scope, so the bytes are on file before open reads them. The suffix
    // f2 matches the 2 passed to open.
    std::ofstream out(dir.path() / "table.f2", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto opened = qv::ism::IsmFile::open(dir.path(), 2, big_endian);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->header(), h);
  EXPECT_EQ(opened->index().start_rows, start_rows);
  qv::ism::CellCursor c0(*opened, 0, 4);
  qv::ism::CellCursor c1(*opened, 1, 8);
  for (std::uint64_t row = 0; row < rows; ++row) {
    auto a = c0.at(row);
    auto b = c1.at(row);
    ASSERT_TRUE(a && b) << row;
    EXPECT_EQ(qv::load<std::int32_t>(a->data(), little), static_cast<std::int32_t>(row / 7));
    EXPECT_EQ(qv::load<std::int64_t>(b->data(), little), static_cast<std::int64_t>(row * row));
  }
  // The slow column stores one value per change (and one per bucket start).
  auto entries = opened->column_index(0, 0);
  ASSERT_TRUE(entries);
  // Bucket 0 holds rows 0 to 7, and row / 7 goes from 0 to 1 at row 7.
  EXPECT_EQ(entries->rows, (std::vector<std::uint64_t>{0, 7}));
}

// Bool() yields false and true, so the test runs once in each byte order.
INSTANTIATE_TEST_SUITE_P(LittleAndBig, IsmRoundTrip, ::testing::Bool());

}  // namespace

namespace {

// The bucket layout written out plainly: entries where a cell differs from
// the row before, values in row order with the columns interleaved, then per
// column its count, rows and offsets, zeros after.  Nothing when it does not
// fit.
std::optional<std::vector<std::uint8_t>> model_bucket(bool big_endian, std::uint32_t bucket_size,
                                                      std::uint64_t rows,
                                                      const std::vector<std::vector<std::uint8_t>>& cells,
                                                      const std::vector<std::uint32_t>& widths) {
  const bool little = !big_endian;
  std::vector<std::vector<std::uint32_t>> entries(cells.size());
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint8_t* p = cells[c].data();
      const auto w = widths[c];
      // Row 0 always gets an entry, and testing it first keeps p + (r - 1) * w from pointing
      // before the cells. The w > 0 test leaves a width-0 column with that single entry.
      if (r == 0 || (w > 0 && !std::equal(p + r * w, p + (r + 1) * w, p + (r - 1) * w))) {
        entries[c].push_back(static_cast<std::uint32_t>(r));
      }
    }
  }
  std::vector<std::uint8_t> data;
  std::vector<std::vector<std::uint32_t>> offsets(cells.size());
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // The outer loop runs over rows and the inner one over columns, which is what interleaves
      // the values. Cells equal to the row before are skipped.
      if (std::find(entries[c].begin(), entries[c].end(), r) == entries[c].end()) continue;
      // Must be taken before the insert, while data.size() is still the position where this cell
      // begins.
      offsets[c].push_back(static_cast<std::uint32_t>(data.size()));
      const std::uint8_t* p = cells[c].data();
      data.insert(data.end(), p + r * widths[c], p + (r + 1) * widths[c]);
    }
  }
  qv::ByteWriter out(little);
  out.put(static_cast<std::uint32_t>(4 + data.size()));
  // The cells go in as raw bytes, already in their final order; only the words written with put
  // depend on little.
  out.bytes().insert(out.bytes().end(), data.begin(), data.end());
  for (std::size_t c = 0; c < cells.size(); ++c) {
    out.put(static_cast<std::uint32_t>(entries[c].size()));
    for (auto r : entries[c]) out.put(r);
    for (auto o : offsets[c]) out.put(o);
  }
  // Checked before the padding, against the index word, data and index together. A bucket that
  // comes out exactly full is accepted.
  if (out.size() > bucket_size) return std::nullopt;
  auto bytes = out.take();
  bytes.resize(bucket_size, 0);
  return bytes;
}

// Random buckets of random columns (widths of every scalar size and odd
// ones, constant, seldom and always changing), one encoder and one stretch
// reused throughout, against the model, byte for byte.
TEST(IsmBucket, EncoderMatchesTheLayoutOnRandomBuckets) {
  const std::uint32_t width_choices[] = {0, 1, 2, 3, 4, 8, 12, 16};
  const double change_choices[] = {0.0, 0.05, 0.5, 1.0};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 gen(seed);
    // Lives across all rounds of a seed, so anything left over from a bucket with other widths or
    // row counts would show up as a mismatch.
    qv::ism::BucketEncoder encoder;
    const std::uint32_t bucket_size = 512 + 64 * static_cast<std::uint32_t>(gen() % 64);
    // Room for three buckets, so the stretch fills up and is cleared again and again within the
    // 300 rounds.
    qv::ism::BucketStretch stretch(bucket_size, 3 * bucket_size);
    std::vector<std::vector<std::uint8_t>> laid;
    for (int round = 0; round < 300; ++round) {
      const bool big_endian = gen() % 2 == 0;
      const std::size_t ncols = 1 + gen() % 6;
      std::vector<std::uint32_t> widths(ncols);
      bool same = gen() % 2 == 0;
      // In about half the rounds all columns share one width, which for seeds 1 to 4 is 1, 2, 3 or
      // 4 bytes. The other rounds mix widths freely.
      for (auto& w : widths) w = same ? width_choices[seed % 8] : width_choices[gen() % 8];
      // Gives 0 to 79 rows, so empty buckets come up as well, and with many wide changing columns
      // some that do not fit.
      const std::uint64_t rows = gen() % 80;
      std::vector<std::vector<std::uint8_t>> cells(ncols);
      for (std::size_t c = 0; c < ncols; ++c) {
        const double p = change_choices[gen() % 4];
        std::bernoulli_distribution change(p);
        std::vector<std::uint8_t> cell(widths[c]);
        for (auto& b : cell) b = static_cast<std::uint8_t>(gen());
        for (std::uint64_t r = 0; r < rows; ++r) {
          if (r > 0 && change(gen)) {
            // Only the values 0 to 2 are drawn, so a narrow cell often gets the bytes it already
            // had. Such a row must produce no entry, because entries follow from comparing bytes.
            for (auto& b : cell) b = static_cast<std::uint8_t>(gen() % 3);  // may repeat the last value
          }
          cells[c].insert(cells[c].end(), cell.begin(), cell.end());
        }
      }
      std::vector<WriteIsmColumn> columns;
      // These columns refer to the vectors in cells, which must not change until both encoders
      // have run.
      for (std::size_t c = 0; c < ncols; ++c) columns.push_back({cells[c], widths[c]});
      const auto want = model_bucket(big_endian, bucket_size, rows, cells, widths);
      const auto got = qv::ism::encode_ism_bucket(big_endian, bucket_size, rows, columns);
      // Both sides must agree on whether the bucket fits before their bytes can be compared.
      ASSERT_EQ(want.has_value(), got.has_value()) << seed << " " << round;
      // Leaves before stretch.next() is called, so no place in the stretch is taken for a bucket
      // that cannot be written.
      if (!want) continue;
      ASSERT_EQ(*got, *want) << seed << " " << round;
      // The same through the reused encoder, laid in a stretch over old bytes.
      ASSERT_TRUE(encoder.encode(big_endian, bucket_size, rows, columns, stretch.next())) << seed << " " << round;
      // Keeps the expected buckets in the order they were laid, to be compared with the whole
      // stretch once it is full.
      laid.push_back(*want);
      if (stretch.full()) {
        std::vector<std::uint8_t> all;
        for (const auto& b : laid) all.insert(all.end(), b.begin(), b.end());
        ASSERT_EQ(std::vector<std::uint8_t>(stretch.bytes().begin(), stretch.bytes().end()), all) << seed << " " << round;
        // The stretch and laid are emptied together; otherwise the next comparison would be
        // against buckets from an earlier filling.
        stretch.clear();
        laid.clear();
      }
    }
  }
}

}  // namespace
